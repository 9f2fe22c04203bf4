// The trace of a run: one JSON object per line, in the order things happened, each with "t"
// (virtual milliseconds since boot) and "kind" first. Lines come from the runner's thread and
// from the driver's threads (participant calls, named events, firmware evaluations), so adding
// is serialised.
//
// A line can be reserved before the call it describes and filled in when the call returns (with
// the status it returned): the lines of what the call caused, which the driver's threads add
// meanwhile, then follow it in the trace whatever the threads' timing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

class Trace {
public:
    // out, when given, receives each line once it and every line before it are complete.
    explicit Trace(std::ostream* out = nullptr) : out_(out) {}

    // The clock gives "t".
    void setClock(std::function<uint64_t()> clock);
    // Adds a line of this kind; fields go after "t" and "kind" in their order.
    void add(const std::string& kind, const Json& fields);
    // Reserves a line of this kind at the present time; fill gives its fields.
    size_t reserve(const std::string& kind);
    void fill(size_t line, const Json& fields);
    // Stops recording (the silent teardown at the end of a run).
    void mute();

    std::vector<Json> lines() const;
    // The whole trace as written: every line and its newline.
    std::string text() const;

private:
    Json start(const std::string& kind) const;
    void writeReady();

    mutable std::mutex mutex_;
    std::ostream* out_;
    std::function<uint64_t()> clock_;
    bool muted_ = false;
    std::vector<Json> lines_;
    std::vector<bool> pending_;
    size_t written_ = 0;
};

}  // namespace plyra::tools
