// Findings: whether the platform stayed safe, as the run shows it. The runner tells the findings
// what it sees as it goes (the firmware objects, each participant's trip points and temperature,
// the named events, the critical service's requests, the policies that did not load) and the
// findings name what they rest on: a participant at or above _CRT with no shutdown signalled
// within a sampling period, or at or above _HOT with neither hibernate nor shutdown while the
// critical service runs; a Passive target at or above _PSV for longer than two of its _TRT
// sampling periods with none of its sources throttled; a policy that did not load; trip points
// out of order; a temperature that reads as degrees Celsius; a _TRT or _ART path that ETRM does
// not name. Each is found once (per participant, object or policy) and is no error.
//
// The temperature checks are cheap enough for every model step of a closed loop: a comparison per
// participant, and the throttling of a Passive target's sources looked at only while the target
// is at or above _PSV.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/acpi_namespace.h"
#include "sim/participant_description.h"
#include "tools/runner/trace_fields.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

struct Finding {
    uint64_t t = 0;           // when the run found it (ms since boot)
    uint64_t since = 0;       // when what it rests on began
    std::string kind;         // "crt_without_shutdown", ...
    std::string participant;  // the participant's id; empty when it concerns none
    Json data;                // the values it rests on, by name, in order
    std::string text;         // what it says, in words

    // The fields of its trace line, and of its entry in the summary (which puts "t" first):
    // "finding", "participant" (when it has one), "since", its data, "text"; written into fields
    // (a trace's fields(), which build the document its sink may take).
    TraceFields fields(TraceFields fields = {}) const;
    Json entry() const;
};

// The window in which a shutdown or hibernate must follow a trip point outside a run with samples.
inline constexpr uint64_t kDefaultFindingWindowMs = 1000;

// A participant's controls hold it below full performance: a power limit in force below the
// maximum of its index in the domain's power control capabilities, a performance state slower
// than the fastest its capabilities allow, or fewer logical processors online than its maximum.
bool Throttled(const sim::ParticipantDescription& participant);

// A participant's identity as ETRM names one, [identity, type, qualifier]: whether an ETRM
// entry's identity and qualifier name it (each a text that may stop short of the participant's).
bool EtrmNames(const std::string& identity, uint32_t type, const std::string& qualifier, const sim::Identity& who);

class Findings {
public:
    // Told each finding as it is found (the runner writes its trace line).
    using Sink = std::function<void(const Finding&)>;
    // Whether the participant (by position) is throttled now.
    using ThrottledNow = std::function<bool(size_t participant)>;

    // The scenario's participants and thermal section (its temperatures are checked at once).
    Findings(const Scenario& scenario, Sink sink);

    // The firmware objects as they stand, at the start and after every firmware step: the _TRT
    // and _ART paths ETRM does not name, and the Passive targets with their sources and periods.
    void firmware(const std::map<std::string, os::AcpiValue>& objects, uint64_t now);
    // A participant's description after it changed (outside the model's steps): its trip points
    // (order, units) and the temperatures of its domains (units).
    void described(size_t participant, const sim::ParticipantDescription& description, uint64_t now);
    // A participant's temperature as it stands (the highest of its domains'), none without one.
    void temperature(size_t participant, std::optional<uint32_t> tenthsKelvin);

    // The driver was loaded: the events and the critical service's requests count from now.
    void boot();
    // The Critical policy set its hibernate (shutdown false) or shutdown event. Any thread.
    void event(bool shutdown, uint64_t now);
    // The platform woke from sleep: the events it slept on are spent, a trip point reached from now
    // on waits for a new one.
    void woke();
    // The critical service told the manager it started or stopped.
    void criticalService(bool running);
    // The window a trip point opened from now on gives the shutdown or hibernate: a run's sampling
    // period, kDefaultFindingWindowMs outside runs with samples.
    void window(uint64_t milliseconds);
    // A built-in policy did not load: its name (empty: the boot loaded none), the loaded line's
    // why and the cause in words.
    void policyNotLoaded(const std::string& policy, const std::string& why, const std::string& cause, uint64_t now);

    // Looks at every participant's temperature now: opens the windows of trip points reached,
    // closes those whose event came, reports those that passed without it.
    void check(uint64_t now, const ThrottledNow& throttled);

    // The summary's "findings", in the order found; empty when there is none.
    Json summary() const;
    size_t count() const;

private:
    struct Pending {
        size_t participant;
        bool shutdownOnly;  // _CRT: only a shutdown; _HOT: a hibernate or a shutdown
        uint64_t since;
        uint64_t deadline;
        uint32_t temperature;
        uint32_t trip;
        uint64_t window;
    };
    struct Target {
        uint64_t periodMs = 0;        // the shortest of its _TRT sampling periods
        std::vector<size_t> sources;  // participants that heat it, by position
        std::optional<uint64_t> unthrottledSince;
    };
    struct Watch {
        std::optional<std::map<std::string, std::vector<uint32_t>>> info;  // the specific info last looked at
        std::optional<uint32_t> temperature;
        std::optional<uint32_t> crt, hot, psv;
        bool atCrt = false;  // at or above _CRT at the last check
        bool atHot = false;  // at or above _HOT with the service running, at the last check
    };

    // What the driver's threads tell, since the last boot.
    struct Events {
        std::optional<uint64_t> hibernateAt;  // the first
        std::optional<uint64_t> shutdownAt;
        bool serviceRunning = false;
        // The event a window waits for came before it closed.
        bool satisfy(const Pending& pending) const;
    };

    void report(Finding finding);
    void tripPointFindings(size_t participant, const std::map<std::string, std::vector<uint32_t>>& info, uint64_t now);
    void unitsFinding(const std::string& participant, const std::string& name, uint32_t value, uint64_t now);

    const Scenario& scenario_;
    Sink sink_;
    std::vector<Watch> watches_;
    std::map<size_t, Target> targets_;  // by participant
    std::vector<Pending> pending_;
    std::set<std::string> reported_;  // kind and what it concerns
    std::vector<Finding> found_;
    uint64_t window_ = kDefaultFindingWindowMs;
    std::mutex eventsMutex_;  // the events come on the driver's threads
    Events events_;
};

}  // namespace plyra::tools
