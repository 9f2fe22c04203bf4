#include "tools/runner/trace_fields.h"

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

void TraceFields::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if ((written_ & 1) != 0) {
        text_ += ',';
    }
    written_ |= 1;
}

TraceFields& TraceFields::key(std::string_view name) {
    separate();
    const size_t at = text_.size();
    AppendString(text_, name);
    if (document_) {
        mirrorQuoted(std::string_view(text_).substr(at), true);
    }
    text_ += ':';
    afterKey_ = true;
    return *this;
}

TraceFields& TraceFields::quotedKey(std::string_view quoted) {
    separate();
    text_ += quoted;
    if (document_) {
        mirrorQuoted(quoted, true);
    }
    text_ += ':';
    afterKey_ = true;
    return *this;
}

TraceFields& TraceFields::value(std::string_view text) {
    separate();
    const size_t at = text_.size();
    AppendString(text_, text);
    if (document_) {
        mirrorQuoted(std::string_view(text_).substr(at), false);
    }
    return *this;
}

TraceFields& TraceFields::quotedValue(std::string_view quoted) {
    separate();
    text_ += quoted;
    if (document_) {
        mirrorQuoted(quoted, false);
    }
    return *this;
}

TraceFields& TraceFields::value(bool flag) {
    separate();
    text_ += flag ? "true" : "false";
    if (document_) {
        mirror(Json(flag));
    }
    return *this;
}

TraceFields& TraceFields::value(std::nullptr_t) {
    separate();
    text_ += "null";
    if (document_) {
        mirror(Json(nullptr));
    }
    return *this;
}

TraceFields& TraceFields::value(const Json& document) {
    separate();
    const size_t at = text_.size();
    text_ += document.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (document_) {
        mirror(Json::parse(std::string_view(text_).substr(at)));  // its numbers and strings as read back
    }
    return *this;
}

TraceFields& TraceFields::beginObject() {
    separate();
    text_ += '{';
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
    text_ += '}';
    if (document_) {
        mirrorEnd();
    }
    return *this;
}

TraceFields& TraceFields::beginArray() {
    separate();
    text_ += '[';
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
    text_ += ']';
    if (document_) {
        mirrorEnd();
    }
    return *this;
}

}  // namespace plyra::tools
