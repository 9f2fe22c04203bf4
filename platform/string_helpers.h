// Text helpers: a search with a one-character wildcard, the bounded wide-string copy and the
// wide-to-ANSI conversion.
#pragma once

#include "os/ntdef.h"
#include "os/ntstatus.h"

// TRUE when pattern occurs in text; a '.' in the pattern matches any one character, every other
// character must be equal (case-sensitive). A pattern longer than the text never matches.
BOOLEAN PlatformPatternSearch(PCSTR text, PCSTR pattern);

// Copies source into a destination of destinationBytes bytes with the semantics of
// RtlStringCbCopyW: the destination is always terminated and a cut copy is STATUS_BUFFER_OVERFLOW.
NTSTATUS PlatformBoundedWideCopy(PWSTR destination, size_t destinationBytes, PCWSTR source);
// As PlatformBoundedWideCopy, reading at most sourceBytes bytes of a source that need not be
// terminated (a counted string's buffer).
NTSTATUS PlatformBoundedWideCopyCounted(PWSTR destination, size_t destinationBytes, PCWSTR source,
                                        size_t sourceBytes);

// Converts a terminated wide string into a destination of destinationBytes bytes, as
// RtlUnicodeStringToAnsiString does without allocating; its status is returned.
NTSTATUS PlatformWideToAnsi(PCWSTR source, PSTR destination, size_t destinationBytes);
