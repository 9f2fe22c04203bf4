// What the manager did, read from the trace's lines other than samples, one line at a time: a lane
// per policy with the spans where it was engaged (Passive or LPM holding a source below the least
// it held it to, Active running a fan above the lowest it set, Critical from the hibernate or shutdown it
// signalled until the platform woke), and every event of the manager told in words (the control
// it set, with what it had been, and why: the participant's temperature against the trip point the
// policy answers to). The findings, the summary line's highest temperatures, and, for a trace
// without samples, the temperatures and controls its calls tell.
//
// The temperature a text tells is the one the plots show at the event's time: between two samples
// it is interpolated, so that an event waits for the next sample before it is told (at most
// kMaxWaiting events wait; past that the oldest is told with the samples so far). Before the first
// sample, the temperatures are those the policies reported to the participants (_DTI, _TPT).
//
// What it keeps grows with what the page shows (the spans, the findings, the change of each
// control, the series of a trace without samples), never with the samples; the events in words
// wait in a temporary file.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tools/report/samples.h"
#include "tools/report/temporary_file.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

inline constexpr size_t kMaxWaiting = 4096;

// A time a lane's policy was engaged.
struct Span {
    std::string lane;
    uint64_t from = 0;
    uint64_t to = 0;
    std::string text;
};

struct FindingMark {
    uint64_t t = 0;
    std::string finding;      // its kind
    std::string participant;  // when it concerns one
    std::string text;
};

// A quantity that a trace without samples tells through its calls.
enum class CallQuantity {
    LowerThreshold,        // tenths of a kelvin armed by SetTemperatureThresholds
    UpperThreshold,        //
    ReportedTemperature,   // what a policy told the participant it read (_DTI, _TPT)
    PowerLimit,            // mW; `index` the power limit's
    PerformanceState,      // SetPerformanceControl's value
    LogicalProcessors,     // SetCoreControl's active count
    FanControl,            // SetActiveControl's value
    TdpLevel,              // SetConfigTdpControl's value
};

// A series of a trace without samples: each change at its time (none: no value from then on).
struct CallSeries {
    CallQuantity quantity = CallQuantity::PowerLimit;
    std::string participant;
    uint32_t domain = 0;
    uint32_t index = 0;
    std::vector<std::pair<uint64_t, std::optional<int64_t>>> changes;
    std::string owner() const;  // "cpu[0]"
};

// One event as the page's table lists it.
struct EventRow {
    uint64_t t = 0;
    std::string kind;         // control, thresholds, info, report, signal, platform, finding, error
    std::string lane;         // the policy's short name ("Passive"), or Participants, Platform, Findings, Manager
    std::string participant;  // whom it concerns, or empty
    std::string routine;      // the routine called, or the kind of a line that is no call
    std::string text;         // in words
    std::string args;         // the line's arguments as JSON: a call's "args", else its keys but "t" and "kind"
};

class Activity {
public:
    // trips: the trip points known so far (the report's reader, which takes every line first).
    // Throws std::runtime_error when the temporary file cannot be created.
    // csv: also keep the rows as the events CSV (csv.h) for copyCsv.
    explicit Activity(const TripPointReader& trips, bool csv = false);

    // Every line that is no sample, in order (checked by CheckTraceLine).
    void add(const Json& line);
    // Every sample, in order, its cells sorted by column.
    void sample(uint64_t time, const std::vector<Column>& columns, const std::vector<SampleCell>& cells);
    // Once the last line is in: tells the events that wait, closes the spans. Idempotent.
    void finish();

    // The lanes in order: the policies as they loaded, then the others that have events.
    std::vector<std::string> lanes() const;
    const std::vector<Span>& spans() const { return spans_; }
    const std::vector<FindingMark>& findings() const;
    // The summary line's highest temperature of each participant that has one.
    const std::map<std::string, int64_t>& highest() const { return highest_; }
    // A trace without samples: what its calls tell (empty once a sample came).
    const std::vector<CallSeries>& callSeries() const { return callSeries_; }
    uint64_t firstTime() const { return first_; }
    uint64_t lastTime() const { return last_; }

