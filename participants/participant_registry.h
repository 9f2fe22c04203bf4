// The participant registry: the manager's 20 participant slots, the participant records, their
// lookups by index, handle and symbolic link name, and a participant's life from add through
// binding and opening to destruction on the worker thread.
#pragma once

#include <cstdint>

#include "include/plyra/device_extension.h"
#include "include/plyra/domain_data.h"
#include "include/plyra/participant_interface.h"
#include "os/kernel.h"
#include "os/wdf.h"

struct DEVICE_EXTENSION;
struct Domain;
struct WorkItem;

// Non-paged pool, tag "part". The participant lock guards every field below it and every call
// into the participant driver; it is taken after the registry lock, never before.
struct Participant {
    DEVICE_EXTENSION* owner;
    // Drawn when the participant is created and never drawn again, in this process: its handle
    // carries it (participant_handle.h), and a report names its participant by pointer and
    // generation, so that neither a handle nor a report made for a participant that left is taken
    // for one created later, in the same slot or at the same address.
    uint64_t generation;
    KMUTEX lock;
    uint32_t enumerated;   // 1 once opened: properties read, domains enumerated, policies told
    uint32_t opened;       // 1 while the driver may be called for domain data
    UNICODE_STRING symbolicLinkName;  // own copy, buffer tag " SLN"
    WDFWMIINSTANCE wmiInstance;
    PVOID driverContext;
    uint32_t interfaceBound;
    ParticipantDriverInterface driverInterface;
    ParticipantProperties properties;
    uint32_t domainCount;
    Domain* domains[kMaxDomains];
    uint32_t cacheFilled;      // 1 when some domain data cache holds data
    // temperatureHold and cacheBuffers are read and written only through std::atomic_ref (the
    // worker's steps at the start and end of an item look at every participant without taking
    // its lock).
    uint32_t temperatureHold;  // 1 while a work item runs that holds temperature readings
    // 1 from the moment a data slot of a domain gets a buffer until the caches are discarded: a
    // participant with 0 has nothing to discard (every data slot is empty), so the worker's step
    // at the start of an item passes its slots by.
    uint32_t cacheBuffers;
};

// What the registry tells the layers above it about a participant's life, handed to it at
// creation (driver/ fills the table; the registry never includes the layers above). Any routine
// may be null: then there is nobody to tell.
struct ParticipantRegistryHooks {
    // The participant in this slot was opened: properties read, domains enumerated. A failure is
    // only traced.
    NTSTATUS (*participantCreated)(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex);
    // The participant in this slot is being destroyed; its domains still exist. A failure is only
    // traced.
    NTSTATUS (*participantDestroyed)(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex);
    // Creates and registers the participant's WMI instance; its status is the open's.
    NTSTATUS (*createWmiInstance)(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex, Participant* participant,
                                  WDFWMIINSTANCE* instance);
    // Deregisters the participant's WMI instance before the participant goes.
    void (*removeWmiInstance)(WDFWMIINSTANCE instance);
};

// Non-paged pool, tag "  pm". A participant's handle carries its generation (participant_handle.h)
// and is looked up in the slots, so that a handle names one participant and no later one, and a
// handle kept after the registry or the device went reads nothing (the doors refuse it first).
struct ParticipantRegistry {
    DEVICE_EXTENSION* deviceContext;  // the manager's device context, the participants' owner
    Participant* slots[kMaxParticipants];
    KMUTEX lock;
    ParticipantRegistryHooks hooks;
};

// hooks may be null: the registry then tells nobody.
NTSTATUS ParticipantRegistryCreate(ParticipantRegistry** registry, DEVICE_EXTENSION* deviceContext,
                                   const ParticipantRegistryHooks* hooks);
// Removes every participant (each destroyed through a WITParticipantDestroy item, which runs
// inline on the worker thread; one that cannot be submitted is destroyed directly), then frees
// the registry.
void ParticipantRegistryDestroy(ParticipantRegistry* registry);

