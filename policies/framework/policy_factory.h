// The policy factory table: the built-in policies' table-filling routines in load order
// (Critical, Active, Passive, Cooling, ConfigTDP, LPM), followed by a null entry. A policy joins
// the table by adding its routine at its place in that order.
#pragma once

#include "include/plyra/policy_interface.h"

// Null-terminated; the policy manager reads at most ten entries.
extern const PFN_POLICY_FILL_TABLE PolicyFactoryTable[];
