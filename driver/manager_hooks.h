// The tables of hooks that the driver frame hands the layers below it when it creates them: what
// the participant registry and the policy manager tell the layers above (policies, WMI) without
// including them.
#pragma once

#include "participants/participant_registry.h"
#include "policies/framework/policy_manager.h"

// A participant was opened or is going: every policy hears of it; its WMI instance is made and
// removed.
const ParticipantRegistryHooks& PlyraParticipantRegistryHooks();
// A policy was loaded or is going: its WMI instance is made and removed.
const PolicyManagerHooks& PlyraPolicyManagerHooks();
