// The WMI providers of the manager: one instance per loaded policy and per opened participant.
#pragma once

#include <cstdint>

#include "os/ntdef.h"
#include "os/wdf.h"

struct DEVICE_EXTENSION;
struct Participant;
struct Policy;

// Creates and registers the WMI instance of an opened participant.
NTSTATUS WmiCreateParticipantInstance(DEVICE_EXTENSION* deviceContext, uint32_t participantIndex,
                                      Participant* participant, WDFWMIINSTANCE* instance);
// Creates and registers the WMI instance of a loaded policy.
NTSTATUS WmiCreatePolicyInstance(DEVICE_EXTENSION* deviceContext, uint32_t policyHandle, Policy* policy,
                                 WDFWMIINSTANCE* instance);
// Deregisters an instance (the participant was destroyed or the policy unloaded).
void WmiDeregisterInstance(WDFWMIINSTANCE instance);

// {04925046-4D91-48EC-B519-4FCFC648F6BC}
inline constexpr GUID GUID_WMI_POLICY_CLASS = {0x04925046, 0x4D91, 0x48EC, {0xB5, 0x19, 0x4F, 0xCF, 0xC6, 0x48, 0xF6, 0xBC}};
// {7EC0C277-F055-4BB1-8050-B304094395C7}
inline constexpr GUID GUID_WMI_PARTICIPANT_CLASS = {
    0x7EC0C277, 0xF055, 0x4BB1, {0x80, 0x50, 0xB3, 0x04, 0x09, 0x43, 0x95, 0xC7}};
inline constexpr ULONG kWmiPolicyBlockSize = 2692;       // 2 + 128 + 2 + 2560
inline constexpr ULONG kWmiParticipantBlockSize = 2836;  // 16 + 2 + 256 + 2 + 2560

// A temperature field of the participant block (Temperature, Aux0, Aux1): tenths of a degree
// Celsius, (tenths of a kelvin - 2732); kWmiNoTemperature for no reading (0 or 0xFFFFFFFF). A
// reading whose difference exceeds the signed 32-bit field (from 0x80000AAC on) reads INT32_MAX.
inline constexpr int32_t kWmiNoTemperature = -10000;
int32_t WmiTenthsCelsius(uint32_t tenthsKelvin);

// Binds the MOF resource and creates both providers; a failure leaves the manager without WMI.
NTSTATUS PlyraWmiSetup(WDFDEVICE device);
NTSTATUS PlyraWmiPolicyQuery(WDFWMIINSTANCE instance, ULONG outBufferSize, PVOID outBuffer, PULONG bufferUsed);
NTSTATUS PlyraWmiParticipantQuery(WDFWMIINSTANCE instance, ULONG outBufferSize, PVOID outBuffer, PULONG bufferUsed);
