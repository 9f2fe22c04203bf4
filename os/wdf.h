// The driver framework as the manager sees it: object handles, object attributes, registry keys
// and values, string objects, I/O targets and memory descriptors. Framework objects live in the
// Machine's os::Framework; their handles are opaque pointers, as in the framework.
#pragma once

#include "os/ntdef.h"
#include "os/ntstatus.h"

// Declares the framework calls the manager makes into the Machine and the records those calls
// take. Control goes in through a handle and a filled record: an INIT helper clears the record and
// stamps Size, the caller sets the optional fields, and the call acts on the object behind the
// handle. Control comes back through function pointers stored in driver, power, queue,
// query-interface and WMI records. Order matters along the way: the driver comes before the
// device, init settings before WdfDeviceCreate, and a remote target must be opened before it is
// queried.
#define PLYRA_WDF_HANDLE(name) \
    struct name##__;           \
    using name = name##__*;

using WDFOBJECT = void*;
// Each handle is a pointer to a distinct incomplete struct, so passing a WDFQUEUE where a
// WDFDEVICE is expected does not compile. Each still converts implicitly to WDFOBJECT, because
// that is void*; going back needs a cast.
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

// Zero is the invalid value here and in the scope enum below, so a record that was merely zeroed
// does not mean "inherit from the parent", which is 1 in both.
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
    // Stands for the identity of the context type. The declaring macro points it at the record
    // itself, so two types with equal names or sizes still differ by address.
    const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
    void* EvtDriverGetUniqueContextType;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;

// Optional settings for a new framework object. Creation calls take a pointer to it, or
// WDF_NO_OBJECT_ATTRIBUTES when the defaults will do.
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

// Clearing leaves the callbacks, the parent and the context type null. The two enums must then be
// set by hand, since their zero means invalid rather than inherit.
inline void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES attributes) {
    *attributes = {};
    attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Declares the context type information of a record type and its typed accessor, as
// WDF_DECLARE_CONTEXT_TYPE_WITH_NAME does.
#define PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type) WDF_##type##_TYPE_INFO
// Use it at namespace scope with a plain, unqualified type name, because the name is pasted into
// an identifier: a type FOO yields WDF_FOO_TYPE_INFO. The record is an inline variable, so all
// translation units share one address, which UniqueType relies on. The accessor takes a WDFOBJECT,
// so the compiler does not catch a handle of the wrong kind; the cast is right just because the
// same type supplies both the lookup record and the result.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                             \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type) = {               \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), &PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type), \
        nullptr};                                                                                     \
    inline type* accessor(WDFOBJECT handle) {                                                         \
        return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, &PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type))); \
    }
// The initialiser must run first, as it would otherwise wipe ContextTypeInfo. The comma makes both
// steps one expression. The attributes argument is evaluated twice, so it must have no side
// effects.
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
    (WDF_OBJECT_ATTRIBUTES_INIT(attributes), (attributes)->ContextTypeInfo = &PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type))
#define WDF_TYPE_INFO(type) (&PLYRA_WDF_CONTEXT_TYPE_INFO_NAME(type))

// Objects.
void WdfObjectDelete(WDFOBJECT object);
// Returns an untyped pointer; the accessors made by WDF_DECLARE_CONTEXT_TYPE_WITH_NAME call this
// and add the type.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo);
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context);

// Registry.
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
// Contains every bit of KEY_READ: 0x20019 & 0xF003F is 0x20019. STANDARD_RIGHTS_ALL has no bits
// below 0x10000, so it holds none of the low, key-specific rights of either mask.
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
// The length counts bytes, not characters, so a REG_DWORD is written with 4.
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

// Type says which view of the union is valid and must be checked before u is read.
// WdfIoTargetSendIoctlSynchronously accepts the plain buffer kind and answers the other kinds with
// STATUS_INVALID_PARAMETER; a null descriptor pointer means that there is no buffer.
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

// Stores the pointer and copies no data, so the buffer must stay alive until the send returns. A
// null buffer is accepted with length 0, but a null buffer with length 16 makes the send fail with
// STATUS_INVALID_PARAMETER.
inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR descriptor, PVOID buffer, ULONG length) {
    *descriptor = {};
    descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    descriptor->u.BufferType.Buffer = buffer;
    descriptor->u.BufferType.Length = length;
}

struct WDF_REQUEST_SEND_OPTIONS;
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;

