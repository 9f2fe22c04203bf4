// The LPM configuration: registry values read through the policy services (in the LPM policy's
// own settings key), their defaults and clamps, and the package power limit syntax.
#include "policies/lpm/lpm_configuration.h"

#include <cstring>

#include "os/ntstatus.h"
#include "os/pool.h"
#include "os/rtl.h"
#include "policies/lpm/lpm_internal.h"
#include "policies/support/support_processor.h"

namespace {

// A block must be freed with the tag it was allocated with, so the allocation and its matching
// free share one of these constants.
constexpr ULONG kConfigurationTag = PoolTag("CONF");
constexpr ULONG kApplicationNameTag = PoolTag("APNM");
constexpr ULONG kSkuTextTag = PoolTag(" SKU");

constexpr uint32_t kDefaultOffLiningMode = 2;
constexpr uint32_t kDefaultCpuTargetFrequency = 800;
constexpr uint32_t kDefaultGfxTargetFrequency = 100;
constexpr uint32_t kMaxPercentage = 100;

// The characters of a formatted value name ("AppSpecificMode0019\CpuPercentageActive...").
constexpr size_t kValueNameChars = 128;
// The longest key is "AppSpecificMode0019", 19 characters and a terminator, as at most 20
// application entries are read.
constexpr size_t kModeKeyChars = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads digits [begin, end) as a decimal number; false for none, 0, or more than 32 bits.
bool ReadLimit(const char* begin, const char* end, uint32_t* limit) {
    // The range check after every digit keeps value within 32 bits before the next multiplication,
    // so the 64-bit sum cannot overflow however many digits follow. "4294967295" is accepted and
    // "4294967296" is refused at its last digit.
    uint64_t value = 0;
    for (const char* p = begin; p < end; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    if (value == 0) {
        return false;
    }
    *limit = static_cast<uint32_t>(value);
    return true;
}

// A DWORD value of a mode entry: "<mode key>\<value name>". A name that cannot be formatted is a
// failure of the entry (false); a missing value sets *present to false.
bool ReadEntryDword(LpmPolicy* policy, PCWSTR modeKey, PCWSTR valueName, bool* present, uint32_t* value) {
    WCHAR name[kValueNameChars];
    if (!NT_SUCCESS(RtlStringCbPrintfW(name, sizeof name, u"%s\\%s", modeKey, valueName))) {
        return false;
    }
    *value = 0;
    *present = NT_SUCCESS(SupportReadPolicySetting(policy->support, name, value));
    return true;
}

// False means only that the value name could not be formatted. The outcome of the read itself
// comes back in *status, so the caller must check both.
bool ReadEntryString(LpmPolicy* policy, PCWSTR modeKey, PCWSTR valueName, NTSTATUS* status,
                     WCHAR (&text)[kSupportPolicyStringChars]) {
    WCHAR name[kValueNameChars];
    if (!NT_SUCCESS(RtlStringCbPrintfW(name, sizeof name, u"%s\\%s", modeKey, valueName))) {
        return false;
    }
    // Leaves an empty, terminated string in text if the read writes nothing.
    text[0] = 0;
    *status = SupportReadPolicyString(policy->support, name, text);
    return true;
}

// Frees the name before zeroing, since zeroing first would lose the only pointer to it. The entry
// must be zeroed or filled beforehand, because applicationName is read. Afterwards valid is 0, and
// clearing it again does no harm.
void ClearEntry(LpmModeEntry* entry) {
    if (entry->applicationName != nullptr) {
        ExFreePoolWithTag(entry->applicationName, kApplicationNameTag);
    }
    RtlZeroMemory(entry, sizeof *entry);
}

// The "AppName" of an application entry, 1 to 254 characters, in its own allocation.
bool ReadApplicationName(LpmPolicy* policy, PCWSTR modeKey, LpmModeEntry* entry) {
    WCHAR text[kSupportPolicyStringChars];
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (!ReadEntryString(policy, modeKey, u"AppName", &status, text) || status != STATUS_SUCCESS) {
        return false;  // missing, unreadable or longer than 254 characters
    }
    size_t bytes = 0;
    // The length excludes the terminator, so 0 means an empty name, which is refused like a
    // missing one. The allocation below adds one WCHAR for the terminator.
    if (!NT_SUCCESS(RtlStringCbLengthW(text, sizeof text, &bytes)) || bytes == 0) {
        return false;
    }
    auto* name = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes + sizeof(WCHAR), kApplicationNameTag));
    if (name == nullptr) {
        return false;
    }
    std::memcpy(name, text, bytes);
    name[bytes / sizeof(WCHAR)] = 0;
    entry->applicationName = name;
    return true;
}

