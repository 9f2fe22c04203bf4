// Why a built-in policy did not load, in words: the firmware object, the setting or the capability
// the rule that kept it out rests on, from what the runner saw of the load (the firmware objects
// each policy evaluated in its Create and what they answered) and what the scenario gave the
// machine (its firmware, registry and processor).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/acpi_namespace.h"
#include "os/machine.h"
#include "policies/framework/policy_manager.h"

namespace plyra::tools {

// A firmware evaluation a policy made in its Create, and its status.
struct CreateEvaluation {
    std::string method;
    NTSTATUS status;
};

// What the machine held when the policies were loaded.
struct LoadFacts {
    const std::map<std::string, os::AcpiValue>* firmware = nullptr;
    const os::MachineConfig* machine = nullptr;
    os::RegistryStore* registry = nullptr;
    bool supportedPolicyList = false;  // the manager read an IDSP list
};

// Whether the rule that kept a built-in policy out is one the platform chose (the firmware's
// list leaves it out, or LoadPolicy is 0): no finding then.
bool LeftOutOnPurpose(PolicyLoadRule rule);

// The cause of a policy's failed load (rule and status as its outcome gives them), in words;
// guid is its GUID's text with braces, evaluations what it evaluated in its Create, in order.
std::string LoadCause(const std::string& policy, const std::string& guid, PolicyLoadRule rule, NTSTATUS status,
                      const std::vector<CreateEvaluation>& evaluations, const LoadFacts& facts);

// Why the driver made no device or its manager did not start, in words (safe mode, an operating
// system or a processor it does not support), with the boot's status.
std::string BootCause(bool device, NTSTATUS status, const os::MachineConfig& machine);

}  // namespace plyra::tools
