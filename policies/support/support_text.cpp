/*
 * Turns temperatures and flags into text, copies policy names and checks a policy's interface
 * table. The functions keep no state; the temperature text is returned by value, so there is no
 * buffer to free.
 */
#include "include/plyra/units.h"
#include "platform/string_helpers.h"
#include "policies/support/policy_entry_points.h"
#include "policies/support/status_text.h"

PCWSTR SupportFlagText(uint32_t value) { return value != 0 ? u"TRUE" : u"FALSE"; }

// 3032 gives 300 tenths and "30.0"; 2727 gives -5 tenths and "-0.5". The sign is kept apart from
// the digits, as a whole part of 0 could not carry it. kNone prints as 0.0.
SupportCelsiusText SupportTenthsCelsiusText(uint32_t tenthsKelvin, uint32_t wholeWidth) {
    SupportCelsiusText result{};
    const int64_t tenths = tenthsKelvin == kNone ? 0 : TenthsCelsius(tenthsKelvin);
    const uint64_t magnitude = static_cast<uint64_t>(tenths < 0 ? -tenths : tenths);
    // The whole part with its sign, written backwards, then padded to the width.
    WCHAR whole[24];
    size_t length = 0;
    uint64_t rest = magnitude / 10;
    // Runs at least once, so that a zero whole part still gets its digit.
    do {
        whole[length++] = static_cast<WCHAR>(u'0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (tenths < 0) {
        whole[length++] = u'-';
    }
    const size_t capacity = sizeof(result.text) / sizeof(result.text[0]);
    size_t out = 0;
    // The width covers the whole part and its sign only: width 5 puts three spaces before "30.0".
    for (size_t pad = length; pad < wholeWidth && out + 4 < capacity; ++pad) {
        result.text[out++] = u' ';
    }
    while (length > 0) {
        result.text[out++] = whole[--length];
    }
    result.text[out++] = u'.';
    result.text[out++] = static_cast<WCHAR>(u'0' + magnitude % 10);
    result.text[out] = 0;
    return result;
}

// Truncates toward zero: 3039 gives 30, and 2727 gives 0.
int32_t SupportWholeCelsius(uint32_t tenthsKelvin) {
    if (tenthsKelvin == kNone) {
        return 0;
    }
    // Any u32 less 2732, divided by 10, fits an i32.
    return static_cast<int32_t>(TenthsCelsius(tenthsKelvin) / 10);
}

NTSTATUS SupportCopyPolicyName(const char16_t* name, uint32_t bufferSize, PWSTR buffer) {
    return PlatformBoundedWideCopy(buffer, bufferSize, name);
}

// A larger table is accepted, but the version must match exactly.
bool plyra::support::PolicyTableAcceptable(const PolicyInterfaceTable* table) {
    return table != nullptr && table->size >= kPolicyInterfaceTableSize && table->version == kPolicyTableVersion;
}
