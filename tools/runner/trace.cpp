/*
 * Builds each line as text under one mutex, queues it, and hands finished lines to the sink from
 * the front of the queue. add queues a complete line; reserve queues an open one and returns its
 * number, by which fill closes it later. An open line holds back those behind it, which keeps the
 * order. Numbers count from the trace's start and first_ turns them into queue positions, so they
 * stay valid as written lines are dropped. The sink and the clock are called with the mutex held
 * and must not call back into the trace.
 */
#include "tools/runner/trace.h"

#include <charconv>
#include <cstdint>
#include <memory>

namespace plyra::tools {

namespace {

// The fields of a document as members of a line, as they were when a line was a document whose
// fields were set one by one after "t" and "kind".
TraceFields FieldsOf(const Json& fields, TraceFields members) {
    // A document that is not an object, such as null, adds no members.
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

Trace::LineSink Trace::LineSink::TextAndDocument(std::function<bool(std::string_view, const Json&)> both,
                                                 std::function<bool()> flush) {
    LineSink sink;
    sink.both_ = std::move(both);
    sink.flush_ = std::move(flush);
    return sink;
}

Trace::Trace() : documents_(false), keep_(true) {}

// documents_ reads the member sink_, since the parameter has been moved from; this relies on sink_
// being declared before documents_.
Trace::Trace(LineSink sink, bool keep)
    : sink_(std::move(sink)), documents_(sink_.document_ || sink_.both_), keep_(keep) {}

// Flushes only: a line still reserved, and those behind it, stay unwritten unless completePending
// ran before.
Trace::~Trace() {
    if (sink_.flush_ && !failed_) {
        static_cast<void>(sink_.flush_());
    }
}

Trace::LineSink Trace::JsonLines(std::ostream& out) {
    using Clock = std::chrono::steady_clock;
    // Shared by both closures, so that an explicit flush also restarts the 50 ms. The stream is
    // held by reference and must outlive the trace, whose destructor flushes it.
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

// Leaves the object open, as in {"t":1500,"kind":"sample", for Close to finish. Before a clock is
// set, "t" is 0.
std::string Trace::start(std::string_view kind, size_t fields) const {
    std::string line;
    // Room for "t", "kind" and the fields with their comma and brace, which most lines need no more
    // than (a kind with escapes may).
    line.reserve(48 + kind.size() + fields);
    line += "{\"t\":";
    char digits[24];
    const uint64_t t = clock_ ? clock_() : 0;
    line.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, t).ptr - digits));
    line += ",\"kind\":";
    TraceFields::AppendString(line, kind);
    return line;
}

std::unique_ptr<Json> Trace::startDocument(std::string_view kind, const std::string& text) const {
    if (!documents_) {
        return nullptr;
    }
    // "t" as start wrote it, an unsigned number as the text reads.
    const size_t digits = text.find(',');
    uint64_t t = 0;
    // The number starts after the five characters {"t": and ends at the first comma.
    std::from_chars(text.data() + 5, text.data() + digits, t);
    auto document = std::make_unique<Json>(Json::object());
    (*document)["t"] = t;
    (*document)["kind"] = std::string(kind);  // a name of the program's, written as it is
    return document;
}

// When the fields built no document, the one begun is dropped whole; left in place, it would reach
// the sink with "t" and "kind" alone.
void Trace::Merge(std::unique_ptr<Json>& document, const TraceFields& fields) {
    if (!document) {
        return;
    }
    if (fields.document() == nullptr) {
        document.reset();  // read back from the text when it is written
        return;
    }
    for (const auto& [key, value] : fields.document()->items()) {
        (*document)[key] = value;
    }
}

void Trace::Close(std::string& line, std::string_view fields) {
    if (!fields.empty()) {
        line += ',';
        line += fields;
    }
    line += '}';
}

// The caller holds the mutex. A complete line behind a pending one is queued too, and goes out
// when that one is filled.
void Trace::append(std::string line, bool pending, std::unique_ptr<Json> document) {
    entries_.push_back({std::move(line), pending, std::move(document)});
    if (!pending) {
        writeReady();
    }
}

void Trace::add(std::string_view kind, const TraceFields& fields) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return;
    }
    std::string line = start(kind, fields.text().size() + 2);
    std::unique_ptr<Json> document = startDocument(kind, line);
    Merge(document, fields);
    Close(line, fields.text());
    append(std::move(line), false, std::move(document));
}

void Trace::add(std::string_view kind, const Json& fields) { add(kind, FieldsOf(fields, this->fields())); }

size_t Trace::reserve(std::string_view kind) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return SIZE_MAX;  // fill ignores it
    }
    std::string line = start(kind, 144);  // its fields come later
    std::unique_ptr<Json> document = startDocument(kind, line);
    append(std::move(line), true, std::move(document));
    // A pending entry is never popped, so the new line is still last: with first_ at 40 and three
    // entries, its number is 42.
    return first_ + entries_.size() - 1;
}

void Trace::fill(size_t line, const TraceFields& fields) { complete(line, fields); }

void Trace::fill(size_t line, const Json& fields) { complete(line, FieldsOf(fields, this->fields())); }

void Trace::complete(size_t line, const TraceFields& fields) {
    std::lock_guard lock(mutex_);
    // The first test keeps the unsigned subtraction from wrapping for a line already dropped.
    // SIZE_MAX from a muted reserve fails the second, and a second fill of a kept line the third.
    if (line < first_ || line - first_ >= entries_.size() || !entries_[line - first_].pending) {
        return;
    }
    Entry& entry = entries_[line - first_];
    Close(entry.text, fields.text());
    Merge(entry.document, fields);
    entry.pending = false;
    writeReady();
}

void Trace::writeReady() {
    while (written_ - first_ < entries_.size() && !entries_[written_ - first_].pending) {
        Entry& entry = entries_[written_ - first_];
        const std::string& text = entry.text;
        if (!failed_) {
            if (sink_.text_ && !sink_.text_(text)) {
                failed_ = true;
            } else if (sink_.document_ || sink_.both_) {
                if (!entry.document) {
                    entry.document = std::make_unique<Json>(Json::parse(text));
                }
                if (sink_.document_ ? !sink_.document_(*entry.document) : !sink_.both_(text, *entry.document)) {
                    failed_ = true;
                }
            }
            if (keep_) {
                entry.document.reset();  // the kept lines are their text
            }
        }
        ++written_;
        // When lines are kept, first_ stays 0 and only written_ moves; otherwise both advance
        // together. entry and text refer into the popped element, so nothing may use them after
        // this.
        if (!keep_) {
            entries_.pop_front();
            ++first_;
        }
    }
}

void Trace::completePending() {
    std::lock_guard lock(mutex_);
    for (Entry& entry : entries_) {
        if (entry.pending) {
            // A document begun by reserve already holds "t" and "kind", so it needs no Merge. A
            // fill arriving later is ignored.
            Close(entry.text, {});
            entry.pending = false;
        }
    }
    writeReady();
}

// Lines reserved before muting can still be filled and written, as complete does not look at
// muted_.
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
        // The brace goes on a copy, leaving the entry open for its fill.
        text += entry.pending ? entry.text + "}" : entry.text;
        text += '\n';
    }
    return text;
}

}  // namespace plyra::tools
