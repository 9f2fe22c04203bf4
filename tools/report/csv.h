// The CSVs of a trace: its samples, and the manager's events as the report's table lists them
// (RFC 4180: cells separated by commas, lines by CRLF, a cell that
// holds a comma, a double quote or a line break quoted with its quotes doubled). Text cells (the
// header's names, which hold the participants' and nodes' ids) that a spreadsheet would take for a
// formula (starting with =, +, - or @) start with an apostrophe instead; numbers, negative ones
// included, stay as they are.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/activity.h"
#include "tools/report/samples.h"
#include "tools/report/temporary_file.h"

namespace plyra::tools {

// A text cell as the CSV holds it.
std::string CsvText(std::string_view text);

// The events CSV: a line per event of the report's table, with the time in ms and in s, the
// policy (or Participants, Platform, Findings, Manager), the participant, the routine, the kind,
// what happened in words and the line's arguments as JSON (a call's "args", else the line's keys
// but "t" and "kind").
inline constexpr std::string_view kEventCsvHeader =
    "time (ms),time (s),policy,participant,routine,kind,text,args\r\n";
std::string EventCsvLine(const EventRow& row);

// The rows, kept in a temporary file as they come: the header, which names every column, can be
// written only once the last sample has been read.
class CsvRows {
public:
    void add(uint64_t time, const std::vector<SampleCell>& cells);
    // The header, then one line per sample: the time in ms, then every column (temperatures in
    // degrees Celsius with one decimal, the rest as traced); a value a sample lacks is empty.
    // False when out fails; throws std::runtime_error when the temporary file could not be written.
    bool write(std::ostream& out, const std::vector<Column>& columns);

private:
    TemporaryFile file_;
};

}  // namespace plyra::tools
