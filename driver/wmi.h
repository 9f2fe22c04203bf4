// The WMI providers of the manager: one instance per loaded policy and per opened participant.
#pragma once

#include <cstdint>

#include "os/wdf.h"

struct DEVICE_EXTENSION;
struct Participant;
struct Policy;

// Creates and registers the WMI instance of an opened participant.
NTSTATUS WmiCreateParticipantInstance(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex,
                                      Participant* participant, WDFWMIINSTANCE* instance);
// Creates and registers the WMI instance of a loaded policy.
NTSTATUS WmiCreatePolicyInstance(DEVICE_EXTENSION* deviceContext, uint32_t policyHandle, Policy* policy,
                                 WDFWMIINSTANCE* instance);
// Deregisters an instance (the participant was destroyed or the policy unloaded).
void WmiDeregisterInstance(WDFWMIINSTANCE instance);
