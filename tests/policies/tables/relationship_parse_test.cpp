// Parsing of _TRT and _ART outputs against an ETRM table, the dropping of inactive TRT entries and
// the TRT sort.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "os/ntstatus.h"
#include "tests/machine_fixture.h"
#include "tests/policies/tables/table_test_support.h"

namespace plyra::testing {
namespace {

// Encodes firmware packages built in memory as evaluation output, hands them to ParseTrt and
// ParseArt, and checks the resulting table or the refusal status. SetUp parses the platform ETRM
// table first, because relationship paths are resolved to indices in it: the processor is entry 0,
// SEN1 is entries 1 and 2, the fan is 3 and SEN2 is 4. The refusal tests mainly alter a copy of a
// valid package, so that a status can be traced to a single change. The sort test works on a
// parsed TRT table and writes participants straight into its entries, since no object exists here
// to bind them.
class RelationshipParseTest : public MachineTest {
protected:
    void SetUp() override {
        etrmParsed = ParseEtrm(Encode(PlatformEtrm()));
        ASSERT_EQ(etrmParsed.status, STATUS_SUCCESS);
        etrm.table = etrmParsed.table();
    }

    // Replaces element k of a package value.
    static os::AcpiValue With(os::AcpiValue package, size_t k, os::AcpiValue element) {
        // The package came in by value, so the caller's value stays intact and can serve several
        // cases. A value that is no package, or an index past its end, throws instead of building
        // a wrong input.
        std::get<os::AcpiPackage>(package.value).at(k) = std::move(element);
        return package;
    }
    // Cuts elements off the end of a copy. The count must not exceed the package's size, as the
    // subtraction is unsigned.
    static os::AcpiValue Without(os::AcpiValue package, size_t elements) {
        auto& list = std::get<os::AcpiPackage>(package.value);
        list.resize(list.size() - elements);
        return package;
    }

    Parsed<EtrmTable> etrmParsed;
    EtrmTableHolder etrm{};
    // 5 + 65 = 70 characters, more than an entry's path field keeps; the tests expect the first 63
    // and a terminator.
    const std::string longPath = "\\_SB." + std::string(65, 'L');
};

TEST_F(RelationshipParseTest, TrtKeepsPathsMatchesAndIntegers) {
    auto parsed = ParseTrt(Encode({
                               TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 50, 7),
                               TrtValue("\\", "\\_SB.NONE", 20, 10),  // a one-character path first
                               TrtValue(longPath, "\\_SB.SEN2", 15, 5),
                           }),
                           &etrm);
    ASSERT_EQ(parsed.status, STATUS_SUCCESS);
    const TrtTable* table = parsed.table();
    ASSERT_EQ(table->count, 3u);
    EXPECT_EQ(table->size, TrtTableBytes(3));
    const TrtEntry* e = TrtTableEntries(table);
    EXPECT_STREQ(e[0].sourcePath, "\\_SB.PCI0.PRC0");
    EXPECT_STREQ(e[0].targetPath, "\\_SB.SEN1");
    // Match counts tell how many leading slots of the index arrays are filled. SEN1 stands behind
    // two ETRM entries, so one path yields the indices 1 and 2.
    EXPECT_EQ(e[0].sourceMatchCount, 1u);
    EXPECT_EQ(e[0].sourceEtrmIndices[0], 0u);
    EXPECT_EQ(e[0].targetMatchCount, 2u);
    EXPECT_EQ(e[0].targetEtrmIndices[0], 1u);
    EXPECT_EQ(e[0].targetEtrmIndices[1], 2u);
    // Parsing resolves paths to ETRM indices only. Participants stay kNone until something binds
    // them.
    EXPECT_EQ(e[0].sourceParticipant, kNone);
    EXPECT_EQ(e[0].targetParticipant, kNone);
    EXPECT_EQ(e[0].influence, 30u);
    EXPECT_EQ(e[0].samplingPeriod, 50u);
    // The reserved integers are package elements 4 to 7. Checking the first and the last shows
    // that the parser walked to the end of the package.
    EXPECT_EQ(e[0].reserved[0], 7u);
    EXPECT_EQ(e[0].reserved[3], 10u);
    // With its terminator this path is two bytes long. The target and the integers behind it must
    // still be found, which the influence and sampling period below confirm.
    EXPECT_STREQ(e[1].sourcePath, "\\");
    EXPECT_EQ(e[1].sourceMatchCount, 0u);
    EXPECT_EQ(e[1].targetMatchCount, 0u);
    EXPECT_EQ(e[1].influence, 20u);
    EXPECT_EQ(e[1].samplingPeriod, 10u);
    EXPECT_EQ(std::string(e[2].sourcePath), longPath.substr(0, 63));
    EXPECT_EQ(e[2].targetEtrmIndices[0], 4u);

