// Integer methods and the _OSC negotiation, evaluated through the fake manager against the
// Machine's ACPI namespace (or canned output bytes).
#include <cstring>

#include "os/acpi.h"
#include "os/acpi_namespace.h"
#include "tests/os/acpi_test_buffers.h"
#include "tests/policies/support/support_test_fixture.h"

namespace plyra::testing {
namespace {

// Evaluates ACPI methods through the support object and checks both the bytes sent and the status
// made from the answer. SetUp creates the object, and a test then installs an answer, either as a
// method in the Machine's namespace or as raw bytes through the fake's hook. The fake records
// inputs and output sizes, so tests can also prove that no call was made. Live counts by pool tag
// show that the _OSC buffers are freed on success and on failure.
class SupportAcpiTest : public SupportTest {
protected:
    void SetUp() override { Create(); }

    // _OSC answering with the given buffer, recording the arguments it got.
    void OscAnswers(os::AcpiValue::Buffer answer) {
        // The answer is captured by value because the method runs after this helper has returned.
        // Setting _OSC again replaces the earlier method, which lets the table-driven tests call
        // this once per case.
        machine.acpi().set("_OSC", os::AcpiValue::Method([this, answer](const os::AcpiArguments& arguments) {
                               oscArguments = arguments;
                               return os::AcpiValue(answer);
                           }));
    }
    // Canned output bytes for every evaluation.
    void CannedOutput(Bytes output) {
        // This hook answers without consulting the namespace, so malformed headers can be
        // delivered that a real method result would not produce. The copy is limited to the
        // smaller of the two sizes, and a short answer leaves the rest of the caller's buffer
        // untouched.
        fake.acpi = [output](const Bytes&, uint8_t* out, uint32_t size) -> NTSTATUS {
            std::memcpy(out, output.data(), std::min<size_t>(size, output.size()));
            return STATUS_SUCCESS;
        };
    }

