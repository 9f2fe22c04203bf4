// A small fake manager behind a policy services table: it answers the services the policy
// support library calls on behalf of the Critical policy (platform information, participant
// properties, domain descriptors, temperatures, Set temperature thresholds, Get specific info,
// ACPI evaluation of _OSC, event and IOCTL group registration) from plain test data and records
// what the policy asked for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "os/ntstatus.h"

namespace plyra::testing::critical {

struct FakeDomain {
    uint32_t capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    uint32_t temperature = 3000;  // tenths of a kelvin
    NTSTATUS setThresholdsStatus = STATUS_SUCCESS;
};

struct FakeParticipant {
    std::vector<FakeDomain> domains{FakeDomain{}};
    std::map<uint32_t, uint32_t> specificInfo;  // name -> value (_HOT, _CRT ...)
    NTSTATUS propertiesStatus = STATUS_SUCCESS;
    NTSTATUS domainsStatus = STATUS_SUCCESS;
};

// One Set temperature thresholds call as the manager received it.
struct ThresholdCall {
    uint32_t participant;
    uint32_t domain;
    uint32_t policy;
    uint32_t size;
    uint32_t reserved;
    uint32_t count;
    uint32_t kind;
    uint32_t temperature;
};

// One _OSC evaluation.
struct OscCall {
    GUID uuid;
    uint32_t capabilities;
};

class FakePolicyServices {
public:
    FakePolicyServices();

    // The table handed to Create; the manager handle is this object.
    const PolicyServicesTable* table() const { return &table_; }
    PolicyServicesTable* mutableTable() { return &table_; }
    PVOID handle() { return this; }

    std::map<uint32_t, FakeParticipant> participants;
    uint32_t processorGeneration = 2;
    NTSTATUS platformInformationStatus = STATUS_SUCCESS;
    // _OSC: the firmware's status word and the capabilities it grants (by default what was asked).
    NTSTATUS oscEvaluationStatus = STATUS_SUCCESS;
    uint32_t oscStatusWord = 0;
    std::optional<uint32_t> oscGrantedCapabilities;
    // Registration failures: the n-th Register participant event call fails (1 the first); the
    // IOCTL group call fails.
    uint32_t failRegisterEventCall = 0;
    NTSTATUS setIoctlGroupStatus = STATUS_SUCCESS;

    // What the policy did.
    std::vector<ThresholdCall> thresholdCalls;
    std::vector<OscCall> oscCalls;
    std::vector<uint32_t> registeredEvents;
    std::vector<uint32_t> ioctlGroups;
    uint32_t specificInfoCalls = 0;
    uint32_t lastPolicyHandle = 0xFFFFFFFF;

    // The last threshold programmed into one domain, or nullopt.
    std::optional<uint32_t> lastThreshold(uint32_t participant, uint32_t domain = 0) const;
    void clearCalls();

private:
    PolicyServicesTable table_{};
};

// A participant with one temperature-and-thresholds domain at the given temperature and the
// given trip points (kNone leaves the object out).
FakeParticipant TripParticipant(uint32_t temperature, uint32_t hot, uint32_t crt);

}  // namespace plyra::testing::critical
