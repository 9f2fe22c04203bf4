// What the system tells about itself: its version and whether it was started in safe mode.
#pragma once

#include "os/ntdef.h"

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

// STATUS_INVALID_PARAMETER unless dwOSVersionInfoSize is sizeof(RTL_OSVERSIONINFOW).
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation);

// Non-zero when the system was started in safe mode; points into the current Machine.
extern PULONG InitSafeBootMode;
