// The Active policy's lifecycle: creation with or without _ART, Enable, Disable, Destroy, and its
// interface table.
#include "policies/active/active_policy.h"

#include "include/plyra/participant_interface.h"
#include "include/plyra/units.h"
#include "policies/active/active_internal.h"
#include "policies/support/policy_entry_points.h"

namespace plyra::active {
namespace {

// These are the event types ParticipantEventReceived has cases for; any other type ends in its
// default branch as STATUS_UNSUCCESSFUL, so a type added here needs a case there.
constexpr uint32_t kRegisteredEvents[] = {
    ParticipantEvent::ParticipantAvailabilityChanged,
    ParticipantEvent::DomainListChanged,
    ParticipantEvent::TempThresholdCrossed,
    ParticipantEvent::ParticipantSpecificInfoChanged,
};

// The ART object was created from the ETRM table and therefore goes first. Clearing artAvailable
// along with the pointers keeps later code from reaching for tables that are gone.
void DestroyTables(ActivePolicy* policy) {
    ArtObjectDestroy(policy->art);
    policy->art = nullptr;
    EtrmTableDestroy(policy->etrm);
    policy->etrm = nullptr;
    policy->artAvailable = 0;
}

// The support object comes first because each later step works through it. Each failure return
// destroys it again and leaves policy->support null.
NTSTATUS Initialize(ActivePolicy* policy, PVOID managerHandle, uint32_t policyHandle,
                    const PolicyServicesTable* services, uint8_t oscRequested) {
    NTSTATUS status = SupportCreate(&policy->support, managerHandle, policyHandle, services);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    policy->osc = SupportOsc{oscRequested, 0};
    status = SupportOscGrant(policy->support, GUID_POLICY_ACTIVE, &policy->osc);
    if (!NT_SUCCESS(status)) {
        SupportDestroy(policy->support);
        policy->support = nullptr;
        return status;
    }
    for (auto& record : policy->participants) {
        record = nullptr;
    }
    ActiveFanListClear(&policy->fans);
    policy->artAvailable = 0;

    // Without both tables the policy works from the trip points alone; that is no error.
    if (NT_SUCCESS(EtrmTableCreate(policy->support, &policy->etrm)) &&
        NT_SUCCESS(ArtObjectCreate(policy->support, policy->etrm, &policy->art))) {
        policy->artAvailable = 1;
    }

    // The loop stops at the first refusal and leaves its status for the shared undo path below.
    for (uint32_t eventType : kRegisteredEvents) {
        status = SupportRegisterParticipantEvent(policy->support, eventType);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    // Without _ART the notify code is not registered, as ArtChanged could only refuse it.
    if (NT_SUCCESS(status) && policy->artAvailable == 1) {
        status = SupportRegisterAcpiNotification(policy->support, kActiveArtChangedNotifyCode);
    }
    if (!NT_SUCCESS(status)) {
        // A policy that is not created does not keep the firmware's fan handling either.
        SupportOscWithdraw(policy->support, GUID_POLICY_ACTIVE, &policy->osc);
        DestroyTables(policy);
        SupportDestroy(policy->support);
        policy->support = nullptr;
        return status;
    }
    // ETRM may have been created although ART was not; releasing it here keeps the rule that etrm
    // and art are set only while artAvailable is 1.
    if (policy->artAvailable == 0) {
        DestroyTables(policy);
    }
    return STATUS_SUCCESS;
}

// The participants go while the tables and the support object still exist, since
// ParticipantDestroyed unbinds from the one and calls the other. The support object is destroyed
// last.
void Teardown(ActivePolicy* policy) {
    SupportOscWithdraw(policy->support, GUID_POLICY_ACTIVE, &policy->osc);
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (policy->participants[participant] != nullptr) {
            ParticipantDestroyed(policy, participant);
        }
    }
    DestroyTables(policy);
    SupportDestroy(policy->support);
    policy->support = nullptr;
}

NTSTATUS Enable(ActivePolicy* policy) {
    // The flag is set before anything is evaluated because RecomputeFans returns without a request
    // while the policy is disabled.
    SupportSetPolicyEnabled(policy->support);
    NTSTATUS status = SupportOscGrant(policy->support, GUID_POLICY_ACTIVE, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The trip points are read again before evaluation, so that no target is judged by values
    // stored before the policy was enabled.
    if (!NT_SUCCESS(ReadAllTripPoints(policy))) {
        return STATUS_UNSUCCESSFUL;
    }
    return EvaluateAllTargets(policy);
}

// Fixes the mode so that ArmTarget fits the two-argument callback SupportForEachTracked takes.
NTSTATUS ClearTarget(ActivePolicy* policy, uint32_t participant) {
    return ArmTarget(policy, participant, ArmMode::Clear);
}

// Thresholds removed, then the fans recomputed with every index gone: each fan at its last level
// without _ART, at 0 percent with it.
NTSTATUS Disable(ActivePolicy* policy) {
    NTSTATUS result = SupportForEachTracked(policy, policy->participants, ClearTarget);
    if (!NT_SUCCESS(RecomputeFans(policy))) {
        result = STATUS_UNSUCCESSFUL;
    }
    // Control is handed back only if it was both requested and granted, and only after the fans
    // have received their final requests.
    if (policy->osc.requested == 1 && policy->osc.granted == 1) {
        result = SupportOscWithdraw(policy->support, GUID_POLICY_ACTIVE, &policy->osc);
    }
    // Cleared last: with the flag already gone, RecomputeFans would return early and the fans
    // would stay at their old speeds.
    SupportClearPolicyEnabled(policy->support);
    return result;
}

constexpr PolicyDefinition<ActivePolicy> kActive = {
    .guid = &GUID_POLICY_ACTIVE,
    .name = kActivePolicyName,
    .instanceTag = kInstanceTag,
    .initialize = Initialize,
    .teardown = Teardown,
    .participantCreated = ParticipantCreated,
    .participantDestroyed = ParticipantDestroyed,
    .notification = Notification,
    .enable = Enable,
    .disable = Disable,
    .getStatus = GetStatus,
};

}  // namespace
}  // namespace plyra::active

// kActive is passed as a template argument, so the definition must remain a compile-time constant.
NTSTATUS ActivePolicyFillTable(PolicyInterfaceTable* table) {
    return SupportFillPolicyTable<ActivePolicy, plyra::active::kActive>(table);
}
