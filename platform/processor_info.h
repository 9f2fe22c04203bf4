// The processor information record: what CPUID and the platform-id register tell about the
// processor, and the test for the maker's processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"
#include "os/ntstatus.h"

struct ProcessorInformation {
    uint32_t processorType;       // leaf 1 EAX bits 13:12
    uint32_t family;              // leaf 1 EAX bits 11:8
    uint32_t model;               // leaf 1 EAX bits 7:4
    uint32_t stepping;            // leaf 1 EAX bits 3:0
    uint32_t extendedFamily;      // leaf 1 EAX bits 27:20
    uint32_t extendedModel;       // leaf 1 EAX bits 19:16
    uint32_t featureFlags;        // leaf 1 EDX
    char vendor[16];              // the 12 vendor characters of leaf 0 (EBX, EDX, ECX), then zeros
    uint32_t processorGeneration; // 0 or 1 for the known signatures, else 2
    uint32_t platformCode;        // from MSR 0x17 bits 52:50: 0 -> 0, 1 -> 1, 4 -> 2, else 4
    char brand[48];               // leaves 0x80000002 to 0x80000004, or zeros
    uint32_t maximumBasicLeaf;    // leaf 0 EAX
    uint32_t signature;           // leaf 1 EAX
};
static_assert(offsetof(ProcessorInformation, processorType) == 0);
static_assert(offsetof(ProcessorInformation, family) == 4);
static_assert(offsetof(ProcessorInformation, model) == 8);
static_assert(offsetof(ProcessorInformation, stepping) == 12);
static_assert(offsetof(ProcessorInformation, extendedFamily) == 16);
static_assert(offsetof(ProcessorInformation, extendedModel) == 20);
static_assert(offsetof(ProcessorInformation, featureFlags) == 24);
static_assert(offsetof(ProcessorInformation, vendor) == 28);
static_assert(offsetof(ProcessorInformation, processorGeneration) == 44);
static_assert(offsetof(ProcessorInformation, platformCode) == 48);
static_assert(offsetof(ProcessorInformation, brand) == 52);
static_assert(offsetof(ProcessorInformation, maximumBasicLeaf) == 100);
static_assert(offsetof(ProcessorInformation, signature) == 104);
static_assert(sizeof(ProcessorInformation) == 108);

// The maker's processor signatures (leaf 1 EAX without the stepping bits) that name a processor
// generation; configuration data of the build. Any other signature is generation 2.
inline constexpr uint32_t kProcessorGeneration0Signatures[] = {0x000806C0, 0x000806D0};
inline constexpr uint32_t kProcessorGeneration1Signatures[] = {0x000906A0};

// The generation of a leaf 1 EAX value: 0, 1 or 2.
uint32_t PlatformProcessorGeneration(uint32_t signature);

// Fills the record; always STATUS_SUCCESS (STATUS_INVALID_PARAMETER for a null record).
NTSTATUS PlatformReadProcessorInformation(ProcessorInformation* information);

// TRUE when the CPUID vendor characters contain "GenuineVexlo".
BOOLEAN PlatformIsMakersProcessor();
