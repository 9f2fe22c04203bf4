// A tracked participant's availability event, as every policy takes it: event data 1
// (kParticipantAvailable) marks the participant available and then runs the policy's own steps;
// 2 (kParticipantGoingAway) runs what the policy must do while the participant still counts as
// available, then marks it not available; any other value is STATUS_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <utility>

#include "include/plyra/participant_interface.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// whenAvailable() runs once the participant is marked available, and its status is returned.
// beforeGoingAway() runs before it is marked not available; its failure is returned and leaves the
// participant marked available.
template <class WhenAvailable, class BeforeGoingAway>
NTSTATUS SupportAvailabilityChanged(Support* support, uint32_t participant, uint32_t eventData,
                                    WhenAvailable&& whenAvailable, BeforeGoingAway&& beforeGoingAway) {
    if (eventData == kParticipantAvailable) {
        SupportSetParticipantAvailable(support, participant);
        return whenAvailable();
    }
    if (eventData == kParticipantGoingAway) {
        const NTSTATUS status = beforeGoingAway();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        SupportClearParticipantAvailable(support, participant);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// The same for a policy with nothing to do before a participant goes away.
template <class WhenAvailable>
NTSTATUS SupportAvailabilityChanged(Support* support, uint32_t participant, uint32_t eventData,
                                    WhenAvailable&& whenAvailable) {
    return SupportAvailabilityChanged(support, participant, eventData, std::forward<WhenAvailable>(whenAvailable),
                                      []() -> NTSTATUS { return STATUS_SUCCESS; });
}
