// The support object: creation from the policy services table, destruction, the enabled flag.
#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_internal.h"

using namespace plyra::support;

NTSTATUS SupportCreate(Support** support, PVOID managerHandle, uint32_t policyHandle,
                       const PolicyServicesTable* services) {
    if (support == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *support = nullptr;
    // A table larger than kPolicyServicesTableSize is accepted, but the version must match
    // exactly. GetPlatformInformation is the only entry checked here; the other services may be
    // null.
    if (services == nullptr || services->size < kPolicyServicesTableSize || services->version != kPolicyTableVersion ||
        services->GetPlatformInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* object = static_cast<Support*>(AllocateZeroed(sizeof(Support), kTagSupport));
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->managerHandle = managerHandle;
    object->policyHandle = policyHandle;
    // The object keeps its own copy, so the caller's table need not outlive this call.
    RtlCopyMemory(&object->services, services, sizeof(PolicyServicesTable));
    object->policyEnabled = 1;
    // Provisional value that holds only until the platform query below succeeds.
    object->processorGeneration = 2;

    PlatformInformation information{};
    NTSTATUS status = SupportGetPlatformInformation(object, &information);
    if (status != STATUS_SUCCESS) {
        // No participant has been added yet, so freeing the block is enough and SupportDestroy is
        // not needed.
        ExFreePoolWithTag(object, kTagSupport);
        return status;
    }
    // SupportEvaluateOsc reads this: generation 0 makes it succeed without calling the firmware,
    // except for GUID_POLICY_PASSIVE.
    object->processorGeneration = information.processorGeneration;
    *support = object;
    return STATUS_SUCCESS;
}

void SupportDestroy(Support* support) {
    if (support == nullptr) {
        return;
    }
    // Participants go first, because their records are reached through the object freed last.
    for (uint32_t index = 0; index < kMaxParticipants; ++index) {
        if (support->participants[index] != nullptr) {
            SupportRemoveParticipant(support, index);
        }
    }
    ExFreePoolWithTag(support, kTagSupport);
}

uint32_t SupportGetPolicyEnabled(const Support* support) { return support->policyEnabled; }
void SupportSetPolicyEnabled(Support* support) { support->policyEnabled = 1; }
void SupportClearPolicyEnabled(Support* support) { support->policyEnabled = 0; }
