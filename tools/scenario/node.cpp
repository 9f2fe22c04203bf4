/*
 * Reads typed values out of a JSON document and converts GUIDs, hex bytes, UTF-8, UTF-16 and UTC
 * times between text and binary form. A caller starts from a Node at the root and steps down by
 * key or index; each step copies the node, points it at the nested value and records one more path
 * segment. Readers such as u32 or guid then convert the value, and a mismatch ends in a
 * ScenarioError carrying the path. Nodes hold only pointers and views into the document, so the
 * document must outlive them, unmoved and unchanged. The text parsers return nullopt instead of
 * throwing, and the Node readers turn that into an error with a path.
 */
#include "tools/scenario/node.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "os/ntstatus.h"
#include "tools/scenario/suggest.h"

namespace plyra::tools {

namespace {

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Names a value's JSON type with its article for the "found ..." part of messages, such as "an
// array" or "a string". Floats are tested first because is_number() is true for them as well.
std::string TypeName(const Json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Integers beyond 64 bits arrive as floating-point numbers.
        return std::trunc(number) == number && std::fabs(number) >= 9.2e18 ? "a number beyond 64 bits"
                                                                            : "a fractional number";
    }
    if (value.is_number()) {
        return "a number";
    }
    return std::string("a") + (value.is_object() || value.is_array() ? "n " : " ") + value.type_name();
}

int HexDigit(char c) {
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

// "0x" and 1 to maxDigits hexadecimal digits.
std::optional<uint64_t> ParseHexNumber(std::string_view text, size_t maxDigits) {
    // The length test comes first so that text[0] and text[1] exist. A bare "0x" is refused
    // because at least one digit must follow.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text.size() - 2 > maxDigits) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text.substr(2)) {
        int digit = HexDigit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        // Each digit shifts the earlier ones up by four bits: "0x1F" goes 0, 1, 31. Callers pass
        // at most 16 for maxDigits, so no bits are shifted out of the 64.
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return value;
}

}  // namespace

// The limit covers the kept text only; the suffix comes on top. With limit 4, "abcéd" (6 bytes, é
// in bytes 3 and 4) has a continuation byte at 4, so the cut moves back to 3 and the result is
// "abc... (3 more bytes)".
std::string BoundedText(std::string text, size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;  // a UTF-8 continuation byte: the character starts before it
    }
    const size_t left = text.size() - cut;
    text.resize(cut);
    return text + "... (" + std::to_string(left) + " more bytes)";
}

// Appends the recorded segments to root_: a key as ".key", an element as "[3]". kNoIndex tells the
// two apart, so an empty key still prints as a key.
std::string Node::path() const {
    std::string path = root_;
    for (size_t i = 0; i < count_; ++i) {
        const Segment& segment = segments_[i];
        if (segment.index == kNoIndex) {
            path += ".";
            path += segment.key;
        } else {
            path += "[" + std::to_string(segment.index) + "]";
        }
    }
    return path;
}

// Used by each step down. The key view is stored, not copied, so it must point at text that lives
// as long as the document; elements pass an empty key and their index.
Node Node::child(const Json& value, std::string_view key, size_t index) const {
    Node node = *this;
    node.value_ = &value;
    // segments_ has room for six. A child "g" of $.a.b.c.d.e.f gets that whole path as its root_
    // and "g" as its first segment, so depth has no limit, at the price of building the string
    // here.
    if (node.count_ == kSegments) {
        // Deep down: the path so far becomes the new start.
        node.root_ = path();
        node.count_ = 0;
    }
    node.segments_[node.count_++] = Segment{key, index};
    return node;
}

// Never returns, so callers may use a value straight after the check that calls this, and integer
// readers can end with it instead of a return.
void Node::fail(const std::string& message) const { throw ScenarioError(path(), message); }

void Node::expectObject() const {
    if (!value_->is_object()) {
        fail("expected an object, found " + TypeName(*value_));
    }
}

void Node::expectObject(std::initializer_list<std::string_view> allowed) const {
    expectObject();
    for (const auto& [key, value] : value_->items()) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(key)) == allowed.end()) {
            // Thrown directly instead of through fail(), because the path should end in the
            // unknown key, for which no node has been made. The first unknown key in document
            // order is the one reported.
            throw ScenarioError(path() + "." + key,
                                "unknown key " + Quoted(key) + DidYouMean(key, std::vector<std::string_view>(allowed)));
        }
    }
}

void Node::expectArray() const {
    if (!value_->is_array()) {
        fail("expected an array, found " + TypeName(*value_));
    }
}

void Node::expectArray(size_t n) const {
    expectArray();
    if (value_->size() != n) {
        fail("expected an array of " + std::to_string(n) + " elements, found " + std::to_string(value_->size()));
    }
}

// A value that is not an object is reported as such by get(), before a missing key can be. The
// path of a missing key error is that of the object that lacks it.
Node Node::operator[](std::string_view key) const {
    std::optional<Node> node = get(key);
    if (!node) {
        fail("missing key " + Quoted(key));
    }
    return *node;
}