    // Holds the arguments of the latest _OSC evaluation; it stays empty until the method installed
    // by OscAnswers has run.
    os::AcpiArguments oscArguments;
};

// {97C68AE7-15FA-499C-B8C9-5DA81D606E0A}, the Critical policy's identity.
const Bytes kCriticalUuidBytes = {0xE7, 0x8A, 0xC6, 0x97, 0xFA, 0x15, 0x9C, 0x49,
                                  0xB8, 0xC9, 0x5D, 0xA8, 0x1D, 0x60, 0x6E, 0x0A};

TEST_F(SupportAcpiTest, IntegerMethod) {
    machine.acpi().set("SDBG", 1);
    uint32_t value = 0;
    EXPECT_EQ(SupportEvaluateIntegerMethod(support, "SDBG", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(fake.acpiInputs.size(), 1u);
    EXPECT_EQ(fake.acpiInputs[0], Concat({U32Bytes({ACPI_EVAL_INPUT_BUFFER_SIGNATURE}), Bytes{'S', 'D', 'B', 'G'}}));
    // Room for exactly one integer: 12 bytes of signature, length and count, then a 4-byte
    // argument header and 4 bytes of data.
    EXPECT_EQ(fake.acpiOutputSizes[0], 20u);

    machine.acpi().set("CLPM", 0x12345678);
    EXPECT_EQ(SupportEvaluateIntegerMethod(support, AcpiMethodName("CLPM"), &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);

    // The marker is set once and must survive all three failures below. The package fails for
    // size: three integers need 12 + 3 * 8 = 36 bytes, more than the 20 offered.
    value = 99;
    EXPECT_EQ(SupportEvaluateIntegerMethod(support, "NONE", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    machine.acpi().set("FAIL", os::AcpiFailure{STATUS_UNSUCCESSFUL});
    EXPECT_EQ(SupportEvaluateIntegerMethod(support, "FAIL", &value), STATUS_UNSUCCESSFUL);
    machine.acpi().set("PKGS", os::AcpiPackage{1, 2, 3});
    EXPECT_EQ(SupportEvaluateIntegerMethod(support, "PKGS", &value), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(value, 99u) << "a failing evaluation gives no value";
}

TEST_F(SupportAcpiTest, OscInputBytes) {
    // Two little-endian words, status 0 and granted 1. Granted equals the capabilities asked for,
    // so the evaluation succeeds and the test can look at the bytes.
    OscAnswers({0, 0, 0, 0, 1, 0, 0, 0});
    ASSERT_EQ(SupportEvaluateOsc(support, GUID_POLICY_CRITICAL, 1), STATUS_SUCCESS);
    ASSERT_EQ(fake.acpiInputs.size(), 1u);
    const Bytes expected = Concat({
        U32Bytes({ACPI_EVAL_INPUT_BUFFER_COMPLEX_SIGNATURE}), Bytes{'_', 'O', 'S', 'C'},
        U32Bytes({68, 4}),                                        // input size, argument count
        Bytes{2, 0, 16, 0}, kCriticalUuidBytes,                   // buffer: the UUID
        Bytes{0, 0, 4, 0}, U32Bytes({1}),                         // integer: revision 1
        Bytes{0, 0, 4, 0}, U32Bytes({2}),                         // integer: two capability words
        Bytes{2, 0, 8, 0}, U32Bytes({0, 1}),                      // buffer: words 0 and the capabilities
        Bytes{0, 0, 0, 0},                                        // the block's last four bytes
    });
    // The block adds up as 16 header bytes, 20 for the UUID, 8 for each integer, 12 for the
    // capability buffer and 4 at the end: 16 + 20 + 8 + 8 + 12 + 4 = 68. This guards the literal
    // 68 inside the expected bytes.
    ASSERT_EQ(expected.size(), 68u);
    EXPECT_EQ(fake.acpiInputs[0], expected);
    // One buffer of two words: 12 header bytes, 4 for the argument header and 8 of data.
    EXPECT_EQ(fake.acpiOutputSizes[0], 24u);

    // The ACPI driver decodes it into the four arguments.
    ASSERT_EQ(oscArguments.size(), 4u);
    EXPECT_EQ(std::get<os::AcpiValue::Buffer>(oscArguments[0].value), kCriticalUuidBytes);
    EXPECT_EQ(std::get<os::AcpiValue::Integer>(oscArguments[1].value), 1u);
    EXPECT_EQ(std::get<os::AcpiValue::Integer>(oscArguments[2].value), 2u);
    EXPECT_EQ(std::get<os::AcpiValue::Buffer>(oscArguments[3].value), U32Bytes({0, 1}));
    EXPECT_EQ(Live("IOSC"), 0u);
    EXPECT_EQ(Live("OOSC"), 0u);
}

// A status word with any of bits 1 to 3 set (mask 0xE) ends in success whatever was granted:
// status 0x8 with 0x7 granted passes although 0x5 was asked. Otherwise the granted word must equal
// the request, so status 0 with 0x1 granted fails.
TEST_F(SupportAcpiTest, OscStatusWordRules) {
    struct Case {
        const char* what;
        uint32_t statusWord;
        uint32_t granted;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"granted as asked", 0, 0x5, STATUS_SUCCESS},
        {"other capabilities", 0, 0x1, STATUS_UNSUCCESSFUL},
        {"firmware failure (0x2)", 0x2, 0x0, STATUS_SUCCESS},
        {"unknown UUID (0x4)", 0x4, 0x0, STATUS_SUCCESS},
        {"unknown revision (0x8)", 0x8, 0x7, STATUS_SUCCESS},
        {"bit 0 alone is no refusal", 0x1, 0x0, STATUS_UNSUCCESSFUL},
        {"bit 4 alone is no refusal", 0x10, 0x0, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OscAnswers(U32Bytes({c.statusWord, c.granted}));
        EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_ACTIVE, 0x5), c.expected);
    }
    EXPECT_EQ(Live("IOSC") + Live("OOSC"), 0u);
}

// The first half gets bad answers from the namespace, the second from edited raw output. A 12-byte
// buffer needs 12 + 4 + 12 = 28 bytes and overflows the 24 available, while a 4-byte one fits but
// lacks the second word.
TEST_F(SupportAcpiTest, OscMalformedOrFailedAnswers) {
    OscAnswers(U32Bytes({0}));
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_ACTIVE, 0), STATUS_DATA_ERROR) << "a 4-byte buffer";
    machine.acpi().set("_OSC", 0);
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_ACTIVE, 0), STATUS_DATA_ERROR) << "an integer";
    OscAnswers(Bytes(12, 0));
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_ACTIVE, 0), STATUS_BUFFER_OVERFLOW) << "does not fit 24 bytes";
    machine.acpi().remove("_OSC");
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_ACTIVE, 0), STATUS_OBJECT_NAME_NOT_FOUND);

    // Words 0 and 3 match the request for 3 made below, so a failing case can only come from its
    // edited field. The count is at byte 8, the argument type at 12 and the data length at 14.
    const Bytes good = Concat({U32Bytes({ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE, 24, 1}), Bytes{2, 0, 8, 0},
                               U32Bytes({0, 3})});
    struct Case {
        const char* what;
        Bytes output;
        NTSTATUS expected;
    };
    Bytes wrongSignature = good;
    wrongSignature[0] = 'X';
    Bytes noArguments = good;
    noArguments[8] = 0;
    Bytes sevenBytes = good;
    sevenBytes[14] = 7;
    Bytes longData = good;  // a data length beyond the buffer: only the two words are read
    longData[14] = 0xFF;
    longData[15] = 0xFF;
    const Case cases[] = {
        {"well formed", good, STATUS_SUCCESS},
        {"signature", wrongSignature, STATUS_DATA_ERROR},
        {"count 0", noArguments, STATUS_DATA_ERROR},
        {"data length 7", sevenBytes, STATUS_DATA_ERROR},
        {"data length 0xFFFF", longData, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CannedOutput(c.output);
        EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_ACTIVE, 3), c.expected);
    }
    EXPECT_EQ(Live("IOSC") + Live("OOSC"), 0u);
}

