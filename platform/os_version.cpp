/*
 * Sorts the running system by its version numbers into supported, version 6 and up, or supported
 * but older. The version is asked for anew in each test, and a system that does not answer gets 0.
 */
#include "platform/os_version.h"

#include "os/system.h"

namespace {

// The reported version; false (and nothing supported) when the system does not answer.
bool readVersion(ULONG* major, ULONG* minor) {
    RTL_OSVERSIONINFOW info{};
    // RtlGetVersion tells from the size which form of the structure it is given, so it must be set
    // first.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!NT_SUCCESS(RtlGetVersion(&info))) {
        return false;
    }
    *major = info.dwMajorVersion;
    *minor = info.dwMinorVersion;
    return true;
}

}  // namespace

ULONG PlatformIsSupportedSystem() {
    ULONG major = 0;
    ULONG minor = 0;
    if (!readVersion(&major, &minor)) {
        return 0;
    }
    return major >= 6 || (major == 5 && minor != 0) ? 1 : 0;
}

ULONG PlatformIsVersion6OrLater() {
    ULONG major = 0;
    ULONG minor = 0;
    if (!readVersion(&major, &minor)) {
        return 0;
    }
    return major >= 6 ? 1 : 0;
}

ULONG PlatformIsSupportedSystemBeforeVersion6() {
    return PlatformIsSupportedSystem() == 1 && PlatformIsVersion6OrLater() == 0 ? 1 : 0;
}
