#include "tools/runner/trace_fields.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plyra::tools {

namespace {

// Eight bytes of text at a time: nonzero when one of them may need more than itself in a JSON
// string (a control character, a quote, a backslash, or a byte outside printable ASCII). A byte
// 0xFF can flag its neighbour too, which only sends the text the exact way.
uint64_t MayNeedEscaping(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    const uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
    const uint64_t beyond = ((word + kOnes) | word) & kHigh;  // 0x7F and above
    return control | beyond | hasZero(word ^ (kOnes * '"')) | hasZero(word ^ (kOnes * '\\'));
}

bool Plain(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (MayNeedEscaping(word) != 0) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte > 0x7E || byte == '"' || byte == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

TraceFields TraceFields::WithDocument() {
    TraceFields fields;
    fields.document_ = std::make_unique<Document>();
    return fields;
}

const Json* TraceFields::document() const { return document_ ? &document_->root : nullptr; }

void TraceFields::mirrorKey(std::string key) { document_->key = std::move(key); }

void TraceFields::mirror(Json value) {
    Json& container = *document_->open.back();
    if (container.is_object()) {
        container[document_->key] = std::move(value);
    } else {
        container.push_back(std::move(value));
    }
}

void TraceFields::mirrorQuoted(std::string_view quoted, bool key) {
    // Read back as the text reads: the library undoes the escapes (and what replaced bytes that
    // were not UTF-8 is what it reads); a plain name only loses its quotes.
    std::string text = quoted.size() >= 2 && Plain(quoted.substr(1, quoted.size() - 2))
                           ? std::string(quoted.substr(1, quoted.size() - 2))
                           : Json::parse(quoted).get<std::string>();
    if (key) {
        mirrorKey(std::move(text));
    } else {
        mirror(Json(std::move(text)));
    }
}

void TraceFields::mirrorEnd() { document_->open.pop_back(); }

void TraceFields::AppendString(std::string& out, std::string_view text) {
    // Nearly every text of a trace is printable ASCII without a quote or a backslash, which the
    // library writes as it is; anything else (escapes, UTF-8, bytes that are not UTF-8) is written
    // by the library itself, so that the bytes are always its own.
    if (!Plain(text)) {
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    const size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* to = out.data() + at;
    *to = '"';
    std::memcpy(to + 1, text.data(), text.size());
    to[text.size() + 1] = '"';
}

void TraceFields::grow(size_t bytes) {
    // Doubled, so that a line written piece by piece grows a few times at most; kept for the next
    // line when the fields are cleared.
    text_.resize(std::max(text_.size() * 2, size_ + bytes));
}

void TraceFields::putString(std::string_view text) {
    if (!Plain(text)) {
        put(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
        return;
    }
    char* const to = room(text.size() + 2);
    *to = '"';
    std::memcpy(to + 1, text.data(), text.size());
    to[text.size() + 1] = '"';
    size_ += text.size() + 2;
}

void TraceFields::clear() {
    size_ = 0;
    written_ = 0;
    afterKey_ = false;
    if (document_) {
        document_ = std::make_unique<Document>();
    }
}

TraceFields& TraceFields::key(std::string_view name) {
    separate();
    const size_t at = size_;
    putString(name);
    if (document_) {
        mirrorQuoted(text().substr(at), true);
    }
    put(':');
    afterKey_ = true;
    return *this;
}

TraceFields& TraceFields::quotedKey(std::string_view quoted) {
    separate();
    char* const to = room(quoted.size() + 1);
    Copy(to, quoted);
    to[quoted.size()] = ':';
    size_ += quoted.size() + 1;
    if (document_) {
        mirrorQuoted(quoted, true);
    }
    afterKey_ = true;
    return *this;
}

TraceFields& TraceFields::value(std::string_view text) {
    separate();
    const size_t at = size_;
    putString(text);
    if (document_) {
        mirrorQuoted(this->text().substr(at), false);
    }
    return *this;
}

TraceFields& TraceFields::quotedValue(std::string_view quoted) {
    separate();
    put(quoted);
    if (document_) {
        mirrorQuoted(quoted, false);
    }
    return *this;
}

TraceFields& TraceFields::value(bool flag) {
    separate();
    put(flag ? std::string_view("true") : std::string_view("false"));
    if (document_) {
        mirror(Json(flag));
    }
    return *this;
}

TraceFields& TraceFields::value(std::nullptr_t) {
    separate();
    put("null");
    if (document_) {
        mirror(Json(nullptr));
    }
    return *this;
}

TraceFields& TraceFields::value(const Json& document) {
    separate();
    const size_t at = size_;
    put(document.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (document_) {
        mirror(Json::parse(text().substr(at)));  // its numbers and strings as read back
    }
    return *this;
}

TraceFields& TraceFields::beginObject() {
    separate();
    put('{');
    written_ <<= 1;
    if (document_) {
        mirror(Json::object());
        Json& container = *document_->open.back();
        document_->open.push_back(container.is_object() ? &container[document_->key] : &container.back());
    }
    return *this;
}

TraceFields& TraceFields::endObject() {
    written_ >>= 1;
    put('}');
    if (document_) {
        mirrorEnd();
    }
    return *this;
}

TraceFields& TraceFields::beginArray() {
    separate();
    put('[');
    written_ <<= 1;
    if (document_) {
        mirror(Json::array());
        Json& container = *document_->open.back();
        document_->open.push_back(container.is_object() ? &container[document_->key] : &container.back());
    }
    return *this;
}

TraceFields& TraceFields::endArray() {
    written_ >>= 1;
    put(']');
    if (document_) {
        mirrorEnd();
    }
    return *this;
}

}  // namespace plyra::tools
