/*
 * Runs the built-in scenario once and tells the result as text, with an optional trace file, HTML
 * report and CSV. RunDemo loads the scenario, opens the trace file before anything runs, and hands
 * a Trace to RunScenario. After the run, Policies, Account and StatusTexts each pick their own
 * kinds of line out of the same list of JSON trace lines, which also feeds the summary and the
 * report. The trip points come from the scenario and not from the trace, so they are shown even if
 * nothing read them.
 */
#include "tools/demo/demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tools/report/report.h"
#include "tools/report/samples.h"
#include "tools/report/summary.h"
#include "tools/runner/runner.h"

namespace plyra::tools {

namespace {

// The policies the laptop's firmware lists, and what each does on it.
struct ListedPolicy {
    // Compared exactly with the policy names in the trace; any difference in spelling makes a
    // loaded policy show up as not in the build.
    const char* name;
    const char* role;     // what it does here
    // Completes the sentence "<name> is not in this build: ...", so it is a clause without a
    // capital or a full stop.
    const char* without;  // what is missing without it
};
// The order here is the order in which missing policies are listed; loaded ones follow the order
// of the trace.
constexpr ListedPolicy kListedPolicies[] = {
    {"Critical Policy", "asks the critical service to hibernate at _HOT and shut down at _CRT",
     "nothing asks for hibernation or a shutdown"},
    {"Active Policy", "runs the fan from the skin's active trip points through _ART", "nothing runs the fan"},
    {"Passive Policy", "throttles the processor when the skin or the charger reaches _PSV (through _TRT)",
     "nothing throttles the processor"},
    {"Cooling Policy", "tells every participant the cooling preference (_SCP) when the laptop goes on battery",
     "no participant hears the cooling preference"},
    {"ConfigTDP Policy", "chooses the processor's configurable TDP level", "the processor keeps its TDP level"},
    {"LPM Policy", "applies low-power-mode limits to the processor (this firmware keeps the mode Disabled)",
     "no low-power mode"},
};

// The trip points the participants' firmware objects give, whether or not a policy read them.
std::vector<ParticipantTrips> TripsFromScenario(const Scenario& scenario) {
    // Trip points are gathered in a fixed order: _PSV, then the _AC entries from the highest index
    // down to _AC0, then _HOT and _CRT. Values stay as the firmware gives them, in tenths of a
    // kelvin, so 3332 is about 60 °C.
    std::vector<ParticipantTrips> result;
    for (const ParticipantEntry& entry : scenario.participants) {
        const auto& info = entry.description.specificInfo;
        ParticipantTrips trips{entry.id, {}};
        auto put = [&](const std::string& name, uint32_t value) {
            // Zero and all ones (-1 as an unsigned 32-bit number) mean that no trip point is set,
            // so neither is listed as a temperature.
            if (value != 0 && value != 0xFFFFFFFF) {
                trips.trips.push_back({name, value});
            }
        };
        if (auto it = info.find("_PSV"); it != info.end() && !it->second.empty()) {
            put("_PSV", it->second[0]);
        }
        if (auto it = info.find("_AC"); it != info.end()) {
            // The index is unsigned, so the test and the decrement are one expression: it stops
            // after k = 0 instead of wrapping round. With five entries the body sees k = 4, 3, 2,
            // 1, 0. At most ten entries are read, which gives the names _AC0 to _AC9.
            for (size_t k = std::min<size_t>(it->second.size(), 10); k-- > 0;) {
                put("_AC" + std::to_string(k), it->second[k]);
            }
        }
        for (const char* name : {"_HOT", "_CRT"}) {
            if (auto it = info.find(name); it != info.end() && !it->second.empty()) {
                put(name, it->second[0]);
            }
        }
        // A participant with no usable trip point, such as a fan, is left out entirely instead of
        // appearing with an empty list.
        if (!trips.trips.empty()) {
            result.push_back(std::move(trips));
        }
    }
    return result;
}

// Sums the milliseconds of the Run steps alone; other steps add nothing. The result is the total
// that the progress bar is scaled to.
uint64_t RunLength(const Scenario& scenario) {
    uint64_t total = 0;
    for (const Step& step : scenario.steps) {
        if (const auto* run = std::get_if<step::Run>(&step.action)) {
            total += run->milliseconds;
        }
    }
    return total;
}

// "  platform time 3 min 20.0 s of 10 min 00.0 s  [########............]", redrawn in place.
void Progress(std::ostream& out, uint64_t done, uint64_t total) {
    constexpr int kWidth = 24;
    // Multiplying before dividing keeps the integer division from dropping to zero: 200000 of
    // 600000 ms gives 200000 * 24 / 600000 = 8 filled cells. A total of zero shows a full bar and
    // avoids the division. The caller must keep done at or below total, since the number of dots
    // is kWidth - filled.
    const int filled = total == 0 ? kWidth : static_cast<int>(done * kWidth / total);
    // The carriage return goes back to the start of the line and the trailing spaces cover the end
    // of a longer previous text. No newline is written, so the caller has to end the line once the
    // run is over.
    out << "\r  platform time " << DurationText(done) << " of " << DurationText(total) << "  ["
        << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(kWidth - filled), '.')
        << "]   " << std::flush;
}

void Policies(std::ostream& out, const std::vector<Json>& lines) {
    out << "\nPolicies loaded\n";
    // Names are kept from the first "loaded" line only, where the loop breaks, and then used to
    // find which listed policies are missing. A trace without such a line reports every listed
    // policy as missing.
    std::vector<std::string> loaded;
    for (const Json& line : lines) {
        if (line.value("kind", "") == "loaded") {
            for (const Json& policy : line["policies"]) {
                loaded.push_back(policy["name"]);
                const std::string name = policy["name"];
                std::string role;
                // A loaded policy that isn't in the table is still printed with its slot, just
                // without a role.
                for (const ListedPolicy& listed : kListedPolicies) {
                    if (name == listed.name) {
                        role = std::string(": ") + listed.role;
                    }
                }
                out << "  slot " << policy["slot"].get<uint32_t>() << "  " << name << role << '\n';
            }
            break;
        }
    }
    for (const ListedPolicy& listed : kListedPolicies) {
        bool found = false;
        for (const std::string& name : loaded) {
            found |= name == listed.name;
        }
        if (!found) {
            out << "  " << listed.name << " is not in this build: " << listed.without << '\n';
        }
    }
}

// What the manager did, gathered: the controls it set (how often, when first and last), the
// reports it was given, the named events it signalled.
void Account(std::ostream& out, const std::vector<Json>& lines) {
    struct Count {
        size_t times = 0;
        uint64_t first = 0;
        uint64_t last = 0;
    };
    // The map sorts by text, so this list keeps the order in which each action first appeared, and
    // that is the order printed.
    std::vector<std::string> order;
    std::map<std::string, Count> counts;
    std::vector<std::string> signals;
    for (const Json& line : lines) {
        const std::string kind = line.value("kind", "");
        const uint64_t t = line.value("t", uint64_t{0});
        std::string what;
        // The rfind with position 0 is a prefix test: it accepts routines whose names start with
        // "Set". Calls with any status other than STATUS_SUCCESS are not counted, so the account
        // shows only controls that took effect.
        if (kind == "call" && line.value("routine", "").rfind("Set", 0) == 0 &&
            line.value("status", "") == "STATUS_SUCCESS") {
            what = "calls " + line.value("routine", "") + " on " + line.value("participant", "?") +
                   (line["domain"].is_number() ? "[" + std::to_string(line["domain"].get<int>()) + "]" : "");
        } else if (kind == "notify" && line.value("event", "") == "TempThresholdCrossed") {
            what = "hears " + line.value("participant", "?") + " report TempThresholdCrossed";
        } else if (kind == "event") {
            // Signals aren't grouped: each one becomes its own finished text line, printed after
            // the counted actions.
            signals.push_back("  " + DurationText(t) + "  signalled " + line.value("name", ""));
            continue;
        } else {
            continue;
        }
        // The emplace leaves an existing entry alone, so first keeps the earliest time while the
        // lines below update the rest. The count starts at 0 because the increment runs for new
        // entries too: the same call at 30000 and 95000 ms ends as 2 times, from 30000 to 95000.
        auto [it, inserted] = counts.emplace(what, Count{0, t, t});
        if (inserted) {
            order.push_back(what);
        }
        ++it->second.times;
        it->second.last = t;
    }
    out << "\nWhat the manager did\n";
    if (order.empty() && signals.empty()) {
        out << "  nothing\n";
    }
    for (const std::string& what : order) {
        const Count& c = counts[what];
        char times[32];
        // The singular gets a space in place of the "s", so the text after it stays in the same
        // column.
        std::snprintf(times, sizeof times, "%5zu time%s", c.times, c.times == 1 ? " " : "s");
        out << "  " << times << "  " << what << "  (from " << DurationText(c.first) << " to " << DurationText(c.last)
            << ")\n";
    }
    for (const std::string& signal : signals) {
        out << signal << '\n';
    }
}

void StatusTexts(std::ostream& out, const std::vector<Json>& lines) {
    bool heading = false;
    for (const Json& line : lines) {
        if (line.value("kind", "") != "wmi" || !line.contains("PolicyName")) {
            continue;
        }
        // The heading waits for the first matching line, so a trace without policy status prints
        // no empty section.
        if (!heading) {
            out << "\nPolicy status texts at the end (WMI Vexlo_PLYRA_Policy)\n";
            heading = true;
        }
        out << "  " << line["PolicyName"].get<std::string>() << ":\n";
        std::istringstream status(line.value("PolicyStatus", ""));
        // Splitting at the line feed leaves the carriage return of a CR LF pair on each piece, so
        // it is removed before the emptiness test. "A\r\n\r\nB" therefore prints A and B, with the
        // blank line dropped.
        for (std::string text; std::getline(status, text);) {
            if (!text.empty() && text.back() == '\r') {
                text.pop_back();
            }
            if (!text.empty()) {
                out << "    " << text << '\n';
            }
        }
    }
}

}  // namespace

