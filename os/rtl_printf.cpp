// The safe string formatter: printf-style formatting into a wide buffer given in bytes. The whole
// output is formatted first, then as much of it as fits is copied, so a cut output is always the
// beginning of the full one and the destination stays terminated.
#include <cstdint>
#include <string>

#include "os/rtl.h"

namespace {

enum class Length { Default, Char, Short, Long, LongLong, Size };

// One parsed conversion specification. A width of 0 sets no minimum. hasPrecision is kept apart
// from precision because an explicit 0 differs from none: "%.0d" prints nothing for the value 0,
// while "%d" prints "0".
struct Field {
    bool left = false;
    bool zero = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    Length length = Length::Default;
    bool narrow = false;  // h: narrow character or string
    bool wide = false;    // l or w: wide character or string
};

void pad(std::u16string& out, size_t count, char16_t fill) { out.append(count, fill); }

// Pads with spaces only. Zero fill is done earlier, in appendNumber, so the '0' flag has no effect
// on strings and characters. The width is a minimum: a longer body is never cut.
void appendField(std::u16string& out, const Field& field, const std::u16string& body) {
    size_t fill = field.width > body.size() ? field.width - body.size() : 0;
    if (!field.left) {
        pad(out, fill, u' ');
    }
    out += body;
    if (field.left) {
        pad(out, fill, u' ');
    }
}

// Builds the number in a fixed order: digits, precision zeros, sign or base prefix, then zero fill
// up to the width. Each later step measures what the earlier ones produced, so the order matters.
void appendNumber(std::u16string& out, const Field& field, uint64_t magnitude, bool negative, bool isSigned,
                  unsigned base, bool upper) {
    const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string digits;
    // Yields the lowest digit first, hence the insertion at the front. A magnitude of 0 leaves
    // digits empty and is settled by the next test.
    for (uint64_t v = magnitude; v != 0; v /= base) {
        digits.insert(digits.begin(), static_cast<char16_t>(digitsOf[v % base]));
    }
    if (magnitude == 0 && !(field.hasPrecision && field.precision == 0)) {
        digits = u"0";
    }
    // For integers the precision is a minimum digit count: 7 under "%.3d" becomes "007".
    if (field.hasPrecision && digits.size() < field.precision) {
        digits.insert(0, field.precision - digits.size(), u'0');
    }
    std::u16string prefix;
    if (negative) {
        prefix = u"-";
    } else if (isSigned && field.plus) {
        prefix = u"+";
    } else if (isSigned && field.space) {
        prefix = u" ";
    }
    // Zero never takes a base prefix. In octal the '#' flag only guarantees a leading zero, so 8
    // gives "010", but digits that precision has already zero-padded get no further one.
    if (field.alternate && magnitude != 0) {
        if (base == 16) {
            prefix += upper ? u"0X" : u"0x";
        } else if (base == 8 && (digits.empty() || digits[0] != u'0')) {
            digits.insert(digits.begin(), u'0');
        }
    }
    size_t used = prefix.size() + digits.size();
    // The zeros go between the prefix and the digits: -42 under "%06d" has used = 3, gets three
    // zeros and prints "-00042". Left alignment or an explicit precision turns this fill off,
    // leaving appendField to pad with spaces.
    if (field.zero && !field.left && !field.hasPrecision && field.width > used) {
        digits.insert(0, field.width - used, u'0');
    }
    appendField(out, field, prefix + digits);
}

template <class Char>
std::u16string stringBody(const Char* text, const Field& field) {
    // A null pointer prints as "(null)" and still obeys the precision: "%.3s" gives "(nu".
    if (text == nullptr) {
        std::u16string null = u"(null)";
        return field.hasPrecision && field.precision < null.size() ? null.substr(0, field.precision) : null;
    }
    std::u16string body;
    for (size_t i = 0; text[i] != 0 && (!field.hasPrecision || i < field.precision); ++i) {
        // Widening through the unsigned type prevents sign extension: a narrow byte 0xE9 becomes
        // 0x00E9 rather than 0xFFE9 where char is signed.
        body += static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(text[i]));
    }
    return body;
}

