#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tools/demo/demo.h"
#include "tools/runner/runner.h"

namespace plyra::tools {

namespace {

constexpr uint32_t kNoValue = 0xFFFFFFFF;

// Tenths of a kelvin as degrees Celsius with one decimal.
std::string Celsius(uint32_t tenthsKelvin) {
    if (tenthsKelvin == kNoValue) {
        return "none";
    }
    const long tenths = static_cast<long>(tenthsKelvin) - 2732;
    char text[32];
    std::snprintf(text, sizeof text, "%s%ld.%ld °C", tenths < 0 ? "-" : "", std::labs(tenths) / 10,
                  std::labs(tenths) % 10);
    return text;
}

// WMI temperatures: tenths of a degree Celsius, -10000 for no value.
std::string WmiCelsius(int64_t tenths) {
    if (tenths == -10000) {
        return "no reading";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%s%lld.%lld °C", tenths < 0 ? "-" : "", static_cast<long long>(std::llabs(tenths) / 10),
                  static_cast<long long>(std::llabs(tenths) % 10));
    return text;
}

std::string Time(const Json& line) {
    char text[32];
    std::snprintf(text, sizeof text, "t=%6llu ms", static_cast<unsigned long long>(line["t"].get<uint64_t>()));
    return text;
}

std::string EventMeaning(const std::string& name) {
    if (name.find("Hibernate") != std::string::npos) {
        return "the critical service is asked to hibernate the system";
    }
    if (name.find("Shutdown") != std::string::npos) {
        return "the critical service is asked to shut the system down";
    }
    return "";
}

class Account {
public:
    Account(const Scenario& scenario, std::ostream& out) : scenario_(scenario), out_(out) {
        for (const ParticipantEntry& entry : scenario.participants) {
            names_[entry.id] = Utf8(entry.description.name);
        }
    }

    void tell(const std::vector<Json>& lines) {
        out_ << "Plyra demo: a laptop platform in virtual time\n"
                "  a processor (package, CPU and graphics domains), skin and charger sensors, a fan;\n"
                "  the laptop goes on battery, then the critical service runs while the skin sensor heats\n"
                "  up through the fan's active trip points to _HOT and _CRT, the fan following it.\n";
        size_t participantQueries = 0;
        for (const Json& line : lines) {
            const std::string kind = line["kind"];
            if (kind != "wmi") {
                flushWmi();
            }
            if (kind == "step") {
                step(line);
            } else if (kind == "loaded") {
                heading("Policies loaded");
                for (const Json& policy : line["policies"]) {
                    out_ << "  slot " << policy["slot"].get<uint32_t>() << "  " << policy["name"].get<std::string>()
                         << '\n';
                }
                if (line["policies"].empty()) {
                    out_ << "  none\n";
                }
                heading("What happened");
            } else if (kind == "notify") {
                event(line, name(line["participant"]) + " reports " + line["event"].get<std::string>() + " (" +
                                line["status"].get<std::string>() + ")");
            } else if (kind == "call") {
                call(line);
            } else if (kind == "ioctl") {
                std::string code = line["code"];
                event(line, (code == "0x222040" ? std::string("the critical service started") : "request " + code) +
                                ": IOCTL " + code + " answered " + line["status"].get<std::string>());
            } else if (kind == "event") {
                std::string meaning = EventMeaning(line["name"]);
                event(line, "event signalled: " + line["name"].get<std::string>() +
                                (meaning.empty() ? "" : "\n                  " + meaning));
            } else if (kind == "wmi") {
                wmi(line, participantQueries);
            } else if (kind == "leaks") {
                heading("Release");
                if (line["allocations"].empty() && line["other"].empty()) {
                    out_ << "  the driver unloaded and left nothing behind\n";
                } else {
                    out_ << "  left behind: " << line["allocations"].dump() << ' ' << line["other"].dump() << '\n';
                }
            }
        }
        flushWmi();
    }

private:
    void heading(const std::string& text) { out_ << '\n' << text << '\n'; }
    void event(const Json& line, const std::string& text) { out_ << "  " << Time(line) << "  " << text << '\n'; }
    std::string name(const Json& id) const {
        auto found = names_.find(id.get<std::string>());
        return found == names_.end() ? id.get<std::string>() : found->second;
    }

    void step(const Json& line) {
        const Step& step = scenario_.steps[line["index"].get<size_t>()];
        if (step.key == "set" && step.source.contains("temperature")) {
            event(line, name(step.source["participant"]) + " at " +
                            Celsius(step.source["temperature"].get<uint32_t>()));
        } else if (step.key == "power_source") {
            event(line, std::string("the system now runs on ") + (step.source == "ac" ? "AC power" : "battery"));
        }
    }

