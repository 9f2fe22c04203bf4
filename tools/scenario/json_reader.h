// A fast reader of JSON text with // and /* */ comments: it hands a SAX handler the same events, in
// the same order and with the same values, as the JSON library's own parser does, for every text
// it reads to its end. It takes the text in pieces as they come (a file is never held whole) and
// can stop after any value and go on from there later.
//
// It reads only what the library reads the same way. Anything else (every text the library
// refuses, and a few rarities: a byte order mark, a NUL byte, a number too large for a double)
// makes it give up, by throwing JsonReaderGaveUp, before it has handed over an event the library
// would not have handed over: the caller then reads the text again with the library, which
// refuses it in its own words (or reads it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools {

struct JsonReaderGaveUp {};

// Where the reader's bytes come from.
class JsonBytes {
public:
    virtual ~JsonBytes() = default;
    // The next piece of the text, not empty; false at the end of the text.
    virtual bool next(const char** begin, const char** end) = 0;
};

// A text in memory, in one piece.
class JsonTextBytes : public JsonBytes {
public:
    explicit JsonTextBytes(std::string_view text) : text_(text) {}
    bool next(const char** begin, const char** end) override;

private:
    std::string_view text_;
    bool given_ = false;
};

class JsonReader {
public:
    JsonReader(JsonBytes& bytes, nlohmann::json_sax<Json>& handler) : bytes_(bytes), handler_(handler) {}

    // Reads on until the end of the text (true), or until an event called pause() (false: read()
    // goes on after the value whose event it was). Throws JsonReaderGaveUp, and whatever the
    // handler throws.
    bool read();
    void pause() { pause_ = true; }

private:
    [[noreturn]] static void giveUp() { throw JsonReaderGaveUp{}; }
    bool fill();
    int peek() {
        if (pos_ == end_ && !fill()) {
            return -1;
        }
        return static_cast<unsigned char>(*pos_);
    }
    int get() {
        const int c = peek();
        if (c >= 0) {
            ++pos_;
        }
        return c;
    }
    void skipSpace();
    void skipComment();
    void readString(std::string& out);
    void readEscape(std::string& out);
    void readUtf8(std::string& out, unsigned char lead);
    int readHex4();
    void readKey();
    void readNumber();
    void readLiteral(std::string_view rest);
    void readValue();
    void afterValue();

    JsonBytes& bytes_;
    nlohmann::json_sax<Json>& handler_;
    const char* pos_ = nullptr;
    const char* end_ = nullptr;
    bool atEnd_ = false;
    bool started_ = false;
    bool done_ = false;
    bool expectValue_ = true;  // a value comes next (else: what follows one)
    bool pause_ = false;
    std::vector<bool> arrays_;  // the open containers, innermost last: true for an array
    std::string text_;          // the string or key being read
    std::string number_;        // the number being read
};

}  // namespace plyra::tools
