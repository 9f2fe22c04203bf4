// The trace of a run: one JSON object per line, in the order things happened, each with "t"
// (virtual milliseconds since boot) and "kind" first. Lines come from the runner's thread and
// from the driver's threads (participant calls, named events, firmware evaluations), so adding
// is serialised.
//
// A line can be reserved before the call it describes and filled in when the call returns (with
// the status it returned): the lines of what the call caused, which the driver's threads add
// meanwhile, then follow it in the trace whatever the threads' timing.
//
// Each line goes to the sink once it and every line before it are complete, and is then
// forgotten unless the trace keeps its lines: a run's memory does not grow with its length.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

class Trace {
public:
    // Receives each complete line in order; false when it could not be written.
    using LineSink = std::function<bool(const Json& line)>;

    // Keeps every line (lines(), text()) and writes none.
    Trace();
    // Writes to the sink; keeps the lines as well when keep is true.
    explicit Trace(LineSink sink, bool keep = false);

    // A sink writing JSON Lines to out, flushed line by line.
    static LineSink JsonLines(std::ostream& out);
    // The line as one line of text (bytes that are not UTF-8 replaced).
    static std::string Dump(const Json& line);

    // The clock gives "t".
    void setClock(std::function<uint64_t()> clock);
    // Adds a line of this kind; fields go after "t" and "kind" in their order.
    void add(const std::string& kind, const Json& fields);
    // Reserves a line of this kind at the present time; fill gives its fields.
    size_t reserve(const std::string& kind);
    void fill(size_t line, const Json& fields);
    // Stops recording (the silent teardown at the end of a run), and starts again.
    void mute();
    void unmute();

    // The sink failed to write a line; nothing is written after it.
    bool failed() const;
    // Lines held in memory: the kept ones, or those waiting for a reserved line before them.
    size_t held() const;

    // The kept lines (every line when the trace keeps them).
    std::vector<Json> lines() const;
    // The kept lines as written: every line and its newline.
    std::string text() const;

private:
    struct Entry {
        Json line;
        bool pending;
    };
    Json start(const std::string& kind) const;
    void append(Json line, bool pending);
    void writeReady();

    mutable std::mutex mutex_;
    LineSink sink_;
    bool keep_;
    std::function<uint64_t()> clock_;
    bool muted_ = false;
    bool failed_ = false;
    std::deque<Entry> entries_;  // from line number first_ on
    size_t first_ = 0;
    size_t written_ = 0;  // the number of the first line not yet given to the sink
};

}  // namespace plyra::tools
