// The framework's objects as the Machine keeps them. Every framework handle the driver holds is
// a FrameworkObject*: objects form a tree by parent, carry typed contexts and a cleanup callback,
// and deleting an object deletes its children first. The Machine owns what is left at the end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/injectable_routines.h"
#include "os/irp.h"
#include "os/pnp.h"
#include "os/wdf.h"

namespace os {

class Machine;

enum class FrameworkKind { Driver, Device, Key, String, IoTarget, Queue, Request, Memory, WmiProvider, WmiInstance };

const char* frameworkKindName(FrameworkKind kind);

class FrameworkObject {
public:
    explicit FrameworkObject(FrameworkKind kind) : kind_(kind) {}
    virtual ~FrameworkObject();
    FrameworkObject(const FrameworkObject&) = delete;
    FrameworkObject& operator=(const FrameworkObject&) = delete;

    FrameworkKind kind() const { return kind_; }
    FrameworkObject* parent() const { return parent_; }

    // Contexts: one zero-filled block per context type.
    void* context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const;
    void* addContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO type, size_t size);

    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;

private:
    friend class Framework;
    FrameworkKind kind_;
    FrameworkObject* parent_ = nullptr;
    std::vector<FrameworkObject*> children_;
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
        std::unique_ptr<unsigned char[]> block;
        size_t size;
    };
    std::vector<Context> contexts_;
    bool deleting_ = false;
};

// Answers a query-interface sent to a device: fills the interface or fails.
using QueryInterfaceHandler = std::function<NTSTATUS(const GUID& type, INTERFACE* interface, USHORT size,
                                                     USHORT version, PVOID interfaceSpecificData)>;

// An I/O target: where a driver's synchronous requests go. The handler answers them.
class FrameworkIoTarget : public FrameworkObject {
public:
    FrameworkIoTarget() : FrameworkObject(FrameworkKind::IoTarget) {}
    using IoctlHandler = std::function<NTSTATUS(ULONG code, const void* input, size_t inputLength, void* output,
                                                size_t outputLength, size_t* bytesReturned)>;
    IoctlHandler ioctl;
    // A remote target opened by name reaches the device behind that device interface.
    bool opened = false;
    std::u16string openedName;
    QueryInterfaceHandler query;
};

class FrameworkDriver : public FrameworkObject {
public:
    FrameworkDriver() : FrameworkObject(FrameworkKind::Driver) {}
    DRIVER_OBJECT* wdm = nullptr;
    WDF_DRIVER_CONFIG config{};
};

// An interface the device offers by query-interface (WdfDeviceAddQueryInterface).
struct QueryInterfaceEntry {
    GUID type{};
    std::vector<unsigned char> templateBytes;  // the interface as registered, Size bytes
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback = nullptr;
    bool importInterface = false;
};

class FrameworkDevice;

// The default I/O queue: requests are presented one at a time (sequential dispatch).
class FrameworkQueue : public FrameworkObject {
public:
    FrameworkQueue() : FrameworkObject(FrameworkKind::Queue) {}
    WDF_IO_QUEUE_CONFIG config{};
    FrameworkDevice* device = nullptr;
    std::mutex sequential;
};

class FrameworkRequest : public FrameworkObject {
public:
    FrameworkRequest() : FrameworkObject(FrameworkKind::Request) {}
    IRP irp{};
    IO_STACK_LOCATION stack{};
    bool completed = false;
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
};

class FrameworkWmiProvider : public FrameworkObject {
public:
    FrameworkWmiProvider() : FrameworkObject(FrameworkKind::WmiProvider) {}
    WDF_WMI_PROVIDER_CONFIG config{};
};

class FrameworkWmiInstance : public FrameworkObject {
public:
    FrameworkWmiInstance() : FrameworkObject(FrameworkKind::WmiInstance) {}
    FrameworkWmiProvider* provider = nullptr;
    PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE query = nullptr;
    bool registered = false;
    uint64_t sequence = 0;  // registration order, the order a consumer sees instances in
};

