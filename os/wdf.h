// The driver framework as the manager sees it: object handles, object attributes, registry keys
// and values, string objects, I/O targets and memory descriptors. Framework objects live in the
// Machine's os::Framework; their handles are opaque pointers, as in the framework.
#pragma once

#include "os/ntdef.h"
#include "os/ntstatus.h"

#define PLYRA_WDF_HANDLE(name) \
    struct name##__;           \
    using name = name##__*;

using WDFOBJECT = void*;
PLYRA_WDF_HANDLE(WDFDRIVER)
PLYRA_WDF_HANDLE(WDFDEVICE)
PLYRA_WDF_HANDLE(WDFKEY)
PLYRA_WDF_HANDLE(WDFSTRING)
PLYRA_WDF_HANDLE(WDFIOTARGET)
PLYRA_WDF_HANDLE(WDFQUEUE)
PLYRA_WDF_HANDLE(WDFREQUEST)
PLYRA_WDF_HANDLE(WDFMEMORY)
PLYRA_WDF_HANDLE(WDFWMIPROVIDER)
PLYRA_WDF_HANDLE(WDFWMIINSTANCE)
PLYRA_WDF_HANDLE(WDFCMRESLIST)

enum WDF_TRI_STATE : int { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

enum WDF_EXECUTION_LEVEL : int {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
};

enum WDF_SYNCHRONIZATION_SCOPE : int {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
};

using PFN_WDF_OBJECT_CONTEXT_CLEANUP = void (*)(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = void (*)(WDFOBJECT object);

// Describes a typed object context: its name, its size and the record that identifies the type.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    size_t ContextSize;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
    void* EvtDriverGetUniqueContextType;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
    *attributes = {};
    attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Declares the context type information of a record type and its typed accessor, as
// WDF_DECLARE_CONTEXT_TYPE_WITH_NAME does.
#define PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type) WDF_##type##_TYPE_INFO
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                             \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type) = {               \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), &PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type), \
        nullptr};                                                                                     \
    inline type* accessor(WDFOBJECT handle) {                                                         \
        return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, &PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type))); \
    }
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
    (WDF_OBJECT_ATTRIBUTES_INIT(attributes), (attributes)->ContextTypeInfo = &PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type))
#define WDF_TYPE_INFO(type) (&PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type))

// Objects.
void WdfObjectDelete(WDFOBJECT object);
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo);
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context);

// Registry.
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x1F0000;

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG deviceInstanceKeyType, ACCESS_MASK desiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);
NTSTATUS WdfRegistryOpenKey(WDFKEY parentKey, PCUNICODE_STRING keyName, ACCESS_MASK desiredAccess,
                            PWDF_OBJECT_ATTRIBUTES keyAttributes, WDFKEY* key);
// STATUS_BUFFER_OVERFLOW with the needed length in *valueLengthQueried when valueLength is short;
// STATUS_OBJECT_NAME_NOT_FOUND for a missing value.
NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueLength, PVOID value,
                               PULONG valueLengthQueried, PULONG valueType);
NTSTATUS WdfRegistryAssignValue(WDFKEY key, PCUNICODE_STRING valueName, ULONG valueType, ULONG valueLength,
                                PVOID value);
// STATUS_OBJECT_TYPE_MISMATCH for a value that is not REG_SZ.
NTSTATUS WdfRegistryQueryString(WDFKEY key, PCUNICODE_STRING valueName, WDFSTRING string);
void WdfRegistryClose(WDFKEY key);

// String objects.
NTSTATUS WdfStringCreate(PCUNICODE_STRING unicodeString, PWDF_OBJECT_ATTRIBUTES stringAttributes, WDFSTRING* string);
void WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicodeString);

// Memory descriptors and I/O targets.
enum WDF_MEMORY_DESCRIPTOR_TYPE : int {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
};

struct WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
    } u;
};
using PWDF_MEMORY_DESCRIPTOR = WDF_MEMORY_DESCRIPTOR*;

inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID buffer, ULONG length) {
    *descriptor = {};
    descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    descriptor->u.BufferType.Buffer = buffer;
    descriptor->u.BufferType.Length = length;
}

struct WDF_REQUEST_SEND_OPTIONS;
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;

WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesReturned);
