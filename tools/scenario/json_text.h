// The JSON text of a scenario or an expectations file, read into a document. The reader refuses,
// with a ScenarioError naming the path of the offending value, what the JSON library would accept
// or fail on badly: nesting deeper than kMaxJsonDepth (a deep document would exhaust the stack
// when it is copied), a key given twice in one object (the last one would silently win), and a
// number too large to hold (1e400). Syntax errors name "$" and the line and column.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/scenario/json_reader.h"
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
    // The text is read again from its start (the fast reader gave up on it and the library reads
    // it): what begin and element were told is to be forgotten. May be empty.
    std::function<void()> restart;
};

// JSON with // and /* */ comments. The fast reader (json_reader.h) reads it; a text it gives up on
// is read by the JSON library, whose words then tell what is wrong with it.
Json ParseJsonText(std::string_view text, const StreamedArray* streamed = nullptr);

// The same with the fast reader alone, from bytes that come in pieces: throws JsonReaderGaveUp
// where only the library can tell (ParseJsonText of the whole text then decides).
Json ParseJsonBytes(JsonBytes& bytes, const StreamedArray* streamed = nullptr);

// A regular file's bytes for the fast reader, read once in pieces of 64 KiB, so that the file is
// never held whole.
class JsonFileBytes : public JsonBytes {
public:
    JsonFileBytes() = default;
    ~JsonFileBytes() override;
    JsonFileBytes(const JsonFileBytes&) = delete;
    JsonFileBytes& operator=(const JsonFileBytes&) = delete;
    // False when the file is not a regular file that can be read and holds at most
    // kMaxJsonFileBytes (ReadJsonFile then tells what is wrong, or reads it).
    bool open(const std::string& file);
    // Throws JsonReaderGaveUp when the file cannot be read on, or holds more than it may.
    bool next(const char** begin, const char** end) override;

private:
    int fd_ = -1;
    std::vector<char> buffer_;
    size_t read_ = 0;  // bytes read so far
};

// The text of a file, or of standard input for "-": refused (path "$") when it cannot be read,
// is a directory or holds more than kMaxJsonFileBytes.
std::string ReadJsonFile(const std::string& file);

// "line 3, column 7" of a byte offset in the text.
std::string LineAndColumn(std::string_view text, size_t byte);

}  // namespace plyra::tools
