/*
 * Decides whether a policy may run on this processor by searching its brand string for the
 * supported patterns. A caller reads the debug flag first and passes it to the policy check, where
 * it can open a registry override.
 */
#include "policies/support/support_processor.h"

#include <cstring>

#include "os/ntstatus.h"
#include "platform/os_version.h"
#include "platform/string_helpers.h"

namespace {

// A size in bytes that serves as a character count, since the brand is single-byte text.
constexpr size_t kBrandChars = sizeof(PlatformInformation::brand);

}  // namespace

bool SupportBrandPatternMatch(const PlatformInformation& platform, const char* pattern) {
    if (pattern == nullptr || pattern[0] == '\0') {
        return false;
    }
    // The record's brand is terminated by the service, but a copy bounds the search regardless.
    char brand[kBrandChars + 1] = {};
    // The last byte of the copy stays zero even when the brand fills its field.
    std::memcpy(brand, platform.brand, kBrandChars);
    return PlatformPatternSearch(brand, pattern) != FALSE;
}

bool SupportProcessorCheck(const PlatformInformation& platform) {
    for (const char* pattern : kSupportProcessorBrandPatterns) {
        if (SupportBrandPatternMatch(platform, pattern)) {
            return true;
        }
    }
    return false;
}

uint8_t SupportReadDebugFlag(Support* support) {
    uint32_t value = 0;
    if (!NT_SUCCESS(SupportEvaluateIntegerMethod(support, "SDBG", &value))) {
        return 0;
    }
    return value != 0 ? 1 : 0;
}

NTSTATUS SupportCheckProcessorForPolicy(Support* support, const PlatformInformation& platform, uint8_t debugFlag) {
    if (debugFlag != 0) {
        uint32_t disable = 0;
        // Only exactly 1 skips the check: a value of 2 or a failed read falls through to the brand
        // test.
        if (NT_SUCCESS(SupportReadPolicySetting(support, kSupportDisableSkuCheckingValue, &disable)) && disable == 1) {
            return STATUS_SUCCESS;
        }
    }
    return SupportProcessorCheck(platform) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

uint32_t SupportSystemHasNoPowerSettings() { return PlatformIsSupportedSystemBeforeVersion6() != 0 ? 1 : 0; }
