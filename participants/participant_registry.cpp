#include "participants/participant_registry.h"

#include <atomic>

#include "include/plyra/device_extension.h"
#include "os/ntstatus.h"
#include "os/pool.h"
#include "participants/domain.h"
#include "participants/participant_handle.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

// The pool expects a block to be freed with the tag it was allocated with, so each tag here serves
// both the allocation and the free of its kind of block.
constexpr ULONG kRegistryTag = PoolTag("  pm");
constexpr ULONG kParticipantTag = PoolTag("part");
constexpr ULONG kNameTag = PoolTag(" SLN");

// Compares byte for byte, so case matters. Two empty names are equal whatever their buffers hold,
// while a non-empty name with a null buffer matches nothing.
bool SameName(PCUNICODE_STRING a, PCUNICODE_STRING b) {
    if (a->Length != b->Length) {
        return false;
    }
    if (a->Length == 0) {
        return true;
    }
    if (a->Buffer == nullptr || b->Buffer == nullptr) {
        return false;
    }
    // RtlCompareMemory returns how many leading bytes agree. "AB" against "Ab" has Length 4 but
    // agrees in 2 bytes, so the names differ.
    return RtlCompareMemory(a->Buffer, b->Buffer, a->Length) == a->Length;
}

// Slot of the participant, or kMaxParticipants. The caller holds the registry lock.
uint32_t FindSlot(const ParticipantRegistry* registry, const Participant* participant) {
    // Only addresses are compared and the participant is not dereferenced, so a pointer to one
    // that is already freed may be passed. A null pointer matches no slot, not even an empty one.
    for (uint32_t i = 0; i < kMaxParticipants; ++i) {
        if (participant != nullptr && registry->slots[i] == participant) {
            return i;
        }
    }
    return kMaxParticipants;
}

// Builds a participant that is in no slot yet and has neither generation nor handle cell; the
// caller adds these. On failure nothing stays allocated and the out pointer is null.
NTSTATUS CreateParticipant(Participant** participant, DEVICE_EXTENSION* deviceContext, PCUNICODE_STRING name) {
    *participant = nullptr;
    // The block contains a kernel mutex, which has to live in non-paged memory.
    auto* created = static_cast<Participant*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Participant), kParticipantTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(Participant));
    created->owner = deviceContext;
    KeInitializeMutex(&created->lock, 0);
    // The copy is as large as the source's maximum length, never shorter than its length.
    const USHORT maximumLength = name->MaximumLength > name->Length ? name->MaximumLength : name->Length;
    // When both lengths are 0 no buffer is allocated, and the pointer stays null from the zeroing
    // above.
    if (maximumLength != 0) {
        created->symbolicLinkName.Buffer =
            static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPoolNx, maximumLength, kNameTag));
        if (created->symbolicLinkName.Buffer == nullptr) {
            ExFreePoolWithTag(created, kParticipantTag);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Zeroing first clears the part the copy does not reach. With Length 10 and MaximumLength
        // 12, 10 bytes are copied and the last 2 stay zero as a terminator; with equal lengths
        // there is no terminator, so readers must go by Length.
        RtlZeroMemory(created->symbolicLinkName.Buffer, maximumLength);
        if (name->Length != 0) {
            RtlCopyMemory(created->symbolicLinkName.Buffer, name->Buffer, name->Length);
        }
    }
    created->symbolicLinkName.Length = name->Length;
    created->symbolicLinkName.MaximumLength = maximumLength;
    *participant = created;
    return STATUS_SUCCESS;
}

// The latest generation drawn. Generations are drawn for the life of the process and never again,
// so that a participant created after a reboot (the driver unloaded and loaded again) or on
// another registry gets one that no earlier handle carries.
std::atomic<uint64_t> gLastGeneration{0};

// 0 once the generations are used up.
uint64_t DrawGeneration() {
    uint64_t last = gLastGeneration.load();
    do {
        if (last >= kLastParticipantGeneration) {
            return 0;
        }
    } while (!gLastGeneration.compare_exchange_weak(last, last + 1));
    return last + 1;
}