    size_t rows() const { return rows_; }
    // The rows as JSON objects separated by commas. False when out fails; throws
    // std::runtime_error when the temporary file could not be written.
    bool copyRows(std::ostream& out);
    // The events CSV: its header, then a line per row. False when out fails; throws
    // std::runtime_error when the temporary file could not be written (or no CSV was kept).
    bool copyCsv(std::ostream& out);
    // Tells each row to a visitor as well as the file (tests).
    void onRow(std::function<void(const EventRow&)> visit) { visit_ = std::move(visit); }

private:
    enum class Control { PowerLimit, Performance, Cores, Fan, Tdp };
    using ControlKey = std::tuple<std::string, uint32_t, int, uint32_t>;  // participant, domain, control, index

    // A control that changed, as the event's text tells it.
    struct Change {
        std::string owner;
        Control control = Control::PowerLimit;
        uint32_t index = 0;
        std::optional<int64_t> from;
        int64_t to = 0;
        std::string participant;
        uint32_t domain = 0;
        uint32_t mode = 0;  // core control's
    };
    // An event that waits to be told until the temperatures at its time are known.
    struct Waiting {
        EventRow row;
        std::string reporter;  // the participant whose report the work item carried
        std::string trip;      // the trip point the policy answers to: _PSV, _AC, _HOT, _CRT or none
        std::string cause;     // the cause in words
        std::string what;      // what it did, when it is not a change of controls
        std::string suffix;    // the status of a call that failed
        std::vector<Change> changes;
        bool temperatureOfParticipant = false;  // a report: tell the reporter's temperature
    };
    struct LogEntry {
        uint64_t t;
        std::string lane;
        ControlKey key;
        int64_t value;
    };

    void call(const Json& line, uint64_t t);
    void put(Waiting waiting);
    void tell(Waiting& waiting);
    void write(const EventRow& row);
    void closeSpans();
    std::optional<int64_t> temperatureAt(const std::string& participant, uint64_t t) const;
    std::string reason(const Waiting& waiting) const;
    std::string changeText(const Change& change) const;
    void lane(const std::string& name);
    void addCallSeries(CallQuantity quantity, const std::string& participant, uint32_t domain, uint32_t index,
                       uint64_t t, std::optional<int64_t> value);

    const TripPointReader& trips_;
    TemporaryFile file_;
    std::unique_ptr<TemporaryFile> csv_;
    const Json* line_ = nullptr;  // the line being added, whose arguments its rows carry
    size_t rows_ = 0;
    std::function<void(const EventRow&)> visit_;
    bool finished_ = false;
    bool anyLine_ = false;
    uint64_t first_ = 0;
    uint64_t last_ = 0;

    std::vector<std::string> lanes_;
    std::deque<Waiting> waiting_;
    std::string lastStep_;
    std::string reporter_;  // the last report's participant and event
    std::string reportedEvent_;

    // Samples: the last one's time and each participant's hottest domain, and the one before.
    bool sampled_ = false;
    uint64_t previousTime_ = 0;
    std::map<std::string, int64_t> previous_;
    uint64_t nextTime_ = 0;
    const std::map<std::string, int64_t>* next_ = nullptr;
    std::map<std::string, int64_t> reported_;  // before the first sample: _DTI and _TPT
    std::map<std::pair<std::string, uint32_t>, std::map<int64_t, int64_t>> mhz_;  // performance index -> MHz
    std::map<std::pair<std::string, uint32_t>, bool> fanByLevel_;

    std::map<ControlKey, int64_t> lastValue_;
    std::vector<LogEntry> log_;
    std::vector<Span> spans_;
    uint64_t criticalFrom_ = 0;
    std::string criticalText_;
    bool criticalOpen_ = false;
    std::vector<FindingMark> findingLines_;
    std::vector<FindingMark> summaryFindings_;
    std::map<std::string, int64_t> highest_;
    std::vector<CallSeries> callSeries_;
    std::map<std::tuple<int, std::string, uint32_t, uint32_t>, size_t> callSeriesAt_;
};

// "28", "27.5": milliwatts as watts, without trailing zeros; "none" for 0xFFFFFFFF.
std::string WattsText(int64_t milliwatts);
// "Passive" for "Passive Policy".
std::string LaneName(const std::string& policy);

}  // namespace plyra::tools
