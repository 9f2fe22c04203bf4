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
// Lines are held as their text (what Dump writes). A sink that takes documents is given each line
// as the document its fields built beside their text (fields() makes such fields when the sink
// takes documents), or, for a line whose fields built none, read back from its text: the same
// document either way.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tools/runner/trace_fields.h"
#include "tools/scenario/node.h"

namespace plyra::tools {

class Trace {
public:
    // Receives each complete line in order, as a document or as its text (without the newline);
    // false when it could not be written. An empty sink writes nothing.
    class LineSink {
    public:
        LineSink() = default;
        template <typename F>
            requires(!std::same_as<std::decay_t<F>, LineSink> && std::is_invocable_r_v<bool, F&, const Json&>)
        LineSink(F document) : document_(std::move(document)) {}  // NOLINT: a callable is a sink
        // A sink given each line's text, and told to flush what it holds (false: it could not).
        static LineSink Text(std::function<bool(std::string_view line)> text, std::function<bool()> flush = {});
        // A sink given each line's text and its document.
        static LineSink TextAndDocument(std::function<bool(std::string_view text, const Json& line)> both,
                                        std::function<bool()> flush = {});

    private:
        friend class Trace;
        std::function<bool(const Json&)> document_;
        std::function<bool(std::string_view)> text_;
        std::function<bool(std::string_view, const Json&)> both_;
        std::function<bool()> flush_;
    };

    // Keeps every line (lines(), text()) and writes none.
    Trace();
    // Writes to the sink; keeps the lines as well when keep is true.
    explicit Trace(LineSink sink, bool keep = false);
    ~Trace();

    // A sink writing JSON Lines to out. Lines are written to the stream as they complete and the
    // stream is flushed when the trace is flushed, and otherwise at most every 50 ms of wall time,
    // so that a reader following the output sees it without a write per line.
    static LineSink JsonLines(std::ostream& out);
    // The line as one line of text (bytes that are not UTF-8 replaced).
    static std::string Dump(const Json& line);

    // The clock gives "t".
    void setClock(std::function<uint64_t()> clock);
    // Fields for a line of this trace: they build their document too when the sink takes documents.
    TraceFields fields() const { return documents_ ? TraceFields::WithDocument() : TraceFields(); }
    // Adds a line of this kind; fields go after "t" and "kind" in their order.
    void add(std::string_view kind, const TraceFields& fields);
    void add(std::string_view kind, const Json& fields);
    // Reserves a line of this kind at the present time; fill gives its fields.
    size_t reserve(std::string_view kind);
    void fill(size_t line, const TraceFields& fields);
    void fill(size_t line, const Json& fields);
    // Closes every reserved line not yet filled as it stands (its "t" and "kind" alone), so that
    // the lines after it are written too: before the process ends on a fault in the middle of a
    // call whose line was reserved.
    void completePending();
    // Stops recording (the silent teardown at the end of a run), and starts again.
    void mute();
    void unmute();
    // Has the sink write out what it holds (before the process ends, at the end of a run); a sink
    // that cannot counts as failed.
    void flush();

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
        std::string text;  // without the closing brace while pending
        bool pending;
        // For a sink that takes documents: the line's document when its fields built one.
        std::unique_ptr<Json> document;
    };
    // The line's start, {"t":...,"kind":"...", with room for `fields` bytes more.
    std::string start(std::string_view kind, size_t fields) const;
    std::unique_ptr<Json> startDocument(std::string_view kind, const std::string& text) const;
    static void Close(std::string& line, std::string_view fields);
    static void Merge(std::unique_ptr<Json>& document, const TraceFields& fields);
    void append(std::string line, bool pending, std::unique_ptr<Json> document);
    void complete(size_t line, const TraceFields& fields);
    void writeReady();

    mutable std::mutex mutex_;
    LineSink sink_;
    bool documents_;  // the sink takes documents
    bool keep_;
    std::function<uint64_t()> clock_;
    bool muted_ = false;
    bool failed_ = false;
    std::deque<Entry> entries_;  // from line number first_ on
    size_t first_ = 0;
    size_t written_ = 0;  // the number of the first line not yet given to the sink
};

}  // namespace plyra::tools
