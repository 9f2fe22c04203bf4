// The Passive policy's rules that depend on values alone: the threshold band around a target's
// temperature, the weights and orders of a target's sources and how far a walk over them goes,
// what one power or performance step would do, the logical processor offlining modes, the choice
// between a processor's CPU and graphics domains, and how changed capabilities clamp the controls.
// The policy's steps call these and then send what they decided.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/units.h"
#include "policies/passive/passive_policy.h"
#include "policies/tables/trt_table.h"

// ---- Step results ------------------------------------------------------------------------------

// What one control step did. Bit 0 changed, bit 1 unchanged, bit 4 fully released, bit 5 fully
// throttled.
inline constexpr uint32_t kStepFailed = 0;
inline constexpr uint32_t kStepChanged = 1;
inline constexpr uint32_t kStepUnchanged = 2;
inline constexpr uint32_t kStepNowReleased = 17;   // changed, and now fully released
inline constexpr uint32_t kStepReleased = 18;      // unchanged, already fully released
inline constexpr uint32_t kStepNowThrottled = 33;  // changed, and now fully throttled
inline constexpr uint32_t kStepThrottled = 34;     // unchanged, already fully throttled
inline constexpr uint32_t kStepBitChanged = 0x1;
inline constexpr uint32_t kStepBitReleased = 0x10;
inline constexpr uint32_t kStepBitThrottled = 0x20;

// The result of two domains stepped together: changed (1) if either changed, else unchanged (2),
// with the full bit (fully released or fully throttled) added only when both report it.
uint32_t PassiveCombineResults(uint32_t first, uint32_t second, uint32_t fullBit);

// ---- Thresholds --------------------------------------------------------------------------------

struct PassiveBand {
    uint32_t aux0;  // lower threshold, kNone for none
    uint32_t aux1;  // upper threshold
};

// The band of a target at temperature t: below _PSV the participant is asked to report reaching
// it; at or above, to report falling below it and, when it accepted _DTI and has a valid _NTT
// step, rising by one more step.
PassiveBand PassiveThresholdBand(uint32_t temperature, uint32_t psv, bool dtiAccepted, uint32_t ntt);

// ---- The TRT source list -----------------------------------------------------------------------

inline constexpr uint32_t kSourceListCapacity = 20;
inline constexpr uint32_t kUnscaledWeightBit = 0x80000000;

// The TRT entries of one target whose sources are bound, with their weights, built for one
// evaluation. Pool tag "SSAP".
struct PassiveSourceList {
    uint32_t count;
    TrtEntry entries[kSourceListCapacity];
    uint32_t weights[kSourceListCapacity];  // weight i belongs to entry i
};
static_assert(offsetof(PassiveSourceList, entries) == 4);
static_assert(offsetof(PassiveSourceList, weights) == 4 + kSourceListCapacity * sizeof(TrtEntry));
static_assert(sizeof(PassiveSourceList) == 4 + kSourceListCapacity * (sizeof(TrtEntry) + 4));

// The weight of an entry before sorting: influence × scale reading / 1000 when the source reports
// a scale reading (scale is kNone otherwise), else the influence with bit 31 set, so that unscaled
// entries sort before every scaled one.
uint32_t PassiveEntryWeight(uint32_t influence, uint32_t scale);

// Orders the list, largest first, by an exchange sort: revision 0 on the weights, revision 1 on the
// entries' priorities (the influence field), the weights moving with their entries; then clears
// bit 31 of every weight.
void PassiveSortSourceList(PassiveSourceList* list, uint32_t revision);

// How many entries of a sorted list, from the first, an evaluation of its target visits. Revision
// 0 with UseThermalInfluence: only until the weights taken cover the excess temperature (the first
// is always taken); revision 1: a hot target only the entries sharing the first priority.
uint32_t PassiveEvaluationReach(const PassiveSourceList& list, uint32_t revision, uint32_t excess, bool hot,
                                bool useThermalInfluence);

