// The fake manager behind a policy services table that every policy test uses (the support
// library's and each policy's): participants with properties, domain descriptors and per-slot data
// served the way the manager's getters serve them (size word, STATUS_BUFFER_OVERFLOW with the
// needed size), per-slot hooks and failures, specific info per participant, a record of every call
// with a copy of every request buffer, per-service answers, and ACPI evaluation answered from the
// Machine's namespace or, for _OSC, by the fake itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "include/plyra/domain_data.h"
#include "include/plyra/policy_interface.h"
#include "os/ntdef.h"
#include "os/ntstatus.h"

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
    // Get specific info for the participant as a whole: four-character name -> the values written
    // after the request's size and name (as many as the size word has room for, the rest zeroed).
    // A name not here answers STATUS_NOT_FOUND.
    std::map<uint32_t, std::vector<uint32_t>> specificInfo;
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
    // A copy of the request buffer handed to a setter or to Get or Set specific info, taken at the
    // call (Get specific info: before the answer): the size word's bytes (4 to 64 KiB) for the
    // variable requests, 8 bytes for a core control request.
    Bytes bytes{};
    // The index-th u32 of `bytes`; kNone past their end.
    uint32_t word(size_t index) const;
};

// A status for a recorded service (see FakeManager::answers): the call as recorded and its number
// among the calls of that service since the last clearCalls (1 the first).
using FakeAnswer = std::function<NTSTATUS(const FakeCall& call, size_t nth)>;

// The fake's own answer to _OSC (see FakeManager::osc).
struct FakeOscAnswer {
    NTSTATUS evaluation = STATUS_SUCCESS;  // a failure is returned with no output written
    uint32_t statusWord = 0;               // the first word of the returned buffer
    std::optional<uint32_t> granted;       // the second: the capabilities granted; unset grants those asked
};

// One well-formed _OSC evaluation as asked.
struct FakeOscRequest {
    GUID uuid{};
    uint32_t capabilities = 0;  // the second capabilities word (the first is the query word)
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
    // Status the setters, the policy services and Set specific info answer with.
    NTSTATUS setStatus = 0;
    // Per-service answers by service name ("RegisterParticipantEvent", "SetTemperatureThresholds"
    // ...), used instead of setStatus by the services that answer setStatus, and by Get specific
    // info instead of the participant's specificInfo (nothing is written then).
    std::map<std::string, FakeAnswer> answers;
    uint32_t nextWorkItemId = 100;

    // ACPI evaluation: by default from the current Machine's namespace. Inputs are recorded.
    std::function<NTSTATUS(const Bytes& input, uint8_t* output, uint32_t outputSize)> acpi;
    std::vector<Bytes> acpiInputs;
    std::vector<uint32_t> acpiOutputSizes;
    // When set, _OSC is answered by the fake with this instead of `acpi`.
    std::optional<FakeOscAnswer> osc;
    // Every well-formed _OSC evaluation, whoever answered it.
    std::vector<FakeOscRequest> oscRequests;

    std::vector<FakeCall> calls;
    std::vector<FakeCall> callsOf(const std::string& service) const;
    // Forgets the calls and the _OSC requests (not acpiInputs).
    void clearCalls();

    // A domain whose capabilities enable the given slots, with a default datum for each.
    static FakeDomain Domain(uint32_t capabilities, uint64_t handle = 0);
    // An answer of `status` for the n-th call of a service (1 the first), STATUS_SUCCESS otherwise.
    static FakeAnswer FailNth(size_t n, NTSTATUS status);
};

// Capability bit of a data slot and whether its size is variable.
uint32_t SlotCapability(uint32_t slot);
bool SlotVariable(uint32_t slot);
uint32_t SlotDefaultSize(uint32_t slot);
const char* SlotServiceName(uint32_t slot);

Bytes U32Bytes(std::initializer_list<uint32_t> words);

}  // namespace plyra::testing