    void call(const Json& line) {
        const std::string routine = line["routine"];
        const Json& args = line["args"];
        if (routine == "SetTemperatureThresholds") {
            std::string text;
            for (const Json& entry : args["entries"]) {
                if (entry[1].get<uint32_t>() == kNoValue) {
                    continue;
                }
                text += std::string(text.empty() ? "" : ", ") + (entry[0].get<uint32_t>() == 1 ? "above " : "below ") +
                        Celsius(entry[1].get<uint32_t>());
            }
            event(line, "the manager asks " + name(line["participant"]) + " for an alert " +
                            (text.empty() ? std::string("(none)") : text));
        } else if (routine == "GetSpecificInfo" && line["status"] == "STATUS_SUCCESS" && args.contains("value")) {
            const std::string object = args["name"];
            if (object == "_HOT" || object == "_CRT") {
                event(line, "the manager reads " + object + " of " + name(line["participant"]) + ": " +
                                Celsius(args["value"].get<uint32_t>()));
            }
        } else if (routine == "SetActiveControl") {
            event(line, "the manager sets " + name(line["participant"]) + " to " +
                            std::to_string(args["value"].get<uint32_t>()) + " (" + line["status"].get<std::string>() +
                            ")");
        } else if (routine == "SetSpecificInfo" && args["name"] == "_SCP" && args.contains("values") &&
                   args["values"].size() == 3) {
            const Json& values = args["values"];
            event(line, "the manager tells " + name(line["participant"]) + " the cooling preference: " +
                            (values[0].get<uint32_t>() == 0 ? "on AC power" : "on battery") + ", acoustic limit " +
                            std::to_string(values[1].get<uint32_t>()) + ", power limit " +
                            std::to_string(values[2].get<uint32_t>()) + " (" + line["status"].get<std::string>() +
                            ")");
        } else if (routine.rfind("Set", 0) == 0) {
            event(line, "the manager calls " + routine + " on " + name(line["participant"]) + " " + args.dump());
        }
    }

    void wmi(const Json& line, size_t& participantQueries) {
        if (line["class"] == "Vexlo_PLYRA_Participant") {
            if (line["Index"].get<int64_t>() == 0) {
                ++participantQueries;
                participants_ << '\n'
                              << (participantQueries == 1 ? "Participants opened" : "Participants at the end")
                              << " (WMI Vexlo_PLYRA_Participant)\n";
            }
            if (!line.contains("ParticipantName")) {
                return;
            }
            char text[160];
            std::snprintf(text, sizeof text, "  %d  %-16s %-12s %s\n", line["Index"].get<int>(),
                          line["ParticipantName"].get<std::string>().c_str(),
                          WmiCelsius(line["Temperature"].get<int64_t>()).c_str(),
                          line["ParticipantStatus"].get<std::string>().c_str());
            participants_ << text;
            pendingParticipants_ = true;
        } else if (line.contains("PolicyName")) {
            policies_ << "  " << line["PolicyName"].get<std::string>() << ":\n";
            std::istringstream status(line["PolicyStatus"].get<std::string>());
            for (std::string text; std::getline(status, text);) {
                if (!text.empty() && text.back() == '\r') {
                    text.pop_back();
                }
                policies_ << "    " << text << '\n';
            }
            pendingPolicies_ = true;
        }
    }

    // WMI answers are gathered and told as tables once the query's lines are over.
    void flushWmi() {
        if (pendingParticipants_) {
            out_ << participants_.str();
            participants_.str("");
            pendingParticipants_ = false;
        }
        if (pendingPolicies_) {
            out_ << "\nPolicy status texts (WMI Vexlo_PLYRA_Policy)\n" << policies_.str();
            policies_.str("");
            pendingPolicies_ = false;
        }
    }

    const Scenario& scenario_;
    std::ostream& out_;
    std::map<std::string, std::string> names_;
    std::ostringstream participants_;
    std::ostringstream policies_;
    bool pendingParticipants_ = false;
    bool pendingPolicies_ = false;
};

}  // namespace

int RunDemo(std::ostream& out, const std::string& traceFile) {
    Scenario scenario = LoadScenario(kDemoScenario);
    std::ofstream file;
    if (!traceFile.empty()) {
        file.open(traceFile, std::ios::binary | std::ios::trunc);
        if (!file) {
            out << "plyra: cannot write \"" << traceFile << "\"\n";
            return 2;
        }
    }
    Trace trace(traceFile.empty() ? Trace::LineSink{} : Trace::JsonLines(file), true);
    RunResult result = RunScenario(scenario, trace);
    Account(scenario, out).tell(trace.lines());
    out << "\nThe trace has " << trace.lines().size() << " lines"
        << (traceFile.empty() ? " (plyra demo -o FILE writes them; plyra run writes any scenario's)."
                              : ", written to " + traceFile + ".")
        << '\n';
    return result.exitCode();
}

}  // namespace plyra::tools
