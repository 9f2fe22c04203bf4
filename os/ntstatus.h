// The standard status codes the manager and the Machine use, and their names for diagnostics
// and traces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/ntdef.h"

// The single source for both the constants below and the name table in ntstatus.cpp: a code added
// here appears in both. X supplies its own terminator, a semicolon or a comma, so entries have
// none between them. Order matters only to statusNames and to duplicate values, where statusName
// reports the earlier entry; the list need not be sorted. That is why an alias such as
// STATUS_WAIT_0 is defined apart: its value prints as STATUS_SUCCESS, and parseStatus does not
// know the alias by name.
#define PLYRA_STATUS_LIST(X)                          \
    X(STATUS_SUCCESS, 0x00000000)                     \
    X(STATUS_WAIT_1, 0x00000001)                      \
    X(STATUS_WAIT_2, 0x00000002)                      \
    X(STATUS_WAIT_3, 0x00000003)                      \
    X(STATUS_ABANDONED_WAIT_0, 0x00000080)            \
    X(STATUS_USER_APC, 0x000000C0)                    \
    X(STATUS_ALERTED, 0x00000101)                     \
    X(STATUS_TIMEOUT, 0x00000102)                     \
    X(STATUS_PENDING, 0x00000103)                     \
    X(STATUS_MORE_ENTRIES, 0x00000105)                \
    X(STATUS_OBJECT_NAME_EXISTS, 0x40000000)          \
    X(STATUS_BUFFER_OVERFLOW, 0x80000005)             \
    X(STATUS_DEVICE_BUSY, 0x80000011)                 \
    X(STATUS_NO_MORE_ENTRIES, 0x8000001A)             \
    X(STATUS_UNSUCCESSFUL, 0xC0000001)                \
    X(STATUS_NOT_IMPLEMENTED, 0xC0000002)             \
    X(STATUS_INFO_LENGTH_MISMATCH, 0xC0000004)        \
    X(STATUS_INVALID_HANDLE, 0xC0000008)              \
    X(STATUS_INVALID_PARAMETER, 0xC000000D)           \
    X(STATUS_NO_SUCH_DEVICE, 0xC000000E)              \
    X(STATUS_NO_SUCH_FILE, 0xC000000F)                \
    X(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010)      \
    X(STATUS_NO_MEMORY, 0xC0000017)                   \
    X(STATUS_ACCESS_DENIED, 0xC0000022)               \
    X(STATUS_BUFFER_TOO_SMALL, 0xC0000023)            \
    X(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024)        \
    X(STATUS_OBJECT_NAME_INVALID, 0xC0000033)         \
    X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034)       \
    X(STATUS_OBJECT_NAME_COLLISION, 0xC0000035)       \
    X(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A)       \
    X(STATUS_DELETE_PENDING, 0xC0000056)              \
    X(STATUS_DATA_ERROR, 0xC000003E)                  \
    X(STATUS_PRIVILEGE_NOT_HELD, 0xC0000061)          \
    X(STATUS_ARRAY_BOUNDS_EXCEEDED, 0xC000008C)       \
    X(STATUS_INTEGER_OVERFLOW, 0xC0000095)            \
    X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A)      \
    X(STATUS_DEVICE_NOT_READY, 0xC00000A3)            \
    X(STATUS_NOT_SUPPORTED, 0xC00000BB)               \
    X(STATUS_DEVICE_DOES_NOT_EXIST, 0xC00000C0)       \
    X(STATUS_INTERNAL_ERROR, 0xC00000E5)              \
    X(STATUS_CANCELLED, 0xC0000120)                   \
    X(STATUS_INVALID_DEVICE_STATE, 0xC0000184)        \
    X(STATUS_INVALID_BUFFER_SIZE, 0xC0000206)         \
    X(STATUS_NOT_FOUND, 0xC0000225)                   \
    X(STATUS_NOINTERFACE, 0xC00002B9)

// Goes through uint32_t so that the 32-bit pattern is kept when NTSTATUS, a signed type, takes it:
// 0xC0000001 becomes -1073741823. Codes from 0x80000000 up are therefore negative, while
// STATUS_TIMEOUT (0x00000102) stays positive and passes a test for status >= 0.
#define PLYRA_STATUS_CONSTANT(name, value) \
    inline constexpr NTSTATUS name = static_cast<NTSTATUS>(static_cast<uint32_t>(value));
// Expanded outside namespace os, so the constants are global names. It must precede STATUS_WAIT_0,
// which is initialized from STATUS_SUCCESS. Only the helper macro is undefined afterwards; the
// list stays defined because ntstatus.cpp expands it again.
PLYRA_STATUS_LIST(PLYRA_STATUS_CONSTANT)
#undef PLYRA_STATUS_CONSTANT

inline constexpr NTSTATUS STATUS_WAIT_0 = STATUS_SUCCESS;

namespace os {

// "STATUS_UNSUCCESSFUL" for a known code, else std::nullopt.
std::optional<std::string_view> statusName(NTSTATUS status);
// The name where it is known, else "0x" and eight hexadecimal digits.
std::string statusText(NTSTATUS status);
// A status name or a "0x..." number; std::nullopt when it is neither.
std::optional<NTSTATUS> parseStatus(std::string_view text);
// Every status name of the table above, in its order.
std::vector<std::string_view> statusNames();

}  // namespace os
