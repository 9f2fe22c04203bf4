#include "tools/sweep/sweep_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "tools/scenario/scenario.h"
#include "tools/scenario/suggest.h"

namespace plyra::tools::sweep {

namespace {

// Values a range may give, at most.
constexpr uint64_t kMaxRangeValues = kMaxPoints;
// The largest sweep file read (a list of values is small beside a scenario).
constexpr std::streamsize kMaxSweepFileBytes = 16 << 20;

std::string ReadFile(const std::string& file, const std::string& what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw SweepError("cannot read " + what + " \"" + file + "\"");
    }
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (static_cast<std::streamsize>(text.size()) > kMaxSweepFileBytes) {
            throw SweepError(what + " \"" + file + "\" is larger than 16 MiB");
        }
    }
    return text;
}

uint64_t Fnv1a(std::string_view text, uint64_t hash) {
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// Refuses keys the object at `at` does not know, naming the nearest known one.
void OnlyKeys(const Json& object, const std::string& at, const std::vector<std::string_view>& known) {
    if (!object.is_object()) {
        throw SweepError(at + ": an object is expected");
    }
    for (const auto& item : object.items()) {
        bool found = false;
        for (std::string_view name : known) {
            found = found || name == item.key();
        }
        if (!found) {
            throw SweepError(at + "." + item.key() + ": unknown key \"" + item.key() + "\"" +
                             DidYouMean(item.key(), known));
        }
    }
}

// The generator of random points: SplitMix64, the same on every platform and library.
struct Draws {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, count): draws again past the last whole multiple of count (no bias).
    uint64_t below(uint64_t count) {
        const uint64_t limit = UINT64_MAX - UINT64_MAX % count;
        uint64_t draw = next();
        while (draw >= limit) {
            draw = next();
        }
        return draw % count;
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// A whole number past what a signed 64-bit value holds: drawn or stepped through, it would wrap.
void RefuseHugeWholeNumbers(const Json& object, const std::string& at) {
    for (const auto& item : object.items()) {
        if (item.value().is_number_unsigned() &&
            item.value().get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw SweepError(at + "." + item.key() + ": at most 9223372036854775807");
        }
    }
}

std::vector<Json> RangeValues(const Json& range, const std::string& at) {
    OnlyKeys(range, at, {"from", "to", "step"});
    RefuseHugeWholeNumbers(range, at);
    for (const char* key : {"from", "to", "step"}) {
        if (!range.contains(key) || !range[key].is_number()) {
            throw SweepError(at + "." + key + ": a number is expected");
        }
    }
    const Json& from = range["from"];
    const Json& to = range["to"];
    const Json& step = range["step"];
    std::vector<Json> values;
    if (from.is_number_integer() && to.is_number_integer() && step.is_number_integer()) {
        const int64_t a = from.get<int64_t>();
        const int64_t b = to.get<int64_t>();
        const int64_t s = step.get<int64_t>();
        if (s <= 0) {
            throw SweepError(at + ".step: must be above 0");
        }
        if (b < a) {
            throw SweepError(at + ": \"to\" is below \"from\"");
        }
        // b - a in unsigned arithmetic cannot wrap: both are int64.
        const uint64_t count = (static_cast<uint64_t>(b) - static_cast<uint64_t>(a)) / static_cast<uint64_t>(s) + 1;
        if (count > kMaxRangeValues) {
            throw SweepError(at + ": more than " + std::to_string(kMaxRangeValues) + " values");
        }
        for (uint64_t k = 0; k < count; ++k) {
            values.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(a) + k * static_cast<uint64_t>(s)));
        }
        return values;
    }
    const double a = from.get<double>();
    const double b = to.get<double>();
    const double s = step.get<double>();
    if (!(s > 0) || !std::isfinite(a) || !std::isfinite(b)) {
        throw SweepError(at + ".step: must be above 0");
    }
    if (b < a) {
        throw SweepError(at + ": \"to\" is below \"from\"");
    }
    // The last value is taken when rounding left it a hair past "to".
    const double steps = std::floor((b - a) / s + 1e-9);
    if (!(steps < static_cast<double>(kMaxRangeValues))) {
        throw SweepError(at + ": more than " + std::to_string(kMaxRangeValues) + " values");
    }
    for (uint64_t k = 0; k <= static_cast<uint64_t>(steps); ++k) {
        values.emplace_back(a + static_cast<double>(k) * s);
    }
    return values;
}

}  // namespace

