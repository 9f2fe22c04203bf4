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
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

class TraceFields {
public:
    TraceFields() { text_.resize(256); }
    // Fields that build their document too (document()).
    static TraceFields WithDocument();
    // What is moved from is left with no members.
    TraceFields(TraceFields&& other) noexcept
        : document_(std::move(other.document_)),
          text_(std::move(other.text_)),
          size_(std::exchange(other.size_, 0)),
          written_(std::exchange(other.written_, 0)),
          afterKey_(std::exchange(other.afterKey_, false)) {
        other.text_.clear();
    }
    TraceFields& operator=(TraceFields&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        document_ = std::move(other.document_);
        text_ = std::move(other.text_);
        size_ = std::exchange(other.size_, 0);
        written_ = std::exchange(other.written_, 0);
        afterKey_ = std::exchange(other.afterKey_, false);
        other.text_.clear();
        return *this;
    }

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
        constexpr size_t kDigits = 24;  // a sign and the digits of any 64-bit integer
        char* const at = room(kDigits);
        size_ = static_cast<size_t>(std::to_chars(at, at + kDigits, number).ptr - text_.data());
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

    // The members written so far, "\"a\":1,\"b\":[2]"; empty when there are none. Valid until
    // the next call that writes or clears.
    std::string_view text() const { return std::string_view(text_.data(), size_); }
    // The members as a document (an object), when the fields were made WithDocument; else null.
    const Json* document() const;
    bool empty() const { return size_ == 0; }
    // No members, as when made (WithDocument or not), keeping the room of the text for the next line.
    void clear();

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
    void separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if ((written_ & 1) != 0) {
            put(',');
        }
        written_ |= 1;
    }
    // At least `bytes` bytes of room after the text, at its end (the text's size is unchanged).
    char* room(size_t bytes) {
        if (text_.size() - size_ < bytes) {
            grow(bytes);
        }
        return text_.data() + size_;
    }
    void grow(size_t bytes);
    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(std::string_view bytes) {
        Copy(room(bytes.size()), bytes);
        size_ += bytes.size();
    }
    // Copies bytes to `to`: the short pieces of a line (keys, names, digits) by two loads and two
    // stores that may overlap, without a call; longer ones by memcpy.
    static void Copy(char* to, std::string_view bytes) {
        const size_t n = bytes.size();
        const char* from = bytes.data();
        if (n >= 8 && n <= 16) {
            uint64_t head;
            uint64_t tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + n - 8, 8);
            std::memcpy(to, &head, 8);
            std::memcpy(to + n - 8, &tail, 8);
        } else if (n >= 4 && n < 8) {
            uint32_t head;
            uint32_t tail;
            std::memcpy(&head, from, 4);
            std::memcpy(&tail, from + n - 4, 4);
            std::memcpy(to, &head, 4);
            std::memcpy(to + n - 4, &tail, 4);
        } else if (n < 4) {
            for (size_t i = 0; i < n; ++i) {
                to[i] = from[i];
            }
        } else {
            std::memcpy(to, from, n);
        }
    }
    // A JSON string for text, as AppendString writes it, at the end of the text.
    void putString(std::string_view text);
    // The document's side of a key, a value, and a container's start and end.
    void mirrorKey(std::string key);
    void mirror(Json value);
    void mirrorQuoted(std::string_view quoted, bool key);
    void mirrorEnd();

    std::unique_ptr<Document> document_;

    // The members are the first size_ bytes of text_; the rest is room for what comes next.
    std::string text_;
    size_t size_ = 0;
    // Per open container, a bit (the lowest for the innermost, the line's own object the outermost):
    // something was written in it. Trace lines nest a few levels deep.
    uint64_t written_ = 0;
    bool afterKey_ = false;  // a key was written, its value comes next
};

}  // namespace plyra::tools
