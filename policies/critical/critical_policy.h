// The Critical policy: the last line of thermal defence. For every participant that reports a
// temperature and accepts temperature thresholds it reads the two platform trip points (_HOT and
// _CRT), asks the participant for an alert at the lower of them, and when a participant's
// temperature reaches a trip point it signals a named notification event to the user-mode
// critical service: _HOT asks for hibernation, _CRT for a shutdown. The policy itself never
// powers anything down; without a running critical service it signals nothing.
//
// The manager reaches the policy only through its interface table; the policy reaches the manager
// only through the policy support library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/kernel.h"
#include "os/ntdef.h"
#include "policies/support/policy_support.h"

// Fills the Critical policy's interface table: STATUS_INVALID_PARAMETER, with the table left
// unchanged, for a table smaller than 88 bytes or of another version than 0x600.
NTSTATUS CriticalPolicyFillTable(PolicyInterfaceTable* table);

inline constexpr char16_t kCriticalPolicyName[] = u"Critical Policy";

// The named notification events the critical service waits on.
inline constexpr char16_t kCriticalHibernateEventName[] = u"\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemHibernate";
inline constexpr char16_t kCriticalShutdownEventName[] = u"\\BaseNamedObjects\\VexloPlyraPolicyCriticalSystemShutdown";

// Trip points of one tracked participant, tenths of a kelvin, kNone when the participant has no
// such object. Non-paged pool, tag "PART".
struct CriticalTripPoints {
    uint32_t hot;
    uint32_t crt;
};
static_assert(sizeof(CriticalTripPoints) == 8 && offsetof(CriticalTripPoints, crt) == 4);

// The policy instance. Non-paged pool, tag " POL", zero-filled.
struct CriticalPolicy {
    Support* support;
    CriticalTripPoints* tripPoints[kMaxParticipants];  // null when the participant is not tracked
    SupportOsc osc;
    uint32_t serviceRunning;
    uint32_t hibernateSignalled;  // latched until the service's reset request
    uint32_t shutdownSignalled;   // latched until the service's reset request
    // The named events once created: the handles stay open for the instance's life, so the
    // events outlive the moment they are set; Destroy closes them.
    HANDLE hibernateHandle;
    PKEVENT hibernateEvent;
    HANDLE shutdownHandle;
    PKEVENT shutdownEvent;
};
