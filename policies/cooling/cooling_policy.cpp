// The Cooling policy proper: its participants, _SCP, its events, its lifecycle and its status text.
#include "policies/cooling/cooling_policy.h"

#include "include/plyra/participant_interface.h"
#include "include/plyra/units.h"
#include "os/pool.h"
#include "policies/cooling/cooling_internal.h"
#include "policies/support/policy_entry_points.h"
#include "policies/support/support_processor.h"

namespace plyra::cooling {
namespace {

constexpr ULONG kInstanceTag = PoolTag(" POL");
constexpr ULONG kScpTag = PoolTag(" SCP");
constexpr uint32_t kDescriptorAgeMs = 100;
constexpr uint32_t kNameScp = SpecificInfoName("_SCP");
constexpr uint32_t kInitialLimit = 1;

// The index stays 64 bits wide until it has been bounded, so 0x100000000 is refused here instead
// of being narrowed to participant 0. The range test must come first, as it guards the array read.
bool IsTracked(const CoolingPolicy* policy, uint64_t participant) {
    return participant < kMaxParticipants && policy->tracked[participant] == 1;
}

// A domain without a descriptor counts as one that takes no thresholds, so callers may probe any
// index below DomainsOf.
bool TakesThresholds(const SupportParticipant* record, uint32_t domain) {
    const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
    return descriptor != nullptr && (descriptor->capabilities & CapabilityTemperatureThresholds) != 0;
}

// Limits the domain loops to kMaxDomains even when the record claims more.
uint32_t DomainsOf(const SupportParticipant* record) {
    return record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
}

// Drops the support library's record and the policy's mark together. The mark is cleared even when
// the removal fails, so SendScpToAll no longer visits the participant; the caller still gets the
// removal's status.
NTSTATUS Forget(CoolingPolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportRemoveParticipant(policy->support, participant);
    if (participant < kMaxParticipants) {
        policy->tracked[participant] = 0;
    }
    return status;
}

// Step B: the three values to every domain of the participant that accepts thresholds.
NTSTATUS SendScp(CoolingPolicy* policy, uint32_t participant) {
    // Holding back counts as success, so ParticipantCreated keeps a participant that arrives while
    // the policy is disabled. Nothing is lost: the values stay in the policy, and Enable or the
    // participant's next availability event sends them.
    if (SupportGetPolicyEnabled(policy->support) == 0 ||
        SupportGetParticipantAvailable(policy->support, participant) == 0) {
        return STATUS_SUCCESS;
    }
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDescriptorAgeMs, kSupportMaskNone);
    if (record == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // One buffer serves all domains in turn and is freed after the loop; there is no return
    // between allocation and release, and a new one would have to free it.
    auto* request = static_cast<CoolingScpRequest*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CoolingScpRequest), kScpTag));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // One reading of the three values for every domain.
    const CoolingScpRequest values = {sizeof(CoolingScpRequest), kNameScp, LoadValue(policy->mode),
                                      LoadValue(policy->acousticLimit), LoadValue(policy->powerLimit)};
    // One accepting domain is enough. If domains 0 and 2 take thresholds, 0 refuses and 2 accepts,
    // the result is success; it is a failure only when no domain accepted.
    bool accepted = false;
    for (uint32_t domain = 0; domain < DomainsOf(record); ++domain) {
        if (!TakesThresholds(record, domain)) {
            continue;
        }
        *request = values;  // the driver may have written into the last one
        if (NT_SUCCESS(SupportSetSpecificInfo(policy->support, participant, domain, request))) {
            accepted = true;
        }
    }
    ExFreePoolWithTag(request, kScpTag);
    return accepted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Visits tracked participants only; SendScp itself passes over those that are currently
// unavailable.
NTSTATUS SendScpToAll(CoolingPolicy* policy) {
    return SupportForEachParticipant([&](uint32_t participant) { return IsTracked(policy, participant); },
                                     [&](uint32_t participant) { return SendScp(policy, participant); });
}

