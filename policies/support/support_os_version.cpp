/*
 * Passes the version question to the platform layer and returns its answer unchanged.
 */
#include "policies/support/support_os_version.h"

#include "platform/os_version.h"

uint32_t SupportIsSystemBeforeVersion6() { return PlatformIsSupportedSystemBeforeVersion6(); }
