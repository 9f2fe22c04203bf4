/*
 * Turns a results file, one JSON row per line, into a single HTML page. ChooseAxes settles which
 * two outcomes are plotted, and its result is handed to WritePage, which reads the rows again,
 * looks up both outcomes among the flattened leaves, marks the Pareto front and writes the page
 * with its styles, scripts and data inline. ShellWord quotes the sweep's file name for the command
 * the page shows.
 */
#include "tools/sweep/page.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include "tools/report/assets.h"
#include "tools/report/page_text.h"
#include "tools/sweep/results.h"
#include "tools/sweep/sweep_assets.h"

namespace plyra::tools::sweep {

namespace {

// The value at a dotted key of the outcome: keys may hold dots themselves ("deepest" is keyed by
// "participant/domain", a participant id by anything), so the leaves are compared whole.
const Json* OutcomeValue(const Json& outcome, const std::string& key, std::vector<std::pair<std::string, Json>>& leaves) {
    // The result points into leaves, so it holds only until the next call with the same vector.
    // The caller owns the vector for that reason.
    leaves.clear();
    Flatten(outcome, "", leaves);
    for (const auto& [name, value] : leaves) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::string ShellWord(const std::string& word) {
    // An empty word is not plain: it has to become '' or the shell would drop the argument.
    bool plain = !word.empty();
    for (char c : word) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == '=' || c == ',';
        plain = plain && safe;
    }
    if (plain) {
        return word;
    }
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so each one closes the quotes, adds an
        // escaped quote and opens them again: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

PageAxes ChooseAxes(const SweepFile& sweep, const std::string& results, const std::string& x, const std::string& y) {
    // An empty outcome for x means that none is chosen yet. The sweep file's axes go over these
    // defaults, and then the arguments go over those, so the order of the steps sets which wins.
    PageAxes axes{Axis{"", false}, Axis{"delivered", true}};
    if (sweep.x) {
        axes.x = *sweep.x;
    }
    if (sweep.y) {
        axes.y = *sweep.y;
    }
    if (!x.empty()) {
        axes.x = ParseAxis(x, false);
    }
    if (!y.empty()) {
        axes.y = ParseAxis(y, true);
    }
    if (axes.x.outcome.empty()) {
        // The first participant with a peak, in the first row with an outcome.
        std::ifstream in(results, std::ios::binary);
        std::string line;
        // Stops at the first peak found. A results file that cannot be opened ends the loop at
        // once, and the axis falls back to "energy" below.
        while (axes.x.outcome.empty() && std::getline(in, line)) {
            const Json row = Json::parse(line);
            const Json& outcome = row["outcome"];
            if (outcome.is_object() && outcome.contains("participants") && outcome["participants"].is_object()) {
                for (const auto& item : outcome["participants"].items()) {
                    if (item.value().is_object() && item.value().contains("peak") && item.value()["peak"].is_number()) {
                        // The name is joined with dots, in the form WritePage compares with the
                        // flattened leaves, such as participants.skin.peak.
                        axes.x.outcome = "participants." + item.key() + ".peak";
                        break;
                    }
                }
            }
        }
        if (axes.x.outcome.empty()) {
            axes.x.outcome = "energy";
        }
    }
    return axes;
}

bool WritePage(const std::string& results, const SweepFile& sweep, const PageAxes& axes, const std::string& page,
               std::string* why, std::vector<uint64_t>* front) {
    std::ifstream in(results, std::ios::binary);
    if (!in) {
        *why = "cannot read " + results;
        return false;
    }
    std::vector<double> xs;
    std::vector<double> ys;
    Json points = Json::array();
    uint64_t unplotted = 0;
    std::string line;
    std::vector<std::pair<std::string, Json>> leaves;
    while (std::getline(in, line)) {
        const Json row = Json::parse(line);
        const Json* x = OutcomeValue(row["outcome"], axes.x.outcome, leaves);
        // The value is copied because the lookup of y clears leaves, which x points into.
        const Json x0 = x != nullptr ? *x : Json();
        const Json* y = OutcomeValue(row["outcome"], axes.y.outcome, leaves);
        // A row that lacks either number is counted and not drawn. This covers a point that failed
        // and has no outcome.
        if (!x0.is_number() || y == nullptr || !y->is_number()) {
            ++unplotted;
            continue;
        }
        Json parameters = Json::array();
        for (const Parameter& parameter : sweep.parameters) {
            // A parameter the row lacks becomes null, so the values stay lined up with the list of
            // parameter paths built below.
            parameters.push_back(row["parameters"].value(parameter.path.text, Json()));
        }
        // xs, ys and points grow together, after the check above, so an index from ParetoFront
        // fits all three.
        xs.push_back(x0.get<double>());
        ys.push_back(y->get<double>());
        points.push_back(Json{{"point", row["point"]}, {"x", x0}, {"y", *y}, {"status", row["status"]},
                              {"parameters", parameters}, {"front", false}});
    }
    for (size_t i : ParetoFront(xs, ys, axes.x.highIsBetter, axes.y.highIsBetter)) {
        points[i]["front"] = true;
        if (front != nullptr) {
            // Numbers are appended to the caller's vector, and what it already holds stays.
            front->push_back(points[i]["point"].get<uint64_t>());
        }
    }
    Json parameters = Json::array();
    for (const Parameter& parameter : sweep.parameters) {
        parameters.push_back(parameter.path.text);
    }
    const std::string file = ShellWord(sweep.file);
    // {N} stands for the point's number.
    const std::string command = "plyra sweep " + file + " --point {N} > point-{N}.json && plyra run point-{N}.json -o point-{N}.jsonl && plyra report point-{N}.jsonl -o point-{N}.html";
    const Json data{{"sweep", sweep.file}, {"x", Json{{"outcome", axes.x.outcome}, {"high", axes.x.highIsBetter}}},
                    {"y", Json{{"outcome", axes.y.outcome}, {"high", axes.y.highIsBetter}}},
                    {"parameters", parameters}, {"points", points}, {"unplotted", unplotted}, {"command", command}};
    // The page is opened once all rows are read, so results that cannot be opened leave an
    // existing page as it was.
    std::ofstream out(page, std::ios::binary | std::ios::trunc);
    if (!out) {
        *why = "cannot write " + page;
        return false;
    }
    // The order of the elements matters: a browser runs inline scripts as it meets them, so the
    // chart's elements, the uPlot script and the data must stand before the sweep's own script.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>plyra sweep</title>\n<style>\n"
        << InlineInElement(assets::UplotStyle(), "style") << "\n" << InlineInElement(assets::SweepStyle(), "style") << "</style>\n</head>\n<body>\n"
        << "<h1>Sweep</h1>\n<p id=\"about\"></p>\n<div id=\"chart\"></div>\n<div id=\"hover\"></div>\n"
        << "<div id=\"reproduce\" hidden><p>The commands that reproduce this point's trace and report:</p>"
           "<pre id=\"command\"></pre></div>\n<h2>The Pareto front</h2>\n<table id=\"front\"></table>\n"
        << "<script>\n/*\n" << InlineInElement(assets::UplotLicense(), "script") << "*/\n" << InlineInElement(assets::UplotScript(), "script")
        << "\n</script>\n<script type=\"application/json\" id=\"sweep-data\">" << PageJson(data) << "</script>\n<script>\n"
        << InlineInElement(assets::SweepScript(), "script") << "</script>\n</body>\n</html>\n";
    // Buffered text may fail to reach the disk, for example when it is full. Flushing first lets
    // the check below see that.
    out.flush();
    if (!out) {
        *why = "cannot write " + page;
        return false;
    }
    return true;
}

}  // namespace plyra::tools::sweep
