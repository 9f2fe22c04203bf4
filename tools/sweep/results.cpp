/*
 * Turns the ends of a sweep's points into JSON rows, keeps the rows in a file a later run can
 * resume from, and makes the CSV from it; a separate helper picks a Pareto front out of two lists
 * of numbers. The ResultsFile constructor checks the rows already there, cuts the file after the
 * last whole one and opens it for appending. append() then adds MakeRow's rows at the end, and
 * finish() closes the file and restores point order. WriteCsv opens the file by its path, so it
 * has to come after finish().
 */
#include "tools/sweep/results.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <unordered_set>

namespace plyra::tools::sweep {

namespace {

// The longest message kept from a point's standard error.
constexpr size_t kMaxMessageBytes = 500;

// Line breaks at the end go first; otherwise the text after the last newline would be empty.
// "a\nb\r\n" gives "b", and a text without a newline is its own last line.
std::string LastLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const size_t newline = text.rfind('\n');
    std::string line = newline == std::string::npos ? text : text.substr(newline + 1);
    // The cut counts bytes and may split a UTF-8 character; RowText replaces such a remainder when
    // it writes the row.
    if (line.size() > kMaxMessageBytes) {
        line.resize(kMaxMessageBytes);
    }
    return line;
}

// Both MakeRow and the check of resumed rows build the object here, so a stored row compares equal
// as long as the sweep gives the same paths and values. A change to its form makes existing
// results files fail that check.
Json ParametersOf(const SweepFile& sweep, const std::vector<Json>& values) {
    Json parameters = Json::object();
    for (size_t p = 0; p < sweep.parameters.size() && p < values.size(); ++p) {
        parameters[sweep.parameters[p].path.text] = values[p];
    }
    return parameters;
}

}  // namespace

// The order of the tests decides the status: a hang wins over a signal, and a signal over an exit
// status. Everything but "ok" also gets a message, which may be empty if the process wrote no
// errors.
Json MakeRow(const SweepFile& sweep, uint64_t point, const std::vector<Json>& values, const PointEnd& end) {
    Json row{{"point", point}, {"sweep", sweep.hash}, {"parameters", ParametersOf(sweep, values)}};
    std::string status;
    if (end.hung) {
        status = "hung";
    } else if (end.signal) {
        status = "signal " + std::to_string(*end.signal);
    } else if (end.exitStatus && *end.exitStatus == 0) {
        status = "ok";
    } else {
        // An end with neither a signal nor an exit status becomes "exit -1".
        status = "exit " + std::to_string(end.exitStatus.value_or(-1));
    }
    row["status"] = status;
    if (status != "ok") {
        row["message"] = LastLine(end.errors);
    }
    Json outcome;
    // The outcome is the first line of the output; without a newline, find gives npos and substr
    // takes the whole text.
    const std::string first = end.output.substr(0, end.output.find('\n'));
    if (!first.empty()) {
        try {
            outcome = Json::parse(first);
            if (!outcome.is_object()) {
                // Text that parses but is no object, such as a bare number, counts as no outcome,
                // just like text that does not parse: the row holds null.
                outcome = Json();
            }
        } catch (const Json::parse_error&) {
            outcome = Json();
        }
    }
    row["outcome"] = outcome;
    return row;
}

