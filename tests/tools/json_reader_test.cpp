// The fast JSON reader against the JSON library: the same events for every text it reads, whatever
// pieces the text comes in, and never an event the library would not give before it gives up.
#include "tools/scenario/json_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/tools/json_reader_comparison.h"
#include "tools/scenario/json_text.h"

namespace {

using plyra::tools::JsonReader;

using plyra::tools::comparison::CompareWithLibrary;
using plyra::tools::comparison::Pieces;
using plyra::tools::comparison::ReadWithLibrary;
using plyra::tools::comparison::Recorder;

// Reads text in pieces of every size given; false when the reader gave up on any of them.
bool ExpectSameAsLibrary(const std::string& text, const std::vector<size_t>& sizes = {1, 2, 3, 7, 64, 1 << 20}) {
    // The library reads the text once, and that one record serves as the yardstick for all the
    // piece sizes, so a difference between sizes can come from the fast reader alone.
    const auto library = ReadWithLibrary(text);
    bool read = true;
    for (size_t size : sizes) {
        // An empty mismatch means the two agreed. The loop goes on after a failure or a giving up,
        // so one call reports the piece sizes that differ instead of stopping at the first.
        const auto comparison = CompareWithLibrary(text, library, size);
        EXPECT_EQ(comparison.mismatch, "") << text;
        read = read && comparison.read;
    }
    return read;
}

struct Case {
    const char* name;
    // A view carries its own length, which lets NulAfterDocument hold a zero byte. Its six bytes
    // must be counted out by hand, because building the view from the bare literal would stop at
    // the zero and leave the valid text [1].
    std::string_view text;
    bool read;  // the fast reader reads it (else it gives up, and the library decides)
};

class JsonReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(JsonReaderCases, GiveWhatTheLibraryGives) {
    // The flag is compared both ways: giving up on a text marked true fails just as reading one
    // marked false does.
    EXPECT_EQ(ExpectSameAsLibrary(std::string(GetParam().text)), GetParam().read);
}

// The table also seeds the mutation test below, so a row added here widens both tests. Some rows
// sit on an edge: Utf8 holds the code points just outside the surrogate range and the last one of
// Unicode, while SurrogateUtf8 and BeyondUnicode step one past them. In Comments a carriage return
// alone ends a line comment, and the last comment ends with the text.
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

// The row's name becomes part of the test's name, so it must be unique and made of characters that
// googletest accepts there, which rules out spaces.
INSTANTIATE_TEST_SUITE_P(Texts, JsonReaderCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& each) { return std::string(each.param.name); });

TEST(JsonReader, AgreesWithTheLibraryOnMutatedTexts) {
    // Texts near the cases, a byte changed, dropped or doubled: the reader reads what the library
    // reads, the same way, or gives up where the library may refuse.
    std::mt19937 random(14);
    // Structural characters, number characters, the letters of true, false and null, and bytes
    // from beyond ASCII, so that a changed byte often lands near valid JSON. The generator's seed
    // is fixed, so a failure comes back on the next run.
    const std::string alphabet = "{}[]:,\"\\/*-+.0123456789eEtrufalsn \t\n\xc3\xa9\x80";
    for (const Case& source : kCases) {
        const std::string text(source.text);
        // The Empty case gets no rounds, since the remainder by a size of zero below would be
        // undefined.
        for (int round = 0; round < 200 && !text.empty(); ++round) {
            // Starting again from the source keeps a text one edit away from its case; the edits
            // do not pile up.
            std::string mutated = text;
            const size_t at = random() % mutated.size();
            switch (random() % 3) {
            case 0: mutated[at] = alphabet[random() % alphabet.size()]; break;
            case 1: mutated.erase(at, 1); break;
            default: mutated.insert(at, 1, mutated[at]); break;
            }
            // The result is dropped because both outcomes are allowed for a mutated text; the
            // mismatch check inside is what counts.
            ExpectSameAsLibrary(mutated, {1, 5, 1 << 20});
        }
    }
}

TEST(JsonReader, PausesAfterAValueAndGoesOn) {
    class Pauser : public Recorder {
    public:
        // Set after construction, because the reader takes the handler as an argument and so must
        // be built second.
        JsonReader* reader = nullptr;
        bool end_object() override {
            // The pause is asked for in the middle of an event, yet that event is still recorded,
            // and read() returns false after it.
            reader->pause();
            return Recorder::end_object();
        }
    } pauser;
    // The events up to the first pause are [, {, the key, 1 and }, which makes 5. The second
    // object adds 4 for 9, and the last read() has the closing bracket left.
    const std::string text = R"([{"a": 1}, {"b": 2}])";
    // With pieces of 3 bytes the first closing brace is the last byte of its piece, while the
    // second has the final bracket behind it in the same piece, so the pauses cover both
    // positions.
    Pieces pieces(text, 3);
    JsonReader reader(pieces, pauser);
    pauser.reader = &reader;
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(pauser.events.back(), "}");
    EXPECT_EQ(pauser.events.size(), 5u);
    EXPECT_FALSE(reader.read());
    EXPECT_EQ(pauser.events.size(), 9u);
    EXPECT_TRUE(reader.read());
    // Comparing the whole list shows that no event was lost or repeated across the two pauses.
    EXPECT_EQ(pauser.events, ReadWithLibrary(text).events);
}

}  // namespace
