#include "tools/scenario/json_reader.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace plyra::tools {

namespace {

// Bytes a string holds as they are: U+0020 to U+007F apart from the quote and the backslash.
constexpr bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

int HexValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void AppendUtf8(std::string& out, unsigned int codepoint) {
    if (codepoint < 0x80) {
        out += static_cast<char>(codepoint);
    } else if (codepoint <= 0x7FF) {
        out += static_cast<char>(0xC0u | (codepoint >> 6u));
        out += static_cast<char>(0x80u | (codepoint & 0x3Fu));
    } else if (codepoint <= 0xFFFF) {
        out += static_cast<char>(0xE0u | (codepoint >> 12u));
        out += static_cast<char>(0x80u | ((codepoint >> 6u) & 0x3Fu));
        out += static_cast<char>(0x80u | (codepoint & 0x3Fu));
    } else {
        out += static_cast<char>(0xF0u | (codepoint >> 18u));
        out += static_cast<char>(0x80u | ((codepoint >> 12u) & 0x3Fu));
        out += static_cast<char>(0x80u | ((codepoint >> 6u) & 0x3Fu));
        out += static_cast<char>(0x80u | (codepoint & 0x3Fu));
    }
}

}  // namespace

bool JsonTextBytes::next(const char** begin, const char** end) {
    if (given_ || text_.empty()) {
        return false;
    }
    given_ = true;
    *begin = text_.data();
    *end = text_.data() + text_.size();
    return true;
}

bool JsonReader::fill() {
    while (pos_ == end_) {
        if (atEnd_ || !bytes_.next(&pos_, &end_)) {
            atEnd_ = true;
            pos_ = end_ = nullptr;
            return false;
        }
    }
    return true;
}

// Whitespace and comments, as the library skips them between tokens.
void JsonReader::skipSpace() {
    for (;;) {
        while (pos_ != end_ && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\n' || *pos_ == '\r')) {
            ++pos_;
        }
        const int c = peek();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;  // a new piece
        }
        if (c != '/') {
            return;
        }
        ++pos_;
        skipComment();
    }
}

void JsonReader::skipComment() {
    const int kind = get();
    if (kind == '/') {
        // To the end of the line (or of the text). The library also ends one at a NUL byte: given up.
        for (;;) {
            const int c = get();
            if (c == '\n' || c == '\r' || c < 0) {
                return;
            }
            if (c == 0) {
                giveUp();
            }
        }
    }
    if (kind != '*') {
        giveUp();
    }
    for (;;) {
        const int c = get();
        if (c <= 0) {
            giveUp();  // not closed (or a NUL byte, which the library takes for the end)
        }
        while (c == '*') {
            const int after = peek();
            if (after == '/') {
                ++pos_;
                return;
            }
            if (after != '*') {
                break;
            }
            ++pos_;
        }
    }
}

// After the opening quote, to the closing one.
void JsonReader::readString(std::string& out) {
    out.clear();
    for (;;) {
        const char* run = pos_;
        while (pos_ != end_ && IsPlain(static_cast<unsigned char>(*pos_))) {
            ++pos_;
        }
        out.append(run, static_cast<size_t>(pos_ - run));
        const int c = get();
        if (c == '"') {
            return;
        }
        if (c >= 0 && IsPlain(static_cast<unsigned char>(c))) {
            out += static_cast<char>(c);  // the first of a new piece
        } else if (c == '\\') {
            readEscape(out);
        } else if (c >= 0x80) {
            readUtf8(out, static_cast<unsigned char>(c));
        } else if (c >= 0) {
            giveUp();  // a control character
        } else {
            giveUp();  // no closing quote
        }
    }
}

int JsonReader::readHex4() {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = HexValue(get());
        if (digit < 0) {
            giveUp();
        }
        value = value << 4 | digit;
    }
    return value;
}

void JsonReader::readEscape(std::string& out) {
    switch (get()) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: giveUp();
    }
    const int first = readHex4();
    unsigned int codepoint = static_cast<unsigned int>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
        // A high surrogate: its low one follows as the next escape.
        if (get() != '\\' || get() != 'u') {
            giveUp();
        }
        const int second = readHex4();
        if (second < 0xDC00 || second > 0xDFFF) {
            giveUp();
        }
        codepoint = (static_cast<unsigned int>(first) << 10u) + static_cast<unsigned int>(second) - 0x35FDC00u;
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
        giveUp();
    }
    AppendUtf8(out, codepoint);
}

// A character of two to four bytes, well formed as the library checks it; its bytes as they are.
void JsonReader::readUtf8(std::string& out, unsigned char lead) {
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int more = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
    } else if (lead == 0xE0) {
        more = 2;
        low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        more = 2;
    } else if (lead == 0xED) {
        more = 2;
        high = 0x9F;
    } else if (lead == 0xF0) {
        more = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        more = 3;
    } else if (lead == 0xF4) {
        more = 3;
        high = 0x8F;
    } else {
        giveUp();
    }
    out += static_cast<char>(lead);
    for (int i = 0; i < more; ++i) {
        const int c = get();
        if (c < low || c > high) {
            giveUp();
        }
        out += static_cast<char>(c);
        low = 0x80;  // only the byte after the first is narrowed
        high = 0xBF;
    }
}

