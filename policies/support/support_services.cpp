// Wrappers of the policy services the policies use; the library supplies the manager and policy
// handles.
#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_internal.h"

using namespace plyra::support;

// A service missing from the manager's table gives STATUS_NOT_IMPLEMENTED, here and in the other
// wrappers. Support itself must not be null.
NTSTATUS SupportGetPlatformInformation(Support* support, PlatformInformation* information) {
    if (support->services.GetPlatformInformation == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return support->services.GetPlatformInformation(support->managerHandle, information);
}

// The policy handle tells the manager whose settings to read. When the service is missing, *value
// is left untouched, so the status has to be checked before the value is used.
NTSTATUS SupportReadPolicySetting(Support* support, PCWSTR valueName, uint32_t* value) {
    if (support->services.ReadPolicySetting == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return support->services.ReadPolicySetting(support->managerHandle, PolicyHandle(support), valueName, value);
}

// Taking the array by reference fixes its length at compile time, so the size passed on cannot
// disagree with the buffer. That size is in bytes, not characters.
NTSTATUS SupportReadPolicyString(Support* support, PCWSTR valueName, WCHAR (&buffer)[kSupportPolicyStringChars]) {
    if (support->services.ReadPolicyString == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return support->services.ReadPolicyString(support->managerHandle, PolicyHandle(support), valueName, buffer,
                                              kSupportPolicyStringBytes);
}

// The timer is a policy work item posted with the timer event code and a delay in milliseconds;
// the participant index and the value travel with it.
NTSTATUS SupportStartParticipantTimer(Support* support, uint32_t participantIndex, uint32_t value, uint32_t delayMs,
                                      uint32_t* workItemId) {
    if (support->services.PostPolicyWorkItem == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Gives the service a place to write the id when the caller wants none. Such a caller has no
    // id to refer to the item by later.
    uint32_t ignored = 0;
    return support->services.PostPolicyWorkItem(support->managerHandle, PolicyHandle(support), participantIndex,
                                                kSupportTimerEventCode, value, 0, delayMs,
                                                workItemId != nullptr ? workItemId : &ignored);
}

// Uses the same service as the timer, but with no delay and with kSupportNoParticipant in place of
// an index.
NTSTATUS SupportPostPolicyEvent(Support* support, uint32_t eventCode, uint32_t value, uint32_t* workItemId) {
    if (support->services.PostPolicyWorkItem == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    uint32_t ignored = 0;
    return support->services.PostPolicyWorkItem(support->managerHandle, PolicyHandle(support), kSupportNoParticipant,
                                                eventCode, value, 0, 0, workItemId != nullptr ? workItemId : &ignored);
}

namespace {

// Common body of the wrappers below that pass a single value. They read the service pointer from
// the table themselves, so support is dereferenced before the null test here.
NTSTATUS CallPolicyValue(Support* support, PFN_SVC_POLICY_VALUE service, uint32_t value) {
    if (service == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return service(support->managerHandle, PolicyHandle(support), value);
}

}  // namespace

NTSTATUS SupportSetIoctlGroup(Support* support, uint32_t group) {
    return CallPolicyValue(support, support->services.SetIoctlGroup, group);
}

NTSTATUS SupportRegisterAcpiNotification(Support* support, uint32_t notifyCode) {
    return CallPolicyValue(support, support->services.RegisterAcpiNotification, notifyCode);
}

// The service has the same one-value form as the others, so the notification code is filled in
// here and the caller gives none.
NTSTATUS SupportUnregisterAcpiNotification(Support* support) {
    return CallPolicyValue(support, support->services.UnregisterAcpiNotification, kSupportTrtChangedNotifyCode);
}

NTSTATUS SupportRegisterParticipantEvent(Support* support, uint32_t eventType) {
    return CallPolicyValue(support, support->services.RegisterParticipantEvent, eventType);
}

NTSTATUS SupportUnregisterParticipantEvent(Support* support, uint32_t eventType) {
    return CallPolicyValue(support, support->services.UnregisterParticipantEvent, eventType);
}

// Passes the manager handle alone, as the platform information call does, so the request does not
// name the policy. The buffers belong to the caller and are handed on with their sizes unchecked.
NTSTATUS SupportEvaluateAcpiMethod(Support* support, PVOID input, uint32_t inputSize, PVOID output,
                                   uint32_t outputSize) {
    if (support->services.EvaluateAcpiMethod == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return support->services.EvaluateAcpiMethod(support->managerHandle, input, inputSize, output, outputSize);
}