// An indent of -1 keeps the row on one line, which the line-by-line readers depend on. The replace
// handler matters because messages come from raw process output: with the default handler, dump
// throws on invalid UTF-8.
std::string RowText(const Json& row) { return row.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A row without a status counts as failed.
bool RowFailed(const Json& row) { return !row.contains("status") || row["status"] != "ok"; }

ResultsFile::ResultsFile(const std::string& path, const SweepFile& sweep, bool restart)
    : path_(path), done_(sweep.pointCount(), false) {
    std::ifstream in(path, std::ios::binary);
    std::streamoff kept = 0;
    if (in) {
        std::string line;
        uint64_t number = 0;
        while (std::getline(in, line)) {
            ++number;
            // getline reaches the end of the file only when the last line has no newline. Such a
            // row is dropped even if it would parse, because append() writes row and newline
            // together and the next row would otherwise join it.
            if (in.eof()) {
                break;  // cut short without its newline: dropped, the point runs again
            }
            const std::string where = path + ", line " + std::to_string(number);
            Json row;
            try {
                row = Json::parse(line);
            } catch (const Json::parse_error&) {
                throw SweepError(where + ": not a row of sweep results");
            }
            // The later lines read the point as an unsigned number, so a negative or fractional
            // one is refused here.
            if (!row.is_object() || !row.contains("sweep") || !row.contains("point") || !row["point"].is_number_unsigned()) {
                throw SweepError(where + ": not a row of sweep results");
            }
            if (row["sweep"] != sweep.hash) {
                if (restart) {
                    restarted_ = true;
                    // Rows of this sweep may have been accepted before the foreign one turned up,
                    // so all that they set is undone. With kept at 0, the file is then emptied.
                    std::fill(done_.begin(), done_.end(), false);
                    resumed_ = resumedFailed_ = 0;
                    lastOld_.reset();
                    kept = 0;
                    break;
                }
                throw SweepError(path + " holds the results of another sweep (the sweep file or its base scenario "
                                        "changed since): --restart starts the sweep afresh in it, or choose another "
                                        "--results file");
            }
            const uint64_t point = row["point"].get<uint64_t>();
            // The range is tested first, so that sweep.point() is never asked for a point the
            // sweep does not have. Requiring each point to be above the last one also rules out
            // duplicates, and finish() needs that order for its merge.
            if (point >= done_.size() || (lastOld_ && point <= *lastOld_) ||
                row.value("parameters", Json()) != ParametersOf(sweep, sweep.point(point))) {
                throw SweepError(where + ": point " + std::to_string(point) +
                                 " is not that point of this sweep, or out of order");
            }
            done_[point] = true;
            lastOld_ = point;
            ++resumed_;
            resumedFailed_ += RowFailed(row) ? 1 : 0;
            // Advanced after each accepted row, so it ends up as the offset just behind the last
            // whole row: where the file is cut and where new rows start.
            kept = in.tellg();
        }
        in.close();
        // The rows kept stay; a row cut short, or all of another sweep's, go.
        if (truncate(path.c_str(), kept) != 0) {
            throw SweepError("cannot cut " + path + " back to its whole rows");
        }
    }
    oldBytes_ = kept;
    out_.open(path, std::ios::binary | std::ios::app);
    if (!out_) {
        throw SweepError("cannot write the results file " + path);
    }
}

// Points must come in increasing order within a run, since finish() looks at the first one alone
// and merges on that assumption. has() is not updated: it goes on telling what the file held
// before the run.
bool ResultsFile::append(const Json& row) {
    const uint64_t point = row["point"].get<uint64_t>();
    if (!firstNew_) {
        firstNew_ = point;
    }
    out_ << RowText(row) << '\n';
    // Each row reaches the file as it comes, so that a sweep stopped anywhere resumes from it.
    out_.flush();
    return static_cast<bool>(out_);
}

// Call it once, after the last append(): it closes the stream.
bool ResultsFile::finish() {
    out_.flush();
    if (!out_) {
        return false;
    }
    out_.close();
    // With old rows 0, 1, 5 and new rows 2, 3, the first new point 2 is below 5 and a merge is
    // needed. With old rows 0, 1 and new rows 2, 3, the file is already in order.
    if (!lastOld_ || !firstNew_ || *firstNew_ > *lastOld_) {
        return true;  // already in point order
    }
    // Two runs of rows, each in point order: merged into a new file that then takes the old one's place.
    std::ifstream older(path_, std::ios::binary);
    std::ifstream newer(path_, std::ios::binary);
    // One file read through two streams: the older one stops at oldBytes_, the newer one starts
    // there.
    newer.seekg(oldBytes_);
    const std::string merged = path_ + ".merging";
    std::ofstream out(merged, std::ios::binary | std::ios::trunc);
    if (!older || !newer || !out) {
        return false;
    }
    std::streamoff olderAt = 0;
    std::string a;
    std::string b;
    auto pointOf = [](const std::string& line) { return Json::parse(line)["point"].get<uint64_t>(); };
    // The offset is tested before reading, or the older stream would run on into the new rows and
    // write them twice.
    bool haveA = olderAt < oldBytes_ && static_cast<bool>(std::getline(older, a));
    bool haveB = static_cast<bool>(std::getline(newer, b));
    while (haveA || haveB) {
        // Without an older row left, the newer one is taken; without a newer one, pointOf(b) is
        // not evaluated, as b would hold no row to parse.
        if (haveA && (!haveB || pointOf(a) < pointOf(b))) {
            out << a << '\n';
            olderAt = older.tellg();
            haveA = olderAt < oldBytes_ && static_cast<bool>(std::getline(older, a));
        } else {
            out << b << '\n';
            haveB = static_cast<bool>(std::getline(newer, b));
        }
    }
    out.flush();
    if (!out) {
        // The results file is untouched until the rename, so a failed merge leaves its rows in
        // place, merely out of order.
        std::remove(merged.c_str());
        return false;
    }
    out.close();
    return std::rename(merged.c_str(), path_.c_str()) == 0;
}

// Quotes inside a quoted field are doubled: say "hi" becomes "say ""hi""".
std::string CsvField(const std::string& text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                       (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) {
        return text;
    }
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    return out + "\"";
}

// {"a": {"b": 1, "c": [2, 3]}} gives a.b = 1 and a.c = [2, 3]: objects are descended into, while
// an array stays one leaf.
void Flatten(const Json& value, const std::string& prefix, std::vector<std::pair<std::string, Json>>& leaves) {
    if (value.is_object() && !value.empty()) {
        for (const auto& item : value.items()) {
            Flatten(item.value(), prefix.empty() ? item.key() : prefix + "." + item.key(), leaves);
        }
        return;
    }
    if (value.is_object()) {
        return;  // an empty object has no leaves
    }
    leaves.emplace_back(prefix, value);
}

namespace {

// Strings go out without JSON quotes, and null as an empty cell; numbers, booleans and arrays keep
// their JSON text.
std::string CellText(const Json& value) {
    if (value.is_null()) {
        return "";
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool WriteCsv(const std::string& results, const SweepFile& sweep, const std::string& csv, std::string* why) {
    // Two passes over the rows, none held: the outcome columns every row brings, then the rows.
    std::vector<std::string> columns;
    std::unordered_set<std::string> known;
    {
        std::ifstream in(results, std::ios::binary);
        if (!in) {
            *why = "cannot read " + results;
            return false;
        }
        std::string line;
        while (std::getline(in, line)) {
            const Json row = Json::parse(line);
            std::vector<std::pair<std::string, Json>> leaves;
            Flatten(row["outcome"], "", leaves);
            for (const auto& [key, value] : leaves) {
                // insert tells whether the key is new, so columns keep the order in which the rows
                // first bring them.
                if (known.insert(key).second) {
                    columns.push_back(key);
                }
            }
        }
    }
    std::ifstream in(results, std::ios::binary);
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    if (!out) {
        *why = "cannot write " + csv;
        return false;
    }
    out << "point";
    for (const Parameter& parameter : sweep.parameters) {
        out << ',' << CsvField(parameter.path.text);
    }
    out << ",status,message";
    for (const std::string& column : columns) {
        out << ',' << CsvField(column);
    }
    out << "\r\n";
    std::string line;
    while (std::getline(in, line)) {
        const Json row = Json::parse(line);
        out << row["point"].get<uint64_t>();
        for (const Parameter& parameter : sweep.parameters) {
            const Json& parameters = row["parameters"];
            out << ',' << CsvField(parameters.contains(parameter.path.text) ? CellText(parameters[parameter.path.text]) : "");
        }
        out << ',' << CsvField(row.value("status", "")) << ',' << CsvField(row.value("message", ""));
        std::vector<std::pair<std::string, Json>> leaves;
        Flatten(row["outcome"], "", leaves);
        // A column this row has no leaf for stays nullptr and becomes an empty cell, so every row
        // has as many fields as the header.
        std::vector<const Json*> cells(columns.size(), nullptr);
        for (const auto& [key, value] : leaves) {
            // Positions refer to the columns of the first pass, so the file must not change
            // between the two passes.
            const auto at = std::find(columns.begin(), columns.end(), key);
            cells[static_cast<size_t>(at - columns.begin())] = &value;
        }
        for (const Json* cell : cells) {
            out << ',' << (cell != nullptr ? CsvField(CellText(*cell)) : "");
        }
        out << "\r\n";
    }
    out.flush();
    if (!out) {
        *why = "cannot write " + csv;
        return false;
    }
    return true;
}

// With lower better on both, (1,5), (2,3), (2,4), (3,3) give positions 0 and 1: the third has a
// higher y at the same x, and the fourth matches y = 3 at a higher x. If the lists differ in
// length, the excess is ignored.
std::vector<size_t> ParetoFront(const std::vector<double>& xs, const std::vector<double>& ys, bool xHigh, bool yHigh) {
    const size_t n = std::min(xs.size(), ys.size());
    // Both axes turned so that lower is better; then by x, and the front keeps each point lower on
    // y than every point before it (a point equal to the last one kept is on the front too).
    auto x = [&](size_t i) { return xHigh ? -xs[i] : xs[i]; };
    auto y = [&](size_t i) { return yHigh ? -ys[i] : ys[i]; };
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Equal x is ordered by y, so the best point at each x comes first and keeps the others there
    // off the front.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x(a) != x(b) ? x(a) < x(b) : y(a) < y(b); });
    std::vector<size_t> front;
    for (size_t i : order) {
        if (front.empty() || y(i) < y(front.back()) || (x(i) == x(front.back()) && y(i) == y(front.back()))) {
            front.push_back(i);
        }
    }
    // Back from order along x to order of position.
    std::sort(front.begin(), front.end());
    return front;
}

}  // namespace plyra::tools::sweep