// Reads one mode entry; an entry that cannot be read stays invalid (zeroed).
void ReadEntry(LpmPolicy* policy, PCWSTR modeKey, bool application, LpmModeEntry* entry) {
    // Zeroing comes first so that ClearEntry on a failure path finds a null name instead of stray
    // memory.
    RtlZeroMemory(entry, sizeof *entry);
    if (application && !ReadApplicationName(policy, modeKey, entry)) {
        ClearEntry(entry);
        return;
    }
    bool present = false;
    uint32_t value = 0;
    bool formatted = ReadEntryDword(policy, modeKey, u"CpuOffLiningMode", &present, &value);
    entry->cpuOffLiningMode = LpmOffLiningMode(present, value);
    // Once one name fails to format, the remaining reads are skipped and the fields below are set
    // from leftover values. That does not matter, because the entry is then cleared as a whole.
    formatted = formatted && ReadEntryDword(policy, modeKey, u"CpuPercentageActiveLogicalProcessors", &present, &value);
    entry->cpuPercentageActiveLogicalProcessors = LpmPercentageActiveLogicalProcessors(present, value);
    formatted = formatted && ReadEntryDword(policy, modeKey, u"CpuTargetFrequency", &present, &value);
    entry->cpuTargetFrequency = LpmCpuTargetFrequency(present, value);
    formatted = formatted && ReadEntryDword(policy, modeKey, u"CpuUseTStateThrottling", &present, &value);
    entry->cpuUseTStateThrottling = LpmUseTStateThrottling(present, value);
    formatted = formatted && ReadEntryDword(policy, modeKey, u"GfxTargetFrequency", &present, &value);
    entry->gfxTargetFrequency = LpmGfxTargetFrequency(present, value);
    if (!formatted) {
        ClearEntry(entry);
        return;
    }
    // kNone marks the calculated fields as not worked out yet; the apply steps fill them in when
    // the entry is first used.
    entry->cpuCalculatedNumActiveLogicalProcessors = kNone;
    entry->cpuCalculatedPerformanceStateIndex = kNone;
    entry->gfxCalculatedPerformanceStateIndex = kNone;

    entry->packagePowerLimit = kNone;
    WCHAR text[kSupportPolicyStringChars];
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    uint32_t limit = kNone;
    // A missing or malformed power limit does not invalidate the entry. It keeps kNone, so the
    // entry's other settings still apply with no package power limit.
    if (ReadEntryString(policy, modeKey, u"PackagePowerLimit", &status, text) && status == STATUS_SUCCESS &&
        NT_SUCCESS(LpmParsePackagePowerLimit(text, policy->platform, &limit))) {
        entry->packagePowerLimit = limit;
    }
    // Set last, so an entry that left by an earlier return stays at 0 and ApplyEntry refuses it.
    entry->valid = 1;
}

}  // namespace

uint32_t LpmApplicationEntryCount(bool present, uint32_t value) {
    if (!present) {
        return 0;
    }
    // The cap also bounds the size of the block that LpmReadConfiguration allocates.
    return value > kLpmMaxApplicationEntries ? kLpmMaxApplicationEntries : value;
}