// A handle that names no device is a machine fault here, not a null result, so callers have no
// error to test for.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE device);
// The request must be null. If bytesReturned is given, it is set to 0 before the checks, so it
// reads 0 after a rejected call; once the target's handler has run it holds the handler's count,
// even when the status is a failure.
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET ioTarget, WDFREQUEST request, ULONG ioctlCode,
                                           PWDF_MEMORY_DESCRIPTOR inputBuffer, PWDF_MEMORY_DESCRIPTOR outputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS requestOptions, PULONG_PTR bytesReturned);

// ---------------------------------------------------------------------------------------------
// Driver and device objects, PnP and power callbacks.

struct DRIVER_OBJECT;
struct INTERFACE;
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

using PFN_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using PFN_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

// WdfDriverCreate copies this record, so it may live on the caller's stack. Its Size must equal
// the size of the struct or the call is refused.
struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;

inline void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD deviceAdd) {
    *config = {};
    config->Size = sizeof(WDF_DRIVER_CONFIG);
    config->EvtDriverDeviceAdd = deviceAdd;
}

NTSTATUS WdfDriverCreate(DRIVER_OBJECT* driverObject, PCUNICODE_STRING registryPath,
                         PWDF_OBJECT_ATTRIBUTES driverAttributes, PWDF_DRIVER_CONFIG driverConfig, WDFDRIVER* driver);
DRIVER_OBJECT* WdfDriverWdmGetDriverObject(WDFDRIVER driver);

// The numbers run one ahead of the D-state names, because 0 is invalid: D0 is 1 and D3 is 4. Do
// not use the digit in the name as the value.
enum WDF_POWER_DEVICE_STATE : int {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
};

using PFN_WDF_DEVICE_D0_ENTRY = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previousState);
using PFN_WDF_DEVICE_D0_EXIT = NTSTATUS (*)(WDFDEVICE device, WDF_POWER_DEVICE_STATE targetState);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS (*)(WDFDEVICE device, WDFCMRESLIST resourcesRaw,
                                                     WDFCMRESLIST resourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS (*)(WDFDEVICE device, WDFCMRESLIST resourcesTranslated);

struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    void* EvtDeviceSelfManagedIoInit;  // callbacks the manager leaves unset
    void* EvtDeviceSurpriseRemoval;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;

// Callbacks the driver does not set afterwards stay null.
inline void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    *callbacks = {};
    callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// Call this before WdfDeviceCreate, which copies the callbacks from the init record into the
// device. The whole record is replaced, so a second call keeps nothing from the first.
void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT deviceInit, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks);
void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT deviceInit, BOOLEAN isExclusive);
// Takes the address of the init pointer so that it can set it to null on success, which marks the
// record as used up. When the call fails the pointer is left as it was.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, PWDF_OBJECT_ATTRIBUTES deviceAttributes, WDFDEVICE* device);

struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
using PWDF_DEVICE_PNP_CAPABILITIES = WDF_DEVICE_PNP_CAPABILITIES*;

// A cleared tri-state would read as WdfFalse, an explicit "no", so all nine are moved to
// WdfUseDefault. Address and UINumber start with all bits set, which keeps 0 available as a value
// that somebody really set.
inline void WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES caps) {
    *caps = {};
    caps->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
    caps->LockSupported = caps->EjectSupported = caps->Removable = caps->DockDevice = caps->UniqueID =
        caps->SilentInstall = caps->SurpriseRemovalOK = caps->HardwareDisabled = caps->NoDisplayInUI = WdfUseDefault;
    caps->Address = 0xFFFFFFFF;
    caps->UINumber = 0xFFFFFFFF;
}

struct WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
};
using PWDF_DEVICE_STATE = WDF_DEVICE_STATE*;

// As with the capabilities, zero would mean WdfFalse, so the six states are set to WdfUseDefault
// and a caller changes just the ones it wants to report.
inline void WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE state) {
    *state = {};
    state->Size = sizeof(WDF_DEVICE_STATE);
    state->Disabled = state->DontDisplayInUI = state->Failed = state->NotDisableable = state->Removed =
        state->ResourcesChanged = WdfUseDefault;
}

void WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities);
// Stores the whole record, not a merge. If one call sets Disabled and a later call passes a fresh
// record with just Failed set, Disabled is back at WdfUseDefault.
void WdfDeviceSetDeviceState(WDFDEVICE device, PWDF_DEVICE_STATE deviceState);

