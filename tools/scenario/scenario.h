// A scenario as the runner executes it: the Machine's configuration, the firmware objects and
// registry values to put in place, the participant drivers, the trace options and the steps.
// LoadScenario builds it from the JSON text and refuses, before anything runs, every scenario
// the runner could not execute as written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/acpi_namespace.h"
#include "os/injectable_routines.h"
#include "os/machine.h"
#include "os/registry_store.h"
#include "sim/participant_description.h"
#include "tools/scenario/critical_service.h"
#include "tools/scenario/node.h"
#include "tools/scenario/thermal.h"

namespace plyra::tools {

struct ParticipantEntry {
    std::string id;  // the scenario's own name of the participant
    sim::ParticipantDescription description;
};

struct TraceOptions {
    bool reads = false;  // also the getters of domain data (and the other reading routines)
    bool acpi = false;   // every firmware evaluation
};

// A firmware object to set, or to remove (no value).
struct FirmwareChange {
    std::string name;
    std::optional<os::AcpiValue> value;
};

// A registry value to set, or to remove (no value).
struct RegistryChange {
    std::u16string subkey;
    std::u16string name;
    std::optional<os::RegistryValue> value;
};

namespace step {
struct Boot {
    bool d0 = true;
};
// Steps of one participant, by its position in Scenario::participants.
struct Arrive {
    size_t participant;
};
struct InterfaceArrival {
    size_t participant;
};
struct InterfaceRemoval {
    size_t participant;
};
struct Dereference {
    size_t participant;
};
struct QueryManagerInterface {
    size_t participant;
    uint16_t version;
    uint16_t size;
};
struct Notify {
    size_t participant;
    uint32_t event;
    uint32_t data;
    uint64_t argument;
};
struct Set {
    size_t participant;
    std::function<void(sim::ParticipantDescription&)> apply;
};
struct Advance {
    uint64_t milliseconds;
};
struct AcpiNotify {
    uint32_t code;
};
struct Firmware {
    std::vector<FirmwareChange> changes;
};
struct Registry {
    std::vector<RegistryChange> changes;
};
struct Ioctl {
    uint32_t code;
    std::vector<uint8_t> input;
    uint32_t outputSize;
    std::vector<ULONG> privileges;
};
struct Wmi {
    bool participantClass;  // false: the policy class
};
struct PowerSource {
    bool ac;
};
struct PowerSetting {
    GUID guid;
    std::vector<uint8_t> value;  // the bytes passed; their count is the size
};
// The pool verifier's failure injection: every allocation of a tag, or the n-th allocation from
// now, fails; clear withdraws both.
struct Pool {
    std::optional<ULONG> failTag;
    std::optional<uint64_t> failNth;
    bool clear = false;
};
// The next count calls of a kernel or framework routine that takes injected failures fail with
// status (a failure status).
struct FailRoutine {
    os::InjectableRoutine routine;
    NTSTATUS status;
    uint32_t count;  // 1 to 2^31 - 1
};
struct D0Exit {};
struct D0Entry {};
struct Release {};
}  // namespace step

using StepAction =
    std::variant<step::Boot, step::Arrive, step::InterfaceArrival, step::InterfaceRemoval, step::Dereference, step::Wake,
                 step::QueryManagerInterface, step::Notify, step::Set, step::Advance, step::AcpiNotify, step::Firmware,
                 step::Registry, step::Ioctl, step::Wmi, step::PowerSource, step::PowerSetting, step::Pool,
                 step::FailRoutine, step::D0Exit, step::D0Entry, step::Release, step::Workload, step::Run>;

struct Step {
    std::string_view key;  // the step's key as written ("boot", "arrive", ...)
    StepAction action;
};

struct Scenario {
    os::MachineConfig machine;
    std::vector<FirmwareChange> firmware;
    std::vector<RegistryChange> registry;
    std::vector<ParticipantEntry> participants;
    TraceOptions trace;
    // The closed loop: the thermal model the `workload` and `run` steps drive.
    std::optional<ThermalSection> thermal;
    // What the platform does when the hibernate or shutdown event is set; none: it carries on.
    std::optional<CriticalService> criticalService;
    std::vector<Step> steps;
};

// Parses and checks a scenario (JSON with // and /* */ comments). Throws ScenarioError.
Scenario LoadScenario(std::string_view text);
// Reads the file first; an unreadable file is a ScenarioError with the path "$".
Scenario LoadScenarioFile(const std::string& file);

// The steps of a scenario, handed over one at a time.
class StepStream {
public:
    virtual ~StepStream() = default;
    // The next step, valid until the next call; null after the last one.
    virtual const Step* next() = 0;

    // The steps of a scenario in memory, in their order: kept by the stream (each let go once the
    // next one is asked for), or (Over) looked at where they are, which must outlive the stream.
    static std::unique_ptr<StepStream> Of(std::vector<Step> steps);
    static std::unique_ptr<StepStream> Over(const std::vector<Step>& steps);
};

// A scenario file opened to be run: the scenario with every section checked and every step read
// once, refused as LoadScenarioFile refuses it. The file is parsed once: the steps that reading
// made are what the run is given (the scenario's own steps are then empty), each let go once the
// run is past it. Between the check and the run nothing but the scenario and its steps is kept
// (a regular file is read in pieces and its text never held; standard input, and a few texts the
// fast reader leaves to the library, are read whole first): memory grows with the number of steps,
// by the size of a Step (88 bytes here) and what each holds (a set step's change, about 64 bytes
// for a temperature), and falls as the run goes.
struct ScenarioRun {
    Scenario scenario;
    std::unique_ptr<StepStream> steps;
};
ScenarioRun OpenScenarioFile(const std::string& file);

// The privilege names of the ioctl step and their LUID low parts.
std::optional<ULONG> PrivilegeFromName(std::string_view name);
// An event type by name ("TempThresholdCrossed") or number.
std::optional<uint32_t> ParticipantEventFromName(std::string_view name);

}  // namespace plyra::tools
