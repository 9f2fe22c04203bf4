// Parsing of ETRM's evaluation output and the two lookups (path and device identity).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "os/ntstatus.h"
#include "tests/machine_fixture.h"
#include "tests/policies/tables/table_test_support.h"

namespace plyra::testing {
namespace {

using EtrmParseTest = MachineTest;

// Encodes device tables as ACPI evaluation output, parses them, checks the resulting entries and
// then searches them by path and by device identity. Valid input mostly comes from Encode, while
// the Raw helpers assemble an output argument by argument so that one type, length or count can be
// made wrong. The lookups take a holder that points at the parsed table, so the lookup fixture
// keeps the parse result as a member beside it.
TEST_F(EtrmParseTest, KeepsEveryFieldOfTheMachinesEncodingIncludingShortStrings) {
    const std::string longPath = "\\_SB." + std::string(65, 'P');  // 70 characters
    os::AcpiPackage etrm{
        EtrmValue("\\_SB.PCI0.GFX0", "", 0, "0x00030000"),  // a short string before the type code
        EtrmValue("\\", "A", 6, "7"),                        // one-character strings everywhere
        EtrmValue(longPath, "ABCDEFGHIJKLMNOPQRST", 5, std::string(70, 'Q')),
    };
    Bytes output = Encode(etrm);
    auto parsed = ParseEtrm(output);
    ASSERT_EQ(parsed.status, STATUS_SUCCESS);
    const EtrmTable* table = parsed.table();
    EXPECT_EQ(table->count, 3u);
    EXPECT_EQ(table->size, EtrmTableBytes(3));
    const EtrmEntry* e = EtrmTableEntries(table);
    EXPECT_STREQ(e[0].devicePath, "\\_SB.PCI0.GFX0");
    EXPECT_STREQ(e[0].identity, "");
    EXPECT_EQ(e[0].typeCode, 0);
    EXPECT_STREQ(e[0].qualifier, "0x00030000");
    EXPECT_STREQ(e[1].devicePath, "\\");
    EXPECT_STREQ(e[1].identity, "A");
    EXPECT_EQ(e[1].typeCode, 6);
    EXPECT_STREQ(e[1].qualifier, "7");
    // Overlong strings are cut, not refused: 70 characters become 63 for the path and the
    // qualifier, and 20 become 15 for the identity.
    EXPECT_EQ(std::string(e[2].devicePath), longPath.substr(0, 63));
    EXPECT_EQ(std::string(e[2].identity), "ABCDEFGHIJKLMNO");
    EXPECT_EQ(e[2].typeCode, 5);
    EXPECT_EQ(std::string(e[2].qualifier), std::string(63, 'Q'));
}

TEST_F(EtrmParseTest, AcceptsEveryTypeCodeFromZeroToSixAndWideIntegers) {
    for (uint32_t type = 0; type <= 6; ++type) {
        auto parsed = ParseEtrm(Encode({EtrmValue("\\_SB.DEV0", "ID", type, "0")}));
        ASSERT_EQ(parsed.status, STATUS_SUCCESS) << type;
        EXPECT_EQ(EtrmTableEntries(parsed.table())[0].typeCode, static_cast<int32_t>(type));
    }
    // A 64-bit integer: its low 32 bits are the type code.
    Bytes output = RawOutput({RawPackage(
        {RawString("\\_SB.DEV0"), RawString("ID"), RawInteger(0xFFFFFFFF00000006ull, 8), RawString("12345678")})});
    auto parsed = ParseEtrm(output);
    ASSERT_EQ(parsed.status, STATUS_SUCCESS);
    // The upper half is all ones, so a range check on the full 64 bits would refuse this value;
    // only the low half, 6, may count.
    EXPECT_EQ(EtrmTableEntries(parsed.table())[0].typeCode, 6);
}

TEST_F(EtrmParseTest, RefusesMalformedOutputWithDataError) {
    const Bytes path = RawString("\\_SB.DEVICE0");
    const Bytes id = RawString("1234_00AB");
    const Bytes type = RawInteger(0);
    const Bytes qualifier = RawString("0x00118000");
    Bytes good = RawOutput({RawPackage({path, id, type, qualifier})});
    // The unchanged output has to parse, or the refusals below would prove nothing about the
    // single thing each copy changes.
    ASSERT_EQ(ParseEtrm(good).status, STATUS_SUCCESS);

    Bytes qualifierPastPackage = good;
    // The qualifier is the last sub-element: its data length (at 12 + 4 + 3 arguments + 2) runs on.
    size_t qualifierAt = 12 + 4 + path.size() + id.size() + type.size();
    PutU16(qualifierPastPackage, qualifierAt + 2, 40);
    Bytes packagePastBuffer = good;
    // Offset 14 is the package's data length: 12 header bytes plus 2 for its type. Its data starts
    // at offset 16, so a length equal to the whole buffer ends 16 bytes beyond it.
    PutU16(packagePastBuffer, 14, static_cast<uint16_t>(good.size()));
    Bytes pathPastPackage = RawOutput({RawPackage({path, id, type, qualifier})});
    // Offset 18 is the path's data length: 12 header bytes, 4 for the package argument and 2 for
    // the path's own type.
    PutU16(pathPastPackage, 18, 0xFFFF);

    // Structure is checked before content is used, and every defect ends in the same status. Type
    // code -1 is refused like 7, whether it is read as below 0 or as far above 6.
    struct Case {
        const char* name;
        Bytes output;
    } cases[] = {
        {"wrong signature", RawOutput({RawPackage({path, id, type, qualifier})}, 0x426F6542)},
        {"zero elements", RawOutput({})},
        {"header cut short", Bytes(good.begin(), good.begin() + 11)},
        {"element not a package", RawOutput({RawString(std::string(40, 'x'))})},
        {"package below 32 bytes", RawOutput({RawPackage({RawString("\\A"), RawString("B"), type})})},
        {"path not a string", RawOutput({RawPackage({type, id, type, qualifier})})},
        {"path without data", RawOutput({RawPackage({RawArgument(1, {}), id, type, qualifier})})},
        {"identity not a string", RawOutput({RawPackage({path, type, type, qualifier})})},
        {"type code not an integer", RawOutput({RawPackage({path, id, RawString("0"), qualifier})})},
        {"type code shorter than four bytes", RawOutput({RawPackage({path, id, RawInteger(0, 2), qualifier})})},
        {"type code 7", RawOutput({RawPackage({path, id, RawInteger(7), qualifier})})},
        {"type code -1", RawOutput({RawPackage({path, id, RawInteger(0xFFFFFFFF), qualifier})})},
        {"qualifier missing", RawOutput({RawPackage({RawString(std::string(27, 'P')), id, type})})},
        {"qualifier not a string", RawOutput({RawPackage({path, id, type, type, RawInteger(0)})})},
        {"second element bad", RawOutput({RawPackage({path, id, type, qualifier}), RawInteger(1)})},
        {"more elements than the buffer holds", [&] {
             Bytes b = good;
             // Offset 8 holds the element count. A count this large can wrap a 32-bit product with
             // an element size: times 16 it gives 0.
             PutU32(b, 8, 0x10000000);
             return b;
         }()},
        {"count beyond the elements present", [&] {
             Bytes b = good;
             // One element is present, so the second would begin exactly where the buffer ends.
             PutU32(b, 8, 2);
             return b;
         }()},
        {"sub-element past the package", qualifierPastPackage},
        {"sub-element past the buffer", pathPastPackage},
        {"package past the buffer", packagePastBuffer},
        {"buffer cut inside the package", Bytes(good.begin(), good.end() - 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseEtrm(c.output).status, STATUS_DATA_ERROR) << c.name;
    }
}

// The order of the entries is part of these tests, because lookups answer with indices and the
// identity lookup takes the first match. Entries 0 and 1 share their PCI ids, so entry 1, which
// accepts any class, is reached only when entry 0's class differs.
class EtrmLookupTest : public MachineTest {
protected:
    void SetUp() override {
        parsed = ParseEtrm(Encode({
            EtrmValue("\\_SB.PCI0", "1234_00AB", 0, "0x00110080"),   // 0: PCI, a parent path
            EtrmValue("\\_SB.PCI0.DEV1", "1234_00AB", 0, ""),        // 1: PCI, any class
            EtrmValue("\\_SB.SEN1", "VXL0003", 6, " +42abc"),        // 2: ACPI uid 42
            EtrmValue("\\_SB.SEN1", "", 6, "0x1"),                   // 3: ACPI any hid, uid 0
            EtrmValue("\\_SB.SEN2", "VXL0003", 1, "42"),             // 4..8: type codes 1 to 5
            EtrmValue("\\_SB.SEN2", "VXL0003", 2, "42"),
            EtrmValue("\\_SB.SEN2", "1234_00AB", 3, "0x00110080"),
            EtrmValue("\\_SB.SEN2", "1234_00AB", 4, ""),
            EtrmValue("\\_SB.SEN2", "", 5, ""),
            EtrmValue("\\_SB.SEN3", "VXL0003X", 6, "-1"),            // 9: ACPI uid 0xFFFFFFFF
        }));
        ASSERT_EQ(parsed.status, STATUS_SUCCESS);
        holder.table = parsed.table();
    }

    // Vendor 0x1234 and device 0x00AB correspond to the text "1234_00AB". Class bytes 0x11 and
    // 0x80 correspond to "0x00110080": the first is in bits 16 to 23, the second in bits 0 to 7.
    static DeviceIdentity Pci(uint16_t vendor, uint16_t device, uint8_t class1, uint8_t class2) {
        DeviceIdentity identity{};
        identity.kind = kIdentityPci;
        identity.pci.vendorId = vendor;
        identity.pci.deviceId = device;
        identity.pci.classByte1 = class1;
        identity.pci.classByte2 = class2;
        return identity;
    }
    static DeviceIdentity Acpi(const char* hid, uint32_t uid) {
        DeviceIdentity identity{};
        identity.kind = kIdentityAcpi;
        // At most eight characters are copied and no terminator; a shorter id is ended by the
        // zeros already there.
        std::memcpy(identity.acpi.hardwareId, hid, std::min<size_t>(std::strlen(hid), 8));
        identity.acpi.uniqueId = uid;
        return identity;
    }
    std::vector<uint32_t> Find(const char* path, uint32_t capacity, NTSTATUS expected = STATUS_SUCCESS) {
        // One element more than the stated capacity holds a marker that a write past the end would
        // change. It also keeps the array pointer non-null for capacity 0, since a null array is
        // refused.
        std::vector<uint32_t> indices(capacity + 1, 0xEEEEEEEE);
        // The count works both ways: room in the array on entry, number of matches on success.
        uint32_t count = capacity;
        EXPECT_EQ(EtrmTableFindEntriesByPath(&holder, path, &count, indices.data()), expected) << path;
        if (expected != STATUS_SUCCESS) {
            EXPECT_EQ(count, capacity) << "the count is not updated on failure";
            return {};
        }
        EXPECT_EQ(indices[count], 0xEEEEEEEE) << "nothing written past the matches";
        return std::vector<uint32_t>(indices.begin(), indices.begin() + count);
    }

    Parsed<EtrmTable> parsed;
    EtrmTableHolder holder{};
};

TEST_F(EtrmLookupTest, FindsEveryEntryWhosePathLeadsTheGivenPath) {
    EXPECT_EQ(Find("\\_SB.PCI0.DEV1", 3), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(Find("\\_SB.PCI0", 3), (std::vector<uint32_t>{0}));
    EXPECT_EQ(Find("\\_SB.SEN1", 3), (std::vector<uint32_t>{2, 3}));
    // The entry's path must lead the given one and not the reverse: "SEN" is shorter than "SEN1",
    // so nothing matches.
    EXPECT_EQ(Find("\\_SB.SEN", 3), (std::vector<uint32_t>{}));
    EXPECT_EQ(Find("\\_SB.SEN2", 5), (std::vector<uint32_t>{4, 5, 6, 7, 8}));
    // Five entries match but four fit, so the call fails and does not report a partial list.
    Find("\\_SB.SEN2", 4, STATUS_INSUFFICIENT_RESOURCES);
    Find("\\_SB.SEN1", 1, STATUS_INSUFFICIENT_RESOURCES);
    // No room is needed when nothing matches, so capacity 0 succeeds.
    EXPECT_EQ(Find("\\_SB.NONE", 0), (std::vector<uint32_t>{}));

    uint32_t count = 3;
    uint32_t indices[3];
    EXPECT_EQ(EtrmTableFindEntriesByPath(&holder, "\\_SB.PCI0", nullptr, indices), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EtrmTableFindEntriesByPath(&holder, "\\_SB.PCI0", &count, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EtrmTableFindEntriesByPath(&holder, nullptr, &count, indices), STATUS_INVALID_PARAMETER);
    // An entry whose path is empty leads every path.
    auto empty = ParseEtrm(Encode({EtrmValue("", "X", 0, "")}));
    ASSERT_EQ(empty.status, STATUS_SUCCESS);
    EtrmTableHolder emptyHolder{empty.table()};
    // An empty path has no characters that could differ, so it matches whatever is asked.
    EXPECT_EQ(EtrmTableFindEntriesByPath(&emptyHolder, "\\_SB.ANY", &count, indices), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
}

TEST_F(EtrmLookupTest, MatchesPciAndAcpiIdentitiesOverTheEntrysLengths) {
    struct Case {
        const char* name;
        DeviceIdentity identity;
        uint32_t expected;
    } cases[] = {
        {"PCI ids and class", Pci(0x1234, 0x00AB, 0x11, 0x80), 0},
        {"PCI other class: the entry with an empty class", Pci(0x1234, 0x00AB, 0x03, 0x00), 1},
        {"PCI other device", Pci(0x1234, 0x00AC, 0x11, 0x80), kEtrmNoEntry},
        {"ACPI hid and uid read as a decimal after white space and sign", Acpi("VXL0003", 42), 2},
        {"ACPI empty hid matches any, 0x1 reads as 0", Acpi("OTHER", 0), 3},
        {"ACPI uid 1 is in no entry", Acpi("VXL0003", 1), kEtrmNoEntry},
        {"ACPI eight-character hid, negative uid", Acpi("VXL0003X", 0xFFFFFFFF), 9},
        {"ACPI shorter hid than the entry", Acpi("INT340", 42), kEtrmNoEntry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EtrmTableFindEntryByIdentity(&holder, &c.identity), c.expected) << c.name;
    }
    for (uint32_t kind : {2u, 3u, 0xFFFFFFFFu}) {
        // The ids and class would match entry 0, so the unknown kind alone causes the miss.
        DeviceIdentity identity = Pci(0x1234, 0x00AB, 0x11, 0x80);
        identity.kind = kind;
        EXPECT_EQ(EtrmTableFindEntryByIdentity(&holder, &identity), kEtrmNoEntry) << kind;
    }
    EXPECT_EQ(EtrmTableFindEntryByIdentity(nullptr, &cases[0].identity), kEtrmNoEntry);
    EXPECT_EQ(EtrmTableFindEntryByIdentity(&holder, nullptr), kEtrmNoEntry);
}

// In the fixture's table entries 0 and 2 would match these devices first. A table without type
// codes 0 and 6 leaves the code as the only reason for a miss, even where the texts are empty and
// would fit any device.
TEST_F(EtrmLookupTest, TypeCodesOneToFiveNeverMatch) {
    // Only entries 4 to 8 (type codes 1 to 5) carry these identities with matching texts.
    auto only = ParseEtrm(Encode({
        EtrmValue("\\_SB.A", "VXL0003", 1, "42"),
        EtrmValue("\\_SB.A", "1234_00AB", 2, "0x00110080"),
        EtrmValue("\\_SB.A", "", 3, ""),
        EtrmValue("\\_SB.A", "", 4, ""),
        EtrmValue("\\_SB.A", "", 5, ""),
    }));
    ASSERT_EQ(only.status, STATUS_SUCCESS);
    EtrmTableHolder onlyHolder{only.table()};
    DeviceIdentity pci = Pci(0x1234, 0x00AB, 0x11, 0x80);
    DeviceIdentity acpi = Acpi("VXL0003", 42);
    EXPECT_EQ(EtrmTableFindEntryByIdentity(&onlyHolder, &pci), kEtrmNoEntry);
    EXPECT_EQ(EtrmTableFindEntryByIdentity(&onlyHolder, &acpi), kEtrmNoEntry);
}

}  // namespace
}  // namespace plyra::testing
