// Evaluating the device's ACPI methods through its I/O target, the two-step sizing as the
// supported-policy list uses it, and the argument accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/acpi_namespace.h"
#include "platform/acpi_eval.h"
#include "tests/machine_fixture.h"
#include "tests/os/acpi_test_buffers.h"

namespace {

using namespace plyra::testing;

// Sends hand-built ACPI input buffers to a framework device and checks what comes back from a
// simulated namespace. An observer counts the evaluations that reach the namespace, which
// separates a request refused on its buffer sizes from one that a method answered. Methods are
// registered under four-character names before they are evaluated. Results are unpacked by walking
// the arguments after the 12-byte output header and passing each to the integer or string
// accessor, which the last test also exercises alone on single arguments.
class AcpiEvalTest : public MachineTest {
protected:
    void SetUp() override {
        device = machine.createFrameworkDevice();
        // The callback captures the fixture, so it may only run while the fixture is alive.
        machine.acpi().setObserver([this](const std::string&, NTSTATUS) { ++evaluations; });
    }
    WDFDEVICE device = nullptr;
    int evaluations = 0;
};

TEST_F(AcpiEvalTest, ShortBuffersAreRefusedBeforeTheAcpiDriver) {
    machine.acpi().set("SDBG", 1);
    Bytes input = SimpleInput("SDBG");
    Bytes output(64);
    // The smallest input is 8 bytes, a signature and a four-character method name. The smallest
    // output is 20: the 12-byte header and one argument with a 4-byte type and length and 4 data
    // bytes. Sixteen is therefore too small even for an integer.
    EXPECT_EQ(PlatformEvaluateAcpiMethod(device, input.data(), 8, output.data(), 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PlatformEvaluateAcpiMethod(device, input.data(), 7, output.data(), 20), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PlatformEvaluateAcpiMethod(device, nullptr, 8, output.data(), 20), STATUS_INVALID_PARAMETER);
    // The three refusals must not have run the method, since evaluating one can have effects in
    // firmware.
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(PlatformEvaluateAcpiMethod(device, input.data(), 8, output.data(), 20), STATUS_SUCCESS);
    EXPECT_EQ(evaluations, 1);
}

TEST_F(AcpiEvalTest, StatusesPassUnchanged) {
    // A name that does not exist and a method that fails give different statuses, and the caller
    // relies on seeing which one it was.
    machine.acpi().set("FAIL", os::AcpiFailure{STATUS_DATA_ERROR});
    Bytes output(20);
    Bytes missing = SimpleInput("NONE");
    Bytes failing = SimpleInput("FAIL");
    EXPECT_EQ(PlatformEvaluateAcpiMethod(device, missing.data(), 8, output.data(), 20), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(PlatformEvaluateAcpiMethod(device, failing.data(), 8, output.data(), 20), STATUS_DATA_ERROR);
}

TEST_F(AcpiEvalTest, TwoStepSizing) {
    const std::string names[] = {"first", "second", "third"};
    machine.acpi().set("IDSP", os::AcpiPackage{names[0].c_str(), names[1].c_str(), names[2].c_str()});
    Bytes input = SimpleInput("IDSP");
    Bytes output(20);
    // Twenty bytes pass the minimum check but cannot hold three strings. The overflow reply still
    // carries a valid header, whose length is the size to allocate for the second call.
    ASSERT_EQ(PlatformEvaluateAcpiMethod(device, input.data(), 8, output.data(), 20), STATUS_BUFFER_OVERFLOW);
    OutputHeader header = HeaderOf(output);
    EXPECT_EQ(header.signature, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
    EXPECT_EQ(header.count, 3u);
    // Each string argument takes 4 bytes of type and length plus its text and terminator: 10 for
    // "first", 11 for "second" and 10 for "third". With the 12-byte header that makes 43.
    ASSERT_EQ(header.length, 12u + 10 + 11 + 10);

    output.assign(header.length, 0);
    ASSERT_EQ(PlatformEvaluateAcpiMethod(device, input.data(), 8, output.data(), header.length), STATUS_SUCCESS);
    size_t offset = 12;
    for (const auto& name : names) {
        ACPI_METHOD_ARGUMENT argument;
        // Arguments follow each other without padding, here at offsets 12, 22 and 33, so the
        // fields are copied out instead of being read at an unaligned address.
        std::memcpy(&argument, output.data() + offset, sizeof(argument));
        PCSTR text = nullptr;
        ASSERT_EQ(PlatformAcpiArgumentAsString(reinterpret_cast<const ACPI_METHOD_ARGUMENT*>(output.data() + offset),
                                               &text),
                  STATUS_SUCCESS);
        EXPECT_EQ(std::string(text), name);
        // The step must come from the argument's own data length, because strings of different
        // length make the entries uneven.
        offset += AcpiMethodArgumentLength(argument.DataLength);
    }
    // Ending exactly at the header's length shows that nothing lies between or after the
    // arguments.
    EXPECT_EQ(offset, header.length);
}

TEST_F(AcpiEvalTest, ComplexInputThroughTheDevice) {
    // Answers its only argument plus one, so 41 must come back as 42. That proves the argument
    // travelled through the device and was not lost or replaced on the way.
    machine.acpi().set("_OSC", os::AcpiValue::Method([](const os::AcpiArguments& arguments) {
                           if (arguments.size() != 1) {
                               return os::AcpiValue(os::AcpiFailure{STATUS_INVALID_PARAMETER});
                           }
                           return os::AcpiValue(std::get<os::AcpiValue::Integer>(arguments[0].value) + 1);
                       }));
    Bytes input = ComplexInput("_OSC", 1, IntArg(41));
    Bytes output(20);
    // An input with arguments is longer than 8 bytes, so its real size has to be passed along.
    ASSERT_EQ(PlatformEvaluateAcpiMethod(device, input.data(), static_cast<ULONG>(input.size()), output.data(), 20),
              STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(PlatformAcpiArgumentAsInteger(reinterpret_cast<const ACPI_METHOD_ARGUMENT*>(output.data() + 12), &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 42u);
}

TEST(PlatformAcpiArguments, Accessors) {
    struct Case {
        const char* what;
        Bytes argument;
        NTSTATUS integerStatus;
        NTSTATUS stringStatus;
    };
    // Each accessor accepts only its own type, and the type alone is not enough: an integer needs
    // its four data bytes and a string needs some data.
    const Case cases[] = {
        {"integer", IntArg(0xCAFE), STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"integer with two data bytes", Arg(ACPI_METHOD_ARGUMENT_INTEGER, {1, 2}), STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"string", StrArg("ab"), STATUS_INVALID_PARAMETER, STATUS_SUCCESS},
        {"string without data", Arg(ACPI_METHOD_ARGUMENT_STRING, {}), STATUS_INVALID_PARAMETER,
         STATUS_INVALID_PARAMETER},
        {"buffer", BufArg({1, 2, 3, 4}), STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* argument = reinterpret_cast<const ACPI_METHOD_ARGUMENT*>(c.argument.data());
        // A marker value that no case returns, so a refused call that still wrote its output is
        // caught.
        ULONG value = 0x5555;
        PCSTR text = nullptr;
        EXPECT_EQ(PlatformAcpiArgumentAsInteger(argument, &value), c.integerStatus);
        EXPECT_EQ(value, c.integerStatus == STATUS_SUCCESS ? 0xCAFEu : 0x5555u);
        EXPECT_EQ(PlatformAcpiArgumentAsString(argument, &text), c.stringStatus);
        // The string accessor hands back a pointer into the argument, just past the 4 bytes of
        // type and length. The text is therefore valid only as long as the buffer that holds the
        // argument.
        EXPECT_EQ(text, c.stringStatus == STATUS_SUCCESS ? reinterpret_cast<PCSTR>(c.argument.data() + 4) : nullptr);
        EXPECT_EQ(PlatformAcpiArgumentAsInteger(argument, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(PlatformAcpiArgumentAsString(argument, nullptr), STATUS_INVALID_PARAMETER);
    }
    ULONG value = 0;
    PCSTR text = nullptr;
    EXPECT_EQ(PlatformAcpiArgumentAsInteger(nullptr, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PlatformAcpiArgumentAsString(nullptr, &text), STATUS_INVALID_PARAMETER);
}

}  // namespace