// Only an absent key gives nullopt. A key present with the value null gives a node whose isNull()
// is true, so callers can tell the two apart.
std::optional<Node> Node::get(std::string_view key) const {
    expectObject();
    auto found = value_->find(std::string(key));
    if (found == value_->end()) {
        return std::nullopt;
    }
    // Passes the document's own key, not the argument: the segment keeps a view, and the caller's
    // string may be gone by the time a path is asked for.
    return child(*found, found.key(), kNoIndex);
}

Node Node::operator[](size_t index) const {
    expectArray();
    // The library's const operator[] does not check the range, so it must be done here. Index 2 in
    // an array of two reports "expected at least 3 elements".
    if (index >= value_->size()) {
        fail("expected at least " + std::to_string(index + 1) + " elements");
    }
    return child((*value_)[index], {}, index);
}

// Does not check the type: the library counts null as 0 and a string, number or boolean as 1. Call
// expectArray or expectObject first where that matters.
size_t Node::size() const { return value_->size(); }

std::vector<std::pair<std::string, Node>> Node::members() const {
    expectObject();
    std::vector<std::pair<std::string, Node>> result;
    for (const auto& [key, value] : value_->items()) {
        result.emplace_back(key, child(value, key, kNoIndex));
    }
    return result;
}

std::vector<Node> Node::elements(size_t most) const {
    expectArray();
    // Checked before any node is made, so an oversized list is refused without the cost of
    // building its elements.
    if (value_->size() > most) {
        fail("a list of at most " + std::to_string(most) + " elements, found " + std::to_string(value_->size()));
    }
    return elements();
}

std::vector<Node> Node::elements() const {
    expectArray();
    std::vector<Node> result;
    for (size_t i = 0; i < value_->size(); ++i) {
        result.push_back(child((*value_)[i], {}, i));
    }
    return result;
}

uint32_t Node::u32() const {
    // The parser stores non-negative integers as unsigned and negative ones as signed.
    // is_number_integer() is true for both, so unsigned must be tested first, or a value above
    // 2^63 - 1 would be read as a negative int64_t.
    if (value_->is_number_unsigned()) {
        uint64_t v = value_->get<uint64_t>();
        if (v > 0xFFFFFFFFull) {
            fail("number " + std::to_string(v) + " does not fit in 32 bits");
        }
        return static_cast<uint32_t>(v);
    }
    if (value_->is_number_integer()) {
        int64_t v = value_->get<int64_t>();
        // The upper bound counts too: a Json built in code from a signed integer can hold a
        // positive value and still land here.
        if (v < -2147483648LL || v > 0xFFFFFFFFLL) {
            fail("number " + std::to_string(v) + " does not fit in 32 bits");
        }
        return static_cast<uint32_t>(v);  // negatives: their two's complement
    }
    if (value_->is_string()) {
        auto v = ParseHexNumber(value_->get<std::string>(), 8);
        if (!v) {
            fail("expected a number or \"0x\" and up to 8 hexadecimal digits, found " + Quoted(value_->get<std::string>()));
        }
        return static_cast<uint32_t>(*v);
    }
    fail("expected an integer, found " + TypeName(*value_));
}

// Narrows the result of u32(), so negatives are refused here: -1 arrives as 0xFFFFFFFF and is
// reported as 4294967295. Leading zeros are fine, as in "0x0000FFFF".
uint16_t Node::u16() const {
    uint32_t v = u32();
    if (v > 0xFFFF) {
        fail("number " + std::to_string(v) + " does not fit in 16 bits");
    }
    return static_cast<uint16_t>(v);
}

uint8_t Node::u8() const {
    uint32_t v = u32();
    if (v > 0xFF) {
        fail("number " + std::to_string(v) + " does not fit in 8 bits");
    }
    return static_cast<uint8_t>(v);
}

// Unlike u32(), refuses negatives rather than taking their two's complement, and takes up to 16
// hexadecimal digits.
uint64_t Node::u64() const {
    if (value_->is_number_unsigned()) {
        return value_->get<uint64_t>();
    }
    if (value_->is_number_integer()) {
        int64_t v = value_->get<int64_t>();
        if (v < 0) {
            fail("expected a non-negative number");
        }
        return static_cast<uint64_t>(v);
    }
    if (value_->is_string()) {
        auto v = ParseHexNumber(value_->get<std::string>(), 16);
        if (!v) {
            fail("expected a number or \"0x\" and up to 16 hexadecimal digits, found " + Quoted(value_->get<std::string>()));
        }
        return *v;
    }
    fail("expected an integer, found " + TypeName(*value_));
}

bool Node::boolean() const {
    if (!value_->is_boolean()) {
        fail("expected true or false, found " + TypeName(*value_));
    }
    return value_->get<bool>();
}

std::string Node::string() const {
    if (!value_->is_string()) {
        fail("expected a string, found " + TypeName(*value_));
    }
    return value_->get<std::string>();
}

GUID Node::guid() const {
    std::string text = string();
    auto guid = ParseGuid(text);
    if (!guid) {
        fail("expected a GUID \"{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}\", found " + Quoted(text));
    }
    return *guid;
}