// Device interfaces of the device (no reference strings are used here).
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClassGuid,
                                        PCUNICODE_STRING referenceString);
// Creating the interface and enabling it are separate steps; WdfIoTargetOpen finds the interface
// by name only while it is enabled.
void WdfDeviceSetDeviceInterfaceState(WDFDEVICE device, const GUID* interfaceClassGuid,
                                      PCUNICODE_STRING referenceString, BOOLEAN isInterfaceEnabled);

// Interfaces the device offers to other drivers by query-interface.
using PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST = NTSTATUS (*)(WDFDEVICE device, LPGUID interfaceType,
                                                                    INTERFACE* exposedInterface,
                                                                    PVOID exposedInterfaceSpecificData);

struct WDF_QUERY_INTERFACE_CONFIG {
    ULONG Size;
    // Points at the header of a possibly larger interface record. Its own Size must cover the full
    // record, because that is the number of bytes copied.
    INTERFACE* Interface;
    const GUID* InterfaceType;
    BOOLEAN SendQueryToParentStack;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest;
    BOOLEAN ImportInterface;
};
using PWDF_QUERY_INTERFACE_CONFIG = WDF_QUERY_INTERFACE_CONFIG*;

// The two BOOLEAN options stay FALSE unless the caller sets them after this helper.
inline void WDF_QUERY_INTERFACE_CONFIG_INIT(PWDF_QUERY_INTERFACE_CONFIG config, INTERFACE* interface,
                                            const GUID* interfaceType,
                                            PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback) {
    *config = {};
    config->Size = sizeof(WDF_QUERY_INTERFACE_CONFIG);
    config->Interface = interface;
    config->InterfaceType = interfaceType;
    config->EvtDeviceProcessQueryInterfaceRequest = callback;
}

// The template interface is copied (its Size bytes) when the query is added.
NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE device, PWDF_QUERY_INTERFACE_CONFIG interfaceConfig);
// Asks the drivers below the device (the ACPI driver) for an interface.
NTSTATUS WdfFdoQueryForInterface(WDFDEVICE fdo, const GUID* interfaceType, INTERFACE* interface, USHORT size,
                                 USHORT version, PVOID interfaceSpecificData);

// ---------------------------------------------------------------------------------------------
// Remote I/O targets: opened by a device interface's symbolic link name.

enum WDF_IO_TARGET_OPEN_TYPE : int {
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice,
    WdfIoTargetOpenByName,
    WdfIoTargetOpenReopen,
};

inline constexpr ULONG FILE_OPEN = 0x00000001;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

// WdfIoTargetOpen accepts this record only with Type WdfIoTargetOpenByName and a non-null name
// buffer.
struct WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    UNICODE_STRING TargetDeviceName;
    ACCESS_MASK DesiredAccess;
    ULONG ShareAccess;
    ULONG CreateDisposition;
    ULONG CreateOptions;
};
using PWDF_IO_TARGET_OPEN_PARAMS = WDF_IO_TARGET_OPEN_PARAMS*;

// Copies the UNICODE_STRING descriptor but not its characters, so the name's buffer must live
// until WdfIoTargetOpen has returned. ShareAccess stays 0 unless the caller changes it.
inline void WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS params, PCUNICODE_STRING name,
                                                        ACCESS_MASK desiredAccess) {
    *params = {};
    params->Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
    params->Type = WdfIoTargetOpenByName;
    params->TargetDeviceName = *name;
    params->DesiredAccess = desiredAccess;
    params->CreateDisposition = FILE_OPEN;
    params->CreateOptions = FILE_NON_DIRECTORY_FILE;
}

NTSTATUS WdfIoTargetCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES ioTargetAttributes, WDFIOTARGET* ioTarget);
// STATUS_OBJECT_NAME_NOT_FOUND when no enabled device interface has that symbolic link name.
NTSTATUS WdfIoTargetOpen(WDFIOTARGET ioTarget, PWDF_IO_TARGET_OPEN_PARAMS openParams);
// Closes the target without deleting the object, so the same handle can be opened again.
void WdfIoTargetClose(WDFIOTARGET ioTarget);
// Works on an opened target; otherwise the answer is STATUS_INVALID_DEVICE_STATE.
NTSTATUS WdfIoTargetQueryForInterface(WDFIOTARGET ioTarget, const GUID* interfaceType, INTERFACE* interface,
                                      USHORT size, USHORT version, PVOID interfaceSpecificData);

