// Names and ids from a scenario reach a terminal through --text and error messages: their control
// characters are shown escaped.
#include "tools/runner/narration.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/runner/terminal_text.h"

namespace plyra::tools {
namespace {

TEST(TerminalText, ControlCharactersAndBytesThatAreNotUtf8AreShownEscaped) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"skin", "skin"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7F"},
        {"csi\xc2\x9b" "31m", "csi\\u009B31m"},
        {"\xff\xc3", "\\xFF\\xC3"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"90.0 °C, Größe, \xe2\x80\x94, \xf0\x9f\x94\xa5", "90.0 °C, Größe, \xe2\x80\x94, \xf0\x9f\x94\xa5"},
        {"\\BaseNamedObjects\\X", "\\BaseNamedObjects\\X"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TerminalText(c.text), c.shown);
    }
}

TEST(NarrationTest, TheTraceInWordsShowsNamesEscaped) {
    const char* const kEscape = "\x1b[31m";
    struct Case {
        Json line;
        std::string shown;
    };
    const Case cases[] = {
        {Json{{"t", 0}, {"kind", "notify"}, {"participant", std::string("skin") + kEscape}, {"event", "E\n"},
              {"data", 0}, {"status", "STATUS_SUCCESS"}},
         "skin\\x1B[31m reports E\\n (data 0)"},
        {Json{{"t", 0}, {"kind", "event"}, {"name", std::string("\\N") + kEscape}}, "event signalled: \\N\\x1B[31m"},
        {Json{{"t", 0}, {"kind", "error"}, {"message", "bad \"x\x07\""}}, "error: bad \"x\\x07\""},
        {Json{{"t", 0}, {"kind", "call"}, {"participant", "p\r"}, {"domain", nullptr}, {"routine", "GetSpecificInfo"},
              {"args", {{"name", "_X\x1b"}, {"value", 1}}}, {"status", "STATUS_SUCCESS"}},
         "p\\r GetSpecificInfo _X\\x1B = [1] -> STATUS_SUCCESS"},
        {Json{{"t", 0}, {"kind", "wmi"}, {"class", "C"}, {"instance", "I"}, {"status", "STATUS_SUCCESS"},
              {"PolicyName", "P"}, {"PolicyStatus", "one\x1b[2J\r\n\ntwo"}},
         "WMI C I -> STATUS_SUCCESS: P: one\\x1B[2J\n\n                   two\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        Narration narration(out);
        EXPECT_TRUE(narration.tell(c.line));
        EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
    }
}

}  // namespace
}  // namespace plyra::tools