Axis ParseAxis(const std::string& text, bool highIsBetterByDefault) {
    Axis axis{text, highIsBetterByDefault};
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string goal = text.substr(colon + 1);
        if (goal != "low" && goal != "high") {
            throw SweepError("\"" + text + "\": the goal after the colon is \"low\" or \"high\"");
        }
        axis.outcome = text.substr(0, colon);
        axis.highIsBetter = goal == "high";
    }
    if (axis.outcome.empty()) {
        throw SweepError("an axis names an outcome, such as participants.skin.peak or delivered");
    }
    return axis;
}

SweepFile ParseSweep(const std::string& text, const std::string& file, const std::string& folder) {
    SweepFile sweep;
    sweep.file = file;
    Json document;
    try {
        document = Json::parse(text, nullptr, true, true);
    } catch (const Json::parse_error& error) {
        throw SweepError(std::string("not JSON: ") + error.what());
    }
    OnlyKeys(document, "$", {"scenario", "parameters", "points", "seed", "plot"});
    if (!document.contains("scenario") || !document["scenario"].is_string()) {
        throw SweepError("$.scenario: the base scenario's file name is expected");
    }
    const std::string scenario = document["scenario"].get<std::string>();
    sweep.scenarioFile = !scenario.empty() && scenario[0] != '/' && !folder.empty() ? folder + "/" + scenario : scenario;
    sweep.scenarioText = ReadFile(sweep.scenarioFile, "the base scenario");
    try {
        (void)LoadScenario(sweep.scenarioText);
    } catch (const ScenarioError& error) {
        throw SweepError("the base scenario \"" + sweep.scenarioFile + "\": " + error.what());
    }
    sweep.scenario = Json::parse(sweep.scenarioText, nullptr, true, true);

    if (document.contains("seed")) {
        if (!document["seed"].is_number_unsigned()) {
            throw SweepError("$.seed: a whole number of at least 0 is expected");
        }
        sweep.seed = document["seed"].get<uint64_t>();
    }
    if (document.contains("points")) {
        const Json& points = document["points"];
        if (!points.is_number_unsigned() || points.get<uint64_t>() == 0 || points.get<uint64_t>() > kMaxPoints) {
            throw SweepError("$.points: the number of random points, 1 to " + std::to_string(kMaxPoints));
        }
        sweep.randomPoints = points.get<uint64_t>();
    }
    if (!document.contains("parameters") || !document["parameters"].is_array() || document["parameters"].empty()) {
        throw SweepError("$.parameters: a list of the values to vary is expected");
    }
    if (document["parameters"].size() > kMaxParameters) {
        throw SweepError("$.parameters: more than " + std::to_string(kMaxParameters) + " parameters");
    }
    for (size_t i = 0; i < document["parameters"].size(); ++i) {
        const Json& entry = document["parameters"][i];
        const std::string at = "$.parameters[" + std::to_string(i) + "]";
        OnlyKeys(entry, at, {"path", "values", "range", "random"});
        if (!entry.contains("path") || !entry["path"].is_string()) {
            throw SweepError(at + ".path: the path of a scenario value is expected");
        }
        Parameter parameter;
        try {
            parameter.path = ParseJsonPath(entry["path"].get<std::string>());
        } catch (const std::invalid_argument& error) {
            throw SweepError(at + ".path: " + error.what());
        }
        std::string problem;
        if (Resolve(sweep.scenario, parameter.path, &problem) == nullptr) {
            throw SweepError(at + ".path: the base scenario has no " + parameter.path.text + ": " + problem);
        }
        for (const Parameter& other : sweep.parameters) {
            if (other.path.text == parameter.path.text) {
                throw SweepError(at + ".path: " + parameter.path.text + " is varied twice");
            }
        }
        const int kinds = static_cast<int>(entry.contains("values")) + static_cast<int>(entry.contains("range")) +
                          static_cast<int>(entry.contains("random"));
        if (kinds != 1) {
            throw SweepError(at + ": one of \"values\", \"range\" and \"random\" is expected");
        }
        if (entry.contains("values")) {
            if (!entry["values"].is_array() || entry["values"].empty()) {
                throw SweepError(at + ".values: a list of at least one value is expected");
            }
            parameter.values.assign(entry["values"].begin(), entry["values"].end());
        } else if (entry.contains("range")) {
            parameter.values = RangeValues(entry["range"], at + ".range");
        } else {
            const Json& random = entry["random"];
            OnlyKeys(random, at + ".random", {"from", "to"});
            RefuseHugeWholeNumbers(random, at + ".random");
            if (!random.contains("from") || !random["from"].is_number() || !random.contains("to") ||
                !random["to"].is_number()) {
                throw SweepError(at + ".random: \"from\" and \"to\" numbers are expected");
            }
            if (random["to"].get<double>() < random["from"].get<double>()) {
                throw SweepError(at + ".random: \"to\" is below \"from\"");
            }
            if (!sweep.randomPoints) {
                throw SweepError(at + ".random: a random draw needs \"points\", the number of points to draw");
            }
            parameter.random = std::make_pair(random["from"], random["to"]);
        }
        sweep.parameters.push_back(std::move(parameter));
    }
    if (!sweep.randomPoints) {
        uint64_t count = 1;
        for (const Parameter& parameter : sweep.parameters) {
            if (parameter.values.size() > kMaxPoints / count) {
                throw SweepError("$.parameters: the product of the values is more than " + std::to_string(kMaxPoints) +
                                 " points");
            }
            count *= parameter.values.size();
        }
    }
    if (document.contains("plot")) {
        const Json& plot = document["plot"];
        OnlyKeys(plot, "$.plot", {"x", "y"});
        for (const char* key : {"x", "y"}) {
            if (!plot.contains(key)) {
                continue;
            }
            if (!plot[key].is_string()) {
                throw SweepError(std::string("$.plot.") + key + ": an outcome such as \"participants.skin.peak:low\"");
            }
            const Axis axis = ParseAxis(plot[key].get<std::string>(), std::string_view(key) == "y");
            (std::string_view(key) == "x" ? sweep.x : sweep.y) = axis;
        }
    }
    uint64_t hash = Fnv1a(text, 1469598103934665603ull);
    hash = Fnv1a(std::string_view("\0", 1), hash);
    hash = Fnv1a(sweep.scenarioText, hash);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    sweep.hash = digits;
    return sweep;
}

