// Counted strings, the safe copy and length functions, the ANSI conversion and the UTF-8 helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/rtl.h"
#include "os/wide.h"

namespace {

// Runs the string functions on small buffers and fixed texts and compares status, text and length
// with tables. The wide functions take sizes in bytes while the buffers are counted in char16_t
// units, hence the halving throughout. Filler behind the stated size shows any write past it. The
// last test leaves buffers aside and converts between UTF-16 and UTF-8, including malformed input.
constexpr char16_t kCanary = 0xBEEF;

struct Copied {
    NTSTATUS status;
    std::u16string text;
    bool untouchedPastEnd = true;
};

// Leaving out cbToCopy selects the plain copy and passing it selects the counted one, so SIZE_MAX
// itself cannot be tested as a count.
Copied CopyInto(size_t bytes, const char16_t* source, size_t cbToCopy = SIZE_MAX) {
    std::vector<char16_t> buffer(bytes / 2 + 4, kCanary);
    Copied c{cbToCopy == SIZE_MAX ? RtlStringCbCopyW(buffer.data(), bytes, source)
                                  : RtlStringCbCopyNW(buffer.data(), bytes, source, cbToCopy),
             {}};
    // Reads no further than the stated size. If the terminator were missing, the text would run on
    // into filler and fail its comparison.
    for (size_t i = 0; i < bytes / 2 && buffer[i] != 0; ++i) {
        c.text += buffer[i];
    }
    // For an odd size this starts at the unit that holds the odd byte, so that byte must stay
    // unwritten as well.
    for (size_t i = bytes / 2; i < buffer.size(); ++i) {
        c.untouchedPastEnd = c.untouchedPastEnd && buffer[i] == kCanary;
    }
    return c;
}

TEST(RtlString, CopyIsBoundedAndTerminated) {
    const char16_t* twenty = u"ParticipantNameOf20C";
    struct Case {
        const char* what;
        Copied copied;
        NTSTATUS status;
        std::u16string text;
    };
    // The destination keeps one unit for the terminator: 16 bytes are 8 units, so 7 of the 20
    // characters arrive, and 9 bytes count as 4 units. For the counted copy, 6 bytes mean 3
    // characters. Stopping at the count is a success even though the source goes on; only running
    // out of destination is an overflow.
    const Case cases[] = {
        {"20 characters into 16 bytes", CopyInto(16, twenty), STATUS_BUFFER_OVERFLOW, u"Partici"},
        {"fits exactly", CopyInto(8, u"abc"), STATUS_SUCCESS, u"abc"},
        {"fits with room", CopyInto(40, u"abc"), STATUS_SUCCESS, u"abc"},
        {"room for the terminator only", CopyInto(2, u"abc"), STATUS_BUFFER_OVERFLOW, u""},
        {"odd size rounds down", CopyInto(9, u"abcd"), STATUS_BUFFER_OVERFLOW, u"abc"},
        {"empty source", CopyInto(4, u""), STATUS_SUCCESS, u""},
        {"counted: stops at the count", CopyInto(20, u"abcdef", 6), STATUS_SUCCESS, u"abc"},
        {"counted: stops at the terminator", CopyInto(20, u"ab", 20), STATUS_SUCCESS, u"ab"},
        {"counted: cut by the destination", CopyInto(6, u"abcdef", 12), STATUS_BUFFER_OVERFLOW, u"ab"},
        {"counted: count fits exactly", CopyInto(8, u"abcdef", 6), STATUS_SUCCESS, u"abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.copied.status, c.status);
        EXPECT_EQ(c.copied.text, c.text);
        EXPECT_TRUE(c.copied.untouchedPastEnd);
    }
}

TEST(RtlString, CopyRefusesBadSizes) {
    char16_t buffer[2] = {u'x', u'x'};
    EXPECT_EQ(RtlStringCbCopyW(buffer, 0, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbCopyW(buffer, 1, u"a"), STATUS_INVALID_PARAMETER);
    // Just over the limit. The call must refuse the number itself, since the buffer has only 4
    // bytes.
    EXPECT_EQ(RtlStringCbCopyW(buffer, (NTSTRSAFE_MAX_CCH + 1) * 2, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], u'x') << "refused sizes write nothing";
    EXPECT_EQ(RtlStringCbCopyW(nullptr, 4, u"a"), STATUS_INVALID_PARAMETER);
    // The destination is usable here, so it is emptied although the call fails; the x checked
    // above is gone afterwards.
    EXPECT_EQ(RtlStringCbCopyW(buffer, 4, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 0);
}

TEST(RtlString, LengthWithinBound) {
    // Neither 6 nor 0, so both results below must really have been stored.
    size_t length = 99;
    // The bound of 8 bytes includes the terminator, but the returned length does not: 3 * 2 = 6.
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 6, &length), STATUS_INVALID_PARAMETER) << "no terminator within 6 bytes";
    // A failed call sets the length to 0 and does not leave the earlier 6.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCbLengthW(nullptr, 8, &length), STATUS_INVALID_PARAMETER);
}

TEST(RtlString, CountedStrings) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"abc");
    EXPECT_EQ(s.Length, 6);
    // MaximumLength counts the terminator, Length does not.
    EXPECT_EQ(s.MaximumLength, 8);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    UNICODE_STRING source = RTL_CONSTANT_STRING(u"abcdefgh");
    struct Case {
        USHORT maximumLength;
        USHORT length;
        bool terminated;
    };
    // The source is 8 characters, 16 bytes. A terminator is added only where it fits: 18 has room
    // for it, 16 is filled by the text alone. 10 cuts the text to 5 characters, and 7 rounds down
    // to 3 characters, 6 bytes. Cutting shows only in Length, as the copy returns no status.
    for (const Case& c : {Case{32, 16, true}, Case{18, 16, true}, Case{16, 16, false}, Case{10, 10, false},
                          Case{7, 6, false}}) {
        SCOPED_TRACE(c.maximumLength);
        std::vector<char16_t> buffer(20, kCanary);
        UNICODE_STRING destination{0, c.maximumLength, buffer.data()};
        RtlCopyUnicodeString(&destination, &source);
        EXPECT_EQ(destination.Length, c.length);
        EXPECT_EQ(std::u16string(buffer.data(), c.length / 2), std::u16string(u"abcdefgh").substr(0, c.length / 2));
        // The unit right after the text is either the terminator or still filler.
        EXPECT_EQ(buffer[c.length / 2], c.terminated ? 0 : kCanary);
        for (size_t i = c.maximumLength / 2; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kCanary) << "written past MaximumLength at " << i;
        }
    }
    char16_t one[4] = {};
    // Length starts at 4, so the 0 below must come from copying a null source.
    UNICODE_STRING destination{4, 8, one};
    RtlCopyUnicodeString(&destination, nullptr);
    EXPECT_EQ(destination.Length, 0);
}

