// Device I/O control group 4: the LPM service announcing itself, its application list and
// selection, the current mode, the user-mode library's mode, and a configuration reload. Input
// and output share the request's system buffer, which holds at least the larger of the two
// lengths.
#include <cstring>

#include "include/plyra/ioctl_codes.h"
#include "os/ntstatus.h"
#include "os/rtl.h"
#include "policies/lpm/lpm_apply.h"
#include "policies/lpm/lpm_configuration.h"
#include "policies/lpm/lpm_internal.h"

namespace plyra::lpm {
namespace {

// An application name in the list is shorter than this many characters, and formatted with a
// limit of this many bytes.
constexpr size_t kListNameChars = 100;
constexpr size_t kListNameBytes = 200;

// u32 needed size, u32 configuration id, u32 entry count, then the names.
struct ApplicationListHeader {
    uint32_t size;
    uint32_t configurationId;
    uint32_t count;
};
static_assert(sizeof(ApplicationListHeader) == 12);
// The list's size beyond its names: the header, the terminator and two bytes of the format's.
constexpr uint32_t kListFixedBytes = 16;

// u32 configuration id, u32 entry index.
struct SelectApplicationInput {
    uint32_t configurationId;
    uint32_t entryIndex;
};
static_assert(sizeof(SelectApplicationInput) == 8);

void ReturnNothing(IoctlDescriptor* descriptor) {
    if (descriptor->outputLength != nullptr) {
        *descriptor->outputLength = 0;
    }
}

NTSTATUS ServiceStopped(LpmPolicy* policy) {
    policy->serviceRunning = 0;
    {
        ConfigurationLock lock(policy);
        policy->applicationIndex = kNone;
    }
    // With no application, App Specific mode applies no limits.
    return CurrentMode(policy) == LpmModeAppSpecific ? LpmApplyMode(policy, LpmModeAppSpecific) : STATUS_SUCCESS;
}

NTSTATUS GetApplicationList(LpmPolicy* policy, IoctlDescriptor* descriptor) {
    ConfigurationLock lock(policy);
    const LpmConfiguration* configuration = policy->configuration;
    if (configuration == nullptr || descriptor->outputBuffer == nullptr || descriptor->outputLength == nullptr ||
        *descriptor->outputLength < sizeof(uint32_t)) {
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t needed = kListFixedBytes;
    for (uint32_t i = 0; i < configuration->applicationCount; ++i) {
        const WCHAR* name = LpmApplicationEntry(configuration, i)->applicationName;
        size_t bytes = 0;
        if (name == nullptr || !NT_SUCCESS(RtlStringCbLengthW(name, kListNameChars * sizeof(WCHAR), &bytes))) {
            return STATUS_UNSUCCESSFUL;  // an invalid entry, or a name of 100 characters or more
        }
        needed += static_cast<uint32_t>(bytes + sizeof(WCHAR));
    }
    std::memcpy(descriptor->outputBuffer, &needed, sizeof needed);
    if (*descriptor->outputLength < needed) {
        *descriptor->outputLength = sizeof(uint32_t);
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* output = static_cast<unsigned char*>(descriptor->outputBuffer);
    const ApplicationListHeader header{needed, configuration->configurationId, configuration->applicationCount};
    std::memcpy(output, &header, sizeof header);
    // The needed size counts two bytes past the text's terminator: every byte the request reports
    // is written, those as zeros, so that user mode never receives bytes the list did not set.
    std::memset(output + sizeof header, 0, needed - sizeof header);
    auto* text = reinterpret_cast<WCHAR*>(output + sizeof header);
    size_t remaining = needed - sizeof header;
    for (uint32_t i = 0; i < configuration->applicationCount; ++i) {
        WCHAR name[kListNameBytes / sizeof(WCHAR)];
        if (!NT_SUCCESS(RtlStringCbPrintfW(name, sizeof name, u"%s", LpmApplicationEntry(configuration, i)->applicationName))) {
            return STATUS_UNSUCCESSFUL;
        }
        PWSTR end = nullptr;
        if (!NT_SUCCESS(RtlStringCbPrintfExW(text, remaining, &end, &remaining, 0, u"%s,", name))) {
            return STATUS_UNSUCCESSFUL;
        }
        text = end;
    }
    *descriptor->outputLength = needed;
    return STATUS_SUCCESS;
}

NTSTATUS SelectApplication(LpmPolicy* policy, IoctlDescriptor* descriptor) {
    ConfigurationLock lock(policy);
    if (descriptor->inputBuffer == nullptr || descriptor->inputLength < sizeof(SelectApplicationInput) ||
        CurrentMode(policy) != LpmModeAppSpecific || policy->configuration == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    SelectApplicationInput input;
    std::memcpy(&input, descriptor->inputBuffer, sizeof input);
    if (input.configurationId != policy->configuration->configurationId) {
        return kLpmStaleConfiguration;  // the list the caller holds is out of date
    }
    if (input.entryIndex >= policy->configuration->applicationCount && input.entryIndex != kNone) {
        return STATUS_UNSUCCESSFUL;
    }
    policy->applicationIndex = input.entryIndex;
    return LpmApplyMode(policy, LpmModeAppSpecific);
}

NTSTATUS GetCurrentMode(LpmPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor->outputBuffer == nullptr || descriptor->outputLength == nullptr ||
        *descriptor->outputLength < sizeof(uint32_t)) {
        return STATUS_UNSUCCESSFUL;
    }
    const uint32_t mode = CurrentMode(policy);
    std::memcpy(descriptor->outputBuffer, &mode, sizeof mode);
    // Four bytes are returned, not whatever else the caller's buffer held.
    *descriptor->outputLength = sizeof mode;
    return STATUS_SUCCESS;
}

NTSTATUS DllRequestedMode(LpmPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor->inputBuffer == nullptr || descriptor->inputLength < sizeof(uint32_t)) {
        return STATUS_UNSUCCESSFUL;
    }
    uint32_t mode = 0;
    std::memcpy(&mode, descriptor->inputBuffer, sizeof mode);
    if (mode >= LpmModeCount) {
        return STATUS_UNSUCCESSFUL;
    }
    policy->requestedMode[LpmBossDll] = mode;
    NTSTATUS status = STATUS_SUCCESS;
    if (policy->dllSeen == 0) {
        policy->dllSeen = 1;
        status = ReadBoss(policy);
    }
    if (policy->boss == LpmBossDll) {
        LpmApplyMode(policy, mode);  // traced only
        status = SignalApplicationMode(policy);
    }
    return status;
}

NTSTATUS ReloadConfiguration(LpmPolicy* policy) {
    ConfigurationLock lock(policy);
    LpmConfiguration* reloaded = nullptr;
    NTSTATUS status = LpmReadConfiguration(policy, &reloaded);
    if (!NT_SUCCESS(status)) {
        return status;  // the old configuration and the selected application stay
    }
    LpmFreeConfiguration(policy->configuration);
    policy->configuration = reloaded;
    policy->applicationIndex = kNone;
    status = LpmApplyMode(policy, CurrentMode(policy));
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return SetNamedEvent(&policy->configUpdated, kLpmConfigUpdatedEventName);
}

}  // namespace

NTSTATUS IoctlReceived(LpmPolicy* policy, IoctlDescriptor* descriptor) {
    if (descriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    switch (descriptor->controlCode) {
    case IOCTL_PLYRA_LPM_SERVICE_STARTED:
        policy->serviceRunning = 1;
        status = SignalApplicationMode(policy);
        ReturnNothing(descriptor);
        break;
    case IOCTL_PLYRA_LPM_SERVICE_STOPPED:
        status = ServiceStopped(policy);
        ReturnNothing(descriptor);
        break;
    case IOCTL_PLYRA_LPM_GET_APPLICATION_LIST:
        status = GetApplicationList(policy, descriptor);
        break;
    case IOCTL_PLYRA_LPM_SELECT_APPLICATION:
        status = SelectApplication(policy, descriptor);
        ReturnNothing(descriptor);
        break;
    case IOCTL_PLYRA_LPM_GET_CURRENT_MODE:
        status = GetCurrentMode(policy, descriptor);
        break;
    case IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE:
        status = DllRequestedMode(policy, descriptor);
        ReturnNothing(descriptor);
        break;
    case IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION:
        status = ReloadConfiguration(policy);
        ReturnNothing(descriptor);
        break;
    default:
        status = STATUS_NOT_IMPLEMENTED;
        ReturnNothing(descriptor);
        break;
    }
    if (descriptor->statusBlock != nullptr) {
        descriptor->statusBlock->Status = status;
    }
    return status;
}

}  // namespace plyra::lpm
