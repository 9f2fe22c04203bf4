// The Passive policy object: creation and teardown, participants arriving and leaving, the
// dispatch of notifications to their handlers, Enable and Disable, and the interface table.
#include "include/plyra/participant_interface.h"
#include "os/kernel.h"
#include "os/pool.h"
#include "policies/passive/passive_internal.h"
#include "policies/passive/passive_policy.h"
#include "policies/support/policy_entry_points.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_create.h"

namespace {

// Builds and tears down the Passive policy object and routes what the manager sends to the
// handlers that act on it. Creation makes the support object first, then the ETRM table, then the
// TRT object on top of it, and teardown runs the other way. An arriving participant is added to
// the support object, given a record in policy->participants, bound, scanned and, if it is a
// target, evaluated; a failure on the way removes it again. That record array is the state shared
// with the control loop, and an empty slot there makes participant events for that index do
// nothing.
constexpr uint32_t kRegisteredEvents[] = {
    ParticipantEvent::ParticipantAvailabilityChanged,
    ParticipantEvent::DomainListChanged,
    ParticipantEvent::TempThresholdCrossed,
    ParticipantEvent::PowerControlCapabilityChanged,
    ParticipantEvent::PerformanceControlCapabilityChanged,
    ParticipantEvent::PerformanceControlsChanged,
    ParticipantEvent::CoreControlCapabilityChanged,
    ParticipantEvent::DomainPriorityChanged,
    ParticipantEvent::ParticipantSpecificInfoChanged,
};

// Used both to register the ACPI notification and to recognise it in Notification, so the two
// cannot drift apart.
constexpr uint32_t kTrtChangedNotifyCode = kSupportTrtChangedNotifyCode;  // 0x83

// The target and source fields of a record as a new record has them.
void InitializeRoleFields(PassiveParticipant* record) {
    // With psv at kNone, HeatOf treats every reading below kNone as not hot, so a target without a
    // trip point throttles nothing.
    record->psv = kNone;
    record->ntt = kNone;
    record->dtiAccepted = 0;
    record->aux0 = kNone;
    record->aux1 = kNone;
    // The arrays face two ways: engaged and timerIds are used in a target's record and indexed by
    // source, while pendingActions is used in a source's record and indexed by target. A
    // participant may be both, so every record gets all three.
    for (uint32_t i = 0; i < kMaxParticipants; ++i) {
        record->engaged[i] = 0;
        // Zero filling is not enough here: StepEntry takes any value but kNone for a waiting
        // notification and would skip the pair. PassiveSamplingStep likewise rejects a
        // notification whose pair holds kNone.
        record->timerIds[i] = kNone;
        record->pendingActions[i] = kPendingNone;
    }
    // Zero lets the first step through without deferral. With a sampling period of 50 tenths,
    // DeferOrStep gets due = 0 + 5000 ms * 10000 = 50,000,000 units, long past for the current
    // system time.
    record->lastActionTime = 0;
}

// Returns a record that has no role yet, or null when the pool is exhausted. The caller owns it
// until it is stored in policy->participants.
PassiveParticipant* AllocateRecord() {
    auto* record =
        static_cast<PassiveParticipant*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PassiveParticipant), kPassiveTag));
    if (record == nullptr) {
        return nullptr;
    }
    RtlZeroMemory(record, sizeof(PassiveParticipant));
    InitializeRoleFields(record);
    // Domain indexes start at 0, so the zero fill would name a real domain; kNone marks them as
    // not found.
    record->packageDomain = kNone;
    record->processorDomain = kNone;
    record->graphicsDomain = kNone;
    return record;
}

// Undoes creation from the tables down; _OSC is withdrawn first, while the support object can
// still evaluate it.
void DestroyObjects(PassivePolicy* policy) {
    // The TRT object was created from the ETRM table, so it goes before it, and the support object
    // goes last. Initialize also calls this when its revision check fails, before either table has
    // been created.
    SupportOscWithdraw(policy->support, GUID_POLICY_PASSIVE, &policy->osc);
    TrtObjectDestroy(policy->trt);
    policy->trt = nullptr;
    EtrmTableDestroy(policy->etrm);
    policy->etrm = nullptr;
    SupportDestroy(policy->support);
    policy->support = nullptr;
}