SweepFile LoadSweepFile(const std::string& file) {
    const std::string text = ReadFile(file, "the sweep file");
    const size_t slash = file.rfind('/');
    return ParseSweep(text, file, slash == std::string::npos ? "" : file.substr(0, slash));
}

uint64_t SweepFile::pointCount() const {
    if (randomPoints) {
        return *randomPoints;
    }
    uint64_t count = 1;
    for (const Parameter& parameter : parameters) {
        count *= parameter.values.size();
    }
    return count;
}

std::vector<Json> SweepFile::point(uint64_t i) const {
    std::vector<Json> values(parameters.size());
    if (randomPoints) {
        // Each point draws from a generator of its own, so that point i is the same whichever
        // points ran before it (a resumed sweep, a single point printed).
        Draws draws{seed ^ (i * 0xD1B54A32D192ED03ull)};
        for (size_t p = 0; p < parameters.size(); ++p) {
            const Parameter& parameter = parameters[p];
            if (!parameter.random) {
                values[p] = parameter.values[draws.below(parameter.values.size())];
                continue;
            }
            const Json& from = parameter.random->first;
            const Json& to = parameter.random->second;
            if (from.is_number_integer() && to.is_number_integer()) {
                const int64_t a = from.get<int64_t>();
                const uint64_t span = static_cast<uint64_t>(to.get<int64_t>()) - static_cast<uint64_t>(a);
                const uint64_t offset = span == std::numeric_limits<uint64_t>::max() ? draws.next() : draws.below(span + 1);
                values[p] = static_cast<int64_t>(static_cast<uint64_t>(a) + offset);
            } else {
                const double a = from.get<double>();
                values[p] = a + draws.unit() * (to.get<double>() - a);
            }
        }
        return values;
    }
    // The last parameter varies fastest.
    for (size_t p = parameters.size(); p-- > 0;) {
        const size_t count = parameters[p].values.size();
        values[p] = parameters[p].values[i % count];
        i /= count;
    }
    return values;
}

std::string SweepFile::scenarioOf(const std::vector<Json>& values) const {
    Json document = scenario;
    for (size_t p = 0; p < parameters.size() && p < values.size(); ++p) {
        std::string problem;
        Json* target = Resolve(document, parameters[p].path, &problem);
        if (target == nullptr) {
            // An earlier parameter replaced what this path goes through (a parameter on a whole
            // object and one on a key inside it): the later one cannot apply.
            throw SweepError("$.parameters[" + std::to_string(p) + "].path: " + parameters[p].path.text +
                             " is not in the point's scenario: " + problem);
        }
        *target = values[p];
    }
    return document.dump() + "\n";
}

}  // namespace plyra::tools::sweep
