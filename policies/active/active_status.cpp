// The Active policy's status text: the fans and their requests, every target's window and trip
// points, and the _ART entries with their bindings.
#include "include/plyra/units.h"
#include "policies/active/active_internal.h"

namespace plyra::active {
namespace {

// Lets an all-ones value print as -1 through %d instead of a huge number.
int Signed(uint32_t value) { return static_cast<int>(static_cast<int32_t>(value)); }

// Whole degrees of a trip point by index; an absent one (or no index) prints 0.
int TripCelsius(const ActiveParticipantRecord* target, uint32_t index) {
    return IsValidTripIndex(index) ? SupportWholeCelsius(target->target.tripPoint[index]) : 0;
}

// Both no-speed markers print as 0, so such a cell looks the same as a real 0. Values are not
// capped here as they are in ActiveEntryPercentage: a stored 130 prints as 130.
int Percentage(uint32_t value) {
    return value == kArtNoSpeed || value == kArtNoSpeedAlternate ? 0 : Signed(value);
}

// The two indexes are the lowest over all domains of the target, so one row sums up a participant
// with several domains, and its lower and upper may come from different ones.
void AppendTarget(SupportStatusText* text, uint32_t participant, const ActiveParticipantRecord* target) {
    const uint32_t lower = LowestLowerIndex(target);
    const uint32_t upper = LowestUpperIndex(target);
    const uint32_t* trip = target->target.tripPoint;
    // The cells are the participant, its lowest lower index, the temperatures of the lower and
    // upper points, then AC0 to AC9: 14 conversions for 14 arguments, which must stay in step. The
    // number under the Speed heading is a trip index, not a percentage.
    text->Append(u"\n   %2d     %2d %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d", Signed(participant),
                 Signed(lower), TripCelsius(target, lower), TripCelsius(target, upper), SupportWholeCelsius(trip[0]),
                 SupportWholeCelsius(trip[1]), SupportWholeCelsius(trip[2]), SupportWholeCelsius(trip[3]),
                 SupportWholeCelsius(trip[4]), SupportWholeCelsius(trip[5]), SupportWholeCelsius(trip[6]),
                 SupportWholeCelsius(trip[7]), SupportWholeCelsius(trip[8]), SupportWholeCelsius(trip[9]));
}

void AppendArtEntry(SupportStatusText* text, const ArtEntry& entry) {
    const uint32_t* speed = entry.fanSpeed;
    text->Append(u"\n%2d %2d %3d %3d %3d %3d %3d %3d %3d %3d %3d %3d", Signed(entry.sourceParticipant),
                 Signed(entry.targetParticipant), Percentage(speed[0]), Percentage(speed[1]), Percentage(speed[2]),
                 Percentage(speed[3]), Percentage(speed[4]), Percentage(speed[5]), Percentage(speed[6]),
                 Percentage(speed[7]), Percentage(speed[8]), Percentage(speed[9]));
}

}  // namespace

// Each loop tests Failed before its next row, so a text that can take no more ends the walk early.
void GetStatus(const ActivePolicy* policy, SupportStatusText* text) {
    text->Append(u"_ART available [%s]\n\n", SupportFlagText(policy->artAvailable));
    for (uint32_t slot = 0; slot < kActiveMaxFans && !text->Failed(); ++slot) {
        const uint32_t fan = policy->fans.slots[slot];
        // A free slot holds kNone, for which FanRecord gives null, so empty slots print nothing.
        if (const ActiveParticipantRecord* record = FanRecord(policy, fan)) {
            text->Append(u"Fan index [%d]  Requested speed [%d]\n", Signed(fan), Signed(record->fan.requested));
        }
    }
    text->Append(u"\nIndex  Speed  Aux0/1 AC0 AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9\n");
    for (uint32_t participant = 0; participant < kMaxParticipants && !text->Failed(); ++participant) {
        if (const ActiveParticipantRecord* target = TargetRecord(policy, participant)) {
            AppendTarget(text, participant, target);
        }
    }
    // Only the exact value 1 counts as available, the same test that ArtTableInUse makes.
    if (policy->artAvailable != 1) {
        return;
    }
    text->Append(u"\n\n S  T AC0 AC1 AC2 AC3 AC4 AC5 AC6 AC7 AC8 AC9\n");
    // After a failed reload there is no table: the heading stands without rows.
    const ArtTable* table = ArtTableInUse(policy);
    // The entries are looked up only for a table that exists, and the loop repeats the null test
    // before reading count.
    const ArtEntry* entries = table != nullptr ? ArtTableEntries(table) : nullptr;
    for (uint32_t i = 0; table != nullptr && i < table->count && !text->Failed(); ++i) {
        AppendArtEntry(text, entries[i]);
    }
}

}  // namespace plyra::active
