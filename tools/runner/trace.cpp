#include "tools/runner/trace.h"

#include <cstdint>

namespace plyra::tools {

namespace {

void Append(Json& line, const Json& fields) {
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            line[key] = value;
        }
    }
}

}  // namespace

Trace::Trace() : keep_(true) {}

Trace::Trace(LineSink sink, bool keep) : sink_(std::move(sink)), keep_(keep) {}

Trace::LineSink Trace::JsonLines(std::ostream& out) {
    return [&out](const Json& line) {
        out << Dump(line) << '\n';
        out.flush();
        return static_cast<bool>(out);
    };
}

std::string Trace::Dump(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Trace::setClock(std::function<uint64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

Json Trace::start(const std::string& kind) const {
    Json line;
    line["t"] = clock_ ? clock_() : 0;
    line["kind"] = kind;
    return line;
}

void Trace::append(Json line, bool pending) {
    entries_.push_back({std::move(line), pending});
    if (!pending) {
        writeReady();
    }
}

void Trace::add(const std::string& kind, const Json& fields) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return;
    }
    Json line = start(kind);
    Append(line, fields);
    append(std::move(line), false);
}

size_t Trace::reserve(const std::string& kind) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return SIZE_MAX;  // fill ignores it
    }
    append(start(kind), true);
    return first_ + entries_.size() - 1;
}

void Trace::fill(size_t line, const Json& fields) {
    std::lock_guard lock(mutex_);
    if (line < first_ || line - first_ >= entries_.size() || !entries_[line - first_].pending) {
        return;
    }
    Entry& entry = entries_[line - first_];
    Append(entry.line, fields);
    entry.pending = false;
    writeReady();
}

void Trace::writeReady() {
    while (written_ - first_ < entries_.size() && !entries_[written_ - first_].pending) {
        if (sink_ && !failed_ && !sink_(entries_[written_ - first_].line)) {
            failed_ = true;
        }
        ++written_;
        if (!keep_) {
            entries_.pop_front();
            ++first_;
        }
    }
}

void Trace::mute() {
    std::lock_guard lock(mutex_);
    muted_ = true;
}

void Trace::unmute() {
    std::lock_guard lock(mutex_);
    muted_ = false;
}

bool Trace::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

size_t Trace::held() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<Json> Trace::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<Json> lines;
    lines.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        lines.push_back(entry.line);
    }
    return lines;
}

std::string Trace::text() const {
    std::string text;
    for (const Json& line : lines()) {
        text += Dump(line);
        text += '\n';
    }
    return text;
}

}  // namespace plyra::tools
