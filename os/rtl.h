// The run-time library's string routines as the manager uses them: counted UTF-16 strings, the
// safe string functions (sizes in bytes, destination always terminated, cut output reported as
// STATUS_BUFFER_OVERFLOW) and the formatter behind the policies' status texts.
#pragma once

#include <cstdarg>

#include "os/ntdef.h"
#include "os/ntstatus.h"

// The largest character count the safe string functions accept.
inline constexpr size_t NTSTRSAFE_MAX_CCH = 2147483647;

// Flags of the extended safe string functions; only 0 is supported here.
inline constexpr ULONG STRSAFE_IGNORE_NULLS = 0x00000100;
inline constexpr ULONG STRSAFE_FILL_BEHIND_NULL = 0x00000200;
inline constexpr ULONG STRSAFE_FILL_ON_FAILURE = 0x00000400;
inline constexpr ULONG STRSAFE_NULL_ON_FAILURE = 0x00000800;
inline constexpr ULONG STRSAFE_NO_TRUNCATION = 0x00001000;

// Counted strings.
// Points destination at source (null gives an empty string); Length excludes the terminator.
void RtlInitUnicodeString(PUNICODE_STRING destinationString, PCWSTR sourceString);
// Copies min(source Length, destination MaximumLength) bytes and terminates when there is room;
// a null source gives Length 0.
void RtlCopyUnicodeString(PUNICODE_STRING destinationString, PCUNICODE_STRING sourceString);
// < 0, 0 or > 0 as string1 sorts before, equal to or after string2; ASCII letters fold when
// caseInSensitive is TRUE.
LONG RtlCompareUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING string1, PCUNICODE_STRING string2, BOOLEAN caseInSensitive);
// Converts into the caller's buffer (allocateDestinationString must be FALSE). Characters outside
// ASCII become '?'. Text that does not fit MaximumLength - 1 bytes is cut, terminated and
// reported as STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destinationString, PCUNICODE_STRING sourceString,
                                      BOOLEAN allocateDestinationString);

// Safe string functions.
NTSTATUS RtlStringCbCopyW(PWSTR destination, size_t cbDestination, PCWSTR source);
// Copies at most cbToCopy bytes (whole characters) of source, stopping early at its terminator.
NTSTATUS RtlStringCbCopyNW(PWSTR destination, size_t cbDestination, PCWSTR source, size_t cbToCopy);
// The length in bytes without the terminator; STATUS_INVALID_PARAMETER when no terminator lies
// within cbMax bytes.
NTSTATUS RtlStringCbLengthW(PCWSTR string, size_t cbMax, size_t* cbLength);

// The formatter. Conversions: %s (wide string), %S and %hs (narrow string), %ls and %ws (wide),
// %c (wide character), %C (narrow character), %d %i %u %x %X %o %p; length modifiers h, l (32-bit,
// as the platform's long), ll, I64, I32, I and z; flags '-' '0' '+' ' ' '#'; width and precision
// (digits or '*'). "%%" writes '%'; '%' before any other character writes that character.
NTSTATUS RtlStringCbPrintfW(PWSTR destination, size_t cbDestination, PCWSTR format, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR destination, size_t cbDestination, PCWSTR format, va_list arguments);
// As RtlStringCbPrintfW; *destinationEnd receives the terminator's address and *cbRemaining the
// bytes from it to the end of the buffer (the terminator's included).
NTSTATUS RtlStringCbPrintfExW(PWSTR destination, size_t cbDestination, PWSTR* destinationEnd, size_t* cbRemaining,
                              ULONG flags, PCWSTR format, ...);
NTSTATUS RtlStringCbVPrintfExW(PWSTR destination, size_t cbDestination, PWSTR* destinationEnd, size_t* cbRemaining,
                               ULONG flags, PCWSTR format, va_list arguments);
