/*
 * Keeps the objects behind the driver's framework handles: a list that owns them, a parent and
 * child tree of plain pointers over it, and typed context blocks on each object. A handle is the
 * object's own address, which the Wdf routines at the end turn back into an object through the
 * list before they use it. An object enters the list through adopt and leaves it through remove,
 * which takes its descendants along. One mutex guards the list and the tree, and it is released
 * while the driver's callbacks run.
 */
#include "os/framework.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "os/machine.h"

namespace os {

// The names go into fault messages, as in "a device object's context holding ... was freed"; a
// value outside the list reads as "object".
const char* frameworkKindName(FrameworkKind kind) {
    switch (kind) {
    case FrameworkKind::Driver: return "driver";
    case FrameworkKind::Device: return "device";
    case FrameworkKind::Key: return "registry key";
    case FrameworkKind::String: return "string";
    case FrameworkKind::IoTarget: return "I/O target";
    case FrameworkKind::Queue: return "queue";
    case FrameworkKind::Request: return "request";
    case FrameworkKind::Memory: return "memory";
    case FrameworkKind::WmiProvider: return "WMI provider";
    case FrameworkKind::WmiInstance: return "WMI instance";
    }
    return "object";
}

FrameworkObject::~FrameworkObject() = default;

void* FrameworkObject::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const {
    if (type == nullptr) {
        return nullptr;
    }
    // Type records that point to one UniqueType count as the same type, so a context added through
    // one of them is found through another. A record without one stands for itself.
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = type->UniqueType != nullptr ? type->UniqueType : type;
    for (const auto& entry : contexts_) {
        if (entry.type == unique) {
            return entry.block.get();
        }
    }
    return nullptr;
}

// Adds a zeroed block and returns its address, or null when the object already has a context of
// that type. The type must not be null here, unlike in context().
void* FrameworkObject::addContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO type, size_t size) {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO unique = type->UniqueType != nullptr ? type->UniqueType : type;
    if (context(unique) != nullptr) {
        return nullptr;
    }
    // A context of size 0 still gets one byte, so that it has an address of its own and null can
    // only mean a duplicate. The rounded size is stored because releaseContexts passes it on when
    // the block goes.
    const size_t allocated = size == 0 ? 1 : size;
    auto block = std::make_unique<unsigned char[]>(allocated);
    std::memset(block.get(), 0, allocated);
    // Taken before the block is moved into the list. The address stays valid as contexts_ grows,
    // because only the owning pointers move.
    void* raw = block.get();
    contexts_.push_back({unique, std::move(block), allocated});
    return raw;
}

Framework::~Framework() {
    // The Machine is going away: objects the driver left are freed without calling back into a
    // driver whose state is gone.
    std::lock_guard lock(mutex_);
    objects_.clear();
}

// Takes ownership of a new object and links it to its parent. Callbacks, context and parent are
// all set before the mutex is released, so no lookup finds the object half made.
void Framework::adopt(std::unique_ptr<FrameworkObject> object, FrameworkObject* parent,
                      PWDF_OBJECT_ATTRIBUTES attributes) {
    std::lock_guard lock(mutex_);
    if (attributes != nullptr) {
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
        if (attributes->ParentObject != nullptr) {
            // A parent named in the attributes replaces the one the caller passed. lookup locks
            // mutex_ again on this thread, which works only with a recursive mutex.
            parent = lookup(attributes->ParentObject);
        }
        if (attributes->ContextTypeInfo != nullptr) {
            // An override of 0 means none: with a ContextSize of 64, an override of 0 gives 64
            // bytes and one of 256 gives 256.
            size_t size = attributes->ContextSizeOverride != 0 ? attributes->ContextSizeOverride
                                                               : attributes->ContextTypeInfo->ContextSize;
            object->addContext(attributes->ContextTypeInfo, size);
        }
    }
    object->parent_ = parent;
    if (parent != nullptr) {
        parent->children_.push_back(object.get());
    }
    objects_.push_back(std::move(object));
}

// The handle is only compared with the addresses in the list and never dereferenced, so a stale or
// made-up value can be passed in.
FrameworkObject* Framework::lookup(const void* handle) const {
    if (handle == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    for (const auto& object : objects_) {
        if (object.get() == handle) {
            return object.get();
        }
    }
    return nullptr;
}

// An object being removed still counts until its callbacks have returned and removeLocked has
// taken it out.
size_t Framework::liveCount(FrameworkKind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(objects_.begin(), objects_.end(), [kind](const auto& o) { return o->kind() == kind; }));
}

// Returns the registered instances of one provider in ascending sequence. The pointers own
// nothing: they are good only until the instance is removed.
std::vector<FrameworkWmiInstance*> Framework::wmiInstances(const GUID& providerGuid) const {
    std::lock_guard lock(mutex_);
    std::vector<FrameworkWmiInstance*> result;
    for (const auto& object : objects_) {
        if (object->kind() == FrameworkKind::WmiInstance) {
            auto* instance = static_cast<FrameworkWmiInstance*>(object.get());
            // Registration changes on the driver's threads while a WMI consumer gathers instances.
            if (std::atomic_ref<bool>(instance->registered).load() && instance->provider != nullptr &&
                instance->provider->config.Guid == providerGuid) {
                result.push_back(instance);
            }
        }
    }
    std::sort(result.begin(), result.end(),
              [](const FrameworkWmiInstance* a, const FrameworkWmiInstance* b) { return a->sequence < b->sequence; });
    return result;
}

