// plyra check: runs a scenario and compares its trace with an expectations file, so that a
// scenario test states only the lines it is about.
//
// Expectations (JSON with comments):
//   {"exit": 0,                      // the exit status of the run (default 0)
//    "lines": [ {...}, ... ],        // each must match a trace line, in this order
//    "absent": [ {...}, ... ]}       // none may match any trace line
// An expected object matches a line when each of its keys is in the line with a matching value:
// objects recursively by the same rule, arrays element by element (same length), other values
// equal. An expected line with "$next": true must be the very line after the previous match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

struct Expectations {
    int exit = 0;
    std::vector<Json> lines;
    std::vector<Json> absent;
};

// Throws ScenarioError for a malformed file.
Expectations LoadExpectations(std::string_view text);
Expectations LoadExpectationsFile(const std::string& file);

bool Matches(const Json& expected, const Json& actual);

// What is wrong, one message per failed expectation; empty when the trace meets them all.
std::vector<std::string> CheckTrace(const Expectations& expectations, int exitCode, const std::vector<Json>& lines);

}  // namespace plyra::tools
