// The fields of a trace line written straight as JSON text, without building a document: the
// members of an object (without its braces), byte for byte what Trace::Dump writes for the same
// keys and values in the same order (no spaces; strings escaped as it escapes them, bytes that are
// not UTF-8 replaced). A line of the trace is its "t" and "kind" and then these fields.
//
//   TraceFields fields;
//   fields.key("participant").value(id).key("args").beginObject().key("value").value(3).endObject();
//
// Made WithDocument, the fields also build, from the same calls, the document that reading their
// text back would give (the same members in the same order; an integer that is not negative as an
// unsigned number, as the JSON library reads one): a reader that takes documents (the demo's
// report) is handed the line without reading its text again.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

class TraceFields {
public:
    TraceFields() { text_.reserve(256); }
    // Fields that build their document too (document()).
    static TraceFields WithDocument();
    TraceFields(TraceFields&&) noexcept = default;
    TraceFields& operator=(TraceFields&&) noexcept = default;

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
        if (document_) {
            if constexpr (std::is_signed_v<T>) {
                number < 0 ? mirror(Json(static_cast<int64_t>(number))) : mirror(Json(static_cast<uint64_t>(number)));
            } else {
                mirror(Json(static_cast<uint64_t>(number)));
            }
        }
        return *this;
    }
    // Any document, as Trace::Dump writes it.
    TraceFields& value(const Json& document);

    TraceFields& beginObject();
    TraceFields& endObject();
    TraceFields& beginArray();
    TraceFields& endArray();

    // A key or a string value given as the JSON string AppendString writes for it (quotes
    // included), for names escaped once and written many times.
    TraceFields& quotedKey(std::string_view quoted);
    TraceFields& quotedValue(std::string_view quoted);

    // The members written so far, "\"a\":1,\"b\":[2]"; empty when there are none.
    const std::string& text() const { return text_; }
    // The members as a document (an object), when the fields were made WithDocument; else null.
    const Json* document() const;
    bool empty() const { return text_.empty(); }

    // Appends a JSON string (quotes included) for text, as Trace::Dump writes it.
    static void AppendString(std::string& out, std::string_view text);

private:
    // The document being built: the line's object and the containers open in it, innermost last.
    struct Document {
        Json root = Json::object();
        std::vector<Json*> open{&root};
        std::string key;  // of the member whose value comes next
    };
    // The comma before a member or an element that is not the first of its container.
    void separate();
    // The document's side of a key, a value, and a container's start and end.
    void mirrorKey(std::string key);
    void mirror(Json value);
    void mirrorQuoted(std::string_view quoted, bool key);
    void mirrorEnd();

    std::unique_ptr<Document> document_;

    std::string text_;
    // Per open container, a bit (the lowest for the innermost, the line's own object the outermost):
    // something was written in it. Trace lines nest a few levels deep.
    uint64_t written_ = 0;
    bool afterKey_ = false;  // a key was written, its value comes next
};

}  // namespace plyra::tools
