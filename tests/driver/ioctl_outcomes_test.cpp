// The device I/O control door's outcomes, one case per row: privileges, unknown codes, group codes
// with and without a policy serving them, the manager's own handlers with good and short buffers,
// and a request once teardown has stopped the work item manager. Each case boots its own driver
// with the built-in policies and one sensor participant.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "include/plyra/ioctl_descriptor.h"
#include "include/plyra/policy_interface.h"
#include "policies/critical/critical_policy.h"
#include "policies/framework/policy_manager.h"
#include "tests/driver/driver_harness.h"
#include "workitems/work_item_manager.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

// The platform's supported-policy list ("IDSP").
enum class Listed { NoList, CriticalAndPassive, PassiveOnly };

// Marks a row that leaves the byte count unchecked. It is the largest size_t, so it can't be
// mistaken for a real count, and zero stays available as an expected value.
constexpr size_t kAnyBytes = ~size_t{0};
constexpr ULONG kAudit = 21;
constexpr ULONG kSystemEnvironment = 22;
// A privilege the door does not accept, for showing that holding just any privilege is not enough.
constexpr ULONG kOtherPrivilege = 20;
// The sensor reads a temperature only: header 556, block header 72, descriptor 320, temperature 4.
constexpr uint32_t kSensorSnapshotBytes = 556 + 72 + 320 + 4;

// Copies the value in the machine's own byte order, as a caller's buffer would hold it: on a
// little-endian machine Bytes(20) is 20, 0, 0, 0.
std::vector<unsigned char> Bytes(uint32_t value) {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::vector<unsigned char> Bytes(const GUID& guid, size_t length = sizeof(GUID)) {
    std::vector<unsigned char> bytes(sizeof(GUID));
    std::memcpy(bytes.data(), &guid, sizeof(GUID));
    // Cuts the input short for the size checks: a length of 15 drops the GUID's last byte. A
    // length above 16 would pad with zeros.
    bytes.resize(length);
    return bytes;
}

// The rows use designated initialisers, which must follow the order of these fields. A row names
// only what differs from the defaults, so a new field needs a default that keeps the existing
// rows' meaning.
struct Outcome {
    const char* what;
    ULONG code;
    std::vector<unsigned char> input;
    size_t outputLength;
    // One accepted privilege by default, so rows about other matters get past the privilege check.
    std::vector<ULONG> privileges = {kSystemEnvironment};
    Listed listed = Listed::NoList;
    bool teardownStarted = false;  // the work item manager no longer accepts work
    NTSTATUS status = STATUS_SUCCESS;
    size_t bytes = kAnyBytes;
    // Empty means the output is not compared. That differs from an engaged but empty vector, which
    // would demand that no output came back.
    std::optional<std::vector<unsigned char>> output = std::nullopt;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Outcome. A failing case then shows its name instead of a dump of the struct's bytes.
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.what; }

// DriverTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class IoctlOutcomes : public DriverTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(IoctlOutcomes, Request) {
    const Outcome& c = GetParam();
    // The list must be set before Boot loads the policies. With NoList the object stays unset and
    // every policy counts as listed, which is why the group 1 rows without a list reach Critical.
    switch (c.listed) {
    case Listed::NoList:
        break;
    case Listed::CriticalAndPassive:
        machine.acpi().set("IDSP", os::AcpiPackage{os::AcpiValue::guid(GUID_POLICY_CRITICAL),
                                                   os::AcpiValue::guid(GUID_POLICY_PASSIVE)});
        break;
    case Listed::PassiveOnly:
        machine.acpi().set("IDSP", os::AcpiPackage{os::AcpiValue::guid(GUID_POLICY_PASSIVE)});
        break;
    }
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = SensorDescription(u"\\??\\PLYRA#SEN1");
    // Dropping the threshold capability leaves a sensor that reads only a temperature, which the
    // expected snapshot size relies on: 556 + 72 + 320 + 4 = 952 bytes.
    description.domains[0].capabilities = CapabilityTemperature;
    auto& sensor = Participant(description);
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    // This comes after the boot and the arrival, since both need a work item manager that still
    // accepts work. Only the request below meets the stopped one.
    if (c.teardownStarted) {
        // Teardown's first step; the shutdown item it submits later is still accepted.
        WorkItemManagerStopAccepting(Context()->workItemManager);
    }

    // The sensor is the single participant, in slot 0. That is why the count rows expect 1 and the
    // snapshot of index 1 finds an empty slot.
    auto result = Ioctl(c.code, c.input, c.outputLength, c.privileges);
    EXPECT_EQ(result.status, c.status);
    // The count helps to tell where a request was turned away. Code 0x222010 with a privilege
    // keeps the requested output length of 4, while the same code without a privilege reports 0. A
    // group 1 code that Critical receives but doesn't know also reports 0.
    if (c.bytes != kAnyBytes) {
        EXPECT_EQ(result.bytes, c.bytes);
    }
    if (c.output) {
        // Comparing vectors compares their lengths too. In the row with capacity 4 the output must
        // be exactly the four bytes holding 952, the size the caller has to provide.
        EXPECT_EQ(result.output, *c.output);
    }
}