// ---------------------------------------------------------------------------------------------
// I/O queues and requests.

struct IRP;

enum WDF_IO_QUEUE_DISPATCH_TYPE : int {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
};

using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request, size_t outputBufferLength,
                                                    size_t inputBufferLength, ULONG ioControlCode);

struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;

// The handler is left null and has to be set before WdfIoQueueCreate copies the record. Without
// it, device control requests end in STATUS_INVALID_DEVICE_REQUEST. DefaultQueue is TRUE, so a
// device accepts just one queue configured this way.
inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG config, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
    *config = {};
    config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    config->DispatchType = dispatchType;
    config->PowerManaged = WdfUseDefault;
    config->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES queueAttributes,
                          WDFQUEUE* queue);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
IRP* WdfRequestWdmGetIrp(WDFREQUEST request);
// For device control this is the number of output bytes returned. It must not exceed the output
// length given to the callback, and it has to be set before the callback returns.
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
// Must be called exactly once per request, before the device control callback returns; a second
// completion or a missing one is a machine fault.
void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);

// ---------------------------------------------------------------------------------------------
// WMI providers and instances.

using PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE = NTSTATUS (*)(WDFWMIINSTANCE wmiInstance, ULONG outBufferSize,
                                                         PVOID outBuffer, PULONG bufferUsed);

struct WDF_WMI_PROVIDER_CONFIG {
    ULONG Size;
    GUID Guid;
    ULONG Flags;
    ULONG MinInstanceBufferSize;
    void* EvtWmiProviderFunctionControl;
};
using PWDF_WMI_PROVIDER_CONFIG = WDF_WMI_PROVIDER_CONFIG*;

// The GUID is copied by value, so the caller's copy need not outlive this call. Flags, the minimum
// buffer size and the control callback start as zero or null.
inline void WDF_WMI_PROVIDER_CONFIG_INIT(PWDF_WMI_PROVIDER_CONFIG config, const GUID* guid) {
    *config = {};
    config->Size = sizeof(WDF_WMI_PROVIDER_CONFIG);
    config->Guid = *guid;
}

// The provider can be named in two ways, by the handle of an existing one or by a ProviderConfig
// that describes it.
struct WDF_WMI_INSTANCE_CONFIG {
    ULONG Size;
    WDFWMIPROVIDER Provider;
    PWDF_WMI_PROVIDER_CONFIG ProviderConfig;
    BOOLEAN UseContextForQuery;
    BOOLEAN Register;
    PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE EvtWmiInstanceQueryInstance;
    void* EvtWmiInstanceSetInstance;
    void* EvtWmiInstanceSetItem;
    void* EvtWmiInstanceExecuteMethod;
};
using PWDF_WMI_INSTANCE_CONFIG = WDF_WMI_INSTANCE_CONFIG*;

// Picks the existing-provider form, so ProviderConfig stays null and the provider must have been
// created first. Register stays FALSE; unless the caller sets it, the instance needs a separate
// WdfWmiInstanceRegister. The query callback also has to be filled in afterwards.
inline void WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER(PWDF_WMI_INSTANCE_CONFIG config, WDFWMIPROVIDER provider) {
    *config = {};
    config->Size = sizeof(WDF_WMI_INSTANCE_CONFIG);
    config->Provider = provider;
}

NTSTATUS WdfDeviceAssignMofResourceName(WDFDEVICE device, PCUNICODE_STRING mofResourceName);
NTSTATUS WdfWmiProviderCreate(WDFDEVICE device, PWDF_WMI_PROVIDER_CONFIG wmiProviderConfig,
                              PWDF_OBJECT_ATTRIBUTES providerAttributes, WDFWMIPROVIDER* wmiProvider);
NTSTATUS WdfWmiInstanceCreate(WDFDEVICE device, PWDF_WMI_INSTANCE_CONFIG instanceConfig,
                              PWDF_OBJECT_ATTRIBUTES instanceAttributes, WDFWMIINSTANCE* instance);
NTSTATUS WdfWmiInstanceRegister(WDFWMIINSTANCE wmiInstance);
void WdfWmiInstanceDeregister(WDFWMIINSTANCE wmiInstance);
