// The safe string formatter: the conversions the status texts use, cutting and terminating,
// and the end pointer and remaining byte count that appending pieces relies on.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "os/rtl.h"
#include "os/wide.h"

namespace {

// Checks the formatter by printing into buffers of a chosen byte size and looking at all it gives
// back: status, text, end pointer and remaining bytes. Print makes one call and packs the results
// into a Printed; the table tests do this while building their rows and compare afterwards. Units
// past the stated size hold kCanary, so a write beyond it is noticed. The appending test instead
// passes the end and remaining count of one call on as the destination of the next.
constexpr char16_t kCanary = 0xBEEF;

struct Printed {
    NTSTATUS status = STATUS_SUCCESS;
    std::string text;        // up to the first terminator
    // SIZE_MAX if the call left the end pointer null.
    size_t endChars = 0;     // *destinationEnd - destination
    // In bytes, with the terminator's two still included: "abc" in 20 bytes leaves 20 - 6 = 14.
    size_t remaining = 0;
    bool untouchedPastEnd = true;
};

// Formats into a buffer of `bytes` bytes followed by canaries that must survive.
template <class... Args>
Printed Print(size_t bytes, const char16_t* format, Args... args) {
    // Halving rounds down, so for 11 bytes the canaries start at unit 5, and the odd last byte
    // must stay unwritten too.
    std::vector<char16_t> buffer(bytes / 2 + 8, kCanary);
    PWSTR end = nullptr;
    // A value that no table row expects, so a count that was never stored is noticed.
    size_t remaining = 12345;
    Printed p;
    p.status = RtlStringCbPrintfExW(buffer.data(), bytes, &end, &remaining, 0, format, args...);
    p.text = os::toUtf8(std::u16string(buffer.data()).substr(0, bytes / 2));
    p.endChars = end != nullptr ? static_cast<size_t>(end - buffer.data()) : SIZE_MAX;
    p.remaining = remaining;
    for (size_t i = bytes / 2; i < buffer.size(); ++i) {
        p.untouchedPastEnd = p.untouchedPastEnd && buffer[i] == kCanary;
    }
    return p;
}

TEST(RtlPrintf, Conversions) {
    // Above the largest signed 32-bit number, so printing it as signed would give a negative text.
    const ULONG ulongValue = 4000000000u;
    const LONG longValue = -7;
    struct Case {
        Printed printed;
        const char* expected;
    };
    // 200 bytes hold 100 units, enough for each row, so the status is expected to be success
    // throughout. In this formatter %s takes wide text and %S narrow text, and a null string
    // prints as (null). A star takes its width or precision from the arguments: %*d with 4 and 1
    // gives three spaces and a 1. An unknown conversion drops the percent sign and keeps the
    // character, so %q prints q, and a lone percent sign at the end prints nothing.
    const Case cases[] = {
        {Print(200, u"%d|%i|%d", 42, -5, INT_MIN), "42|-5|-2147483648"},
        {Print(200, u"%u %x %X %o", 4294967295u, 0xABCu, 0xABCu, 8u), "4294967295 abc ABC 10"},
        {Print(200, u"%08X %08x %#x", 0x1Fu, 0xBEEFu, 0x1Fu), "0000001F 0000beef 0x1f"},
        {Print(200, u"[%2d][%3d][%4d][%2d]", 5, -1, 123456, -10), "[ 5][ -1][123456][-10]"},
        {Print(200, u"[%-4d][%+d][% d][%+d]", 7, 3, 3, -3), "[7   ][+3][ 3][-3]"},
        {Print(200, u"[%.2d][%01d][%.3d][%05d][%.0d]", 5, 0, -7, -42, 0), "[05][0][-007][-0042][]"},
        {Print(200, u"%3d.%01d %3d.%01d", 27, 5, -3, 2), " 27.5  -3.2"},
        {Print(200, u"%lu %ld %lx", ulongValue, longValue, ulongValue), "4000000000 -7 ee6b2800"},
        {Print(200, u"%lld %llu %I64u %I64X", -1LL, 1ULL << 40, 1ULL << 40, 0xFEDCBA9876543210ULL),
         "-1 1099511627776 1099511627776 FEDCBA9876543210"},
        {Print(200, u"[%s] [%s] [%4s] [%-4s] [%.2s]", u"TRUE", static_cast<const char16_t*>(nullptr), u"ab", u"ab",
               u"abcd"),
         "[TRUE] [(null)] [  ab] [ab  ] [ab]"},
        {Print(200, u"[%S] [%hs] [%ls] [%ws] [%S]", "narrow", "h", u"l", u"w", static_cast<const char*>(nullptr)),
         "[narrow] [h] [l] [w] [(null)]"},
        {Print(200, u"%c%c%C", u'Z', 0x20AC, 'n'), "Z\xE2\x82\xACn"},
        {Print(200, u"100%% done, %d %\n%q", 5), "100% done, 5 \nq"},
        {Print(200, u"%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 7), "   1|2  |007"},
        {Print(200, u"trailing %"), "trailing "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.printed.status, STATUS_SUCCESS) << c.expected;
        EXPECT_EQ(c.printed.text, c.expected);
    }
}

TEST(RtlPrintf, CutOutputIsTerminatedAndReportsOverflow) {
    // In these rows remaining equals the byte size minus twice endChars, whether or not the output
    // was cut.
    struct Case {
        const char* what;
        Printed printed;
        NTSTATUS status;
        const char* text;
        size_t endChars;
        size_t remaining;
    };
    // One unit is kept for the terminator. 14 bytes are 7 units, so "abcdefg" loses its g. A
    // number may be split: 8 bytes leave three characters, and x=123456 becomes x=1. With 11 bytes
    // there are 5 units, so 4 characters fit and 11 - 8 = 3 bytes remain.
    const Case cases[] = {
        {"fits with room", Print(20, u"abc"), STATUS_SUCCESS, "abc", 3, 14},
        {"fits exactly", Print(16, u"abc%s", u"defg"), STATUS_SUCCESS, "abcdefg", 7, 2},
        {"one character short", Print(14, u"abc%s", u"defg"), STATUS_BUFFER_OVERFLOW, "abcdef", 6, 2},
        {"cut inside a number", Print(8, u"x=%d", 123456), STATUS_BUFFER_OVERFLOW, "x=1", 3, 2},
        {"room for the terminator only", Print(2, u"abc"), STATUS_BUFFER_OVERFLOW, "", 0, 2},
        {"empty output into the terminator only", Print(2, u""), STATUS_SUCCESS, "", 0, 2},
        {"odd size keeps its odd byte in the count", Print(11, u"abcdefg"), STATUS_BUFFER_OVERFLOW, "abcd", 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.printed.status, c.status);
        EXPECT_EQ(c.printed.text, c.text);
        EXPECT_EQ(c.printed.endChars, c.endChars);
        EXPECT_EQ(c.printed.remaining, c.remaining);
        EXPECT_TRUE(c.printed.untouchedPastEnd);
    }
}

TEST(RtlPrintf, RefusesBadArguments) {
    char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
    PWSTR end = nullptr;
    size_t remaining = 0;
    // Sizes 0 and 1 cannot hold even a two-byte terminator.
    EXPECT_EQ(RtlStringCbPrintfExW(buffer, 0, &end, &remaining, 0, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfExW(buffer, 1, &end, &remaining, 0, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], u'x') << "a destination without room for a character is not written";
    EXPECT_EQ(RtlStringCbPrintfExW(nullptr, 8, &end, &remaining, 0, u"a"), STATUS_INVALID_PARAMETER);
    // The size is refused as a number, before anything is written, although the real buffer has
    // only 8 bytes.
    EXPECT_EQ(RtlStringCbPrintfExW(buffer, (NTSTRSAFE_MAX_CCH + 1) * 2, &end, &remaining, 0, u"a"),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbPrintfExW(buffer, sizeof(buffer), &end, &remaining, STRSAFE_NO_TRUNCATION, u"a"),
              STATUS_INVALID_PARAMETER);
    // Unlike the refusals above, this one writes: the destination is valid, so it gets a
    // terminator.
    EXPECT_EQ(RtlStringCbPrintfW(buffer, sizeof(buffer), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], 0) << "a null format leaves an empty text";
    // None of the refused calls stored an end pointer.
    EXPECT_EQ(end, nullptr);
}

// Status texts append piece after piece at the end, until one does not fit.
TEST(RtlPrintf, AppendingPiecesStopsAtTheFirstCut) {
    // Returns the status of the last piece tried and stores the text built so far.
    auto build = [](size_t bytes, std::string* text) {
        std::vector<char16_t> buffer(bytes / 2 + 4, kCanary);
        PWSTR end = buffer.data();
        size_t remaining = bytes;
        // end and remaining go in by value and come back updated. end points at the terminator
        // just written, so the next piece overwrites it and the texts join up.
        NTSTATUS status = RtlStringCbPrintfExW(end, remaining, &end, &remaining, 0,
                                               u"Critical service running [%s]\n", u"TRUE");
        // Stops at the first failure, so nothing follows a piece that was cut.
        for (int index = 0; index < 3 && NT_SUCCESS(status); ++index) {
            status = RtlStringCbPrintfExW(end, remaining, &end, &remaining, 0, u"\n   %2d  %3d.%01d", index,
                                          100 + index, index);
        }
        *text = os::toUtf8(buffer.data());
        for (size_t i = bytes / 2; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kCanary);
        }
        return status;
    };
    // 32 characters for the first piece and 13 for each of the three others, 71 in all; with a
    // terminator that takes 144 bytes.
    const std::string full = "Critical service running [TRUE]\n\n    0  100.0\n    1  101.1\n    2  102.2";
    std::string text;
    EXPECT_EQ(build((full.size() + 1) * 2, &text), STATUS_SUCCESS);
    EXPECT_EQ(text, full);
    // 66 bytes are 33 units, which the first piece and its terminator fill exactly, so the cut
    // falls at the start of the second piece. 67 gives the same text, and 68 lets one more
    // character in. The last size, 142, is short by just one character.
    for (size_t bytes : std::vector<size_t>{2, 20, 66, 67, 68, 100, full.size() * 2}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(build(bytes, &text), STATUS_BUFFER_OVERFLOW);
        // Whichever piece was cut, the result is the start of the full text, one unit short of the
        // buffer.
        EXPECT_EQ(text, full.substr(0, bytes / 2 - 1));
    }
}

}  // namespace
