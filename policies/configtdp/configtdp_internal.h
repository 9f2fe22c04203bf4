// What the ConfigTDP policy's sources share: the levels the QUVO callback touches, the
// evaluation, and the two entry points that live in their own files.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/plyra/ioctl_descriptor.h"
#include "policies/configtdp/configtdp_policy.h"

namespace plyra::configtdp {

// The three fields shared with the QUVO callback's thread.
inline uint32_t Load(const uint32_t& field) {
    return std::atomic_ref<const uint32_t>(field).load(std::memory_order_acquire);
}
inline void Store(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}

// The highest of the QUVO, WMI and platform requested levels.
uint32_t WantedLevel(const ConfigTdpPolicy* policy);

// Evaluates every tracked participant: STATUS_UNSUCCESSFUL if any evaluation failed.
NTSTATUS EvaluateAll(ConfigTdpPolicy* policy);

// Registers the QUVO callback (creation, with power settings): STATUS_UNSUCCESSFUL when the
// system has no registration routine.
NTSTATUS RegisterQuvo(ConfigTdpPolicy* policy);
// Withdraws the QUVO callback if it is registered; once it returns the callback does not run.
NTSTATUS UnregisterQuvo(ConfigTdpPolicy* policy);

// Device I/O control of group 5. The status is also stored in the descriptor's status block.
NTSTATUS IoctlReceived(ConfigTdpPolicy* policy, IoctlDescriptor* descriptor);

}  // namespace plyra::configtdp
