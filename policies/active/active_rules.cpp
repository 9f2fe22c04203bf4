// The Active policy's pure rules: the trip index scan, the fan level clamp, the _ART percentages
// and the packed fan list.
#include "include/plyra/units.h"
#include "policies/active/active_policy.h"

namespace {

constexpr uint32_t kMaxPercent = 100;

}  // namespace

// Walks from the last trip point down to index 0, moving lower to each point already reached and
// stopping at the first one still above the temperature. With AC0 to AC2 at 80, 70 and 60 and a
// temperature of 65, index 2 becomes lower and index 1 upper. A temperature equal to a point
// counts as reached. The early stop relies on points not getting cooler as the index falls.
ActiveTripWindow ActiveScanTripPoints(const uint32_t (&tripPoints)[kActiveTripPoints], uint32_t temperature) {
    ActiveTripWindow window{kNone, kNone};
    for (uint32_t k = kActiveTripPoints; k-- > 0;) {
        if (tripPoints[k] == kNone) {
            continue;
        }
        if (temperature < tripPoints[k]) {
            window.upper = k;
            break;
        }
        window.lower = k;
    }
    return window;
}

// With 4 states, index 2 stays 2 and index 7 becomes 3, the last state. stateCount must be at
// least 1.
uint32_t ActiveFanLevel(uint32_t tripIndex, uint32_t stateCount) {
    return tripIndex < stateCount ? tripIndex : stateCount - 1;
}

// A trip point without a speed falls through to the next higher index: if index 2 has none and
// index 3 holds 40, the answer for 2 is 40. A tripIndex at or past kArtTripPoints reads nothing
// and gives kNone.
uint32_t ActiveEntryPercentage(const ArtEntry& entry, uint32_t tripIndex) {
    for (uint32_t k = tripIndex; k < kArtTripPoints; ++k) {
        const uint32_t percent = entry.fanSpeed[k];
        if (percent == kArtNoSpeed || percent == kArtNoSpeedAlternate) {
            continue;
        }
        return percent > kMaxPercent ? kMaxPercent : percent;
    }
    return kNone;
}

void ActiveArtSpeeds(const ArtTable* table, const ActiveFanList& fans,
                     const uint32_t (&lowestLower)[kMaxParticipants], uint32_t (&speeds)[kActiveMaxFans]) {
    // Cleared before the null check, so a fan that no entry drives ends at 0 even without a table.
    for (uint32_t& speed : speeds) {
        speed = 0;
    }
    if (table == nullptr) {
        return;
    }
    const ArtEntry* entries = ArtTableEntries(table);
    for (uint32_t i = 0; i < table->count; ++i) {
        const ArtEntry& entry = entries[i];
        // The target number indexes lowestLower below, so it must be bounded first.
        if (entry.sourceParticipant >= kMaxParticipants || entry.targetParticipant >= kMaxParticipants) {
            continue;
        }
        const uint32_t percent = ActiveEntryPercentage(entry, lowestLower[entry.targetParticipant]);
        const uint32_t slot = ActiveFanListSlotOf(fans, entry.sourceParticipant);
        if (percent == kNone || slot == kNone) {
            continue;
        }
        // Several targets may drive one fan and the highest demand wins: 40 and 70 give 70 in
        // either order.
        if (percent > speeds[slot]) {
            speeds[slot] = percent;
        }
    }
}

void ActiveFanListClear(ActiveFanList* fans) {
    fans->count = 0;
    for (uint32_t& slot : fans->slots) {
        slot = kNone;
    }
}

bool ActiveFanListAppend(ActiveFanList* fans, uint32_t participant) {
    if (fans->count >= kActiveMaxFans) {
        return false;
    }
    // Relies on the list being packed, which makes slots[count] the first free slot. Duplicates
    // are not looked for.
    fans->slots[fans->count] = participant;
    fans->count += 1;
    return true;
}

uint32_t ActiveFanListSlotOf(const ActiveFanList& fans, uint32_t participant) {
    if (participant >= kMaxParticipants) {
        return kNone;  // never matches a free slot
    }
    for (uint32_t slot = 0; slot < kActiveMaxFans; ++slot) {
        if (fans.slots[slot] == participant) {
            return slot;
        }
    }
    return kNone;
}

// Removing 4 from 4, 7, 9 leaves 9, 7, so neither order nor slot numbers survive a removal.
bool ActiveFanListRemove(ActiveFanList* fans, uint32_t participant) {
    const uint32_t freed = ActiveFanListSlotOf(*fans, participant);
    if (freed == kNone) {
        return false;
    }
    fans->slots[freed] = kNone;
    fans->count -= 1;
    // The last occupied slot after the freed one moves into it, so the list stays packed.
    for (uint32_t last = kActiveMaxFans; last-- > freed + 1;) {
        if (fans->slots[last] != kNone) {
            fans->slots[freed] = fans->slots[last];
            fans->slots[last] = kNone;
            break;
        }
    }
    return true;
}
