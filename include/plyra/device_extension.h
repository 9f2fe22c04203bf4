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

struct DEVICE_EXTENSION {
    WDFDEVICE device;
    uint32_t hardwarePrepared;  // 1 once hardware preparation has completed; read and written atomically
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
};