    // Without an ETRM table nothing resolves, and that is no error.
    auto unresolved = ParseTrt(Encode({TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 50)}), nullptr);
    ASSERT_EQ(unresolved.status, STATUS_SUCCESS);
    EXPECT_EQ(TrtTableEntries(unresolved.table())[0].targetMatchCount, 0u);
}

TEST_F(RelationshipParseTest, TrtDropsEntriesWithoutInfluenceOrSamplingPeriodKeepingOrder) {
    auto parsed = ParseTrt(Encode({
                               TrtValue("\\_SB.A", "\\_SB.B", 0, 40),
                               TrtValue("\\_SB.A", "\\_SB.B", 30, 0),
                               TrtValue("\\_SB.A", "\\_SB.B", 50, 10),
                               TrtValue("\\_SB.A", "\\_SB.B", 0, 0),
                               TrtValue("\\_SB.A", "\\_SB.B", 10, 20),
                               TrtValue("\\_SB.A", "\\_SB.B", 0, 20),
                           }),
                           &etrm);
    ASSERT_EQ(parsed.status, STATUS_SUCCESS);
    const TrtTable* table = parsed.table();
    // The size still covers the six entries of the package, while the count covers the two that
    // were kept. Code that walks the table must therefore go by count.
    EXPECT_EQ(table->size, TrtTableBytes(6));
    ASSERT_EQ(table->count, 2u);
    const TrtEntry* e = TrtTableEntries(table);
    // The third and fifth input entries, the only ones with both values nonzero, move up to slots
    // 0 and 1.
    EXPECT_EQ(e[0].influence, 50u);
    EXPECT_EQ(e[1].influence, 10u);
    EXPECT_EQ(e[1].samplingPeriod, 20u);
    // Slots 2 to 5 are left over by the move. No stale copy of a moved entry may remain there.
    const auto* freed = reinterpret_cast<const uint8_t*>(&e[2]);
    for (size_t i = 0; i < 4 * sizeof(TrtEntry); ++i) {
        ASSERT_EQ(freed[i], 0) << "freed slots are zeroed";
    }

    // Dropping every entry is no error: the result is an empty table that keeps its size for two.
    auto none = ParseTrt(Encode({TrtValue("\\_SB.A", "\\_SB.B", 0, 40), TrtValue("\\_SB.A", "\\_SB.B", 0, 1)}), &etrm);
    ASSERT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.table()->count, 0u);
    EXPECT_EQ(none.table()->size, TrtTableBytes(2));
}

TEST_F(RelationshipParseTest, TrtRefusals) {
    const os::AcpiValue good = TrtValue("\\_SB.PCI0.PRC0", "\\_SB.SEN1", 30, 50);
    // The path \_SB is only a prefix of the paths in the good entry, and it still counts as a
    // match for them. ParseEtrm itself accepts the four equal paths; it is the relationship lookup
    // that fails.
    auto fourMatches = ParseEtrm(Encode({EtrmValue("\\_SB", "", 6, ""), EtrmValue("\\_SB", "", 6, ""),
                                         EtrmValue("\\_SB", "", 6, ""), EtrmValue("\\_SB", "", 6, "")}));
    ASSERT_EQ(fourMatches.status, STATUS_SUCCESS);
    EtrmTableHolder fourHolder{fourMatches.table()};
    Bytes pastPackage = Encode({good});
    // The offset is 12 bytes of output header, 4 bytes of the package's own type and length, and 2
    // bytes of the string's type: 18. A length of 200 reaches beyond the package.
    PutU16(pastPackage, 12 + 4 + 2, 200);  // the source path's data length

    struct Case {
        const char* name;
        Bytes output;
        const EtrmTableHolder* etrm;
        // Broken structure, a wrong path type or a failed lookup gives STATUS_DATA_ERROR; an
        // integer field of the wrong type or width gives STATUS_INVALID_PARAMETER. In the
        // long-package case the source alone takes 4 + 61 = 65 bytes, more than eight elements of
        // eight bytes, so the length looks sufficient although only five elements are left.
        NTSTATUS expected;
    } cases[] = {
        {"element not a package", Encode({good, os::AcpiValue(1)}), &etrm, STATUS_DATA_ERROR},
        {"package below 64 bytes", Encode({Without(good, 1)}), &etrm, STATUS_DATA_ERROR},
        {"source not a string", Encode({With(good, 0, 5)}), &etrm, STATUS_DATA_ERROR},
        {"target not a string", Encode({With(good, 1, os::AcpiValue::Buffer{1, 2, 3, 4})}), &etrm,
         STATUS_DATA_ERROR},
        {"path with four ETRM entries", Encode({good}), &fourHolder, STATUS_DATA_ERROR},
        {"sub-element past the package", pastPackage, &etrm, STATUS_DATA_ERROR},
        {"integers run out inside a long package", Encode({Without(With(good, 0, std::string(60, 'S')), 3)}), &etrm,
         STATUS_DATA_ERROR},
        {"influence not an integer", Encode({With(good, 2, "30")}), &etrm, STATUS_INVALID_PARAMETER},
        {"sampling period a package", Encode({With(good, 3, os::AcpiPackage{1})}), &etrm, STATUS_INVALID_PARAMETER},
        {"reserved 4 not an integer", Encode({good, With(good, 7, "x")}), &etrm, STATUS_INVALID_PARAMETER},
        {"integer shorter than four bytes",
         RawOutput({RawPackage({RawString("\\_SB.A"), RawString("\\_SB.B"), RawInteger(1), RawInteger(1),
                                RawInteger(0), RawInteger(0), RawInteger(0), RawInteger(0, 3)})}),
         &etrm, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTrt(c.output, c.etrm).status, c.expected) << c.name;
    }
}