// Finds the participant with this symbolic link name or creates one in the lowest free slot.
// STATUS_INSUFFICIENT_RESOURCES when all slots are taken, an allocation fails or (never in
// practice) the generations are used up.
NTSTATUS ParticipantRegistryAddParticipant(ParticipantRegistry* registry, Participant** participant,
                                           PCUNICODE_STRING symbolicLinkName);
// Empties the participant's slot and destroys it through a synchronous WITParticipantDestroy item.
// A participant that holds no slot is left alone (STATUS_SUCCESS). If the item cannot be created or
// submitted, the participant goes back into its slot and the failure is returned.
NTSTATUS ParticipantRegistryRemoveParticipant(ParticipantRegistry* registry, Participant* participant);

// Tells the policies of the departure (index below 20), frees the domains, the name and the WMI
// instance, releases the driver's interface and withdraws queued items naming the participant;
// then frees the object. Index 0xFFFFFFFF for a participant that never held a slot.
void ParticipantDestroy(Participant* participant, uint32_t participantIndex);
// Execute routine of WITParticipantDestroy: the item's participant, its index in the parameter.
NTSTATUS ParticipantDestroyExecute(WorkItem* item);

// Lookups, each under the registry lock.
Participant* ParticipantRegistryGetByIndex(ParticipantRegistry* registry, uint32_t participantIndex);
// The participant whose generation the handle carries, if it holds a slot; null for anything else.
Participant* ParticipantRegistryGetByHandle(ParticipantRegistry* registry, PVOID participantHandle);
Participant* ParticipantRegistryGetByName(ParticipantRegistry* registry, PCUNICODE_STRING symbolicLinkName);
// The handle of a participant that holds a slot; null for one that holds none.
PVOID ParticipantRegistryGetHandle(ParticipantRegistry* registry, const Participant* participant);
// Whether this participant, of this generation, holds a slot: the participant a report was made
// for is still the one at that address.
bool ParticipantRegistryHolds(ParticipantRegistry* registry, const Participant* participant, uint64_t generation);
uint32_t ParticipantRegistryGetIndex(ParticipantRegistry* registry, const Participant* participant);  // 0xFFFFFFFF if none
uint32_t ParticipantRegistryGetCount(ParticipantRegistry* registry);

void ParticipantRegistryLock(ParticipantRegistry* registry);
void ParticipantRegistryUnlock(ParticipantRegistry* registry);

// The worker's steps around every item (the dispatch table's beginItem and endItem): lock the
// registry, discard every participant's cached domain data and set or clear the temperature hold.
void ParticipantRegistryBeginItem(ParticipantRegistry* registry, bool holdTemperatures);
void ParticipantRegistryEndItem(ParticipantRegistry* registry, bool holdTemperatures);

void ParticipantLock(Participant* participant);
void ParticipantUnlock(Participant* participant);

// Interface binding, each under the participant lock.
bool ParticipantIsInterfaceBound(Participant* participant);
// Copies the 296-byte table; the caller has validated its size, version and routines.
void ParticipantBindInterface(Participant* participant, const ParticipantDriverInterface* driverInterface);
void ParticipantSetDriverContext(Participant* participant, PVOID driverContext);

// Reads the properties, enumerates the domains, tells the policies and creates the WMI instance.
// A participant whose interface is not bound yet is left unopened and STATUS_DEVICE_NOT_READY
// returned, so that a later availability report tries again.
NTSTATUS ParticipantOpen(Participant* participant);
bool ParticipantIsEnumerated(Participant* participant);
// Copies the 532-byte properties under the participant lock.
NTSTATUS ParticipantCopyProperties(Participant* participant, ParticipantProperties* out);
void ParticipantMarkOpened(Participant* participant);
void ParticipantMarkNotOpened(Participant* participant);
// DomainListChanged: frees the domains and enumerates them again.
NTSTATUS ParticipantEnumerateDomainsAgain(Participant* participant);
