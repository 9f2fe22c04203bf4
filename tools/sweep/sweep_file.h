// A sweep file: a base scenario and the values to vary in it, each by the path of a scenario value
// (json_path.h). The points are the product of the parameters' values (the first parameter
// varying slowest), or, with "points", that many points drawn from a seeded generator. Every path
// is checked against the base scenario before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/scenario/node.h"
#include "tools/sweep/json_path.h"

namespace plyra::tools::sweep {

// Points a sweep may have, at most: the results of each are kept on disk, and the page holds every
// one of them.
inline constexpr uint64_t kMaxPoints = 1000000;
// Parameters a sweep may vary, at most.
inline constexpr size_t kMaxParameters = 64;

// A sweep file that cannot be used: what is wrong, naming the key.
struct SweepError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Parameter {
    JsonPath path;
    // The values of a list or a range (every value, in order); empty for a random draw.
    std::vector<Json> values;
    // A random draw between from and to (both included); whole numbers when both are.
    std::optional<std::pair<Json, Json>> random;
};

// Which outcome the page puts on an axis, and whether low or high values are better.
struct Axis {
    std::string outcome;
    bool highIsBetter = false;
};

struct SweepFile {
    std::string file;          // the sweep file as given
    std::string scenarioFile;  // the base scenario, relative paths taken from the sweep file's folder
    std::string scenarioText;  // its bytes
    Json scenario;             // and its document
    std::vector<Parameter> parameters;
    std::optional<uint64_t> randomPoints;
    uint64_t seed = 0;
    std::optional<Axis> x;
    std::optional<Axis> y;
    std::string hash;  // of the sweep file's bytes and the base scenario's: 16 hexadecimal digits

    uint64_t pointCount() const;
    // The values of point i (0 <= i < pointCount()), one per parameter.
    std::vector<Json> point(uint64_t i) const;
    // The base scenario with the values set at their paths, as text.
    std::string scenarioOf(const std::vector<Json>& values) const;
};

// Reads the sweep file and its base scenario, checks every path against it; throws SweepError.
SweepFile LoadSweepFile(const std::string& file);
// The same from the sweep file's text (relative paths from folder).
SweepFile ParseSweep(const std::string& text, const std::string& file, const std::string& folder);

// "low" or "high" after a colon: "participants.skin.peak:low"; no suffix: the default given.
Axis ParseAxis(const std::string& text, bool highIsBetterByDefault);

}  // namespace plyra::tools::sweep