// Step A.
NTSTATUS ParticipantCreated(CoolingPolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportAddParticipant(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        // The support library keeps nothing of a failed addition (and keeps a record that was
        // already there).
        return status;
    }
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDescriptorAgeMs, kSupportMaskNone);
    if (record == nullptr) {
        // From here on the support library holds a record, so each exit that does not keep the
        // participant has to go through Forget.
        Forget(policy, participant);
        return STATUS_UNSUCCESSFUL;
    }
    bool suitable = false;
    // Stops at the first domain that takes thresholds; SendScp later tests each domain again for
    // itself.
    for (uint32_t domain = 0; domain < DomainsOf(record) && !suitable; ++domain) {
        suitable = TakesThresholds(record, domain);
    }
    if (!suitable) {
        Forget(policy, participant);
        return STATUS_SUCCESS;  // not a thermal participant: not tracked
    }
    // Tracking starts before the first send, and a failed send takes it back through Forget. A
    // send held back because the policy is disabled leaves the participant tracked.
    policy->tracked[participant] = 1;
    status = SendScp(policy, participant);
    if (!NT_SUCCESS(status)) {
        Forget(policy, participant);
    }
    return status;
}

NTSTATUS ParticipantDestroyed(CoolingPolicy* policy, uint32_t participant) { return Forget(policy, participant); }

