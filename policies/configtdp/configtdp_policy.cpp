/*
 * Keeps the config TDP level in step with three inputs: QUVO, WMI and the platform.
 * ParticipantCreated tracks participants that carry a control set and takes the starting level and
 * level count from their data; later notifications change an input or the availability and lead to
 * Evaluate, which compares WantedLevel with the policy-wide setLevel and sends a request only when
 * they differ. Capability events also return power and performance limits to what the new
 * capabilities allow. Initialize creates the support object that the other entries use, and
 * Teardown destroys it last. Fields shared with the QUVO callback's thread go through Load and
 * Store.
 */
#include "policies/configtdp/configtdp_policy.h"

#include "include/plyra/ioctl_codes.h"
#include "include/plyra/participant_interface.h"
#include "os/ntstatus.h"
#include "os/pool.h"
#include "policies/configtdp/configtdp_internal.h"
#include "policies/configtdp/configtdp_rules.h"
#include "policies/support/policy_entry_points.h"
#include "policies/support/status_text.h"
#include "policies/support/support_processor.h"

namespace plyra::configtdp {
namespace {

constexpr ULONG kInstanceTag = PoolTag(" POL");

// Cache age of the reads on arrival and evaluation; a capability change reads afresh.
constexpr uint32_t kDataAgeMs = 100;
constexpr uint32_t kFreshAgeMs = 0;

// The events registered at creation, in this order, and withdrawn at destruction in that one.
constexpr uint32_t kRegisteredEvents[] = {
    ParticipantEvent::ParticipantAvailabilityChanged, ParticipantEvent::ConfigTdpCapabilityChanged,
    ParticipantEvent::DomainListChanged,              ParticipantEvent::PowerControlCapabilityChanged,
    ParticipantEvent::PerformanceControlCapabilityChanged,
};
constexpr uint32_t kUnregisteredEvents[] = {
    ParticipantEvent::ParticipantAvailabilityChanged, ParticipantEvent::DomainListChanged,
    ParticipantEvent::ConfigTdpCapabilityChanged,     ParticipantEvent::PowerControlCapabilityChanged,
    ParticipantEvent::PerformanceControlCapabilityChanged,
};

// The level count and header value of a policy that has not met a control set yet.
constexpr uint32_t kDefaultLevelCount = 3;
// Both defaults are visible before any control set arrives: the level query answers this header
// value, and a level count of 3 lets WMI request levels 0 to 2.
constexpr uint32_t kDefaultControlSetHeaderValue = 1;

// The three kinds of data that ParticipantCreated needs, fetched in a single refresh.
constexpr uint32_t kConfigTdpMask =
    SupportMask(SlotConfigTdpCapabilities) | SupportMask(SlotConfigTdpStatus) | SupportMask(SlotConfigTdpControlSet);

// Takes the 64-bit index of a notification as it is, so the range check happens before anything is
// narrowed to 32 bits.
bool IsTracked(const ConfigTdpPolicy* policy, uint64_t participant) {
    return participant < kMaxParticipants && policy->tracked[participant] != 0;
}

// Keeps every domain loop within kMaxDomains whatever count the record holds.
uint32_t DomainsOf(const SupportParticipant* record) {
    return record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
}

// True if at least one of the given bits is set; a mask of several bits would not require them
// all.
bool HasCapability(const SupportParticipant* record, uint32_t domain, uint32_t capability) {
    const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
    return descriptor != nullptr && (descriptor->capabilities & capability) != 0;
}

// Drops a participant: its support record and, if it was tracked, its place in the count.
void Forget(ConfigTdpPolicy* policy, uint32_t participant) {
    SupportRemoveParticipant(policy->support, participant);
    // The count drops only for a tracked participant, so forgetting one twice, or one that was
    // never tracked, cannot take it below zero.
    if (IsTracked(policy, participant)) {
        policy->tracked[participant] = 0;
        policy->participantsControlled--;
    }
}

// Step B.
NTSTATUS Evaluate(ConfigTdpPolicy* policy, uint32_t participant) {
    // A disabled policy or an absent participant is a success without a request. Enable and the
    // availability event evaluate again later.
    if (SupportGetPolicyEnabled(policy->support) == 0 ||
        SupportGetParticipantAvailable(policy->support, participant) == 0) {
        return STATUS_SUCCESS;
    }
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDataAgeMs, SupportMask(SlotConfigTdpControlSet));
    if (record == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    bool sent = false;
    for (uint32_t domain = 0; domain < DomainsOf(record); ++domain) {
        // The control set is only tested for presence here; the level sent comes from WantedLevel
        // alone.
        if (!HasCapability(record, domain, CapabilityConfigTdp) ||
            SupportDomainData(record, domain, SlotConfigTdpControlSet) == nullptr) {
            continue;
        }
        // Read anew for each domain, since the QUVO callback may change its level meanwhile.
        // setLevel belongs to the whole policy, so once one domain has been sent a level, later
        // domains and participants find it equal and are skipped.
        const uint32_t wanted = WantedLevel(policy);
        if (wanted == policy->setLevel) {
            continue;
        }
        // A refused request keeps the new set level, so it is not sent again until the wanted
        // level changes.
        Store(policy->setLevel, wanted);
        NTSTATUS status = SupportSetConfigTdpControl(policy->support, participant, domain, wanted);
        // The first result other than STATUS_SUCCESS ends the walk, and the remaining domains are
        // not tried.
        if (status != STATUS_SUCCESS) {
            return status;
        }
        sent = true;
    }
    // Sending nothing gives STATUS_UNSUCCESSFUL, also when the level already matched. EvaluateAll
    // passes such results on, so a failure status here does not by itself mean a refused request.
    return sent ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The platform's level after its capabilities changed: the largest first capability value over
// the config TDP domains, 0 when there is none.
NTSTATUS ConfigTdpCapabilityChanged(ConfigTdpPolicy* policy, uint32_t participant) {
    const SupportParticipant* record = SupportRefreshParticipant(policy->support, participant, kFreshAgeMs,
                                                                 SupportMask(SlotConfigTdpCapabilities));
    if (record == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Starts at 0 and keeps the maximum: domains with first values 1 and 2 give 2. Domains without
    // the capability or its data do not count.
    uint32_t platformLevel = 0;
    for (uint32_t domain = 0; domain < DomainsOf(record); ++domain) {
        if (HasCapability(record, domain, CapabilityConfigTdp) &&
            SupportDomainData(record, domain, SlotConfigTdpCapabilities) != nullptr) {
            const uint32_t first = SupportDomainValue(record, domain, SlotConfigTdpCapabilities);
            platformLevel = first > platformLevel ? first : platformLevel;
        }
    }
    // Must be stored before Evaluate runs, because WantedLevel reads it from the policy.
    policy->platformRequestedLevel = platformLevel;
    // Only decides whether to evaluate. The level sent is still the combination of all three
    // inputs, so it can differ from platformLevel.
    if (platformLevel != policy->setLevel) {
        return Evaluate(policy, participant);
    }
    return STATUS_SUCCESS;
}

bool IsProcessor(const ConfigTdpPolicy* policy, uint32_t participant) {
    const ParticipantProperties* properties = SupportGetParticipantProperties(policy->support, participant);
    // A participant without properties counts as not being a processor, and both rebase functions
    // then leave its limits alone.
    return properties != nullptr && properties->participantType == kParticipantTypeProcessor;
}

// Every power limit of the processor back to the maximum its new capabilities allow.
NTSTATUS RebasePowerLimits(ConfigTdpPolicy* policy, uint32_t participant) {
    const SupportParticipant* record = SupportRefreshParticipant(policy->support, participant, kFreshAgeMs,
                                                                 SupportMask(SlotPowerControlCapabilities));
    if (record == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // For other participants the event is accepted and nothing is written.
    if (!IsProcessor(policy, participant)) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t domain = 0; domain < DomainsOf(record); ++domain) {
        const auto* capabilities =
            static_cast<const VariableHeader*>(SupportDomainData(record, domain, SlotPowerControlCapabilities));
        if (!HasCapability(record, domain, CapabilityPowerControl) || capabilities == nullptr) {
            continue;
        }
        // The capability entries follow directly behind the header, so stepping one header forward
        // reaches the first of them.
        const auto* entries = reinterpret_cast<const PowerControlCapability*>(capabilities + 1);
        // The loop is bounded by the count this helper derives from the header.
        const uint32_t count = ConfigTdpPowerCapabilityEntriesIn(capabilities);
        for (uint32_t i = 0; i < count; ++i) {
            // Built afresh for each entry, as the call takes a pointer to a writable request.
            ConfigTdpPowerLimitRequest request = ConfigTdpRebasedPowerLimit(entries[i]);
            // A refusal does not stop the other limits from being set. The status returned is that
            // of the last request made, or STATUS_SUCCESS if there was none.
            status = SupportSetPowerControl(policy->support, participant, domain, &request);
        }
    }
    return status;
}

// The processor domains' performance limit back to the highest performance now allowed.
NTSTATUS RebasePerformance(ConfigTdpPolicy* policy, uint32_t participant) {
    // Both kinds of data are fetched although the index comes from the capabilities alone: a
    // domain without a performance control set is skipped below.
    const SupportParticipant* record = SupportRefreshParticipant(
        policy->support, participant, kFreshAgeMs,
        SupportMask(SlotPerformanceControlCapabilities) | SupportMask(SlotPerformanceControlSet));
    if (record == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!IsProcessor(policy, participant)) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t domain = 0; domain < DomainsOf(record); ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
        const auto* capabilities = static_cast<const PerformanceControlCapabilities*>(
            SupportDomainData(record, domain, SlotPerformanceControlCapabilities));
        // A processor participant may have domains of other types, so the domain's own type is
        // checked too.
        if (descriptor == nullptr || descriptor->domainType != kDomainTypeProcessor ||
            (descriptor->capabilities & CapabilityPerformanceControl) == 0 || capabilities == nullptr ||
            SupportDomainData(record, domain, SlotPerformanceControlSet) == nullptr) {
            continue;
        }
        // As with the power limits, all matching domains are tried and the last result is
        // returned.
        status = SupportSetPerformanceControl(policy->support, participant, domain,
                                              ConfigTdpRebasedPerformanceIndex(*capabilities));
    }
    return status;
}

NTSTATUS ParticipantEventReceived(ConfigTdpPolicy* policy, const PolicyNotificationRecord* record) {
    // Events for participants the policy does not track are accepted and ignored. The check also
    // makes the cast below lossless, since a tracked index is below kMaxParticipants.
    if (!IsTracked(policy, record->participantIndex)) {
        return STATUS_SUCCESS;
    }
    auto participant = static_cast<uint32_t>(record->participantIndex);
    switch (record->eventType) {
    case ParticipantEvent::ParticipantAvailabilityChanged:
        // The participant must be marked available first, because Evaluate does nothing for one
        // that is not.
        if (record->eventData == kParticipantAvailable) {
            SupportSetParticipantAvailable(policy->support, participant);
            return Evaluate(policy, participant);
        }
        // The participant stays tracked while it is away, so its return needs only the flag and an
        // evaluation. No level is sent here.
        if (record->eventData == kParticipantGoingAway) {
            SupportClearParticipantAvailable(policy->support, participant);
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    case ParticipantEvent::DomainListChanged: {
        // The domain list is refreshed before evaluating, so that Evaluate walks the new domains;
        // if the refresh fails there is no evaluation.
        NTSTATUS status = SupportRefreshParticipantDomains(policy->support, participant);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return Evaluate(policy, participant);
    }
    case ParticipantEvent::ConfigTdpCapabilityChanged:
        return ConfigTdpCapabilityChanged(policy, participant);
    case ParticipantEvent::PowerControlCapabilityChanged:
        return RebasePowerLimits(policy, participant);
    case ParticipantEvent::PerformanceControlCapabilityChanged:
        return RebasePerformance(policy, participant);
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// Interface slots.

NTSTATUS Initialize(ConfigTdpPolicy* policy, PVOID managerHandle, uint32_t policyHandle,
                    const PolicyServicesTable* services, uint8_t oscRequested) {
    NTSTATUS status = SupportCreate(&policy->support, managerHandle, policyHandle, services);
    // Nothing else has been set up yet, so there is nothing to undo.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    policy->debugFlag = SupportReadDebugFlag(policy->support);
    PlatformInformation platform{};
    status = SupportGetPlatformInformation(policy->support, &platform);
    // From here on the steps are chained through status: after the first failure the later ones
    // are skipped, and one cleanup block handles them all.
    if (NT_SUCCESS(status)) {
        status = SupportCheckProcessorForPolicy(policy->support, platform, static_cast<uint8_t>(policy->debugFlag));
    }
    policy->osc = SupportOsc{oscRequested, 0};
    if (NT_SUCCESS(status) && oscRequested != 1) {
        // The level belongs to the platform's firmware unless it listed this policy.
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        status = SupportOscGrant(policy->support, GUID_POLICY_CONFIGTDP, &policy->osc);
    }
    // Only the support object needs undoing at this point, as no callback or event has been
    // registered yet.
    if (!NT_SUCCESS(status)) {
        SupportDestroy(policy->support);
        policy->support = nullptr;
        return status;
    }

    policy->noPowerSettings = SupportSystemHasNoPowerSettings();
    for (uint32_t& tracked : policy->tracked) {
        tracked = 0;
    }
    policy->participantsControlled = 0;
    // The levels are set before RegisterQuvo, since the callback runs on its own thread and may
    // store a value once registered. Resetting them afterwards could wipe that value.
    Store(policy->quvoRequestedLevel, 0);
    policy->wmiRequestedLevel = 0;
    policy->platformRequestedLevel = 0;
    Store(policy->setLevel, 0);
    policy->controlSetHeaderValue = kDefaultControlSetHeaderValue;
    policy->levelCount = kDefaultLevelCount;
    // Without power settings there is no QUVO source: the input is marked off and nothing is
    // registered, while status stays a success and creation goes on.
    if (policy->noPowerSettings == 0) {
        Store(policy->quvoInputOff, 0);
        status = RegisterQuvo(policy);
    } else {
        Store(policy->quvoInputOff, 1);
    }
    for (uint32_t eventType : kRegisteredEvents) {
        // After one failed registration the remaining events are not attempted.
        if (NT_SUCCESS(status)) {
            status = SupportRegisterParticipantEvent(policy->support, eventType);
        }
    }
    if (NT_SUCCESS(status)) {
        status = SupportSetIoctlGroup(policy->support, kIoctlGroupConfigTdp);
    }
    if (!NT_SUCCESS(status)) {
        // The callback goes first, while the policy and its support object still exist. The call
        // also covers the case in which nothing was registered.
        UnregisterQuvo(policy);
        SupportOscWithdraw(policy->support, GUID_POLICY_CONFIGTDP, &policy->osc);
        SupportDestroy(policy->support);
        policy->support = nullptr;
    }
    return status;
}

void Teardown(ConfigTdpPolicy* policy) {
    SupportOscWithdraw(policy->support, GUID_POLICY_CONFIGTDP, &policy->osc);
    for (uint32_t eventType : kUnregisteredEvents) {
        // Events are withdrawn before the participants are dropped. The results are ignored,
        // because teardown has to run to its end.
        SupportUnregisterParticipantEvent(policy->support, eventType);
    }
    // Whenever a registration is left (also one whose withdrawal failed when the QUVO input was
    // turned off), it is undone before the instance goes.
    UnregisterQuvo(policy);
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        // Tracked participants are the only ones left to drop: ParticipantCreated has already
        // forgotten those it did not take on.
        if (policy->tracked[participant] != 0) {
            Forget(policy, participant);
        }
    }
    // Comes last, since each step before it still works through the support object.
    SupportDestroy(policy->support);
    policy->support = nullptr;
}

// Step A.
NTSTATUS ParticipantCreated(ConfigTdpPolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportAddParticipant(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        // The support library keeps nothing of a failed addition, and keeps a record that was
        // already there: a participant announced twice stays as it was.
        return status;
    }
    const SupportParticipant* record = SupportRefreshParticipant(policy->support, participant, kDataAgeMs, kConfigTdpMask);
    if (record == nullptr) {
        // The addition above succeeded, so its record must be taken back. The participant is not
        // tracked yet, and the count stays as it is.
        Forget(policy, participant);
        return STATUS_UNSUCCESSFUL;
    }
    for (uint32_t domain = 0; domain < DomainsOf(record); ++domain) {
        const auto* set = static_cast<const ConfigTdpSetHeader*>(SupportDomainData(record, domain, SlotConfigTdpControlSet));
        // The first domain with the capability and a control set of at least one entry supplies
        // all the values, and later domains are not looked at.
        if (!HasCapability(record, domain, CapabilityConfigTdp) || set == nullptr || ConfigTdpEntriesIn(set) == 0) {
            continue;
        }
        // Capabilities and status are optional: where one is missing, the policy keeps the level
        // it had.
        if (SupportDomainData(record, domain, SlotConfigTdpCapabilities) != nullptr) {
            policy->platformRequestedLevel = SupportDomainValue(record, domain, SlotConfigTdpCapabilities);
        }
        if (SupportDomainData(record, domain, SlotConfigTdpStatus) != nullptr) {
            // Starting from the level the status reports means that the next evaluation sends
            // nothing if the hardware is already where it should be.
            Store(policy->setLevel, ConfigTdpLevelOfStatus(set, SupportDomainValue(record, domain, SlotConfigTdpStatus),
                                                           policy->setLevel));
        }
        // Bounds the levels WMI may request: a set of 3 entries allows 0 to 2. There is one count
        // for the whole policy, so a participant arriving later replaces it.
        policy->levelCount = ConfigTdpEntriesIn(set);
        policy->controlSetHeaderValue = set->driverData;
        // The flag and the count change together, here and in Forget, so the count equals the
        // number of flags set.
        policy->tracked[participant] = 1;
        policy->participantsControlled++;
        // No level is requested here: the next evaluation does that.
        return STATUS_SUCCESS;
    }
    // A participant without a config TDP control set is not the policy's.
    Forget(policy, participant);
    // Not being concerned is no error, so the arrival still succeeds.
    return STATUS_SUCCESS;
}

NTSTATUS ParticipantDestroyed(ConfigTdpPolicy* policy, uint32_t participant) {
    // Also fine for a participant that was never tracked, as Forget checks that itself.
    Forget(policy, participant);
    return STATUS_SUCCESS;
}

NTSTATUS Notification(ConfigTdpPolicy* policy, const PolicyNotificationRecord* record) {
    switch (record->kind) {
    case NotificationParticipantEvent:
        return ParticipantEventReceived(policy, record);
    case NotificationPolicyEvent:
        // The WMI request handler posts this event when the requested level differs from setLevel,
        // so the evaluation happens here and not inside the I/O control.
        return record->eventType == kConfigTdpLevelChangedEvent ? EvaluateAll(policy) : STATUS_NOT_IMPLEMENTED;
    case NotificationIoctl:
        // The argument carries the descriptor's address as an integer. A zero becomes a null
        // pointer, which IoctlReceived answers with STATUS_INVALID_PARAMETER.
        return IoctlReceived(policy, reinterpret_cast<IoctlDescriptor*>(static_cast<uintptr_t>(record->argument)));
    default:
        // Other kinds are accepted and ignored, unlike unknown event types, which give
        // STATUS_NOT_IMPLEMENTED.
        return STATUS_SUCCESS;
    }
}

NTSTATUS Enable(ConfigTdpPolicy* policy) {
    // Has to come before EvaluateAll, because Evaluate returns early while the policy is disabled.
    SupportSetPolicyEnabled(policy->support);
    NTSTATUS status = SupportOscGrant(policy->support, GUID_POLICY_CONFIGTDP, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Catches up with inputs that changed while the policy was disabled.
    return EvaluateAll(policy);
}

NTSTATUS Disable(ConfigTdpPolicy* policy) {
    // The level stays as it is.
    NTSTATUS status = SupportOscWithdraw(policy->support, GUID_POLICY_CONFIGTDP, &policy->osc);
    // Cleared even if the withdrawal failed; the caller still receives the withdrawal's status.
    SupportClearPolicyEnabled(policy->support);
    return status;
}

void GetStatus(const ConfigTdpPolicy* policy, SupportStatusText* text) {
    // The set level and the QUVO level are read through Load because the callback's thread shares
    // them. The five conversions must match the five arguments in order.
    text->Append(u"ConfigTDP policy Set Level[%d]\n Inputs: \n QUVO Requested Level[%d] \n WMI Requested Level[%d]\n "
                 u"Platform Requested Level[%d] \n Number of Participants Controlled by Policy: [%d] \n",
                 static_cast<int>(Load(policy->setLevel)), static_cast<int>(Load(policy->quvoRequestedLevel)),
                 static_cast<int>(policy->wmiRequestedLevel), static_cast<int>(policy->platformRequestedLevel),
                 static_cast<int>(policy->participantsControlled));
}

constexpr PolicyDefinition<ConfigTdpPolicy> kConfigTdp = {
    .guid = &GUID_POLICY_CONFIGTDP,
    .name = kConfigTdpPolicyName,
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

// Can be called while the callback is storing a new level: only the QUVO input needs Load, and the
// other two are read directly.
uint32_t WantedLevel(const ConfigTdpPolicy* policy) {
    return ConfigTdpWantedLevel(Load(policy->quvoRequestedLevel), policy->wmiRequestedLevel,
                                policy->platformRequestedLevel);
}

NTSTATUS EvaluateAll(ConfigTdpPolicy* policy) {
    // The first function selects the tracked participants and the second evaluates each of them.
    // As setLevel is shared, the first participant to be sent a new level normally leaves nothing
    // to send for the rest.
    return SupportForEachParticipant([policy](uint32_t participant) { return policy->tracked[participant] != 0; },
                                     [policy](uint32_t participant) { return Evaluate(policy, participant); });
}

}  // namespace plyra::configtdp

NTSTATUS ConfigTdpPolicyFillTable(PolicyInterfaceTable* table) {
    // The definition is a template argument, so the table's entries are bound to this policy at
    // compile time.
    return SupportFillPolicyTable<ConfigTdpPolicy, plyra::configtdp::kConfigTdp>(table);
}