// Takes the list by reference so that the next conversion continues after this argument. Variadic
// calls promote char and short to int, so those are read at int size and then narrowed: 0x1FF
// under "%hhu" prints 255.
uint64_t readUnsigned(const Field& field, va_list& arguments) {
    switch (field.length) {
    case Length::Char: return static_cast<unsigned char>(va_arg(arguments, unsigned int));
    case Length::Short: return static_cast<unsigned short>(va_arg(arguments, unsigned int));
    case Length::LongLong: return va_arg(arguments, unsigned long long);
    case Length::Size: return va_arg(arguments, size_t);
    case Length::Default:
    case Length::Long: break;  // long is 32 bits on the platform the manager is written for
    }
    return va_arg(arguments, unsigned int);
}

// The signed twin of readUnsigned. Narrowing before widening to 64 bits restores the sign: 0xFFFF
// under "%hd" prints -1.
int64_t readSigned(const Field& field, va_list& arguments) {
    switch (field.length) {
    case Length::Char: return static_cast<signed char>(va_arg(arguments, int));
    case Length::Short: return static_cast<short>(va_arg(arguments, int));
    case Length::LongLong: return va_arg(arguments, long long);
    case Length::Size: return static_cast<int64_t>(va_arg(arguments, ptrdiff_t));
    case Length::Default:
    case Length::Long: break;
    }
    return va_arg(arguments, int);
}

// Advances the caller's pointer to the first non-digit. With no digits it returns 0 and moves
// nothing, so a missing width means 0 and "%.s" means precision 0.
size_t readCount(const char16_t*& p) {
    size_t value = 0;
    while (*p >= u'0' && *p <= u'9') {
        value = value * 10 + static_cast<size_t>(*p - u'0');
        ++p;
    }
    return value;
}

// Copies plain text and parses each '%' in the order flags, width, precision, length, conversion.
// Arguments are consumed in that same order, so a '*' width is taken before a '*' precision, and
// both before the value itself.
std::u16string format(PCWSTR formatText, va_list& arguments) {
    std::u16string out;
    const char16_t* p = formatText;
    while (*p != 0) {
        if (*p != u'%') {
            out += *p++;
            continue;
        }
        ++p;
        Field field;
        // Flags may come in any order and may repeat. A '0' here is a flag and not part of the
        // width, so "%08X" yields zero fill and width 8.
        for (;; ++p) {
            if (*p == u'-') {
                field.left = true;
            } else if (*p == u'0') {
                field.zero = true;
            } else if (*p == u'+') {
                field.plus = true;
            } else if (*p == u' ') {
                field.space = true;
            } else if (*p == u'#') {
                field.alternate = true;
            } else {
                break;
            }
        }
        if (*p == u'*') {
            int width = va_arg(arguments, int);
            // A negative '*' width means left alignment in its absolute value: -8 acts like "%-8".
            // Negating in 64 bits keeps the smallest int representable.
            if (width < 0) {
                field.left = true;
                field.width = static_cast<size_t>(-static_cast<int64_t>(width));
            } else {
                field.width = static_cast<size_t>(width);
            }
            ++p;
        } else {
            field.width = readCount(p);
        }
        if (*p == u'.') {
            ++p;
            field.hasPrecision = true;
            if (*p == u'*') {
                int precision = va_arg(arguments, int);
                // A negative '*' precision counts as if none had been given.
                field.hasPrecision = precision >= 0;
                field.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
                ++p;
            } else {
                field.precision = readCount(p);
            }
        }
        if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            field.length = Length::LongLong;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            field.length = Length::Long;
            p += 3;
        } else if (p[0] == u'I' || p[0] == u'z') {
            field.length = Length::Size;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            field.length = Length::LongLong;
            p += 2;
        } else if (p[0] == u'l' || p[0] == u'w') {
            field.length = Length::Long;
            field.wide = true;
            ++p;
        } else if (p[0] == u'h' && p[1] == u'h') {
            field.length = Length::Char;
            field.narrow = true;
            p += 2;
        } else if (p[0] == u'h') {
            field.length = Length::Short;
            field.narrow = true;
            ++p;
        }
        char16_t conversion = *p;
        // The format ended inside a conversion. The unfinished part is dropped, and stopping here
        // keeps p from stepping past the terminator.
        if (conversion == 0) {
            break;
        }
        ++p;
        switch (conversion) {
        case u'd':
        case u'i': {
            int64_t value = readSigned(field, arguments);
            // The subtraction is done in unsigned arithmetic, because negating the smallest 64-bit
            // value as signed would overflow; this way it yields 2^63.
            uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            appendNumber(out, field, magnitude, value < 0, true, 10, false);
            break;
        }
        case u'u': appendNumber(out, field, readUnsigned(field, arguments), false, false, 10, false); break;
        case u'x': appendNumber(out, field, readUnsigned(field, arguments), false, false, 16, false); break;
        case u'X': appendNumber(out, field, readUnsigned(field, arguments), false, false, 16, true); break;
        case u'o': appendNumber(out, field, readUnsigned(field, arguments), false, false, 8, false); break;
        case u'p': {
            // Works on a copy with the precision fixed at two hex digits per pointer byte, so
            // leading zeros always show and null prints as all zeros. With 8-byte pointers 0x1234
            // prints as 0000000000001234.
            Field pointer = field;
            pointer.hasPrecision = true;
            pointer.precision = sizeof(void*) * 2;
            auto value = reinterpret_cast<uintptr_t>(va_arg(arguments, void*));
            appendNumber(out, pointer, value, false, false, 16, true);
            break;
        }
        case u'c':
        case u'C': {
            // Lowercase is wide unless h is given; uppercase is narrow unless l or w is given. The
            // same rule picks the pointer type for strings below, where a wrong choice would
            // misread the caller's text.
            bool narrow = conversion == u'c' ? field.narrow : !field.wide;
            int value = va_arg(arguments, int);
            char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(value)) : static_cast<char16_t>(value);
            appendField(out, field, std::u16string(1, c));
            break;
        }
        case u's':
        case u'S': {
            bool narrow = conversion == u's' ? field.narrow : !field.wide;
            if (narrow) {
                appendField(out, field, stringBody(va_arg(arguments, const char*), field));
            } else {
                appendField(out, field, stringBody(va_arg(arguments, const char16_t*), field));
            }
            break;
        }
        // No argument is read here, and any flags or width parsed before the character are
        // ignored.
        default:
            // "%%" and a '%' before anything that is no conversion write the character itself.
            out += conversion;
            break;
        }
    }
    return out;
}

}  // namespace

