// Pattern search with the one-character wildcard, the bounded copy and the wide-to-ANSI helper.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/string_helpers.h"

namespace {

// Runs the string helpers on plain buffers, with no simulated machine. The search tries a pattern
// at successive positions of the text, and a dot in the pattern matches one character of any kind.
// The copying helpers take their room in bytes, keep a terminator inside it and report a cut
// through the status.
TEST(PlatformPatternSearch, Cases) {
    struct Case {
        const char* text;
        const char* pattern;
        bool found;
    };
    // In "aaab" the attempt at the first character fails on the third, and the match begins at the
    // second. A search that skipped past the characters already compared would miss it.
    const Case cases[] = {
        {"GenuineVexlo", "GenuineVexlo", true},
        {"xxGenuineVexloyy", "GenuineVexlo", true},
        {"GenuineVexl", "GenuineVexlo", false},             // pattern longer than the text
        {"genuinevexlo", "GenuineVexlo", false},            // case-sensitive
        {"GenuineVexlo", "G..........o", true},             // wildcards for every middle character
        {"Gxxxxxxxxxxo", "G..........o", true},
        {"Gxxxxxxxxxxx", "G..........o", false},
        {"Hxxxxxxxxxxo", "G..........o", false},
        {"aaab", "aab", true},                              // found after a partial match
        {"abab", "aba", true},
        {"abc", "abcd", false},
        {"ab.c", "b.c", true},
        {"", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.pattern);
        // Compared with FALSE because a nonzero BOOL need not equal TRUE.
        EXPECT_EQ(PlatformPatternSearch(c.text, c.pattern) != FALSE, c.found);
    }
    EXPECT_EQ(PlatformPatternSearch(nullptr, "a"), FALSE);
}

TEST(PlatformBoundedWideCopy, CutsAndTerminates) {
    // The buffer holds 12 characters, more than the copies are told about, and the marker shows
    // any write beyond their limit.
    std::vector<char16_t> buffer(12, 0xBEEF);
    // Sixteen bytes are eight wide characters, so index 8 is the first one outside.
    EXPECT_EQ(PlatformBoundedWideCopy(buffer.data(), 16, u"ParticipantNameOf20C"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer.data()), u"Partici") << "7 characters and the terminator";
    EXPECT_EQ(buffer[8], 0xBEEF);
    EXPECT_EQ(PlatformBoundedWideCopy(buffer.data(), 16, u"Fan"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.data()), u"Fan");
    // One byte cannot hold a wide terminator, so the size itself is invalid and this is not a cut.
    EXPECT_EQ(PlatformBoundedWideCopy(buffer.data(), 1, u"Fan"), STATUS_INVALID_PARAMETER);

    // A counted source is read no further than its count, terminated or not.
    const char16_t unterminated[3] = {u'a', u'b', u'c'};
    // The count is in bytes too, 6 for three characters, and the copy adds the terminator that the
    // source lacks.
    EXPECT_EQ(PlatformBoundedWideCopyCounted(buffer.data(), 16, unterminated, sizeof(unterminated)), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(buffer.data()), u"abc");
    // Three characters of room leave two for text once the terminator is placed.
    EXPECT_EQ(PlatformBoundedWideCopyCounted(buffer.data(), 6, unterminated, sizeof(unterminated)),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(buffer.data()), u"ab");
}

TEST(PlatformWideToAnsi, IntoTheCallersBuffer) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(PlatformWideToAnsi(u"PRC0", buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "PRC0");
    // Five bytes keep four characters and the terminator. Index 5 still holds its marker, as the
    // earlier copy also ended at index 4.
    EXPECT_EQ(PlatformWideToAnsi(u"LongerName", buffer, 5), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "Long");
    EXPECT_EQ(buffer[5], '#');
    // With no room at all nothing can be terminated, yet the answer is overflow, unlike the wide
    // copy's invalid parameter for a size that is too small.
    EXPECT_EQ(PlatformWideToAnsi(u"x", buffer, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(PlatformWideToAnsi(nullptr, buffer, 8), STATUS_INVALID_PARAMETER);
}

}  // namespace
