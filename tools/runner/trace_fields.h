// The fields of a trace line written straight as JSON text, without building a document: the
// members of an object (without its braces), byte for byte what Trace::Dump writes for the same
// keys and values in the same order (no spaces; strings escaped as it escapes them, bytes that are
// not UTF-8 replaced). A line of the trace is its "t" and "kind" and then these fields.
//
//   TraceFields fields;
//   fields.key("participant").value(id).key("args").beginObject().key("value").value(3).endObject();
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/scenario/node.h"

namespace plyra::tools {

class TraceFields {
public:
    TraceFields() { text_.reserve(256); }

    // The key of the next member of the object being written; a value follows.
    TraceFields& key(std::string_view name);

    TraceFields& value(std::string_view text);
    TraceFields& value(const char* text) { return value(std::string_view(text)); }
    TraceFields& value(const std::string& text) { return value(std::string_view(text)); }
    TraceFields& value(bool flag);
    TraceFields& value(std::nullptr_t);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    TraceFields& value(T number) {
        separate();
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        text_.append(digits, static_cast<size_t>(end - digits));
        return *this;
    }
    // Any document, as Trace::Dump writes it.
    TraceFields& value(const Json& document);

    TraceFields& beginObject();
    TraceFields& endObject();
    TraceFields& beginArray();
    TraceFields& endArray();

    // The members written so far, "\"a\":1,\"b\":[2]"; empty when there are none.
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    // Appends a JSON string (quotes included) for text, as Trace::Dump writes it.
    static void AppendString(std::string& out, std::string_view text);

private:
    // The comma before a member or an element that is not the first of its container.
    void separate();

    std::string text_;
    // Per open container, a bit (the lowest for the innermost, the line's own object the outermost):
    // something was written in it. Trace lines nest a few levels deep.
    uint64_t written_ = 0;
    bool afterKey_ = false;  // a key was written, its value comes next
};

}  // namespace plyra::tools