// Read from the device extension at each call. The result can be null, and callers then skip the
// registry lock and the hooks.
ParticipantRegistry* RegistryOf(const Participant* participant) {
    return participant->owner != nullptr ? participant->owner->participantRegistry : nullptr;
}

}  // namespace

NTSTATUS ParticipantRegistryCreate(ParticipantRegistry** registry, DEVICE_EXTENSION* deviceContext,
                                   const ParticipantRegistryHooks* hooks) {
    if (registry == nullptr || deviceContext == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *registry = nullptr;
    auto* created =
        static_cast<ParticipantRegistry*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ParticipantRegistry), kRegistryTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, sizeof(ParticipantRegistry));
    created->deviceContext = deviceContext;
    for (uint32_t i = 0; i < kMaxParticipants; ++i) {
        created->slots[i] = nullptr;
    }
    KeInitializeMutex(&created->lock, 0);
    if (hooks != nullptr) {
        created->hooks = *hooks;
    }
    *registry = created;
    return STATUS_SUCCESS;
}

// Must not be called with the registry lock held: the lock is recursive, so the inner releases
// would not let a worker thread in.
void ParticipantRegistryDestroy(ParticipantRegistry* registry) {
    if (registry == nullptr) {
        return;
    }
    // Remove takes the registry lock for each slot itself and does not hold it while the destroy
    // item runs, so that the worker's own registry steps cannot wait for this thread.
    for (uint32_t i = 0; i < kMaxParticipants; ++i) {
        Participant* participant = ParticipantRegistryGetByIndex(registry, i);
        if (participant == nullptr) {
            continue;
        }
        if (!NT_SUCCESS(ParticipantRegistryRemoveParticipant(registry, participant))) {
            // The destroy item could not run (no work item manager, or it no longer accepts work):
            // the participant went back into a slot and is destroyed here, as the registry goes.
            ParticipantRegistryLock(registry);
            const uint32_t slot = FindSlot(registry, participant);
            // The slot is looked up again because the participant may have returned to a different
            // one, or may have been destroyed by the failed removal when no slot was free.
            if (slot < kMaxParticipants) {
                registry->slots[slot] = nullptr;
                ParticipantDestroy(participant, slot);
            }
            ParticipantRegistryUnlock(registry);
        }
    }
    ExFreePoolWithTag(registry, kRegistryTag);
}

