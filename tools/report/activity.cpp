/*
 * Turns the lines of a trace into timed, worded rows of a report: what was signalled, set or
 * reported, on whose lane and why. Trace lines enter through add() and platform samples through
 * sample(). Once samples have begun, a new row waits until the next one arrives, so that its
 * temperature can be interpolated between the two; before that it is written at once. Both paths
 * end in tell(), which words the row, and write(), which puts it in a temporary file. finish()
 * writes the rows still waiting and works out the spans in which policies were engaged. The copy
 * methods call it first, and no row can be added after it.
 */
#include "tools/report/activity.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "include/plyra/units.h"
#include "tools/report/csv.h"
#include "tools/report/page_text.h"
#include "tools/report/summary.h"

namespace plyra::tools {

namespace {

// A whole number of the line as a signed 64-bit value (CheckTraceLine saw that it is whole); one
// above the signed range reads as its top.
int64_t Whole(const Json& value) {
    // The range check has to come before the signed read, because converting 9223372036854775808
    // straight to int64_t would give a negative number.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::numeric_limits<int64_t>::max();
    }
    return value.get<int64_t>();
}

// A missing key and a value that is not a string both give the fallback. The result is a reference
// into the object or to the fallback itself, so both must outlive its use, and a temporary must
// not be passed as the fallback.
const std::string& StringOr(const Json& object, const char* key, const std::string& otherwise) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get_ref<const std::string&>() : otherwise;
}

// The fallback handed to StringOr where a missing text reads as empty; it lives as long as the
// program, so a reference to it stays valid.
const std::string kEmpty;

std::string Celsius(int64_t tenthsKelvin) {
    // The marker for no value must be caught before the conversion, or it would be printed as a
    // temperature.
    if (tenthsKelvin == static_cast<int64_t>(kNone)) {
        return "none";
    }
    return CelsiusText(tenthsKelvin) + " °C";
}

// The named events by what they ask for; the lane of the policy that sets them.
struct Signal {
    // Compared with the end of the event's name, so any prefix is accepted. No suffix here ends
    // another, so at most one entry matches a name.
    const char* suffix;
    const char* lane;
    const char* what;
    // The trip point that reason() measures the temperature against; when it is empty the row
    // gives its cause instead.
    const char* trip;
};
constexpr Signal kSignals[] = {
    {"CriticalSystemHibernate", "Critical", "hibernate signalled", "_HOT"},
    {"CriticalSystemShutdown", "Critical", "shutdown signalled", "_CRT"},
    {"LpmAppModeOn", "LPM", "app-specific mode on signalled", ""},
    {"LpmAppModeOff", "LPM", "app-specific mode off signalled", ""},
    {"LpmConfigUpdated", "LPM", "configuration updated signalled", ""},
};

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the ending, and compare() would throw on such a position.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The work item a call was made for, in words.
std::string CauseText(const Json& cause, const std::string& reporter, const std::string& step) {
    // Without a cause object the last step seen in the trace is the best explanation, and without
    // a step the manager itself is named.
    if (!cause.is_object()) {
        return step.empty() ? "the manager" : "the " + step + " step";
    }
    const auto item = cause.find("item");
    std::string text;
    if (item == cause.end() || item->is_null()) {
        // The step recorded in the cause wins over the caller's, which is just the last one seen.
        const std::string& at = StringOr(cause, "step", step);
        text = at.empty() ? "outside any work item" : "the " + at + " step";
    } else {
        const std::string& name = item->get_ref<const std::string&>();
        const std::string& event = StringOr(cause, "event", kEmpty);
        if (name == "WITParticipantNotification") {
            // The reporter is empty when call() could not match the cause to the latest report, so
            // the sentence then speaks of a participant without naming it.
            text = (reporter.empty() ? std::string("a participant") : reporter) + " reported " +
                   (event.empty() ? std::string("an event") : event);
        } else if (name == "WITPolicyNotification") {
            text = "a policy notification" + (step.empty() ? std::string() : " during the " + step + " step");
        } else if (name == "WITIoctlNotification") {
            text = "a device I/O control request";
        } else if (name == "WITAcpiNotification") {
            text = "a firmware notification";
        } else if (name == "WITPnpNotification") {
            text = "a PnP notification";
        } else if (name == "WITDeviceD0Exit") {
            text = "the device leaving its working state";
        } else if (name == "WITDeviceD0Entry") {
            text = "the device entering its working state";
        } else {
            // A work item with no wording here still appears, under its own name.
            text = name;
        }
    }
    // The policy's entry follows whichever wording was chosen, in brackets.
    if (const auto policy = cause.find("policy"); policy != cause.end() && policy->is_object()) {
        const std::string& entry = StringOr(*policy, "entry", kEmpty);
        if (!entry.empty()) {
            text += " (" + entry + ")";
        }
    }
    return text;
}

bool IsTemperatureName(const std::string& name) {
    // Trip points and readings held in tenths of a kelvin, which Numbers() then shows in Celsius.
    // The _AC test is a prefix test, so _AC0 to _AC9 all match.
    return name == "_CRT" || name == "_HOT" || name == "_PSV" || name == "_NTT" || name == "_DTI" || name == "_TPT" ||
           name.rfind("_AC", 0) == 0;
}

std::string Numbers(const Json& values, bool temperatures) {
    std::string text;
    for (const Json& value : values) {
        text += (text.empty() ? "" : ", ") + (temperatures ? Celsius(Whole(value)) : std::to_string(Whole(value)));
    }
    return text;
}