// What a device-add callback configures before WdfDeviceCreate.
struct FrameworkDeviceInit {
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower{};
    bool exclusive = true;
};

// The framework device of the manager's devnode.
class FrameworkDevice : public FrameworkObject {
public:
    FrameworkDevice() : FrameworkObject(FrameworkKind::Device) {}
    FrameworkIoTarget* defaultTarget = nullptr;  // the ACPI driver below the manager
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower{};
    bool exclusive = true;
    WDF_DEVICE_PNP_CAPABILITIES capabilities{};
    WDF_DEVICE_STATE state{};
    std::vector<QueryInterfaceEntry> queryInterfaces;
    FrameworkQueue* defaultQueue = nullptr;
    std::u16string mofResourceName;
};

class FrameworkKey : public FrameworkObject {
public:
    FrameworkKey() : FrameworkObject(FrameworkKind::Key) {}
    std::u16string path;   // "" for the device's hardware key, else the subkey name
    bool closed = false;
};

class FrameworkString : public FrameworkObject {
public:
    FrameworkString() : FrameworkObject(FrameworkKind::String) {}
    std::u16string text;  // the buffer behind the UNICODE_STRING handed out
};

class Framework {
public:
    explicit Framework(Machine& machine) : machine_(machine) {}
    ~Framework();

    // Creates an object of type T under parent (null: owned by the Machine at top level), with the
    // attributes' context, cleanup callback and parent applied.
    template <class T>
    T* create(FrameworkObject* parent, PWDF_OBJECT_ATTRIBUTES attributes = nullptr) {
        auto object = std::make_unique<T>();
        T* raw = object.get();
        adopt(std::move(object), parent, attributes);
        return raw;
    }

    // Deletes the object and its children (children first), calling cleanup callbacks.
    void remove(FrameworkObject* object);

    // A handle as the driver holds it, checked: the object, or null (and a fault) for a handle
    // that names no live object of that kind.
    FrameworkObject* lookup(const void* handle) const;
    template <class T>
    T* as(const void* handle, FrameworkKind kind) const {
        FrameworkObject* object = lookup(handle);
        return object != nullptr && object->kind() == kind ? static_cast<T*>(object) : nullptr;
    }

    // Objects of a kind that are alive (a key never closed shows as a leak of the driver).
    size_t liveCount(FrameworkKind kind) const;

    // The registered WMI instances of a provider GUID, in registration order.
    std::vector<class FrameworkWmiInstance*> wmiInstances(const GUID& providerGuid) const;

    // Failures injected into framework routines (os/injectable_routines.h), kept by the Machine
    // with the kernel's (Machine::failRoutine): the next `count` calls of the routine fail with the
    // status. By name ("WdfDeviceCreate", "WdfIoTargetOpen", ...), a name that no framework routine
    // of the table has is refused, and so is a count below 1 (std::invalid_argument).
    void injectFailure(InjectableRoutine routine, NTSTATUS status, int count = 1);
    void injectFailure(const std::string& routine, NTSTATUS status, int count = 1);
    // The status to fail a call of the routine with, or STATUS_SUCCESS (counts the call, consumes
    // one injection).
    NTSTATUS takeFailure(InjectableRoutine routine);

    Machine& machine() { return machine_; }

private:
    void adopt(std::unique_ptr<FrameworkObject> object, FrameworkObject* parent, PWDF_OBJECT_ATTRIBUTES attributes);
    void removeLocked(FrameworkObject* object, std::vector<std::unique_ptr<FrameworkObject>>& doomed);
    // Before an object's context blocks are freed: what they hold goes, as at a pool free.
    void releaseContexts(const FrameworkObject* object);

    Machine& machine_;
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<FrameworkObject>> objects_;
};

template <class T>
inline T* toHandle(FrameworkObject* object) {
    return reinterpret_cast<T*>(object);
}

}  // namespace os
