#include "tools/runner/trace.h"

#include <charconv>
#include <cstdint>
#include <memory>

namespace plyra::tools {

namespace {

// The fields of a document as members of a line, as they were when a line was a document whose
// fields were set one by one after "t" and "kind".
TraceFields FieldsOf(const Json& fields) {
    TraceFields members;
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            members.key(key).value(value);
        }
    }
    return members;
}

}  // namespace

Trace::LineSink Trace::LineSink::Text(std::function<bool(std::string_view line)> text, std::function<bool()> flush) {
    LineSink sink;
    sink.text_ = std::move(text);
    sink.flush_ = std::move(flush);
    return sink;
}

Trace::Trace() : keep_(true) {}

Trace::Trace(LineSink sink, bool keep) : sink_(std::move(sink)), keep_(keep) {}

Trace::~Trace() {
    if (sink_.flush_ && !failed_) {
        static_cast<void>(sink_.flush_());
    }
}

Trace::LineSink Trace::JsonLines(std::ostream& out) {
    using Clock = std::chrono::steady_clock;
    auto lastFlush = std::make_shared<Clock::time_point>(Clock::now());
    auto flush = [&out, lastFlush] {
        out.flush();
        *lastFlush = Clock::now();
        return static_cast<bool>(out);
    };
    return LineSink::Text(
        [&out, lastFlush, flush](std::string_view line) {
            out.write(line.data(), static_cast<std::streamsize>(line.size()));
            out.put('\n');
            if (Clock::now() - *lastFlush >= std::chrono::milliseconds(50)) {
                return flush();
            }
            return static_cast<bool>(out);
        },
        flush);
}

std::string Trace::Dump(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Trace::setClock(std::function<uint64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::string Trace::start(std::string_view kind) const {
    std::string line;
    line.reserve(192);  // most lines fit
    line += "{\"t\":";
    char digits[24];
    const uint64_t t = clock_ ? clock_() : 0;
    line.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, t).ptr - digits));
    line += ",\"kind\":";
    TraceFields::AppendString(line, kind);
    return line;
}

void Trace::Close(std::string& line, std::string_view fields) {
    if (!fields.empty()) {
        line += ',';
        line += fields;
    }
    line += '}';
}

void Trace::append(std::string line, bool pending) {
    entries_.push_back({std::move(line), pending});
    if (!pending) {
        writeReady();
    }
}

void Trace::add(std::string_view kind, const TraceFields& fields) { addMembers(kind, fields.text()); }

void Trace::addMembers(std::string_view kind, std::string_view members) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return;
    }
    std::string line = start(kind);
    line.reserve(line.size() + members.size() + 2);
    Close(line, members);
    append(std::move(line), false);
}

void Trace::add(std::string_view kind, const Json& fields) { add(kind, FieldsOf(fields)); }

size_t Trace::reserve(std::string_view kind) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return SIZE_MAX;  // fill ignores it
    }
    append(start(kind), true);
    return first_ + entries_.size() - 1;
}

void Trace::fill(size_t line, const TraceFields& fields) { complete(line, fields.text()); }

void Trace::fill(size_t line, const Json& fields) { complete(line, FieldsOf(fields).text()); }

void Trace::complete(size_t line, const std::string& fields) {
    std::lock_guard lock(mutex_);
    if (line < first_ || line - first_ >= entries_.size() || !entries_[line - first_].pending) {
        return;
    }
    Entry& entry = entries_[line - first_];
    Close(entry.text, fields);
    entry.pending = false;
    writeReady();
}

void Trace::writeReady() {
    while (written_ - first_ < entries_.size() && !entries_[written_ - first_].pending) {
        const std::string& text = entries_[written_ - first_].text;
        if (!failed_) {
            if (sink_.text_ && !sink_.text_(text)) {
                failed_ = true;
            } else if (sink_.document_ && !sink_.document_(Json::parse(text))) {
                failed_ = true;
            }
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

void Trace::flush() {
    std::lock_guard lock(mutex_);
    if (sink_.flush_ && !failed_ && !sink_.flush_()) {
        failed_ = true;
    }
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
        // A pending line is shown as it stands, without the fields it has not been given.
        lines.push_back(Json::parse(entry.pending ? entry.text + "}" : entry.text));
    }
    return lines;
}

std::string Trace::text() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const Entry& entry : entries_) {
        text += entry.pending ? entry.text + "}" : entry.text;
        text += '\n';
    }
    return text;
}

}  // namespace plyra::tools
