// The framework's objects as the Machine keeps them. Every framework handle the driver holds is
// a FrameworkObject*: objects form a tree by parent, carry typed contexts and a cleanup callback,
// and deleting an object deletes its children first. The Machine owns what is left at the end.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    };
    std::vector<Context> contexts_;
    bool deleting_ = false;
};

// An I/O target: where a driver's synchronous requests go. The handler answers them.
class FrameworkIoTarget : public FrameworkObject {
public:
    FrameworkIoTarget() : FrameworkObject(FrameworkKind::IoTarget) {}
    using IoctlHandler = std::function<NTSTATUS(ULONG code, const void* input, size_t inputLength, void* output,
                                                size_t outputLength, size_t* bytesReturned)>;
    IoctlHandler ioctl;
};

// The framework device of the manager's devnode.
class FrameworkDevice : public FrameworkObject {
public:
    FrameworkDevice() : FrameworkObject(FrameworkKind::Device) {}
    FrameworkIoTarget* defaultTarget = nullptr;  // the ACPI driver below the manager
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

    Machine& machine() { return machine_; }

private:
    void adopt(std::unique_ptr<FrameworkObject> object, FrameworkObject* parent, PWDF_OBJECT_ATTRIBUTES attributes);
    void removeLocked(FrameworkObject* object, std::vector<std::unique_ptr<FrameworkObject>>& doomed);

    Machine& machine_;
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<FrameworkObject>> objects_;
};

template <class T>
inline T* toHandle(FrameworkObject* object) {
    return reinterpret_cast<T*>(object);
}

}  // namespace os
