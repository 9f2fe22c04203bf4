// The processor check's pure rules: a brand pattern anywhere in the brand string with "." as the
// one-character wildcard, and the supported processors' patterns against real brand strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "policies/support/support_processor.h"
#include "tests/policies/case_name.h"

namespace {

// Feeds brand strings to the pattern matcher and the processor check through a zero-filled
// platform record, because both take the record and not a string. The copy stops one byte short of
// the field, so the brand stays null-terminated and a longer one is cut. One table tries the
// matching rules with its own patterns, the other tries whole brands against the built-in
// patterns, and a last test measures those patterns.
PlatformInformation WithBrand(const std::string& brand) {
    PlatformInformation platform{};
    std::memcpy(platform.brand, brand.data(), std::min(brand.size(), sizeof platform.brand - 1));
    return platform;
}

struct PatternCase {
    const char* what;
    const char* brand;
    const char* pattern;
    bool matches;
};

class BrandPatternTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(BrandPatternTest, Matches) {
    const PatternCase& c = GetParam();
    EXPECT_EQ(SupportBrandPatternMatch(WithBrand(c.brand), c.pattern), c.matches);
}

// In "aabcd" the attempt at offset 0 fails on the second "a", and the one at offset 1 matches
// "abcd" with "." taking "c", so the search must restart one character further on. An empty
// pattern matches nothing, although an empty string is found in any text. The last case ends on
// the final character, so the last possible start, offset 41, must be tried too.
INSTANTIATE_TEST_SUITE_P(
    Rules, BrandPatternTest,
    ::testing::Values(PatternCase{"wildcard inside the brand", "xxabcdyy", "ab.d", true},
                      PatternCase{"wildcard after a partial match", "aabcd", "ab.d", true},
                      PatternCase{"swapped characters", "xxacbd", "ab.d", false},
                      PatternCase{"case matters", "Vexlo(R) Processor Model 42", "model 4.", false},
                      PatternCase{"pattern longer than the brand", "Model", "Model 4. ", false},
                      PatternCase{"empty pattern", "Model 42", "", false},
                      PatternCase{"empty brand", "", "Model 4. ", false},
                      PatternCase{"full 47-character brand", "Vexlo(R) Processor Model 42 @ 2.40GHz -- abcdef",
                                  "abcdef", true}),
    plyra::testing::CaseName<PatternCase>);

struct BrandCase {
    const char* what;
    const char* brand;
    bool supported;
};

class ProcessorCheckTest : public ::testing::TestWithParam<BrandCase> {};

TEST_P(ProcessorCheckTest, SupportedBrands) {
    EXPECT_EQ(SupportProcessorCheck(WithBrand(GetParam().brand)), GetParam().supported);
}

// A pattern such as "Model 4. " takes 40 and 42 but needs a blank after the second digit, which is
// how 420 is kept out.
INSTANTIATE_TEST_SUITE_P(
    Brands, ProcessorCheckTest,
    ::testing::Values(BrandCase{"the default Machine's processor", "Vexlo(R) Processor Model 42 @ 2.40GHz", true},
                      BrandCase{"model 40", "Vexlo(R) Processor Model 40 @ 1.80GHz", true},
                      BrandCase{"model 57", "Vexlo(R) Processor Model 57 @ 3.10GHz", true},
                      BrandCase{"model 69", "Vexlo(R) Processor Model 69 @ 3.60GHz", true},
                      BrandCase{"model 31", "Vexlo(R) Processor Model 31 @ 1.60GHz", false},
                      BrandCase{"model 70", "Vexlo(R) Processor Model 70 @ 3.90GHz", false},
                      BrandCase{"three-digit model 420", "Vexlo(R) Processor Model 420 @ 2.40GHz", false},
                      BrandCase{"another maker's brand", "Other Corp CPU 4200 @ 2.40GHz", false},
                      BrandCase{"no brand", "", false}),
    plyra::testing::CaseName<BrandCase>);

TEST(ProcessorCheckTest, PatternsAreEightOrNineCharacters) {
    // Checked while compiling: the count constant must agree with the array's real number of
    // elements.
    static_assert(sizeof kSupportProcessorBrandPatterns / sizeof kSupportProcessorBrandPatterns[0] ==
                  kSupportProcessorBrandPatternCount);
    for (const char* pattern : kSupportProcessorBrandPatterns) {
        // The length leaves out the terminator but counts a trailing blank, so "Model 4. " has
        // nine characters.
        const size_t length = std::strlen(pattern);
        EXPECT_TRUE(length == 8 || length == 9) << pattern;
    }
}

}  // namespace
