// Device I/O control group 5: the set level, a user-mode requested level (which turns the QUVO
// input off for good), and a copy of the config TDP control set. Input and output share the
// request's system buffer, which holds at least the larger of the two lengths.
#include <cstring>

#include "include/plyra/ioctl_codes.h"
#include "os/ntstatus.h"
#include "os/rtl.h"
#include "policies/configtdp/configtdp_internal.h"
#include "policies/configtdp/configtdp_rules.h"

namespace plyra::configtdp {
namespace {

constexpr uint32_t kControlSetAgeMs = 100;

// u32 control set header value, u32 set level.
struct LevelAnswer {
    uint32_t controlSetHeaderValue;
    uint32_t setLevel;
};
static_assert(sizeof(LevelAnswer) == 8);

NTSTATUS GetLevel(ConfigTdpPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor->outputBuffer == nullptr || descriptor->outputLength == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t capacity = *descriptor->outputLength;
    *descriptor->outputLength = sizeof(LevelAnswer);
    if (capacity < sizeof(LevelAnswer)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const LevelAnswer answer{policy->controlSetHeaderValue, policy->setLevel};
    std::memcpy(descriptor->outputBuffer, &answer, sizeof answer);
    return STATUS_SUCCESS;
}

// Step D. From the first accepted request on, only the WMI and platform levels count.
NTSTATUS WmiRequestedLevel(ConfigTdpPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor->inputBuffer == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (descriptor->inputLength < sizeof(uint32_t)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    uint32_t level = 0;
    std::memcpy(&level, descriptor->inputBuffer, sizeof level);
    if (level >= policy->levelCount) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Load(policy->quvoInputOff) == 0) {
        // The callback is gone once this returns; a failure only leaves it registered, ignoring
        // every value from now on.
        UnregisterQuvo(policy);
        Store(policy->quvoInputOff, 1);
    }
    Store(policy->quvoRequestedLevel, 0);
    policy->wmiRequestedLevel = level;
    if (level != policy->setLevel) {
        return SupportPostPolicyEvent(policy->support, kConfigTdpLevelChangedEvent, 0, nullptr);
    }
    return STATUS_SUCCESS;
}

// The lowest tracked participant, or kNone.
uint32_t LowestTracked(const ConfigTdpPolicy* policy) {
    for (uint32_t participant = 0; participant < kMaxParticipants; ++participant) {
        if (policy->tracked[participant] != 0) {
            return participant;
        }
    }
    return kNone;
}

// Step E: the control set of the lowest tracked participant, whole (a later domain's set
// replaces an earlier one's).
NTSTATUS GetControlSet(ConfigTdpPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor->outputBuffer == nullptr || descriptor->outputLength == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t participant = LowestTracked(policy);
    if (participant == kNone) {
        *descriptor->outputLength = 0;
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t capacity = *descriptor->outputLength;
    *descriptor->outputLength = 0;
    const SupportParticipant* record = SupportRefreshParticipant(policy->support, participant, kControlSetAgeMs,
                                                                 SupportMask(SlotConfigTdpControlSet));
    if (record == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t domains = record->domainCount < kMaxDomains ? record->domainCount : kMaxDomains;
    for (uint32_t domain = 0; domain < domains; ++domain) {
        const DomainDescriptor* descriptorCopy = SupportDomainDescriptor(record, domain);
        const auto* set = static_cast<const ConfigTdpSetHeader*>(SupportDomainData(record, domain, SlotConfigTdpControlSet));
        if (descriptorCopy == nullptr || (descriptorCopy->capabilities & CapabilityConfigTdp) == 0 || set == nullptr) {
            continue;
        }
        if (!ConfigTdpControlSetConsistent(set)) {
            return STATUS_UNSUCCESSFUL;
        }
        if (capacity < set->size) {
            *descriptor->outputLength = set->size;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(descriptor->outputBuffer, set, set->size);
        *descriptor->outputLength = set->size;
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoctlReceived(ConfigTdpPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    switch (descriptor->controlCode) {
    case IOCTL_PLYRA_CONFIGTDP_GET_LEVEL:
        status = GetLevel(policy, descriptor);
        break;
    case IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL:
        status = WmiRequestedLevel(policy, descriptor);
        // Nothing is returned: the output length must not hand back what the buffer held.
        if (descriptor->outputLength != nullptr) {
            *descriptor->outputLength = 0;
        }
        break;
    case IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET:
        status = GetControlSet(policy, descriptor);
        break;
    case IOCTL_PLYRA_CONFIGTDP_RESERVED:
        status = STATUS_SUCCESS;
        if (descriptor->outputLength != nullptr) {
            *descriptor->outputLength = 0;
        }
        break;
    default:
        status = STATUS_NOT_IMPLEMENTED;
        if (descriptor->outputLength != nullptr) {
            *descriptor->outputLength = 0;
        }
        break;
    }
    if (descriptor->statusBlock != nullptr) {
        descriptor->statusBlock->Status = status;
    }
    return status;
}

}  // namespace plyra::configtdp