void Framework::injectFailure(InjectableRoutine routine, NTSTATUS status, int count) {
    if (injectableRoutine(routine).side != RoutineSide::Framework) {
        throw std::invalid_argument(std::string(injectableRoutine(routine).name) + " is not a framework routine");
    }
    machine_.failRoutine(routine, status, count);
}

// Turns the name into a routine and checks its side here, so that the error quotes the name as the
// caller wrote it.
void Framework::injectFailure(const std::string& routine, NTSTATUS status, int count) {
    const auto named = injectableRoutineNamed(routine);
    if (!named || injectableRoutine(*named).side != RoutineSide::Framework) {
        throw std::invalid_argument("no framework routine named \"" + routine + "\" takes injected failures");
    }
    injectFailure(*named, status, count);
}

NTSTATUS Framework::takeFailure(InjectableRoutine routine) { return machine_.takeRoutineFailure(routine); }

void Framework::remove(FrameworkObject* object) {
    // Cleanup callbacks run children first, outside the framework's lock, because they are
    // driver code that may call back into the framework.
    std::vector<FrameworkObject*> order;
    {
        std::lock_guard lock(mutex_);
        // A removal that has already marked the object finishes the job. A callback that deletes
        // its own object again therefore returns here instead of running the callbacks twice.
        if (object->deleting_) {
            return;
        }
        std::vector<FrameworkObject*> stack{object};
        while (!stack.empty()) {
            FrameworkObject* current = stack.back();
            stack.pop_back();
            current->deleting_ = true;
            order.push_back(current);
            for (FrameworkObject* child : current->children_) {
                if (!child->deleting_) {
                    stack.push_back(child);
                }
            }
        }
    }
    // The walk lists a parent before its children, so the reverse puts descendants first. For A
    // with children B and C, and D under B, the walk gives A, C, B, D and the callbacks run for D,
    // B, C, A.
    std::reverse(order.begin(), order.end());
    for (FrameworkObject* current : order) {
        if (current->cleanup != nullptr) {
            current->cleanup(current);
        }
    }
    // Destroy callbacks start only after the whole tree has been cleaned up. Contexts and list
    // entries are still in place, so a callback can still reach them by handle.
    for (FrameworkObject* current : order) {
        if (current->destroy != nullptr) {
            current->destroy(current);
        }
    }
    for (FrameworkObject* current : order) {
        releaseContexts(current);
    }
    // Declared outside the locked block so that the objects are destroyed after the mutex is
    // released.
    std::vector<std::unique_ptr<FrameworkObject>> doomed;
    {
        std::lock_guard lock(mutex_);
        for (FrameworkObject* current : order) {
            removeLocked(current, doomed);
        }
    }
}

void Framework::releaseContexts(const FrameworkObject* object) {
    // A context holds what the driver keeps with the object (the device context holds mutexes
    // and events): freeing it is a free of that memory, checked and forgotten as a pool block is.
    for (const auto& context : object->contexts_) {
        if (std::string active = machine_.releaseMemory(context.block.get(), context.size); !active.empty()) {
            machine_.fault(std::string("a ") + frameworkKindName(object->kind()) + " object's context holding " +
                           active + " was freed");
        }
    }
}

void Framework::removeLocked(FrameworkObject* object, std::vector<std::unique_ptr<FrameworkObject>>& doomed) {
    if (object->parent_ != nullptr) {
        auto& siblings = object->parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
    }
    // Children removed in the same call have already unlinked themselves. One still here, such as
    // a child adopted by a callback after the walk, stays in the list without a parent rather than
    // pointing to freed memory.
    for (FrameworkObject* child : object->children_) {
        child->parent_ = nullptr;
    }
    auto found = std::find_if(objects_.begin(), objects_.end(), [object](const auto& o) { return o.get() == object; });
    if (found != objects_.end()) {
        doomed.push_back(std::move(*found));
        objects_.erase(found);
    }
}

}  // namespace os

void WdfObjectDelete(WDFOBJECT object) {
    auto& framework = os::Machine::current().framework();
    os::FrameworkObject* found = framework.lookup(object);
    if (found == nullptr) {
        os::Machine::current().fault("WdfObjectDelete of a handle that names no framework object");
    }
    framework.remove(found);
}

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
    os::FrameworkObject* found = os::Machine::current().framework().lookup(handle);
    if (found == nullptr) {
        os::Machine::current().fault("a context was asked of a handle that names no framework object");
    }
    return found->context(typeInfo);
}

// Adds a further context to an existing object; of the attributes only the context type and size
// are used. A type the object already carries, including the one given at its creation, yields
// STATUS_OBJECT_NAME_EXISTS and leaves the existing block alone. The output pointer is optional
// and is written only on success.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context) {
    if (attributes == nullptr || attributes->ContextTypeInfo == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    os::FrameworkObject* found = os::Machine::current().framework().lookup(handle);
    if (found == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    size_t size = attributes->ContextSizeOverride != 0 ? attributes->ContextSizeOverride
                                                       : attributes->ContextTypeInfo->ContextSize;
    void* block = found->addContext(attributes->ContextTypeInfo, size);
    if (block == nullptr) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (context != nullptr) {
        *context = block;
    }
    return STATUS_SUCCESS;
}
