// Per-GUID settings: DWORD and string values in the subkey named by a GUID's text under the
// device's hardware registry key.
#pragma once

#include "os/ntdef.h"
#include "os/wdf.h"

// Characters of the buffer a GUID's text is formatted into.
inline constexpr size_t kPlatformGuidTextChars = 100;

// Formats the GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hexadecimal) into a
// destination of destinationBytes bytes; the formatter's status is returned.
NTSTATUS PlatformFormatGuid(const GUID* guid, PWSTR destination, size_t destinationBytes);

NTSTATUS PlatformReadGuidDwordSetting(WDFDEVICE device, const GUID* guid, PCWSTR valueName, ULONG* value);
NTSTATUS PlatformWriteGuidDwordSetting(WDFDEVICE device, const GUID* guid, PCWSTR valueName, ULONG value);
// Copies the string value into the destination, always terminated; a cut copy is
// STATUS_BUFFER_OVERFLOW.
NTSTATUS PlatformReadGuidStringSetting(WDFDEVICE device, const GUID* guid, PCWSTR valueName, PWSTR destination,
                                       size_t destinationBytes);
