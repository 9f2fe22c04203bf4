// The processor check of the LPM and ConfigTDP policies and what it rests on: the three brand
// patterns of the supported processors, the match of a pattern against the processor brand string
// of the platform information, the platform's debug switch "SDBG" and the registry value
// "DisableSkuChecking" that, with the debug switch on, lets a policy run on any processor.
#pragma once

#include <cstdint>

#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// The brand patterns of the supported processors: "." matches any one character, so each pattern
// names a range of model numbers ("Model 4. " is models 40 to 49; the trailing space keeps a
// three-digit model out). The default Machine's "Vexlo(R) Processor Model 42 @ 2.40GHz" matches
// the first.
inline constexpr const char* kSupportProcessorBrandPatterns[] = {"Model 4. ", "Model 5. ", "Model 6. "};
inline constexpr uint32_t kSupportProcessorBrandPatternCount = 3;

// The registry value (in the policy's own settings key) read only with the debug switch on: 1 skips
// the processor check.
inline constexpr char16_t kSupportDisableSkuCheckingValue[] = u"DisableSkuChecking";

// Whether the pattern occurs anywhere in the platform's processor brand string, read as
// single-byte text of at most 48 characters: "." matches any one character, every other character
// must be equal (case matters). A null or empty pattern never matches.
bool SupportBrandPatternMatch(const PlatformInformation& platform, const char* pattern);

// Whether the brand string matches at least one of the supported processors' patterns.
bool SupportProcessorCheck(const PlatformInformation& platform);

// The debug switch: 1 when the platform object "SDBG" evaluates to a non-zero integer, 0 when it
// is zero or cannot be evaluated.
uint8_t SupportReadDebugFlag(Support* support);

// The creation-time gate of a policy that runs only on supported processors: STATUS_SUCCESS when
// the debug switch is on and the policy's "DisableSkuChecking" reads as 1 (the check is skipped),
// or when the processor passes the check; otherwise STATUS_UNSUCCESSFUL.
NTSTATUS SupportCheckProcessorForPolicy(Support* support, const PlatformInformation& platform, uint8_t debugFlag);

// 1 on an operating system of version 5.1 or 5.2 (a supported system before version 6), which
// has no power-setting callbacks.
uint32_t SupportSystemHasNoPowerSettings();
