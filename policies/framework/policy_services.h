// The policy services: everything a policy may do, reached through the 496-byte table the policy
// manager hands to every policy's Create. Each service takes the manager handle (the device
// context) first. All of them run on the worker thread only, except posting and cancelling a
// policy work item, which a policy's own callbacks may do from any thread.
#pragma once

#include <cstdint>

#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"

// Fills the table: size 496, version 0x600, each service in its slot, the unassigned slots null.
void PolicyServicesBuildTable(PolicyServicesTable* table);

// The services, in table order.
NTSTATUS PolicyServiceGetPlatformInformation(PVOID manager, PVOID platformInformation);
NTSTATUS PolicyServiceReadPolicySetting(PVOID manager, uint32_t policy, PCWSTR valueName, uint32_t* value);
NTSTATUS PolicyServiceWritePolicySetting(PVOID manager, uint32_t policy, PCWSTR valueName, uint32_t value);
NTSTATUS PolicyServiceReadPolicyString(PVOID manager, uint32_t policy, PCWSTR valueName, PWSTR buffer,
                                       uint32_t bufferBytes);
NTSTATUS PolicyServicePostPolicyWorkItem(PVOID manager, uint32_t policy, uint32_t participantIndex, uint32_t eventCode,
                                         uint32_t value, uint64_t argument, uint32_t delayMs, uint32_t* workItemId);
NTSTATUS PolicyServiceCancelPolicyWorkItem(PVOID manager, uint32_t policy, uint32_t workItemId);
NTSTATUS PolicyServiceSetIoctlGroup(PVOID manager, uint32_t policy, uint32_t group);
NTSTATUS PolicyServiceClearIoctlGroup(PVOID manager, uint32_t policy, uint32_t ignored);
NTSTATUS PolicyServiceRegisterAcpiNotification(PVOID manager, uint32_t policy, uint32_t notifyCode);
NTSTATUS PolicyServiceUnregisterAcpiNotification(PVOID manager, uint32_t policy, uint32_t notifyCode);
NTSTATUS PolicyServiceEvaluateAcpiMethod(PVOID manager, PVOID input, uint32_t inputSize, PVOID output,
                                         uint32_t outputSize);
NTSTATUS PolicyServiceRegisterParticipantEvent(PVOID manager, uint32_t policy, uint32_t eventType);
NTSTATUS PolicyServiceUnregisterParticipantEvent(PVOID manager, uint32_t policy, uint32_t eventType);

NTSTATUS PolicyServiceParticipantPassThrough(PVOID manager, uint32_t participantIndex, PVOID buffer);
NTSTATUS PolicyServiceGetParticipantProperties(PVOID manager, uint32_t participantIndex, PVOID buffer);
NTSTATUS PolicyServiceGetDomainDescriptors(PVOID manager, uint32_t participantIndex, PVOID buffer);
NTSTATUS PolicyServiceGetTemperature(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                     uint32_t maximumAgeMs, PVOID buffer);
NTSTATUS PolicyServiceGetTemperatureThresholds(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                               uint32_t maximumAgeMs, PVOID buffer);
NTSTATUS PolicyServiceSetTemperatureThresholds(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                               PVOID request, uint32_t policy);
NTSTATUS PolicyServiceSetPowerControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID request,
                                      uint32_t policy);
NTSTATUS PolicyServiceSetPerformanceControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                            uint32_t index, uint32_t policy);
NTSTATUS PolicyServiceSetActiveControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, uint32_t value,
                                       uint32_t policy);
NTSTATUS PolicyServiceSetCoreControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID request,
                                     uint32_t policy);
NTSTATUS PolicyServiceSetConfigTdpControl(PVOID manager, uint32_t participantIndex, uint32_t domainIndex,
                                          uint32_t index, uint32_t policy);
NTSTATUS PolicyServiceGetSpecificInfo(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID buffer);
NTSTATUS PolicyServiceSetSpecificInfo(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, PVOID buffer);
// The other fifteen domain getters are reached through the table only.
