/*
 * Turns readings, limits and priorities into decisions and sends nothing itself: plain values go
 * in, and a band, an order, a count, a bit mask or a PassiveStepPlan comes out. For a source list,
 * PassiveEntryWeight makes the weights, PassiveSortSourceList orders them, and the reach and
 * cascade walks then rely on that order and on the cleared weight bit. No state is kept between
 * calls; the list being sorted and the CPU and graphics toggle belong to the caller and are
 * changed in place.
 */
#include "policies/passive/passive_rules.h"

namespace {

// A threshold beyond the range of a temperature is no threshold.
uint32_t SaturatedTemperature(uint64_t value) { return value >= kNone ? kNone : static_cast<uint32_t>(value); }

// The excess left after a source of weight w is taken.
uint32_t ExcessAfter(uint32_t excess, uint32_t weight) { return excess > weight ? excess - weight : 0; }

template <class T>
void Exchange(T& a, T& b) {
    T held = a;
    a = b;
    b = held;
}

}  // namespace

// With the throttled bit, 33 and 34 combine to 33 (one changed, both full), while 33 and 1 give 1
// because only one domain is full.
uint32_t PassiveCombineResults(uint32_t first, uint32_t second, uint32_t fullBit) {
    const bool changed = ((first | second) & kStepBitChanged) != 0;
    const bool full = (first & fullBit) != 0 && (second & fullBit) != 0;
    return (changed ? kStepChanged : kStepUnchanged) | (full ? fullBit : 0);
}

PassiveBand PassiveThresholdBand(uint32_t temperature, uint32_t psv, bool dtiAccepted, uint32_t ntt) {
    if (temperature < psv) {
        // Wait for the temperature to reach the trip point (no _PSV: no threshold at all).
        return PassiveBand{kNone, psv};
    }
    // Past this test the step is at least 1, so the subtraction below cannot wrap and the bands
    // are never empty.
    if (!dtiAccepted || ntt == kNone || ntt <= kKelvinZero) {
        return PassiveBand{psv, kNone};
    }
    // Told again every time the temperature moves by one step above the trip point.
    const uint64_t step = ntt - kKelvinZero;
    uint64_t k = 0;
    // Finds the step interval holding the temperature: psv 3000, step 50 and temperature 3120 stop
    // at k = 2, giving the band 3100 to 3150. A temperature 20 or more steps above psv gets the
    // band of k = 20. The sums are 64-bit, so they cannot wrap.
    while (k < 20 && !(psv + k * step <= temperature && temperature < psv + (k + 1) * step)) {
        ++k;
    }
    return PassiveBand{SaturatedTemperature(psv + k * step), SaturatedTemperature(psv + (k + 1) * step)};
}

uint32_t PassiveEntryWeight(uint32_t influence, uint32_t scale) {
    if (scale == kNone) {
        return influence | kUnscaledWeightBit;
    }
    // The product needs 64 bits. Influence 300 with scale 500 weighs 150; without a scale it would
    // be 0x8000012C.
    const uint64_t weight = uint64_t{influence} * scale / 1000;
    // A scaled weight stays below every unscaled one.
    return weight >= kUnscaledWeightBit ? kUnscaledWeightBit - 1 : static_cast<uint32_t>(weight);
}

void PassiveSortSourceList(PassiveSourceList* list, uint32_t revision) {
    const uint32_t count = list->count < kSourceListCapacity ? list->count : kSourceListCapacity;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = i + 1; j < count; ++j) {
            // Equal keys are not exchanged with each other, but the sort is not stable: a later
            // exchange over a distance can still reorder them.
            const bool exchange = revision == 0 ? list->weights[i] < list->weights[j]
                                                : list->entries[i].influence < list->entries[j].influence;
            if (exchange) {
                Exchange(list->entries[i], list->entries[j]);
                Exchange(list->weights[i], list->weights[j]);
            }
        }
    }
    // The bit served only the ordering. Left set, it would make one unscaled weight use up nearly
    // any excess in the walks that follow.
    for (uint32_t i = 0; i < count; ++i) {
        list->weights[i] &= ~kUnscaledWeightBit;
    }
}

uint32_t PassiveEvaluationReach(const PassiveSourceList& list, uint32_t revision, uint32_t excess, bool hot,
                                bool useThermalInfluence) {
    const uint32_t count = list.count < kSourceListCapacity ? list.count : kSourceListCapacity;
    if (revision == 0) {
        for (uint32_t k = 0; k < count; ++k) {
            if (excess != kNone) {
                // k > 0 keeps the first source even when the excess starts at 0. Excess 50 with
                // weights 30, 30, 10 leaves 20, then 0, and the walk ends with a reach of 2. An
                // excess of kNone sets no bound.
                if (k > 0 && excess == 0 && useThermalInfluence) {
                    return k;
                }
                excess = ExcessAfter(excess, list.weights[k]);
            }
        }
        return count;
    }
    if (count == 0) {
        return 0;
    }
    const uint32_t priority = list.entries[0].influence;
    for (uint32_t k = 1; k < count; ++k) {
        const uint32_t next = list.entries[k].influence;
        // In a list sorted largest first, a differing next is smaller, so hot alone decides:
        // priorities 9, 9, 4 give 2 for a hot target and 3 otherwise.
        if (next != priority && (priority <= next || hot)) {
            return k;
        }
    }
    return count;
}