TEST(RtlString, Compare) {
    UNICODE_STRING abc = RTL_CONSTANT_STRING(u"abc");
    UNICODE_STRING upper = RTL_CONSTANT_STRING(u"ABC");
    UNICODE_STRING ab = RTL_CONSTANT_STRING(u"ab");
    UNICODE_STRING abd = RTL_CONSTANT_STRING(u"abd");
    EXPECT_FALSE(RtlEqualUnicodeString(&abc, &upper, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&abc, &upper, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&abc, &ab, TRUE));
    // A shorter string that is the start of the other sorts first.
    EXPECT_LT(RtlCompareUnicodeString(&ab, &abc, FALSE), 0);
    EXPECT_GT(RtlCompareUnicodeString(&abd, &abc, FALSE), 0);
    // Case-sensitive order goes by character code, and lower case a (0x61) is above upper case A
    // (0x41).
    EXPECT_GT(RtlCompareUnicodeString(&abc, &upper, FALSE), 0);
    EXPECT_EQ(RtlCompareUnicodeString(&abc, &upper, TRUE), 0);
}

TEST(RtlString, UnicodeToAnsi) {
    struct Case {
        const char* what;
        const char16_t* source;
        USHORT maximumLength;
        NTSTATUS status;
        std::string text;
    };
    // MaximumLength is in bytes and includes the terminator, so 4 holds three characters. A
    // character outside ASCII becomes a single question mark and does not count as a failure.
    const Case cases[] = {
        {"fits", u"abc", 8, STATUS_SUCCESS, "abc"},
        {"fits exactly with its terminator", u"abc", 4, STATUS_SUCCESS, "abc"},
        {"cut to MaximumLength - 1", u"abcdef", 4, STATUS_BUFFER_OVERFLOW, "abc"},
        {"room for the terminator only", u"abc", 1, STATUS_BUFFER_OVERFLOW, ""},
        {"non-ASCII characters", u"a\u00E9\u20ACb", 8, STATUS_SUCCESS, "a??b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> buffer(16, '#');
        UNICODE_STRING source;
        RtlInitUnicodeString(&source, c.source);
        ANSI_STRING destination{0, c.maximumLength, buffer.data()};
        EXPECT_EQ(RtlUnicodeStringToAnsiString(&destination, &source, FALSE), c.status);
        EXPECT_EQ(std::string(buffer.data()), c.text);
        // Length leaves out the terminator, also when the text was cut.
        EXPECT_EQ(destination.Length, c.text.size());
        // The first byte past MaximumLength; the buffer is larger than any size in the table, so
        // it can be read.
        EXPECT_EQ(buffer[c.maximumLength], '#');
    }
    char untouched = '#';
    UNICODE_STRING source = RTL_CONSTANT_STRING(u"abc");
    // With a size of 0 there is no room even for a terminator, so the byte must stay as it was.
    ANSI_STRING empty{0, 0, &untouched};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&empty, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(untouched, '#');
    ANSI_STRING allocate{0, 0, nullptr};
    // Asking the function to allocate the destination is refused here.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&allocate, &source, TRUE), STATUS_INVALID_PARAMETER);
}

TEST(RtlString, Utf8RoundTrip) {
    // Covers UTF-8 sequences of one to four bytes; the last character takes two units in UTF-16.
    const std::u16string text = u"Gr\u00FC\u00DFe \u20AC \U0001F321";
    // The literal is split after \x9F because the following e is a hex digit and would be read as
    // part of the escape.
    EXPECT_EQ(os::toUtf8(text), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x8C\xA1");
    EXPECT_EQ(os::fromUtf8(os::toUtf8(text)), text);
    // Half of a surrogate pair has no UTF-8 form and turns into U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(os::toUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD");
    // \xC3 announces a second byte that never comes, so the cut sequence becomes one U+FFFD.
    EXPECT_EQ(os::fromUtf8("a\xC3"), u"a\uFFFD");
    // 0xFF cannot occur in UTF-8. Only that byte is replaced, and decoding goes on with the b.
    EXPECT_EQ(os::fromUtf8("\xFF" "b"), u"\uFFFDb");
}

}  // namespace