TEST_F(RelationshipParseTest, TrtSortOrdersByTargetThenInfluenceHighestFirst) {
    auto parsed = ParseTrt(Encode({TrtValue("\\_SB.A", "\\_SB.B", 30, 1), TrtValue("\\_SB.A", "\\_SB.B", 50, 1),
                                   TrtValue("\\_SB.A", "\\_SB.B", 10, 1)}),
                           &etrm);
    ASSERT_EQ(parsed.status, STATUS_SUCCESS);
    // Nothing is bound yet, so all targets are equal and influence alone decides the order.
    TrtTableSort(parsed.table());
    const TrtEntry* e = TrtTableEntries(parsed.table());
    EXPECT_EQ(e[0].influence, 50u);
    EXPECT_EQ(e[1].influence, 30u);
    EXPECT_EQ(e[2].influence, 10u);

    struct Key {
        uint32_t target;
        uint32_t influence;
    };
    // Targets repeat and are mixed with unbound ones, so both sort keys are needed to reach the
    // expected order.
    const Key keys[] = {{2, 10}, {kNone, 5}, {7, 20}, {2, 40}, {7, 30}, {kNone, 6}};
    os::AcpiPackage entries;
    for (const auto& key : keys) {
        entries.push_back(TrtValue("\\_SB.A", "\\_SB.B", key.influence, 1));
    }
    auto bound = ParseTrt(Encode(entries), &etrm);
    ASSERT_EQ(bound.status, STATUS_SUCCESS);
    TrtEntry* b = TrtTableEntries(bound.table());
    for (size_t i = 0; i < std::size(keys); ++i) {
        // The paths are identical in all entries; only these numbers can tell the targets apart.
        b[i].targetParticipant = keys[i].target;
    }
    TrtTableSort(bound.table());
    // Both keys descend. kNone compares above the real participants, so unbound entries come
    // first; then 7 precedes 2, and within target 7 influence 30 precedes 20.
    const Key expected[] = {{kNone, 6}, {kNone, 5}, {7, 30}, {7, 20}, {2, 40}, {2, 10}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(b[i].targetParticipant, expected[i].target) << i;
        EXPECT_EQ(b[i].influence, expected[i].influence) << i;
    }
}