// The cascade of a sampling step for source s: the list positions (bit k for entry k) that the
// step moves on to, skipping s's own entries. excess is what remains after s's own weight;
// priority is s's priority; cascade is set when s reported itself fully throttled (34 for
// revision 0, 33 or 34 for revision 1).
uint32_t PassiveCascadePositions(const PassiveSourceList& list, uint32_t revision, uint32_t source, uint32_t excess,
                                 uint32_t priority, bool cascade);

// ---- One power or performance step -----------------------------------------------------------

// What a step decided: either nothing to send (result is the step's result), or a value to send
// (result is the step's result when the request is accepted).
struct PassiveStepPlan {
    bool send;
    uint32_t value;
    uint32_t result;
};

// A power limit one PowerStepSize lower (throttle) or higher (release), kept within
// [minimum, maximum]. A limit above the minimum but not above the step size goes to the minimum.
PassiveStepPlan PassivePowerStepPlan(bool throttle, uint32_t current, uint32_t minimum, uint32_t maximum,
                                     uint32_t stepSize);

// A performance state one index slower (throttle) or faster (release), kept within
// [upper limit index, lower limit index]; an index past the recorded states changes nothing.
PassiveStepPlan PassivePerformanceStepPlan(bool throttle, uint32_t current, uint32_t upper, uint32_t lower,
                                           uint32_t stateCount);

// ---- Logical processor offlining -------------------------------------------------------------

enum class PassiveLpoRule {
    PowerStep,       // after a power step on a processor that changed the limit
    CpuOnly,         // after a CPU-only performance step
    CpuAndGraphics,  // after a CPU and graphics step
};

// The offlining mode an LPO request asks for; 0 (every logical processor online) when LPO is off.
uint32_t PassiveLpoMode(const PassiveSettings& settings, PassiveLpoRule rule, uint32_t cpuCurrentIndex,
                        uint32_t cpuUpperLimitIndex);

// ---- CPU and graphics ------------------------------------------------------------------------

enum class PassiveDomainChoice { Cpu, Graphics };

// Which domain a throttle step takes first when the target is another participant: the one with
// the smaller priority; on equal priorities the toggle alternates (1: CPU first, and the toggle
// becomes 0; else graphics first, and it becomes 1).
PassiveDomainChoice PassiveThrottleFirstByPriority(uint32_t cpuPriority, uint32_t graphicsPriority, uint8_t* toggle);
// When the processor is its own target: graphics first when the CPU is cooler, else the CPU.
PassiveDomainChoice PassiveThrottleFirstByTemperature(uint32_t cpuTemperature, uint32_t graphicsTemperature);
// Which domain a release step prefers: the one with the larger priority; on equal priorities the
// toggle alternates (1: CPU, and it becomes 0; else graphics, and it becomes 1).
PassiveDomainChoice PassiveReleasePreferred(uint32_t cpuPriority, uint32_t graphicsPriority, uint8_t* toggle);

// ---- Capability changes ----------------------------------------------------------------------

// A power limit under new capabilities: kept within them while the source is engaged, the maximum
// when it is not; send when it changed or the source is not engaged.
PassiveStepPlan PassivePowerCapabilityChange(uint32_t current, uint32_t minimum, uint32_t maximum, bool engaged);

// New performance limits are usable when both index recorded states and upper ≤ lower.
bool PassivePerformanceLimitsUsable(uint32_t upper, uint32_t lower, uint32_t stateCount);
// The performance index under new limits: moved inside them, or to the upper limit when the source
// is not engaged; send whenever it was set (result unused).
PassiveStepPlan PassivePerformanceCapabilityChange(uint32_t current, uint32_t upper, uint32_t lower, bool engaged);
// The performance index under a new set and limits: clamped into them, always sent.
uint32_t PassiveClampIndex(uint32_t current, uint32_t upper, uint32_t lower);

// New core control capabilities are usable when neither exceeds the domain's logical processors
// and minimum ≤ maximum.
bool PassiveCoreLimitsUsable(uint32_t maximum, uint32_t minimum, uint32_t logicalProcessors);
// The active count under new limits: clamped and sent only when it lay outside them.
PassiveStepPlan PassiveCoreCapabilityChange(uint32_t active, uint32_t maximum, uint32_t minimum);