TEST_F(SupportAcpiTest, GenerationZeroEvaluatesOnlyThePassiveUuid) {
    // The generation is read when the object is created, so the one from SetUp must be replaced
    // after the platform data changes.
    SupportDestroy(support);
    support = nullptr;
    fake.platform.processorGeneration = 0;
    Create();
    OscAnswers(U32Bytes({0, 0}));
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_CRITICAL, 1), STATUS_SUCCESS);
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_LPM, 1), STATUS_SUCCESS);
    EXPECT_TRUE(fake.acpiInputs.empty()) << "no ACPI call";
    // The firmware grants 0 where 1 was asked. The failure shows that this UUID really was
    // evaluated, while the two calls above succeeded without asking.
    EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_PASSIVE, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fake.acpiInputs.size(), 1u);
}

// An evaluation allocates two buffers, both before the ACPI call. Failing the second one checks
// that the first is released.
TEST_F(SupportAcpiTest, OscAllocationFailureLeavesNothing) {
    OscAnswers(U32Bytes({0, 1}));
    for (uint64_t n : {1, 2}) {
        SCOPED_TRACE(n);
        machine.pool().failNthAllocation(n);
        EXPECT_EQ(SupportEvaluateOsc(support, GUID_POLICY_CRITICAL, 1), STATUS_INSUFFICIENT_RESOURCES);
        machine.pool().clearFailures();
        EXPECT_TRUE(fake.acpiInputs.empty());
        EXPECT_EQ(Live("IOSC") + Live("OOSC"), 0u);
    }
}

}  // namespace
}  // namespace plyra::testing
