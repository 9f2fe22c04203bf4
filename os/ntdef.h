// Basic types of the platform as the manager meets them at its boundary: status codes, integer
// names, UTF-16 strings, GUIDs and system time. Wide characters are UTF-16 (char16_t).
#pragma once

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using ULONG_PTR = uintptr_t;
using PULONG_PTR = ULONG_PTR*;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using CHAR = char;
using PVOID = void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using PULONG = ULONG*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = CHAR*;
using PCSTR = const CHAR*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KIRQL = UCHAR;
using KPROCESSOR_MODE = CHAR;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// The levels are ordered by value, so code may compare them with < and >.
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

inline constexpr KPROCESSOR_MODE KernelMode = 0;
inline constexpr KPROCESSOR_MODE UserMode = 1;

// Tests the sign bit alone, so informational codes pass and warnings fail: STATUS_PENDING
// (0x00000103) is a success, while STATUS_BUFFER_OVERFLOW (0x80000005) is negative and is not.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The top two bits hold the severity: 0x40000000 shifts down to 1, 0x80000011 to 2 and 0xC0000001
// to 3. The cast to unsigned keeps the shift from dragging the sign bit along, which would spoil
// the comparison.
constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<uint32_t>(status) >> 30) == 3; }

// Two views of the same 8 bytes. Only the high half is signed, so a QuadPart of -1 reads as
// LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
static_assert(sizeof(LARGE_INTEGER) == 8);

// Counted UTF-16 string; Length and MaximumLength are in bytes.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
// Holds on 64-bit targets only: two 2-byte lengths, 4 bytes of padding, then an 8-byte pointer.
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);

// Laid out like UNICODE_STRING, but over 8-bit characters, so the byte lengths are character
// counts too.
struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PSTR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
static_assert(sizeof(ANSI_STRING) == 16);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
static_assert(sizeof(GUID) == 16);

// Compares field by field because memcmp cannot be used in a constant expression.
constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

struct LUID {
    ULONG LowPart;
    LONG HighPart;
};

// Byte count of a string literal without its terminator, for UNICODE_STRING lengths.
template <size_t N>
constexpr USHORT WideLiteralBytes(const char16_t (&)[N]) {
    // N counts the terminator: u"abc" has N = 4 and gives 6 bytes. The result must fit in a
    // USHORT, so a literal can have at most 32767 characters.
    return static_cast<USHORT>((N - 1) * sizeof(char16_t));
}

// A UNICODE_STRING over a wide literal, as RTL_CONSTANT_STRING builds it.
#define RTL_CONSTANT_STRING(s) \
    UNICODE_STRING { WideLiteralBytes(s), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s) }

// The cast to void counts as a use, which silences unused-parameter warnings.
#define UNREFERENCED_PARAMETER(p) static_cast<void>(p)
