// A fake manager behind a policy services table, for tests of the policy support library:
// participants with properties, domain descriptors and per-slot data served the way the manager's
// getters serve them (size word, STATUS_BUFFER_OVERFLOW with the needed size), per-slot hooks and
// failures, a record of every call, and ACPI evaluation answered from the Machine's namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"

namespace plyra::testing {

using Bytes = std::vector<uint8_t>;

struct FakeDomain {
    DomainDescriptor descriptor{};
    // The bytes a getter of a slot answers with. For variable data the size word is set to the
    // data's size when served.
    std::map<uint32_t, Bytes> data;
    // A status a getter of a slot answers with instead (no data written).
    std::map<uint32_t, NTSTATUS> failures;
    // Replaces the getter of a slot entirely: (buffer) -> status.
    std::map<uint32_t, std::function<NTSTATUS(uint8_t* buffer)>> hooks;
};

struct FakeParticipant {
    ParticipantProperties properties{};
    std::vector<FakeDomain> domains;
    NTSTATUS propertiesStatus = 0;
    NTSTATUS descriptorsStatus = 0;
    int64_t reportedCount = -1;  // the count written into the descriptor buffer; -1 for the real one
};

// One service call as the fake saw it.
struct FakeCall {
    std::string service;
    uint32_t participant = 0;
    uint32_t domain = 0;
    uint32_t value = 0;       // age of a getter, value of a setter, code of a policy service
    uint32_t policy = 0;
    uint32_t capacity = 0;    // the size word of a variable buffer at the call
    uint64_t argument = 0;
    uint32_t delay = 0;
    const void* pointer = nullptr;
};

class FakeManager {
public:
    FakeManager();

    // The table a support object copies; its manager handle is this object.
    PolicyServicesTable table{};
    PVOID handle() { return this; }

    PlatformInformation platform{};
    NTSTATUS platformStatus = 0;
    std::map<uint32_t, FakeParticipant> participants;
    // Status the setters and the policy services answer with.
    NTSTATUS setStatus = 0;
    uint32_t nextWorkItemId = 100;

    // ACPI evaluation: by default from the current Machine's namespace. Inputs are recorded.
    std::function<NTSTATUS(const Bytes& input, uint8_t* output, uint32_t outputSize)> acpi;
    std::vector<Bytes> acpiInputs;
    std::vector<uint32_t> acpiOutputSizes;

    std::vector<FakeCall> calls;
    std::vector<FakeCall> callsOf(const std::string& service) const;
    void clearCalls() { calls.clear(); }

    // A domain whose capabilities enable the given slots, with a default datum for each.
    static FakeDomain Domain(uint32_t capabilities, uint64_t handle = 0);
};

// Capability bit of a data slot and whether its size is variable.
uint32_t SlotCapability(uint32_t slot);
bool SlotVariable(uint32_t slot);
uint32_t SlotDefaultSize(uint32_t slot);
const char* SlotServiceName(uint32_t slot);

Bytes U32Bytes(std::initializer_list<uint32_t> words);

}  // namespace plyra::testing