uint32_t LpmOffLiningMode(bool present, uint32_t value) {
    // Values of 3 and above fall back to the default instead of being clamped. An explicit 0 is
    // kept, and makes the core control step request every logical processor.
    return present && value < 3 ? value : kDefaultOffLiningMode;
}

uint32_t LpmPercentageActiveLogicalProcessors(bool present, uint32_t value) {
    if (!present || value == 0) {
        return 1;
    }
    return value > kMaxPercentage ? kMaxPercentage : value;
}

// A present value is not clamped. A target of 0 is met by any frequency, so the search then
// returns the last entry that the throttling rule allows.
uint32_t LpmCpuTargetFrequency(bool present, uint32_t value) { return present ? value : kDefaultCpuTargetFrequency; }

uint32_t LpmUseTStateThrottling(bool present, uint32_t value) { return present && value == 1 ? 1 : 0; }

uint32_t LpmGfxTargetFrequency(bool present, uint32_t value) { return present ? value : kDefaultGfxTargetFrequency; }

// Scans the entries from left to right and stops at the first that counts, so order matters. With
// "A":15000;20000 a processor matching A gets 15000 and others get 20000; with the plain number
// first, 20000 is taken for all of them. Malformed text after the entry taken goes unnoticed,
// while malformed text before it fails the call.
NTSTATUS LpmParsePackagePowerLimitText(const char* text, const PlatformInformation& platform, uint32_t* limit) {
    if (text == nullptr || limit == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t length = std::strlen(text);
    // Only spaces at the very end are dropped. A space before a number or a separator is neither a
    // digit nor ";" and makes the text malformed.
    while (length > 0 && text[length - 1] == ' ') {
        --length;
    }
    if (length == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        bool counts = true;  // a plain number counts; a patterned one only when its pattern matches
        if (*p == '"') {
            const char* pattern = ++p;
            while (p < end && *p != '"') {
                ++p;
            }
            // Reaching the end here means the closing quote is missing. The length test must come
            // before the copy, which has room for 99 characters and a terminator.
            if (p == end || static_cast<size_t>(p - pattern) > kLpmMaxPowerLimitToken) {
                return STATUS_UNSUCCESSFUL;
            }
            // Zero-filled, so the copied pattern is terminated without a separate step.
            char copy[kLpmMaxPowerLimitToken + 1] = {};
            std::memcpy(copy, pattern, static_cast<size_t>(p - pattern));
            ++p;  // the closing quote
            if (p == end || *p != ':') {
                return STATUS_UNSUCCESSFUL;
            }
            ++p;
            counts = SupportBrandPatternMatch(platform, copy);
        } else if (!IsDigit(*p)) {
            return STATUS_UNSUCCESSFUL;
        }
        const char* digits = p;
        while (p < end && IsDigit(*p)) {
            ++p;
        }
        // This check applies to entries whose pattern did not match as well, so a bad number in a
        // skipped entry still fails the whole text.
        if (static_cast<size_t>(p - digits) > kLpmMaxPowerLimitToken || (p < end && *p != ';')) {
            return STATUS_UNSUCCESSFUL;
        }
        // The entry ends here. The first number taken ends the scan; the rest is not read.
        if (counts) {
            // An empty number, 0 or one beyond 32 bits fails the call here; the scan does not go
            // on to a later entry.
            return ReadLimit(digits, p, limit) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
        if (p < end) {
            ++p;  // the separator
        }
    }
    // Reached when every entry had a pattern and none matched, including a text that ends with a
    // separator.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS LpmParsePackagePowerLimit(PCWSTR text, const PlatformInformation& platform, uint32_t* limit) {
    if (text == nullptr || limit == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t bytes = 0;
    if (!NT_SUCCESS(RtlStringCbLengthW(text, kSupportPolicyStringBytes, &bytes))) {
        return STATUS_UNSUCCESSFUL;  // not terminated
    }
    const size_t characters = bytes / sizeof(WCHAR);
    // One byte per character plus room for the terminator. If the conversion needs more bytes than
    // this, it fails and the text is rejected.
    const size_t size = characters + 2;
    auto* narrow = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, size, kSkuTextTag));
    if (narrow == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(narrow, size);
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, text);
    ANSI_STRING destination{0, static_cast<USHORT>(size), narrow};
    // FALSE makes the conversion write into narrow instead of allocating a buffer of its own, so
    // one free below is enough on both outcomes.
    NTSTATUS status = RtlUnicodeStringToAnsiString(&destination, &source, FALSE);
    if (NT_SUCCESS(status)) {
        status = LpmParsePackagePowerLimitText(narrow, platform, limit);
    }
    ExFreePoolWithTag(narrow, kSkuTextTag);
    return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Builds the block without installing it: the caller owns the result, puts it in the policy and
// frees the old one. ReloadConfiguration calls this with the lock already held, which the
// recursive mutex allows.
NTSTATUS LpmReadConfiguration(LpmPolicy* policy, LpmConfiguration** configuration) {
    *configuration = nullptr;
    plyra::lpm::ConfigurationLock lock(policy);
    uint32_t requested = 0;
    const bool present = NT_SUCCESS(SupportReadPolicySetting(policy->support, u"NumAppSpecificEntries", &requested));
    const uint32_t count = LpmApplicationEntryCount(present, requested);
    // The fixed part and the application entries share one block, so a single free releases them;
    // the names are separate allocations.
    const size_t size = sizeof(LpmConfiguration) + size_t{count} * sizeof(LpmModeEntry);
    auto* created = static_cast<LpmConfiguration*>(ExAllocatePoolWithTag(NonPagedPool, size, kConfigurationTag));
    if (created == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(created, size);
    // The id is taken only after the allocation succeeded, so a failed read uses none up.
    // SelectApplication compares it with the id the caller quotes, to refuse a selection made from
    // an older list.
    created->configurationId = policy->configurationIdCounter;
    // The counter goes back to 0 instead of reaching 0xFFFFFFFF.
    policy->configurationIdCounter = policy->configurationIdCounter + 1 == kNone ? 0 : policy->configurationIdCounter + 1;
    created->applicationCount = count;
    created->standardCount = 1;
    ReadEntry(policy, u"StandardMode", false, &created->standard);
    for (uint32_t i = 0; i < count; ++i) {
        WCHAR modeKey[kModeKeyChars];
        LpmModeEntry* entry = LpmApplicationEntry(created, i);
        // The entry's position follows the key number, and an unreadable entry keeps its place as
        // an invalid one, so the indexes of later entries do not shift.
        if (NT_SUCCESS(RtlStringCbPrintfW(modeKey, sizeof modeKey, u"AppSpecificMode%04d", static_cast<int>(i)))) {
            ReadEntry(policy, modeKey, true, entry);
        }
    }
    *configuration = created;
    return STATUS_SUCCESS;
}

// The entries lie inside the block, so their names have to be freed before the block is.
void LpmFreeConfiguration(LpmConfiguration* configuration) {
    if (configuration == nullptr) {
        return;
    }
    ClearEntry(&configuration->standard);
    for (uint32_t i = 0; i < configuration->applicationCount; ++i) {
        ClearEntry(LpmApplicationEntry(configuration, i));
    }
    ExFreePoolWithTag(configuration, kConfigurationTag);
}

// Makes the next ApplyPerformance call search the performance set again, as an index stored
// earlier may not suit a changed set.
void LpmForgetCalculatedValues(LpmConfiguration* configuration) {
    if (configuration == nullptr) {
        return;
    }
    auto forget = [](LpmModeEntry* entry) {
        if (entry->valid == 0) {
            return;  // an invalid entry keeps every field 0
        }
        entry->cpuCalculatedPerformanceStateIndex = kNone;
        entry->gfxCalculatedPerformanceStateIndex = kNone;
    };
    forget(&configuration->standard);
    for (uint32_t i = 0; i < configuration->applicationCount; ++i) {
        forget(LpmApplicationEntry(configuration, i));
    }
}
