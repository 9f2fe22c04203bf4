// The policies' status texts: formatted wide-character pieces appended to the caller's buffer with
// the semantics of RtlStringCbPrintfExW (each piece written at the current end, the text always
// terminated, a piece that does not fit cut and reported as STATUS_BUFFER_OVERFLOW). The first
// failing piece ends the text: later pieces are not written and its status is the text's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/ntdef.h"
#include "os/ntstatus.h"
#include "os/rtl.h"

class SupportStatusText {
public:
    SupportStatusText(PWSTR buffer, size_t bufferBytes) : end_(buffer), remaining_(bufferBytes) {}

    // Appends one piece unless an earlier one failed. The arguments are those of the format's
    // conversions (int, unsigned, wide strings).
    template <class... Arguments>
    SupportStatusText& Append(PCWSTR format, Arguments... arguments) {
        if (NT_SUCCESS(status_)) {
            status_ = RtlStringCbPrintfExW(end_, remaining_, &end_, &remaining_, 0, format, arguments...);
        }
        return *this;
    }

    NTSTATUS Status() const { return status_; }
    bool Failed() const { return !NT_SUCCESS(status_); }

private:
    PWSTR end_;
    size_t remaining_;
    NTSTATUS status_ = STATUS_SUCCESS;
};

// "TRUE" for a non-zero value, "FALSE" for 0.
PCWSTR SupportFlagText(uint32_t value);

// A temperature in tenths of a kelvin as degrees Celsius with one decimal, right-aligned so that
// the whole part fills at least wholeWidth characters: what "%<wholeWidth>d.%01d" prints for the
// whole degrees and the tenths, except that a temperature between -1.0 and 0.0 keeps its sign
// ("-0.5"). An absent value (0xFFFFFFFF) reads 0.0. Print it with %s.
struct SupportCelsiusText {
    WCHAR text[24];
};
SupportCelsiusText SupportTenthsCelsiusText(uint32_t tenthsKelvin, uint32_t wholeWidth);

// Whole degrees Celsius of a temperature in tenths of a kelvin, rounded toward zero, negative
// below 0.0; 0 for an absent value (0xFFFFFFFF). Print it with %d.
int32_t SupportWholeCelsius(uint32_t tenthsKelvin);