TEST_F(RelationshipParseTest, ArtKeepsRevisionPathsWeightAndSpeeds) {
    auto parsed = ParseArt(Encode({os::AcpiValue(0), ArtValue("\\_SB.FAN0", "\\_SB.PCI0.PRC0", 100, 100),
                                   ArtValue("\\", "\\_SB.SEN1", 7, 60), ArtValue(longPath, "\\_SB.NONE", 1)}),
                           &etrm);
    ASSERT_EQ(parsed.status, STATUS_SUCCESS);
    const ArtTable* table = parsed.table();
    // The revision is the package's first element and is not counted as an entry.
    EXPECT_EQ(table->revision, 0u);
    ASSERT_EQ(table->count, 3u);
    EXPECT_EQ(table->size, ArtTableBytes(3));
    const ArtEntry* e = ArtTableEntries(table);
    EXPECT_STREQ(e[0].sourcePath, "\\_SB.FAN0");
    EXPECT_EQ(e[0].sourceMatchCount, 1u);
    EXPECT_EQ(e[0].sourceEtrmIndices[0], 3u);
    EXPECT_EQ(e[0].targetMatchCount, 1u);
    EXPECT_EQ(e[0].targetEtrmIndices[0], 0u);
    EXPECT_EQ(e[0].sourceParticipant, kNone);
    EXPECT_EQ(e[0].targetParticipant, kNone);
    EXPECT_EQ(e[0].weight, 100u);
    EXPECT_EQ(e[0].fanSpeed[0], 100u);
    // The speeds step down by 10 from the helper's last argument: 100 - 4 * 10 = 60 here, and 60 -
    // 10 = 50 in the next entry. The tenth holds kArtNoSpeed, which is kept as a value and not
    // refused.
    EXPECT_EQ(e[0].fanSpeed[4], 60u);
    EXPECT_EQ(e[0].fanSpeed[9], kArtNoSpeed);
    EXPECT_STREQ(e[1].sourcePath, "\\");
    EXPECT_EQ(e[1].sourceMatchCount, 0u);
    EXPECT_EQ(e[1].targetMatchCount, 2u);
    EXPECT_EQ(e[1].weight, 7u);
    EXPECT_EQ(e[1].fanSpeed[1], 50u);
    EXPECT_EQ(std::string(e[2].sourcePath), longPath.substr(0, 63));
    // As with TRT, a path that matches no ETRM entry leaves a count of zero and the entry stays.
    EXPECT_EQ(e[2].targetMatchCount, 0u);
}

TEST_F(RelationshipParseTest, ArtRefusals) {
    const os::AcpiValue good = ArtValue("\\_SB.FAN0", "\\_SB.PCI0.PRC0", 100);
    struct Case {
        const char* name;
        Bytes output;
        // Unlike TRT, an entry is refused when its source and target resolve to a common ETRM
        // entry; for SEN1 against itself both sides hold indices 1 and 2. AC9 is element 12, after
        // two paths, the weight and nine other speeds, so the check must reach the last element.
        NTSTATUS expected;
    } cases[] = {
        {"only the revision", Encode({os::AcpiValue(0)}), STATUS_DATA_ERROR},
        {"revision 1", Encode({os::AcpiValue(1), good}), STATUS_DATA_ERROR},
        {"revision not an integer", Encode({"0", good}), STATUS_DATA_ERROR},
        {"revision a package", Encode({os::AcpiPackage{0}, good}), STATUS_DATA_ERROR},
        {"element not a package", Encode({os::AcpiValue(0), good, os::AcpiValue(3)}), STATUS_DATA_ERROR},
        {"package below 104 bytes", Encode({os::AcpiValue(0), Without(good, 1)}), STATUS_DATA_ERROR},
        {"source a buffer", Encode({os::AcpiValue(0), With(good, 0, os::AcpiValue::Buffer{})}), STATUS_DATA_ERROR},
        {"target not a string", Encode({os::AcpiValue(0), With(good, 1, 4)}), STATUS_DATA_ERROR},
        {"source and target the same entry", Encode({os::AcpiValue(0), ArtValue("\\_SB.FAN0", "\\_SB.FAN0", 1)}),
         STATUS_DATA_ERROR},
        {"source and target share one of two entries",
         Encode({os::AcpiValue(0), good, ArtValue("\\_SB.SEN1", "\\_SB.SEN1", 1)}), STATUS_DATA_ERROR},
        {"weight not an integer", Encode({os::AcpiValue(0), With(good, 2, "w")}), STATUS_INVALID_PARAMETER},
        {"AC9 not an integer", Encode({os::AcpiValue(0), good, With(good, 12, "x")}), STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseArt(c.output, &etrm).status, c.expected) << c.name;
    }
    // A path with more than three ETRM entries fails its lookup.
    auto wide = ParseEtrm(Encode({EtrmValue("\\_SB", "", 6, ""), EtrmValue("\\_SB", "", 6, ""),
                                  EtrmValue("\\_SB", "", 6, ""), EtrmValue("\\_SB", "", 6, "")}));
    // The ETRM table must parse, or the refusal below would not come from the ART lookup.
    ASSERT_EQ(wide.status, STATUS_SUCCESS);
    EtrmTableHolder wideHolder{wide.table()};
    EXPECT_EQ(ParseArt(Encode({os::AcpiValue(0), good}), &wideHolder).status, STATUS_DATA_ERROR);
}

}  // namespace
}  // namespace plyra::testing
