// The path of a value in a scenario, as a sweep names what it varies: "$.thermal.ambient",
// "$.participants[skin].specific_info._PSV", "$.steps[8].workload.segments[2].demand",
// "$.registry[\"{42A4...}\"].PowerStepSize". A key follows a dot (up to the next dot or bracket) or
// stands quoted in brackets; a number in brackets is an array position from 0; any other word in
// brackets is the element of an array whose "id" is that word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools::sweep {

struct PathKey {
    std::string name;
};
struct PathIndex {
    size_t position;
};
struct PathId {
    std::string id;
};
using PathStep = std::variant<PathKey, PathIndex, PathId>;

// A path that was read; text is the path as given.
struct JsonPath {
    std::string text;
    std::vector<PathStep> steps;
};

// Reads the path; throws std::invalid_argument saying what is wrong and at which character.
JsonPath ParseJsonPath(std::string_view text);

// The value at the path in the document, or nullptr with *problem saying which step the document
// does not have (with the nearest key, position range or id where there is one).
Json* Resolve(Json& document, const JsonPath& path, std::string* problem);

}  // namespace plyra::tools::sweep
