// What the LPM policy's sources share: the configuration lock, the current mode, and the steps
// the device I/O control requests use.
#pragma once

#include <cstdint>

#include "include/plyra/ioctl_descriptor.h"
#include "os/kernel.h"
#include "policies/lpm/lpm_policy.h"

namespace plyra::lpm {

// The configuration lock, a recursive kernel mutex, held for a scope.
class ConfigurationLock {
public:
    explicit ConfigurationLock(LpmPolicy* policy) : mutex_(&policy->configurationLock) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~ConfigurationLock() { KeReleaseMutex(mutex_, FALSE); }
    ConfigurationLock(const ConfigurationLock&) = delete;
    ConfigurationLock& operator=(const ConfigurationLock&) = delete;

private:
    KMUTEX* mutex_;
};

// The requested mode of the current boss.
inline uint32_t CurrentMode(const LpmPolicy* policy) {
    return policy->boss < LpmBossCount ? policy->requestedMode[policy->boss] : LpmModeDisabled;
}

// Step E: reads "CLPM" and sets the boss (and the firmware's mode). A failure changes nothing.
NTSTATUS ReadBoss(LpmPolicy* policy);
// Step C: sets AppModeOn (current mode 2) or AppModeOff; STATUS_UNSUCCESSFUL without a running
// LPM service.
NTSTATUS SignalApplicationMode(LpmPolicy* policy);
// Creates (or opens) a named notification event on first use and sets it.
NTSTATUS SetNamedEvent(LpmNamedEvent* named, const char16_t* name);

// Device I/O control of group 4. The status is also stored in the descriptor's status block.
NTSTATUS IoctlReceived(LpmPolicy* policy, IoctlDescriptor* descriptor);

// The QUVO power setting: registering the callback (creation) and withdrawing it (destruction).
NTSTATUS RegisterQuvo(LpmPolicy* policy);
NTSTATUS UnregisterQuvo(LpmPolicy* policy);

}  // namespace plyra::lpm
