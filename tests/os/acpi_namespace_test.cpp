// The ACPI driver's evaluation as the Machine answers it: output encoding (nested packages,
// strings, buffers, GUIDs), the two-step sizing, "AeiC" arguments and malformed inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/acpi.h"
#include "os/acpi_namespace.h"
#include "os/wdf.h"
#include "tests/machine_fixture.h"
#include "tests/os/acpi_test_buffers.h"

namespace {

using namespace plyra::testing;

// Feeds hand-built byte buffers to the ACPI evaluation of a fresh Machine and compares status,
// returned length and output bytes. Tests place values, failures or methods under four-character
// names, then evaluate those names through Evaluate, which hands back all three results together.
// Output assembles the expected answer from the test helpers, independently of the encoder being
// checked. The last test takes the same request through a device's I/O target, where memory
// descriptors and the control code are checked as well.
constexpr GUID kCriticalPolicy = {0x97C68AE7, 0x15FA, 0x499C, {0xB8, 0xC9, 0x5D, 0xA8, 0x1D, 0x60, 0x6E, 0x0A}};
// The first three GUID fields are stored little-endian, so 0x97C68AE7 becomes E7 8A C6 97 and
// 0x15FA becomes FA 15, while the last eight bytes keep their order. The bytes are spelled out by
// hand so that a byte-order mistake in the encoder cannot also appear in the expectation.
const Bytes kCriticalPolicyBytes = {0xE7, 0x8A, 0xC6, 0x97, 0xFA, 0x15, 0x9C, 0x49,
                                    0xB8, 0xC9, 0x5D, 0xA8, 0x1D, 0x60, 0x6E, 0x0A};

class AcpiNamespaceTest : public MachineTest {
protected:
    struct Result {
        NTSTATUS status;
        size_t returned;
        Bytes output;
    };
    Result Evaluate(const Bytes& input, size_t outputLength) {
        // The length 999 and the fill byte 0xEE are markers: a call that leaves the length or part
        // of the buffer untouched shows up in the checks instead of passing as zero.
        Result r{STATUS_SUCCESS, 999, Bytes(outputLength, 0xEE)};
        r.status = machine.acpi().evaluate(input.data(), input.size(), r.output.data(), outputLength, &r.returned);
        return r;
    }
    // The length field counts the 12 header bytes too, so one integer argument of 8 bytes gives a
    // length of 20.
    static Bytes Output(uint32_t count, const Bytes& arguments) {
        Bytes out;
        PutU32(out, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
        PutU32(out, static_cast<uint32_t>(12 + arguments.size()));
        PutU32(out, count);
        out.insert(out.end(), arguments.begin(), arguments.end());
        return out;
    }
};

TEST_F(AcpiNamespaceTest, EncodesEachKindOfValue) {
    struct Case {
        const char* what;
        os::AcpiValue value;
        Bytes expected;
    };
    // An argument's length field holds the size without padding, and only data shorter than four
    // bytes is padded: "A" has length 2 and two zero bytes after it, while the five-byte buffer
    // takes 4 + 5 = 9 bytes with no rounding. Inside a package the padding does count: the nested
    // package has length 16, 8 for its integer and 8 for the padded two-byte buffer.
    const std::vector<Case> cases = {
        {"integer", os::AcpiValue(0x12345678u), Output(1, IntArg(0x12345678))},
        {"string carries its terminator", os::AcpiValue("HELLO"),
         Output(1, Concat({{1, 0, 6, 0}, {'H', 'E', 'L', 'L', 'O', 0}}))},
        {"short string occupies four data bytes", os::AcpiValue("A"), Output(1, {1, 0, 2, 0, 'A', 0, 0, 0})},
        {"empty buffer", os::AcpiValue(os::AcpiValue::Buffer{}), Output(1, {2, 0, 0, 0, 0, 0, 0, 0})},
        {"five-byte buffer is not padded", os::AcpiValue(os::AcpiValue::Buffer{1, 2, 3, 4, 5}),
         Output(1, {2, 0, 5, 0, 1, 2, 3, 4, 5})},
        {"GUID in its binary layout", os::AcpiValue::guid(kCriticalPolicy),
         Output(1, Concat({{2, 0, 16, 0}, kCriticalPolicyBytes}))},
        {"empty package", os::AcpiValue(os::AcpiPackage{}), Output(0, {})},
        {"package unpacks into top-level arguments; nested packages stay",
         os::AcpiValue(os::AcpiPackage{1, "ab", os::AcpiPackage{2, os::AcpiValue::Buffer{7, 8}},
                                       os::AcpiValue::guid(kCriticalPolicy)}),
         Output(4, Concat({IntArg(1), {1, 0, 3, 0, 'a', 'b', 0, 0},
                           {3, 0, 16, 0}, IntArg(2), {2, 0, 2, 0, 7, 8, 0, 0},
                           {2, 0, 16, 0}, kCriticalPolicyBytes}))},
        {"package inside a package", os::AcpiValue(os::AcpiPackage{os::AcpiPackage{}}),
         Output(1, {3, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The encoder is checked on its own first, so a failure here tells an encoding mistake
        // from one in the evaluation around it.
        os::AcpiEncodedOutput encoded = os::encodeAcpiOutput(c.value);
        EXPECT_EQ(encoded.bytes, c.expected);
        EXPECT_EQ(encoded.count, HeaderOf(c.expected).count);

        machine.acpi().set("TEST", c.value);
        // An evaluation needs room for at least 20 output bytes, even when the answer is shorter.
        // The empty package answers with 12 bytes and is the one case here that needs the larger
        // buffer.
        Result r = Evaluate(SimpleInput("TEST"), c.expected.size() < 20 ? 20 : c.expected.size());
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        // This has to stop the test on a mismatch, because the next line uses the returned length
        // to form an iterator into the output.
        ASSERT_EQ(r.returned, c.expected.size());
        EXPECT_EQ(Bytes(r.output.begin(), r.output.begin() + static_cast<long>(r.returned)), c.expected);
    }
}

TEST_F(AcpiNamespaceTest, TwoStepSizing) {
    machine.acpi().set("IDSP", os::AcpiPackage{os::AcpiValue::guid(kCriticalPolicy), os::AcpiValue::guid(kCriticalPolicy)});
    // Each GUID takes a 4-byte argument header and 16 data bytes, so the whole answer is 12 + 2 *
    // 20 = 52 bytes.
    const size_t needed = 12 + 2 * 20;

    // Twenty bytes pass the minimum size but cannot hold the answer. The caller gets a 12-byte
    // header whose length field names the 52 bytes to allocate, while the returned length covers
    // just what was written.
    Result first = Evaluate(SimpleInput("IDSP"), 20);
    EXPECT_EQ(first.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(first.returned, 12u);
    OutputHeader header = HeaderOf(first.output);
    EXPECT_EQ(header.signature, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    EXPECT_EQ(header.length, needed);
    EXPECT_EQ(header.count, 2u);
    EXPECT_EQ(Bytes(first.output.begin() + 12, first.output.end()), Bytes(8, 0xEE)) << "only the header is written";

    // At 51 bytes the answer still has to be refused as a whole, which pins the boundary exactly.
    Result tooSmallByOne = Evaluate(SimpleInput("IDSP"), needed - 1);
    EXPECT_EQ(tooSmallByOne.status, STATUS_BUFFER_OVERFLOW);

    // The second call takes its size from the first answer's header, the way a caller that does
    // not know the size beforehand would.
    Result second = Evaluate(SimpleInput("IDSP"), header.length);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    EXPECT_EQ(second.returned, needed);
}

TEST_F(AcpiNamespaceTest, ComplexInputArgumentsReachTheMethod) {
    // Each call of the method overwrites this, so it shows the arguments of the latest evaluation.
    // The method holds a reference to it and must not be evaluated after the test body ends, since
    // the Machine outlives this local.
    os::AcpiArguments seen;
    machine.acpi().set("_OSC", os::AcpiValue::Method([&](const os::AcpiArguments& arguments) {
                           seen = arguments;
                           return os::AcpiValue(os::AcpiValue::Buffer{0, 0, 0, 0, 1, 0, 0, 0});
                       }));
    // The string "name" takes 4 + 5 = 9 bytes with its terminator and gets no padding, so the
    // package after it starts 57 bytes into the arguments. The decoder therefore has to cope with
    // argument headers at odd offsets.
    Bytes arguments = Concat({BufArg(kCriticalPolicyBytes), IntArg(1), IntArg(2), BufArg({0, 0, 0, 0, 1, 0, 0, 0}),
                              StrArg("name"), PkgArg({IntArg(5), StrArg("x")})});
    Result r = Evaluate(ComplexInput("_OSC", 6, arguments), 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The checks below index up to seen[5], so a wrong count must end the test here.
    ASSERT_EQ(seen.size(), 6u);
    // std::get throws when the value holds another kind, so these lines check the decoded type as
    // well as the content.
    EXPECT_EQ(std::get<os::AcpiValue::Buffer>(seen[0].value), kCriticalPolicyBytes);
    EXPECT_EQ(std::get<os::AcpiValue::Integer>(seen[1].value), 1u);
    EXPECT_EQ(std::get<os::AcpiValue::Integer>(seen[2].value), 2u);
    EXPECT_EQ(std::get<os::AcpiValue::Buffer>(seen[3].value), (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
    // The terminator counted in the encoded length is not part of the decoded string.
    EXPECT_EQ(std::get<os::AcpiValue::String>(seen[4].value), "name");
    const auto& package = std::get<os::AcpiPackage>(seen[5].value);
    ASSERT_EQ(package.size(), 2u);
    EXPECT_EQ(std::get<os::AcpiValue::Integer>(package[0].value), 5u);
    EXPECT_EQ(std::get<os::AcpiValue::String>(package[1].value), "x");
    EXPECT_EQ(HeaderOf(r.output).count, 1u);

    // The simple form calls the method without arguments.
    ASSERT_EQ(Evaluate(SimpleInput("_OSC"), 64).status, STATUS_SUCCESS);
    // Six arguments were left here by the complex call, so an empty list also proves that the
    // method ran a second time.
    EXPECT_TRUE(seen.empty());
}

TEST_F(AcpiNamespaceTest, MalformedInputsNeverReachTheMethod) {
    int calls = 0;
    machine.acpi().set("METH", os::AcpiValue::Method([&](const os::AcpiArguments&) {
                           ++calls;
                           return os::AcpiValue(1);
                       }));
    Bytes wrongSignature = SimpleInput("METH");
    wrongSignature[0] = 'X';
    Bytes shortSimple = SimpleInput("METH");
    shortSimple.pop_back();
    // A complex header is 16 bytes, four fields of four, so this input stops at 15.
    Bytes complexHeaderCut = ComplexInput("METH", 0, {});
    complexHeaderCut.pop_back();
    struct Case {
        const char* what;
        Bytes input;
    };
    // Each input breaks one rule and keeps the rest plausible. For example, the package whose
    // element runs past it claims 6 data bytes while its integer takes 8; those 8 bytes are
    // present in the input, so a check against the end of the input alone would miss it.
    const std::vector<Case> cases = {
        {"shorter than a simple input", shortSimple},
        {"unknown signature", wrongSignature},
        {"complex header cut", complexHeaderCut},
        {"Size beyond the input", ComplexInput("METH", 1, IntArg(1), 9)},
        {"more arguments counted than present", ComplexInput("METH", 2, IntArg(1))},
        {"argument header cut", ComplexInput("METH", 1, {0, 0})},
        {"data length beyond Size", ComplexInput("METH", 1, {1, 0, 9, 0, 'a', 'b', 'c', 0})},
        {"unknown argument type", ComplexInput("METH", 1, Arg(7, {1, 2, 3, 4}))},
        {"integer without data", ComplexInput("METH", 1, Arg(ACPI_METHOD_ARGUMENT_INTEGER, {}))},
        {"package element beyond the package", ComplexInput("METH", 1, Concat({{3, 0, 6, 0}, IntArg(1)}))},
        {"package element of unknown type", ComplexInput("METH", 1, PkgArg({Arg(9, {})}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The decoder must refuse the input by itself, and the evaluation must turn that refusal
        // into a status and a returned length of 0 in place of the 999 marker.
        EXPECT_FALSE(os::decodeAcpiInput(c.input.data(), c.input.size()).has_value());
        Result r = Evaluate(c.input, 64);
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(r.returned, 0u);
    }
    EXPECT_EQ(calls, 0);
    // Eight bytes is a valid size for a simple input, so the null pointer is the reason for the
    // refusal.
    EXPECT_FALSE(os::decodeAcpiInput(nullptr, 8).has_value());
}

TEST_F(AcpiNamespaceTest, FailuresAndTheObserver) {
    std::vector<std::pair<std::string, NTSTATUS>> observed;
    machine.acpi().setObserver([&](const std::string& method, NTSTATUS status) {
        EXPECT_TRUE(machine.acpi().has("FAIL")) << "the observer runs outside the namespace's lock";
        observed.emplace_back(method, status);
    });
    // A failure can be stored directly under a name or returned by a method; in both forms its
    // status becomes the status of the evaluation.
    machine.acpi().set("FAIL", os::AcpiFailure{STATUS_DATA_ERROR});
    machine.acpi().set("MFAI", os::AcpiValue::Method([&](const os::AcpiArguments&) {
                           EXPECT_TRUE(machine.acpi().has("FAIL")) << "methods run outside the lock";
                           return os::AcpiValue(os::AcpiFailure{STATUS_NOT_SUPPORTED});
                       }));
    machine.acpi().set("SDBG", 1);
    struct Case {
        const char* name;
        size_t outputLength;
        NTSTATUS status;
    };
    // The integer's answer is 12 + 8 = 20 bytes. With 19 bytes of room the call fails as too small
    // and returns nothing, unlike the overflow case, where a 12-byte header comes back.
    const Case cases[] = {
        {"NONE", 20, STATUS_OBJECT_NAME_NOT_FOUND},
        {"FAIL", 20, STATUS_DATA_ERROR},
        {"MFAI", 20, STATUS_NOT_SUPPORTED},
        {"SDBG", 19, STATUS_BUFFER_TOO_SMALL},
        {"SDBG", 20, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = SimpleInput("XXXX");
        // SimpleInput accepts only a five-element character array, not a pointer from the table,
        // so the name is patched in after the 4-byte signature. Names in the table must have four
        // characters.
        std::memcpy(input.data() + 4, c.name, 4);
        Result r = Evaluate(input, c.outputLength);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.returned, c.status == STATUS_SUCCESS ? 20u : 0u);
        // Calling back() on an empty vector is undefined, so a missing observation has to end the
        // test first.
        ASSERT_FALSE(observed.empty());
        EXPECT_EQ(observed.back(), std::make_pair(std::string(c.name), c.status));
    }
    // The observer runs exactly once for each evaluation, for failures and unknown names too.
    EXPECT_EQ(observed.size(), std::size(cases));
}

TEST_F(AcpiNamespaceTest, ThroughTheDevicesIoTarget) {
    machine.acpi().set("SDBG", 7);
    WDFDEVICE device = machine.createFrameworkDevice();
    WDFIOTARGET target = WdfDeviceGetIoTarget(device);
    ASSERT_NE(target, nullptr);
    Bytes input = SimpleInput("SDBG");
    Bytes output(20, 0);
    WDF_MEMORY_DESCRIPTOR in;
    WDF_MEMORY_DESCRIPTOR out;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, input.data(), static_cast<ULONG>(input.size()));
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output.data(), static_cast<ULONG>(output.size()));
    ULONG_PTR returned = 0;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_ACPI_EVAL_METHOD, &in, &out, nullptr, &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 20u);
    EXPECT_EQ(output, Concat({{'A', 'e', 'o', 'B', 20, 0, 0, 0, 1, 0, 0, 0}, IntArg(7)}));

    // Another control code on the same target is refused, and the returned length goes from the
    // earlier 20 back to 0.
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, 0x222040, &in, &out, nullptr, &returned),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(returned, 0u);
    // The copy keeps the valid buffer and changes just the type, so the refusal can come only from
    // the descriptor's kind.
    WDF_MEMORY_DESCRIPTOR handleKind = in;
    handleKind.Type = WdfMemoryDescriptorTypeHandle;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, IOCTL_ACPI_EVAL_METHOD, &handleKind, &out, nullptr,
                                                &returned),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(reinterpret_cast<WDFIOTARGET>(device), nullptr, IOCTL_ACPI_EVAL_METHOD, &in, &out,
                                                nullptr, &returned),
              STATUS_INVALID_PARAMETER)
        << "a device is no I/O target";
}

}  // namespace
