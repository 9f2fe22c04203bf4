/*
 * Fills the two hook tables through which the participant registry and the policy manager reach
 * the layers above them. Participant events go to the policy manager found in the device context,
 * while the WMI hooks point straight at the WMI functions. Both tables are constants, so the
 * returned references stay valid while the driver is loaded.
 */
#include "driver/manager_hooks.h"

#include "driver/wmi.h"
#include "include/plyra/device_extension.h"

namespace {

// Without a policy manager there is nobody to tell, which counts as success.
NTSTATUS TellPoliciesParticipantCreated(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex) {
    PolicyManager* manager = deviceContext != nullptr ? deviceContext->policyManager : nullptr;
    return manager != nullptr ? PolicyManagerParticipantCreated(manager, participantIndex) : STATUS_SUCCESS;
}

NTSTATUS TellPoliciesParticipantDestroyed(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex) {
    PolicyManager* manager = deviceContext != nullptr ? deviceContext->policyManager : nullptr;
    return manager != nullptr ? PolicyManagerParticipantDestroyed(manager, participantIndex) : STATUS_SUCCESS;
}

constexpr ParticipantRegistryHooks kParticipantRegistryHooks = {
    .participantCreated = TellPoliciesParticipantCreated,
    .participantDestroyed = TellPoliciesParticipantDestroyed,
    .createWmiInstance = WmiCreateParticipantInstance,
    .removeWmiInstance = WmiDeregisterInstance,
};

constexpr PolicyManagerHooks kPolicyManagerHooks = {
    .createWmiInstance = WmiCreatePolicyInstance,
    .removeWmiInstance = WmiDeregisterInstance,
};

}  // namespace

const ParticipantRegistryHooks& PlyraParticipantRegistryHooks() { return kParticipantRegistryHooks; }

const PolicyManagerHooks& PlyraPolicyManagerHooks() { return kPolicyManagerHooks; }
