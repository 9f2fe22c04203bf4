/*
 * Reads a CSV into memory and turns it into rows of seconds, kelvin, watts and fan percent for a
 * scenario's thermal network. The header record is matched first to the plant's nodes, heat
 * bindings and fans, and the mismatches found there are gathered into one FitError before a data
 * row is parsed. The data records follow through the same position and line counter, and a bad
 * cell throws at once with its line and column. Columns are resolved to indices once, so the row
 * loop looks up no names and relies on the header stage having found no problem.
 */
#include "tools/fit/measurements.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "include/plyra/units.h"
#include "tools/runner/terminal_text.h"

namespace plyra::tools {

namespace {

// The largest CSV read: far past a million rows of a few tens of columns.
constexpr size_t kMaxCsvBytes = size_t{1} << 30;
// 0 degrees Celsius in kelvin, as the traces count it (2732 tenths).
constexpr double kCelsiusZero = static_cast<double>(kKelvinZero) / 10;

std::string Quoted(const std::string& text) { return "\"" + TerminalText(text) + "\""; }

// A header cell as the report writes it: a text a spreadsheet would take for a formula starts
// with an apostrophe, which is not part of the name.
std::string HeaderName(const std::string& cell) {
    // An apostrophe goes only before =, +, - or @: '=T becomes =T, while 'abc and a lone
    // apostrophe stay whole.
    if (cell.size() >= 2 && cell[0] == '\'' && (cell[1] == '=' || cell[1] == '+' || cell[1] == '-' || cell[1] == '@')) {
        return cell.substr(1);
    }
    return cell;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first, as the subtraction would wrap for a text shorter than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "cpu[1]" of a domain, as the report's headers name it.
std::string Owner(const std::vector<ParticipantEntry>& participants, const sim::DomainRef& ref) {
    return participants[ref.participant].id + "[" + std::to_string(ref.domain) + "]";
}

std::string ReadAll(std::istream& in) {
    std::string text;
    char buffer[65536];
    // A last block shorter than the buffer makes read() test false although gcount() has bytes to
    // give; without the second test the end of the file would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto count = static_cast<size_t>(in.gcount());
        // Compared by subtraction, which cannot wrap: a block that would pass the limit throws
        // before it is appended, so text.size() stays at or below it.
        if (count > kMaxCsvBytes - text.size()) {
            throw FitError("the CSV is larger than " + std::to_string(kMaxCsvBytes >> 20) + " MiB");
        }
        text.append(buffer, count);
    }
    // Reaching the end sets eofbit and failbit as a matter of course; badbit tells a read error,
    // which must not pass for a shorter file.
    if (in.bad()) {
        throw FitError("the CSV cannot be read");
    }
    return text;
}

}  // namespace

// One pass over the characters with a single state, inside or outside quotes. The caller hands the
// same position and line from call to call, and may reuse the vector, which is emptied first.
bool NextCsvRecord(const std::string& text, size_t& at, size_t& line, std::vector<std::string>& cells) {
    cells.clear();
    // A text that ends in a line break leaves the position at its end, so no extra empty record
    // follows the last row.
    if (at >= text.size()) {
        return false;
    }
    std::string cell;
    bool quoted = false;
    const size_t firstLine = line;
    while (at < text.size()) {
        const char c = text[at++];
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote is one quote of the cell and a single one closes
                // the quoted part: "a""b" gives a"b.
                if (at < text.size() && text[at] == '"') {
                    cell += '"';
                    ++at;
                } else {
                    quoted = false;
                }
            } else {
                // A line break inside quotes belongs to the cell but still counts, so that
                // messages about later rows name the file's line.
                line += c == '\n' ? 1 : 0;
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.push_back(std::move(cell));
            cell.clear();
        } else if (c == '\n' || c == '\r') {
            // CRLF is one break: taken as two, it would count the line twice and give an empty
            // record after each row. A lone CR ends a record too.
            if (c == '\r' && at < text.size() && text[at] == '\n') {
                ++at;
            }
            ++line;
            cells.push_back(std::move(cell));
            return true;
        } else {
            cell += c;
        }
    }
    if (quoted) {
        throw FitError("line " + std::to_string(firstLine) + ": a quoted cell is not closed");
    }
    cells.push_back(std::move(cell));
    return true;
}

