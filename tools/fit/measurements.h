// What plyra fit reads: temperatures and power over time from a CSV, put in the terms of a
// scenario's thermal network (kelvin per node, watts per node, fan speeds per fan binding). The CSV
// is the one plyra report --csv writes ("time (ms)", "node ID (degC)", "P[D] power (mW)",
// "P[D] fan speed (%)") or a logger's, whose columns the command line names.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/thermal_plant.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {

// A CSV that cannot be fitted: its columns, its cells or its length. The message names the file's
// line and column where there is one.
class FitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The columns of a logger's CSV, by header: time in ms, temperatures in degrees Celsius per node,
// powers in mW put into a node, fan speeds in percent per fan domain ("fan[0]", as the report
// names domains). Empty `time`: the report's CSV, its columns found by their headers.
struct ColumnMap {
    std::string time;
    std::vector<std::pair<std::string, std::string>> temperatures;  // node id, column header
    std::vector<std::pair<std::string, std::string>> powers;        // node id, column header
    std::vector<std::pair<std::string, std::string>> fans;          // fan domain ("fan[0]"), column header
    bool logger() const { return !time.empty(); }
};

struct Measurements {
    std::vector<double> seconds;  // each row's time, from the first row's
    // Per node, its temperature in K per row; none for a node no column measures.
    std::vector<std::optional<std::vector<double>>> temperatures;
    // Per row, the heat put into each node (W) since the row before (the power a trace's sample
    // reports is the last model step's).
    std::vector<std::vector<double>> heat;
    // Per row, each fan binding's speed in percent since the row before.
    std::vector<std::vector<double>> fanSpeeds;
};

// The most rows the fit reads (a day sampled every second is 86,400; half an hour in steps of
// 100 ms 18,000): its residuals and their derivatives, a row per measured node and row, a column
// per parameter, are held in memory.
constexpr size_t kMaxFitRows = 200000;
// The fewest rows it fits: a start and two steps.
constexpr size_t kMinFitRows = 3;

// Reads the CSV for the scenario's thermal network (plant) and participants (for the domains'
// names). Throws FitError naming what does not match: a node column the scenario has no node for,
// a scenario node without a column (the report's CSV), a heating domain or a fan without its
// column, a cell that is empty, not a number or not finite, times that do not increase, too few
// or too many rows.
Measurements ReadMeasurements(std::istream& csv, const sim::PlantDescription& plant,
                              const std::vector<ParticipantEntry>& participants, const ColumnMap& map);

// The cells of one CSV record (RFC 4180: quoted cells with doubled quotes, CRLF or LF), from `at`
// in `text`, which moves past the record; `line` counts the line breaks it passes. False at the end
// of the text. Throws FitError for a quote left open.
bool NextCsvRecord(const std::string& text, size_t& at, size_t& line, std::vector<std::string>& cells);

}  // namespace plyra::tools
