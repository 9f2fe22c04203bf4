// Applying an LPM mode: the processor participant's package, CPU and graphics domains, and the
// four requests a mode entry becomes (active logical processors, CPU performance state, package
// power limit, graphics performance state). Requests go through the policy services, so the
// manager arbitrates them with the other policies' requests; a request for no limit (every
// logical processor, performance index 0, power limit 0xFFFFFFFF) leaves those in force.
#pragma once

#include <cstdint>

#include "include/plyra/domain_data.h"
#include "os/ntdef.h"
#include "policies/lpm/lpm_policy.h"

// The number of active logical processors for a percentage of n: ceiling(percentage / 100 × n),
// at least 1 and at most n.
uint32_t LpmActiveLogicalProcessors(uint32_t percentage, uint32_t logicalProcessors);

// The performance state index for a target frequency: walking the set from its last entry towards
// entry 0, the first entry whose frequency reaches the target and which is not a throttling state
// unless throttling is allowed; 0 when none qualifies. Only the entries inside the set's size
// word are read.
uint32_t LpmPerformanceStateIndex(const VariableHeader* set, uint32_t targetMhz, bool allowThrottling);

// The first domain of the type that has its capabilities and data (cache age maximumAgeMs) on a
// processor participant; 0xFFFFFFFF when there is none.
uint32_t LpmFindPackageDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs);
uint32_t LpmFindCpuDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs);
uint32_t LpmFindGfxDomain(LpmPolicy* policy, uint32_t participant, uint32_t maximumAgeMs);

// Applies mode 0 (no limits), 1 (the standard entry) or 2 (the selected application entry, or no
// limits without one) to the processor participant. Success without a request when the policy is
// disabled or has no processor; STATUS_UNSUCCESSFUL for another mode or an invalid entry (nothing
// sent). The result is the graphics step's status; the first three steps' failures are traced.
NTSTATUS LpmApplyMode(LpmPolicy* policy, uint32_t mode);
