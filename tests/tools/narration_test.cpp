// Names and ids from a scenario reach a terminal through --text and error messages: their control
// characters are shown escaped.
#include "tools/runner/narration.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tools/runner/terminal_text.h"

namespace plyra::tools {
namespace {

// Calls TerminalText directly with raw bytes. The narration tests below check that the same
// escaping reaches whole printed lines.
TEST(TerminalText, ControlCharactersAndBytesThatAreNotUtf8AreShownEscaped) {
    struct Case {
        // Held as std::string, not a char pointer, so that the case with an embedded NUL keeps its
        // full five bytes.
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
    // Only the ESC byte gets escaped; the "[31m" after it is printable and stays in the expected
    // text.
    const char* const kEscape = "\x1b[31m";
    struct Case {
        Json line;
        // A fragment to be found in the output, not the whole of it, so the time column needn't be
        // repeated here.
        std::string shown;
    };
    // A line feed is treated by field: in an event name it is shown as \n, while in PolicyStatus
    // it stays a line break. There the \r before it is dropped, the empty line gets no indent and
    // the following text is indented.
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
        {Json{{"t", 0}, {"kind", "format"}, {"version", 1}, {"scenario", "sha256:ab"}, {"plyra", std::string("0.4") + kEscape}},
         "trace format 1, scenario sha256:ab, plyra 0.4\\x1B[31m"},
    };
    for (const Case& c : cases) {
        // A new stream and Narration for each case, so a match can't come from an earlier line.
        std::ostringstream out;
        Narration narration(out);
        EXPECT_TRUE(narration.tell(c.line));
        EXPECT_NE(out.str().find(c.shown), std::string::npos) << out.str();
        // Covers the whole output, including what lies outside the expected fragment.
        EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
    }
}

// Findings and the platform's power state in words: as their lines come, and in the summary, where
// the findings come first; a finding's text from the scenario is shown escaped.
TEST(NarrationTest, FindingsComeFirstInTheSummaryAndThePlatformsStateIsTold) {
    // The wake at 300000 is absent from the summary's "changes", so it is told only as its own
    // line comes. A platform line carries either "event" or "step", and that picks the wording in
    // the brackets.
    const Json lines[] = {
        {{"t", 1001}, {"kind", "finding"}, {"finding", "crt_without_shutdown"}, {"participant", "skin"}, {"since", 0},
         {"text", "skin\x1b reached 100.0 °C (3732)"}},
        {{"t", 214600}, {"kind", "platform"}, {"state", "sleep"}, {"event", "hibernate"}},
        {{"t", 300000}, {"kind", "platform"}, {"state", "on"}, {"step", "wake"}},
        {{"t", 400000}, {"kind", "platform"}, {"state", "off"}, {"event", "shutdown"}},
        {{"t", 600000},
         {"kind", "summary"},
         {"events", Json::array({Json{{"name", "E"}, {"count", 1}}})},
         {"participants", Json::array()},
         {"calls", Json::array()},
         {"left", Json{{"allocations", Json::array()}, {"other", Json::array()}}},
         {"platform", Json{{"state", "off"},
                           {"changes", Json::array({Json{{"t", 214600}, {"state", "sleep"}, {"event", "hibernate"}},
                                                    Json{{"t", 400000}, {"state", "off"}, {"event", "shutdown"}}})}}},
         {"findings", Json::array({Json{{"t", 1001}, {"finding", "crt_without_shutdown"}, {"since", 0},
                                        {"text", "skin\x1b reached 100.0 °C (3732)"}}})}},
    };
    std::ostringstream out;
    Narration narration(out);
    for (const Json& line : lines) {
        EXPECT_TRUE(narration.tell(line));
    }
    const std::string text = out.str();
    // The time is right-aligned to ten characters, so 1001 follows six spaces and 214600 four.
    EXPECT_NE(text.find("      1001 ms    finding: skin\\x1B reached 100.0 °C (3732)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    214600 ms    the platform goes to sleep (the hibernate event was set)"), std::string::npos) << text;
    EXPECT_NE(text.find("    300000 ms    the platform wakes (the wake step)"), std::string::npos) << text;
    EXPECT_NE(text.find("    400000 ms    the platform goes off (the shutdown event was set)"), std::string::npos) << text;
    // The later searches start from this position, so the finding and platform lines told earlier
    // can't satisfy them.
    const size_t summary = text.find("summary\n");
    const size_t findings = text.find("  findings: 1\n    1001 ms  skin\\x1B reached", summary);
    const size_t platform = text.find("  platform: off at the end (sleep at 214600 ms, off at 400000 ms)", summary);
    const size_t events = text.find("  event E signalled 1 time(s)", summary);
    // npos is the largest size_t, so a missing summary, findings or platform part fails the
    // comparison in which it stands on the left. A missing events part would pass as the
    // right-hand side, hence the separate npos check after the chain.
    EXPECT_LT(summary, findings) << text;
    EXPECT_LT(findings, platform) << text;
    EXPECT_LT(platform, events) << text;
    EXPECT_NE(events, std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace plyra::tools
