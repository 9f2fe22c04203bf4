// CPUID and RDMSR answered from the current Machine's processor description.
#include "os/cpu.h"

#include <cstring>
#include <string>

#include "os/machine.h"

namespace {

constexpr int kMaxBasicLeaf = 0x16;
constexpr unsigned kMaxExtendedLeaf = 0x80000008u;

// Four characters of text from offset as the little-endian register that holds them (zeros past
// the end).
int packed(const std::string& text, size_t offset) {
    unsigned char bytes[4] = {};
    for (size_t i = 0; i < 4 && offset + i < text.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(text[offset + i]);
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return static_cast<int>(value);
}

}  // namespace

void __cpuid(int cpuInfo[4], int functionId) {
    const auto& config = os::Machine::current().config();
    cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
    auto leaf = static_cast<unsigned>(functionId);
    if (leaf == 0) {
        std::string vendor = config.cpuVendor.substr(0, 12);
        cpuInfo[0] = kMaxBasicLeaf;
        cpuInfo[1] = packed(vendor, 0);  // EBX, EDX, ECX spell the vendor in that order
        cpuInfo[3] = packed(vendor, 4);
        cpuInfo[2] = packed(vendor, 8);
    } else if (leaf == 1) {
        cpuInfo[0] = static_cast<int>(config.cpuSignature);
        cpuInfo[3] = static_cast<int>(config.cpuFeatures);
    } else if (leaf == 0x80000000u) {
        cpuInfo[0] = static_cast<int>(kMaxExtendedLeaf);
    } else if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
        std::string brand = config.cpuBrand.substr(0, 48);
        size_t base = (leaf - 0x80000002u) * 16;
        for (size_t i = 0; i < 4; ++i) {
            cpuInfo[i] = packed(brand, base + i * 4);
        }
    }
}

ULONG64 __readmsr(ULONG msr) {
    if (msr == MSR_IA32_PLATFORM_ID) {
        return os::Machine::current().config().platformId;
    }
    return 0;
}
