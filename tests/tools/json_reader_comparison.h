// The fast JSON reader beside the JSON library on one text: the events each hands its handler,
// written as lines, and what is wrong when they disagree. Shared by the reader's tests and its
// fuzz target.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/scenario/json_reader.h"

namespace plyra::tools::comparison {

// Every event as a line of text, values with their types.
class Recorder : public nlohmann::json_sax<Json> {
public:
    std::vector<std::string> events;
    bool null() override { return add("null"); }
    bool boolean(bool value) override { return add(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return add("integer " + std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return add("unsigned " + std::to_string(value)); }
    bool number_float(number_float_t value, const string_t&) override {
        char text[64];
        std::snprintf(text, sizeof text, "float %.17g", value);
        return add(text);
    }
    bool string(string_t& value) override { return add("string " + Quoted(value)); }
    bool binary(binary_t&) override { return add("binary"); }
    bool start_object(std::size_t) override { return add("{"); }
    bool key(string_t& value) override { return add("key " + Quoted(value)); }
    bool end_object() override { return add("}"); }
    bool start_array(std::size_t) override { return add("["); }
    bool end_array() override { return add("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return add("error");
    }

private:
    // The bytes as they are, in hexadecimal past printable ASCII (a string need not be UTF-8).
    static std::string Quoted(const std::string& value) {
        std::string text = "\"";
        for (unsigned char c : value) {
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                text += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                text += hex;
            }
        }
        return text + "\"";
    }
    bool add(std::string event) {
        events.push_back(std::move(event));
        return true;
    }
};

// A text handed over in pieces of a given size.
class Pieces : public JsonBytes {
public:
    Pieces(std::string_view text, size_t size) : text_(text), size_(size) {}
    bool next(const char** begin, const char** end) override {
        if (at_ == text_.size()) {
            return false;
        }
        const size_t n = std::min(size_, text_.size() - at_);
        *begin = text_.data() + at_;
        *end = *begin + n;
        at_ += n;
        return true;
    }

private:
    std::string_view text_;
    size_t size_;
    size_t at_ = 0;
};

struct LibraryReading {
    std::vector<std::string> events;  // up to where it stopped
    bool accepted = false;
};

inline LibraryReading ReadWithLibrary(std::string_view text) {
    Recorder recorder;
    LibraryReading library;
    try {
        library.accepted = Json::sax_parse(text, &recorder, nlohmann::detail::input_format_t::json, true, true);
    } catch (const Json::exception&) {
        library.accepted = false;
    }
    library.events = recorder.events;
    if (!library.events.empty() && library.events.back() == "error") {
        library.accepted = false;
        library.events.pop_back();
    }
    return library;
}

struct Comparison {
    bool read = false;     // the fast reader read the text to its end (else it gave up)
    std::string mismatch;  // empty when the two agree
};

// Reads text with the fast reader in pieces of pieceSize and compares it with the library's
// reading: a text it reads, the library accepts, with the same events; a text it gives up on, it
// handed over only what the library handed over too.
inline Comparison CompareWithLibrary(std::string_view text, const LibraryReading& library, size_t pieceSize) {
    Recorder recorder;
    Pieces pieces(text, pieceSize);
    JsonReader reader(pieces, recorder);
    Comparison comparison;
    try {
        comparison.read = reader.read();
        if (!comparison.read) {
            comparison.mismatch = "the reader paused with nobody asking it to";
            return comparison;
        }
    } catch (const JsonReaderGaveUp&) {
        comparison.read = false;
    }
    const std::string where = " (in pieces of " + std::to_string(pieceSize) + " bytes)";
    if (comparison.read) {
        if (!library.accepted) {
            comparison.mismatch = "read a text the library refuses" + where;
        } else if (recorder.events != library.events) {
            comparison.mismatch = "gave other events than the library" + where;
        }
    } else if (recorder.events.size() > library.events.size() ||
               !std::equal(recorder.events.begin(), recorder.events.end(), library.events.begin())) {
        comparison.mismatch = "gave up after events the library did not give" + where;
    }
    return comparison;
}

}  // namespace plyra::tools::comparison