uint32_t PassiveCascadePositions(const PassiveSourceList& list, uint32_t revision, uint32_t source, uint32_t excess,
                                 uint32_t priority, bool cascade) {
    const uint32_t count = list.count < kSourceListCapacity ? list.count : kSourceListCapacity;
    uint32_t positions = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const TrtEntry& entry = list.entries[k];
        // Skipped before the cascade flag is looked at, so the source's own entries do not use up
        // the one move to another level.
        if (entry.sourceParticipant == source) {
            continue;
        }
        if (revision == 0) {
            if (excess == 0) {
                break;
            }
            if (excess != kNone) {
                excess = ExcessAfter(excess, list.weights[k]);
            }
        } else if (k == 0 || cascade) {
            // Adopt the priority of the next level.
            priority = entry.influence;
            cascade = false;
        } else if (entry.influence != priority) {
            break;
        }
        positions |= 1u << k;
    }
    return positions;
}

PassiveStepPlan PassivePowerStepPlan(bool throttle, uint32_t current, uint32_t minimum, uint32_t maximum,
                                     uint32_t stepSize) {
    uint64_t next;
    if (throttle) {
        if (current <= minimum) {
            return PassiveStepPlan{false, current, kStepThrottled};
        }
        // A limit not above the step goes to the minimum rather than wrapping.
        next = current > stepSize ? current - stepSize : minimum;
    } else {
        if (current >= maximum) {
            return PassiveStepPlan{false, current, kStepReleased};
        }
        // Added in 64 bits, so a large step is cut to the maximum below instead of wrapping.
        next = uint64_t{current} + stepSize;
    }
    // Throttling 5500 by 1000 with minimum 5000 gives 4500, raised here to 5000 and reported as
    // now throttled. The maximum is applied last, so it also pulls down a limit that started above
    // it.
    if (next < minimum) {
        next = minimum;
    }
    if (next > maximum) {
        next = maximum;
    }
    const auto limit = static_cast<uint32_t>(next);
    uint32_t result = kStepChanged;
    if (throttle && limit <= minimum) {
        result = kStepNowThrottled;
    } else if (!throttle && limit >= maximum) {
        result = kStepNowReleased;
    }
    return PassiveStepPlan{true, limit, result};
}

PassiveStepPlan PassivePerformanceStepPlan(bool throttle, uint32_t current, uint32_t upper, uint32_t lower,
                                           uint32_t stateCount) {
    uint32_t next;
    if (throttle) {
        // A larger index is a slower state, so lower is the larger bound. The early returns also
        // keep current + 1 and current - 1 from wrapping.
        if (current >= lower) {
            return PassiveStepPlan{false, current, kStepThrottled};
        }
        next = current + 1;
    } else {
        if (current <= upper) {
            return PassiveStepPlan{false, current, kStepReleased};
        }
        next = current - 1;
    }
    next = PassiveClampIndex(next, upper, lower);
    // Checked after clamping, because the limits themselves may point past the recorded states.
    if (next >= stateCount) {
        return PassiveStepPlan{false, current, kStepUnchanged};
    }
    uint32_t result = kStepChanged;
    if (!throttle && next <= upper) {
        result = kStepNowReleased;
    } else if (throttle && next >= lower) {
        result = kStepNowThrottled;
    }
    return PassiveStepPlan{true, next, result};
}

uint32_t PassiveLpoMode(const PassiveSettings& settings, PassiveLpoRule rule, uint32_t cpuCurrentIndex,
                        uint32_t cpuUpperLimitIndex) {
    if (settings.lpoEnable == 0) {
        return 0;
    }
    const uint32_t start = settings.lpoStartPState;
    switch (rule) {
    case PassiveLpoRule::PowerStep:
        return start <= cpuUpperLimitIndex ? settings.lpoTurboModeSetting : 0;
    case PassiveLpoRule::CpuOnly:
        return cpuCurrentIndex >= start ? settings.lpoNonTurboModeSetting : 0;
    case PassiveLpoRule::CpuAndGraphics:
        // With start 4 and upper limit 4, index 5 gives the non-turbo setting, 4 the turbo setting
        // and 3 gives 0. With upper limit 2, index 4 gives the non-turbo setting.
        if (cpuCurrentIndex > start) {
            return settings.lpoNonTurboModeSetting;
        }
        if (cpuCurrentIndex == start) {
            return start != cpuUpperLimitIndex ? settings.lpoNonTurboModeSetting : settings.lpoTurboModeSetting;
        }
        return 0;
    }
    return 0;
}

