// Refreshing the policy's copies of domain data: one fetch per selected slot, with growing
// retries for variable-size data, and the participant temperature built on it.
#include <cstring>

#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_internal.h"

namespace plyra::support {
namespace {

// How each slot is read: the service, the first buffer size and, for variable-size data, the
// size of the header in front of its entries (0 for a fixed size).
struct SlotKind {
    PFN_SVC_DOMAIN_GET PolicyServicesTable::*service;
    uint32_t defaultSize;
    uint32_t headerSize;
};

constexpr uint32_t kFixed = 0;

constexpr SlotKind kSlotKinds[SlotCount] = {
    {nullptr, 0, kFixed},                                                          // descriptor
    {&PolicyServicesTable::GetTemperature, 4, kFixed},
    {&PolicyServicesTable::GetTemperatureThresholds, 20, sizeof(ThresholdSetHeader)},
    {&PolicyServicesTable::GetScaleReading, 4, kFixed},
    {&PolicyServicesTable::GetPowerControlCapabilities, 28, sizeof(VariableHeader)},
    {&PolicyServicesTable::GetPowerControlStatus, 20, sizeof(VariableHeader)},
    {&PolicyServicesTable::GetPerformanceControlCapabilities, 8, kFixed},
    {&PolicyServicesTable::GetPerformanceControlStatus, 4, kFixed},
    {&PolicyServicesTable::GetPerformanceControlSet, 52, sizeof(VariableHeader)},
    {&PolicyServicesTable::GetActiveControlStatus, 8, kFixed},
    {&PolicyServicesTable::GetActiveControlSet, 28, sizeof(VariableHeader)},
    {&PolicyServicesTable::GetUtilization, 4, kFixed},
    {&PolicyServicesTable::GetCoreControlCapabilities, 8, kFixed},
    {&PolicyServicesTable::GetCoreControlStatus, 8, kFixed},
    {&PolicyServicesTable::GetConfigTdpCapabilities, 8, kFixed},
    {&PolicyServicesTable::GetConfigTdpStatus, 4, kFixed},
    {&PolicyServicesTable::GetConfigTdpControlSet, 24, sizeof(ConfigTdpSetHeader)},
    {&PolicyServicesTable::GetDomainPriority, 4, kFixed},
};

uint32_t ReadSizeWord(const void* buffer) {
    uint32_t size = 0;
    std::memcpy(&size, buffer, sizeof(size));
    return size;
}

// A size word the library accepts for variable data of a kind.
bool SizeAcceptable(const SlotKind& kind, uint32_t size) {
    return size >= kind.headerSize && size <= kSupportMaximumDataSize;
}

}  // namespace

// Replaces the copy of one slot. The copy stays null when the datum cannot be read.
NTSTATUS FetchDomainData(Support* support, uint32_t participantIndex, uint32_t domainIndex, uint32_t maximumAgeMs,
                         SupportDomain* domain, uint32_t slot) {
    FreeDomainData(domain, slot);
    const SlotKind& kind = kSlotKinds[slot];
    PFN_SVC_DOMAIN_GET service = support->services.*kind.service;
    if (service == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    const bool variable = kind.headerSize != kFixed;
    uint32_t size = kind.defaultSize;
    NTSTATUS status = STATUS_BUFFER_OVERFLOW;
    for (uint32_t attempt = 0; attempt < kSupportFetchAttempts; ++attempt) {
        void* buffer = AllocateZeroed(size, kTagData);
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (variable) {
            std::memcpy(buffer, &size, sizeof(size));
        }
        status = service(support->managerHandle, participantIndex, domainIndex, maximumAgeMs, buffer);
        if (status == STATUS_BUFFER_OVERFLOW && variable) {
            // The manager wrote the size it needs; take it only within reason.
            uint32_t needed = ReadSizeWord(buffer);
            ExFreePoolWithTag(buffer, kTagData);
            if (!SizeAcceptable(kind, needed)) {
                return STATUS_DATA_ERROR;
            }
            size = needed;
            continue;
        }
        if (NT_SUCCESS(status) && variable) {
            // The copy's size word is what its readers bound their walk by: it must lie within
            // the bytes allocated.
            uint32_t held = ReadSizeWord(buffer);
            if (held < kind.headerSize || held > size) {
                status = STATUS_DATA_ERROR;
            }
        }
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(buffer, kTagData);
            return status;
        }
        domain->slot[slot] = buffer;
        return STATUS_SUCCESS;
    }
    return status;
}

}  // namespace plyra::support

using namespace plyra::support;

SupportParticipant* SupportRefreshDomain(Support* support, uint32_t participantIndex, uint32_t domainIndex,
                                         uint32_t maximumAgeMs, uint32_t refreshMask) {
    SupportParticipant* participant = ParticipantRecordAt(support, participantIndex);
    SupportDomain* domain = DomainRecordAt(participant, domainIndex);
    if (domain == nullptr) {
        return nullptr;
    }
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        if ((refreshMask & (1u << slot)) != 0) {
            FetchDomainData(support, participantIndex, domainIndex, maximumAgeMs, domain, slot);
        }
    }
    return participant;
}

SupportParticipant* SupportRefreshParticipant(Support* support, uint32_t participantIndex, uint32_t maximumAgeMs,
                                              uint32_t refreshMask) {
    SupportParticipant* participant = ParticipantRecordAt(support, participantIndex);
    if (participant == nullptr) {
        return nullptr;
    }
    SupportParticipant* result = participant;
    for (uint32_t d = 0; d < participant->domainCount && d < kMaxDomains; ++d) {
        result = SupportRefreshDomain(support, participantIndex, d, maximumAgeMs, refreshMask);
    }
    return result;
}

uint32_t SupportParticipantTemperature(Support* support, uint32_t participantIndex) {
    SupportParticipant* participant = SupportRefreshParticipant(support, participantIndex, 200, kSupportMaskTemperature);
    if (participant == nullptr) {
        return kNone;
    }
    uint32_t highest = 0;
    for (uint32_t d = 0; d < participant->domainCount && d < kMaxDomains; ++d) {
        const DomainDescriptor* descriptor = SupportDomainDescriptor(participant, d);
        if (descriptor == nullptr || (descriptor->capabilities & CapabilityTemperature) == 0) {
            continue;
        }
        uint32_t temperature = SupportDomainValue(participant, d, SlotTemperature);
        if (temperature != kNone && temperature > highest) {
            highest = temperature;
        }
    }
    return highest == 0 ? kNone : highest;
}
