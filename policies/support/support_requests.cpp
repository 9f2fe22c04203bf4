/*
 * Builds small requests on the stack and hands them to the general support calls. Each structure
 * carries its own size in front, and its address is valid only during the call.
 */
#include "policies/support/support_requests.h"

#include "include/plyra/units.h"

NTSTATUS SupportGetSpecificInfoValue(Support* support, uint32_t participantIndex, uint32_t name, uint32_t* value) {
    // Starting from kNone means that a call which succeeds without writing a value yields kNone,
    // not stack garbage.
    SupportSpecificInfoValue request{sizeof(SupportSpecificInfoValue), name, kNone};
    const NTSTATUS status = SupportGetSpecificInfo(support, participantIndex, &request);
    // A null value pointer is allowed when only the status matters.
    if (NT_SUCCESS(status) && value != nullptr) {
        *value = request.value;
    }
    return status;
}

NTSTATUS SupportSetSpecificInfoValue(Support* support, uint32_t participantIndex, uint32_t name, uint32_t value) {
    SupportSpecificInfoValue request{sizeof(SupportSpecificInfoValue), name, value};
    return SupportSetSpecificInfo(support, participantIndex, kWholeParticipant, &request);
}

NTSTATUS SupportSetThresholdWindow(Support* support, uint32_t participantIndex, uint32_t domainIndex, uint32_t lower,
                                   uint32_t upper) {
    // The header gives the total size of 28 and two entries, lower before upper. The limits are
    // passed on without checking their order.
    SupportThresholdWindow window{{sizeof(SupportThresholdWindow), 0, 2},
                                  {kThresholdLower, lower},
                                  {kThresholdUpper, upper}};
    return SupportSetTemperatureThresholds(support, participantIndex, domainIndex, &window);
}
