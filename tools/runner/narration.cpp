#include "tools/runner/narration.h"

#include <cstdio>
#include <cstdlib>

#include "tools/runner/terminal_text.h"

namespace plyra::tools {

namespace {

constexpr uint64_t kNoValue = 0xFFFFFFFF;

// A value of the line as text, its control characters shown escaped (ids and names come from the
// scenario).
std::string Text(const Json& value) {
    return TerminalText(value.is_string() ? value.get_ref<const std::string&>()
                                          : value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A text of several lines (a policy's status): each line escaped, the lines after the first
// indented under the line of the trace they belong to, so that none can pass for a line of its own.
std::string LinesText(const Json& value) {
    if (!value.is_string()) {
        return Text(value);
    }
    const std::string& text = value.get_ref<const std::string&>();
    std::string out;
    for (size_t from = 0, end = 0; end != std::string::npos; from = end + 1) {
        end = text.find('\n', from);
        std::string_view line(text.data() + from, (end == std::string::npos ? text.size() : end) - from);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (from != 0) {
            out += line.empty() ? "\n" : "\n                   ";
        }
        out += TerminalText(line);
    }
    return out;
}

// Specific-info objects whose numbers are temperatures: the trip points and the thresholds the
// policies set (_DTI, _TPT).
bool IsTripPoint(const std::string& name) {
    return name == "_CRT" || name == "_HOT" || name == "_PSV" || name == "_NTT" || name == "_DTI" || name == "_TPT" ||
           name.rfind("_AC", 0) == 0;
}

std::string Temperatures(const Json& values) {
    std::string text;
    for (const Json& value : values) {
        text += (text.empty() ? "" : ", ") + KelvinTenthsText(value.get<uint64_t>());
    }
    return text;
}

// A call's arguments in words: thresholds and trip points as temperatures.
std::string Arguments(const std::string& routine, const Json& args) {
    if (args.contains("entries")) {
        std::string text;
        for (const Json& entry : args["entries"]) {
            if (!text.empty()) {
                text += "; ";
            }
            if (routine.find("Threshold") != std::string::npos && entry.size() == 2) {
                text += std::string(entry[0] == 0 ? "lower " : entry[0] == 1 ? "upper " : "kind " + Text(entry[0]) + " ") +
                        KelvinTenthsText(entry[1].get<uint64_t>());
            } else {
                text += Text(entry);
            }
        }
        return text;
    }
    if (args.contains("name")) {
        const std::string name = Text(args["name"]);
        const Json values = args.contains("value") ? Json::array({args["value"]}) : args.value("values", Json::array());
        return name + (values.empty() ? "" : " = " + (IsTripPoint(name) ? Temperatures(values) : Text(values)));
    }
    if (args.contains("value")) {
        return "value " + Text(args["value"]);
    }
    if (args.contains("active")) {
        return "active " + Text(args["active"]) + ", mode " + Text(args["mode"]);
    }
    return "";
}

std::string Cause(const Json& cause) {
    if (!cause.is_object()) {
        return "";
    }
    if (cause["item"].is_null()) {
        return "during the " + Text(cause.value("step", Json("?"))) + " step";
    }
    std::string text = Text(cause["item"]);
    if (cause.contains("event")) {
        text += " " + Text(cause["event"]);
    }
    if (cause.contains("policy")) {
        text += ", " + Text(cause["policy"]["name"]) + " (slot " + Text(cause["policy"]["slot"]) + ") in " +
                Text(cause["policy"]["entry"]);
    }
    return text;
}

}  // namespace

std::string KelvinTenthsText(uint64_t tenthsKelvin) {
    if (tenthsKelvin == kNoValue) {
        return "none (0xFFFFFFFF)";
    }
    const long long tenths = static_cast<long long>(tenthsKelvin) - 2732;
    char text[64];
    std::snprintf(text, sizeof text, "%s%lld.%lld °C (%llu)", tenths < 0 ? "-" : "", std::llabs(tenths) / 10,
                  std::llabs(tenths) % 10, static_cast<unsigned long long>(tenthsKelvin));
    return text;
}

std::string CelsiusTenthsText(int64_t tenthsCelsius) {
    if (tenthsCelsius == -10000) {
        return "none";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s%lld.%lld °C", tenthsCelsius < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(tenthsCelsius) / 10),
                  static_cast<long long>(std::llabs(tenthsCelsius) % 10));
    return text;
}

void Narration::say(const Json& line, const std::string& text) {
    char time[32];
    std::snprintf(time, sizeof time, "%10llu ms  ", static_cast<unsigned long long>(line.value("t", uint64_t{0})));
    out_ << time << text << '\n';
}

bool Narration::tell(const Json& line) {
    const std::string kind = line.value("kind", "");
    if (kind == "step") {
        say(line, "step " + Text(line["index"]) + ": " + Text(line["step"]) +
                      (line.contains("status") ? " -> " + Text(line["status"]) : ""));
    } else if (kind == "loaded") {
        loaded(line);
    } else if (kind == "call") {
        call(line);
    } else if (kind == "notify") {
        say(line, "  " + Text(line["participant"]) + " reports " + Text(line["event"]) + " (data " + Text(line["data"]) +
                      ") -> " + Text(line["status"]) + (line.contains("why") ? ": " + Text(line["why"]) : ""));
    } else if (kind == "event") {
        say(line, "  event signalled: " + Text(line["name"]));
    } else if (kind == "ioctl") {
        say(line, "  device I/O control " + Text(line["code"]) + " -> " + Text(line["status"]) + ", " +
                      Text(line["bytes"]) + " bytes" +
                      (line.value("output", "").empty() ? "" : " (" + Text(line["output"]) + ")"));
    } else if (kind == "wmi") {
        std::string text = "  WMI " + Text(line["class"]) + " " + Text(line["instance"]) + " -> " + Text(line["status"]);
        if (line.contains("PolicyName")) {
            text += ": " + Text(line["PolicyName"]) + ": " + LinesText(line.value("PolicyStatus", Json("")));
        }
        if (line.contains("Temperature")) {
            text += ": " + Text(line.value("ParticipantName", "")) + ", hottest " +
                    CelsiusTenthsText(line["Temperature"].get<int64_t>()) + ", thresholds " +
                    CelsiusTenthsText(line["Aux0"].get<int64_t>()) + " / " + CelsiusTenthsText(line["Aux1"].get<int64_t>());
        }
        say(line, text);
    } else if (kind == "acpi") {
        say(line, "  firmware " + Text(line["method"]) + " -> " + Text(line["status"]));
    } else if (kind == "leaks") {
        const bool clean = line["allocations"].empty() && line["other"].empty();
        say(line, clean ? "  released: nothing left behind"
                        : "  released, left behind: " + Text(line["allocations"]) + " " + Text(line["other"]));
    } else if (kind == "error") {
        say(line, "error: " + Text(line["message"]));
    } else if (kind == "finding") {
        say(line, "  finding: " + Text(line.value("text", Json(""))));
    } else if (kind == "platform") {
        platform(line);
    } else if (kind == "summary") {
        summary(line);
    } else {
        say(line, Text(line));
    }
    out_.flush();
    return static_cast<bool>(out_);
}

void Narration::loaded(const Json& line) {
    say(line, "  driver loaded (" + Text(line["status"]) + ")" + (line.value("device", false) ? "" : ", no device"));
    for (const Json& policy : line.value("built_in", Json::array())) {
        if (!policy["slot"].is_null()) {
            say(line, "    slot " + Text(policy["slot"]) + "  " + Text(policy["name"]));
        } else {
            say(line, "    not loaded  " + Text(policy["name"]) + ": " + Text(policy.value("why", "")));
        }
    }
}

void Narration::call(const Json& line) {
    const std::string routine = Text(line["routine"]);
    const std::string where = Text(line["participant"]) + (line["domain"].is_null() ? "" : "." + Text(line["domain"]));
    const std::string args = Arguments(routine, line.value("args", Json::object()));
    const std::string cause = Cause(line.value("cause", Json()));
    say(line, "  " + where + " " + routine + (args.empty() ? "" : " " + args) + " -> " + Text(line["status"]) +
                  (cause.empty() ? "" : "   [" + cause + "]"));
}

void Narration::platform(const Json& line) {
    const std::string state = line.value("state", "");
    const std::string cause = line.contains("event") ? " (the " + Text(line["event"]) + " event was set)"
                              : line.contains("step") ? " (the " + Text(line["step"]) + " step)"
                                                      : "";
    const std::string what = state == "sleep" ? "goes to sleep"
                             : state == "off" ? "goes off"
                             : state == "on"  ? "wakes"
                                              : "is " + Text(line["state"]);
    say(line, "  the platform " + what + cause + ": the critical service, simulated");
}

void Narration::summary(const Json& line) {
    say(line, "summary");
    // What the run found first: it says whether the platform stayed safe.
    if (const auto findings = line.find("findings"); findings != line.end() && findings->is_array()) {
        out_ << "  findings: " << findings->size() << '\n';
        for (const Json& finding : *findings) {
            out_ << "    " << Text(finding.value("t", Json(0))) << " ms  " << Text(finding.value("text", Json(""))) << '\n';
        }
    }
    if (const auto platform = line.find("platform"); platform != line.end() && platform->is_object()) {
        std::string changes;
        for (const Json& change : platform->value("changes", Json::array())) {
            changes += (changes.empty() ? "" : ", ") + Text(change.value("state", Json(""))) + " at " +
                       Text(change.value("t", Json(0))) + " ms";
        }
        out_ << "  platform: " << Text(platform->value("state", Json(""))) << " at the end"
             << (changes.empty() ? std::string() : " (" + changes + ")") << '\n';
    }
    const Json& events = line["events"];
    if (events.empty()) {
        out_ << "  no event signalled\n";
    }
    for (const Json& event : events) {
        out_ << "  event " << Text(event["name"]) << " signalled " << Text(event["count"]) << " time(s)\n";
    }
    for (const Json& participant : line["participants"]) {
        out_ << "  " << Text(participant["participant"]) << ": highest temperature "
             << (participant["highest"].is_null() ? std::string("none") : KelvinTenthsText(participant["highest"]));
        std::string trips;
        for (const auto& [name, value] : participant["trip_points"].items()) {
            trips += (trips.empty() ? "" : ", ") + TerminalText(name) + " " +
                     (value.is_array() ? Temperatures(value) : KelvinTenthsText(value.get<uint64_t>()));
        }
        out_ << (trips.empty() ? "" : "; trip points " + trips) << '\n';
    }
    std::string calls;
    for (const Json& call : line["calls"]) {
        calls += (calls.empty() ? "" : ", ") + Text(call["routine"]) + " " + Text(call["count"]);
    }
    out_ << "  calls: " << (calls.empty() ? "none" : calls) << '\n';
    const Json& left = line["left"];
    out_ << "  left allocated: "
         << (left["allocations"].empty() && left["other"].empty()
                 ? std::string("nothing")
                 : Text(left["allocations"]) + " " + Text(left["other"]))
         << '\n';
}

}  // namespace plyra::tools
