// Participant records and their domain records: add, remove, rebuild the domains, the available
// flag and the properties.
#include <cstring>

#include "os/ntstatus.h"
#include "policies/support/policy_support.h"
#include "policies/support/support_internal.h"

namespace plyra::support {
namespace {

// The descriptor buffer holds the header and room for one descriptor more than a participant
// may have, so the manager never needs a second call.
constexpr uint32_t kDescriptorBufferSize = 1608;
// Ties the literal to the layout that BuildDomains copies from: if the header or DomainDescriptor
// changes size, the build stops here.
static_assert(kDescriptorBufferSize == kDomainSetHeaderSize + 5 * sizeof(DomainDescriptor));

}  // namespace

// Releases one fetched copy and nulls the slot, so a second call does nothing and readers see null
// as "no data". The descriptor slot must not be passed: it was allocated under kTagDescriptor, not
// kTagData. The slot index is not checked.
void FreeDomainData(SupportDomain* domain, uint32_t slot) {
    if (domain->slot[slot] != nullptr) {
        ExFreePoolWithTag(domain->slot[slot], kTagData);
        domain->slot[slot] = nullptr;
    }
}

// Walks the whole array and skips null entries instead of trusting domainCount, so it also clears
// a set that BuildDomains left half built. The participant record itself stays allocated and can
// be filled again.
void FreeDomains(SupportParticipant* participant) {
    for (uint32_t d = 0; d < kMaxDomains; ++d) {
        SupportDomain* domain = participant->domains[d];
        if (domain == nullptr) {
            continue;
        }
        // Starts after the descriptor slot, which has its own pool tag and is released below.
        for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
            FreeDomainData(domain, slot);
        }
        // Null when BuildDomains linked the zeroed domain but could not allocate its descriptor.
        if (domain->slot[SlotDescriptor] != nullptr) {
            ExFreePoolWithTag(domain->slot[SlotDescriptor], kTagDescriptor);
        }
        ExFreePoolWithTag(domain, kTagDomain);
        participant->domains[d] = nullptr;
    }
    participant->domainCount = 0;
}