int RunDemo(std::ostream& out, const DemoOptions& options) {
    const std::string_view text = assets::DemoScenario();
    const Scenario scenario = LoadScenario(text);
    // Declared before the trace, whose sink writes to it, so that it is destroyed after the trace.
    std::ofstream file;
    if (!options.traceFile.empty()) {
        // Opened before the run, so an unwritable path ends the demo with status 2 before any
        // simulation work. Binary mode keeps line endings the same on every platform.
        file.open(options.traceFile, std::ios::binary | std::ios::trunc);
        if (!file) {
            out << "plyra: cannot write \"" << options.traceFile << "\"\n";
            return 2;
        }
    }
    const uint64_t total = RunLength(scenario);
    out << "Plyra demo: a laptop in closed loop, " << DurationText(total)
        << " of platform time in virtual time\n"
           "  a processor (package, CPU and graphics domains), skin and charger sensors and a fan on a\n"
           "  thermal model of the chassis, on battery, under a burst of work from 30 s to 6 min 05 s. No\n"
           "  step sets a temperature: the model heats the platform from the controls the manager sets.\n\n";

    Trace trace(options.traceFile.empty() ? Trace::LineSink{} : Trace::JsonLines(file), true);
    RunOptions runOptions;
    if (options.progress) {
        // The callback holds out and total by reference, which is sound because both outlive the
        // RunScenario call that uses it. It redraws only for samples at whole multiples of 5000 ms
        // of platform time.
        runOptions.onSample = [&](uint64_t now) {
            if (now % 5000 == 0) {
                Progress(out, now, total);
            }
        };
    }
    // A steady clock is used so that a change of the system time during the run can't distort the
    // measured duration.
    const auto started = std::chrono::steady_clock::now();
    const RunResult result = RunScenario(scenario, trace, runOptions);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (options.progress) {
        // The last sample drawn may fall short of the end, so the bar is completed here, and the
        // newline then releases the line that was being redrawn.
        Progress(out, total, total);
        out << '\n';
    }
    char took[96];
    std::snprintf(took, sizeof took, "  ran %s of platform time in %.2f s of wall time\n", DurationText(total).c_str(), wall);
    out << took;

    const std::vector<Json> lines = trace.lines();
    Policies(out, lines);
    out << '\n';
    // Built once and used twice, so the text summary and the HTML report show the same trip
    // points.
    const std::vector<ParticipantTrips> trips = TripsFromScenario(scenario);
    PrintSummary(Summarize(ReadSamples(lines), trips), out);
    Account(out, lines);
    StatusTexts(out, lines);

    int status = result.exitCode();
    out << '\n';
    if (options.report) {
        ReportOptions report;
        report.title = "Plyra demo: a laptop in closed loop";
        report.trips = trips;
        report.description =
            "A processor (package, CPU and graphics domains), skin and charger sensors and a fan on a thermal "
            "model of the chassis, under a burst of work from 30 s to 6 min 05 s; ten minutes of platform time.";
        // The CSV is written only if the report was, because && stops at the first failure; the
        // message names both files for that reason.
        if (WriteFile(options.reportFile, ReportHtml(lines, report)) &&
            WriteFile(options.csvFile, SamplesCsv(lines))) {
            out << "Report: " << options.reportFile << " (one file; open it in a browser, it needs no network)\n"
                << "Samples: " << options.csvFile << '\n';
        } else {
            out << "plyra: cannot write \"" << options.reportFile << "\" or \"" << options.csvFile << "\"\n";
            // A failed write replaces the run's own exit status, even if that was already nonzero.
            status = 2;
        }
    }
    out << (result.leaked() ? "The driver left something behind at release:\n" + result.leakReport
                             : std::string("The driver unloaded and left nothing behind.\n"));
    out << "The trace has " << lines.size() << " lines"
        << (options.traceFile.empty() ? " (plyra demo -o FILE writes them; plyra run writes any scenario's)."
                                      : ", written to " + options.traceFile + ".")
        << '\n';
    return status;
}

}  // namespace plyra::tools