NTSTATUS RegisterNotifications(PassivePolicy* policy) {
    for (uint32_t eventType : kRegisteredEvents) {
        NTSTATUS status = SupportRegisterParticipantEvent(policy->support, eventType);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return SupportRegisterAcpiNotification(policy->support, kTrtChangedNotifyCode);
}

// Until the support object exists there is nothing to undo, so that failure returns directly; each
// later failure goes through DestroyObjects. Notifications are registered last, once the tables
// and settings their handlers use are in place.
NTSTATUS Initialize(PassivePolicy* policy, PVOID managerHandle, uint32_t policyHandle,
                    const PolicyServicesTable* services, uint8_t /*oscRequested*/) {
    // The policy negotiates _OSC whether or not the platform published a supported-policy list.
    NTSTATUS status = SupportCreateWithOsc(&policy->support, managerHandle, policyHandle, services,
                                           GUID_POLICY_PASSIVE, 1, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The policy never runs without tables it can read: a revision it does not know fails Create.
    policy->trtRevision = TrtReadRevision(policy->support);
    // Revisions 0 and 1 pass and 2 or more fails. The control loop picks its sorting and cascade
    // rules by this number.
    if (policy->trtRevision > 1) {
        DestroyObjects(policy);
        return STATUS_UNSUCCESSFUL;
    }
    status = EtrmTableCreate(policy->support, &policy->etrm);
    if (NT_SUCCESS(status)) {
        status = TrtObjectCreate(policy->support, policy->etrm, &policy->trt);
    }
    if (NT_SUCCESS(status)) {
        PassiveReadSettings(policy);
        status = RegisterNotifications(policy);
    }
    if (!NT_SUCCESS(status)) {
        // A policy that is not created does not keep the firmware's passive handling either.
        DestroyObjects(policy);
    }
    return status;
}

void Teardown(PassivePolicy* policy) {
    SupportOscWithdraw(policy->support, GUID_POLICY_PASSIVE, &policy->osc);
    // Failures to unregister are of no consequence here: the policy's slot goes with it.
    SupportUnregisterAcpiNotification(policy->support);
    // Walks the same list as RegisterNotifications. An event added to that list also needs a case
    // in ParticipantEventReceived, or it is answered with STATUS_NOT_IMPLEMENTED.
    for (uint32_t eventType : kRegisteredEvents) {
        SupportUnregisterParticipantEvent(policy->support, eventType);
    }
    // Participants go before DestroyObjects, because removing one still unbinds it in the TRT
    // object and drops it from the support object.
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (policy->participants[participant] != nullptr) {
            PassiveParticipantDestroyed(policy, participant);
        }
    }
    DestroyObjects(policy);
}

// Step A, after the support object took the participant. A failure is returned to the caller,
// which forgets the participant.
NTSTATUS SetUpParticipant(PassivePolicy* policy, uint32_t participant) {
    const SupportParticipant* tracked =
        SupportRefreshParticipant(policy->support, participant, kPassiveRecordAgeMs, kSupportMaskNone);
    if (tracked == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    PassiveParticipant* record = AllocateRecord();
    if (record == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Stored before the steps that can still fail, so that PassiveParticipantDestroyed finds the
    // record and frees it when one does.
    policy->participants[participant] = record;

    const uint32_t etrmIndex = EtrmTableFindEntryByIdentity(policy->etrm, &tracked->properties.identity);
    // A participant the ETRM table does not list cannot be bound to a TRT entry, so its creation
    // fails.
    if (etrmIndex == kEtrmNoEntry) {
        return STATUS_UNSUCCESSFUL;
    }
    // Binding comes before the domain scan, which builds domain records only for a source, and
    // before the role check, which tests the capabilities against the roles.
    PassiveBind(policy, participant, record, etrmIndex);
    record->participantType = tracked->properties.participantType;

    NTSTATUS status = PassiveScanDomains(policy, participant, record, PassiveBuildMode::Creation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PassiveCheckRoles(record);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Touches neither isTarget and isSource nor the domain indexes, so the results of the steps
    // above survive.
    InitializeRoleFields(record);
    if (record->isTarget != 0) {
        status = PassiveTargetSetup(policy, participant);
        if (NT_SUCCESS(status)) {
            // Every target is evaluated, in index order; only the new participant's own
            // evaluation decides its creation. Another target's failure (a sensor that reads no
            // temperature) is that target's, and is only traced: it must not drop the newcomer.
            SupportForEachParticipant([&](uint32_t index) { return policy->participants[index] != nullptr; },
                                      [&](uint32_t index) {
                                          // kNone makes the evaluation read the target's own
                                          // temperature. While the policy is disabled it returns
                                          // STATUS_SUCCESS at once, so participants can be created
                                          // before Enable.
                                          const NTSTATUS evaluated = PassiveEvaluateTarget(policy, index, kNone);
                                          if (index == participant) {
                                              status = evaluated;
                                          }
                                          return evaluated;
                                      });
        }
    }
    return status;
}

NTSTATUS ParticipantCreated(PassivePolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportAddParticipant(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        // The support library keeps nothing of a failed addition (and keeps a record that was
        // already there, which this policy's own record then still matches).
        return status;
    }
    status = SetUpParticipant(policy, participant);
    if (!NT_SUCCESS(status)) {
        // Also correct when set-up failed before a record existed: then only the support object's
        // entry is removed. Its status is dropped so that the caller sees the original failure.
        PassiveParticipantDestroyed(policy, participant);
    }
    return status;
}

NTSTATUS ParticipantEventReceived(PassivePolicy* policy, const PolicyNotificationRecord* record) {
    // The index is checked at its full width, so one of 20 or more also ends here and the
    // narrowing cast below loses nothing.
    if (PassiveRecord(policy, record->participantIndex) == nullptr) {
        return STATUS_SUCCESS;
    }
    auto participant = static_cast<uint32_t>(record->participantIndex);
    switch (record->eventType) {
    case ParticipantEvent::ParticipantAvailabilityChanged:
        return PassiveAvailabilityChanged(policy, participant, record->eventData);
    case ParticipantEvent::DomainListChanged:
        return PassiveDomainListChanged(policy, participant);
    case ParticipantEvent::TempThresholdCrossed:
        return PassiveTemperatureThresholdCrossed(policy, participant);
    case ParticipantEvent::PowerControlCapabilityChanged:
        return PassivePowerCapabilityChanged(policy, participant);
    case ParticipantEvent::PerformanceControlCapabilityChanged:
        return PassivePerformanceCapabilityChanged(policy, participant);
    case ParticipantEvent::PerformanceControlsChanged:
        return PassivePerformanceControlsChanged(policy, participant);
    case ParticipantEvent::CoreControlCapabilityChanged:
        return PassiveCoreCapabilityChanged(policy, participant);
    case ParticipantEvent::DomainPriorityChanged:
        return PassiveDomainPriorityChanged(policy, participant);
    case ParticipantEvent::ParticipantSpecificInfoChanged:
        return PassiveSpecificInfoChanged(policy, participant, record->eventData);
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// Step C.
NTSTATUS Notification(PassivePolicy* policy, const PolicyNotificationRecord* record) {
    switch (record->kind) {
    case NotificationParticipantEvent:
        return ParticipantEventReceived(policy, record);
    case NotificationPolicyEvent:
        // A sampling notification the policy queued to itself: participantIndex carries the target
        // and eventData the source. PassiveSamplingStep checks both.
        if (record->eventType == kSupportTimerEventCode) {
            return PassiveSamplingStep(policy, record->participantIndex, record->eventData);
        }
        return STATUS_NOT_IMPLEMENTED;
    case NotificationAcpi:
        if (record->eventType == kTrtChangedNotifyCode) {
            return PassiveReloadTrt(policy);
        }
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

NTSTATUS Enable(PassivePolicy* policy) {
    // Set before the evaluation below, since PassiveEvaluateTarget does nothing while the policy
    // is disabled.
    SupportSetPolicyEnabled(policy->support);
    NTSTATUS status = SupportOscGrant(policy->support, GUID_POLICY_PASSIVE, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PassiveThresholdsForAllTargets(policy, PassiveThresholdMode::Normal);
    if (NT_SUCCESS(status)) {
        status = PassiveEvaluateEveryTarget(policy);
    }
    return status;
}

NTSTATUS Disable(PassivePolicy* policy) {
    NTSTATUS status = PassiveThresholdsForAllTargets(policy, PassiveThresholdMode::Clear);
    // Withdraws only a grant that is held. The enabled flag is cleared last, so the thresholds are
    // cleared while the policy still counts as enabled.
    if (policy->osc.granted != 0) {
        status = SupportOscWithdraw(policy->support, GUID_POLICY_PASSIVE, &policy->osc);
    }
    SupportClearPolicyEnabled(policy->support);
    return status;
}

// Has to stay a compile-time constant, because PassivePolicyFillTable passes it as a template
// argument.
constexpr PolicyDefinition<PassivePolicy> kPassive = {
    .guid = &GUID_POLICY_PASSIVE,
    .name = kPassivePolicyName,
    .instanceTag = kPassiveTag,
    .initialize = Initialize,
    .teardown = Teardown,
    .participantCreated = ParticipantCreated,
    .participantDestroyed = PassiveParticipantDestroyed,
    .notification = Notification,
    .enable = Enable,
    .disable = Disable,
    .getStatus = PassiveStatusText,
};

}  // namespace

// Shares its unit with lastActionTime, so DeferOrStep can add a period directly, at 10000 units
// per millisecond.
uint64_t PassiveNow() {
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    return static_cast<uint64_t>(now.QuadPart);
}

// The bindings go first, then the domain records, then the record that points to them. The slot is
// emptied so that a sampling notification arriving afterwards finds no record and is refused.
// Without a record only the support object's entry is removed.
NTSTATUS PassiveParticipantDestroyed(PassivePolicy* policy, uint32_t participant) {
    if (PassiveParticipant* record = PassiveRecord(policy, participant)) {
        if (record->isTarget != 0) {
            TrtObjectUnbindTarget(policy->trt, participant);
        }
        if (record->isSource != 0) {
            TrtObjectUnbindSource(policy->trt, participant);
        }
        PassiveFreeDomainRecords(record);
        ExFreePoolWithTag(record, kPassiveTag);
        policy->participants[participant] = nullptr;
    }
    return SupportRemoveParticipant(policy->support, participant);
}

NTSTATUS PassiveForEachTracked(PassivePolicy* policy, NTSTATUS (*visit)(PassivePolicy*, uint32_t)) {
    return SupportForEachTracked(policy, policy->participants, visit);
}

NTSTATUS PassivePolicyFillTable(PolicyInterfaceTable* table) {
    return SupportFillPolicyTable<PassivePolicy, kPassive>(table);
}
