#include "policies/critical/critical_policy.h"

#include "include/plyra/ioctl_descriptor.h"
#include "include/plyra/participant_interface.h"
#include "os/kernel.h"
#include "os/pool.h"
#include "os/rtl.h"
#include "policies/support/policy_entry_points.h"
#include "policies/support/policy_support.h"
#include "policies/support/status_text.h"
#include "policies/support/support_availability.h"
#include "policies/support/support_create.h"
#include "policies/support/support_requests.h"

namespace {

constexpr ULONG kInstanceTag = PoolTag(" POL");
constexpr ULONG kTripPointsTag = PoolTag("PART");
// The threshold request is the policy's own short-lived buffer.
constexpr ULONG kRequestTag = PoolTag(" POL");

// Both domain walks, the one in Arm and the one in ParticipantCreated, hand this same value to
// SupportRefreshParticipant.
constexpr uint32_t kDomainListAgeMs = 100;

// These codes serve twice: ReadTripPoints queries by them, and ParticipantEventReceived compares
// them with the event data to see which object changed.
constexpr uint32_t kNameHot = SpecificInfoName("_HOT");
constexpr uint32_t kNameCrt = SpecificInfoName("_CRT");

// Initialize registers these one by one, and ParticipantEventReceived has a case for each. A type
// added here without a case there would be answered with STATUS_NOT_IMPLEMENTED for a tracked
// participant.
constexpr uint32_t kRegisteredEvents[] = {
    ParticipantEvent::ParticipantAvailabilityChanged,
    ParticipantEvent::DomainListChanged,
    ParticipantEvent::TempThresholdCrossed,
    ParticipantEvent::ParticipantSpecificInfoChanged,
};

// Threshold set of one upper threshold.
struct UpperThresholdRequest {
    ThresholdSetHeader header;
    ThresholdEntry entry;
};
// The 12-byte header and the 8-byte entry must follow each other without padding, because the
// header announces sizeof(UpperThresholdRequest) as the size of the whole request.
static_assert(sizeof(UpperThresholdRequest) == 20 && offsetof(UpperThresholdRequest, entry) == 12);

// The index is tested at its full 64 bits before anything narrows it: 0x100000000 cut to 32 bits
// would be 0 and pass for participant 0.
bool IsTracked(const CriticalPolicy* policy, uint64_t participant) {
    return participant < kMaxParticipants && policy->tripPoints[participant] != nullptr;
}

// Drops a participant: its support record and its trip points.
void Forget(CriticalPolicy* policy, uint32_t participant) {
    // The status of the removal is not looked at, so the trip points are freed either way.
    // ParticipantDestroyed does the same work but hands that status back.
    SupportRemoveParticipant(policy->support, participant);
    if (participant < kMaxParticipants && policy->tripPoints[participant] != nullptr) {
        ExFreePoolWithTag(policy->tripPoints[participant], kTripPointsTag);
        // Clearing the slot ends the tracking. A pointer left here would be used by the next event
        // and freed a second time by Teardown.
        policy->tripPoints[participant] = nullptr;
    }
}

// A participant may be tracked and still inactive, for instance when it is created before Enable.
// The steps answer that with success, so ParticipantCreated keeps such a participant instead of
// forgetting it.
bool IsActive(const CriticalPolicy* policy, uint32_t participant) {
    return SupportGetPolicyEnabled(policy->support) != 0 &&
           SupportGetParticipantAvailable(policy->support, participant) != 0;
}

// One trip point of the participant, kNone when it reports none.
uint32_t ReadTripPoint(CriticalPolicy* policy, uint32_t participant, uint32_t name) {
    // The preset carries the failure case: the status of the query is ignored, and a query that
    // leaves the value alone reads as an absent trip point.
    uint32_t value = kNone;
    SupportGetSpecificInfoValue(policy->support, participant, name, &value);
    return value;
}

// Step R: the participant's _HOT and _CRT. Both absent is a failure; the values stay stored.
NTSTATUS ReadTripPoints(CriticalPolicy* policy, uint32_t participant) {
    if (!IsActive(policy, participant)) {
        return STATUS_SUCCESS;
    }
    CriticalTripPoints* trips = policy->tripPoints[participant];
    trips->hot = ReadTripPoint(policy, participant, kNameHot);
    trips->crt = ReadTripPoint(policy, participant, kNameCrt);
    // One trip point is enough. With _HOT absent and _CRT at 3731 the participant is kept and only
    // the shutdown comparison can apply to it.
    if (trips->hot == kNone && trips->crt == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The trip point to arm at the temperature: the lower of _HOT and _CRT that lies strictly above
// it (so _CRT once _HOT is reached, none once both are); the lower of the two when no temperature
// could be read. An upper threshold at or below the temperature would never be reported, and a
// participant past _HOT would then reach _CRT unseen.
uint32_t TripPointToArm(const CriticalTripPoints* trips, uint32_t temperature) {
    uint32_t armed = kNone;
    for (uint32_t trip : {trips->hot, trips->crt}) {
        if (trip != kNone && (temperature == kNone || trip > temperature) && trip < armed) {
            armed = trip;
        }
    }
    return armed;
}

// Step B: an upper threshold at the next trip point above the temperature on every domain that
// takes thresholds.
NTSTATUS Arm(CriticalPolicy* policy, uint32_t participant) {
    if (!IsActive(policy, participant)) {
        return STATUS_SUCCESS;
    }
    const CriticalTripPoints* trips = policy->tripPoints[participant];
    // Read as step C reads it, so that both see the same reading within one work item; without a
    // trip point (Disable clears both) there is nothing to place and nothing is read.
    const uint32_t temperature = trips->hot != kNone || trips->crt != kNone
                                     ? SupportParticipantTemperature(policy->support, participant)
                                     : kNone;
    const uint32_t armedAt = TripPointToArm(trips, temperature);
    auto* request = static_cast<UpperThresholdRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UpperThresholdRequest), kRequestTag));
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool accepted = false;
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDomainListAgeMs, kSupportMaskNone);
    if (record != nullptr) {
        uint32_t count = record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
        for (uint32_t domain = 0; domain < count; ++domain) {
            const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
            if (descriptor == nullptr || (descriptor->capabilities & CapabilityTemperatureThresholds) == 0) {
                continue;
            }
            // The manager may keep or change the request; build it afresh for every domain.
            request->header = ThresholdSetHeader{sizeof(UpperThresholdRequest), 0, 1};
            request->entry = ThresholdEntry{kThresholdUpper, armedAt};
            if (NT_SUCCESS(SupportSetTemperatureThresholds(policy->support, participant, domain, request))) {
                accepted = true;
            }
        }
    }
    ExFreePoolWithTag(request, kRequestTag);
    return accepted ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Sets one named notification event, at most once until the service's reset request. The event