// The Critical policy's GUID is not in a list of only Passive; Active is in no list given here.
const Outcome kOutcomes[] = {
    // Privileges: either one suffices, checked before anything else.
    {.what = "neither privilege", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 4,
     .privileges = {}, .status = STATUS_UNSUCCESSFUL, .bytes = 0},
    {.what = "another privilege only", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 4,
     .privileges = {kOtherPrivilege}, .status = STATUS_UNSUCCESSFUL, .bytes = 0},
    {.what = "neither privilege, unknown code", .code = 0x222010, .input = {}, .outputLength = 4, .privileges = {},
     .status = STATUS_UNSUCCESSFUL, .bytes = 0},
    {.what = "audit alone", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 4,
     .privileges = {kAudit}, .bytes = 4, .output = Bytes(1)},
    {.what = "system environment alone", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 4,
     .privileges = {kSystemEnvironment}, .bytes = 4, .output = Bytes(1)},
    // Codes nobody serves: the output length stays as the request gave it.
    {.what = "unknown code 0x222010", .code = 0x222010, .input = {}, .outputLength = 4,
     .status = STATUS_NOT_IMPLEMENTED, .bytes = 4},
    {.what = "unknown code 0x223008", .code = 0x223008, .input = Bytes(0), .outputLength = 0,
     .status = STATUS_NOT_IMPLEMENTED, .bytes = 0},
    {.what = "group 1 served by Critical", .code = IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED, .input = {},
     .outputLength = 4, .bytes = 0},
    {.what = "group 1 with Critical not loaded", .code = IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED, .input = {},
     .outputLength = 4, .listed = Listed::PassiveOnly, .status = STATUS_NOT_IMPLEMENTED, .bytes = 4},
    {.what = "group 1 code Critical does not know", .code = 0x22204C, .input = {}, .outputLength = 4,
     .status = STATUS_NOT_IMPLEMENTED, .bytes = 0},
    {.what = "group 4 without a policy", .code = 0x222100, .input = Bytes(1), .outputLength = 8,
     .status = STATUS_NOT_IMPLEMENTED, .bytes = 8},
    {.what = "group 5 without a policy", .code = 0x22214C, .input = Bytes(1), .outputLength = 0,
     .status = STATUS_NOT_IMPLEMENTED, .bytes = 0},
    // Participant count and snapshot.
    {.what = "count with 4 bytes", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 4, .bytes = 4,
     .output = Bytes(1)},
    {.what = "count with 3 bytes", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 3,
     .status = STATUS_UNSUCCESSFUL},
    {.what = "snapshot index 20", .code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, .input = Bytes(20),
     .outputLength = 4096, .status = STATUS_UNSUCCESSFUL},
    {.what = "snapshot empty slot", .code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, .input = Bytes(1),
     .outputLength = 4096, .status = STATUS_UNSUCCESSFUL},
    {.what = "snapshot short input", .code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, .input = {0, 0, 0},
     .outputLength = 4096, .status = STATUS_UNSUCCESSFUL},
    {.what = "snapshot capacity 3", .code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, .input = Bytes(0), .outputLength = 3,
     .status = STATUS_UNSUCCESSFUL},
    {.what = "snapshot capacity 4", .code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, .input = Bytes(0), .outputLength = 4,
     .status = STATUS_BUFFER_OVERFLOW, .bytes = 4, .output = Bytes(kSensorSnapshotBytes)},
    {.what = "snapshot full", .code = IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, .input = Bytes(0),
     .outputLength = kSensorSnapshotBytes, .bytes = kSensorSnapshotBytes},
    // The supported-policy query.
    {.what = "listed policy", .code = IOCTL_PLYRA_IS_POLICY_LISTED, .input = Bytes(GUID_POLICY_CRITICAL),
     .outputLength = 1, .listed = Listed::CriticalAndPassive, .bytes = 1, .output = std::vector<unsigned char>{1}},
    {.what = "policy not listed", .code = IOCTL_PLYRA_IS_POLICY_LISTED, .input = Bytes(GUID_POLICY_ACTIVE),
     .outputLength = 1, .listed = Listed::CriticalAndPassive, .bytes = 1, .output = std::vector<unsigned char>{0}},
    {.what = "no list: every policy counts as listed", .code = IOCTL_PLYRA_IS_POLICY_LISTED,
     .input = Bytes(GUID_POLICY_ACTIVE), .outputLength = 1, .bytes = 1, .output = std::vector<unsigned char>{1}},
    {.what = "query with 15 input bytes", .code = IOCTL_PLYRA_IS_POLICY_LISTED,
     .input = Bytes(GUID_POLICY_CRITICAL, 15), .outputLength = 1, .listed = Listed::CriticalAndPassive,
     .status = STATUS_UNSUCCESSFUL, .bytes = 0},
    {.what = "query without output", .code = IOCTL_PLYRA_IS_POLICY_LISTED, .input = Bytes(GUID_POLICY_CRITICAL),
     .outputLength = 0, .listed = Listed::CriticalAndPassive, .status = STATUS_UNSUCCESSFUL, .bytes = 0},
    // Teardown has stopped the work item manager: refused at submission.
    {.what = "during teardown", .code = IOCTL_PLYRA_PARTICIPANT_COUNT, .input = {}, .outputLength = 4,
     .teardownStarted = true, .status = STATUS_UNSUCCESSFUL, .bytes = 0},
    {.what = "during teardown, group code", .code = IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, .input = {},
     .outputLength = 4, .teardownStarted = true, .status = STATUS_UNSUCCESSFUL, .bytes = 0},
};

INSTANTIATE_TEST_SUITE_P(Door, IoctlOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& param) {
                             std::string name;
                             for (const char* p = param.param.what; *p != 0; ++p) {
                                 // Case names must stay unique after this replacement, so two rows
                                 // can't differ in punctuation alone: "neither privilege, unknown
                                 // code" becomes "neither_privilege__unknown_code".
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             }
                             return name;
                         });

}  // namespace
