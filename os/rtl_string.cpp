// Counted strings, the safe copy and length functions and the UTF-16 to ANSI conversion.
#include <algorithm>

#include "os/rtl.h"

namespace {

constexpr size_t kMaxUnicodeBytes = 0xFFFC;  // the largest even Length that leaves room for a terminator

char16_t upcase(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Copies at most maxChars characters of source into a destination of cch characters; the
// destination is always terminated. STATUS_BUFFER_OVERFLOW when source had more to give.
NTSTATUS copyBounded(PWSTR destination, size_t cch, PCWSTR source, size_t maxChars) {
    size_t i = 0;
    // The first test reserves the terminator's slot, so cch must be at least 1. The maxChars test
    // comes before the read of source[i], so a source without terminator is not read beyond
    // maxChars.
    while (i + 1 < cch && i < maxChars && source[i] != 0) {
        destination[i] = source[i];
        ++i;
    }
    destination[i] = 0;
    // Only running out of room counts as a cut; reaching maxChars does not. With cch = 4, "abc"
    // stops at its terminator and succeeds, while "abcd" stops at i = 3 with 'd' left over.
    bool cut = i + 1 == cch && i < maxChars && source[i] != 0;
    return cut ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // namespace

// Copies no text: Buffer aliases the source, which must outlive the counted string and must not be
// written through it if it is constant.
void RtlInitUnicodeString(PUNICODE_STRING destinationString, PCWSTR sourceString) {
    destinationString->Buffer = const_cast<PWSTR>(sourceString);
    if (sourceString == nullptr) {
        destinationString->Length = 0;
        destinationString->MaximumLength = 0;
        return;
    }
    size_t chars = 0;
    // Stops at 0x7FFE characters, or 0xFFFC bytes, so MaximumLength is at most 0xFFFE and still
    // fits a USHORT. A longer source is shortened without any report.
    while (sourceString[chars] != 0 && chars * sizeof(WCHAR) < kMaxUnicodeBytes) {
        ++chars;
    }
    size_t bytes = std::min(chars * sizeof(WCHAR), kMaxUnicodeBytes);
    destinationString->Length = static_cast<USHORT>(bytes);
    destinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlCopyUnicodeString(PUNICODE_STRING destinationString, PCUNICODE_STRING sourceString) {
    if (sourceString == nullptr || sourceString->Buffer == nullptr) {
        destinationString->Length = 0;
        return;
    }
    // Whole characters only, so the terminator below never lands past MaximumLength.
    size_t bytes = std::min<size_t>(sourceString->Length, destinationString->MaximumLength) & ~size_t{1};
    std::copy_n(sourceString->Buffer, bytes / sizeof(WCHAR), destinationString->Buffer);
    destinationString->Length = static_cast<USHORT>(bytes);
    // A copy that fills the buffer stays unterminated: 6 bytes into a MaximumLength of 6 leave no
    // room. Readers must go by Length.
    if (bytes + sizeof(WCHAR) <= destinationString->MaximumLength) {
        destinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// The first differing character gives the result as a difference: "abc" against "ABD" with folding
// is 'C' - 'D' = -1. If one string is a prefix of the other, the difference of their byte lengths
// decides.
LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive) {
    size_t chars1 = string1->Length / sizeof(WCHAR);
    size_t chars2 = string2->Length / sizeof(WCHAR);
    size_t common = std::min(chars1, chars2);
    for (size_t i = 0; i < common; ++i) {
        char16_t a = string1->Buffer[i];
        char16_t b = string2->Buffer[i];
        if (caseInSensitive) {
            a = upcase(a);
            b = upcase(b);
        }
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(string1->Length) - static_cast<LONG>(string2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive) {
    // Strings of different length cannot be equal, because folding never changes the length; this
    // skips the character loop.
    if (string1->Length != string2->Length) {
        return FALSE;
    }
    return RtlCompareUnicodeString(string1, string2, caseInSensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destinationString, PCUNICODE_STRING sourceString,
                                      BOOLEAN allocateDestinationString) {
    // The manager always converts into its own buffer; allocation is not offered.
    if (destinationString == nullptr || sourceString == nullptr || allocateDestinationString != FALSE) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t chars = sourceString->Length / sizeof(WCHAR);
    if (chars != 0 && sourceString->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (destinationString->MaximumLength != 0 && destinationString->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Equality is already too long, since the terminator needs a byte: 4 characters into a
    // MaximumLength of 4 become 3 plus the terminator.
    if (chars >= destinationString->MaximumLength) {
        // Without room for even a terminator nothing is written and Length keeps its old value.
        // Returning here also keeps the subtraction below from wrapping.
        if (destinationString->MaximumLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        chars = destinationString->MaximumLength - 1u;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) {
        char16_t c = sourceString->Buffer[i];
        destinationString->Buffer[i] = c < 0x80 ? static_cast<CHAR>(c) : '?';
    }
    destinationString->Buffer[chars] = 0;
    destinationString->Length = static_cast<USHORT>(chars);
    return status;
}

NTSTATUS RtlStringCbCopyW(PWSTR destination, size_t cbDestination, PCWSTR source) {
    size_t cch = cbDestination / sizeof(WCHAR);
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null source is an error, yet the destination is still left as a valid empty string.
    if (source == nullptr) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return copyBounded(destination, cch, source, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyNW(PWSTR destination, size_t cbDestination, PCWSTR source, size_t cbToCopy) {
    size_t cch = cbDestination / sizeof(WCHAR);
    size_t cchToCopy = cbToCopy / sizeof(WCHAR);
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    if (source == nullptr || cchToCopy > NTSTRSAFE_MAX_CCH) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // Hitting the caller's limit is a success: cbToCopy = 5 rounds down to 2 characters, so "abc"
    // gives "ab" with STATUS_SUCCESS if the destination has room.
    return copyBounded(destination, cch, source, cchToCopy);
}

NTSTATUS RtlStringCbLengthW(PCWSTR string, size_t cbMax, size_t* cbLength) {
    // Cleared first, so that each failure below reports length 0.
    if (cbLength != nullptr) {
        *cbLength = 0;
    }
    size_t cchMax = cbMax / sizeof(WCHAR);
    if (string == nullptr || cchMax > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    // The terminator itself must lie within the limit: "abc" needs cbMax = 8 to return 6, and
    // fails with 6. A cbMax of 0 or 1 reads nothing and fails.
    for (size_t i = 0; i < cchMax; ++i) {
        if (string[i] == 0) {
            if (cbLength != nullptr) {
                *cbLength = i * sizeof(WCHAR);
            }
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}
