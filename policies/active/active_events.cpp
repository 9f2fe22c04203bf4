// The Active policy's notifications: participant events and the platform's notice that _ART
// changed.
#include "include/plyra/participant_interface.h"
#include "include/plyra/units.h"
#include "policies/active/active_internal.h"

namespace plyra::active {
namespace {

// Evaluation compares temperatures with the trip points stored in the record, so a failed read
// ends here with its own status and the target is not evaluated.
NTSTATUS ReadThenEvaluate(ActivePolicy* policy, uint32_t participant) {
    NTSTATUS status = ReadActiveTripPoints(policy, participant);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return EvaluateTarget(policy, participant);
}

NTSTATUS AvailabilityChanged(ActivePolicy* policy, uint32_t participant, uint32_t data) {
    // The kind decides how far the change reaches: a returning target concerns itself alone, while
    // a returning fan needs the demand of all targets worked out again.
    const bool fan = FanRecord(policy, participant) != nullptr;
    if (data == kParticipantAvailable) {
        // The mark is set before any evaluation because RecomputeFans sends nothing while no
        // listed fan is marked available.
        SupportSetParticipantAvailable(policy->support, participant);
        if (!fan) {
            return ReadThenEvaluate(policy, participant);
        }
        if (!NT_SUCCESS(ReadAllTripPoints(policy))) {
            return STATUS_UNSUCCESSFUL;
        }
        return EvaluateAllTargets(policy);
    }
    if (data == kParticipantGoingAway) {
        // A departing fan only loses its mark; its record and its slot in the fan list stay for
        // its return.
        if (!fan) {
            // The fans are recomputed without this target before it stops counting as available.
            ClearTargetIndexes(policy->participants[participant]);
            if (!NT_SUCCESS(RecomputeFans(policy))) {
                return STATUS_UNSUCCESSFUL;
            }
        }
        SupportClearParticipantAvailable(policy->support, participant);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ParticipantEventReceived(ActivePolicy* policy, const PolicyNotificationRecord* record) {
    // The range test must precede the array read. An event for a participant the policy does not
    // track counts as handled.
    if (record->participantIndex >= kMaxParticipants || policy->participants[record->participantIndex] == nullptr) {
        return STATUS_SUCCESS;
    }
    const auto participant = static_cast<uint32_t>(record->participantIndex);
    switch (record->eventType) {
    case ParticipantEvent::ParticipantAvailabilityChanged:
        return AvailabilityChanged(policy, participant, record->eventData);
    case ParticipantEvent::DomainListChanged: {
        NTSTATUS status = SupportRefreshParticipantDomains(policy->support, participant);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        return ReadThenEvaluate(policy, participant);
    }
    // A crossing moves the temperature and not the trip points, so the stored ones are used
    // without another read.
    case ParticipantEvent::TempThresholdCrossed:
        return EvaluateTarget(policy, participant);
    case ParticipantEvent::ParticipantSpecificInfoChanged:
        // Event data of kNone is treated as if it named the trip points; a change of any other
        // name is accepted and ignored.
        if (record->eventData == kActiveTripPointsName || record->eventData == kNone) {
            return ReadThenEvaluate(policy, participant);
        }
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Notify code 0x84: _ART is read again and every tracked participant bound to it again. A
// failed reload leaves no table: the fans keep what they were given, and the next 0x84 tries again.
NTSTATUS ArtChanged(ActivePolicy* policy) {
    // artAvailable is tested first because art is null when the policy runs without _ART.
    if (policy->artAvailable != 1 || !NT_SUCCESS(ArtObjectReload(policy->art))) {
        return STATUS_UNSUCCESSFUL;
    }
    // The targets are evaluated only after the binding has succeeded, since ActiveArtSpeeds counts
    // just the entries with both ends bound.
    NTSTATUS result = SupportForEachTracked(policy, policy->participants, BindToArt);
    if (!NT_SUCCESS(result)) {
        return STATUS_UNSUCCESSFUL;
    }
    return EvaluateAllTargets(policy);
}

}  // namespace

// Notifications of other kinds succeed untouched, whereas an ACPI code other than 0x84 is reported
// as a failure.
NTSTATUS Notification(ActivePolicy* policy, const PolicyNotificationRecord* record) {
    switch (record->kind) {
    case NotificationParticipantEvent:
        return ParticipantEventReceived(policy, record);
    case NotificationAcpi:
        return record->eventType == kActiveArtChangedNotifyCode ? ArtChanged(policy) : STATUS_UNSUCCESSFUL;
    default:
        return STATUS_SUCCESS;
    }
}

}  // namespace plyra::active
