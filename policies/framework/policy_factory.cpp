#include "policies/framework/policy_factory.h"

#include "policies/active/active_policy.h"
#include "policies/cooling/cooling_policy.h"
#include "policies/configtdp/configtdp_policy.h"
#include "policies/critical/critical_policy.h"
#include "policies/lpm/lpm_policy.h"
#include "policies/passive/passive_policy.h"

// Load order: Critical, Active, Passive, Cooling, ConfigTDP, LPM. Only the policies that are
// built so far are listed.
const PFN_POLICY_FILL_TABLE PolicyFactoryTable[] = {
    CriticalPolicyFillTable,
    ActivePolicyFillTable,
    PassivePolicyFillTable,
    CoolingPolicyFillTable,
    ConfigTdpPolicyFillTable,
    LpmPolicyFillTable,
    nullptr,
};
