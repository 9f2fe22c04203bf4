// Requests that several policies build the same way: one u32 specific-info object of a
// participant as a whole (_PSV, _NTT, _HOT, _DTI, _TPT, ...), and a window of two temperature
// thresholds for one domain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// Specific-info request of one value: size 12, four-character name (first character in the
// lowest byte), value.
struct SupportSpecificInfoValue {
    uint32_t size;
    uint32_t name;
    uint32_t value;
};
static_assert(sizeof(SupportSpecificInfoValue) == 12 && offsetof(SupportSpecificInfoValue, value) == 8);

// The threshold set of a window: size 28, count 2, the lower threshold (kind 0, crossed by a
// falling temperature) and the upper (kind 1, crossed by a rising one); kNone is no threshold.
struct SupportThresholdWindow {
    ThresholdSetHeader header;
    ThresholdEntry lower;
    ThresholdEntry upper;
};
static_assert(sizeof(SupportThresholdWindow) == 28 && offsetof(SupportThresholdWindow, lower) == 12 &&
              offsetof(SupportThresholdWindow, upper) == 20);

// Reads the object of the participant as a whole; *value is untouched on failure.
NTSTATUS SupportGetSpecificInfoValue(Support* support, uint32_t participantIndex, uint32_t name, uint32_t* value);
// Sets the object of the participant as a whole.
NTSTATUS SupportSetSpecificInfoValue(Support* support, uint32_t participantIndex, uint32_t name, uint32_t value);
// Sends the window to one domain (built afresh for every call: the request is the manager's to
// read as it likes).
NTSTATUS SupportSetThresholdWindow(Support* support, uint32_t participantIndex, uint32_t domainIndex, uint32_t lower,
                                   uint32_t upper);