NTSTATUS ParticipantEventReceived(CoolingPolicy* policy, const PolicyNotificationRecord* record) {
    // Events of untracked participants succeed without effect, whatever their type. This test also
    // makes the narrowing below lossless.
    if (!IsTracked(policy, record->participantIndex)) {
        return STATUS_SUCCESS;
    }
    const auto participant = static_cast<uint32_t>(record->participantIndex);
    if (record->eventType != ParticipantEvent::ParticipantAvailabilityChanged) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (record->eventData == kParticipantAvailable) {
        // The availability mark must be set before SendScp, which otherwise returns early and
        // sends nothing.
        SupportSetParticipantAvailable(policy->support, participant);
        return SendScp(policy, participant);
    }
    if (record->eventData == kParticipantGoingAway) {
        SupportClearParticipantAvailable(policy->support, participant);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// The policy events carry no value: the callbacks store theirs in the policy before queuing, and
// SendScp reads all three when the event is handled. Several queued changes therefore each send
// the latest values, and either event type leads to the same full resend.
NTSTATUS Notification(CoolingPolicy* policy, const PolicyNotificationRecord* record) {
    switch (record->kind) {
    case NotificationPolicyEvent:
        if (record->eventType == kCoolingPowerSourceChanged || record->eventType == kCoolingLimitChanged) {
            return SendScpToAll(policy);
        }
        return STATUS_NOT_IMPLEMENTED;
    case NotificationParticipantEvent:
        return ParticipantEventReceived(policy, record);
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// Builds in dependency order: support object, _OSC grant, initial values, system callbacks, then
// the participant event. Each failure undoes what was already in place, and support is null again
// after any failure that follows its creation.
NTSTATUS Initialize(CoolingPolicy* policy, PVOID managerHandle, uint32_t policyHandle,
                    const PolicyServicesTable* services, uint8_t oscRequested) {
    NTSTATUS status = SupportCreate(&policy->support, managerHandle, policyHandle, services);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    policy->osc = SupportOsc{oscRequested, 0};
    status = SupportOscGrant(policy->support, GUID_POLICY_COOLING, &policy->osc);
    if (!NT_SUCCESS(status)) {
        // The grant itself failed, so only the support object is undone here, without a
        // withdrawal.
        SupportDestroy(policy->support);
        policy->support = nullptr;
        return status;
    }
    for (uint32_t& tracked : policy->tracked) {
        tracked = 0;
    }
    // Set before any callback is registered: the first power-setting callback may come at once.
    StoreValue(policy->mode, kCoolingModeAc);
    StoreValue(policy->acousticLimit, kInitialLimit);
    StoreValue(policy->powerLimit, kInitialLimit);
    // Must be known before RegisterOsCallbacks, which uses it to decide whether to register the
    // power settings; UnregisterOsCallbacks consults it again.
    policy->noPowerSettings = SupportSystemHasNoPowerSettings();

    // RegisterOsCallbacks undoes its own partial work, so the callbacks are unregistered here only
    // when the later participant event registration fails.
    status = RegisterOsCallbacks(policy);
    if (NT_SUCCESS(status)) {
        status = SupportRegisterParticipantEvent(policy->support, ParticipantEvent::ParticipantAvailabilityChanged);
        if (!NT_SUCCESS(status)) {
            UnregisterOsCallbacks(policy);
        }
    }
    if (!NT_SUCCESS(status)) {
        // A policy that is not created does not keep the firmware's cooling handling either.
        SupportOscWithdraw(policy->support, GUID_POLICY_COOLING, &policy->osc);
        SupportDestroy(policy->support);
        policy->support = nullptr;
    }
    return status;
}

// The support object goes last because every earlier step works through it, and the system
// callbacks post their events through policy->support until they are unregistered.
void Teardown(CoolingPolicy* policy) {
    SupportOscWithdraw(policy->support, GUID_POLICY_COOLING, &policy->osc);
    SupportUnregisterParticipantEvent(policy->support, ParticipantEvent::ParticipantAvailabilityChanged);
    // Once unregistered, no callback reaches the instance any more.
    UnregisterOsCallbacks(policy);
    // Participants still tracked are released one by one while the support object exists; the
    // statuses are ignored, as teardown has no way to report them.
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (policy->tracked[participant] == 1) {
            Forget(policy, participant);
        }
    }
    SupportDestroy(policy->support);
    policy->support = nullptr;
}

// The enabled mark has to precede the resend, since SendScp sends nothing while it is clear. The
// resend delivers whatever the callbacks stored while the policy was disabled.
NTSTATUS Enable(CoolingPolicy* policy) {
    SupportSetPolicyEnabled(policy->support);
    NTSTATUS status = SupportOscGrant(policy->support, GUID_POLICY_COOLING, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return SendScpToAll(policy);
}

// Nothing is sent to the participants.
NTSTATUS Disable(CoolingPolicy* policy) {
    // The policy is marked disabled even if the withdrawal fails; the caller then receives that
    // failure. The callbacks stay registered and keep the three values current for the next
    // Enable.
    NTSTATUS status = SupportOscWithdraw(policy->support, GUID_POLICY_COOLING, &policy->osc);
    SupportClearPolicyEnabled(policy->support);
    return status;
}

// Each value is loaded atomically but separately, so a callback running meanwhile can make the
// line mix older and newer values.
void GetStatus(const CoolingPolicy* policy, SupportStatusText* text) {
    text->Append(u"Cooling policy settings Mode[%d] AcousticLimit[%d] PowerLimit[%d]",
                 static_cast<int>(LoadValue(policy->mode)), static_cast<int>(LoadValue(policy->acousticLimit)),
                 static_cast<int>(LoadValue(policy->powerLimit)));
}

// Binds the handlers above to the shared policy entry points. A handler takes effect only through
// its entry here, from which ConfigTDP's counterpart is independent.
constexpr PolicyDefinition<CoolingPolicy> kCooling = {
    .guid = &GUID_POLICY_COOLING,
    .name = kCoolingPolicyName,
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
}  // namespace plyra::cooling

// The definition is a template argument, so the entry points are generated for this policy at
// compile time and kCooling must remain a constant expression.
NTSTATUS CoolingPolicyFillTable(PolicyInterfaceTable* table) {
    return SupportFillPolicyTable<CoolingPolicy, plyra::cooling::kCooling>(table);
}
