/*
 * Turns manager calls and notifications into LPM modes applied to one adopted processor
 * participant. The manager's calls enter through the interface slots gathered in kLpm, and
 * Notification fans records out by kind. Each path updates the boss or a requested mode where
 * needed, then hands the resulting mode to LpmApplyMode. CurrentMode is the shared view of that
 * state, so a new request must be stored before a mode is signalled or applied. The configuration
 * and the application index are touched under the configuration lock, because the status report
 * reads them through pointers.
 */
#include "policies/lpm/lpm_policy.h"

#include "include/plyra/ioctl_codes.h"
#include "include/plyra/participant_interface.h"
#include "os/ntstatus.h"
#include "os/pool.h"
#include "os/rtl.h"
#include "policies/lpm/lpm_apply.h"
#include "policies/lpm/lpm_configuration.h"
#include "policies/lpm/lpm_internal.h"
#include "policies/support/policy_entry_points.h"
#include "policies/support/status_text.h"
#include "policies/support/support_processor.h"

namespace plyra::lpm {
namespace {

constexpr ULONG kInstanceTag = PoolTag(" POL");

// Cache ages of the domain search: on arrival, and afresh after DomainListChanged.
constexpr uint32_t kArrivalAgeMs = 100;
constexpr uint32_t kFreshAgeMs = 0;

// "CLPM" 3: the mode is software's to choose.
constexpr uint32_t kClpmSoftware = 3;

// ParticipantEventReceived has a case for each of these and answers other event types with
// STATUS_UNSUCCESSFUL, so the list and its switch must change together.
constexpr uint32_t kRegisteredEvents[] = {
    ParticipantEvent::ParticipantAvailabilityChanged,
    ParticipantEvent::DomainListChanged,
    ParticipantEvent::PowerControlCapabilityChanged,
    ParticipantEvent::PerformanceControlCapabilityChanged,
};

// Leaves processorParticipant alone: after a failed domain search the participant stays adopted,
// and a later DomainListChanged can find its domains again.
void ForgetDomains(LpmPolicy* policy) {
    policy->packageDomain = kNone;
    policy->cpuDomain = kNone;
    policy->gfxDomain = kNone;
}

// Undoes an adoption. The removal's status is dropped because AdoptProcessor returns the failure
// that led here. Clearing processorParticipant matters most, since AdoptProcessor refuses every
// newcomer while it is set.
void DropProcessor(LpmPolicy* policy, uint32_t participant) {
    SupportRemoveParticipant(policy->support, participant);
    policy->processorParticipant = kNone;
    ForgetDomains(policy);
}

// Mode change from o to n: leaving or entering App Specific mode resets the application and
// tells the LPM service; then mode n is applied.
NTSTATUS ChangeMode(LpmPolicy* policy, uint32_t from, uint32_t to) {
    if (from == to) {
        return STATUS_SUCCESS;
    }
    // An application index only has meaning inside App Specific mode, so crossing its border in
    // either direction clears the selection. A change between 0 and 1 skips this block and only
    // applies the new mode.
    if (from == LpmModeAppSpecific || to == LpmModeAppSpecific) {
        {
            ConfigurationLock lock(policy);
            policy->applicationIndex = kNone;
        }
        // The event is chosen from CurrentMode and not from the argument, so callers must have
        // stored the new mode already. Going from 1 to 2 sets the "on" event, going from 2 to 0
        // the "off" event.
        SignalApplicationMode(policy);  // a stopped service is not an error here
    }
    return LpmApplyMode(policy, to);
}

// Step A.
NTSTATUS AdoptProcessor(LpmPolicy* policy, uint32_t participant) {
    // One processor at a time: a second one is refused and the first keeps its domains and mode.
    if (policy->processorParticipant != kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    // Once this succeeds the support library tracks the participant, so each later failure has to
    // go through DropProcessor.
    NTSTATUS status = SupportAddParticipant(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const uint32_t package = LpmFindPackageDomain(policy, participant, kArrivalAgeMs);
    const uint32_t cpu = LpmFindCpuDomain(policy, participant, kArrivalAgeMs);
    // The package and CPU domains are required. The graphics domain is optional and may stay
    // kNone.
    if (package == kNone || cpu == kNone) {
        DropProcessor(policy, participant);
        return STATUS_UNSUCCESSFUL;
    }
    // LpmApplyMode is given only the policy and a mode, so the participant and its domains must be
    // stored before the call.
    policy->processorParticipant = participant;
    policy->packageDomain = package;
    policy->cpuDomain = cpu;
    policy->gfxDomain = LpmFindGfxDomain(policy, participant, kArrivalAgeMs);
    status = LpmApplyMode(policy, CurrentMode(policy));
    if (!NT_SUCCESS(status)) {
        DropProcessor(policy, participant);
        return status;
    }
    return STATUS_SUCCESS;
}

// Unlike a failed adoption, a failure here forgets the domains but keeps the participant, so the
// next change of the list gets another try.
NTSTATUS DomainListChanged(LpmPolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportRefreshParticipantDomains(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        ForgetDomains(policy);
        return status;
    }
    // The searches ask for age 0 because data cached before the change may describe domains that
    // no longer exist.
    const uint32_t package = LpmFindPackageDomain(policy, participant, kFreshAgeMs);
    const uint32_t cpu = LpmFindCpuDomain(policy, participant, kFreshAgeMs);
    if (package == kNone || cpu == kNone) {
        ForgetDomains(policy);
        return STATUS_UNSUCCESSFUL;
    }
    policy->packageDomain = package;
    policy->cpuDomain = cpu;
    policy->gfxDomain = LpmFindGfxDomain(policy, participant, kFreshAgeMs);
    ReadBoss(policy);  // traced only
    {
        // Calculated values such as performance state indexes were derived from the old domains'
        // data. They must be forgotten before the mode is applied, or stale indexes could be used
        // against the new control sets.
        ConfigurationLock lock(policy);
        LpmForgetCalculatedValues(policy->configuration);
    }
    return LpmApplyMode(policy, CurrentMode(policy));
}

NTSTATUS ParticipantEventReceived(LpmPolicy* policy, const PolicyNotificationRecord* record) {
    // Events of other participants succeed without effect. The separate kNone test keeps a record
    // whose index is itself kNone from matching while no processor is adopted.
    if (policy->processorParticipant == kNone || record->participantIndex != policy->processorParticipant) {
        return STATUS_SUCCESS;
    }
    const uint32_t participant = policy->processorParticipant;
    switch (record->eventType) {
    case ParticipantEvent::ParticipantAvailabilityChanged:
        if (record->eventData == kParticipantAvailable) {
            SupportSetParticipantAvailable(policy->support, participant);
            ReadBoss(policy);  // traced only
            return LpmApplyMode(policy, CurrentMode(policy));
        }
        if (record->eventData == kParticipantGoingAway) {
            // The limits are lifted while the participant is still marked available. A failure is
            // ignored so that the departure is recorded either way.
            LpmApplyMode(policy, LpmModeDisabled);  // traced only
            // The participant and domain indexes are kept, so its return needs no new search and
            // only applies the current mode again.
            SupportClearParticipantAvailable(policy->support, participant);
            return STATUS_SUCCESS;
        }
        return STATUS_INVALID_PARAMETER;
    case ParticipantEvent::DomainListChanged:
        return DomainListChanged(policy, participant);
    case ParticipantEvent::PowerControlCapabilityChanged:
    case ParticipantEvent::PerformanceControlCapabilityChanged:
        return LpmApplyMode(policy, CurrentMode(policy));
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS AcpiNotificationReceived(LpmPolicy* policy, const PolicyNotificationRecord* record) {
    if (record->eventType != kLpmClpmChangedNotifyCode) {
        return STATUS_UNSUCCESSFUL;
    }
    // Taken before ReadBoss, which may overwrite both the boss and the firmware's request.
    // Comparing effective modes means a change of boss alone does nothing: if the firmware asked
    // for 1 and "CLPM" becomes 3 while QUVO also asks for 1, ChangeMode sees 1 and 1 and returns.
    const uint32_t before = CurrentMode(policy);
    NTSTATUS status = ReadBoss(policy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ChangeMode(policy, before, CurrentMode(policy));
}

NTSTATUS PolicyEventReceived(LpmPolicy* policy, const PolicyNotificationRecord* record) {
    if (record->eventType != kLpmQuvoModeChangedEvent) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t before = policy->requestedMode[LpmBossQuvo];
    // Stored even when QUVO is not the boss, so its latest wish is ready if "CLPM" later hands
    // over the choice. The value needs no range check here because the QUVO callback queues only
    // modes 0 to 2.
    policy->requestedMode[LpmBossQuvo] = record->eventData;
    if (policy->boss == LpmBossQuvo && record->eventData != before) {
        return ChangeMode(policy, before, record->eventData);
    }
    return STATUS_SUCCESS;
}

// The handle and the event pointer are set together, so the pointer alone tells whether there is
// something to close. Clearing both makes a second call harmless.
void CloseNamedEvent(LpmNamedEvent* named) {
    if (named->event != nullptr) {
        ZwClose(named->handle);
        named->handle = nullptr;
        named->event = nullptr;
    }
}

// Interface slots.

NTSTATUS Initialize(LpmPolicy* policy, PVOID managerHandle, uint32_t policyHandle,
                    const PolicyServicesTable* services, uint8_t oscRequested) {
    NTSTATUS status = SupportCreate(&policy->support, managerHandle, policyHandle, services);
    // Nothing has been acquired yet, so this failure returns directly. Every later one falls
    // through to the common cleanup at the end.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SupportGetPlatformInformation(policy->support, &policy->platform);
    // These fields are set even if the platform query failed, because the cleanup below reads the
    // configuration and the OSC state. From here each step runs only while status is a success, so
    // the first failure is the one returned.
    policy->processorParticipant = kNone;
    ForgetDomains(policy);
    policy->serviceRunning = 0;
    policy->dllSeen = 0;
    policy->boss = LpmBossBios;
    policy->configuration = nullptr;
    policy->configurationIdCounter = 0;
    KeInitializeMutex(&policy->configurationLock, 0);
    policy->osc = SupportOsc{oscRequested, 0};
    if (NT_SUCCESS(status)) {
        policy->debugFlag = SupportReadDebugFlag(policy->support);
        status = SupportCheckProcessorForPolicy(policy->support, policy->platform, policy->debugFlag);
    }
    policy->requestedMode[LpmBossBios] = LpmModeDisabled;
    policy->requestedMode[LpmBossDll] = LpmModeDisabled;
    policy->requestedMode[LpmBossQuvo] = LpmModeDisabled;
    policy->applicationIndex = kNone;
    if (NT_SUCCESS(status)) {
        status = SupportOscGrant(policy->support, GUID_POLICY_LPM, &policy->osc);
    }
    if (NT_SUCCESS(status)) {
        status = LpmReadConfiguration(policy, &policy->configuration);
    }
    if (NT_SUCCESS(status)) {
        // A "CLPM" that cannot be evaluated, or is above 3, fails the creation.
        status = ReadBoss(policy);
    }
    for (uint32_t eventType : kRegisteredEvents) {
        if (NT_SUCCESS(status)) {
            status = SupportRegisterParticipantEvent(policy->support, eventType);
        }
    }
    if (NT_SUCCESS(status)) {
        status = SupportRegisterAcpiNotification(policy->support, kLpmClpmChangedNotifyCode);
    }
    if (NT_SUCCESS(status)) {
        status = SupportSetIoctlGroup(policy->support, kIoctlGroupLpm);
    }
    // Registration comes after the requested modes were reset, because the system may report the
    // setting at once and RegisterQuvo then stores it as QUVO's request; a later reset would lose
    // it. Without power settings QUVO can never be the boss, so it is not registered.
    if (NT_SUCCESS(status) && SupportSystemHasNoPowerSettings() == 0) {
        status = RegisterQuvo(policy);
    }
    if (!NT_SUCCESS(status)) {
        // The callback posts through the support object, so it is unregistered before that object
        // is destroyed. The OSC withdrawal also needs the support object. None of these results
        // replaces status, so the caller sees the original failure.
        UnregisterQuvo(policy);
        LpmFreeConfiguration(policy->configuration);
        policy->configuration = nullptr;
        SupportOscWithdraw(policy->support, GUID_POLICY_LPM, &policy->osc);
        SupportDestroy(policy->support);
        policy->support = nullptr;
    }
    return status;
}

// No mode is applied on the way out.
void Teardown(LpmPolicy* policy) {
    // First, because a QUVO callback would still use policy->support, which is destroyed below.
    UnregisterQuvo(policy);
    LpmFreeConfiguration(policy->configuration);
    policy->configuration = nullptr;
    SupportOscWithdraw(policy->support, GUID_POLICY_LPM, &policy->osc);
    SupportDestroy(policy->support);
    policy->support = nullptr;
    // Handles are not released with the instance's memory and would leak if left open.
    CloseNamedEvent(&policy->appModeOn);
    CloseNamedEvent(&policy->appModeOff);
    CloseNamedEvent(&policy->configUpdated);
}

NTSTATUS ParticipantCreated(LpmPolicy* policy, uint32_t participant) { return AdoptProcessor(policy, participant); }

NTSTATUS ParticipantDestroyed(LpmPolicy* policy, uint32_t participant) {
    if (policy->processorParticipant == kNone || participant != policy->processorParticipant) {
        return STATUS_SUCCESS;
    }
    // Same steps as DropProcessor, but the removal's status is returned. The processor is
    // forgotten even if the removal fails, so that another can be adopted.
    NTSTATUS status = SupportRemoveParticipant(policy->support, participant);
    policy->processorParticipant = kNone;
    ForgetDomains(policy);
    return status;
}

NTSTATUS Notification(LpmPolicy* policy, const PolicyNotificationRecord* record) {
    switch (record->kind) {
    case NotificationParticipantEvent:
        return ParticipantEventReceived(policy, record);
    case NotificationAcpi:
        return AcpiNotificationReceived(policy, record);
    case NotificationPolicyEvent:
        return PolicyEventReceived(policy, record);
    case NotificationIoctl:
        // The record carries the descriptor's address as an integer.
        return IoctlReceived(policy, reinterpret_cast<IoctlDescriptor*>(static_cast<uintptr_t>(record->argument)));
    default:
        return STATUS_SUCCESS;
    }
}

NTSTATUS Enable(LpmPolicy* policy) {
    SupportSetPolicyEnabled(policy->support);
    NTSTATUS status = SupportOscGrant(policy->support, GUID_POLICY_LPM, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // "CLPM" may have changed while the policy was disabled. If the read fails, the previous boss
    // and request stay in force and are applied.
    ReadBoss(policy);  // traced only
    return LpmApplyMode(policy, CurrentMode(policy));
}

NTSTATUS Disable(LpmPolicy* policy) {
    // Runs Enable's order backwards: the limits are lifted while the policy is still enabled, then
    // OSC is withdrawn, and the enabled mark goes last. The withdrawal's status is returned, but
    // the policy is marked disabled regardless.
    LpmApplyMode(policy, LpmModeDisabled);  // traced only
    NTSTATUS status = SupportOscWithdraw(policy->support, GUID_POLICY_LPM, &policy->osc);
    SupportClearPolicyEnabled(policy->support);
    return status;
}

// The nine lines of a mode entry.
void AppendEntry(SupportStatusText* text, const LpmModeEntry& entry) {
    // The casts to int make 0xFFFFFFFF print as -1, which is how a missing package power limit or
    // a value not yet calculated appears.
    text->Append(u"CpuOffLiningMode [%d]\nCpuPercentageActiveLogicalProcessors [%d]\n"
                 u"CpuCalculatedNumActiveLogicalProcessors [%d]\nCpuTargetFrequency [%d]\n"
                 u"CpuUseTStateThrottling [%s]\nCpuCalculatedPerformanceStateIndex [%d]\nPackagePowerLimit [%d]\n"
                 u"GfxTargetFrequency [%d]\nGfxCalculatedPerformanceStateIndex [%d]\n",
                 static_cast<int>(entry.cpuOffLiningMode), static_cast<int>(entry.cpuPercentageActiveLogicalProcessors),
                 static_cast<int>(entry.cpuCalculatedNumActiveLogicalProcessors),
                 static_cast<int>(entry.cpuTargetFrequency), SupportFlagText(entry.cpuUseTStateThrottling),
                 static_cast<int>(entry.cpuCalculatedPerformanceStateIndex), static_cast<int>(entry.packagePowerLimit),
                 static_cast<int>(entry.gfxTargetFrequency), static_cast<int>(entry.gfxCalculatedPerformanceStateIndex));
}

// The performance control set the policy last read for a domain, or null.
const VariableHeader* PerformanceSetRead(const LpmPolicy* policy, uint32_t domain) {
    if (policy->processorParticipant == kNone || domain == kNone) {
        return nullptr;
    }
    const SupportParticipant* record = SupportGetParticipant(policy->support, policy->processorParticipant);
    return static_cast<const VariableHeader*>(SupportDomainData(record, domain, SlotPerformanceControlSet));
}

uint32_t EntriesIn(const VariableHeader* set) {
    // The size includes the header, and the division drops a partial last entry. The smaller of
    // the claimed count and the room wins: a count of 16 with room for 10 gives 10, a count of 4
    // gives 4.
    const uint32_t room = (set->size - static_cast<uint32_t>(sizeof(VariableHeader))) / sizeof(PerformanceControlEntry);
    return set->count < room ? set->count : room;
}

void GetStatus(const LpmPolicy* constPolicy, SupportStatusText* text) {
    auto* policy = const_cast<LpmPolicy*>(constPolicy);  // the configuration lock is taken
    // Held until the report is complete, since the configuration, the chosen entry and its name
    // are read through pointers that must not be replaced meanwhile.
    ConfigurationLock lock(policy);
    static const char16_t* const kBossNames[] = {u"BIOS", u"DLL", u"QUVO"};
    text->Append(u"LPM Service & LPM Service Helper Running [%s]\n\nProcessor Participant Index [%d]\n"
                 u"Package/Processor/Graphics Domain Indexes [%d/%d/%d]\n\nLPM Mode Boss [%s]\n",
                 SupportFlagText(policy->serviceRunning), static_cast<int>(policy->processorParticipant),
                 static_cast<int>(policy->packageDomain), static_cast<int>(policy->cpuDomain),
                 static_cast<int>(policy->gfxDomain), policy->boss < LpmBossCount ? kBossNames[policy->boss] : u"");
    const LpmConfiguration* configuration = policy->configuration;
    switch (CurrentMode(policy)) {
    case LpmModeDisabled:
        text->Append(u"Current LPM Mode [Disabled]\n");
        break;
    case LpmModeStandard:
        text->Append(u"Current LPM Mode [Standard]\n\n");
        if (configuration != nullptr) {
            AppendEntry(text, configuration->standard);
        }
        break;
    case LpmModeAppSpecific: {
        const uint32_t count = configuration != nullptr ? configuration->applicationCount : 0;
        // One unsigned comparison covers three cases: no selection (0xFFFFFFFF is never below a
        // count of at most 20), an index past the entries, and no configuration, where count is 0.
        // All of them report index -1.
        if (policy->applicationIndex < count) {
            const LpmModeEntry& entry = *LpmApplicationEntry(configuration, policy->applicationIndex);
            text->Append(u"CurrentLPMMode [App Specific]\n\nNumAppSpecificEntries [%d]\nCurrentAppSpecificIndex [%d]\n"
                         u"ApplicationName [%s]\n\n",
                         static_cast<int>(count), static_cast<int>(policy->applicationIndex),
                         entry.applicationName != nullptr ? entry.applicationName : u"");
            AppendEntry(text, entry);
        } else {
            text->Append(u"CurrentLPMMode [App Specific]\n\nNumAppSpecificEntries [%d]\nCurrentAppSpecificIndex [-1]\n",
                         static_cast<int>(count));
        }
        break;
    }
    default:
        break;
    }
    if (const VariableHeader* set = PerformanceSetRead(policy, policy->cpuDomain)) {
        text->Append(u"\nCPU Performance Controls\n\nIndex  MHZ  T-State\n\n");
        // The entries start directly after the header. The loop also ends once the text has
        // failed, as further rows could not be added.
        const auto* entries = reinterpret_cast<const PerformanceControlEntry*>(set + 1);
        for (uint32_t i = 0; i < EntriesIn(set) && !text->Failed(); ++i) {
            text->Append(u"  %2d  %4d  %s\n", static_cast<int>(i), static_cast<int>(entries[i].frequencyMhz),
                         SupportFlagText(entries[i].throttling));
        }
    }
    // Left out when the processor has no graphics domain, because PerformanceSetRead returns null
    // for kNone.
    if (const VariableHeader* set = PerformanceSetRead(policy, policy->gfxDomain)) {
        text->Append(u"\nGfx Performance Controls\n\nIndex  MHZ\n\n");
        const auto* entries = reinterpret_cast<const PerformanceControlEntry*>(set + 1);
        for (uint32_t i = 0; i < EntriesIn(set) && !text->Failed(); ++i) {
            text->Append(u"  %2d  %4d\n", static_cast<int>(i), static_cast<int>(entries[i].frequencyMhz));
        }
    }
}

constexpr PolicyDefinition<LpmPolicy> kLpm = {
    .guid = &GUID_POLICY_LPM,
    .name = kLpmPolicyName,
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

// Reads "CLPM" and settles who decides the mode. A value of 2 makes the firmware the boss with
// mode 2; 3 picks the library or QUVO and leaves the firmware's old request untouched; 7 fails and
// changes nothing.
NTSTATUS ReadBoss(LpmPolicy* policy) {
    uint32_t value = 0;
    NTSTATUS status = SupportEvaluateIntegerMethod(policy->support, "CLPM", &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = LpmDecideBoss(value, SupportSystemHasNoPowerSettings() != 0, policy->dllSeen != 0, &policy->boss);
    // The firmware is the boss only for values 0 to 2, so the software marker 3 is never stored as
    // a mode.
    if (NT_SUCCESS(status) && policy->boss == LpmBossBios) {
        policy->requestedMode[LpmBossBios] = value;
    }
    return status;
}

// Creates the event on first use and sets it on every call. A notification event stays set until
// someone clears it, so a waiter that arrives late still sees the signal.
NTSTATUS SetNamedEvent(LpmNamedEvent* named, const char16_t* name) {
    if (named->event == nullptr) {
        UNICODE_STRING eventName;
        RtlInitUnicodeString(&eventName, name);
        HANDLE handle = nullptr;
        PKEVENT event = IoCreateNotificationEvent(&eventName, &handle);
        if (event == nullptr) {
            return STATUS_UNSUCCESSFUL;
        }
        // Stored only after success, so a failed creation leaves the pointer null and the next
        // signal tries again.
        named->handle = handle;
        named->event = event;
    }
    KeSetEvent(named->event, 0, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS SignalApplicationMode(LpmPolicy* policy) {
    // Without a running service no event is created or set. ChangeMode ignores this failure and
    // applies the mode anyway.
    if (policy->serviceRunning == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if (CurrentMode(policy) == LpmModeAppSpecific) {
        return SetNamedEvent(&policy->appModeOn, kLpmAppModeOnEventName);
    }
    return SetNamedEvent(&policy->appModeOff, kLpmAppModeOffEventName);
}

}  // namespace plyra::lpm

NTSTATUS LpmDecideBoss(uint32_t clpm, bool noPowerSettings, bool dllSeen, uint32_t* boss) {
    if (clpm < LpmModeCount) {
        *boss = LpmBossBios;
        return STATUS_SUCCESS;
    }
    // Reached only when the firmware named no mode of its own, so the two flags never override it.
    // With 3, a library that has sent a mode wins even where power settings exist; with neither
    // flag set, QUVO is chosen.
    if (clpm == plyra::lpm::kClpmSoftware) {
        *boss = noPowerSettings || dllSeen ? LpmBossDll : LpmBossQuvo;
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS LpmPolicyFillTable(PolicyInterfaceTable* table) {
    return SupportFillPolicyTable<LpmPolicy, plyra::lpm::kLpm>(table);
}
