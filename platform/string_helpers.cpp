/*
 * Searches narrow text by trying the pattern at successive start positions, and passes wide copies
 * and the ANSI conversion on to the Rtl string routines, whose statuses go back unchanged.
 */
#include "platform/string_helpers.h"

#include <cstring>

#include "os/rtl.h"

BOOLEAN PlatformPatternSearch(PCSTR text, PCSTR pattern) {
    if (text == nullptr || pattern == nullptr) {
        return FALSE;
    }
    size_t textLength = std::strlen(text);
    size_t patternLength = std::strlen(pattern);
    // The start test comes first so that the unsigned subtraction cannot wrap. For "abc" and "b.",
    // start 1 leaves 3 - 1 = 2 characters, just enough, and matches; an empty pattern matches at
    // start 0, even in empty text.
    for (size_t start = 0; start <= textLength && textLength - start >= patternLength; ++start) {
        size_t i = 0;
        while (i < patternLength && (pattern[i] == '.' || pattern[i] == text[start + i])) {
            ++i;
        }
        if (i == patternLength) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS PlatformBoundedWideCopy(PWSTR destination, size_t destinationBytes, PCWSTR source) {
    return RtlStringCbCopyW(destination, destinationBytes, source);
}

NTSTATUS PlatformBoundedWideCopyCounted(PWSTR destination, size_t destinationBytes, PCWSTR source,
                                        size_t sourceBytes) {
    return RtlStringCbCopyNW(destination, destinationBytes, source, sourceBytes);
}

NTSTATUS PlatformWideToAnsi(PCWSTR source, PSTR destination, size_t destinationBytes) {
    if (source == nullptr || destination == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING wide;
    RtlInitUnicodeString(&wide, source);
    ANSI_STRING ansi;
    ansi.Length = 0;
    // MaximumLength has 16 bits: without the cap a size of 0x10000 would be cut to 0.
    ansi.MaximumLength = static_cast<USHORT>(destinationBytes > 0xFFFF ? 0xFFFF : destinationBytes);
    ansi.Buffer = destination;
    return RtlUnicodeStringToAnsiString(&ansi, &wide, FALSE);
}
