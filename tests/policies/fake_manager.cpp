/*
 * Emulates the policy manager's services in memory and logs the calls that reach it. The
 * FakeManager constructor fills the services table with captureless lambdas and with getters
 * generated from one template, all of which recover the FakeManager from the manager handle.
 * Domain getters answer from per-domain hooks, failures and data; setters and registrations go
 * through Record, which takes the status from a test's answer or from setStatus. ACPI requests are
 * parsed for _OSC and then answered by the fake or passed to a replaceable handler. The call log
 * is shared state: Record counts in it to number the calls of a service, so clearing it restarts
 * that numbering.
 */
#include "tests/policies/fake_manager.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "os/acpi.h"
#include "os/machine.h"
#include "os/ntstatus.h"

namespace plyra::testing {
namespace {

// Here capability is a bit number, not a mask: 3 stands for 1u << 3, or 8. A variable datum starts
// with a word giving its own size in bytes, and defaultSize includes that word.
struct SlotInfo {
    uint32_t capability;
    uint32_t defaultSize;
    bool variable;
    const char* name;
};

// Indexed by slot number, so the rows must keep the order of the slot constants. A missing row
// would still compile and leave a zeroed entry at the end. Several rows may share a capability, as
// the two power control ones do with bit 3.
constexpr SlotInfo kSlots[SlotCount] = {
    {0, 320, false, "Descriptor"},
    {0, 4, false, "GetTemperature"},
    {1, 20, true, "GetTemperatureThresholds"},
    {2, 4, false, "GetScaleReading"},
    {3, 28, true, "GetPowerControlCapabilities"},
    {3, 20, true, "GetPowerControlStatus"},
    {4, 8, false, "GetPerformanceControlCapabilities"},
    {4, 4, false, "GetPerformanceControlStatus"},
    {4, 52, true, "GetPerformanceControlSet"},
    {5, 8, false, "GetActiveControlStatus"},
    {5, 28, true, "GetActiveControlSet"},
    {6, 4, false, "GetUtilization"},
    {7, 8, false, "GetCoreControlCapabilities"},
    {7, 8, false, "GetCoreControlStatus"},
    {8, 8, false, "GetConfigTdpCapabilities"},
    {8, 4, false, "GetConfigTdpStatus"},
    {8, 24, true, "GetConfigTdpControlSet"},
    {9, 4, false, "GetDomainPriority"},
};

// The manager handle must be the address of a live FakeManager; it is dereferenced without a
// check.
FakeManager& Of(PVOID manager) { return *static_cast<FakeManager*>(manager); }

uint32_t ReadU32(const void* at) {
    uint32_t v = 0;
    std::memcpy(&v, at, 4);
    return v;
}

// A table entry is a plain function pointer with no room for a slot number, so the slot is a
// template argument and each slot gets its own function. The checks run in a fixed order:
// arguments, hook, capability, configured failure, then data.
template <uint32_t Slot>
NTSTATUS Get(PVOID manager, uint32_t participantIndex, uint32_t domainIndex, uint32_t maximumAgeMs, PVOID buffer) {
    FakeManager& fake = Of(manager);
    const SlotInfo& info = kSlots[Slot];
    FakeCall call{info.name, participantIndex, domainIndex, maximumAgeMs};
    // Taken now because the buffer's first word is overwritten later. Fixed data has no size word,
    // so its capacity is logged as 0.
    call.capacity = buffer != nullptr && info.variable ? ReadU32(buffer) : 0;
    call.pointer = buffer;
    // Logged before any check, so rejected calls show up in the log too.
    fake.calls.push_back(call);
    auto participant = fake.participants.find(participantIndex);
    if (participant == fake.participants.end() || buffer == nullptr ||
        domainIndex >= participant->second.domains.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    FakeDomain& domain = participant->second.domains[domainIndex];
    auto* bytes = static_cast<uint8_t*>(buffer);
    // A hook comes before the capability test, so it can answer for a domain that does not declare
    // the capability. It gets the raw buffer and has to deal with any size word itself.
    if (auto hook = domain.hooks.find(Slot); hook != domain.hooks.end()) {
        return hook->second(bytes);
    }
    if ((domain.descriptor.capabilities & (1u << info.capability)) == 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Reached only when the capability is present; without it the caller sees
    // STATUS_NOT_IMPLEMENTED and not the configured failure.
    if (auto failure = domain.failures.find(Slot); failure != domain.failures.end()) {
        return failure->second;
    }
    // Works on a copy, so the resizing and the size word below leave the test's data as it was.
    Bytes data = domain.data[Slot];
    if (info.variable) {
        // The size word is set from the real length, so a test need not fill it in, and empty data
        // becomes a lone size word of 4. With 20 bytes of data and a capacity of 4, the caller
        // gets 20 and STATUS_BUFFER_OVERFLOW; a second call with 20 succeeds.
        data.resize(std::max<size_t>(data.size(), 4));
        auto n = static_cast<uint32_t>(data.size());
        std::memcpy(data.data(), &n, 4);
        if (call.capacity < n) {
            std::memcpy(bytes, &n, 4);
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(bytes, data.data(), n);
    } else {
        // Fixed data is cut or padded with zeros to the default size, so an empty datum reads as
        // zeros.
        data.resize(info.defaultSize);
        std::memcpy(bytes, data.data(), info.defaultSize);
    }
    return STATUS_SUCCESS;
}

// Expands the index sequence into one Get instance per slot, which makes the array position equal
// to the slot number.
template <size_t... I>
constexpr std::array<PFN_SVC_DOMAIN_GET, SlotCount> Getters(std::index_sequence<I...>) {
    return {&Get<static_cast<uint32_t>(I)>...};
}
constexpr auto kGetters = Getters(std::make_index_sequence<SlotCount>{});

// Records a call and answers it: the service's answer when the test set one, else setStatus.
NTSTATUS Record(PVOID manager, FakeCall call) {
    FakeManager& fake = Of(manager);
    fake.calls.push_back(std::move(call));
    // A copy, not a reference: an answer that calls another service makes fake.calls grow, and
    // growth can move its elements.
    const FakeCall recorded = fake.calls.back();
    auto answer = fake.answers.find(recorded.service);
    if (answer == fake.answers.end()) {
        return fake.setStatus;
    }
    // The call is already in the log, so its own entry counts and nth starts at 1. After
    // SetIoctlGroup, ClearIoctlGroup and SetIoctlGroup again, the last one gets nth 2.
    size_t nth = 0;
    for (const auto& c : fake.calls) {
        nth += c.service == recorded.service ? 1 : 0;
    }
    return answer->second(recorded, nth);
}

// Requests larger than this are copied only this far: a size word is the caller's claim.
constexpr uint32_t kMaxCopiedRequest = 64 * 1024;

// A copy of a request whose first word is its size (at least that word).
Bytes SizedCopy(const void* request) {
    // A null request gives an empty copy, so the call can still be logged.
    if (request == nullptr) {
        return {};
    }
    // A size word of 0 still copies the 4 bytes of the word itself, and a claim of 1,000,000 is
    // cut to 65,536.
    uint32_t size = std::clamp<uint32_t>(ReadU32(request), 4, kMaxCopiedRequest);
    const auto* bytes = static_cast<const uint8_t*>(request);
    return Bytes(bytes, bytes + size);
}

// A setter's call with the request's pointer and a copy of `size` bytes of it.
FakeCall SetterCall(const char* service, uint32_t participant, uint32_t domain, uint32_t policy, const void* request,
                    Bytes copy) {
    // The 0 fills the field between domain and policy, where setters without a request buffer put
    // their value.
    FakeCall call{service, participant, domain, 0, policy};
    // Tells a test which buffer was passed. Its contents are better read from the copy, which does
    // not depend on the caller's memory.
    call.pointer = request;
    call.bytes = std::move(copy);
    return call;
}

// Get specific info from the participant's table: the values after the size and the name, as many
// as the size word has room for, the rest of the buffer zeroed.
NTSTATUS AnswerSpecificInfo(const FakeParticipant& participant, uint32_t domain, uint8_t* buffer) {
    uint32_t size = ReadU32(buffer);
    // Also keeps the subtractions below from wrapping, as they take the header size off this one.
    if (size < sizeof(SpecificInfoHeader)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (domain != kWholeParticipant) {
        return STATUS_NOT_FOUND;
    }
    auto found = participant.specificInfo.find(ReadU32(buffer + offsetof(SpecificInfoHeader, name)));
    if (found == participant.specificInfo.end()) {
        return STATUS_NOT_FOUND;
    }
    const std::vector<uint32_t>& values = found->second;
    // With room for 3 words and 1 stored value, one word is copied and 8 bytes are zeroed. With
    // room for 1 and 3 stored, only the first is copied and the call still succeeds, so the caller
    // gets no sign of the cut.
    size_t room = (size - sizeof(SpecificInfoHeader)) / 4;
    size_t written = std::min(room, values.size());
    std::memcpy(buffer + sizeof(SpecificInfoHeader), values.data(), written * 4);
    std::memset(buffer + sizeof(SpecificInfoHeader) + written * 4, 0, size - sizeof(SpecificInfoHeader) - written * 4);
    return STATUS_SUCCESS;
}

// _OSC's complex input: the UUID (a 16-byte buffer), the revision, the count of capability words
// and the capability words (a buffer). Walks the arguments inside the input only.
std::optional<FakeOscRequest> ParseOsc(const Bytes& input) {
    constexpr size_t kArguments = offsetof(ACPI_EVAL_INPUT_BUFFER_COMPLEX, Argument);
    // The length test comes first because the reads at offsets 4 and 12 rely on it. Offset 12
    // holds the argument count, which must be 4.
    if (input.size() < kArguments || ReadU32(input.data()) != ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE ||
        ReadU32(input.data() + 4) != AcpiMethodName("_OSC") || ReadU32(input.data() + 12) != 4) {
        return std::nullopt;
    }
    struct Argument {
        uint16_t type;
        uint16_t length;
        const uint8_t* data;
    };
    std::vector<Argument> arguments;
    size_t at = kArguments;
    for (int i = 0; i < 4; ++i) {
        // The position never passes the end of the input, so this subtraction cannot wrap.
        if (input.size() - at < 4) {
            return std::nullopt;
        }
        uint16_t type = 0;
        uint16_t length = 0;
        std::memcpy(&type, input.data() + at, 2);
        std::memcpy(&length, input.data() + at + 2, 2);
        // The test above left at least 4 bytes, so taking off the argument header is fine here as
        // well.
        if (input.size() - at - 4 < length) {
            return std::nullopt;
        }
        // The data pointer refers to the input itself, so the values wanted are copied into the
        // request before returning.
        arguments.push_back({type, length, input.data() + at + 4});
        at += AcpiMethodArgumentLength(length);
        // Only the header and the stated data were checked against the end, so a stride that
        // includes padding could pass it. The limit keeps the next round's subtraction from
        // wrapping.
        at = std::min(at, input.size());
    }
    // Arguments 1 and 2, the revision and the count, are walked only to find the last one; their
    // values are not checked. The minimum of 8 bytes covers the two words of which the second is
    // read below.
    if (arguments[0].type != ACPI_METHOD_ARGUMENT_BUFFER || arguments[0].length != sizeof(GUID) ||
        arguments[3].type != ACPI_METHOD_ARGUMENT_BUFFER || arguments[3].length < 8) {
        return std::nullopt;
    }
    FakeOscRequest request;
    std::memcpy(&request.uuid, arguments[0].data, sizeof(GUID));
    // The first word of the capabilities buffer is skipped; the capabilities are in the second, at
    // offset 4.
    request.capabilities = ReadU32(arguments[3].data + 4);
    return request;
}

// The fake's _OSC answer: one 8-byte buffer of the status word and the granted capabilities.
NTSTATUS AnswerOsc(const FakeOscAnswer& answer, const std::optional<FakeOscRequest>& request, uint8_t* output,
                   uint32_t outputSize) {
    // A malformed request is refused before the configured evaluation status is looked at, so it
    // cannot be mistaken for that failure.
    if (!request) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(answer.evaluation)) {
        return answer.evaluation;
    }
    constexpr uint32_t kLength = offsetof(ACPI_EVAL_OUTPUT_BUFFER, Argument) + 4 + 8;
    // The fourth word packs two 16-bit fields, the argument type in the low half and the data
    // length 8 in the high half. When the test sets no granted value, the requested capabilities
    // are granted unchanged.
    Bytes out = U32Bytes({ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, kLength, 1,
                          ACPI_METHOD_ARGUMENT_BUFFER | (8u << 16), answer.statusWord,
                          answer.granted.value_or(request->capabilities)});
    if (outputSize < kLength) {
        // The first 8 bytes are the signature and the needed length, enough for the caller to
        // retry. They fit because EvaluateAcpiMethod has already refused outputs under 20 bytes.
        std::memcpy(output, out.data(), 8);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(output, out.data(), kLength);
    return STATUS_SUCCESS;
}

}  // namespace

// These accessors let tests read the slot table above. The slot must be below SlotCount, as
// nothing checks it.
uint32_t SlotCapability(uint32_t slot) { return kSlots[slot].capability; }
bool SlotVariable(uint32_t slot) { return kSlots[slot].variable; }
uint32_t SlotDefaultSize(uint32_t slot) { return kSlots[slot].defaultSize; }
const char* SlotServiceName(uint32_t slot) { return kSlots[slot].name; }

// Writes the low byte first: 0x000806C1 becomes C1 06 08 00. ReadU32 gives the same words back on
// a little-endian host.
Bytes U32Bytes(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) {
        for (int s = 0; s < 32; s += 8) {
            out.push_back(static_cast<uint8_t>(w >> s));
        }
    }
    return out;
}

// Only whole words count: 10 bytes hold words 0 and 1, and index 2 gives kNone. A call logged
// without request bytes gives kNone for every index.
uint32_t FakeCall::word(size_t index) const {
    if (index >= bytes.size() / 4) {
        return kNone;
    }
    return ReadU32(bytes.data() + index * 4);
}

// Keeps acpiInputs and acpiOutputSizes. Since Record counts in the log, a FailNth answer starts
// counting again from 1 after this.
void FakeManager::clearCalls() {
    calls.clear();
    oscRequests.clear();
}

// The count starts at 1, so n = 0 never fails. The other calls return STATUS_SUCCESS and not
// setStatus, because an answer replaces setStatus entirely.
FakeAnswer FakeManager::FailNth(size_t n, NTSTATUS status) {
    return [n, status](const FakeCall&, size_t nth) { return nth == n ? status : STATUS_SUCCESS; };
}

// Returns copies in call order, so the result stays valid when the log grows or is cleared.
std::vector<FakeCall> FakeManager::callsOf(const std::string& service) const {
    std::vector<FakeCall> out;
    for (const auto& c : calls) {
        if (c.service == service) {
            out.push_back(c);
        }
    }
    return out;
}

// Builds a domain whose data matches its capability mask. A mask of 0x8 fills the two power
// control slots that use bit 3 and leaves the rest alone.
FakeDomain FakeManager::Domain(uint32_t capabilities, uint64_t handle) {
    FakeDomain domain;
    domain.descriptor.handle = handle;
    domain.descriptor.capabilities = capabilities;
    for (uint32_t slot = SlotTemperature; slot < SlotCount; ++slot) {
        if ((capabilities & (1u << kSlots[slot].capability)) == 0) {
            continue;
        }
        // A fixed datum of its default size, or a variable one with one entry.
        Bytes data(kSlots[slot].defaultSize, 0);
        // The marker differs per slot, so a test can tell which datum came back. In variable data
        // it goes at offset 4, because Get overwrites the first word with the size.
        uint32_t marker = 0x1000 + slot;
        std::memcpy(data.data() + (kSlots[slot].variable ? 4 : 0), &marker, 4);
        domain.data[slot] = data;
    }
    return domain;
}

FakeManager::FakeManager() {
    table.size = kPolicyServicesTableSize;
    table.version = kPolicyTableVersion;
    platform.processorGeneration = 1;
    // The default handler looks up the current machine at each call, so a machine installed after
    // this constructor is the one used. A test can replace the handler.
    acpi = [](const Bytes& input, uint8_t* output, uint32_t outputSize) {
        size_t returned = 0;
        return os::Machine::current().acpi().evaluate(input.data(), input.size(), output, outputSize, &returned);
    };

    table.GetPlatformInformation = [](PVOID manager, PVOID out) -> NTSTATUS {
        FakeManager& fake = Of(manager);
        fake.calls.push_back({"GetPlatformInformation"});
        std::memset(out, 0, sizeof(PlatformInformation));
        // An overflow still delivers the data along with its status; other failures leave the
        // buffer zeroed.
        if (fake.platformStatus == STATUS_SUCCESS || fake.platformStatus == STATUS_BUFFER_OVERFLOW) {
            std::memcpy(out, &fake.platform, sizeof(PlatformInformation));
        }
        return fake.platformStatus;
    };
    table.ReadPolicySetting = [](PVOID manager, uint32_t policy, PCWSTR name, uint32_t* value) -> NTSTATUS {
        // The value is stored before the status is known, so a read that fails through an answer
        // or setStatus has still changed the caller's variable.
        FakeCall call{"ReadPolicySetting"};
        call.policy = policy;
        call.pointer = name;
        *value = 77;
        return Record(manager, call);
    };
    table.WritePolicySetting = [](PVOID manager, uint32_t policy, PCWSTR, uint32_t value) -> NTSTATUS {
        FakeCall call{"WritePolicySetting"};
        call.policy = policy;
        call.value = value;
        return Record(manager, call);
    };
    table.ReadPolicyString = [](PVOID manager, uint32_t policy, PCWSTR name, PWSTR buffer,
                                uint32_t bytes) -> NTSTATUS {
        FakeCall call{"ReadPolicyString"};
        call.policy = policy;
        call.value = bytes;
        call.pointer = name;
        buffer[0] = u'x';
        buffer[1] = 0;
        return Record(manager, call);
    };
    table.PostPolicyWorkItem = [](PVOID manager, uint32_t policy, uint32_t participant, uint32_t code, uint32_t value,
                                  uint64_t argument, uint32_t delay, uint32_t* id) -> NTSTATUS {
        FakeManager& fake = Of(manager);
        // The work item code lands in the field that other calls use for the domain. An id is used
        // up and handed out even when the post then fails, so ids can have gaps.
        FakeCall call{"PostPolicyWorkItem", participant, code, value, policy};
        call.argument = argument;
        call.delay = delay;
        *id = fake.nextWorkItemId++;
        return Record(manager, call);
    };
    table.CancelPolicyWorkItem = [](PVOID manager, uint32_t policy, uint32_t id) -> NTSTATUS {
        return Record(manager, {"CancelPolicyWorkItem", 0, 0, id, policy});
    };
    table.SetIoctlGroup = [](PVOID manager, uint32_t policy, uint32_t value) -> NTSTATUS {
        // The value goes in the fourth field. Because this and the registrations below pass
        // through Record, a test can fail one of them with an answer under its service name.
        return Record(manager, {"SetIoctlGroup", 0, 0, value, policy});
    };
    table.ClearIoctlGroup = [](PVOID manager, uint32_t policy, uint32_t value) -> NTSTATUS {
        return Record(manager, {"ClearIoctlGroup", 0, 0, value, policy});
    };
    table.RegisterAcpiNotification = [](PVOID manager, uint32_t policy, uint32_t value) -> NTSTATUS {
        return Record(manager, {"RegisterAcpiNotification", 0, 0, value, policy});
    };
    table.UnregisterAcpiNotification = [](PVOID manager, uint32_t policy, uint32_t value) -> NTSTATUS {
        return Record(manager, {"UnregisterAcpiNotification", 0, 0, value, policy});
    };
    table.RegisterParticipantEvent = [](PVOID manager, uint32_t policy, uint32_t value) -> NTSTATUS {
        return Record(manager, {"RegisterParticipantEvent", 0, 0, value, policy});
    };
    table.UnregisterParticipantEvent = [](PVOID manager, uint32_t policy, uint32_t value) -> NTSTATUS {
        return Record(manager, {"UnregisterParticipantEvent", 0, 0, value, policy});
    };
    table.EvaluateAcpiMethod = [](PVOID manager, PVOID input, uint32_t inputSize, PVOID output,
                                  uint32_t outputSize) -> NTSTATUS {
        FakeManager& fake = Of(manager);
        fake.calls.push_back({"EvaluateAcpiMethod", 0, 0, inputSize});
        // The 8 input bytes cover the signature and the method name, so the name can be read at
        // offset 4 further down.
        if (input == nullptr || output == nullptr || inputSize < 8 || outputSize < 20) {
            return STATUS_INVALID_PARAMETER;
        }
        Bytes in(static_cast<uint8_t*>(input), static_cast<uint8_t*>(input) + inputSize);
        // Input and output size are pushed together, so the same index in both lists means the
        // same call.
        fake.acpiInputs.push_back(in);
        fake.acpiOutputSizes.push_back(outputSize);
        std::optional<FakeOscRequest> request = ParseOsc(in);
        if (request) {
            fake.oscRequests.push_back(*request);
        }
        // Once a test sets osc, even an _OSC request that did not parse stays here and gets
        // STATUS_INVALID_PARAMETER. Other methods, and _OSC while osc is unset, go to the acpi
        // handler.
        if (fake.osc && ReadU32(in.data() + 4) == AcpiMethodName("_OSC")) {
            return AnswerOsc(*fake.osc, request, static_cast<uint8_t*>(output), outputSize);
        }
        return fake.acpi(in, static_cast<uint8_t*>(output), outputSize);
    };
    table.ParticipantPassThrough = [](PVOID manager, uint32_t participant, PVOID) -> NTSTATUS {
        return Record(manager, {"ParticipantPassThrough", participant});
    };
    table.GetParticipantProperties = [](PVOID manager, uint32_t index, PVOID out) -> NTSTATUS {
        FakeManager& fake = Of(manager);
        // Logged directly and not through Record, so answers and setStatus have no effect; the
        // status comes from the participant.
        fake.calls.push_back({"GetParticipantProperties", index});
        auto participant = fake.participants.find(index);
        if (participant == fake.participants.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        if (participant->second.propertiesStatus != STATUS_SUCCESS) {
            return participant->second.propertiesStatus;
        }
        std::memcpy(out, &participant->second.properties, sizeof(ParticipantProperties));
        return STATUS_SUCCESS;
    };
    table.GetDomainDescriptors = [](PVOID manager, uint32_t index, PVOID buffer) -> NTSTATUS {
        FakeManager& fake = Of(manager);
        FakeCall call{"GetDomainDescriptors", index};
        // Read before the needed size replaces it in the same word.
        call.capacity = ReadU32(buffer);
        fake.calls.push_back(call);
        auto participant = fake.participants.find(index);
        if (participant == fake.participants.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        FakeParticipant& p = participant->second;
        if (p.descriptorsStatus != STATUS_SUCCESS) {
            return p.descriptorsStatus;
        }
        auto count = static_cast<uint32_t>(p.domains.size());
        uint32_t needed = kDomainSetHeaderSize + count * static_cast<uint32_t>(sizeof(DomainDescriptor));
        auto* bytes = static_cast<uint8_t*>(buffer);
        std::memcpy(bytes, &needed, 4);
        if (call.capacity < needed) {
            return STATUS_BUFFER_OVERFLOW;
        }
        // A negative reportedCount means the true count. Any other value changes only the count
        // word: with 2 domains and a reportedCount of 5, the buffer claims 5 but its size and
        // descriptors are those of 2.
        uint32_t reported = p.reportedCount < 0 ? count : static_cast<uint32_t>(p.reportedCount);
        std::memcpy(bytes + 4, &reported, 4);
        for (uint32_t d = 0; d < count; ++d) {
            std::memcpy(bytes + kDomainSetHeaderSize + d * sizeof(DomainDescriptor), &p.domains[d].descriptor,
                        sizeof(DomainDescriptor));
        }
        return STATUS_SUCCESS;
    };

    // The getters share one type, so pairing an entry with the wrong slot would compile without
    // complaint.
    table.GetTemperature = kGetters[SlotTemperature];
    table.GetTemperatureThresholds = kGetters[SlotTemperatureThresholds];
    table.GetScaleReading = kGetters[SlotScaleReading];
    table.GetPowerControlCapabilities = kGetters[SlotPowerControlCapabilities];
    table.GetPowerControlStatus = kGetters[SlotPowerControlStatus];
    table.GetPerformanceControlCapabilities = kGetters[SlotPerformanceControlCapabilities];
    table.GetPerformanceControlStatus = kGetters[SlotPerformanceControlStatus];
    table.GetPerformanceControlSet = kGetters[SlotPerformanceControlSet];
    table.GetActiveControlStatus = kGetters[SlotActiveControlStatus];
    table.GetActiveControlSet = kGetters[SlotActiveControlSet];
    table.GetUtilization = kGetters[SlotUtilization];
    table.GetCoreControlCapabilities = kGetters[SlotCoreControlCapabilities];
    table.GetCoreControlStatus = kGetters[SlotCoreControlStatus];
    table.GetConfigTdpCapabilities = kGetters[SlotConfigTdpCapabilities];
    table.GetConfigTdpStatus = kGetters[SlotConfigTdpStatus];
    table.GetConfigTdpControlSet = kGetters[SlotConfigTdpControlSet];
    table.GetDomainPriority = kGetters[SlotDomainPriority];

    table.SetTemperatureThresholds = [](PVOID manager, uint32_t p, uint32_t d, PVOID request,
                                        uint32_t policy) -> NTSTATUS {
        return Record(manager, SetterCall("SetTemperatureThresholds", p, d, policy, request, SizedCopy(request)));
    };
    table.SetPowerControl = [](PVOID manager, uint32_t p, uint32_t d, PVOID request, uint32_t policy) -> NTSTATUS {
        return Record(manager, SetterCall("SetPowerControl", p, d, policy, request, SizedCopy(request)));
    };
    table.SetCoreControl = [](PVOID manager, uint32_t p, uint32_t d, PVOID request, uint32_t policy) -> NTSTATUS {
        const auto* bytes = static_cast<const uint8_t*>(request);
        // Copied by the size of the structure, as SizedCopy would take the first word for a
        // length.
        Bytes copy = request != nullptr ? Bytes(bytes, bytes + sizeof(CoreControlRequest)) : Bytes{};
        return Record(manager, SetterCall("SetCoreControl", p, d, policy, request, std::move(copy)));
    };
    table.SetPerformanceControl = [](PVOID manager, uint32_t p, uint32_t d, uint32_t value,
                                     uint32_t policy) -> NTSTATUS {
        return Record(manager, {"SetPerformanceControl", p, d, value, policy});
    };
    table.SetActiveControl = [](PVOID manager, uint32_t p, uint32_t d, uint32_t value, uint32_t policy) -> NTSTATUS {
        return Record(manager, {"SetActiveControl", p, d, value, policy});
    };
    table.SetConfigTdpControl = [](PVOID manager, uint32_t p, uint32_t d, uint32_t value,
                                   uint32_t policy) -> NTSTATUS {
        return Record(manager, {"SetConfigTdpControl", p, d, value, policy});
    };
    table.GetSpecificInfo = [](PVOID manager, uint32_t p, uint32_t d, PVOID buffer) -> NTSTATUS {
        FakeManager& fake = Of(manager);
        FakeCall call{"GetSpecificInfo", p, d};
        call.pointer = buffer;
        // Copied before the answer is written into the same buffer, so the log keeps the request
        // as it came in.
        call.bytes = SizedCopy(buffer);
        // Record logs the call itself, so this path must return before the push below or the call
        // would appear twice. Without an answer the participant's table decides, and setStatus is
        // not used.
        if (fake.answers.count(call.service) != 0) {
            return Record(manager, std::move(call));
        }
        fake.calls.push_back(std::move(call));
        auto participant = fake.participants.find(p);
        if (participant == fake.participants.end() || buffer == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return AnswerSpecificInfo(participant->second, d, static_cast<uint8_t*>(buffer));
    };
    table.SetSpecificInfo = [](PVOID manager, uint32_t p, uint32_t d, PVOID buffer) -> NTSTATUS {
        FakeCall call{"SetSpecificInfo", p, d};
        call.pointer = buffer;
        call.bytes = SizedCopy(buffer);
        // Only logs the request: the participant's specificInfo is unchanged, so a later
        // GetSpecificInfo still returns the old values.
        return Record(manager, call);
    };
}

}  // namespace plyra::testing
