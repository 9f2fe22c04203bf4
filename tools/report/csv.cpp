/*
 * Writes samples and events as CSV text. An event becomes a line at once, while samples are first
 * stored as binary records, because the header needs the full list of columns. All samples must
 * therefore be added before the rows are written, and the columns given then must cover every
 * column index stored.
 */
#include "tools/report/csv.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace plyra::tools {

// The apostrophe goes in before the quoting, so that it ends up inside the quotes: =1,2 becomes
// "'=1,2".
std::string CsvText(std::string_view text) {
    std::string cell;
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
        cell += '\'';
    }
    cell += text;
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        return cell;
    }
    std::string quoted = "\"";
    for (char c : cell) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + '"';
}

std::string EventCsvLine(const EventRow& row) {
    std::string line = std::to_string(row.t) + ',' + std::to_string(row.t / 1000) + '.';
    // Padded to three digits: 12045 ms gives 12.045, not 12.45.
    const std::string fraction = std::to_string(row.t % 1000);
    line += std::string(3 - fraction.size(), '0') + fraction;
    // The arguments are JSON (an object): never taken for a formula, so never given an apostrophe.
    for (const std::string* cell : {&row.lane, &row.participant, &row.routine, &row.kind, &row.text}) {
        line += ',' + CsvText(*cell);
    }
    line += ',' + CsvText(row.args.empty() ? "{}" : row.args) + "\r\n";
    return line;
}

// A record is the time, the number of cells, then a column and a value per cell. write() reads the
// same widths in the same order, so the two must change together.
void CsvRows::add(uint64_t time, const std::vector<SampleCell>& cells) {
    const uint64_t count = cells.size();
    file_.write(&time, sizeof time);
    file_.write(&count, sizeof count);
    for (const SampleCell& cell : cells) {
        const uint64_t column = cell.column;
        file_.write(&column, sizeof column);
        file_.write(&cell.value, sizeof cell.value);
    }
}

bool CsvRows::write(std::ostream& out, const std::vector<Column>& columns) {
    file_.rewind();
    // add() does not check its writes, so a failure there surfaces here, before anything reaches
    // `out`.
    if (file_.failed()) {
        throw std::runtime_error("cannot keep the CSV's rows in a temporary file: " + file_.why());
    }
    std::string line = "time (ms)";
    for (const Column& column : columns) {
        line += ',';
        line += CsvText(column.header());
    }
    line += "\r\n";
    out << line;
    std::vector<std::optional<int64_t>> row(columns.size());
    uint64_t time = 0;
    uint64_t count = 0;
    while (out && file_.read(&time, sizeof time) && file_.read(&count, sizeof count)) {
        // Without the reset, a column this sample lacks would repeat an earlier sample's value.
        std::fill(row.begin(), row.end(), std::nullopt);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t column = 0;
            int64_t value = 0;
            if (!file_.read(&column, sizeof column) || !file_.read(&value, sizeof value) || column >= row.size()) {
                throw std::runtime_error("the CSV's rows in the temporary file cannot be read back");
            }
            row[column] = value;
        }
        line = std::to_string(time);
        for (size_t c = 0; c < columns.size(); ++c) {
            line += ',';
            if (row[c]) {
                const bool celsius =
                    columns[c].quantity == Quantity::Temperature || columns[c].quantity == Quantity::NodeTemperature;
                line += celsius ? CelsiusText(*row[c]) : std::to_string(*row[c]);
            }
        }
        line += "\r\n";
        out << line;
    }
    return static_cast<bool>(out);
}

}  // namespace plyra::tools
