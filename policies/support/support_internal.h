// Pieces shared by the support library's sources: pool tags, allocation, domain record freeing.
#pragma once

#include <cstdint>

#include "os/pool.h"
#include "policies/support/policy_support.h"

namespace plyra::support {

inline constexpr ULONG kTagSupport = PoolTag("POLH");
inline constexpr ULONG kTagParticipant = PoolTag("part");
inline constexpr ULONG kTagDomain = PoolTag("domd");       // domain records and the descriptor buffer
inline constexpr ULONG kTagDescriptor = PoolTag("domp");
inline constexpr ULONG kTagData = PoolTag(" PP1");
inline constexpr ULONG kTagOscInput = PoolTag("IOSC");
inline constexpr ULONG kTagOscOutput = PoolTag("OOSC");

// A zero-filled block from non-paged pool, or null.
inline void* AllocateZeroed(size_t size, ULONG tag) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, size, tag);
    if (block != nullptr) {
        RtlZeroMemory(block, size);
    }
    return block;
}

// The record of a participant index, or null (index out of range included).
inline SupportParticipant* ParticipantRecordAt(const Support* support, uint32_t participantIndex) {
    if (support == nullptr || participantIndex >= kMaxParticipants) {
        return nullptr;
    }
    return support->participants[participantIndex];
}

// The domain record a domain index names, or null.
inline SupportDomain* DomainRecordAt(const SupportParticipant* participant, uint32_t domainIndex) {
    if (participant == nullptr || domainIndex >= kMaxDomains || domainIndex >= participant->domainCount) {
        return nullptr;
    }
    return participant->domains[domainIndex];
}

// Frees one data copy (slot 1 to 17) of a domain record and nulls it.
void FreeDomainData(SupportDomain* domain, uint32_t slot);
// Frees every domain record of the participant with its copies; domain count := 0.
void FreeDomains(SupportParticipant* participant);
// Builds the domain records of a participant from the manager's descriptors.
NTSTATUS BuildDomains(Support* support, uint32_t participantIndex, SupportParticipant* participant);
// Replaces the copy of one slot (1 to 17) of a domain record; the copy stays null on failure.
NTSTATUS FetchDomainData(Support* support, uint32_t participantIndex, uint32_t domainIndex, uint32_t maximumAgeMs,
                         SupportDomain* domain, uint32_t slot);
// The policy handle as the services take it.
inline uint32_t PolicyHandle(const Support* support) { return static_cast<uint32_t>(support->policyHandle); }

}  // namespace plyra::support
