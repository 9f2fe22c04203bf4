#include "tools/runner/trace_fields.h"

namespace plyra::tools {

void TraceFields::AppendString(std::string& out, std::string_view text) {
    // Nearly every text of a trace is printable ASCII without a quote or a backslash, which the
    // library writes as it is; anything else (escapes, UTF-8, bytes that are not UTF-8) is written
    // by the library itself, so that the bytes are always its own.
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
            out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        }
    }
    out += '"';
    out.append(text);
    out += '"';
}

void TraceFields::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (open_.back()) {
        text_ += ',';
    }
    open_.back() = true;
}

TraceFields& TraceFields::key(std::string_view name) {
    separate();
    AppendString(text_, name);
    text_ += ':';
    afterKey_ = true;
    return *this;
}

TraceFields& TraceFields::value(std::string_view text) {
    separate();
    AppendString(text_, text);
    return *this;
}

TraceFields& TraceFields::value(bool flag) {
    separate();
    text_ += flag ? "true" : "false";
    return *this;
}

TraceFields& TraceFields::value(std::nullptr_t) {
    separate();
    text_ += "null";
    return *this;
}

TraceFields& TraceFields::value(const Json& document) {
    separate();
    text_ += document.dump(-1, ' ', false, Json::error_handler_t::replace);
    return *this;
}

TraceFields& TraceFields::beginObject() {
    separate();
    text_ += '{';
    open_.push_back(false);
    return *this;
}

TraceFields& TraceFields::endObject() {
    open_.pop_back();
    text_ += '}';
    return *this;
}

TraceFields& TraceFields::beginArray() {
    separate();
    text_ += '[';
    open_.push_back(false);
    return *this;
}

TraceFields& TraceFields::endArray() {
    open_.pop_back();
    text_ += ']';
    return *this;
}

}  // namespace plyra::tools
