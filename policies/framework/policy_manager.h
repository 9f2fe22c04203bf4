// The policy manager: loads the built-in policies into ten slots and hands each what concerns it.
#pragma once

#include <cstdint>

#include "os/ntdef.h"

struct DEVICE_EXTENSION;
struct PolicyManager;
struct WorkItem;

// Tell every policy, in slot order, that the participant with this index was created or
// destroyed. STATUS_UNSUCCESSFUL if any policy failed; every policy is called.
NTSTATUS PolicyManagerParticipantCreated(PolicyManager* manager, uint32_t participantIndex);
NTSTATUS PolicyManagerParticipantDestroyed(PolicyManager* manager, uint32_t participantIndex);

// Delivers a policy-bound work item (policy event, participant event, ACPI notification, device
// I/O control) to the policies that registered for it.
NTSTATUS PolicyManagerDeliver(PolicyManager* manager, WorkItem* item);
