// Controls requested on behalf of the policy: each names a tracked participant (and domain) and
// goes to the manager with the policy handle appended.
#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_internal.h"

namespace plyra::support {
namespace {

// The participant has a record and the domain index names one of its domain records.
bool DomainTracked(const Support* support, uint32_t participantIndex, uint32_t domainIndex) {
    // A null support, a participant index out of range, an empty participant slot and a domain
    // index at or past domainCount all end here as false, because DomainRecordAt accepts the null
    // that ParticipantRecordAt returns. With domainCount 2, index 1 can pass and index 2 cannot.
    return DomainRecordAt(ParticipantRecordAt(support, participantIndex), domainIndex) != nullptr;
}

// Shared path of the controls whose argument is a pointer. The request is handed to the service
// unread, so its layout is a matter between the caller and the service. Callers pick the service
// out of support->services first, so support must not be null.
NTSTATUS SetBuffer(Support* support, PFN_SVC_DOMAIN_SET_BUFFER service, uint32_t participantIndex,
                   uint32_t domainIndex, PVOID request) {
    // Tested before the service pointer, so an untracked domain gives STATUS_UNSUCCESSFUL even
    // when the service is absent too.
    if (!DomainTracked(support, participantIndex, domainIndex)) {
        return STATUS_UNSUCCESSFUL;
    }
    // SupportCreate insists only on GetPlatformInformation, so this table entry can be null.
    if (service == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // The service's status goes back unchanged, and no record held in support is updated here.
    return service(support->managerHandle, participantIndex, domainIndex, request, PolicyHandle(support));
}

// Same checks in the same order as SetBuffer, for controls that take a plain number.
NTSTATUS SetValue(Support* support, PFN_SVC_DOMAIN_SET_VALUE service, uint32_t participantIndex,
                  uint32_t domainIndex, uint32_t value) {
    if (!DomainTracked(support, participantIndex, domainIndex)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (service == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return service(support->managerHandle, participantIndex, domainIndex, value, PolicyHandle(support));
}

}  // namespace
}  // namespace plyra::support

using namespace plyra::support;

NTSTATUS SupportSetTemperatureThresholds(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                         PVOID thresholdSet) {
    return SetBuffer(support, support->services.SetTemperatureThresholds, participantIndex, domainIndex, thresholdSet);
}

NTSTATUS SupportSetPowerControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                PVOID powerLimitRequest) {
    return SetBuffer(support, support->services.SetPowerControl, participantIndex, domainIndex, powerLimitRequest);
}

NTSTATUS SupportSetPerformanceControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                      uint32_t index) {
    return SetValue(support, support->services.SetPerformanceControl, participantIndex, domainIndex, index);
}

NTSTATUS SupportSetActiveControl(Support* support, uint32_t participantIndex, uint32_t value) {
    // The caller gives no domain, so domain 0 stands in; a participant without a record there is
    // refused.
    return SetValue(support, support->services.SetActiveControl, participantIndex, 0, value);
}

NTSTATUS SupportSetCoreControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                               CoreControlRequest* request) {
    return SetBuffer(support, support->services.SetCoreControl, participantIndex, domainIndex, request);
}

NTSTATUS SupportSetConfigTdpControl(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                    uint32_t index) {
    return SetValue(support, support->services.SetConfigTdpControl, participantIndex, domainIndex, index);
}

NTSTATUS SupportGetSpecificInfo(Support* support, uint32_t participantIndex, PVOID buffer) {
    // The request is for kWholeParticipant, so a participant record is enough and no domain record
    // is needed. Unlike the Set controls above, the call carries no policy handle.
    if (ParticipantRecordAt(support, participantIndex) == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (support->services.GetSpecificInfo == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return support->services.GetSpecificInfo(support->managerHandle, participantIndex, kWholeParticipant, buffer);
}

NTSTATUS SupportSetSpecificInfo(Support* support, uint32_t participantIndex, uint32_t domainIndex, PVOID buffer) {
    // kWholeParticipant skips the domain test, since it names no single domain record; any other
    // index must be tracked.
    if (ParticipantRecordAt(support, participantIndex) == nullptr ||
        (domainIndex != kWholeParticipant && !DomainTracked(support, participantIndex, domainIndex))) {
        return STATUS_UNSUCCESSFUL;
    }
    if (support->services.SetSpecificInfo == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    return support->services.SetSpecificInfo(support->managerHandle, participantIndex, domainIndex, buffer);
}
