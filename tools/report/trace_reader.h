// Reads a trace as plyra report takes it: one line at a time, never the whole trace. Each line must
// be a JSON object of at most kMaxTraceLineBytes, nested at most kMaxJsonDepth deep, with the keys
// every reader of a trace relies on of their types (CheckTraceLine). A line that is not is an
// error naming its number and the key, and so is a "format" line after the first (the format
// line, trace_format.h, starts a trace; a trace without one is of format 1). The one exception is
// a last line cut short without its newline (the run was killed while writing it), which ends the
// trace.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>

#include "tools/scenario/node.h"

namespace plyra::tools {

// The longest line a trace may hold (the runner's longest, an ioctl's output in hexadecimal, is
// 2 MiB).
inline constexpr size_t kMaxTraceLineBytes = 16u << 20;

// A trace line that cannot be read: "trace line 7 is not JSON", "trace line 7: \"kind\" is 5, not a
// string" (what follows the number: after a colon, or as it is when it starts with a space).
class TraceError : public std::runtime_error {
public:
    TraceError(size_t line, const std::string& what)
        : std::runtime_error("trace line " + std::to_string(line) + (what.rfind(' ', 0) == 0 ? "" : ": ") + what),
          line_(line) {}
    size_t line() const { return line_; }

private:
    size_t line_;
};

class TraceReader {
public:
    explicit TraceReader(std::istream& in) : in_(in) {}

    // The next line (empty lines skipped), checked; false after the last one. Throws TraceError.
    bool next(Json& line);
    // The number (from 1) of the line next() gave last.
    size_t number() const { return number_; }
    // The trace ended with a line cut short (no newline, not JSON), which was left out: its number,
    // or 0.
    size_t cutShort() const { return cutShort_; }

private:
    bool readLine(std::string& text, bool& ended);

    std::istream& in_;
    std::string buffer_;
    size_t at_ = 0;
    bool end_ = false;
    size_t number_ = 0;
    size_t cutShort_ = 0;
    size_t lines_ = 0;  // lines given so far
};

// The keys readers of a trace read, checked where a line has them: a "format" line's "version" a
// format this build reads (at most kTraceFormat: a newer one is refused, naming both), its
// "scenario" and "plyra" strings; "t" (a whole number of
// milliseconds, on every line) and "kind" (a string, on every line); "participant", "event",
// "status", "name", "routine" and "message" strings; "args" an object; "domain" a position or
// null; in a GetSpecificInfo call, "args"."name" a string, "args"."value" a number and
// "args"."values" an array of numbers. Throws TraceError naming the line and the key.
void CheckTraceLine(const Json& line, size_t number);

// "a number", "an array", ...: the type of a value, for messages.
std::string TypeText(const Json& value);

}  // namespace plyra::tools