// is created (or opened, when the service created it first) on its first signal.
NTSTATUS Signal(CriticalPolicy* policy, uint32_t* latch, const char16_t* eventName, HANDLE* handle, PKEVENT* event) {
    // An earlier signal counts as success, and the event is not touched again while the latch is
    // set.
    if (*latch != 0) {
        return STATUS_SUCCESS;
    }
    // The latch stays clear here, so a trip point reached while no service runs is not lost: the
    // evaluation at the service's start can still signal it.
    if (policy->serviceRunning != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    if (*event == nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, eventName);
        HANDLE opened = nullptr;
        PKEVENT created = IoCreateNotificationEvent(&name, &opened);
        // The latch is still clear at this point, so the next evaluation tries to create the event
        // again.
        if (created == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *handle = opened;
        *event = created;
    }
    *latch = 1;
    // An event that was opened keeps the state it had, so it is set explicitly rather than relying
    // on creation.
    KeSetEvent(*event, 0, FALSE);
    return STATUS_SUCCESS;
}

// An event that was never signalled has no handle to close. Signal fills handle and event
// together, and they are cleared together, because the event pointer is good only while the handle
// is open.
void CloseEvent(HANDLE* handle, PKEVENT* event) {
    if (*event != nullptr) {
        ZwClose(*handle);
        *handle = nullptr;
        *event = nullptr;
    }
}

// Step C: compares the participant's temperature with its trip points.
NTSTATUS Evaluate(CriticalPolicy* policy, uint32_t participant) {
    if (!IsActive(policy, participant)) {
        return STATUS_SUCCESS;
    }
    uint32_t temperature = SupportParticipantTemperature(policy->support, participant);
    // The missing reading must be turned away before the comparisons below, where kNone would be
    // taken for a number and could pass as a temperature above the trip points.
    if (temperature == kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    const CriticalTripPoints* trips = policy->tripPoints[participant];
    // The signalling result is not the evaluation's: a stopped service is not an error here.
    if (trips->crt != kNone && temperature >= trips->crt) {
        // The shutdown test comes first, so one evaluation signals at most one event. With _HOT at
        // 3631 and _CRT at 3731, a reading of 3731 asks for shutdown only, 3700 for hibernation
        // and 3600 for nothing.
        Signal(policy, &policy->shutdownSignalled, kCriticalShutdownEventName, &policy->shutdownHandle,
               &policy->shutdownEvent);
    } else if (trips->hot != kNone && temperature >= trips->hot) {
        Signal(policy, &policy->hibernateSignalled, kCriticalHibernateEventName, &policy->hibernateHandle,
               &policy->hibernateEvent);
    }
    return STATUS_SUCCESS;
}

// Visits every tracked participant in index order without stopping at a failure.
NTSTATUS ForEachTracked(CriticalPolicy* policy, NTSTATUS (*visit)(CriticalPolicy*, uint32_t)) {
    return SupportForEachTracked(policy, policy->tripPoints, visit);
}

// R (failure returns), B (failure ignored), C.
NTSTATUS ReadArmEvaluate(CriticalPolicy* policy, uint32_t participant) {
    NTSTATUS status = ReadTripPoints(policy, participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Even when no domain takes the threshold, the current temperature is still compared with the
    // trip points just read.
    Arm(policy, participant);
    return Evaluate(policy, participant);
}

NTSTATUS Initialize(CriticalPolicy* policy, PVOID managerHandle, uint32_t policyHandle,
                    const PolicyServicesTable* services, uint8_t oscRequested) {
    NTSTATUS status = SupportCreateWithOsc(&policy->support, managerHandle, policyHandle, services, GUID_POLICY_CRITICAL,
                                           oscRequested, &policy->osc);
    // This return skips the clean-up at the end, which is meant for failures after the support
    // object exists.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (auto& trips : policy->tripPoints) {
        trips = nullptr;
    }
    policy->serviceRunning = 0;
    policy->hibernateSignalled = 0;
    policy->shutdownSignalled = 0;

    for (uint32_t eventType : kRegisteredEvents) {
        status = SupportRegisterParticipantEvent(policy->support, eventType);
        // The first failure ends the registration. The events registered before it are not undone
        // one by one; the whole support object is destroyed below.
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        status = SupportSetIoctlGroup(policy->support, kIoctlGroupCritical);
    }
    if (!NT_SUCCESS(status)) {
        // A policy that is not created does not keep the firmware's critical handling either.
        SupportOscWithdraw(policy->support, GUID_POLICY_CRITICAL, &policy->osc);
        // The withdrawal above works through the support object, so the object can be destroyed
        // only after it.
        SupportDestroy(policy->support);
        policy->support = nullptr;
    }
    return status;
}

// Step A.
NTSTATUS ParticipantCreated(CriticalPolicy* policy, uint32_t participant) {
    NTSTATUS status = SupportAddParticipant(policy->support, participant);
    if (!NT_SUCCESS(status)) {
        // The support library keeps nothing of a failed addition (and keeps a record that was
        // already there).
        return status;
    }
    const SupportParticipant* record =
        SupportRefreshParticipant(policy->support, participant, kDomainListAgeMs, kSupportMaskNone);
    if (record == nullptr) {
        Forget(policy, participant);
        return STATUS_UNSUCCESSFUL;
    }
    bool suitable = false;
    uint32_t count = record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
    constexpr uint32_t kNeeded = CapabilityTemperature | CapabilityTemperatureThresholds;
    for (uint32_t domain = 0; domain < count && !suitable; ++domain) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(record, domain);
        // Both capabilities must belong to the same domain. A participant with temperature on
        // domain 0 and thresholds on domain 1 is not suitable.
        suitable = descriptor != nullptr && (descriptor->capabilities & kNeeded) == kNeeded;
    }
    // An unsuitable participant is no error. It is left untracked, and its later events are
    // answered with success without any work.
    if (!suitable) {
        Forget(policy, participant);
        return STATUS_SUCCESS;
    }
    auto* trips = static_cast<CriticalTripPoints*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CriticalTripPoints), kTripPointsTag));
    if (trips == nullptr) {
        Forget(policy, participant);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory starts with undefined content, and ReadTripPoints leaves the fields alone for an
    // inactive participant, so they need a value that means absent.
    trips->hot = kNone;
    trips->crt = kNone;
    // The slot must be filled before the steps below, since they fetch the trip points from it and
    // not from a parameter.
    policy->tripPoints[participant] = trips;

    status = ReadTripPoints(policy, participant);
    if (!NT_SUCCESS(status)) {
        Forget(policy, participant);
        return status;
    }
    Arm(policy, participant);
    status = Evaluate(policy, participant);
    // A participant whose temperature cannot be read is dropped again, even though its trip points
    // were found and thresholds may already be set.
    if (!NT_SUCCESS(status)) {
        Forget(policy, participant);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ParticipantEventReceived(CriticalPolicy* policy, const PolicyNotificationRecord* record) {
    if (!IsTracked(policy, record->participantIndex)) {
        return STATUS_SUCCESS;
    }
    auto participant = static_cast<uint32_t>(record->participantIndex);
    switch (record->eventType) {
    case ParticipantEvent::ParticipantAvailabilityChanged:
        // The follow-up work is passed as a callable, so that it runs from within the support
        // library's handling of the availability change.
        return SupportAvailabilityChanged(policy->support, participant, record->eventData,
                                          [&] { return ReadArmEvaluate(policy, participant); });
    case ParticipantEvent::DomainListChanged: {
        // The domain list is refreshed first, because Arm walks it to place the thresholds.
        NTSTATUS status = SupportRefreshParticipantDomains(policy->support, participant);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return ReadArmEvaluate(policy, participant);
    }
    case ParticipantEvent::TempThresholdCrossed:
        // The stored trip points are used as they are; a crossing does not make the policy read
        // them again.
        Arm(policy, participant);
        return Evaluate(policy, participant);
    case ParticipantEvent::ParticipantSpecificInfoChanged:
        // An event that carries kNone names no particular object and is handled as if a trip point
        // had changed. Other objects are ignored.
        if (record->eventData == kNameCrt || record->eventData == kNameHot || record->eventData == kNone) {
            return ReadArmEvaluate(policy, participant);
        }
        return STATUS_SUCCESS;
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

// The critical service's requests. They carry no data: the buffers are neither read nor written
// and no bytes are returned.
NTSTATUS IoctlReceived(CriticalPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    switch (descriptor->controlCode) {
    case IOCTL_PLYRA_CRITICAL_SERVICE_STARTED:
        policy->serviceRunning = 1;
        ForEachTracked(policy, Arm);
        status = ForEachTracked(policy, Evaluate);
        break;
    case IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED:
        policy->serviceRunning = 0;
        status = STATUS_SUCCESS;
        break;
    case IOCTL_PLYRA_CRITICAL_SERVICE_RESET:
        policy->hibernateSignalled = 0;
        policy->shutdownSignalled = 0;
        // Armed again at the trip point above the temperature: one that cooled below _HOT since it
        // was armed at _CRT signals hibernate again when it rises to _HOT.
        ForEachTracked(policy, Arm);
        status = ForEachTracked(policy, Evaluate);
        break;
    default:
        status = STATUS_NOT_IMPLEMENTED;
        break;
    }
    if (descriptor->outputLength != nullptr) {
        *descriptor->outputLength = 0;
    }
    if (descriptor->statusBlock != nullptr) {
        descriptor->statusBlock->Status = status;
    }
    return status;
}

// Interface slots.

void Teardown(CriticalPolicy* policy) {
    // The participants go first, while the support object that holds their records still exists.
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (policy->tripPoints[participant] != nullptr) {
            Forget(policy, participant);
        }
    }
    SupportOscWithdraw(policy->support, GUID_POLICY_CRITICAL, &policy->osc);
    SupportDestroy(policy->support);
    CloseEvent(&policy->hibernateHandle, &policy->hibernateEvent);
    CloseEvent(&policy->shutdownHandle, &policy->shutdownEvent);
}

NTSTATUS ParticipantDestroyed(CriticalPolicy* policy, uint32_t participantIndex) {
    NTSTATUS status = SupportRemoveParticipant(policy->support, participantIndex);
    if (participantIndex < kMaxParticipants && policy->tripPoints[participantIndex] != nullptr) {
        ExFreePoolWithTag(policy->tripPoints[participantIndex], kTripPointsTag);
        policy->tripPoints[participantIndex] = nullptr;
    }
    return status;
}

NTSTATUS Notification(CriticalPolicy* policy, const PolicyNotificationRecord* record) {
    switch (record->kind) {
    case NotificationParticipantEvent:
        return ParticipantEventReceived(policy, record);
    case NotificationIoctl:
        // The record carries the descriptor's address as a 64-bit number. The manager delivers
        // requests only for the group that Initialize set, so other groups' codes do not arrive
        // here.
        return IoctlReceived(policy, reinterpret_cast<IoctlDescriptor*>(static_cast<uintptr_t>(record->argument)));
    default:
        return STATUS_SUCCESS;
    }
}

NTSTATUS Enable(CriticalPolicy* policy) {
    // The steps below check this flag through IsActive and would silently do nothing if it were
    // set later.
    SupportSetPolicyEnabled(policy->support);
    NTSTATUS status = SupportOscGrant(policy->support, GUID_POLICY_CRITICAL, &policy->osc);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!NT_SUCCESS(ForEachTracked(policy, ReadTripPoints))) {
        return STATUS_UNSUCCESSFUL;
    }
    ForEachTracked(policy, Arm);
    return ForEachTracked(policy, Evaluate);
}

NTSTATUS Disable(CriticalPolicy* policy) {
    // Programs the not-present threshold into every tracked participant's domains.
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (CriticalTripPoints* trips = policy->tripPoints[participant]) {
            trips->hot = kNone;
            trips->crt = kNone;
            // This must run before the enabled flag is cleared, since Arm returns early for a
            // disabled policy and the old thresholds would stay in place. The stored values remain
            // kNone until trip points are read again.
            Arm(policy, participant);
        }
    }
    SupportOscWithdraw(policy->support, GUID_POLICY_CRITICAL, &policy->osc);
    SupportClearPolicyEnabled(policy->support);
    return STATUS_SUCCESS;
}

void GetStatus(const CriticalPolicy* policy, SupportStatusText* text) {
    text->Append(u"Critical service running [%s]  Hibernate signalled [%s]  Shut down signalled [%s]\n\nIndex    CRT   HOT\n",
                 SupportFlagText(policy->serviceRunning), SupportFlagText(policy->hibernateSignalled),
                 SupportFlagText(policy->shutdownSignalled));
    // The walk ends at the first append that fails; untracked indices leave no line.
    for (uint32_t participant = 0; participant < kMaxParticipants && !text->Failed(); ++participant) {
        const CriticalTripPoints* trips = policy->tripPoints[participant];
        if (trips == nullptr) {
            continue;
        }
        // "\n   %2d  %3d.%01d %3d.%01d": an absent trip point reads 0.0.
        text->Append(u"\n   %2d  %s %s", static_cast<int>(participant), SupportTenthsCelsiusText(trips->crt, 3).text,
                     SupportTenthsCelsiusText(trips->hot, 3).text);
    }
}

constexpr PolicyDefinition<CriticalPolicy> kCritical = {
    .guid = &GUID_POLICY_CRITICAL,
    .name = kCriticalPolicyName,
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

// The routines come from kCritical, which is a template argument, so a slot is changed in that
// definition and not here.
NTSTATUS CriticalPolicyFillTable(PolicyInterfaceTable* table) {
    return SupportFillPolicyTable<CriticalPolicy, kCritical>(table);
}