NTSTATUS RtlStringCbVPrintfExW(PWSTR destination, size_t cbDestination, PWSTR* destinationEnd, size_t* cbRemaining,
                               ULONG flags, PCWSTR formatText, va_list arguments) {
    // An odd trailing byte cannot hold a character, so it is left out of cch.
    size_t cch = cbDestination / sizeof(WCHAR);
    // These failures return before anything is written, so the destination and both output
    // parameters keep their old contents.
    if (destination == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH || flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (formatText == nullptr) {
        destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    va_list copy;
    // format needs a real va_list object to bind its reference to; where va_list is an array type,
    // the parameter has decayed to a pointer. The copy also leaves the caller's list unadvanced.
    va_copy(copy, arguments);
    std::u16string text = format(formatText, copy);
    va_end(copy);

    // One slot is kept for the terminator. With cch = 4, "abc" fits, while "abcd" is cut to "abc"
    // and reported as STATUS_BUFFER_OVERFLOW.
    size_t written = text.size() < cch ? text.size() : cch - 1;
    text.copy(destination, written);
    destination[written] = 0;
    if (destinationEnd != nullptr) {
        *destinationEnd = destination + written;
    }
    // Adds back the odd byte dropped from cch: 11 bytes give cch = 5, and with 3 characters
    // written (5 - 3) * 2 + 1 = 5 bytes remain.
    if (cbRemaining != nullptr) {
        *cbRemaining = (cch - written) * sizeof(WCHAR) + cbDestination % sizeof(WCHAR);
    }
    return written < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfExW(PWSTR destination, size_t cbDestination, PWSTR* destinationEnd, size_t* cbRemaining,
                              ULONG flags, PCWSTR formatText, ...) {
    va_list arguments;
    va_start(arguments, formatText);
    NTSTATUS status =
        RtlStringCbVPrintfExW(destination, cbDestination, destinationEnd, cbRemaining, flags, formatText, arguments);
    va_end(arguments);
    return status;
}

NTSTATUS RtlStringCbVPrintfW(PWSTR destination, size_t cbDestination, PCWSTR formatText, va_list arguments) {
    return RtlStringCbVPrintfExW(destination, cbDestination, nullptr, nullptr, 0, formatText, arguments);
}

NTSTATUS RtlStringCbPrintfW(PWSTR destination, size_t cbDestination, PCWSTR formatText, ...) {
    va_list arguments;
    va_start(arguments, formatText);
    // Goes straight to the va_list form, since a variadic function cannot forward its "..." to
    // another one.
    NTSTATUS status = RtlStringCbVPrintfExW(destination, cbDestination, nullptr, nullptr, 0, formatText, arguments);
    va_end(arguments);
    return status;
}
