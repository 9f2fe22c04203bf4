// The Cooling policy: tells the platform's thermal participants which cooling preference is in
// force, through the cooling-policy object _SCP: a mode (0 on AC power, 1 on battery), an
// acoustic limit and a power limit. The mode follows the operating system's power-source
// callback "\Callback\PowerState", the two limits follow two power settings. Whenever one of the
// three changes, a participant becomes available or the policy is enabled, the three values go to
// every tracked participant.
//
// The two operating-system callbacks run on the system's threads, outside the worker and without
// the policy's lock: each only stores one u32 and queues a policy event; the values are read and
// sent on the worker thread when that event is handled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// Fills the Cooling policy's interface table: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600.
NTSTATUS CoolingPolicyFillTable(PolicyInterfaceTable* table);

inline constexpr char16_t kCoolingPolicyName[] = u"Cooling Policy";

inline constexpr GUID GUID_COOLING_POWER_LIMIT_SETTING = {
    0x4A44B800, 0x4F72, 0x11DC, {0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
inline constexpr GUID GUID_COOLING_ACOUSTIC_LIMIT_SETTING = {
    0x63C39116, 0x4F72, 0x11DC, {0x83, 0x14, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

// The policy events the callbacks queue to the policy itself.
inline constexpr uint32_t kCoolingPowerSourceChanged = 0xF0000001;
inline constexpr uint32_t kCoolingLimitChanged = 0xF0000002;

inline constexpr uint32_t kCoolingModeAc = 0;
inline constexpr uint32_t kCoolingModeBattery = 1;

// _SCP, sent with Set specific info to one domain. Pool tag " SCP".
struct CoolingScpRequest {
    uint32_t size;  // 20
    uint32_t name;  // "_SCP"
    uint32_t mode;
    uint32_t acousticLimit;
    uint32_t powerLimit;
};
static_assert(sizeof(CoolingScpRequest) == 20 && offsetof(CoolingScpRequest, mode) == 8 &&
              offsetof(CoolingScpRequest, acousticLimit) == 12 && offsetof(CoolingScpRequest, powerLimit) == 16);

// The policy instance. Non-paged pool, tag " POL", zero-filled. mode, acousticLimit and
// powerLimit are written by the operating system's callbacks on their threads and read on the
// worker and the status query's thread: single u32 stores and loads, made atomically.
struct CoolingPolicy {
    Support* support;
    uint32_t mode;           // 0 on AC power, 1 on battery
    uint32_t acousticLimit;  // starts at 1
    uint32_t powerLimit;     // starts at 1
    uint32_t tracked[kMaxParticipants];
    uint32_t noPowerSettings;  // 1 on versions 5.1 and 5.2: the power settings are not registered
    PVOID powerStateRegistration;
    PVOID powerLimitRegistration;
    PVOID acousticLimitRegistration;
    SupportOsc osc;
};

// The u32 a power-setting callback carries: STATUS_INVALID_PARAMETER unless the value is present
// and exactly four bytes long.
NTSTATUS CoolingPowerSettingValue(const void* value, ULONG valueLength, uint32_t* setting);
