// The ConfigTDP policy: chooses the configurable-TDP level of every participant with a config TDP
// domain (in practice the processor). Three requestors name a level index: the user-mode power
// engine through the QUVO power setting, a user-mode requester through device I/O control (shown
// as "WMI" in the status text) and the platform (the first value of the domain's config TDP
// capabilities). The policy requests the highest of the three, a higher index being the more
// restrictive level. When the processor's power or performance control capabilities change
// afterwards (as they do when the level changes), it re-bases the processor's power limits and
// performance limit on the new capabilities.
//
// The manager reaches the policy only through its interface table; the policy reaches the manager
// only through the policy support library. The QUVO callback runs on a thread of the operating
// system without the policy's lock: it stores one level and queues a policy event.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// Fills the ConfigTDP policy's interface table: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600.
NTSTATUS ConfigTdpPolicyFillTable(PolicyInterfaceTable* table);

inline constexpr char16_t kConfigTdpPolicyName[] = u"ConfigTDP Policy";

// The policy event queued whenever a requested level changed.
inline constexpr uint32_t kConfigTdpLevelChangedEvent = 0xF0000002;

// The QUVO power setting the user-mode power engine writes: a u32 level index.
// {07029CD8-4664-4698-95D8-43B2E9666596}
inline constexpr GUID GUID_CONFIGTDP_QUVO_SETTING = {
    0x07029CD8, 0x4664, 0x4698, {0x95, 0xD8, 0x43, 0xB2, 0xE9, 0x66, 0x65, 0x96}};

// The policy instance. Non-paged pool, tag " POL", zero-filled.
struct ConfigTdpPolicy {
    Support* support;
    PVOID quvoRegistration;                 // the QUVO power-setting callback; null when none
    uint32_t noPowerSettings;               // 1 on a system without power settings (5.1, 5.2)
    uint32_t tracked[kMaxParticipants];     // 1 for each participant with a config TDP domain
    uint32_t participantsControlled;
    // The QUVO callback writes quvoRequestedLevel and reads setLevel and quvoInputOff from its own
    // thread: these three are read and written atomically.
    uint32_t quvoRequestedLevel;
    uint32_t wmiRequestedLevel;
    uint32_t platformRequestedLevel;
    uint32_t setLevel;                      // the level index last requested from the participants
    uint32_t controlSetHeaderValue;         // third header word of the last tracked control set
    uint32_t levelCount;                    // entries of that control set
    uint32_t quvoInputOff;                  // 1 once the QUVO input is no longer used
    SupportOsc osc;
    uint32_t debugFlag;
};
static_assert(offsetof(ConfigTdpPolicy, quvoRegistration) == 8 && offsetof(ConfigTdpPolicy, tracked) == 20);
static_assert(offsetof(ConfigTdpPolicy, participantsControlled) == 100);
static_assert(offsetof(ConfigTdpPolicy, quvoInputOff) == 128 && offsetof(ConfigTdpPolicy, osc) == 132);
static_assert(offsetof(ConfigTdpPolicy, debugFlag) == 136);
