// The LPM (low-power mode) policy: limits the processor participant to save power. A mode is 0
// Disabled (no limits), 1 Standard (the standard mode settings) or 2 App Specific (the settings
// of the application entry a user-mode LPM service selected). The settings come from the
// registry (lpm_configuration.h) and become four controls of the processor's package, CPU and
// graphics domains (lpm_apply.h).
//
// Three requestors may dictate the mode, and the boss says whose request counts: the firmware
// ("CLPM" 0 to 2 makes it the boss with that mode), a user-mode library (device I/O control), or
// the user-mode power engine (the QUVO power setting). "CLPM" 3 hands the choice to software:
// QUVO, unless the system has no power settings or the library has already sent a mode.
//
// The manager reaches the policy only through its interface table; the policy reaches the manager
// only through the policy support library. The QUVO callback runs on a thread of the operating
// system without the policy's lock: it only queues a policy event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/kernel.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// Fills the LPM policy's interface table: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600.
NTSTATUS LpmPolicyFillTable(PolicyInterfaceTable* table);

inline constexpr char16_t kLpmPolicyName[] = u"LPM Policy";

// The policy event of a changed QUVO mode; event data = the new mode.
inline constexpr uint32_t kLpmQuvoModeChangedEvent = 0xF0000001;
// The ACPI notification of a changed "CLPM".
inline constexpr uint32_t kLpmClpmChangedNotifyCode = 0x85;
// The private status that answers a stale configuration id.
inline constexpr NTSTATUS kLpmStaleConfiguration = static_cast<NTSTATUS>(0xE0010001);

// The QUVO power setting: a u32 mode 0 to 2. {B29C73E0-1A8B-46FD-B4AE-1CE5A3D6D871}
inline constexpr GUID GUID_LPM_QUVO_SETTING = {
    0xB29C73E0, 0x1A8B, 0x46FD, {0xB4, 0xAE, 0x1C, 0xE5, 0xA3, 0xD6, 0xD8, 0x71}};

// The named events of the LPM service.
inline constexpr char16_t kLpmAppModeOnEventName[] = u"\\BaseNamedObjects\\VexloPlyraPolicyLpmAppModeOn";
inline constexpr char16_t kLpmAppModeOffEventName[] = u"\\BaseNamedObjects\\VexloPlyraPolicyLpmAppModeOff";
inline constexpr char16_t kLpmConfigUpdatedEventName[] = u"\\BaseNamedObjects\\VexloPlyraPolicyLpmConfigUpdated";

enum LpmMode : uint32_t {
    LpmModeDisabled = 0,
    LpmModeStandard = 1,
    LpmModeAppSpecific = 2,
    LpmModeCount = 3,
};

enum LpmBoss : uint32_t {
    LpmBossBios = 0,
    LpmBossDll = 1,
    LpmBossQuvo = 2,
    LpmBossCount = 3,
};

// The boss rule for a "CLPM" value: 0 to 2 make the firmware the boss (with that mode); 3 makes
// QUVO the boss, or the user-mode library on a system without power settings or once the library
// has sent a mode. STATUS_UNSUCCESSFUL for a larger value (*boss is left alone).
NTSTATUS LpmDecideBoss(uint32_t clpm, bool noPowerSettings, bool dllSeen, uint32_t* boss);

// One mode entry: the standard mode's or an application's settings, with the values calculated
// from the processor's data once (0xFFFFFFFF until then).
struct LpmModeEntry {
    uint32_t valid;                          // 0: invalid, every other field 0
    WCHAR* applicationName;                  // "AppName", application entries only (tag "APNM")
    uint32_t cpuOffLiningMode;               // 0, 1 or 2
    uint32_t cpuPercentageActiveLogicalProcessors;
    uint32_t cpuCalculatedNumActiveLogicalProcessors;
    uint32_t cpuTargetFrequency;             // MHz
    uint32_t cpuUseTStateThrottling;         // 0 or 1
    uint32_t cpuCalculatedPerformanceStateIndex;
    uint32_t packagePowerLimit;              // mW, 0xFFFFFFFF for none
    uint32_t gfxTargetFrequency;             // MHz
    uint32_t gfxCalculatedPerformanceStateIndex;
};
static_assert(offsetof(LpmModeEntry, applicationName) == 8 && offsetof(LpmModeEntry, cpuOffLiningMode) == 16);
static_assert(offsetof(LpmModeEntry, packagePowerLimit) == 40 && offsetof(LpmModeEntry, gfxCalculatedPerformanceStateIndex) == 48);
static_assert(sizeof(LpmModeEntry) == 56);

// The LPM configuration: one allocation (tag "CONF"), the application entries following the
// standard entry.
struct LpmConfiguration {
    uint32_t configurationId;
    uint32_t applicationCount;  // at most 20
    uint32_t standardCount;     // always 1
    LpmModeEntry standard;
    // LpmModeEntry applications[applicationCount] follow (LpmApplicationEntry).
};
static_assert(offsetof(LpmConfiguration, standard) == 16 && sizeof(LpmConfiguration) == 72);

inline LpmModeEntry* LpmApplicationEntry(LpmConfiguration* configuration, uint32_t index) {
    return reinterpret_cast<LpmModeEntry*>(reinterpret_cast<unsigned char*>(configuration) + sizeof(LpmConfiguration) +
                                           size_t{index} * sizeof(LpmModeEntry));
}
inline const LpmModeEntry* LpmApplicationEntry(const LpmConfiguration* configuration, uint32_t index) {
    return LpmApplicationEntry(const_cast<LpmConfiguration*>(configuration), index);
}

// A named notification event, created (or opened) on its first signal and kept open for the
// instance's life, so that it outlives the moment it is set.
struct LpmNamedEvent {
    HANDLE handle;
    PKEVENT event;
};

// The policy instance. Non-paged pool, tag " POL", zero-filled.
struct LpmPolicy {
    Support* support;
    PlatformInformation platform;
    PVOID quvoRegistration;               // null when none
    uint32_t processorParticipant;        // 0xFFFFFFFF when none
    uint32_t packageDomain;               // 0xFFFFFFFF when none
    uint32_t cpuDomain;
    uint32_t gfxDomain;
    uint32_t serviceRunning;
    LpmConfiguration* configuration;
    KMUTEX configurationLock;             // guards the configuration and the application index
    uint32_t configurationIdCounter;
    uint32_t dllSeen;
    uint32_t boss;                        // LpmBoss
    uint32_t requestedMode[LpmBossCount]; // by boss
    uint32_t applicationIndex;            // 0xFFFFFFFF for none
    SupportOsc osc;
    uint8_t debugFlag;
    // The last QUVO mode the callback heard (0xFFFFFFFF: none), written on the callback's thread:
    // the value the system hands a new registration at once is taken when Create registers.
    uint32_t quvoHeard;
    LpmNamedEvent appModeOn;
    LpmNamedEvent appModeOff;
    LpmNamedEvent configUpdated;
};