void JsonReader::readKey() {
    if (get() != '"') {
        giveUp();
    }
    readString(text_);
    handler_.key(text_);
    skipSpace();
    if (get() != ':') {
        giveUp();
    }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, converted as the library converts it: an integer
// that fits 64 bits (unsigned without a sign, signed with one), otherwise a double.
void JsonReader::readNumber() {
    number_.clear();
    const auto digits = [this] {
        size_t count = 0;
        for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
            number_ += static_cast<char>(c);
            ++pos_;
            ++count;
        }
        return count;
    };
    const bool negative = peek() == '-';
    if (negative) {
        number_ += '-';
        ++pos_;
    }
    const int first = peek();
    if (first == '0') {
        number_ += '0';
        ++pos_;
    } else if (first >= '1' && first <= '9') {
        digits();
    } else {
        giveUp();
    }
    bool integer = true;
    if (peek() == '.') {
        ++pos_;
        // The library reads the fraction with the decimal point of the C library's locale.
        number_ += *std::localeconv()->decimal_point;
        if (digits() == 0) {
            giveUp();
        }
        integer = false;
    }
    if (const int e = peek(); e == 'e' || e == 'E') {
        number_ += static_cast<char>(e);
        ++pos_;
        if (const int sign = peek(); sign == '+' || sign == '-') {
            number_ += static_cast<char>(sign);
            ++pos_;
        }
        if (digits() == 0) {
            giveUp();
        }
        integer = false;
    }
    char* end = nullptr;
    if (integer) {
        errno = 0;
        if (negative) {
            const long long value = std::strtoll(number_.c_str(), &end, 10);
            if (errno == 0) {
                handler_.number_integer(value);
                return;
            }
        } else {
            const unsigned long long value = std::strtoull(number_.c_str(), &end, 10);
            if (errno == 0) {
                handler_.number_unsigned(value);
                return;
            }
        }
    }
    const double value = std::strtod(number_.c_str(), &end);
    if (!std::isfinite(value)) {
        giveUp();  // the library refuses it as out of range
    }
    handler_.number_float(value, number_);
}

void JsonReader::readLiteral(std::string_view rest) {
    for (char expected : rest) {
        if (get() != static_cast<unsigned char>(expected)) {
            giveUp();
        }
    }
}

void JsonReader::readValue() {
    skipSpace();
    switch (peek()) {
    case '{':
        ++pos_;
        handler_.start_object(std::numeric_limits<std::size_t>::max());
        skipSpace();
        if (peek() == '}') {
            ++pos_;
            handler_.end_object();
            expectValue_ = false;
            return;
        }
        readKey();
        arrays_.push_back(false);
        return;  // its first member's value next
    case '[':
        ++pos_;
        handler_.start_array(std::numeric_limits<std::size_t>::max());
        skipSpace();
        if (peek() == ']') {
            ++pos_;
            handler_.end_array();
            expectValue_ = false;
            return;
        }
        arrays_.push_back(true);
        return;  // its first element next
    case '"':
        ++pos_;
        readString(text_);
        handler_.string(text_);
        break;
    case 't':
        ++pos_;
        readLiteral("rue");
        handler_.boolean(true);
        break;
    case 'f':
        ++pos_;
        readLiteral("alse");
        handler_.boolean(false);
        break;
    case 'n':
        ++pos_;
        readLiteral("ull");
        handler_.null();
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
        readNumber();
        break;
    default:
        giveUp();
    }
    expectValue_ = false;
}

// What follows a value: the next element or member, the end of its container, or of the text.
void JsonReader::afterValue() {
    skipSpace();
    if (arrays_.empty()) {
        if (peek() >= 0) {
            giveUp();  // something after the document (or a NUL byte, which the library takes for the end)
        }
        done_ = true;
        return;
    }
    const int c = get();
    if (c == ',') {
        if (!arrays_.back()) {
            skipSpace();
            readKey();
        }
        expectValue_ = true;
        return;
    }
    if (c == (arrays_.back() ? ']' : '}')) {
        const bool array = arrays_.back();
        arrays_.pop_back();
        if (array) {
            handler_.end_array();
        } else {
            handler_.end_object();
        }
        return;  // still after a value: the container's
    }
    giveUp();
}

bool JsonReader::read() {
    pause_ = false;
    if (!started_) {
        started_ = true;
        if (peek() == 0xEF) {
            giveUp();  // a byte order mark
        }
    }
    while (!done_) {
        if (expectValue_) {
            readValue();
        } else {
            if (pause_) {
                return false;
            }
            afterValue();
        }
    }
    return true;
}

}  // namespace plyra::tools
