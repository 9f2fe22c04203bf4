/*
 * Turns the JSON lines of a trace into timed lines of text on the stream it was given. tell picks
 * the wording by the line's kind, and the helpers above it make text of single values, arguments,
 * causes and temperatures. Strings taken from a line are escaped before they are printed, since
 * they could carry terminal control characters. Samples are compared by their finished text: a
 * repeat is only counted in same_ and sameTo_, and the count has to be written out before another
 * line is told, or the text would leave the trace's order.
 */
#include "tools/runner/narration.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tools/runner/terminal_text.h"

namespace plyra::tools {

namespace {

constexpr uint64_t kNoValue = 0xFFFFFFFF;

// A value of the line as text, its control characters shown escaped (ids and names come from the
// scenario).
std::string Text(const Json& value) {
    // A string is shown without its quotes, anything else as compact JSON. The replace handler
    // matters for strings nested in arrays or objects: by default dump throws on bytes that are
    // not valid UTF-8.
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
    // The step runs once more after the last line, when end is npos; from then wraps to 0, but the
    // condition ends the loop before it is used. An empty text takes one pass and gives an empty
    // result.
    for (size_t from = 0, end = 0; end != std::string::npos; from = end + 1) {
        end = text.find('\n', from);
        std::string_view line(text.data() + from, (end == std::string::npos ? text.size() : end) - from);
        // A carriage return is dropped only as half of a line ending: "a\r\nb" gives the lines "a"
        // and "b". One at the very end of the text stays and goes through TerminalText.
        if (end != std::string::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (from != 0) {
            // The indent is deeper than the 15 columns that say puts before a text. An empty line
            // gets none, which avoids trailing spaces.
            out += line.empty() ? "\n" : "\n                   ";
        }
        out += TerminalText(line);
    }
    return out;
}

// Specific-info objects whose numbers are temperatures: the trip points and the thresholds the
// policies set (_DTI, _TPT).
bool IsTripPoint(const std::string& name) {
    // Arguments converts the values of these names and prints those of other names raw, so a name
    // missing here shows plain tenths of a kelvin. The rfind at position 0 is a prefix test,
    // covering _AC0, _AC1 and so on.
    return name == "_CRT" || name == "_HOT" || name == "_PSV" || name == "_NTT" || name == "_DTI" || name == "_TPT" ||
           name.rfind("_AC", 0) == 0;
}

// Expects an array of unsigned numbers, as get throws on a string or null. [3032, 3732] gives
// "30.0 °C (3032), 100.0 °C (3732)".
std::string Temperatures(const Json& values) {
    std::string text;
    for (const Json& value : values) {
        text += (text.empty() ? "" : ", ") + KelvinTenthsText(value.get<uint64_t>());
    }
    return text;
}

// A call's arguments in words: thresholds and trip points as temperatures.
std::string Arguments(const std::string& routine, const Json& args) {
    // The shape of args decides the wording and the first match wins: entries, then name, then
    // value, then active. A name can come with a value of its own, so it has to be tested before
    // the bare value. Any other shape gives an empty text, which call leaves out.
    if (args.contains("entries")) {
        std::string text;
        for (const Json& entry : args["entries"]) {
            if (!text.empty()) {
                text += "; ";
            }
            // A threshold entry is a pair of kind and temperature: [1, 3632] reads "upper 90.0 °C
            // (3632)". Entries of another size, or of a routine without "Threshold" in its name,
            // are printed as JSON.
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
        // A single value is wrapped in an array so that it shares the path of a list; a value that
        // is no temperature therefore shows its brackets, as in "= [5]". With neither member the
        // name stands alone.
        const Json values = args.contains("value") ? Json::array({args["value"]}) : args.value("values", Json::array());
        return name + (values.empty() ? "" : " = " + (IsTripPoint(name) ? Temperatures(values) : Text(values)));
    }
    if (args.contains("value")) {
        return "value " + Text(args["value"]);
    }
    if (args.contains("active")) {
        // Whoever writes active must write mode too: [] on a const object requires the key to
        // exist.
        return "active " + Text(args["active"]) + ", mode " + Text(args["mode"]);
    }
    return "";
}

std::string Cause(const Json& cause) {
    if (!cause.is_object()) {
        return "";
    }
    // A null item means the call was made outside any work item, so the scenario's step is the
    // only cause there is to name. The runner writes item in both cases, and this test relies on
    // it being present.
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

// A whole number of a sample (the runner writes them), else none.
std::optional<int64_t> SampleNumber(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    // An unsigned number above INT64_MAX would turn negative in the conversion, so it counts as
    // absent, like a fraction, a string or null.
    if (found == entry.end() || !found->is_number_integer() ||
        (found->is_number_unsigned() && found->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return std::nullopt;
    }
    return found->get<int64_t>();
}

// Milliwatts as watts with one decimal, rounded: "21.5".
std::string Watts(int64_t milliwatts) {
    const bool negative = milliwatts < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined; negating it as a signed number
    // would overflow.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(milliwatts) : static_cast<uint64_t>(milliwatts);
    // Rounds halves away from zero, without adding to the magnitude first, which could overflow.
    // 21450 gives 214 and a rest of 50, so 215 tenths: "21.5".
    const uint64_t tenths = magnitude / 100 + (magnitude % 100 >= 50 ? 1 : 0);
    return (negative ? "-" : "") + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string Celsius(int64_t tenthsKelvin) {
    const bool below = tenthsKelvin < 2732;
    // Only the size is computed here, as the sign was settled above: 3373 gives 641, "64.1 °C",
    // and 2700 gives 32, "-3.2 °C". A negative input also works, because the unsigned subtraction
    // wraps round to 2732 plus its size.
    const uint64_t magnitude = below ? 2732 - static_cast<uint64_t>(tenthsKelvin) : static_cast<uint64_t>(tenthsKelvin) - 2732;
    return (below ? "-" : "") + std::to_string(magnitude / 10) + "." + std::to_string(magnitude % 10) + " °C";
}

}  // namespace

// Works in two passes: the first gathers the domains under their participant, the second writes
// the participants in the order they first appeared. Entries of one participant need not stand
// together. Fields that are missing or of the wrong type are passed over instead of failing the
// line.
std::string SampleText(const Json& line) {
    struct Participant {
        std::string id;
        // Empty means no domain gave a figure, which is told apart from a real 0: a participant
        // drawing nothing still shows "0.0 W".
        std::optional<int64_t> hottest;
        std::optional<int64_t> power;
        std::string limits;
        std::string domains;
    };
    std::vector<Participant> participants;
    const auto domains = line.find("domains");
    if (domains != line.end() && domains->is_array()) {
        for (const Json& entry : *domains) {
            if (!entry.is_object() || !entry.contains("participant") || !entry["participant"].is_string()) {
                continue;
            }
            const std::string id = TerminalText(entry["participant"].get_ref<const std::string&>());
            auto p = std::find_if(participants.begin(), participants.end(), [&](const Participant& q) { return q.id == id; });
            if (p == participants.end()) {
                participants.push_back({id, std::nullopt, std::nullopt, "", ""});
                // push_back may move the elements and leave p dangling, so it is taken afresh.
                p = participants.end() - 1;
            }
            if (const auto temperature = SampleNumber(entry, "temperature")) {
                p->hottest = p->hottest ? std::max(*p->hottest, *temperature) : *temperature;
            }
            if (const auto power = SampleNumber(entry, "power")) {
                int64_t sum = p->power.value_or(0);
                // A sum that does not fit is replaced by INT64_MAX rather than left wrapped.
                p->power = __builtin_add_overflow(sum, *power, &sum) ? INT64_MAX : sum;
            }
            if (const auto limits = entry.find("power_limits"); limits != entry.end() && limits->is_array()) {
                for (const Json& limit : *limits) {
                    // Each limit is a pair of number and milliwatts: [0, 28000] reads "0: 28.0 W".
                    // A malformed pair is skipped and the others are kept. Limits of all the
                    // participant's domains run into one list.
                    if (limit.is_array() && limit.size() == 2 && limit[0].is_number_unsigned() &&
                        limit[1].is_number_integer() && !(limit[1].is_number_unsigned() &&
                                                          limit[1].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
                        p->limits += (p->limits.empty() ? "" : ", ") + std::to_string(limit[0].get<uint64_t>()) + ": " +
                                     Watts(limit[1].get<int64_t>()) + " W";
                    }
                }
            }
            std::string parts;
            const auto add = [&](const std::string& part) { parts += " " + part; };
            // The clock rate is told only beside a performance state; mhz without an index is not
            // shown.
            if (const auto index = SampleNumber(entry, "performance_index")) {
                const auto mhz = SampleNumber(entry, "mhz");
                add("state " + std::to_string(*index) + (mhz ? " " + std::to_string(*mhz) + " MHz" : ""));
            }
            if (const auto online = SampleNumber(entry, "logical_processors")) {
                add(std::to_string(*online) + " processors");
            }
            if (const auto busy = SampleNumber(entry, "utilization")) {
                add(std::to_string(*busy) + " % busy");
            }
            // The level wins when a fan gives both; the speed is told only without one.
            if (const auto level = SampleNumber(entry, "fan_level")) {
                add("level " + std::to_string(*level));
            } else if (const auto speed = SampleNumber(entry, "fan_speed")) {
                add("speed " + std::to_string(*speed) + " %");
            }
            // A domain with nothing of its own to tell is not listed, though its temperature,
            // power and limits already count for the participant.
            if (!parts.empty()) {
                const auto domain = entry.find("domain");
                p->domains += (p->domains.empty() ? "" : ", ") + id +
                              (domain != entry.end() && domain->is_number_unsigned()
                                   ? "[" + std::to_string(domain->get<uint64_t>()) + "]"
                                   : std::string()) +
                              parts;
            }
        }
    }
    std::string text;
    for (const Participant& p : participants) {
        // The participant's own figures, then its domains'.
        std::string part;
        if (p.hottest) {
            part += " " + Celsius(*p.hottest);
        }
        if (p.power) {
            part += (p.hottest ? ", " : " ") + Watts(*p.power) + " W";
        }
        if (!p.limits.empty()) {
            part += " (limits " + p.limits + ")";
        }
        // The id goes before the participant's own figures only, since the domains' texts already
        // carry it. A fan with just a speed gives "fan[0] speed 70 %", and a participant with
        // neither gives nothing and is left out.
        part = (part.empty() ? "" : p.id + part) + (part.empty() || p.domains.empty() ? "" : ", ") + p.domains;
        if (!part.empty()) {
            text += (text.empty() ? "" : "; ") + part;
        }
    }
    // The result is never empty, so the first sample always differs from the initial lastSample_
    // and is told.
    return text.empty() ? "nothing to show" : text;
}

std::string KelvinTenthsText(uint64_t tenthsKelvin) {
    if (tenthsKelvin == kNoValue) {
        return "none (0xFFFFFFFF)";
    }
    const long long tenths = static_cast<long long>(tenthsKelvin) - 2732;
    char text[64];
    // The sign is printed apart because integer division loses it just below zero: 2727 is -5
    // tenths, and -5 / 10 is 0. It reads "-0.5 °C (2727)".
    std::snprintf(text, sizeof text, "%s%lld.%lld °C (%llu)", tenths < 0 ? "-" : "", std::llabs(tenths) / 10,
                  std::llabs(tenths) % 10, static_cast<unsigned long long>(tenthsKelvin));
    return text;
}

std::string CelsiusTenthsText(int64_t tenthsCelsius) {
    // Converted, this would read -1000.0 °C, which is below absolute zero, so no real temperature
    // is hidden by the test.
    if (tenthsCelsius == -10000) {
        return "none";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%s%lld.%lld °C", tenthsCelsius < 0 ? "-" : "",
                  static_cast<long long>(std::llabs(tenthsCelsius) / 10),
                  static_cast<long long>(std::llabs(tenthsCelsius) % 10));
    return text;
}

void Narration::say(uint64_t t, const std::string& text) {
    // The largest time has 20 digits, which with " ms  " and the terminator makes 26 bytes.
    char time[32];
    std::snprintf(time, sizeof time, "%10llu ms  ", static_cast<unsigned long long>(t));
    out_ << time << text << '\n';
}

namespace {

// A line's time, 0 when it has none.
uint64_t LineTime(const Json& line) {
    const auto t = line.find("t");
    if (t == line.end() || !t->is_number_integer()) {
        return 0;
    }
    // A negative time becomes 0 instead of wrapping to a huge unsigned one.
    return t->is_number_unsigned() ? t->get<uint64_t>() : static_cast<uint64_t>(std::max<int64_t>(0, t->get<int64_t>()));
}

}  // namespace

void Narration::say(const Json& line, const std::string& text) { say(LineTime(line), text); }

// Stamped with the time of the last repeat, not of the line that follows. Equal samples at 1000,
// 2000 and 3000 ms give one sample line at 1000 and "(2 more samples the same, to 3000 ms)" at
// 3000. Clearing same_ makes a second call do nothing. lastSample_ stays, so an equal sample
// after, say, a call line is again only counted.
void Narration::sameSamples() {
    if (same_ > 0) {
        say(sameTo_, "  (" + std::to_string(same_) + (same_ == 1 ? " more sample" : " more samples") +
                         " the same, to " + std::to_string(sameTo_) + " ms)");
        same_ = 0;
    }
}

void Narration::sample(const Json& line) {
    std::string text = SampleText(line);
    // Comparing the text also joins samples that differ by less than is shown: 21480 and 21520 mW
    // both read "21.5 W".
    if (text == lastSample_) {
        ++same_;
        sameTo_ = LineTime(line);
        return;
    }
    // The held count belongs to the previous sample and must come out before the new one is told.
    sameSamples();
    say(line, "  sample: " + text);
    lastSample_ = std::move(text);
}

bool Narration::tell(const Json& line) {
    const std::string kind = line.value("kind", "");
    // Any other kind first brings out the held count, so that the repeats stand before what
    // followed them.
    if (kind != "sample") {
        sameSamples();
    }
    if (kind == "sample") {
        sample(line);
    } else if (kind == "format") {
        say(line, "trace format " + Text(line["version"]) + ", scenario " + Text(line.value("scenario", Json("?"))) +
                      ", plyra " + Text(line.value("plyra", Json("?"))));
    } else if (kind == "step") {
        // Only steps whose call returns a status carry one; the runner writes the others before
        // they run.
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
        // What follows the status depends on which members are there: a policy's block has
        // PolicyName, a participant's has Temperature, which must come with Aux0 and Aux1. For a
        // failed query the runner writes neither, and the text ends at the status.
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
        // An unknown kind is told as its raw JSON, so a new kind of line is still seen before it
        // has words here.
        say(line, Text(line));
    }
    // Flushing comes before the test, since a failed write may show only when the buffer is
    // emptied. It also lets a reader follow a long run as it happens.
    out_.flush();
    return static_cast<bool>(out_);
}

void Narration::loaded(const Json& line) {
    say(line, "  driver loaded (" + Text(line["status"]) + ")" + (line.value("device", false) ? "" : ", no device"));
    for (const Json& policy : line.value("built_in", Json::array())) {
        // The runner writes slot for every built-in policy, null unless it loaded; slot 0 is a
        // real slot, so null is the test.
        if (!policy["slot"].is_null()) {
            say(line, "    slot " + Text(policy["slot"]) + "  " + Text(policy["name"]));
        } else {
            say(line, "    not loaded  " + Text(policy["name"]) + ": " + Text(policy.value("why", "")));
        }
    }
}

void Narration::call(const Json& line) {
    const std::string routine = Text(line["routine"]);
    // The domain is null for a call on the participant as a whole: "cpu" against "cpu.1".
    const std::string where = Text(line["participant"]) + (line["domain"].is_null() ? "" : "." + Text(line["domain"]));
    const std::string args = Arguments(routine, line.value("args", Json::object()));
    const std::string cause = Cause(line.value("cause", Json()));
    say(line, "  " + where + " " + routine + (args.empty() ? "" : " " + args) + " -> " + Text(line["status"]) +
                  (cause.empty() ? "" : "   [" + cause + "]"));
}

void Narration::platform(const Json& line) {
    const std::string state = line.value("state", "");
    // The runner gives an event when the critical service acted and a step when the scenario woke
    // the platform; with neither, no cause is told.
    const std::string cause = line.contains("event") ? " (the " + Text(line["event"]) + " event was set)"
                              : line.contains("step") ? " (the " + Text(line["step"]) + " step)"
                                                      : "";
    const std::string what = state == "sleep" ? "goes to sleep"
                             : state == "off" ? "goes off"
                             : state == "on"  ? "wakes"
                                              : "is " + Text(line["state"]);
    say(line, "  the platform " + what + cause + ": the critical service, simulated");
}

// Only the heading goes through say; the rest is written straight to the stream, indented and
// without a time, as it describes the whole run.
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
        // The runner writes a trip point with one value as a bare number and any other as an
        // array, hence the two forms.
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
    // This is what the last release left, including the one the runner makes itself when the
    // scenario ends with the driver loaded. That release writes no leaks line, so its leftovers
    // are told only here.
    const Json& left = line["left"];
    out_ << "  left allocated: "
         << (left["allocations"].empty() && left["other"].empty()
                 ? std::string("nothing")
                 : Text(left["allocations"]) + " " + Text(left["other"]))
         << '\n';
}

}  // namespace plyra::tools
