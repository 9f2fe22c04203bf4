// The device I/O control codes of the manager and the IOCTL groups that route them: the one home of
// every code user mode can send. Requests of a policy's group go to the policy that set that group;
// the others are answered by the participant registry and the policy manager.
#pragma once

#include <cstdint>

// The IOCTL group of a control code: bits 4 to 10 of its function number.
constexpr uint32_t IoctlGroup(uint32_t controlCode) { return (controlCode >> 6) & 127u; }

inline constexpr uint32_t kIoctlGroupCount = 128;

// Group 1, the Critical policy: the critical service's three requests, all without buffers.
inline constexpr uint32_t kIoctlGroupCritical = 1;
inline constexpr uint32_t IOCTL_PLYRA_CRITICAL_SERVICE_STARTED = 0x222040;
inline constexpr uint32_t IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED = 0x222044;
inline constexpr uint32_t IOCTL_PLYRA_CRITICAL_SERVICE_RESET = 0x222048;

// Group 4, the LPM policy: the LPM service and the user-mode library.
inline constexpr uint32_t kIoctlGroupLpm = 4;
inline constexpr uint32_t IOCTL_PLYRA_LPM_SERVICE_STARTED = 0x222100;
inline constexpr uint32_t IOCTL_PLYRA_LPM_SERVICE_STOPPED = 0x222104;
inline constexpr uint32_t IOCTL_PLYRA_LPM_GET_APPLICATION_LIST = 0x222108;
inline constexpr uint32_t IOCTL_PLYRA_LPM_SELECT_APPLICATION = 0x22210C;
inline constexpr uint32_t IOCTL_PLYRA_LPM_GET_CURRENT_MODE = 0x222110;
inline constexpr uint32_t IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE = 0x222114;
inline constexpr uint32_t IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION = 0x222118;

// Group 5, the ConfigTDP policy.
inline constexpr uint32_t kIoctlGroupConfigTdp = 5;
inline constexpr uint32_t IOCTL_PLYRA_CONFIGTDP_GET_LEVEL = 0x222140;
inline constexpr uint32_t IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL = 0x222144;
inline constexpr uint32_t IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET = 0x222148;
inline constexpr uint32_t IOCTL_PLYRA_CONFIGTDP_RESERVED = 0x22214C;

// Answered by the participant registry: the number of participants and one participant's snapshot.
inline constexpr uint32_t IOCTL_PLYRA_PARTICIPANT_COUNT = 0x223000;
inline constexpr uint32_t IOCTL_PLYRA_PARTICIPANT_SNAPSHOT = 0x223004;
// Answered by the policy manager: is a policy GUID in the firmware's supported-policy list.
inline constexpr uint32_t IOCTL_PLYRA_IS_POLICY_LISTED = 0x223400;

// Whether requests of this group are routed to the policy that serves it.
constexpr bool IoctlGroupIsPolicyGroup(uint32_t group) {
    return group == kIoctlGroupCritical || group == kIoctlGroupLpm || group == kIoctlGroupConfigTdp;
}