Measurements ReadMeasurements(std::istream& csv, const sim::PlantDescription& plant,
                              const std::vector<ParticipantEntry>& participants, const ColumnMap& map) {
    const std::string text = ReadAll(csv);
    size_t at = 0;
    size_t line = 1;
    std::vector<std::string> header;
    if (!NextCsvRecord(text, at, line, header)) {
        throw FitError("the CSV is empty");
    }
    std::map<std::string, size_t> columns;  // by header, the first of a name
    for (size_t c = 0; c < header.size(); ++c) {
        // emplace leaves an existing key alone, so of two columns with the same header the left
        // one is read.
        columns.emplace(HeaderName(header[c]), c);
    }
    const size_t nodes = plant.nodes.size();
    auto nodeIndex = [&](const std::string& id) -> std::optional<size_t> {
        for (size_t i = 0; i < nodes; ++i) {
            if (plant.nodes[i].id == id) {
                return i;
            }
        }
        return std::nullopt;
    };

    // Where each quantity is: the time, a column per measured node, per heating domain (or, for a
    // logger, per heated node), per fan binding.
    std::vector<std::string> problems;
    // Notes an absent column and goes on, so that one message can name several. The 0 returned
    // then is not used, because a non-empty problems list throws before the rows are read.
    auto column = [&](const std::string& name, const std::string& what) -> size_t {
        auto found = columns.find(name);
        if (found == columns.end()) {
            problems.push_back(what + " has no column " + Quoted(name));
            return 0;
        }
        return found->second;
    };
    const std::string timeName = map.logger() ? map.time : "time (ms)";
    const size_t timeColumn = column(timeName, "the time");
    // The logger's and the report's headers fill the same three tables (this one, heatColumns and
    // fanColumns), so the row loop need not know which kind of CSV it reads.
    std::vector<std::optional<size_t>> temperatureColumn(nodes);
    // Heat: a column and the node's part of it (a domain that heats several nodes is shared out by
    // its shares).
    struct HeatColumn {
        size_t column;
        size_t node;
        double part;
    };
    std::vector<HeatColumn> heatColumns;
    std::vector<size_t> fanColumns(plant.fans.size(), 0);

    if (map.logger()) {
        for (const auto& [node, name] : map.temperatures) {
            const auto index = nodeIndex(node);
            if (!index) {
                problems.push_back("--temperature names node " + Quoted(node) + ", which the scenario does not have");
                continue;
            }
            temperatureColumn[*index] = column(name, "node " + Quoted(node) + "'s temperature");
        }
        for (const auto& [node, name] : map.powers) {
            const auto index = nodeIndex(node);
            if (!index) {
                problems.push_back("--power names node " + Quoted(node) + ", which the scenario does not have");
                continue;
            }
            // The part is 1 because a logger's column is the node's own heat. Two --power entries
            // for one node give two entries here, and the row loop adds them up.
            heatColumns.push_back({column(name, "node " + Quoted(node) + "'s power"), *index, 1});
        }
        // Looks from the scenario's fans to the names given, as each binding needs a speed; the
        // loop after it looks the other way, for names that match no fan.
        for (size_t f = 0; f < plant.fans.size(); ++f) {
            const std::string owner = Owner(participants, plant.fans[f].domain);
            bool named = false;
            for (const auto& [fan, name] : map.fans) {
                if (fan == owner) {
                    fanColumns[f] = column(name, "fan " + owner + "'s speed");
                    named = true;
                }
            }
            if (!named) {
                problems.push_back("fan " + owner + " of the scenario has no column (--fan-speed " + owner + "=COLUMN)");
            }
        }
        for (const auto& [fan, name] : map.fans) {
            bool known = false;
            for (const sim::FanBinding& binding : plant.fans) {
                known |= Owner(participants, binding.domain) == fan;
            }
            if (!known) {
                problems.push_back("--fan-speed names " + Quoted(fan) + ", which is no fan of the scenario");
            }
        }
        if (map.temperatures.empty()) {
            problems.push_back("no temperature column (--temperature NODE=COLUMN)");
        }
    } else {
        // Every node column must name a node of the scenario, and every node must have one.
        const std::string prefix = "node ";
        const std::string suffix = " (degC)";
        for (size_t c = 0; c < header.size(); ++c) {
            const std::string name = HeaderName(header[c]);
            // Prefix and suffix can share their space: "node (degC)" has both but is 11 characters
            // long against their 12 together. Without the length test the length passed to substr
            // below would wrap.
            if (name.rfind(prefix, 0) != 0 || !EndsWith(name, suffix) || name.size() < prefix.size() + suffix.size()) {
                continue;
            }
            const std::string id = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
            const auto index = nodeIndex(id);
            if (!index) {
                problems.push_back("column " + std::to_string(c + 1) + " " + Quoted(name) + " is of node " + Quoted(id) +
                                   ", which the scenario does not have");
            } else if (!temperatureColumn[*index]) {
                // When a node has two columns, the first is kept.
                temperatureColumn[*index] = c;
            }
        }
        for (size_t i = 0; i < nodes; ++i) {
            if (!temperatureColumn[i]) {
                problems.push_back("node " + Quoted(plant.nodes[i].id) + " of the scenario has no column " +
                                   Quoted(prefix + plant.nodes[i].id + suffix));
            }
        }
        // A domain's power column, shared among the nodes it heats by their shares.
        std::map<std::string, double> shareSums;
        // Shares count relative to their domain's sum, so the sums are needed before a part can be
        // computed. Shares of 1 and 3 give parts 0.25 and 0.75, and a reading of 2000 mW then puts
        // 0.5 W and 1.5 W into the two nodes.
        for (const sim::HeatBinding& binding : plant.heat) {
            shareSums[Owner(participants, binding.domain)] += binding.share;
        }
        std::set<std::string> missing;
        for (const sim::HeatBinding& binding : plant.heat) {
            const std::string owner = Owner(participants, binding.domain);
            const std::string name = owner + " power (mW)";
            if (columns.find(name) == columns.end()) {
                // A domain that heats several nodes comes by once per binding; insert tells the
                // first time, so that it is reported once.
                if (missing.insert(owner).second) {
                    problems.push_back("domain " + owner + " heats node " + Quoted(plant.nodes[binding.node].id) +
                                       " but has no column " + Quoted(name));
                }
                continue;
            }
            heatColumns.push_back({columns[name], binding.node, binding.share / shareSums[owner]});
        }
        for (size_t f = 0; f < plant.fans.size(); ++f) {
            const std::string owner = Owner(participants, plant.fans[f].domain);
            fanColumns[f] = column(owner + " fan speed (%)", "fan " + owner);
        }
    }
    if (!problems.empty()) {
        std::string message = "the CSV's columns do not match the scenario: ";
        for (size_t i = 0; i < problems.size(); ++i) {
            message += (i == 0 ? "" : "; ") + problems[i];
        }
        throw FitError(message);
    }

    // The series run in parallel: an index into seconds gives the same CSV row in heat, in
    // fanSpeeds and in a measured node's temperatures.
    Measurements measured;
    measured.temperatures.resize(nodes);
    for (size_t i = 0; i < nodes; ++i) {
        if (temperatureColumn[i]) {
            measured.temperatures[i].emplace();
        }
    }
    std::vector<std::string> cells;
    double first = 0;
    for (;;) {
        // Taken before the read, which leaves the counter at the line after this record.
        const size_t number = line;
        if (!NextCsvRecord(text, at, line, cells)) {
            break;
        }
        if (cells.size() == 1 && cells[0].empty()) {
            continue;  // a blank line
        }
        if (measured.seconds.size() == kMaxFitRows) {
            throw FitError("the CSV has more than " + std::to_string(kMaxFitRows) + " rows");
        }
        // Reads one cell of the current row or throws. A row shorter than the header fails at the
        // first needed cell it lacks; cells of columns that nothing refers to are not looked at.
        auto value = [&](size_t c) {
            const std::string what = "line " + std::to_string(number) + ", column " + std::to_string(c + 1) + " " +
                                     Quoted(HeaderName(header[c]));
            if (c >= cells.size() || cells[c].empty()) {
                throw FitError(what + ": no value");
            }
            const std::string& cell = cells[c];
            double parsed = 0;
            // from_chars ignores the locale, so the decimal sign is a point. It must also use up
            // the whole cell: 12.5C stops before the C and is refused.
            const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), parsed);
            if (error != std::errc() || end != cell.data() + cell.size()) {
                throw FitError(what + ": " + Quoted(cell) + " is not a number");
            }
            // from_chars accepts inf and nan as numbers, hence a test of its own.
            if (!std::isfinite(parsed)) {
                throw FitError(what + ": " + Quoted(cell) + " is not a finite number");
            }
            return parsed;
        };
        const double ms = value(timeColumn);
        if (measured.seconds.empty()) {
            first = ms;
        }
        const double seconds = (ms - first) / 1000;
        // Equal times are refused as well as falling ones, so the time between two rows is above
        // 0.
        if (!measured.seconds.empty() && !(seconds > measured.seconds.back())) {
            throw FitError("line " + std::to_string(number) + ": the time " + cells[timeColumn] +
                           " ms does not come after the row before's");
        }
        measured.seconds.push_back(seconds);
        for (size_t i = 0; i < nodes; ++i) {
            if (temperatureColumn[i]) {
                measured.temperatures[i]->push_back(value(*temperatureColumn[i]) + kCelsiusZero);
            }
        }
        std::vector<double> heat(nodes, 0);
        for (const HeatColumn& h : heatColumns) {
            const double mw = value(h.column);
            if (mw < 0) {
                throw FitError("line " + std::to_string(number) + ", column " + std::to_string(h.column + 1) +
                               ": a power below 0 mW");
            }
            // Added, not set, since several columns can heat one node. 1500 mW with a part of 0.5
            // adds 0.75 W.
            heat[h.node] += mw / 1000 * h.part;
        }
        measured.heat.push_back(std::move(heat));
        std::vector<double> fans(plant.fans.size(), 0);
        for (size_t f = 0; f < plant.fans.size(); ++f) {
            const double speed = value(fanColumns[f]);
            if (speed < 0 || speed > 100) {
                throw FitError("line " + std::to_string(number) + ", column " + std::to_string(fanColumns[f] + 1) +
                               ": a fan speed from 0 to 100 percent");
            }
            fans[f] = speed;
        }
        measured.fanSpeeds.push_back(std::move(fans));
    }
    if (measured.seconds.size() < kMinFitRows) {
        throw FitError("the CSV has " + std::to_string(measured.seconds.size()) + " row(s) of data; a fit needs at least " +
                       std::to_string(kMinFitRows));
    }
    return measured;
}

}  // namespace plyra::tools
