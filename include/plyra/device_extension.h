// The device context of the manager's framework device: every subsystem reaches the work item
// manager, the policy manager, the participant registry and the unique ID counter through it.
#pragma once

#include <cstdint>

#include "os/kernel.h"
#include "os/wdf.h"

struct PolicyManager;
struct ParticipantRegistry;
struct WorkItemManager;
struct UniqueIdCounter;
struct DEVICE_EXTENSION;

// What a participant handle points to. Its first pointer-sized value is the device context, as
// the manager interface lays it out; then the generation of the participant the cell was issued
// to. Each participant gets a cell of its own when it is created, taken in turn from more cells
// than there are slots, so that a handle a departed driver still holds names nobody (until 64
// participants later), never whoever took its slot.
struct ParticipantHandleCell {
    DEVICE_EXTENSION* deviceContext;
    uint64_t generation;  // 0: issued to nobody yet
};
inline constexpr uint32_t kParticipantHandleCells = 64;

struct DEVICE_EXTENSION {
    WDFDEVICE device;
    uint32_t hardwarePrepared;  // 1 once hardware preparation has completed
    uint32_t debugFlag;         // 1 when "SDBG" returned a non-zero integer
    uint32_t stoppingFlag;      // 1 from the start of teardown until the next preparation
    KMUTEX lock;                // guards the stopping flag and the in-flight count; serialises teardown
    KEVENT idleEvent;           // signalled when no participant notification is in progress
    volatile LONG inFlightNotifications;
    PolicyManager* policyManager;
    ParticipantRegistry* participantRegistry;
    WorkItemManager* workItemManager;
    UniqueIdCounter* uniqueIdCounter;
    WDFWMIPROVIDER policyWmiProvider;
    WDFWMIPROVIDER participantWmiProvider;
    // The participant handle cells, kept here rather than in the participant registry so that a
    // handle stays readable for the device's whole life.
    ParticipantHandleCell participantHandleCells[kParticipantHandleCells];
};
