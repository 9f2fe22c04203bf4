// Setting controls: each setter records a policy's request with the domain's arbitrator and, when
// the combined request changed, sends it to the participant driver and makes the readings it
// affects stale. Plus the four calls that reach the driver without caching or arbitration. Every
// operation holds the participant lock throughout; the policy handle is below 10.
//
// A combination that did not reach the driver (its control set could not be read) or that the
// driver refused is not in force: the arbitrator keeps the combination last accepted, so the next
// request that produces the refused one is sent.
#pragma once

#include <cstdint>

#include "include/plyra/domain_data.h"
#include "os/ntdef.h"

struct Participant;

// Thresholds are always sent, changed or not.
NTSTATUS ParticipantSetTemperatureThresholds(Participant* participant, uint32_t domainIndex, const void* thresholdSet,
                                             uint32_t policy);
NTSTATUS ParticipantSetPowerControl(Participant* participant, uint32_t domainIndex, const void* powerLimitRequest,
                                    uint32_t policy);
NTSTATUS ParticipantSetPerformanceControl(Participant* participant, uint32_t domainIndex, uint32_t index,
                                          uint32_t policy);
// An index into the active control set, or a percentage on a fine-grained domain.
NTSTATUS ParticipantSetActiveControl(Participant* participant, uint32_t domainIndex, uint32_t value, uint32_t policy);
NTSTATUS ParticipantSetCoreControl(Participant* participant, uint32_t domainIndex, const CoreControlRequest* request,
                                   uint32_t policy);
NTSTATUS ParticipantSetConfigTdpControl(Participant* participant, uint32_t domainIndex, uint32_t index,
                                        uint32_t policy);

NTSTATUS ParticipantDriverPassThrough(Participant* participant, void* buffer);
// Domain index 0xFFFFFFFF names the participant as a whole.
NTSTATUS ParticipantGetSpecificInfo(Participant* participant, uint32_t domainIndex, void* buffer);
NTSTATUS ParticipantSetSpecificInfo(Participant* participant, uint32_t domainIndex, void* buffer);
NTSTATUS ParticipantGetText(Participant* participant, uint32_t* size, PWSTR buffer);
