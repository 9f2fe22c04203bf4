// Operating-system version tests: which systems the manager runs on.
#pragma once

#include "os/ntdef.h"

// 1 for version 6 or later, or 5.x with a minor version other than 0; else 0.
ULONG PlatformIsSupportedSystem();
// 1 when the major version is 6 or more.
ULONG PlatformIsVersion6OrLater();
// 1 for a supported system older than version 6 (5.1 and 5.2).
ULONG PlatformIsSupportedSystemBeforeVersion6();
