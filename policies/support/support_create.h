// The first step of a policy's creation, the same for every policy that negotiates _OSC at once:
// its support object, then the firmware's consent through _OSC.
#pragma once

#include <cstdint>

#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// Creates the support object (SupportCreate), records whether _OSC is to be negotiated
// (*osc := {oscRequested, 0}) and negotiates it (SupportOscGrant). When the negotiation fails the
// support object is destroyed again. *support is null on any failure; the status is the failing
// step's.
NTSTATUS SupportCreateWithOsc(Support** support, PVOID managerHandle, uint32_t policyHandle,
                              const PolicyServicesTable* services, const GUID& policyGuid, uint8_t oscRequested,
                              SupportOsc* osc);
