// The LPM configuration from the registry: one standard mode entry and up to 20 application
// entries, each a group of values named "<mode key>\<value name>", with their defaults and
// clamps; the package power limit text, which may give different limits for different processor
// models; and the configuration id that user mode quotes when it selects an application.
#pragma once

#include <cstdint>

#include "os/ntdef.h"
#include "policies/lpm/lpm_policy.h"

inline constexpr uint32_t kLpmMaxApplicationEntries = 20;
// Characters of a package power limit pattern or number.
inline constexpr uint32_t kLpmMaxPowerLimitToken = 99;

// The rules of the DWORD values; present is false when the value is missing or cannot be read.
uint32_t LpmApplicationEntryCount(bool present, uint32_t value);        // 0 when missing, at most 20
uint32_t LpmOffLiningMode(bool present, uint32_t value);                // 0, 1 or 2; else 2
uint32_t LpmPercentageActiveLogicalProcessors(bool present, uint32_t value);  // 1 to 100; 1 when missing or 0
uint32_t LpmCpuTargetFrequency(bool present, uint32_t value);           // 800 MHz when missing
uint32_t LpmUseTStateThrottling(bool present, uint32_t value);          // 1 only for 1
uint32_t LpmGfxTargetFrequency(bool present, uint32_t value);           // 100 MHz when missing

// The package power limit of a single-byte text: entries separated by ";", each a plain number or
// a brand pattern in double quotes, a colon and a number; the first plain number, or the first
// number whose pattern matches the processor brand, is the limit in mW. Trailing spaces are
// ignored. STATUS_UNSUCCESSFUL for an empty or malformed text, a token longer than 99
// characters, a limit of 0 or one that does not fit 32 bits, and a text with no number taken.
NTSTATUS LpmParsePackagePowerLimitText(const char* text, const PlatformInformation& platform, uint32_t* limit);
// The same for the registry's wide text: converted first into its own buffer (tag " SKU").
NTSTATUS LpmParsePackagePowerLimit(PCWSTR text, const PlatformInformation& platform, uint32_t* limit);

// Builds a new configuration from the registry (under the configuration lock), its id taken from
// the instance's counter. An entry that cannot be read stays invalid; that is not an error.
// STATUS_INSUFFICIENT_RESOURCES when the block cannot be allocated; *configuration is null then.
NTSTATUS LpmReadConfiguration(LpmPolicy* policy, LpmConfiguration** configuration);
// Frees every application name and the block. Null is ignored.
void LpmFreeConfiguration(LpmConfiguration* configuration);
// The calculated performance state indexes of every entry become 0xFFFFFFFF (the calculated number
// of active logical processors is kept).
void LpmForgetCalculatedValues(LpmConfiguration* configuration);