NTSTATUS ParticipantRegistryAddParticipant(ParticipantRegistry* registry, Participant** participant,
                                           PCUNICODE_STRING symbolicLinkName) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *participant = nullptr;
    if (registry == nullptr || symbolicLinkName == nullptr ||
        (symbolicLinkName->Length != 0 && symbolicLinkName->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantRegistryLock(registry);
    NTSTATUS status = STATUS_SUCCESS;
    Participant* found = ParticipantRegistryGetByName(registry, symbolicLinkName);
    if (found == nullptr) {
        status = CreateParticipant(&found, registry->deviceContext, symbolicLinkName);
        if (NT_SUCCESS(status)) {
            uint32_t slot = 0;
            while (slot < kMaxParticipants && registry->slots[slot] != nullptr) {
                ++slot;
            }
            found->generation = slot < kMaxParticipants ? DrawGeneration() : 0;
            if (found->generation == 0) {
                ParticipantDestroy(found, kNone);
                found = nullptr;
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                registry->slots[slot] = found;
            }
        }
    }
    *participant = found;
    ParticipantRegistryUnlock(registry);
    return status;
}

NTSTATUS ParticipantRegistryRemoveParticipant(ParticipantRegistry* registry, Participant* participant) {
    if (registry == nullptr || participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantRegistryLock(registry);
    const uint32_t index = FindSlot(registry, participant);
    if (index < kMaxParticipants) {
        registry->slots[index] = nullptr;
    }
    ParticipantRegistryUnlock(registry);
    if (index == kMaxParticipants) {
        return STATUS_SUCCESS;
    }

    DEVICE_EXTENSION* deviceContext = registry->deviceContext;
    WorkItemManager* manager = deviceContext != nullptr ? deviceContext->workItemManager : nullptr;
    WorkItem* item = nullptr;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (manager != nullptr) {
        status = WorkItemCreate(&item, deviceContext, WITParticipantDestroy, 0, index, 0, participant, nullptr, 0);
        if (NT_SUCCESS(status)) {
            status = WorkItemManagerSubmit(manager, item, true);
            if (!NT_SUCCESS(status)) {
                WorkItemDestroy(item);
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        // Nobody would destroy a participant that left its slot without its destroy item: it goes
        // back (the slot is still free, or the lowest free one) so that a later removal or the
        // registry's destruction finds it.
        ParticipantRegistryLock(registry);
        uint32_t slot = index;
        if (registry->slots[slot] != nullptr) {
            slot = 0;
            while (slot < kMaxParticipants && registry->slots[slot] != nullptr) {
                ++slot;
            }
        }
        if (slot < kMaxParticipants) {
            registry->slots[slot] = participant;
        } else {
            ParticipantDestroy(participant, index);
        }
        ParticipantRegistryUnlock(registry);
    }
    return status;
}

// Frees the participant and what it owns. The callers take it out of its slot first, or it never
// had one, so lookups no longer return it. The index is passed in for the hook for that same
// reason.
void ParticipantDestroy(Participant* participant, uint32_t participantIndex) {
    if (participant == nullptr) {
        return;
    }
    ParticipantRegistry* registry = RegistryOf(participant);
    // Done before this function takes either lock itself, and the pointer is cleared afterwards.
    if (participant->wmiInstance != nullptr) {
        if (registry != nullptr && registry->hooks.removeWmiInstance != nullptr) {
            registry->hooks.removeWmiInstance(participant->wmiInstance);
        }
        participant->wmiInstance = nullptr;
    }
    // Registry lock before participant lock, the same order as in ParticipantOpen and
    // ParticipantRegistryBeginItem; the reverse order could deadlock with them.
    if (registry != nullptr) {
        ParticipantRegistryLock(registry);
    }
    ParticipantLock(participant);
    if (participantIndex < kMaxParticipants && registry != nullptr && registry->hooks.participantDestroyed != nullptr) {
        // A failure here is only traced.
        static_cast<void>(registry->hooks.participantDestroyed(participant->owner, participantIndex));
    }
    DomainFreeAll(participant);
    if (participant->symbolicLinkName.Buffer != nullptr) {
        ExFreePoolWithTag(participant->symbolicLinkName.Buffer, kNameTag);
        participant->symbolicLinkName.Buffer = nullptr;
    }
    participant->symbolicLinkName.Length = 0;
    participant->symbolicLinkName.MaximumLength = 0;
    // The driver is called only when its function table was bound and the participant counts as
    // opened; a participant whose opening failed gets no dereference call.
    if (participant->interfaceBound == 1 && participant->opened == 1 &&
        participant->driverInterface.interfaceDereference != nullptr) {
        participant->driverInterface.interfaceDereference(participant->driverContext);
    }
    WorkItemManager* manager = participant->owner != nullptr ? participant->owner->workItemManager : nullptr;
    // Work items carry a plain pointer to their participant, so the manager is told before the
    // memory goes.
    if (manager != nullptr) {
        // A failure here is only traced.
        static_cast<void>(WorkItemManagerWithdrawParticipantItems(manager, participant));
    }
    // The mutex lies inside the participant, so it has to be released before the block is freed
    // below.
    ParticipantUnlock(participant);
    if (registry != nullptr) {
        ParticipantRegistryUnlock(registry);
    }
    ExFreePoolWithTag(participant, kParticipantTag);
}

// The worker's side of ParticipantRegistryRemoveParticipant: the item's parameter is the index the
// participant had before it left its slot.
NTSTATUS ParticipantDestroyExecute(WorkItem* item) {
    if (item == nullptr || item->participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantDestroy(item->participant, item->parameter);
    return STATUS_SUCCESS;
}

// The lock is released before the return and no reference is taken, so the pointer is good only as
// long as the participant is not removed. A caller that needs it longer can hold the registry lock
// around the call, since the lock is recursive.
Participant* ParticipantRegistryGetByIndex(ParticipantRegistry* registry, uint32_t participantIndex) {
    if (registry == nullptr || participantIndex >= kMaxParticipants) {
        return nullptr;
    }
    ParticipantRegistryLock(registry);
    Participant* participant = registry->slots[participantIndex];
    ParticipantRegistryUnlock(registry);
    return participant;
}

Participant* ParticipantRegistryGetByHandle(ParticipantRegistry* registry, PVOID participantHandle) {
    const uint64_t generation = ParticipantHandleGeneration(participantHandle);
    if (registry == nullptr || generation == 0) {
        return nullptr;
    }
    // The participant of that generation, if it still holds a slot: the handle of a participant
    // that left names nobody, whoever took its slot.
    ParticipantRegistryLock(registry);
    Participant* found = nullptr;
    for (Participant* participant : registry->slots) {
        if (participant != nullptr && participant->generation == generation) {
            found = participant;
            break;
        }
    }
    ParticipantRegistryUnlock(registry);
    return found;
}

// Returns the match in the lowest slot, or null. ParticipantRegistryAddParticipant relies on this
// lookup to keep names unique.
Participant* ParticipantRegistryGetByName(ParticipantRegistry* registry, PCUNICODE_STRING symbolicLinkName) {
    if (registry == nullptr || symbolicLinkName == nullptr) {
        return nullptr;
    }
    ParticipantRegistryLock(registry);
    Participant* found = nullptr;
    for (Participant* participant : registry->slots) {
        if (participant != nullptr && SameName(&participant->symbolicLinkName, symbolicLinkName)) {
            found = participant;
            break;
        }
    }
    ParticipantRegistryUnlock(registry);
    return found;
}

PVOID ParticipantRegistryGetHandle(ParticipantRegistry* registry, const Participant* participant) {
    if (registry == nullptr) {
        return nullptr;
    }
    ParticipantRegistryLock(registry);
    const uint32_t slot = FindSlot(registry, participant);
    PVOID handle = slot < kMaxParticipants ? ParticipantHandleOf(participant->generation) : nullptr;
    ParticipantRegistryUnlock(registry);
    return handle;
}

// Lets a caller that kept a pointer and a generation check both before using the pointer. The
// generation is needed because the pool can give a new participant the address of a freed one; the
// pointer would match then, but the generation would not.
bool ParticipantRegistryHolds(ParticipantRegistry* registry, const Participant* participant, uint64_t generation) {
    if (registry == nullptr) {
        return false;
    }
    ParticipantRegistryLock(registry);
    // The generation is read only once the pointer is found in a slot: a participant in the
    // registry is alive.
    const bool holds = FindSlot(registry, participant) < kMaxParticipants && participant->generation == generation;
    ParticipantRegistryUnlock(registry);
    return holds;
}

uint32_t ParticipantRegistryGetIndex(ParticipantRegistry* registry, const Participant* participant) {
    if (registry == nullptr) {
        return kNone;
    }
    ParticipantRegistryLock(registry);
    const uint32_t slot = FindSlot(registry, participant);
    ParticipantRegistryUnlock(registry);
    return slot < kMaxParticipants ? slot : kNone;
}

// Slots can have gaps, so the count is no upper bound for an index: participants in slots 0 and 2
// give a count of 2 although index 2 is in use.
uint32_t ParticipantRegistryGetCount(ParticipantRegistry* registry) {
    if (registry == nullptr) {
        return 0;
    }
    ParticipantRegistryLock(registry);
    uint32_t count = 0;
    for (const Participant* participant : registry->slots) {
        count += participant != nullptr ? 1 : 0;
    }
    ParticipantRegistryUnlock(registry);
    return count;
}

// A kernel mutex is recursive for the thread that owns it, which functions here rely on when they
// call one another with the lock held. The wait has no timeout, so it must be entered at APC_LEVEL
// or below.
void ParticipantRegistryLock(ParticipantRegistry* registry) {
    KeWaitForSingleObject(&registry->lock, Executive, KernelMode, FALSE, nullptr);
}

// Each lock call needs its own unlock on the same thread; KeReleaseMutex raises an exception when
// another thread owns the mutex.
void ParticipantRegistryUnlock(ParticipantRegistry* registry) { KeReleaseMutex(&registry->lock, FALSE); }

// The registry lock is held from the start of an item to its end, so that no participant comes or
// goes meanwhile. A participant's hold flag and its mark of cache buffers are atomic words: the
// steps below read and set them without taking each participant's lock (an item would otherwise
// take and release every registered participant's lock twice), and take it only to discard caches
// that hold buffers.
void ParticipantRegistryBeginItem(ParticipantRegistry* registry, bool holdTemperatures) {
    if (registry == nullptr) {
        return;
    }
    ParticipantRegistryLock(registry);
    for (Participant* participant : registry->slots) {
        if (participant != nullptr) {
            // Most participants were not read in the last item: their slots are all empty.
            if (DomainCachesHoldBuffers(participant)) {
                DomainDiscardCaches(participant);
            }
            std::atomic_ref<uint32_t>(participant->temperatureHold).store(holdTemperatures ? 1 : 0,
                                                                          std::memory_order_relaxed);
        }
    }
}

void ParticipantRegistryEndItem(ParticipantRegistry* registry, bool /*holdTemperatures*/) {
    if (registry == nullptr) {
        return;
    }
    for (Participant* participant : registry->slots) {
        if (participant != nullptr) {
            std::atomic_ref<uint32_t>(participant->temperatureHold).store(0, std::memory_order_relaxed);
        }
    }
    ParticipantRegistryUnlock(registry);
}

// Recursive like the registry lock. A thread that will also need the registry lock must take that
// one first.
void ParticipantLock(Participant* participant) {
    KeWaitForSingleObject(&participant->lock, Executive, KernelMode, FALSE, nullptr);
}

void ParticipantUnlock(Participant* participant) { KeReleaseMutex(&participant->lock, FALSE); }

bool ParticipantIsInterfaceBound(Participant* participant) {
    if (participant == nullptr) {
        return false;
    }
    ParticipantLock(participant);
    const bool bound = participant->interfaceBound == 1;
    ParticipantUnlock(participant);
    return bound;
}

// Copies the whole function table, so the caller's structure need not stay. A second call replaces
// the first table. The table and the flag change under one lock, so a reader of the flag finds the
// table complete.
void ParticipantBindInterface(Participant* participant, const ParticipantDriverInterface* driverInterface) {
    if (participant == nullptr || driverInterface == nullptr) {
        return;
    }
    ParticipantLock(participant);
    RtlCopyMemory(&participant->driverInterface, driverInterface, sizeof(ParticipantDriverInterface));
    participant->interfaceBound = 1;
    ParticipantUnlock(participant);
}

// The context is the first argument of the calls into the driver's table, so it has to be set
// before ParticipantOpen.
void ParticipantSetDriverContext(Participant* participant, PVOID driverContext) {
    if (participant == nullptr) {
        return;
    }
    ParticipantLock(participant);
    participant->driverContext = driverContext;
    ParticipantUnlock(participant);
}

// Runs in steps, each of which needs the success of the one before: read the properties, enumerate
// the domains, find the index, call the hooks. The driver and the hooks are called with both locks
// held.
NTSTATUS ParticipantOpen(Participant* participant) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The registry lock first (the index lookup needs it), then the participant lock.
    ParticipantRegistry* registry = RegistryOf(participant);
    if (registry != nullptr) {
        ParticipantRegistryLock(registry);
    }
    ParticipantLock(participant);
    NTSTATUS status = STATUS_SUCCESS;
    if (participant->interfaceBound != 1 || participant->driverInterface.GetParticipantProperties == nullptr) {
        // The driver reported itself before the arrival path bound its interface: nothing can be
        // called yet. Left unopened, so that the next availability report tries again.
        status = STATUS_DEVICE_NOT_READY;
    } else {
        participant->opened = 1;
        status = participant->driverInterface.GetParticipantProperties(participant->driverContext,
                                                                        &participant->properties);
        if (!NT_SUCCESS(status)) {
            // Clears whatever the driver wrote before it failed, so that ParticipantCopyProperties
            // does not hand out a half-filled record.
            RtlZeroMemory(&participant->properties, sizeof(ParticipantProperties));
            participant->opened = 0;
        }
    }
    if (NT_SUCCESS(status)) {
        status = DomainEnumerate(participant);
        if (!NT_SUCCESS(status)) {
            participant->opened = 0;
        }
    }
    if (NT_SUCCESS(status)) {
        participant->enumerated = 1;
        // Takes the registry lock again, which is fine because this thread already owns it. With a
        // null registry the result is kNone, so the branch that dereferences the registry is not
        // reached.
        const uint32_t index = ParticipantRegistryGetIndex(registry, participant);
        if (index == kNone) {
            participant->opened = 0;
            status = STATUS_UNSUCCESSFUL;
        } else {
            const ParticipantRegistryHooks& hooks = registry->hooks;
            if (hooks.participantCreated != nullptr) {
                // A failure here is only traced.
                static_cast<void>(hooks.participantCreated(participant->owner, index));
            }
            if (hooks.createWmiInstance != nullptr) {
                // Unlike the hook above, a failure here becomes the return value, while opened and
                // enumerated stay 1.
                status = hooks.createWmiInstance(participant->owner, index, participant, &participant->wmiInstance);
            }
        }
    }
    ParticipantUnlock(participant);
    if (registry != nullptr) {
        ParticipantRegistryUnlock(registry);
    }
    return status;
}

// Before a successful opening the stored properties are all zero, and they are copied with
// STATUS_SUCCESS all the same.
NTSTATUS ParticipantCopyProperties(Participant* participant, ParticipantProperties* out) {
    if (participant == nullptr || out == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantLock(participant);
    RtlCopyMemory(out, &participant->properties, sizeof(ParticipantProperties));
    ParticipantUnlock(participant);
    return STATUS_SUCCESS;
}

// The flag is set once ParticipantOpen has enumerated the domains.
// ParticipantEnumerateDomainsAgain leaves it alone, so it does not prove that there are domains
// now.
bool ParticipantIsEnumerated(Participant* participant) {
    if (participant == nullptr) {
        return false;
    }
    ParticipantLock(participant);
    const bool enumerated = participant->enumerated == 1;
    ParticipantUnlock(participant);
    return enumerated;
}

// Changes the flag without calling the driver or enumerating domains. The flag also decides
// whether ParticipantDestroy calls the driver's interfaceDereference.
void ParticipantMarkOpened(Participant* participant) {
    if (participant != nullptr) {
        ParticipantLock(participant);
        participant->opened = 1;
        ParticipantUnlock(participant);
    }
}

void ParticipantMarkNotOpened(Participant* participant) {
    if (participant != nullptr) {
        ParticipantLock(participant);
        participant->opened = 0;
        ParticipantUnlock(participant);
    }
}

// The old domains are freed before the new ones are fetched, so a failure leaves the participant
// with none. Pointers to its domains are invalid after this call. Both steps run under one hold of
// the lock, so other threads that take it do not see the state in between.
NTSTATUS ParticipantEnumerateDomainsAgain(Participant* participant) {
    if (participant == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ParticipantLock(participant);
    DomainFreeAll(participant);
    NTSTATUS status = DomainEnumerate(participant);
    ParticipantUnlock(participant);
    return status;
}
