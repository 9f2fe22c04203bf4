// The status-text pieces every policy uses: degrees as "%3d.%01d" prints them with the sign kept
// below 0.0, whole degrees, and the append rule (the first piece that does not fit ends the text).
#include <gtest/gtest.h>

#include <string>

#include "include/plyra/units.h"
#include "os/ntstatus.h"
#include "policies/support/status_text.h"

namespace {

// Checks temperature formatting and bounded appending by comparing whole strings and statuses. The
// cases are tenths of a kelvin around kKelvinZero (2732, since 0 K prints as -273.2), and each
// goes through both the text and the whole-degree function. Whole degrees truncate toward zero, so
// -15.5 gives -15 and -0.5 gives 0, which is why the text has to carry the sign separately.
struct CelsiusCase {
    const char* what;
    uint32_t tenthsKelvin;
    uint32_t width;
    std::u16string text;
    int32_t whole;
};

TEST(StatusTextTest, DegreesCelsius) {
    const CelsiusCase cases[] = {
        {"0.0", kKelvinZero, 3, u"  0.0", 0},
        {"45.5", kKelvinZero + 455, 3, u" 45.5", 45},
        {"100.0 fills the width", kKelvinZero + 1000, 3, u"100.0", 100},
        {"wider than the width", kKelvinZero + 12345, 3, u"1234.5", 1234},
        {"-0.5 keeps its sign", kKelvinZero - 5, 3, u" -0.5", 0},
        {"-15.5", kKelvinZero - 155, 3, u"-15.5", -15},
        {"0 K", 0, 3, u"-273.2", -273},
        {"absent reads 0.0", kNone, 3, u"  0.0", 0},
        {"the largest reading", 0xFFFFFFFE, 1, u"429496456.2", 429496456},
        {"no width", kKelvinZero + 7, 0, u"0.7", 0},
    };
    for (const CelsiusCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(std::u16string(SupportTenthsCelsiusText(c.tenthsKelvin, c.width).text), c.text);
        EXPECT_EQ(SupportWholeCelsius(c.tenthsKelvin), c.whole);
    }
}

// The constructor takes bytes, so 8 WCHARs are passed as 16. "ab" plus "FALSE" uses seven and
// leaves room only for the terminator, so the next non-empty piece must fail without disturbing
// what is already there.
TEST(StatusTextTest, FirstPieceThatDoesNotFitEndsTheText) {
    WCHAR buffer[8];
    SupportStatusText text(buffer, sizeof buffer);
    text.Append(u"ab%s", SupportFlagText(0));
    EXPECT_EQ(text.Status(), STATUS_SUCCESS) << "seven characters and the terminator fill the buffer";
    EXPECT_EQ(std::u16string(buffer), u"abFALSE");
    text.Append(u"%s", SupportFlagText(1));
    EXPECT_EQ(text.Status(), STATUS_BUFFER_OVERFLOW);
    text.Append(u"x");
    EXPECT_EQ(text.Status(), STATUS_BUFFER_OVERFLOW) << "the first failure stays the text's status";
    EXPECT_EQ(std::u16string(buffer), u"abFALSE") << "the text stays terminated and nothing more is written";
}

}  // namespace
