// The JSON text of a scenario or an expectations file, read into a document. The reader refuses,
// with a ScenarioError naming the path of the offending value, what the JSON library would accept
// or fail on badly: nesting deeper than kMaxJsonDepth (a deep document would exhaust the stack
// when it is copied), a key given twice in one object (the last one would silently win), and a
// number too large to hold (1e400). Syntax errors name "$" and the line and column.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

// Arrays and objects nested in one another, the outermost counting 1.
inline constexpr size_t kMaxJsonDepth = 64;
// The largest file a scenario or an expectations file may be.
inline constexpr size_t kMaxJsonFileBytes = 16u << 20;

// A top-level array member whose elements are handed over one at a time as they are read, instead
// of being kept: in the document the array stays, empty. A long scenario's steps so never stand
// as one document in memory.
struct StreamedArray {
    std::string_view key;
    // When the array begins: the top-level members read before it, in document order.
    std::function<void(const std::vector<std::pair<std::string, Json>>& before)> begin;
    // Each element once it is complete, with its index.
    std::function<void(Json element, size_t index)> element;
};

// JSON with // and /* */ comments.
Json ParseJsonText(std::string_view text, const StreamedArray* streamed = nullptr);

// The text of a file, or of standard input for "-": refused (path "$") when it cannot be read,
// is a directory or holds more than kMaxJsonFileBytes.
std::string ReadJsonFile(const std::string& file);

// "line 3, column 7" of a byte offset in the text.
std::string LineAndColumn(std::string_view text, size_t byte);

}  // namespace plyra::tools
