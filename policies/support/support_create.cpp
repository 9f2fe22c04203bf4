/*
 * Creates a support object and settles _OSC for it as one step, so a caller gets either both or no
 * object.
 */
#include "policies/support/support_create.h"

NTSTATUS SupportCreateWithOsc(Support** support, PVOID managerHandle, uint32_t policyHandle,
                              const PolicyServicesTable* services, const GUID& policyGuid, uint8_t oscRequested,
                              SupportOsc* osc) {
    NTSTATUS status = SupportCreate(support, managerHandle, policyHandle, services);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *osc = SupportOsc{oscRequested, 0};
    // Unless oscRequested is 1, this succeeds without asking the firmware and granted stays 0.
    status = SupportOscGrant(*support, policyGuid, osc);
    if (!NT_SUCCESS(status)) {
        SupportDestroy(*support);
        *support = nullptr;
    }
    return status;
}