NTSTATUS Node::status() const {
    std::string text = string();
    auto status = os::parseStatus(text);
    if (!status) {
        fail("unknown status " + Quoted(text) + " (a STATUS_ name or \"0x...\")");
    }
    return *status;
}

std::vector<uint8_t> Node::hex() const {
    std::string text = string();
    auto bytes = ParseHex(text);
    if (!bytes) {
        fail("expected hexadecimal bytes, found " + Quoted(text));
    }
    return *bytes;
}

std::vector<uint32_t> Node::u32List(size_t most) const {
    if (!value_->is_array()) {
        // The braces make a vector holding this one value, where parentheses would make a vector
        // of that many zeros.
        return {u32()};
    }
    std::vector<uint32_t> values;
    for (const Node& element : elements(most)) {
        values.push_back(element.u32());
    }
    return values;
}

std::optional<GUID> ParseGuid(std::string_view text) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') {
        return std::nullopt;
    }
    std::string digits;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        // Catches both a dash in the wrong place and a missing one. Positions 1 to 36 hold four
        // dashes, which leaves exactly 32 digits.
        if (dash != (text[i] == '-')) {
            return std::nullopt;
        }
        if (!dash) {
            if (HexDigit(text[i]) < 0) {
                return std::nullopt;
            }
            digits.push_back(text[i]);
        }
    }
    // Offsets count digits without dashes. For {00112233-4455-6677-8899-AABBCCDDEEFF}, field(8, 4)
    // is 0x4455, and Data4 takes the pairs from offset 16 on: 88, 99, AA up to FF.
    auto field = [&](size_t at, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            v = v << 4 | static_cast<uint64_t>(HexDigit(digits[at + i]));
        }
        return v;
    };
    GUID guid{};
    guid.Data1 = static_cast<ULONG>(field(0, 8));
    guid.Data2 = static_cast<USHORT>(field(8, 4));
    guid.Data3 = static_cast<USHORT>(field(12, 4));
    for (size_t i = 0; i < 8; ++i) {
        guid.Data4[i] = static_cast<UCHAR>(field(16 + 2 * i, 2));
    }
    return guid;
}

std::string GuidText(const GUID& guid) {
    // 38 characters and the terminating null.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : text) {
        // A space is skipped only while no digit is pending, so "0A 1B" gives two bytes. In "0 A"
        // the space falls through to HexDigit and is refused.
        if (c == ' ' && high < 0) {
            continue;
        }
        int digit = HexDigit(c);
        if (digit < 0) {
            return std::nullopt;
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    // A digit is left without its partner, so the count was odd.
    if (high >= 0) {
        return std::nullopt;
    }
    return bytes;
}

std::string HexText(const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

std::string Utf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The extra increment keeps the low half from being read again as a lone
            // surrogate.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6 bits.
            out.push_back(static_cast<char>(0xE0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string Utf16(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(text[k])); };
        uint32_t c = byte(i);
        // The sequence length follows from the lead byte's top bits: 0xE2 >> 4 is 14, so 3 bytes.
        // A continuation byte in lead position matches none and gets 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Advances by one byte only, so reading resumes at the very next byte: a text ending in E2
        // 82 gives two replacement characters. The length test also keeps byte(i + k) inside the
        // text.
        if (n == 0 || i + n > text.size()) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // ASCII must skip the mask: 0x7F >> 1 would turn 'A' (0x41) into 0x01. For 2, 3 and 4
        // bytes the mask is 0x1F, 0x0F and 0x07, the payload bits of the lead byte.
        if (n > 1) {
            c &= (0x7Fu >> n);
            for (size_t k = 1; k < n; ++k) {
                c = c << 6 | (byte(i + k) & 0x3F);
            }
        }
        i += n;
        if (c >= 0x10000) {
            // The reverse of the step in Utf8: 0x1F600 - 0x10000 = 0xF600, which splits into D83D
            // and DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::optional<LONGLONG> ParseUtcTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    auto number = [&](size_t at, size_t n) -> std::optional<int64_t> {
        int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Years before 1601 would give a negative time, as system time counts from 1601. A leap second
    // written as 60 is refused.
    if (!year || !month || !day || !hour || !minute || !second || *year < 1601 || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59) {
        return std::nullopt;
    }
    // Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
    int64_t y = *year - (*month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t m = *month;
    // The year is counted from March 1, which puts a leap day last, so month offsets do not depend
    // on it. March 1 is day 0 and January 1 is day 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. For 1970-01-01: y = 1969, era = 4, yoe = 369, doe = 135080, and
    // 584388 + 135080 - 719468 = 0.
    int64_t days = era * 146097 + doe - 719468;
    constexpr int64_t kUnixEpochAs1601 = 116444736000000000LL;  // 1970-01-01 in 100 ns units since 1601
    int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    // 1601-01-01T00:00:00Z gives exactly 0, and the year 9999, the last that four digits can
    // write, still fits in 64 bits.
    return kUnixEpochAs1601 + seconds * 10000000LL;
}

}  // namespace plyra::tools
