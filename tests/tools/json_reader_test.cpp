// The fast JSON reader against the JSON library: the same events for every text it reads, whatever
// pieces the text comes in, and never an event the library would not give before it gives up.
#include "tools/scenario/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tools/scenario/json_text.h"

namespace {

using plyra::tools::Json;
using plyra::tools::JsonBytes;
using plyra::tools::JsonReader;
using plyra::tools::JsonReaderGaveUp;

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
    bool string(string_t& value) override { return add("string " + Json(value).dump()); }
    bool binary(binary_t&) override { return add("binary"); }
    bool start_object(std::size_t) override { return add("{"); }
    bool key(string_t& value) override { return add("key " + Json(value).dump()); }
    bool end_object() override { return add("}"); }
    bool start_array(std::size_t) override { return add("["); }
    bool end_array() override { return add("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return add("error");
    }

private:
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

struct Library {
    std::vector<std::string> events;
    bool accepted = false;
};

Library ReadWithLibrary(const std::string& text) {
    Recorder recorder;
    Library library;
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

// Reads text in pieces of every size given; false when the reader gave up on any of them.
bool ExpectSameAsLibrary(const std::string& text, const std::vector<size_t>& sizes = {1, 2, 3, 7, 64, 1 << 20}) {
    const Library library = ReadWithLibrary(text);
    bool read = true;
    for (size_t size : sizes) {
        Recorder recorder;
        Pieces pieces(text, size);
        JsonReader reader(pieces, recorder);
        bool gaveUp = false;
        try {
            EXPECT_TRUE(reader.read());
        } catch (const JsonReaderGaveUp&) {
            gaveUp = true;
        }
        read = read && !gaveUp;
        if (gaveUp) {
            // Only what the library handed over too, up to where it stopped.
            EXPECT_LE(recorder.events.size(), library.events.size()) << text;
            EXPECT_TRUE(std::equal(recorder.events.begin(), recorder.events.end(), library.events.begin())) << text;
        } else {
            EXPECT_TRUE(library.accepted) << "read what the library refuses: " << text;
            EXPECT_EQ(recorder.events, library.events) << text << " in pieces of " << size;
        }
    }
    return read;
}

struct Case {
    const char* name;
    std::string_view text;
    bool read;  // the fast reader reads it (else it gives up, and the library decides)
};

class JsonReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(JsonReaderCases, GiveWhatTheLibraryGives) {
    EXPECT_EQ(ExpectSameAsLibrary(std::string(GetParam().text)), GetParam().read);
}

const Case kCases[] = {
    {"Scenario", R"({"steps": [{"boot": {}}, {"set": {"participant": "a", "domain": 0, "temperature": 3050}},
                    {"advance": 1000}, {"release": {}}]})", true},
    {"Scalars", R"([null, true, false, 0, -0, 1, -1, 18446744073709551615, -9223372036854775808])", true},
    {"IntegersBeyond64Bits", R"([18446744073709551616, -9223372036854775809])", true},
    {"Fractions", R"([0.5, -1.25e3, 1E-2, 2e+2, 0.0, 123456789.123456789])", true},
    {"Escapes", R"(["a\"b\\c\/d\be\ff\ng\rh\ti", "\u0041\u00e9\u20ac\ud83d\ude00\u0000"])", true},
    {"Utf8", "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xee\x80\x80 \xf4\x8f\xbf\xbf\", \"\x7f\"]", true},
    {"Comments", "// a line\n{ /* a block ** with stars */ \"a\" // end\r: /**/ 1 /* */}\n// last", true},
    {"Nested", R"({"a": {"b": [[], {}, [1, [2, {"c": []}]]]}, "d": ""})", true},
    {"Whitespace", " \t\r\n [ 1 , 2 ] \t\r\n ", true},
    {"Empty", "", false},
    {"OnlySpace", "   ", false},
    {"TrailingComma", "[1, 2,]", false},
    {"TrailingCommaInObject", R"({"a": 1,})", false},
    {"MissingColon", R"({"a" 1})", false},
    {"KeyNotString", R"({1: 2})", false},
    {"TwoValues", "1 2", false},
    {"Garbage", "[1] x", false},
    {"LeadingZero", "[01]", false},
    {"BareMinus", "[-]", false},
    {"NoFractionDigits", "[1.]", false},
    {"NoExponentDigits", "[1e]", false},
    {"Overflow", "[1e400]", false},
    {"PlusSign", "[+1]", false},
    {"BadLiteral", "[tru]", false},
    {"LiteralRunOn", "[truex]", false},
    {"Unterminated", R"(["abc)", false},
    {"ControlInString", "[\"a\tb\"]", false},
    {"BadEscape", R"(["\x"])", false},
    {"ShortUnicode", R"(["\u12"])", false},
    {"LoneHighSurrogate", R"(["\ud800x"])", false},
    {"LoneLowSurrogate", R"(["\udc00"])", false},
    {"HighThenNotLow", R"(["\ud800\u0041"])", false},
    {"OverlongUtf8", "[\"\xc0\xaf\"]", false},
    {"SurrogateUtf8", "[\"\xed\xa0\x80\"]", false},
    {"BeyondUnicode", "[\"\xf4\x90\x80\x80\"]", false},
    {"TruncatedUtf8", "[\"\xe2\x82\"]", false},
    {"LoneContinuation", "[\"\x80\"]", false},
    {"UnclosedComment", "[1] /* never", false},
    {"SlashAlone", "[1] /", false},
    {"SlashThenOther", "[1 /x ]", false},
    {"ByteOrderMark", "\xef\xbb\xbf[1]", false},
    {"NulAfterDocument", std::string_view("[1]\0 x", 6), false},
    {"UnclosedArray", "[1, 2", false},
    {"UnclosedObject", R"({"a": 1)", false},
    {"WrongCloser", R"({"a": 1])", false},
};

INSTANTIATE_TEST_SUITE_P(Texts, JsonReaderCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& each) { return std::string(each.param.name); });

TEST(JsonReader, AgreesWithTheLibraryOnMutatedTexts) {
    // Texts near the cases, a byte changed, dropped or doubled: the reader reads what the library
    // reads, the same way, or gives up where the library may refuse.
    std::mt19937 random(14);
    const std::string alphabet = "{}[]:,\"\\/*-+.0123456789eEtrufalsn \t\n\xc3\xa9\x80";
    for (const Case& source : kCases) {
        const std::string text(source.text);
        for (int round = 0; round < 200 && !text.empty(); ++round) {
            std::string mutated = text;
            const size_t at = random() % mutated.size();
            switch (random() % 3) {
            case 0: mutated[at] = alphabet[random() % alphabet.size()]; break;
            case 1: mutated.erase(at, 1); break;
            default: mutated.insert(at, 1, mutated[at]); break;
            }
            ExpectSameAsLibrary(mutated, {1, 5, 1 << 20});
        }
    }
}

TEST(JsonReader, PausesAfterAValueAndGoesOn) {
    class Pauser : public Recorder {
    public:
        JsonReader* reader = nullptr;
        bool end_object() override {
            reader->pause();
            return Recorder::end_object();
        }
    } pauser;
    const std::string text = R"([{"a": 1}, {"b": 2}])";
    Pieces pieces(text, 3);
    JsonReader reader(pieces, pauser);
    pauser.reader = &reader;
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(pauser.events.back(), "}");
    EXPECT_EQ(pauser.events.size(), 5u);
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(pauser.events.size(), 9u);
    EXPECT_TRUE(reader.read());
    EXPECT_EQ(pauser.events, ReadWithLibrary(text).events);
}

}  // namespace