// Asks the manager for all descriptors in one call, then gives each domain its own record and
// descriptor copy. The participant must hold no domains on entry, because the pointers are
// overwritten without being freed. A failure part way releases whatever was built, so the result
// is either the full set or none.
NTSTATUS BuildDomains(Support* support, uint32_t participantIndex, SupportParticipant* participant) {
    if (support->services.GetDomainDescriptors == nullptr) {
        return STATUS_NOT_IMPLEMENTED;
    }
    auto* buffer = static_cast<uint8_t*>(AllocateZeroed(kDescriptorBufferSize, kTagDomain));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The service finds the buffer's size in the header's first field; the count starts at 0 and
    // is read back after the call.
    DomainSetHeader header{kDescriptorBufferSize, 0};
    std::memcpy(buffer, &header, sizeof(header));
    NTSTATUS status = support->services.GetDomainDescriptors(support->managerHandle, participantIndex, buffer);
    if (NT_SUCCESS(status)) {
        std::memcpy(&header, buffer, sizeof(header));
        // The manager reports at most four domains; more would not fit the record.
        if (header.count > kMaxDomains) {
            status = STATUS_DATA_ERROR;
        }
    }
    // A failed call or a count that is too large skips the loop entirely. A count of 0 leaves the
    // participant without domains and still succeeds.
    for (uint32_t d = 0; NT_SUCCESS(status) && d < header.count; ++d) {
        auto* domain = static_cast<SupportDomain*>(AllocateZeroed(sizeof(SupportDomain), kTagDomain));
        if (domain == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // Linked and counted before the descriptor is allocated, so that FreeDomains can find this
        // record if the next allocation fails.
        participant->domains[d] = domain;
        participant->domainCount = d + 1;
        void* descriptor = ExAllocatePoolWithTag(NonPagedPool, sizeof(DomainDescriptor), kTagDescriptor);
        if (descriptor == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // Descriptors are packed behind the header: for d = 2 the copy starts two descriptor sizes
        // past it.
        std::memcpy(descriptor, buffer + kDomainSetHeaderSize + d * sizeof(DomainDescriptor), sizeof(DomainDescriptor));
        domain->slot[SlotDescriptor] = descriptor;
    }
    ExFreePoolWithTag(buffer, kTagDomain);
    if (!NT_SUCCESS(status)) {
        FreeDomains(participant);
    }
    return status;
}

}  // namespace plyra::support

using namespace plyra::support;

// Creates the record in steps: allocate, read the properties, enter it in the table, build the
// domains. Each failure undoes the steps before it, so the index is free again. An index that is
// already taken is refused, so an existing participant has to be removed before it can be added
// anew.
NTSTATUS SupportAddParticipant(Support* support, uint32_t participantIndex) {
    if (support == nullptr || participantIndex >= kMaxParticipants || support->participants[participantIndex] != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    auto* participant = static_cast<SupportParticipant*>(AllocateZeroed(sizeof(SupportParticipant), kTagParticipant));
    if (participant == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The record comes zeroed, which would read as unavailable.
    participant->available = 1;
    NTSTATUS status = support->services.GetParticipantProperties == nullptr
                          ? STATUS_NOT_IMPLEMENTED
                          : support->services.GetParticipantProperties(support->managerHandle, participantIndex,
                                                                       &participant->properties);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(participant, kTagParticipant);
        return status;
    }
    support->participants[participantIndex] = participant;
    status = BuildDomains(support, participantIndex, participant);
    // The table already points at the record here, so the entry must be cleared along with freeing
    // it; otherwise later lookups would return freed memory. BuildDomains has released its own
    // allocations by then.
    if (!NT_SUCCESS(status)) {
        support->participants[participantIndex] = nullptr;
        ExFreePoolWithTag(participant, kTagParticipant);
        return status;
    }
    return STATUS_SUCCESS;
}

// Pointers handed out earlier for this participant, its properties, domains or data end with this
// call.
NTSTATUS SupportRemoveParticipant(Support* support, uint32_t participantIndex) {
    SupportParticipant* participant = ParticipantRecordAt(support, participantIndex);
    if (participant == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // The domains go first, because the record holds the only pointers used to free them.
    FreeDomains(participant);
    ExFreePoolWithTag(participant, kTagParticipant);
    support->participants[participantIndex] = nullptr;
    return STATUS_SUCCESS;
}

// Throws away the fetched data together with the old descriptors, so all slots but the descriptor
// are empty until the next refresh. If rebuilding fails, the participant stays in the table with
// no domains; its available flag and properties are kept in either case.
NTSTATUS SupportRefreshParticipantDomains(Support* support, uint32_t participantIndex) {
    SupportParticipant* participant = ParticipantRecordAt(support, participantIndex);
    if (participant == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    FreeDomains(participant);
    return BuildDomains(support, participantIndex, participant);
}

// The record stays owned by the table; the pointer is good until the participant is removed.
SupportParticipant* SupportGetParticipant(const Support* support, uint32_t participantIndex) {
    return ParticipantRecordAt(support, participantIndex);
}

// A missing participant reads as 0, the same as one that is present but unavailable.
uint32_t SupportGetParticipantAvailable(const Support* support, uint32_t participantIndex) {
    const SupportParticipant* participant = ParticipantRecordAt(support, participantIndex);
    return participant == nullptr ? 0 : participant->available;
}

// Without a record nothing happens, and the caller is not told.
void SupportSetParticipantAvailable(Support* support, uint32_t participantIndex) {
    if (SupportParticipant* participant = ParticipantRecordAt(support, participantIndex)) {
        participant->available = 1;
    }
}

void SupportClearParticipantAvailable(Support* support, uint32_t participantIndex) {
    if (SupportParticipant* participant = ParticipantRecordAt(support, participantIndex)) {
        participant->available = 0;
    }
}

// Points into the record. The properties are those read when the participant was added; rebuilding
// the domains does not read them again.
const ParticipantProperties* SupportGetParticipantProperties(const Support* support, uint32_t participantIndex) {
    const SupportParticipant* participant = ParticipantRecordAt(support, participantIndex);
    return participant == nullptr ? nullptr : &participant->properties;
}

const SupportDomain* SupportGetDomain(const SupportParticipant* participant, uint32_t domainIndex) {
    return DomainRecordAt(participant, domainIndex);
}

const DomainDescriptor* SupportDomainDescriptor(const SupportParticipant* participant, uint32_t domainIndex) {
    const SupportDomain* domain = SupportGetDomain(participant, domainIndex);
    return domain == nullptr ? nullptr : static_cast<const DomainDescriptor*>(domain->slot[SlotDescriptor]);
}

// Null means a missing domain, a slot out of range, or data not fetched or not readable at the
// last attempt. The pointer ends with the next fetch of the same slot, since FetchDomainData frees
// the old copy before it reads the new one.
const void* SupportDomainData(const SupportParticipant* participant, uint32_t domainIndex, DomainDataSlot slot) {
    const SupportDomain* domain = SupportGetDomain(participant, domainIndex);
    if (domain == nullptr || slot >= SlotCount) {
        return nullptr;
    }
    return domain->slot[slot];
}

// Returns the first four bytes of the copy, which is the whole value for slots of size 4 such as
// the temperature. For variable-size data those bytes are the size word, not a reading.
uint32_t SupportDomainValue(const SupportParticipant* participant, uint32_t domainIndex, DomainDataSlot slot) {
    const void* data = SupportDomainData(participant, domainIndex, slot);
    if (data == nullptr) {
        return kNone;
    }
    uint32_t value = 0;
    std::memcpy(&value, data, sizeof(value));
    return value;
}
