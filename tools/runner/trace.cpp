#include "tools/runner/trace.h"

#include <cstdint>

namespace plyra::tools {

namespace {

std::string Dump(const Json& line) { return line.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Append(Json& line, const Json& fields) {
    if (fields.is_object()) {
        for (const auto& [key, value] : fields.items()) {
            line[key] = value;
        }
    }
}

}  // namespace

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

void Trace::add(const std::string& kind, const Json& fields) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return;
    }
    Json line = start(kind);
    Append(line, fields);
    lines_.push_back(std::move(line));
    pending_.push_back(false);
    writeReady();
}

size_t Trace::reserve(const std::string& kind) {
    std::lock_guard lock(mutex_);
    if (muted_) {
        return SIZE_MAX;  // fill ignores it
    }
    lines_.push_back(start(kind));
    pending_.push_back(true);
    return lines_.size() - 1;
}

void Trace::fill(size_t line, const Json& fields) {
    std::lock_guard lock(mutex_);
    if (line >= lines_.size() || !pending_[line]) {
        return;
    }
    Append(lines_[line], fields);
    pending_[line] = false;
    writeReady();
}

void Trace::writeReady() {
    while (written_ < lines_.size() && !pending_[written_]) {
        if (out_ != nullptr) {
            *out_ << Dump(lines_[written_]) << '\n';
        }
        ++written_;
    }
    if (out_ != nullptr) {
        out_->flush();
    }
}

void Trace::mute() {
    std::lock_guard lock(mutex_);
    muted_ = true;
}

std::vector<Json> Trace::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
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