// Arguments of a routine the report has no words for: each key and its value.
std::string ArgumentsText(const Json& args) {
    std::string text;
    for (const auto& [key, value] : args.items()) {
        // Strings appear without quotes and other values as compact JSON. The replace handler
        // keeps dump() from throwing on bytes that are not valid UTF-8.
        text += (text.empty() ? "" : ", ") + key + " " +
                (value.is_string() ? value.get<std::string>()
                                   : value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    return text;
}

}  // namespace

// Whole watts lose the decimal point and trailing zeros are dropped: 28000 gives "28", 27500 gives
// "27.5", 27005 gives "27.005" and -500 gives "-0.5". The unit is left to the caller, since "none"
// takes none.
std::string WattsText(int64_t milliwatts) {
    if (milliwatts == static_cast<int64_t>(kNone)) {
        return "none";
    }
    const bool negative = milliwatts < 0;
    // Negating in unsigned arithmetic also gives the right magnitude for the lowest int64_t, whose
    // signed negation would overflow.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(milliwatts) : static_cast<uint64_t>(milliwatts);
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    if (uint64_t fraction = magnitude % 1000; fraction != 0) {
        std::string digits = std::to_string(fraction);
        // The leading zeros carry the place value: a remainder of 50 becomes "050" and then ".05",
        // where the bare digits would read as half a watt.
        digits.insert(0, 3 - digits.size(), '0');
        // The loop must stop inside the string, because a remainder other than zero has at least
        // one digit that is not zero.
        while (digits.back() == '0') {
            digits.pop_back();
        }
        text += "." + digits;
    }
    return text;
}

// "Passive Policy" becomes "Passive", the short form that call() compares with when it picks a
// trip point. A name that is nothing but the suffix is kept whole, so a lane is not left without a
// name.
std::string LaneName(const std::string& policy) {
    const std::string suffix = " Policy";
    return EndsWith(policy, suffix) && policy.size() > suffix.size() ? policy.substr(0, policy.size() - suffix.size())
                                                                      : policy;
}

std::string CallSeries::owner() const { return participant + "[" + std::to_string(domain) + "]"; }

Activity::Activity(const TripPointReader& trips, bool csv)
    : trips_(trips), csv_(csv ? std::make_unique<TemporaryFile>() : nullptr) {}

// Keeps the lanes in the order they were first named, without duplicates; lanes() relies on that
// order for the policies.
void Activity::lane(const std::string& name) {
    if (std::find(lanes_.begin(), lanes_.end(), name) == lanes_.end()) {
        lanes_.push_back(name);
    }
}

std::vector<std::string> Activity::lanes() const {
    // The policies first, in the order they loaded or first acted; then the participants' reports,
    // the platform, the findings and what the manager did outside any policy.
    static const std::vector<std::string> kLast{"Participants", "Platform", "Findings", "Manager"};
    std::vector<std::string> result;
    for (const std::string& name : lanes_) {
        if (std::find(kLast.begin(), kLast.end(), name) == kLast.end()) {
            result.push_back(name);
        }
    }
    // The fixed lanes are listed only if something was put on them.
    for (const std::string& name : kLast) {
        if (std::find(lanes_.begin(), lanes_.end(), name) != lanes_.end()) {
            result.push_back(name);
        }
    }
    return result;
}

const std::vector<FindingMark>& Activity::findings() const {
    // Finding lines of the trace take precedence; the list in the summary stands in when there
    // were none, so a finding present in both is not given twice.
    return findingLines_.empty() ? summaryFindings_ : findingLines_;
}

// Takes one trace line, which must have "t" and "kind". Some kinds only update what later lines
// are explained with, such as the last step and the last report; others put a row. A kind not
// handled here still widens the time range.
void Activity::add(const Json& line) {
    line_ = &line;
    // put() reads the line through line_ while this call runs. The guard clears the pointer on
    // every way out, exceptions included, so it cannot outlive the caller's object.
    struct Done {
        const Json*& line;
        ~Done() { line = nullptr; }
    } done{line_};
    const uint64_t t = line["t"].get<uint64_t>();
    // The lowest and highest times are tracked rather than the first and last read, so lines and
    // samples may arrive out of order.
    first_ = anyLine_ ? std::min(first_, t) : t;
    last_ = anyLine_ ? std::max(last_, t) : t;
    anyLine_ = true;
    const std::string& kind = line["kind"].get_ref<const std::string&>();
    if (kind == "step") {
        lastStep_ = StringOr(line, "step", kEmpty);
    } else if (kind == "loaded") {
        if (const auto policies = line.find("policies"); policies != line.end()) {
            for (const Json& policy : *policies) {
                if (const std::string& name = StringOr(policy, "name", kEmpty); !name.empty()) {
                    // Naming the lanes when the policies load gives a policy its lane even if it
                    // never acts.
                    lane(LaneName(name));
                }
            }
        }
    } else if (kind == "notify") {
        // Remembered beyond this line: call() names this participant as the reporter when a later
        // call's cause is a participant notification with the same event.
        reporter_ = StringOr(line, "participant", kEmpty);
        reportedEvent_ = StringOr(line, "event", kEmpty);
        Waiting waiting;
        waiting.row = {t, "report", "Participants", reporter_, "notify", "", ""};
        waiting.reporter = reporter_;
        // Makes tell() append the reporter's own temperature rather than a reason.
        waiting.temperatureOfParticipant = true;
        waiting.what = (reporter_.empty() ? std::string("?") : reporter_) + " reports " +
                       (reportedEvent_.empty() ? std::string("?") : reportedEvent_);
        // A report that did not succeed carries its status and, when given, the explanation, as in
        // "(STATUS: why)". A missing status counts as success.
        if (const std::string& status = StringOr(line, "status", kEmpty); !status.empty() && status != "STATUS_SUCCESS") {
            waiting.what += " (" + status + (line.contains("why") && line["why"].is_string()
                                                 ? ": " + line["why"].get<std::string>()
                                                 : std::string()) +
                            ")";
        }
        put(std::move(waiting));
    } else if (kind == "call") {
        call(line, t);
    } else if (kind == "event") {
        const std::string& name = StringOr(line, "name", kEmpty);
        const Signal* signal = nullptr;
        for (const Signal& known : kSignals) {
            if (EndsWith(name, known.suffix)) {
                signal = &known;
            }
        }
        Waiting waiting;
        // An event not among the known signals goes to the manager's lane, with no trip point to
        // measure against.
        waiting.row = {t, "signal", signal ? signal->lane : "Manager", "", "event", "", ""};
        waiting.trip = signal ? signal->trip : "";
        waiting.cause = lastStep_.empty() ? "the manager" : "the " + lastStep_ + " step";
        waiting.what = (signal ? std::string(signal->what) + " (" + name + ")" : "signalled " + name);
        if (signal && std::string(signal->lane) == "Critical") {
            // The first critical signal opens the span and later ones only extend its text, so a
            // hibernate followed by a shutdown makes one span that starts at the hibernate. It
            // stays open until the platform wakes or finish() ends it.
            if (!criticalOpen_) {
                criticalOpen_ = true;
                criticalFrom_ = t;
                criticalText_ = std::string("Critical: ") + signal->what + " at " + DurationText(t);
            } else {
                criticalText_ += std::string(", ") + signal->what + " at " + DurationText(t);
            }
        }
        put(std::move(waiting));
    } else if (kind == "platform") {
        const std::string& state = StringOr(line, "state", kEmpty);
        Waiting waiting;
        waiting.row = {t, "platform", "Platform", "", "platform", "", ""};
        const std::string& event = StringOr(line, "event", kEmpty);
        const std::string& step = StringOr(line, "step", kEmpty);
        // Any state other than sleep, off or on is shown as it stands, after "is". The event is
        // preferred over the step for the bracketed part.
        waiting.what = "the platform " +
                       (state == "sleep" ? std::string("goes to sleep")
                        : state == "off" ? std::string("goes off")
                        : state == "on"  ? std::string("wakes")
                                         : "is " + state) +
                       (!event.empty() ? " (the " + event + " event)" : !step.empty() ? " (the " + step + " step)" : "");
        waiting.cause = "the critical service, simulated";
        // Waking ends the critical span. If no critical signal came before, there is none to end
        // and only the row is put.
        if (state == "on" && criticalOpen_) {
            spans_.push_back({"Critical", criticalFrom_, t, criticalText_ + ", the platform down until it woke"});
            criticalOpen_ = false;
        }
        put(std::move(waiting));
    } else if (kind == "finding") {
        FindingMark finding{t, StringOr(line, "finding", kEmpty), StringOr(line, "participant", kEmpty),
                        StringOr(line, "text", kEmpty)};
        Waiting waiting;
        // The row copies what it needs from the finding here, before the finding is moved into the
        // list below.
        waiting.row = {t, "finding", "Findings", finding.participant, "finding", "", ""};
        waiting.what = finding.text;
        findingLines_.push_back(std::move(finding));
        put(std::move(waiting));
    } else if (kind == "error") {
        Waiting waiting;
        waiting.row = {t, "error", "Manager", "", "error", "", ""};
        waiting.what = "error: " + StringOr(line, "message", kEmpty);
        put(std::move(waiting));
    } else if (kind == "summary") {
        if (const auto participants = line.find("participants"); participants != line.end()) {
            for (const Json& entry : *participants) {
                const auto highest = entry.find("highest");
                const std::string& id = StringOr(entry, "participant", kEmpty);
                // Entries without a whole number or without a participant are passed over, so the
                // map holds real readings only.
                if (highest != entry.end() && highest->is_number_integer() && !id.empty()) {
                    highest_[id] = Whole(*highest);
                }
            }
        }
        if (const auto findings = line.find("findings"); findings != line.end()) {
            // A later summary replaces the findings of an earlier one instead of adding to them.
            summaryFindings_.clear();
            for (const Json& entry : *findings) {
                const auto at = entry.find("t");
                // A finding without its own time is placed at the time of the summary line.
                summaryFindings_.push_back({at != entry.end() ? at->get<uint64_t>() : t,
                                            StringOr(entry, "finding", kEmpty), StringOr(entry, "participant", kEmpty),
                                            StringOr(entry, "text", kEmpty)});
            }
        }
    }
}

void Activity::addCallSeries(CallQuantity quantity, const std::string& participant, uint32_t domain, uint32_t index,
                             uint64_t t, std::optional<int64_t> value) {
    // Series built from calls serve only a trace without samples; sample() drops what was gathered
    // when the first one comes.
    if (sampled_) {
        return;  // the samples draw the platform
    }
    // One series for each quantity, participant, domain and index. The map stores a position in
    // the vector and not a pointer, since the vector moves its elements as it grows.
    const auto key = std::make_tuple(static_cast<int>(quantity), participant, domain, index);
    auto found = callSeriesAt_.find(key);
    if (found == callSeriesAt_.end()) {
        callSeries_.push_back({quantity, participant, domain, index, {}});
        found = callSeriesAt_.emplace(key, callSeries_.size() - 1).first;
    }
    // An empty value is recorded as well: it marks the time from which no limit or threshold
    // applies.
    callSeries_[found->second].changes.emplace_back(t, value);
}

// Turns a call that sets something into a row, with the changes it made, the policy behind it and
// the reason. Successful changes also feed the last known values, the log for closeSpans() and the
// series.
void Activity::call(const Json& line, uint64_t t) {
    const std::string& routine = StringOr(line, "routine", kEmpty);
    if (routine.rfind("Set", 0) != 0) {
        return;  // reads (GetSpecificInfo gives the trip points), and the pass-through
    }
    const std::string& participant = StringOr(line, "participant", kEmpty);
    const auto domainValue = line.find("domain");
    const bool hasDomain = domainValue != line.end() && domainValue->is_number_unsigned();
    // Without a domain the control is filed under domain 0, while the owner's text leaves out the
    // brackets, so the reader can tell that none was given.
    const uint32_t domain = hasDomain ? static_cast<uint32_t>(domainValue->get<uint64_t>()) : 0;
    const std::string owner = (participant.empty() ? std::string("?") : participant) +
                              (hasDomain ? "[" + std::to_string(domain) + "]" : std::string());
    const std::string& status = StringOr(line, "status", kEmpty);
    // A call with no status is taken to have succeeded.
    const bool succeeded = status.empty() || status == "STATUS_SUCCESS";
    // Static, so that the reference to the arguments below has something lasting to bind to when
    // the line has none.
    static const Json kNoObject = Json::object();
    const auto argsFound = line.find("args");
    const Json& args = argsFound != line.end() ? *argsFound : kNoObject;
    const auto causeFound = line.find("cause");
    const Json cause = causeFound != line.end() ? *causeFound : Json();

    // A call belongs to the manager unless its cause names a policy. Only calls made for a policy
    // are logged for the engaged spans.
    std::string laneName = "Manager";
    bool byPolicy = false;
    if (cause.is_object()) {
        if (const auto policy = cause.find("policy"); policy != cause.end() && policy->is_object()) {
            if (const std::string& name = StringOr(*policy, "name", kEmpty); !name.empty()) {
                laneName = LaneName(name);
                byPolicy = true;
            }
        }
    }
    std::string reporter;
    // The last report explains this call only if the event matches; otherwise another
    // participant's report might be given as the reason.
    if (cause.is_object() && StringOr(cause, "item", kEmpty) == "WITParticipantNotification" &&
        StringOr(cause, "event", kEmpty) == reportedEvent_) {
        reporter = reporter_;
    }

    Waiting waiting;
    waiting.row = {t, "control", laneName, participant, routine, "", ""};
    waiting.reporter = reporter;
    waiting.cause = CauseText(cause, reporter, lastStep_);
    // "_AC" stands for the whole family _AC0 to _AC9, from which reason() picks one. Lanes other
    // than these two explain themselves by their cause.
    waiting.trip = laneName == "Passive" ? "_PSV" : laneName == "Active" ? "_AC" : "";

    // Pairs the new value with the last one that was set successfully. After 28000 succeeds and
    // 27000 fails, the failed row reads 28 to 27 with its status, and a following 26000 reads 28
    // to 26.
    auto change = [&](Control control, uint32_t index, int64_t value) {
        const ControlKey key{participant, domain, static_cast<int>(control), index};
        Change c;
        c.owner = owner;
        c.control = control;
        c.index = index;
        c.to = value;
        c.participant = participant;
        c.domain = domain;
        // The earlier value has to be read before it is overwritten below.
        if (const auto last = lastValue_.find(key); last != lastValue_.end()) {
            c.from = last->second;
        }
        if (succeeded) {
            lastValue_[key] = value;
            // The TDP level is left out of the log, so it never makes a policy count as engaged.
            if (byPolicy && control != Control::Tdp) {
                log_.push_back({t, laneName, key, value});
            }
        }
        return c;
    };

    const auto entries = args.find("entries");
    const auto value = args.find("value");
    if (routine == "SetTemperatureThresholds") {
        waiting.row.kind = "thresholds";
        // Arming thresholds is no response to a trip point, so the row gives its cause, whatever
        // the lane.
        waiting.trip.clear();
        std::optional<int64_t> lower;
        std::optional<int64_t> upper;
        if (entries != args.end()) {
            for (const Json& entry : *entries) {
                // Entries are pairs of an index and a temperature, 0 for the lower threshold and 1
                // for the upper: [[0, 3000], [1, 3100]] arms 3000 and 3100 tenths of a kelvin.
                // Other entries are ignored.
                if (entry.size() == 2 && Whole(entry[0]) == 0) {
                    lower = Whole(entry[1]);
                } else if (entry.size() == 2 && Whole(entry[0]) == 1) {
                    upper = Whole(entry[1]);
                }
            }
        }
        waiting.what = owner + " thresholds armed: lower " + (lower ? Celsius(*lower) : "none") + ", upper " +
                       (upper ? Celsius(*upper) : "none");
        if (succeeded) {
            // Turns the marker for no value into an empty one, so that the series breaks off
            // instead of plotting the marker.
            const auto armed = [](std::optional<int64_t> v) {
                return v && *v != static_cast<int64_t>(kNone) ? v : std::nullopt;
            };
            addCallSeries(CallQuantity::LowerThreshold, participant, domain, 0, t, armed(lower));
            addCallSeries(CallQuantity::UpperThreshold, participant, domain, 0, t, armed(upper));
        }
    } else if (routine == "SetPowerControl" && entries != args.end()) {
        // One call may set several limits; each becomes a change of its own, and tell() joins them
        // in a single row.
        for (const Json& entry : *entries) {
            // An index that does not fit in 32 bits is skipped before the narrowing cast could
            // turn it into another control's index.
            if (entry.size() >= 2 && entry[0].is_number_unsigned() && entry[0].get<uint64_t>() <= UINT32_MAX) {
                const uint32_t index = static_cast<uint32_t>(entry[0].get<uint64_t>());
                waiting.changes.push_back(change(Control::PowerLimit, index, Whole(entry[1])));
                if (succeeded) {
                    const int64_t limit = Whole(entry[1]);
                    addCallSeries(CallQuantity::PowerLimit, participant, domain, index, t,
                                  limit == static_cast<int64_t>(kNone) ? std::nullopt : std::optional<int64_t>(limit));
                }
            }
        }
    } else if (routine == "SetPerformanceControl" && value != args.end()) {
        waiting.changes.push_back(change(Control::Performance, 0, Whole(*value)));
        if (succeeded) {
            addCallSeries(CallQuantity::PerformanceState, participant, domain, 0, t, Whole(*value));
        }
    } else if (routine == "SetCoreControl" && args.contains("active")) {
        Change c = change(Control::Cores, 0, Whole(args["active"]));
        // Clamped first, so that a negative or oversized mode becomes the nearest bound instead of
        // wrapping in the cast.
        c.mode = args.contains("mode") ? static_cast<uint32_t>(std::clamp<int64_t>(Whole(args["mode"]), 0, UINT32_MAX)) : 0;
        waiting.changes.push_back(c);
        if (succeeded) {
            addCallSeries(CallQuantity::LogicalProcessors, participant, domain, 0, t, Whole(args["active"]));
        }
    } else if (routine == "SetActiveControl" && value != args.end()) {
        waiting.changes.push_back(change(Control::Fan, 0, Whole(*value)));
        if (succeeded) {
            addCallSeries(CallQuantity::FanControl, participant, domain, 0, t, Whole(*value));
        }
    } else if (routine == "SetConfigTdpControl" && value != args.end()) {
        waiting.changes.push_back(change(Control::Tdp, 0, Whole(*value)));
        if (succeeded) {
            addCallSeries(CallQuantity::TdpLevel, participant, domain, 0, t, Whole(*value));
        }
    } else if (routine == "SetSpecificInfo") {
        waiting.row.kind = "info";
        const std::string& name = StringOr(args, "name", kEmpty);
        // A single value is wrapped in an array, so the cases below handle both forms of the
        // arguments alike.
        const Json values = value != args.end() ? Json::array({*value}) : args.value("values", Json::array());
        if ((name == "_DTI" || name == "_TPT") && values.size() == 1) {
            const int64_t reading = Whole(values[0]);
            waiting.what = "told " + owner + " its temperature " + Celsius(reading) + " (" + name + ")";
            // Until samples exist, these readings are the only temperatures that temperatureAt()
            // can give. They are kept by participant, without the domain.
            if (succeeded && !sampled_) {
                reported_[participant] = reading;
                addCallSeries(CallQuantity::ReportedTemperature, participant, 0, 0, t, reading);
            }
        } else if (name == "_SCP" && values.size() == 3) {
            waiting.what = owner + " cooling preference (_SCP): mode " + std::to_string(Whole(values[0])) +
                           ", acoustic limit " + std::to_string(Whole(values[1])) + ", power limit " +
                           std::to_string(Whole(values[2]));
        } else {
            // Any other name is shown with its values, in Celsius where the name is known to hold
            // temperatures.
            waiting.what = owner + " " + name + (values.empty() ? "" : " = " + Numbers(values, IsTemperatureName(name)));
        }
        waiting.trip.clear();
    } else {
        // Also reached by a known routine that lacks the argument its own branch needs, so such a
        // call is still shown with whatever it had.
        const std::string text = ArgumentsText(args);
        waiting.what = owner + " " + routine + (text.empty() ? "" : " " + text);
    }
    if (!succeeded) {
        waiting.suffix = " (" + status + ")";
    }
    // A power limit call whose entries were all skipped would otherwise leave a row without words.
    if (waiting.changes.empty() && waiting.what.empty()) {
        waiting.what = owner + " " + routine;
    }
    put(std::move(waiting));
}

// Takes the row over and either writes it at once or queues it until the next sample. Its lane is
// registered here, so a lane exists as soon as a row is put on it.
void Activity::put(Waiting waiting) {
    if (finished_) {
        throw std::logic_error("the report's activity was already finished");
    }
    lane(waiting.row.lane);
    // The CSV's arguments must be copied now, because the trace line is gone by the time a queued
    // row is written.
    if (csv_ && line_ != nullptr) {
        if (const auto args = line_->find("args"); args != line_->end() && line_->value("kind", "") == "call") {
            waiting.row.args = args->dump(-1, ' ', false, Json::error_handler_t::replace);
        } else {
            // For lines other than calls, and calls without arguments, every field but the time
            // and the kind is kept, as those two have places of their own in the row.
            Json rest = Json::object();
            for (const auto& [key, value] : line_->items()) {
                if (key != "t" && key != "kind") {
                    rest[key] = value;
                }
            }
            waiting.row.args = rest.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    if (!sampled_) {
        tell(waiting);  // no sample to wait for: the temperatures the policies reported so far
        return;
    }
    waiting_.push_back(std::move(waiting));
    // Keeps memory bounded when samples are far apart. The oldest row is then told early and, with
    // no later sample to interpolate towards, uses the last sample's temperature.
    if (waiting_.size() > kMaxWaiting) {
        tell(waiting_.front());
        waiting_.pop_front();
    }
}

// Gives the temperature at a time, or nothing when the participant has none. Without samples it is
// the last one reported; with them it is interpolated while sample() has the next one at hand, and
// otherwise taken from the last sample.
std::optional<int64_t> Activity::temperatureAt(const std::string& participant, uint64_t t) const {
    if (!sampled_) {
        const auto found = reported_.find(participant);
        return found == reported_.end() ? std::nullopt : std::optional<int64_t>(found->second);
    }
    const auto before = previous_.find(participant);
    if (next_ != nullptr) {
        const auto after = next_->find(participant);
        if (after != next_->end()) {
            // With no earlier value, a time at or after the next sample, or samples whose times do
            // not advance, there is no line to draw. The early return also keeps the division
            // below from meeting a zero interval.
            if (before == previous_.end() || t >= nextTime_ || nextTime_ <= previousTime_) {
                return after->second;
            }
            const int64_t v0 = before->second;
            const int64_t v1 = after->second;
            // Subtracting as unsigned gives the right distance even where the signed difference
            // would overflow.
            const uint64_t magnitude = v1 >= v0 ? static_cast<uint64_t>(v1) - static_cast<uint64_t>(v0)
                                                : static_cast<uint64_t>(v0) - static_cast<uint64_t>(v1);
            // Above 2^52 a double has no room for the half added in rounding, so such a jump is
            // not interpolated. Times up to the earlier sample take its value as it is.
            if (t <= previousTime_ || magnitude > (uint64_t{1} << 52)) {
                return v0;
            }
            // The line between the two samples at t, rounded to the nearest tenth.
            const double fraction = static_cast<double>(t - previousTime_) / static_cast<double>(nextTime_ - previousTime_);
            // From 3000 at time 1000 to 3010 at time 2000, time 1250 gives 10 * 0.25 + 0.5 = 3, so
            // 3003. The minimum keeps rounding from passing the later sample.
            const auto offset =
                std::min(magnitude, static_cast<uint64_t>(static_cast<double>(magnitude) * fraction + 0.5));
            return v1 >= v0 ? static_cast<int64_t>(static_cast<uint64_t>(v0) + offset)
                            : static_cast<int64_t>(static_cast<uint64_t>(v0) - offset);
        }
    }
    return before == previous_.end() ? std::nullopt : std::optional<int64_t>(before->second);
}

// Why the policy acted, in its own terms: the temperature of the participant it answers to against
// that participant's trip point (the one that reported, when it has one), else the cause.
std::string Activity::reason(const Waiting& waiting) const {
    if (waiting.trip.empty()) {
        return waiting.cause;
    }
    struct Candidate {
        std::string participant;
        int64_t temperature = 0;
        std::string trip;
        int64_t value = 0;
        bool reached = false;
    };
    // A participant's standing against the trip point (for _AC: the hottest it reached, else the
    // coolest it is below).
    auto standing = [&](const std::string& participant) -> std::optional<Candidate> {
        const std::optional<int64_t> temperature = temperatureAt(participant, waiting.row.t);
        if (!temperature) {
            return std::nullopt;
        }
        Candidate c{participant, *temperature, "", 0, false};
        // With _AC0 at 3530 and _AC1 at 3330, a temperature of 3400 has reached _AC1, which is
        // given. At 3300 neither is reached, and _AC1 is given again as the coolest one still
        // above.
        if (waiting.trip == "_AC") {
            std::optional<Candidate> reached;
            std::optional<Candidate> coolest;
            for (int k = 9; k >= 0; --k) {
                const std::string name = "_AC" + std::to_string(k);
                if (const auto trip = trips_.value(participant, name)) {
                    // Counting down with "at least" lets the lower number win when two reached
                    // points share a value.
                    if (*trip <= *temperature && (!reached || *trip >= reached->value)) {
                        reached = Candidate{participant, *temperature, name, *trip, true};
                    }
                    if (!coolest || *trip < coolest->value) {
                        coolest = Candidate{participant, *temperature, name, *trip, false};
                    }
                }
            }
            return reached ? reached : coolest;
        }
        const auto trip = trips_.value(participant, waiting.trip);
        if (!trip) {
            return std::nullopt;
        }
        c.trip = waiting.trip;
        c.value = *trip;
        c.reached = *temperature >= c.value;
        return c;
    };
    std::optional<Candidate> chosen;
    // The participant that reported is the likeliest reason. The others are searched only when it
    // is unknown, or has no temperature or no such trip point.
    if (!waiting.reporter.empty()) {
        chosen = standing(waiting.reporter);
    }
    if (!chosen) {
        // The participant nearest its trip point, or farthest above it.
        for (const std::string& participant : trips_.participants()) {
            const std::optional<Candidate> c = standing(participant);
            // Compares signed distances: one participant at 3300 against 3400 is at -100, another
            // at 3350 against 3360 is at -10, so the second is chosen. A tie keeps the one listed
            // first.
            if (c && (!chosen || c->temperature - c->value > chosen->temperature - chosen->value)) {
                chosen = c;
            }
        }
    }
    // With no temperature or trip point to point to, the cause is still a reason.
    if (!chosen) {
        return waiting.cause;
    }
    return chosen->participant + " " + Celsius(chosen->temperature) + (chosen->reached ? " at or above " : " below ") +
           chosen->trip + " " + Celsius(chosen->value);
}

std::string Activity::changeText(const Change& change) const {
    // The first value seen for a control has nothing to come from and reads "set to 27 W" instead
    // of "28 -> 27 W".
    auto fromTo = [&](const std::function<std::string(int64_t)>& shown, const std::string& unit) {
        return (change.from ? shown(*change.from) + " -> " : std::string("set to ")) + shown(change.to) + unit;
    };
    auto number = [](int64_t v) { return std::to_string(v); };
    switch (change.control) {
    case Control::PowerLimit: {
        // "28 -> 27 W"; "27 W -> none" when either side is no limit.
        const auto none = [](int64_t v) { return v == static_cast<int64_t>(kNone); };
        // The unit is written once at the end only if both sides are numbers; otherwise each
        // number carries its own, so that "none" never gets a unit.
        const bool plain = !none(change.to) && (!change.from || !none(*change.from));
        const auto watts = [&](int64_t v) { return none(v) ? std::string("none") : WattsText(v) + (plain ? "" : " W"); };
        return change.owner + " power limit " + std::to_string(change.index) + " " + fromTo(watts, plain ? " W" : "");
    }
    case Control::Performance: {
        std::string text = change.owner + " performance state " + fromTo(number, "");
        // The frequencies are those learnt from the samples so far. They are added only if the new
        // state is known, and the old state's only if that is known too.
        const auto table = mhz_.find({change.participant, change.domain});
        if (table != mhz_.end()) {
            const auto from = change.from ? table->second.find(*change.from) : table->second.end();
            const auto to = table->second.find(change.to);
            if (to != table->second.end()) {
                text += " (" + (from != table->second.end() ? std::to_string(from->second) + " -> " : std::string()) +
                        std::to_string(to->second) + " MHz)";
            }
        }
        return text;
    }
    case Control::Cores:
        return change.owner + " logical processors online " + fromTo(number, "") + " (mode " +
               std::to_string(change.mode) + ")";
    case Control::Fan: {
        // Three cases: samples that gave a level, samples that gave only a speed, and a fan not
        // sampled at all, whose number is then shown without claiming a unit.
        const auto level = fanByLevel_.find({change.participant, change.domain});
        if (level != fanByLevel_.end() && level->second) {
            return change.owner + " level " + fromTo(number, "");
        }
        if (level != fanByLevel_.end()) {
            return change.owner + " speed " + fromTo(number, " %");
        }
        return change.owner + " active control " + fromTo(number, "");
    }
    case Control::Tdp:
        return change.owner + " configurable TDP level " + fromTo(number, "");
    }
    return change.owner;
}

// Words the row and writes it. For a queued row this must happen while next_ still points at the
// new sample, as the temperature in the text depends on both samples.
void Activity::tell(Waiting& waiting) {
    EventRow& row = waiting.row;
    if (waiting.temperatureOfParticipant) {
        row.text = waiting.what;
        // Before the samples, what a policy reported last is older than the report: none is told.
        if (const auto temperature = sampled_ ? temperatureAt(waiting.reporter, row.t) : std::nullopt) {
            row.text += " (" + Celsius(*temperature) + ")";
        }
    } else if (row.kind == "platform" || row.kind == "finding" || row.kind == "error") {
        row.text = waiting.what;
    } else {
        std::string what;
        for (const Change& change : waiting.changes) {
            what += (what.empty() ? "" : ", ") + changeText(change);
        }
        if (!waiting.what.empty()) {
            what += (what.empty() ? "" : " ") + waiting.what;
        }
        // The text reads lane, reason, what was done, and then the status if the call failed.
        row.text = row.lane + ": " + reason(waiting) + ": " + what + waiting.suffix;
    }
    write(row);
}

void Activity::write(const EventRow& row) {
    Json object{{"t", row.t}, {"kind", row.kind}, {"lane", row.lane}};
    if (!row.participant.empty()) {
        object["participant"] = row.participant;
    }
    object["routine"] = row.routine;
    object["text"] = row.text;
    // The rows are separated by commas but not enclosed, so whoever copies them out supplies the
    // brackets of the array.
    file_.write((rows_ == 0 ? "" : ",") + PageJson(object));
    if (csv_) {
        csv_->write(EventCsvLine(row));
    }
    // Counted after the write, since a count of zero is what leaves out the comma before the first
    // row.
    ++rows_;
    if (visit_) {
        visit_(row);
    }
}

// Takes in one sample and then tells the rows that waited for it. The fan and frequency tables are
// updated first, so those rows can already use what this sample shows.
void Activity::sample(uint64_t time, const std::vector<Column>& columns, const std::vector<SampleCell>& cells) {
    first_ = anyLine_ ? std::min(first_, time) : time;
    last_ = anyLine_ ? std::max(last_, time) : time;
    anyLine_ = true;
    std::map<std::string, int64_t> current;
    std::map<std::pair<std::string, uint32_t>, std::pair<std::optional<int64_t>, std::optional<int64_t>>> states;
    for (const SampleCell& cell : cells) {
        const Column& column = columns[cell.column];
        switch (column.quantity) {
        case Quantity::Temperature: {
            auto [at, inserted] = current.emplace(column.participant, cell.value);
            if (!inserted) {
                // A participant with several temperature cells is represented by its hottest.
                at->second = std::max(at->second, cell.value);
            }
            break;
        }
        case Quantity::PerformanceIndex: states[{column.participant, column.domain}].first = cell.value; break;
        case Quantity::Frequency: states[{column.participant, column.domain}].second = cell.value; break;
        // Assignment here and emplace for the speed make the level win whichever comes first: a
        // fan that gave both is shown by level.
        case Quantity::FanLevel: fanByLevel_[{column.participant, column.domain}] = true; break;
        case Quantity::FanSpeed: fanByLevel_.emplace(std::make_pair(column.participant, column.domain), false); break;
        default: break;
        }
    }
    for (const auto& [owner, state] : states) {
        // A state is tied to a frequency only when one sample has both for the same domain; a
        // later sample replaces an earlier pairing.
        if (state.first && state.second) {
            mhz_[owner][*state.first] = *state.second;
        }
    }
    if (!sampled_) {
        // The samples draw the platform from now on; what the calls told is no longer needed.
        callSeries_.clear();
        callSeries_.shrink_to_fit();
        callSeriesAt_.clear();
        reported_.clear();
    }
    for (const auto& [participant, value] : previous_) {
        // emplace leaves the values just read untouched and fills only the gaps.
        current.emplace(participant, value);  // a participant this sample lacks keeps its last value
    }
    // Nothing can be waiting at the first sample, because until then put() writes its rows at
    // once.
    if (sampled_) {
        // Points at a local map, so it has to be cleared again before that map is moved into
        // previous_ below.
        next_ = &current;
        nextTime_ = time;
        while (!waiting_.empty()) {
            tell(waiting_.front());
            waiting_.pop_front();
        }
        next_ = nullptr;
    }
    previous_ = std::move(current);
    previousTime_ = time;
    sampled_ = true;
}

// Ends the intake and may be called repeatedly; the copy methods rely on that. Rows still waiting
// have no later sample and take the last one's temperatures.
void Activity::finish() {
    if (finished_) {
        return;
    }
    while (!waiting_.empty()) {
        tell(waiting_.front());
        waiting_.pop_front();
    }
    if (criticalOpen_) {
        spans_.push_back({"Critical", criticalFrom_, last_, criticalText_ + ", to the end of the trace"});
        criticalOpen_ = false;
    }
    closeSpans();
    // The spans were added as they closed, so they are put in order of their start. Being stable,
    // the sort keeps a critical span ahead of a policy's with the same start, since the critical
    // ones were added first.
    std::stable_sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    finished_ = true;
}

// A policy is engaged while it holds any control it set last below the least it ever held it to: a
// power limit or the logical processors online below the highest it set, a performance state above
// the fastest it set; a fan while it runs above the lowest it set (0 for a fan run by speed).
void Activity::closeSpans() {
    // The resting value of each control for each policy, taken over the whole log before any span
    // is judged. If a policy sets 20000 and later 28000, the rest is 28000, so the first setting
    // already counts as engaged.
    std::map<std::pair<std::string, ControlKey>, int64_t> rest;
    for (const LogEntry& entry : log_) {
        const auto control = static_cast<Control>(std::get<2>(entry.key));
        auto [at, inserted] = rest.emplace(std::make_pair(entry.lane, entry.key), entry.value);
        if (!inserted) {
            at->second = control == Control::Performance || control == Control::Fan ? std::min(at->second, entry.value)
                                                                                     : std::max(at->second, entry.value);
        }
    }
    // Measures a value against the policy's own resting value, not another policy's. The lookup
    // cannot fail, because each lane and key asked for comes from the same log.
    auto engaged = [&](const std::string& laneName, const ControlKey& key, int64_t value) {
        const auto control = static_cast<Control>(std::get<2>(key));
        const int64_t least = rest.at({laneName, key});
        return control == Control::Performance || control == Control::Fan ? value > least : value < least;
    };
    struct Open {
        uint64_t from = 0;
        // The number of controls this policy holds engaged at the moment; the span ends when it
        // falls to zero.
        size_t held = 0;
        // The furthest value of each control during the span. A control released early stays
        // listed while another keeps the span open.
        std::map<ControlKey, int64_t> deepest;
    };
    std::map<std::string, Open> open;
    // Who set each control last, and to what; a control has one holder at a time.
    std::map<ControlKey, std::pair<std::string, int64_t>> holder;
    auto describe = [&](const std::string& laneName, const Open& o, uint64_t to) {
        std::string parts;
        // Stays true only if every control in the span is a fan, in which case the policy "ran"
        // the fans rather than throttled.
        bool fansOnly = true;
        for (const auto& [key, value] : o.deepest) {
            const auto control = static_cast<Control>(std::get<2>(key));
            const std::string owner = std::get<0>(key) + "[" + std::to_string(std::get<1>(key)) + "]";
            std::string part;
            switch (control) {
            case Control::PowerLimit:
                part = owner + " power limit " + std::to_string(std::get<3>(key)) + " down to " + WattsText(value) + " W";
                break;
            case Control::Performance: {
                part = owner + " performance state up to " + std::to_string(value);
                const auto table = mhz_.find({std::get<0>(key), std::get<1>(key)});
                if (table != mhz_.end()) {
                    if (const auto mhz = table->second.find(value); mhz != table->second.end()) {
                        part += " (" + std::to_string(mhz->second) + " MHz)";
                    }
                }
                break;
            }
            case Control::Cores: part = owner + " logical processors online down to " + std::to_string(value); break;
            case Control::Fan: {
                const auto level = fanByLevel_.find({std::get<0>(key), std::get<1>(key)});
                part = owner + (level != fanByLevel_.end() && level->second ? " up to level " : " up to ") +
                       std::to_string(value) + (level != fanByLevel_.end() && !level->second ? " %" : "");
                break;
            }
            // Not reached by logged controls, since call() keeps the TDP level out of the log.
            case Control::Tdp: break;
            }
            fansOnly = fansOnly && control == Control::Fan;
            parts += (parts.empty() ? "" : ", ") + part;
        }
        spans_.push_back({laneName, o.from, to,
                          laneName + (fansOnly ? " ran " : " throttled ") + parts + ", from " + DurationText(o.from) +
                              " to " + DurationText(to)});
    };
    for (const LogEntry& entry : log_) {
        // The control passes from its last holder to the policy that set it now; a policy that
        // holds it on, engaged, stays engaged.
        const bool now = engaged(entry.lane, entry.key, entry.value);
        const auto last = holder.find(entry.key);
        const bool before = last != holder.end() && engaged(last->second.first, entry.key, last->second.second);
        // For limits of 28000, 20000, 15000 and 28000 from one policy, the second opens the span,
        // the third is the same hold and only deepens it, and the fourth closes it.
        const bool same = before && now && last->second.first == entry.lane;
        // The previous holder loses the control either by releasing it itself or because another
        // policy set it, even if the new policy is engaged too.
        if (before && !same) {
            const std::string previousLane = last->second.first;
            Open& o = open[previousLane];
            if (--o.held == 0) {
                // A span that would start and end at the same time is dropped.
                if (o.from < entry.t) {
                    describe(previousLane, o, entry.t);
                }
                open.erase(previousLane);
            }
        }
        holder[entry.key] = {entry.lane, entry.value};
        if (now) {
            Open& o = open[entry.lane];
            // A hold carried on is not counted twice, or the count would never return to zero. The
            // start is set only when the policy had nothing engaged before.
            if (!same && o.held++ == 0) {
                o.from = entry.t;
                o.deepest.clear();
            }
            const auto control = static_cast<Control>(std::get<2>(entry.key));
            auto [deep, first] = o.deepest.emplace(entry.key, entry.value);
            if (!first) {
                // Deepest means lowest for power limits and processors, and highest for
                // performance states and fans.
                deep->second = control == Control::PowerLimit || control == Control::Cores
                                   ? std::min(deep->second, entry.value)
                                   : std::max(deep->second, entry.value);
            }
        }
    }
    // Policies still engaged when the log runs out get a span that ends at the last time seen.
    for (const auto& [laneName, o] : open) {
        if (o.from < last_) {
            describe(laneName, o, last_);
        }
    }
}

// Writes the header and the kept rows, finishing first so that queued rows are included. Returns
// false when the copy or the output stream fails and throws when the temporary file failed; asking
// for a CSV that was not kept is a logic error.
bool Activity::copyCsv(std::ostream& out) {
    if (!csv_) {
        throw std::logic_error("the report keeps no events CSV");
    }
    finish();
    out << kEventCsvHeader;
    if (!csv_->copyTo(out)) {
        return false;
    }
    if (csv_->failed()) {
        throw std::runtime_error("cannot keep the events CSV's rows in a temporary file: " + csv_->why());
    }
    return static_cast<bool>(out);
}

// Copies the comma-separated JSON rows, finishing first for the same reason as copyCsv(). A failed
// copy returns false, while a failure of the temporary file throws, because the rows would then be
// incomplete.
bool Activity::copyRows(std::ostream& out) {
    finish();
    if (!file_.copyTo(out)) {
        return false;
    }
    if (file_.failed()) {
        throw std::runtime_error("cannot keep the report's events in a temporary file: " + file_.why());
    }
    return true;
}

}  // namespace plyra::tools
