/*
 * Identifies the processor through CPUID and, for one vendor, a model-specific register, and sorts
 * processors into generations by their signature. The record is cleared before it is filled, so
 * what a processor does not supply stays zero. The instructions describe the processor the calling
 * thread is running on at that moment.
 */
#include "platform/processor_info.h"

#include <cstring>

#include "os/cpu.h"
#include "os/ntstatus.h"
#include "platform/string_helpers.h"

namespace {

constexpr char kMakersVendor[] = "GenuineVexlo";

// The array holds EAX, EBX, ECX and EDX at indexes 0 to 3.
uint32_t reg(const int cpuInfo[4], int index) { return static_cast<uint32_t>(cpuInfo[index]); }

void storeRegister(char* at, uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

// Stores the 12 vendor characters in EBX, EDX, ECX order; returns the maximum basic leaf.
uint32_t readVendor(char vendor[12]) {
    int cpuInfo[4] = {};
    __cpuid(cpuInfo, 0);
    storeRegister(vendor, reg(cpuInfo, 1));
    storeRegister(vendor + 4, reg(cpuInfo, 3));
    storeRegister(vendor + 8, reg(cpuInfo, 2));
    return reg(cpuInfo, 0);
}

uint32_t platformCodeOf(ULONG64 platformId) {
    // Uses bits 50 to 52 alone: with only bit 52 set the field is 4 and the code 2. Field values
    // other than 0, 1 and 4 share code 4.
    switch ((platformId >> 50) & 0x7) {
    case 0: return 0;
    case 1: return 1;
    case 4: return 2;
    default: return 4;
    }
}

}  // namespace

uint32_t PlatformProcessorGeneration(uint32_t signature) {
    // Steppings of one model compare equal: 0x306C3 becomes 0x306C0. A signature in neither table
    // counts as generation 2.
    uint32_t withoutStepping = signature & 0xFFFFFFF0u;
    for (uint32_t known : kProcessorGeneration0Signatures) {
        if (withoutStepping == known) {
            return 0;
        }
    }
    for (uint32_t known : kProcessorGeneration1Signatures) {
        if (withoutStepping == known) {
            return 1;
        }
    }
    return 2;
}

NTSTATUS PlatformReadProcessorInformation(ProcessorInformation* information) {
    if (information == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memset(information, 0, sizeof(*information));

    information->maximumBasicLeaf = readVendor(information->vendor);

    int cpuInfo[4] = {};
    __cpuid(cpuInfo, 1);
    uint32_t signature = reg(cpuInfo, 0);
    information->signature = signature;
    information->featureFlags = reg(cpuInfo, 3);
    // The fields are stored raw, with the extended parts kept apart: 0x306C3 gives stepping 3,
    // model 0xC, family 6, type 0, extended model 3 and extended family 0.
    information->stepping = signature & 0xF;
    information->model = (signature >> 4) & 0xF;
    information->family = (signature >> 8) & 0xF;
    information->processorType = (signature >> 12) & 0x3;
    information->extendedModel = (signature >> 16) & 0xF;
    information->extendedFamily = (signature >> 20) & 0xFF;
    information->processorGeneration = PlatformProcessorGeneration(signature);

    // The platform-id register is the maker's; other processors are not asked for it.
    if (PlatformPatternSearch(information->vendor, kMakersVendor) != FALSE) {
        information->platformCode = platformCodeOf(__readmsr(MSR_IA32_PLATFORM_ID));
    }

    __cpuid(cpuInfo, static_cast<int>(0x80000000u));
    // The brand text takes leaves 0x80000002 to 0x80000004; if the highest extended leaf is lower,
    // the brand stays empty.
    if (reg(cpuInfo, 0) >= 0x80000004u) {
        for (uint32_t leaf = 0; leaf < 3; ++leaf) {
            __cpuid(cpuInfo, static_cast<int>(0x80000002u + leaf));
            for (int i = 0; i < 4; ++i) {
                // Three leaves of 16 bytes make 48 characters; register 2 of the second leaf lands
                // at 16 + 8 = 24.
                storeRegister(information->brand + leaf * 16 + static_cast<uint32_t>(i) * 4, reg(cpuInfo, i));
            }
        }
    }
    return STATUS_SUCCESS;
}

BOOLEAN PlatformIsMakersProcessor() {
    // readVendor writes 12 characters and no terminator; the thirteenth byte stays zero and ends
    // the string for the search.
    char vendor[13] = {};
    readVendor(vendor);
    return PlatformPatternSearch(vendor, kMakersVendor);
}