PassiveDomainChoice PassiveThrottleFirstByPriority(uint32_t cpuPriority, uint32_t graphicsPriority, uint8_t* toggle) {
    if (graphicsPriority < cpuPriority) {
        return PassiveDomainChoice::Graphics;
    }
    if (cpuPriority < graphicsPriority) {
        return PassiveDomainChoice::Cpu;
    }
    // Only a tie reads or changes the toggle. The throttle and release steps pass the same one, so
    // a tie in either direction affects the next tie in the other.
    if (*toggle == 1) {
        *toggle = 0;
        return PassiveDomainChoice::Cpu;
    }
    *toggle = 1;
    return PassiveDomainChoice::Graphics;
}

PassiveDomainChoice PassiveThrottleFirstByTemperature(uint32_t cpuTemperature, uint32_t graphicsTemperature) {
    // Equal temperatures choose the CPU.
    return cpuTemperature < graphicsTemperature ? PassiveDomainChoice::Graphics : PassiveDomainChoice::Cpu;
}

// The reverse of the throttle order for unequal priorities: the domain throttled first is given
// back last.
PassiveDomainChoice PassiveReleasePreferred(uint32_t cpuPriority, uint32_t graphicsPriority, uint8_t* toggle) {
    if (graphicsPriority < cpuPriority) {
        return PassiveDomainChoice::Cpu;
    }
    if (cpuPriority < graphicsPriority) {
        return PassiveDomainChoice::Graphics;
    }
    if (*toggle == 1) {
        *toggle = 0;
        return PassiveDomainChoice::Cpu;
    }
    *toggle = 1;
    return PassiveDomainChoice::Graphics;
}

PassiveStepPlan PassivePowerCapabilityChange(uint32_t current, uint32_t minimum, uint32_t maximum, bool engaged) {
    uint32_t limit = current;
    if (limit > maximum) {
        limit = maximum;
    }
    if (limit < minimum) {
        limit = minimum;
    }
    // A source that is not engaged gets the maximum sent even if its limit is already there. With
    // limits 5000 to 12000, an engaged 15000 becomes 12000, and an engaged 10000 sends nothing.
    if (!engaged) {
        limit = maximum;
    }
    return PassiveStepPlan{limit != current || !engaged, limit, kStepUnchanged};
}

bool PassivePerformanceLimitsUsable(uint32_t upper, uint32_t lower, uint32_t stateCount) {
    // Indexes must lie below the count, so a count of 0 makes no limits usable; equal limits pass
    // and pin a single state.
    return upper < stateCount && lower < stateCount && upper <= lower;
}

PassiveStepPlan PassivePerformanceCapabilityChange(uint32_t current, uint32_t upper, uint32_t lower, bool engaged) {
    if (current < upper) {
        return PassiveStepPlan{true, upper, kStepUnchanged};
    }
    if (current > lower) {
        return PassiveStepPlan{true, lower, kStepUnchanged};
    }
    // Reached only with the index inside the limits. With limits 2 to 6 and index 4, a source that
    // is not engaged returns to 2, and an engaged one stays at 4.
    if (!engaged) {
        return PassiveStepPlan{true, upper, kStepUnchanged};
    }
    return PassiveStepPlan{false, current, kStepUnchanged};
}

// Needs upper ≤ lower, the order PassivePerformanceLimitsUsable checks.
uint32_t PassiveClampIndex(uint32_t current, uint32_t upper, uint32_t lower) {
    if (current < upper) {
        return upper;
    }
    if (current > lower) {
        return lower;
    }
    return current;
}

bool PassiveCoreLimitsUsable(uint32_t maximum, uint32_t minimum, uint32_t logicalProcessors) {
    // These are counts, not indexes, so a limit equal to the number of logical processors is
    // allowed.
    return maximum <= logicalProcessors && minimum <= logicalProcessors && minimum <= maximum;
}

PassiveStepPlan PassiveCoreCapabilityChange(uint32_t active, uint32_t maximum, uint32_t minimum) {
    // With limits 2 to 6, 8 active processors become 6 and 1 becomes 2, while 4 sends nothing.
    if (active > maximum) {
        return PassiveStepPlan{true, maximum, kStepUnchanged};
    }
    if (active < minimum) {
        return PassiveStepPlan{true, minimum, kStepUnchanged};
    }
    return PassiveStepPlan{false, active, kStepUnchanged};
}
