// The scenario loader: what it accepts and converts, and every refusal naming the key's path.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "include/plyra/policy_interface.h"
#include "os/acpi_namespace.h"
#include "os/ntstatus.h"
#include "tools/check/check.h"
#include "tools/runner/decode.h"
#include "tools/runner/runner.h"
#include "tools/runner/trace.h"
#include "tools/scenario/json_text.h"
#include "tools/scenario/scenario.h"
#include "tools/scenario/suggest.h"

namespace {

using plyra::tools::Json;
using plyra::tools::LoadScenario;
using plyra::tools::Scenario;
using plyra::tools::BoundedText;
using plyra::tools::kErrorMessageBytes;
using plyra::tools::kErrorPathBytes;
using plyra::tools::ScenarioError;

// Runs the loader and turns either outcome into one string, so a test can compare it with an
// expected path in a single assertion: the path carried by the error, or "(accepted)" when nothing
// was thrown. Only ScenarioError is caught; another exception type leaves this helper and fails
// the test that called it.
std::string ErrorPath(const std::string& text) {
    try {
        LoadScenario(text);
    } catch (const ScenarioError& error) {
        // rfind with start position 0 can match only at the very beginning, so it gives 0 when the
        // message starts with the path and a colon, and npos otherwise. Every refusal that passes
        // through here is therefore also checked for that form, whatever the test itself compares.
        EXPECT_EQ(std::string(error.what()).rfind(error.path() + ": ", 0), 0u) << "one line starting with the path";
        return error.path();
    }
    return "(accepted)";
}

// One row of the table below. The text in what also becomes the name of the generated test, so two
// rows must still differ once their punctuation and spaces have turned into underscores. The
// members are plain pointers, which suits string literals because those live as long as the
// program.
struct Refusal {
    const char* what;
    const char* text;
    const char* path;
};

// Carries no state of its own. It exists so that each row runs as a separate named test, and one
// wrong path does not hide the results of the others.
class LoaderRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(LoaderRefusalTest, NamesThePath) { EXPECT_EQ(ErrorPath(GetParam().text), GetParam().path) << GetParam().what; }

// The paths follow a pattern to keep when adding rows. A wrong value or an unknown key is reported
// at the key itself, a required key left out at the object that lacks it ("$.steps[0].ioctl" for
// an ioctl without code), and a syntax error at "$". Several rows sit one past a limit: 4294967296
// is 2^32, -2147483649 is one below the smallest signed 32-bit number, and 2147483648 is one more
// than the largest count a routine failure takes.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, LoaderRefusalTest,
    ::testing::Values(
        Refusal{"not JSON", R"({"steps": [)", "$"},
        Refusal{"top level not an object", R"([])", "$"},
        Refusal{"steps missing", R"({})", "$"},
        Refusal{"unknown top-level key", R"({"steps": [], "stepz": 1})", "$.stepz"},
        Refusal{"unknown machine key", R"({"machine": {"cpu": {"vendr": "x"}}, "steps": []})", "$.machine.cpu.vendr"},
        Refusal{"os version not a number", R"({"machine": {"os": {"major": "ten"}}, "steps": []})", "$.machine.os.major"},
        Refusal{"fractional number", R"({"machine": {"os": {"minor": 0.5}}, "steps": []})", "$.machine.os.minor"},
        Refusal{"bad boot time", R"({"machine": {"boot_time": "2026-13-01T00:00:00Z"}, "steps": []})",
                "$.machine.boot_time"},
        Refusal{"vendor too long", R"({"machine": {"cpu": {"vendor": "GenuineVexloX"}}, "steps": []})",
                "$.machine.cpu.vendor"},
        Refusal{"firmware bool", R"({"firmware": {"SDBG": true}, "steps": []})", "$.firmware.SDBG"},
        Refusal{"firmware name too long", R"({"firmware": {"ABCDE": 1}, "steps": []})", "$.firmware.ABCDE"},
        Refusal{"nested bad guid", R"({"firmware": {"IDSP": [[{"guid": "97C68AE7-15FA-499C-B8C9-5DA81D606E0A"}]]}, "steps": []})",
                "$.firmware.IDSP[0][0].guid"},
        Refusal{"bad firmware status", R"({"firmware": {"SDBG": {"status": "STATUS_NOPE"}}, "steps": []})",
                "$.firmware.SDBG.status"},
        Refusal{"bad osc mode", R"({"firmware": {"_OSC": {"osc": "maybe"}}, "steps": []})", "$.firmware._OSC.osc"},
        Refusal{"odd hex", R"({"firmware": {"BUF0": {"buffer": "abc"}}, "steps": []})", "$.firmware.BUF0.buffer"},
        Refusal{"registry bool", R"({"registry": {"{X}": {"V": false}}, "steps": []})", "$.registry.{X}.V"},
        Refusal{"participant without id", R"({"participants": [{}], "steps": []})", "$.participants[0]"},
        Refusal{"same id twice", R"({"participants": [{"id": "a"}, {"id": "a"}], "steps": []})", "$.participants[1].id"},
        Refusal{"same link twice", R"({"participants": [{"id": "a", "link": "L"}, {"id": "b", "link": "L"}], "steps": []})",
                "$.participants[1]"},
        Refusal{"unknown domain key", R"({"participants": [{"id": "a", "domains": [{"temprature": 1}]}], "steps": []})",
                "$.participants[0].domains[0].temprature"},
        Refusal{"unknown capability", R"({"participants": [{"id": "a", "domains": [{"capabilities": ["fan"]}]}], "steps": []})",
                "$.participants[0].domains[0].capabilities[0]"},
        Refusal{"threshold pair short", R"({"participants": [{"id": "a", "domains": [{"thresholds": [[1]]}]}], "steps": []})",
                "$.participants[0].domains[0].thresholds[0]"},
        Refusal{"unknown routine", R"({"participants": [{"id": "a", "fail": {"GetNothing": "STATUS_UNSUCCESSFUL"}}], "steps": []})",
                "$.participants[0].fail.GetNothing"},
        Refusal{"bad status name", R"({"participants": [{"id": "a", "fail": {"GetTemperature": "STATUS_NOPE"}}], "steps": []})",
                "$.participants[0].fail.GetTemperature"},
        Refusal{"pci vendor beyond 16 bits", R"({"participants": [{"id": "a", "identity": {"pci": {"vendor": "0x12345", "device": 1}}}], "steps": []})",
                "$.participants[0].identity.pci.vendor"},
        Refusal{"identity of two kinds", R"({"participants": [{"id": "a", "identity": {"kind": 2, "acpi": {"hid": "X"}}}], "steps": []})",
                "$.participants[0].identity"},
        Refusal{"number beyond 32 bits", R"({"participants": [{"id": "a", "specific_info": {"_AC": [1, 4294967296]}}], "steps": []})",
                "$.participants[0].specific_info._AC[1]"},
        Refusal{"negative below 32 bits", R"({"participants": [{"id": "a", "type": -2147483649}], "steps": []})",
                "$.participants[0].type"},
        Refusal{"hex with nine digits", R"({"participants": [{"id": "a", "type": "0x123456789"}], "steps": []})",
                "$.participants[0].type"},
        Refusal{"trace key", R"({"trace": {"writes": true}, "steps": []})", "$.trace.writes"},
        Refusal{"step not an object", R"({"steps": ["boot"]})", "$.steps[0]"},
        Refusal{"step with two keys", R"({"steps": [{"boot": {}, "release": {}}]})", "$.steps[0]"},
        Refusal{"unknown step", R"({"steps": [{"reboot": {}}]})", "$.steps[0].reboot"},
        Refusal{"unknown participant", R"({"steps": [{"arrive": "cpu"}]})", "$.steps[0].arrive"},
        Refusal{"unknown event", R"({"participants": [{"id": "a"}], "steps": [{"boot": {}}, {"notify": {"participant": "a", "event": "Hot"}}]})",
                "$.steps[1].notify.event"},
        Refusal{"notify before boot", R"({"participants": [{"id": "a"}], "steps": [{"notify": {"participant": "a", "event": "TempThresholdCrossed"}}]})",
                "$.steps[0].notify"},
        Refusal{"dereference before boot", R"({"participants": [{"id": "a"}], "steps": [{"dereference": "a"}]})",
                "$.steps[0].dereference"},
        Refusal{"set domain out of range", R"({"participants": [{"id": "a"}], "steps": [{"set": {"participant": "a", "domain": 0, "temperature": 1}}]})",
                "$.steps[0].set.domain"},
        Refusal{"set domain key without domain", R"({"participants": [{"id": "a", "domains": [{}]}], "steps": [{"set": {"participant": "a", "temperature": 1}}]})",
                "$.steps[0].set.temperature"},
        Refusal{"set bad value", R"({"participants": [{"id": "a", "domains": [{}]}], "steps": [{"set": {"participant": "a", "domain": 0, "temperature": "hot"}}]})",
                "$.steps[0].set.temperature"},
        Refusal{"unknown privilege", R"({"steps": [{"ioctl": {"code": "0x223000", "privileges": ["debug"]}}]})",
                "$.steps[0].ioctl.privileges[0]"},
        Refusal{"ioctl without code", R"({"steps": [{"ioctl": {}}]})", "$.steps[0].ioctl"},
        Refusal{"wmi class", R"({"steps": [{"wmi": "policies"}]})", "$.steps[0].wmi"},
        Refusal{"power source", R"({"steps": [{"power_source": "dc"}]})", "$.steps[0].power_source"},
        Refusal{"power setting guid", R"({"steps": [{"power_setting": {"guid": "{1}", "value": 1}}]})",
                "$.steps[0].power_setting.guid"},
        Refusal{"pool tag length", R"({"steps": [{"pool": {"fail_tag": "wi"}}]})", "$.steps[0].pool.fail_tag"},
        Refusal{"routine that takes no injected failures", R"({"steps": [{"fail_routine": {"routine": "WdfObjectDelete", "status": "STATUS_UNSUCCESSFUL"}}]})",
                "$.steps[0].fail_routine.routine"},
        Refusal{"routine failure without a routine", R"({"steps": [{"fail_routine": {"status": "STATUS_UNSUCCESSFUL"}}]})",
                "$.steps[0].fail_routine"},
        Refusal{"routine failure without a status", R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen"}}]})",
                "$.steps[0].fail_routine"},
        Refusal{"routine failure of an unknown status", R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_NO_RESOURCES"}}]})",
                "$.steps[0].fail_routine.status"},
        Refusal{"routine failure with a success status", R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_PENDING"}}]})",
                "$.steps[0].fail_routine.status"},
        Refusal{"routine failure for no call", R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_UNSUCCESSFUL", "count": 0}}]})",
                "$.steps[0].fail_routine.count"},
        Refusal{"routine failure for more calls than a count holds", R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_UNSUCCESSFUL", "count": 2147483648}}]})",
                "$.steps[0].fail_routine.count"},
        Refusal{"boot twice", R"({"steps": [{"boot": {}}, {"boot": {"d0": false}}]})", "$.steps[1].boot"},
        Refusal{"d0 entry before boot", R"({"steps": [{"d0_entry": {}}]})", "$.steps[0].d0_entry"},
        Refusal{"release twice", R"({"steps": [{"boot": {}}, {"release": {}}, {"release": {}}]})", "$.steps[2].release"},
        Refusal{"duplicate top-level key", R"({"steps": [{"boot": {}}], "steps": []})", "$.steps"},
        Refusal{"duplicate key in a step", R"({"steps": [{"ioctl": {"code": 1, "code": 2}}]})", "$.steps[0].ioctl.code"},
        Refusal{"number too large to hold", R"({"steps": [{"advance": 1e400}]})", "$.steps[0].advance"},
        Refusal{"integer beyond 64 bits", R"({"steps": [{"advance": 99999999999999999999999}]})", "$.steps[0].advance"},
        Refusal{"advance beyond 32 bits", R"({"steps": [{"advance": 1000000000000000}]})", "$.steps[0].advance"},
        Refusal{"negative advance", R"({"steps": [{"advance": -1}]})", "$.steps[0].advance"},
        Refusal{"domain count beyond its bound", R"({"participants": [{"id": "a", "domain_count": 4294967295}], "steps": []})",
                "$.participants[0].domain_count"},
        Refusal{"no domains in the list", R"({"participants": [{"id": "a", "domains": []}], "steps": []})",
                "$.participants[0].domains"},
        Refusal{"five domains", R"({"participants": [{"id": "a", "domains": [{}, {}, {}, {}, {}]}], "steps": []})",
                "$.participants[0].domains"},
        Refusal{"needs size beyond its bound", R"({"participants": [{"id": "a", "needs": {"GetDomainSet": 4294967295}}], "steps": []})",
                "$.participants[0].needs.GetDomainSet"},
        // The steps are read as the text is parsed; a scenario is still refused for the first
        // thing wrong in the order of its sections, whatever the order in which they are written.
        Refusal{"section after a wrong step", R"({"steps": [{"reboot": {}}], "trace": {"reads": 1}})", "$.trace.reads"},
        Refusal{"syntax after a wrong step", R"({"steps": [{"reboot": {}}, {"boot": {}} "x"]})", "$"},
        Refusal{"duplicate key after a wrong step", R"({"steps": [{"reboot": {}}, {"boot": {}, "boot": {}}]})",
                "$.steps[1].boot"},
        Refusal{"participant wrong before the steps", R"({"participants": [{"id": ""}], "steps": [{"arrive": "x"}]})",
                "$.participants[0].id"},
        Refusal{"participant wrong after the steps", R"({"steps": [{"arrive": "x"}], "participants": [{"id": ""}]})",
                "$.participants[0].id"},
        Refusal{"unknown participant written after the steps", R"({"steps": [{"arrive": "b"}], "participants": [{"id": "a"}]})",
                "$.steps[0].arrive"},
        Refusal{"second wrong step", R"({"steps": [{"boot": {}}, {"wmi": "x"}, {"reboot": {}}]})", "$.steps[1].wmi"},
        Refusal{"domain needs size in a set step", R"({"participants": [{"id": "a", "domains": [{}]}], "steps": [{"set": {"participant": "a", "domain": 0, "needs": {"GetTemperatureThresholds": 2000000}}}]})",
                "$.steps[0].set.needs.GetTemperatureThresholds"}),
    [](const ::testing::TestParamInfo<Refusal>& param) {
        // Test names may hold only letters, digits and underscores, so every other character is
        // replaced: "not JSON" becomes not_JSON. The cast to unsigned char matters because isalnum
        // is undefined for a negative char.
        std::string name;
        for (const char* p = param.param.what; *p != 0; ++p) {
            name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
        }
        return name;
    });

// Refusals whose text is too large to write out: one line each, naming where the count was exceeded.
struct GeneratedRefusal {
    const char* what;
    // Owned strings rather than pointers, because these texts are put together at run time from
    // temporaries that would be gone before the loop reads them.
    std::string text;
    std::string path;  // empty: "$" and one "[0]" per level allowed
};

// Puts the separator between pieces and not after the last, so the result can go straight into a
// JSON list: Repeat("1", 3, ",") gives 1,1,1. With times at 0 the result is empty.
std::string Repeat(const std::string& piece, size_t times, const std::string& separator = "") {
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += (i == 0 ? "" : separator) + piece;
    }
    return text;
}

// Each text is well-formed JSON, so the bound under test is the only thing left to refuse. The
// path shows where reading stopped, which tells a bound applied on the way from one applied after
// the whole text was taken in.
TEST(LoaderTest, RefusesWhatWouldExhaustStackMemoryOrTime) {
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    // The outermost array is level one and has the path "$", so the first array beyond the limit
    // lies under exactly kMaxJsonDepth indexes. Building the path from the constant keeps this
    // case right if the limit changes.
    const std::string deepPath = "$" + Repeat("[0]", plyra::tools::kMaxJsonDepth);
    // In the last row, 256 advances of 4294967295 ms add up to 2^40 - 256, which is still within
    // 2^40. The 257th goes over it, hence index 256 in the path. No single advance there is too
    // large by itself; the sum is what gets refused.
    const std::vector<GeneratedRefusal> cases = {
        {"nested 50000 levels", deep, ""},
        // The document, steps, the step and firmware are four levels: the 61st array is the 65th.
        {"nested 67 levels in a step", R"({"steps": [{"firmware": {"PKG0": )" + std::string(63, '[') + std::string(63, ']') + "}}]}",
         "$.steps[0].firmware.PKG0" + Repeat("[0]", 60)},
        {"a list of 257 thresholds", R"({"participants": [{"id": "a", "domains": [{"thresholds": [)" + Repeat("[1, 2]", 257, ",") + "]}]}], \"steps\": []}",
         "$.participants[0].domains[0].thresholds"},
        {"257 specific-info values", R"({"participants": [{"id": "a", "specific_info": {"_AC": [)" + Repeat("1", 257, ",") + "]}}], \"steps\": []}",
         "$.participants[0].specific_info._AC"},
        {"a run beyond 32 bits", R"({"thermal": {"ambient": 2982, "nodes": [{"id": "n", "capacity": 10, "to_ambient": 2.0}]},
                                    "steps": [{"run": {"for": 100000000000}}]})",
         "$.steps[0].run.for"},
        {"advances beyond 2^40 ms together", R"({"steps": [)" + Repeat(R"({"advance": 4294967295})", 257, ",") + "]}",
         "$.steps[256].advance"},
    };
    for (const GeneratedRefusal& refusal : cases) {
        const std::string path = ErrorPath(refusal.text);
        // An empty path stands for the one built from the depth constant, which the table could
        // not write as a literal.
        if (refusal.path.empty()) {
            EXPECT_EQ(path, deepPath) << refusal.what;
        } else {
            EXPECT_EQ(path, refusal.path) << refusal.what;
        }
    }
    // Expectations go through the same strictness as scenarios: the depth limit, no key given
    // twice, and no number outside the range of a double (1e999 is far above its largest value,
    // about 1.8e308).
    EXPECT_THROW(plyra::tools::LoadExpectations(deep), ScenarioError) << "the expectations reader refuses it too";
    EXPECT_THROW(plyra::tools::LoadExpectations(R"({"lines": [], "lines": []})"), ScenarioError);
    EXPECT_THROW(plyra::tools::LoadExpectations(R"({"exit": 1e999})"), ScenarioError);
}

// The counterpart of the refusals: values exactly on a bound have to pass, so a limit that slips
// by one in either direction fails one of the two tests.
TEST(LoaderTest, AcceptsWhatIsWithinTheBounds) {
    // The document is one level and the firmware object a second, so 62 nested arrays bring the
    // depth to 64.
    const std::string nested63 = R"({"firmware": {"PKG0": )" + std::string(62, '[') + std::string(62, ']') + "}, \"steps\": []}";
    EXPECT_NO_THROW(LoadScenario(nested63)) << "64 levels, the document itself counting one";
    // All at their limits at once: a domain_count of 64, a needed size of 1048576 (2^20), four
    // described domains, and advances of 2^32 - 1 and 0. The count of 64 beside four described
    // domains also shows that domain_count need not equal the length of the list.
    Scenario scenario = LoadScenario(R"({"participants": [{"id": "a", "domain_count": 64, "needs": {"GetDomainSet": 1048576},
        "domains": [{}, {}, {}, {}]}], "steps": [{"advance": 4294967295}, {"advance": 0}]})");
    EXPECT_EQ(scenario.participants[0].description.domainCount, 64u);
    EXPECT_EQ(std::get<plyra::tools::step::Advance>(scenario.steps[0].action).milliseconds, 4294967295u);
    EXPECT_EQ(LoadScenario(R"({"participants": [{"id": "a"}], "steps": []})").participants[0].description.domains.size(), 0u)
        << "a participant described without domains";
}

TEST(LoaderTest, UnknownNamesSuggestTheNearestKnownOne) {
    // Like ErrorPath, but returns the whole message, since the suggestion stands in the text after
    // the path.
    const auto message = [](const std::string& text) {
        try {
            LoadScenario(text);
        } catch (const ScenarioError& error) {
            return std::string(error.what());
        }
        return std::string("(accepted)");
    };
    EXPECT_NE(message(R"({"stpes": []})").find("(did you mean \"steps\"?)"), std::string::npos);
    EXPECT_NE(message(R"({"steps": [{"relase": {}}]})").find("(did you mean \"release\"?)"), std::string::npos);
    // Letter case counts as a difference: "Temperature" is not accepted for "temperature", only
    // near enough to be suggested.
    EXPECT_NE(message(R"({"participants": [{"id": "a", "domains": [{"Temperature": 1}]}], "steps": []})")
                  .find("(did you mean \"temperature\"?)"),
              std::string::npos);
    EXPECT_NE(message(R"({"participants": [{"id": "a", "fail": {"GetTemprature": "STATUS_UNSUCCESSFUL"}}], "steps": []})")
                  .find("(did you mean \"GetTemperature\"?)"),
              std::string::npos);
    EXPECT_NE(message(R"({"participants": [{"id": "a"}], "steps": [{"boot": {}}, {"notify": {"participant": "a", "event": "TempTresholdCrossed"}}]})")
                  .find("(did you mean \"TempThresholdCrossed\"?)"),
              std::string::npos);
    EXPECT_EQ(message(R"({"steps": [{"frobnicate": {}}]})").find("did you mean"), std::string::npos)
        << "nothing near: no suggestion";
    // Compared whole rather than by a fragment, so path, explanation and suggestion are all
    // pinned, including their order and punctuation. A change of wording in the loader has to be
    // made here too.
    EXPECT_EQ(message(R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpn", "status": "STATUS_UNSUCCESSFUL"}}]})"),
              "$.steps[0].fail_routine.routine: no routine of the Machine takes injected failures by the name "
              "\"WdfIoTargetOpn\" (did you mean \"WdfIoTargetOpen\"?)");
    // KeSetEvent is spelt correctly but takes no injected failures, and no accepted name is near
    // it. The message then lists the accepted names instead, and the fragment checked here fixes
    // how that list begins.
    EXPECT_NE(message(R"({"steps": [{"fail_routine": {"routine": "KeSetEvent", "status": "STATUS_UNSUCCESSFUL"}}]})")
                  .find("(the routines that do: ObReferenceObjectByHandle, WdfDriverCreate, "),
              std::string::npos)
        << "nothing near: the routines that take injected failures are listed";
    EXPECT_NE(message(R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_INSUFICIENT_RESOURCES"}}]})")
                  .find("(did you mean \"STATUS_INSUFFICIENT_RESOURCES\"?)"),
              std::string::npos);
    // STATUS_SUCCESS is a known name, so this refusal is about its meaning and not its spelling.
    // An injected status must be a failure; the table above has STATUS_PENDING refused for the
    // same reason.
    EXPECT_NE(message(R"({"steps": [{"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_SUCCESS"}}]})")
                  .find("a routine made to fail returns a failure status, not STATUS_SUCCESS"),
              std::string::npos);
}

TEST(LoaderTest, ARoutineFailureNamesItsRoutineStatusAndCount) {
    // The first step leaves count out to show its default. The second gives the status as
    // hexadecimal text and the largest count that is accepted; one more, 2147483648, is refused in
    // the table above.
    Scenario scenario = LoadScenario(R"({"steps": [
        {"fail_routine": {"routine": "WdfIoTargetOpen", "status": "STATUS_INSUFFICIENT_RESOURCES"}},
        {"fail_routine": {"routine": "ObReferenceObjectByHandle", "status": "0xC0000022", "count": 2147483647}}]})");
    // std::get throws when the step holds another alternative, so a step read as the wrong kind
    // fails here before any field is compared.
    const auto& first = std::get<plyra::tools::step::FailRoutine>(scenario.steps.at(0).action);
    EXPECT_EQ(first.routine, os::InjectableRoutine::WdfIoTargetOpen);
    EXPECT_EQ(first.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(first.count, 1u) << "one call when the count is left out";
    const auto& second = std::get<plyra::tools::step::FailRoutine>(scenario.steps.at(1).action);
    EXPECT_EQ(second.routine, os::InjectableRoutine::ObReferenceObjectByHandle);
    EXPECT_EQ(second.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(second.count, 2147483647u);
    EXPECT_EQ(scenario.steps.at(0).key, "fail_routine");
}

TEST(LoaderTest, DefaultsAreTheMachineDefaults) {
    // Only boot_time is written, and with the value MachineConfig has by default, so the
    // comparison below checks the conversion of the date text as well. The other fields checked
    // come from the loader with nothing written for them.
    Scenario scenario = LoadScenario(R"({"machine": {"boot_time": "2026-01-01T00:00:00Z"}, "steps": []})");
    const os::MachineConfig defaults;
    EXPECT_EQ(scenario.machine.bootTime, defaults.bootTime);
    EXPECT_EQ(scenario.machine.osMajor, 10u);
    EXPECT_EQ(scenario.machine.cpuVendor, "GenuineVexlo");
    EXPECT_TRUE(scenario.machine.powerSettingRoutines);
    EXPECT_FALSE(scenario.trace.reads);
    EXPECT_FALSE(scenario.trace.acpi);
}

TEST(LoaderTest, NumbersGuidsAndStatuses) {
    // One scenario packs together the ways of writing a number: decimal, negative, hexadecimal
    // text, and names standing for statuses, capabilities and privileges. The comments inside the
    // text are part of the test, since standard JSON has none.
    Scenario scenario = LoadScenario(R"(
    // comments of both kinds
    {"participants": [{"id": "cpu", /* inline */ "type": "0x9", "interface_version": "0x600",
                       "specific_info": {"_AC": [-1, "0xFFFFFFFE", 4294967295, -2147483648], "_HOT": 3632},
                       "fail": {"GetTemperature": "0xC0000001", "SetPowerControl": "STATUS_NOT_SUPPORTED"},
                       "domains": [{"handle": "0x100000000", "capabilities": ["temperature", "priority"]},
                                   {"capabilities": 5}]}],
     "firmware": {"IDSP": [{"guid": "{97c68ae7-15FA-499c-B8C9-5da81d606e0a}"}], "NEG": -1},
     "steps": [{"ioctl": {"code": "0x222040", "input": "01 02ff", "privileges": ["audit", 22, "system_environment"]}}]})");
    const auto& d = scenario.participants.at(0).description;
    EXPECT_EQ(d.type, 9u);
    EXPECT_EQ(d.link, u"\\??\\PLYRA#cpu");
    // The 32-bit fields take the signed and the unsigned range alike and keep the bit pattern. So
    // -1 and 4294967295 both end as 0xFFFFFFFF, and -2147483648 as 0x80000000.
    EXPECT_EQ(d.specificInfo.at("_AC"), (std::vector<uint32_t>{0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0x80000000}));
    // A bare number is shorthand for a list of one.
    EXPECT_EQ(d.specificInfo.at("_HOT"), std::vector<uint32_t>{3632});
    EXPECT_EQ(d.fail.at(sim::Routine::GetTemperature), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(d.fail.at(sim::Routine::SetPowerControl), STATUS_NOT_SUPPORTED);
    // Handles are 64 bits wide: 0x100000000 is 2^32, which a 32-bit field would have cut to 0.
    EXPECT_EQ(d.domains.at(0).handle, 0x100000000ull);
    // Capabilities given by name are combined into a bit mask, here temperature as bit 0 and
    // priority as bit 9, giving 0x201. The second domain shows the other form, a number taken as
    // the mask itself.
    EXPECT_EQ(d.domains.at(0).capabilities, (1u << 0) | (1u << 9));
    EXPECT_EQ(d.domains.at(1).capabilities, 5u);
    EXPECT_FALSE(d.domains.at(1).temperature.has_value()) << "a datum not given stays absent";

    ASSERT_EQ(scenario.firmware.size(), 2u);
    // The guid object inside the package arrives as a plain 16-byte buffer, with no type of its
    // own left. It is compared with the GUID structure byte for byte, so the field order in memory
    // counts and not only the digits as written.
    const auto& idsp = std::get<os::AcpiPackage>(scenario.firmware[0].value->value);
    const auto& bytes = std::get<os::AcpiValue::Buffer>(idsp.at(0).value);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), &GUID_POLICY_CRITICAL, 16), 0) << "GUIDs in any case";
    // A firmware integer of -1 becomes 32 set bits and is not sign-extended to 64.
    EXPECT_EQ(std::get<os::AcpiValue::Integer>(scenario.firmware[1].value->value), 0xFFFFFFFFu);

    const auto& ioctl = std::get<plyra::tools::step::Ioctl>(scenario.steps.at(0).action);
    EXPECT_EQ(ioctl.code, 0x222040u);
    // Spaces between hex digits are skipped, so "01 02ff" is three bytes.
    EXPECT_EQ(ioctl.input, (std::vector<uint8_t>{1, 2, 0xFF}));
    // Names and numbers may be mixed, and the order is kept. "audit" gives 21, while 22 and
    // "system_environment" are the same privilege; the list keeps both, with no duplicate removed.
    EXPECT_EQ(ioctl.privileges, (std::vector<ULONG>{21, 22, 22}));
}

TEST(LoaderTest, OscModesAnswerTheCapabilitiesBuffer) {
    Scenario scenario = LoadScenario(R"({"firmware": {"_OSC": {"osc": "grant"}, "OSCD": {"osc": "deny"},
                                        "OSCU": {"osc": "unrecognized"}}, "steps": []})");
    // The four arguments of an ACPI _OSC call: a 16-byte UUID, a revision, the number of 32-bit
    // words, and the capabilities buffer itself. The buffer holds two little-endian words here, 9
    // and then 1.
    const os::AcpiArguments arguments = {os::AcpiValue::Buffer(16, 0), 1, 2, os::AcpiValue::Buffer{9, 0, 0, 0, 1, 0, 0, 0}};
    // Evaluates the method stored for the given entry and takes its answer as a buffer. The
    // indexes below rely on the firmware entries being in the order _OSC, OSCD, OSCU.
    auto answer = [&](size_t i) {
        const auto& method = std::get<os::AcpiValue::Method>(scenario.firmware.at(i).value->value);
        return std::get<os::AcpiValue::Buffer>(method(arguments).value);
    };
    // The first word of the answer is a status word, so the 9 passed in is not echoed. With
    // "grant" the status is 0 and the requested 1 comes back; with "deny" the status is 0 and the
    // capabilities are cleared; "unrecognized" sets the value 4, the bit _OSC uses for a UUID it
    // does not know.
    EXPECT_EQ(answer(0), (os::AcpiValue::Buffer{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(answer(1), (os::AcpiValue::Buffer{0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer(2), (os::AcpiValue::Buffer{4, 0, 0, 0, 0, 0, 0, 0})) << "an unknown UUID grants nothing";
    const auto& method = std::get<os::AcpiValue::Method>(scenario.firmware.at(0).value->value);
    // With no arguments the method has to answer with a failure value, not throw or index into an
    // empty list.
    EXPECT_TRUE(method({}).isFailure()) << "arguments not of the _OSC form";
}

TEST(LoaderTest, SetStepChangesTheDescriptionAsWritten) {
    Scenario scenario = LoadScenario(R"({"participants": [{"id": "a", "specific_info": {"_HOT": 1},
                                           "domains": [{"temperature": 1, "fail": {"GetTemperature": "STATUS_UNSUCCESSFUL"}}]}],
        "steps": [{"set": {"participant": "a", "domain": 0, "temperature": 3400, "fail": {"GetTemperature": "STATUS_SUCCESS"},
                           "power_status": [[0, 15000, 28]]}},
                  {"set": {"participant": "a", "specific_info": {"_HOT": null, "_CRT": 3732}, "text": "t"}}]})");
    // A copy, so both steps are applied to d one after the other while the loaded scenario keeps
    // its description. A set step holds only the changes and needs a description to apply them to.
    sim::ParticipantDescription d = scenario.participants.at(0).description;
    std::get<plyra::tools::step::Set>(scenario.steps.at(0).action).apply(d);
    EXPECT_EQ(d.domains[0].temperature, 3400u);
    EXPECT_TRUE(d.domains[0].fail.empty()) << "STATUS_SUCCESS withdraws the failure";
    ASSERT_TRUE(d.domains[0].powerStatus.has_value());
    // Each power_status row is a list of numbers, and the second one lands in limit.
    EXPECT_EQ(d.domains[0].powerStatus->at(0).limit, 15000u);
    std::get<plyra::tools::step::Set>(scenario.steps.at(1).action).apply(d);
    // A null withdraws the key, which differs from setting it to 0: the entry is gone from the
    // map, while _CRT is added beside it.
    EXPECT_EQ(d.specificInfo.count("_HOT"), 0u);
    EXPECT_EQ(d.specificInfo.at("_CRT"), std::vector<uint32_t>{3732});
    EXPECT_EQ(d.text, u"t");
}

// A step refers to its participant by index, which cannot be settled while the participants are
// still unread. This guards the case where the steps come first in the text.
TEST(LoaderTest, StepsReadTheSameWrittenBeforeOrAfterTheirParticipants) {
    const std::string participants = R"("participants": [{"id": "a", "domains": [{"temperature": 1}]}])";
    const std::string steps = R"("steps": [{"boot": {}}, {"arrive": "a"}, {"set": {"participant": "a", "domain": 0, "temperature": 7}}])";
    // The two texts hold the same sections and differ only in their order, so every expectation in
    // the loop applies to both.
    for (const std::string& text : {"{" + participants + ", " + steps + "}", "{" + steps + ", " + participants + "}"}) {
        Scenario scenario = LoadScenario(text);
        ASSERT_EQ(scenario.steps.size(), 3u) << text;
        EXPECT_EQ(scenario.steps[1].key, "arrive");
        EXPECT_EQ(std::get<plyra::tools::step::Arrive>(scenario.steps[1].action).participant, 0u);
        sim::ParticipantDescription d = scenario.participants.at(0).description;
        // Applied to a copy to show that the change itself was read correctly and not just that
        // the step is there: the temperature goes from 1 to 7.
        std::get<plyra::tools::step::Set>(scenario.steps[2].action).apply(d);
        EXPECT_EQ(d.domains.at(0).temperature, 7u) << text;
    }
}

// Without a size a number takes four bytes, lowest first, so 2 is 02 00 00 00. With size 2, 0x0102
// is written as 02 01. A guid sets the length itself, at 16 bytes.
TEST(LoaderTest, PowerSettingValueBytes) {
    Scenario scenario = LoadScenario(R"({"steps": [
        {"power_setting": {"guid": "{245D8541-3943-4422-B025-13A784F679B7}", "value": 2}},
        {"power_setting": {"guid": "{245D8541-3943-4422-B025-13A784F679B7}", "value": "0x0102", "size": 2}},
        {"power_setting": {"guid": "{245D8541-3943-4422-B025-13A784F679B7}", "value": {"guid": "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"}}}]})");
    using plyra::tools::step::PowerSetting;
    EXPECT_EQ(std::get<PowerSetting>(scenario.steps[0].action).value, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(std::get<PowerSetting>(scenario.steps[1].action).value, (std::vector<uint8_t>{2, 1}));
    EXPECT_EQ(std::get<PowerSetting>(scenario.steps[2].action).value.size(), 16u);
}

// ---- bounds on what the loader hands on ----------------------------------------------------

// The error message of a refused scenario ("(accepted)" when it is not).
std::string ErrorMessage(const std::string& text) {
    try {
        LoadScenario(text);
    } catch (const ScenarioError& error) {
        return error.what();
    }
    return "(accepted)";
}

// What `plyra run` makes of the scenario text as a file: its exit status and its trace lines.
std::pair<int, std::vector<Json>> RunAsFile(const std::string& text) {
    // The process id keeps test processes running at the same time from writing over each other's
    // file. Calls within one process share the name, which works because each call writes the file
    // anew and removes it before returning.
    const std::string file = ::testing::TempDir() + "loader_test_" + std::to_string(getpid()) + ".json";
    // The stream is a temporary destroyed at the end of this statement, which flushes and closes
    // the file. Held in a named variable, it could still have text in its buffer when the runner
    // opens the file.
    std::ofstream(file, std::ios::binary) << text;
    plyra::tools::Trace trace;
    std::ostringstream diagnostics;
    const int status = plyra::tools::RunScenarioFile(file, trace, diagnostics, false, {});
    std::remove(file.c_str());
    return {status, trace.lines()};
}

// Refused before anything runs, as every wrong scenario is: exit status 2 and the single error
// line naming the path.
void ExpectRefusedAsAFile(const std::string& text, const std::string& path) {
    const auto [status, lines] = RunAsFile(text);
    EXPECT_EQ(status, 2);
    // Must be an ASSERT, since the next lines index into lines and an empty trace would make that
    // undefined. It leaves only this helper; the calling test goes on with its next check.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "error");
    EXPECT_EQ(lines[0]["path"], path);
}

// The value is inserted as raw JSON, so a string has to come through Quoted first. The boot and
// release steps are there so that the same text can also be run as a file and not only loaded.
std::string Firmware(const std::string& name, const std::string& value) {
    return R"({"firmware": {")" + name + R"(": )" + value + R"(}, "steps": [{"boot": {}}, {"release": {}}]})";
}

// Adds the quotes and escapes nothing, so it suits only text without quotes, backslashes or
// control characters, such as the runs of one letter used below.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Every firmware value the loader accepts encodes into the ACPI evaluation output (whose data
// lengths are 16 bits): longer strings, buffers and packages inside packages are refused.
TEST(LoaderBounds, FirmwareValuesFitTheEvaluationOutput) {
    // A string is stored with its terminator: 65534 characters take 65535 bytes, the most a 16-bit
    // length can state, and one more character is too many. Buffers have no terminator, so their
    // limit is a full 65535 bytes.
    const std::string string65534(65534, 's');
    const std::string string65535(65535, 's');
    const std::string buffer65535 = R"({"buffer": ")" + Repeat("ab", 65535) + R"("})";
    const std::string buffer65536 = R"({"buffer": ")" + Repeat("ab", 65536) + R"("})";
    // A package inside a package: each element takes its 4 header bytes and at least 4 of data.
    const std::string inner65535 = "[[" + Quoted(std::string(65530, 'p')) + "]]";     // 4 + 65531
    // The element's data is 65531 characters and a terminator, 65532 bytes, and with the 4 header
    // bytes the inner package reaches 65536, one more than fits.
    const std::string inner65536 = "[[" + Quoted(std::string(65531, 'p')) + "]]";     // 4 + 65532
    const std::string innerOfMany = "[[" + Repeat("1", 8192, ",") + "]]";             // 8192 x 8 = 65536
    // 8191 integers of 8 bytes each make 65528, the most that fit, since one more gives 65536.
    const std::string innerOfFewer = "[[" + Repeat("1", 8191, ",") + "]]";

    // Positions matter here: the checks after the loop pick entries 0, 1, 3 and 6 by index, so new
    // cases belong at the end. The sixth entry strips one pair of brackets from inner65536 and
    // wraps the rest in two more, which puts the oversized package one level deeper and its path
    // at [0][0].
    const std::vector<std::pair<std::string, std::string>> refused = {
        {Firmware("SDBG", Quoted(string65535)), "$.firmware.SDBG"},
        {Firmware("SDBG", buffer65536), "$.firmware.SDBG.buffer"},
        {Firmware("IDSP", "[" + Quoted(string65535) + "]"), "$.firmware.IDSP[0]"},
        {Firmware("IDSP", inner65536), "$.firmware.IDSP[0]"},
        {Firmware("IDSP", innerOfMany), "$.firmware.IDSP[0]"},
        {Firmware("IDSP", "[[" + inner65536.substr(1, inner65536.size() - 2) + "]]"), "$.firmware.IDSP[0][0]"},
        {Firmware("IDSP", R"([{"status": "STATUS_UNSUCCESSFUL"}])"), "$.firmware.IDSP[0]"},
        {Firmware("IDSP", R"([1, [{"osc": "grant"}]])"), "$.firmware.IDSP[1][0]"},
        {R"({"steps": [{"firmware": {"SDBG": )" + Quoted(string65535) + "}}]}", "$.steps[0].firmware.SDBG"},
    };
    for (const auto& [text, path] : refused) {
        EXPECT_EQ(ErrorPath(text), path);
    }
    EXPECT_NE(ErrorMessage(refused[0].first).find("at most 65534 bytes"), std::string::npos) << ErrorMessage(refused[0].first);
    EXPECT_NE(ErrorMessage(refused[1].first).find("at most 65535 bytes"), std::string::npos) << ErrorMessage(refused[1].first);
    EXPECT_NE(ErrorMessage(refused[3].first).find("found 65536"), std::string::npos) << ErrorMessage(refused[3].first);
    // Read by the manager at boot: refused before anything runs, not ended by the encoder.
    ExpectRefusedAsAFile(refused[0].first, "$.firmware.SDBG");
    ExpectRefusedAsAFile(refused[3].first, "$.firmware.IDSP[0]");
    // A failure status or an _OSC method may stand for a whole firmware object, but neither can be
    // an element of a package. The path points at the element, not at the object.
    ExpectRefusedAsAFile(refused[6].first, "$.firmware.IDSP[0]");

    // Up to the bounds, everything encodes; a package that is the whole object is unpacked into
    // the output's top-level arguments, which a 32-bit length counts.
    const std::vector<std::string> accepted = {
        Firmware("SDBG", Quoted(string65534)),
        Firmware("SDBG", buffer65535),
        Firmware("IDSP", inner65535),
        Firmware("IDSP", innerOfFewer),
        Firmware("IDSP", "[" + Quoted(string65534) + ", " + Quoted(string65534) + ", " + buffer65535 + "]"),
        Firmware("IDSP", "[" + Repeat("1", 20000, ",") + "]"),
    };
    // Accepting is only half of what is claimed: each value must also go through the real encoder
    // without an exception, which ties the loader's limits to what the encoder can take.
    for (const std::string& text : accepted) {
        const Scenario scenario = LoadScenario(text);
        const os::AcpiValue& value = *scenario.firmware.at(0).value;
        EXPECT_NO_THROW(os::encodeAcpiOutput(value)) << text.substr(0, 60);
    }
    // The entry with two strings and a buffer: a 12-byte header, then three arguments of 4 header
    // bytes and 65535 bytes of data each, 196629 in all. That is well past 16 bits, so the total
    // cannot be held to the limit that applies to each element.
    EXPECT_EQ(os::encodeAcpiOutput(*LoadScenario(accepted[4]).firmware.at(0).value).bytes.size(), 12u + 3 * (4 + 65535));
    const auto [status, lines] = RunAsFile(Firmware("SDBG", Quoted(string65534)));
    EXPECT_EQ(status, 0) << "the manager reads it (and finds no integer)";
}

// A link is handed on as a UNICODE_STRING (u16 byte counts, its terminator included): a longer
// one would be cut, and two long links that start alike would be one participant's.
TEST(LoaderBounds, LinksNamesAndRegistryStringsFitWhatCarriesThem) {
    // Counted in bytes with a two-byte terminator, 32766 characters take 65534, which a 16-bit
    // count can hold. 32767 characters take 65536, which it cannot.
    const std::string link32766(32766, 'L');
    const std::string link32767(32767, 'L');
    // Wraps the given fields, as raw JSON, into a participant with the id "a" and steps that boot,
    // announce it and release, so the text is complete enough to load once the field under test is
    // acceptable.
    const auto participant = [](const std::string& fields) {
        return R"({"participants": [{"id": "a", )" + fields + R"(}], "steps": [{"boot": {}}, {"arrive": "a"}, {"release": {}}]})";
    };
    EXPECT_EQ(ErrorPath(participant(R"("link": )" + Quoted(link32767))), "$.participants[0].link");
    EXPECT_NE(ErrorMessage(participant(R"("link": )" + Quoted(link32767))).find("at most 32766 UTF-16 characters"),
              std::string::npos);
    EXPECT_EQ(LoadScenario(participant(R"("link": )" + Quoted(link32766))).participants[0].description.link.size(), 32766u);
    // Characters outside the Basic Multilingual Plane take two UTF-16 units each.
    EXPECT_EQ(ErrorPath(participant(R"("link": ")" + Repeat("\xF0\x9F\x98\x80", 16384) + "\"")), "$.participants[0].link");
    // The default link, "\??\PLYRA#" and the id, is bounded the same way.
    const std::string longId(32767 - 10, 'i');
    EXPECT_EQ(ErrorPath(R"({"participants": [{"id": ")" + longId + R"("}], "steps": []})"), "$.participants[0].id");
    EXPECT_EQ(ErrorPath(R"({"participants": [{"id": ")" + longId.substr(1) + R"("}], "steps": []})"), "(accepted)");
    // Two links that a 16-bit cut would make one (65538 and 65540 bytes: cut to 2 and 4, "L" and "LL").
    const std::string two = R"({"participants": [{"id": "a", "link": ")" + std::string(32769, 'L') +
                            R"("}, {"id": "b", "link": ")" + std::string(32770, 'L') +
                            R"("}], "steps": [{"boot": {}}, {"arrive": "a"}, {"arrive": "b"}, {"interface_removal": "b"}, {"release": {}}]})";
    EXPECT_EQ(ErrorPath(two), "$.participants[0].link");
    ExpectRefusedAsAFile(two, "$.participants[0].link");

    // The name is copied into its properties' field of 128 characters with its terminator.
    EXPECT_EQ(ErrorPath(participant(R"("name": )" + Quoted(std::string(128, 'n')))), "$.participants[0].name");
    EXPECT_EQ(LoadScenario(participant(R"("name": )" + Quoted(std::string(127, 'n')))).participants[0].description.name.size(),
              127u);

    // REG_SZ values reach the manager as UNICODE_STRINGs; so do the names it looks values up by.
    const auto registry = [](const std::string& subkey, const std::string& name, const std::string& value) {
        return R"({"registry": {")" + subkey + R"(": {")" + name + R"(": )" + value + "}}, \"steps\": []}";
    };
    EXPECT_EQ(ErrorPath(registry("K", "V", Quoted(link32767))), "$.registry.K.V");
    // A path through a name that long is shown cut (an error line does not repeat megabytes).
    EXPECT_EQ(ErrorPath(registry("K", link32767, "1")), BoundedText("$.registry.K." + link32767, kErrorPathBytes));
    EXPECT_EQ(ErrorPath(registry(link32767, "V", "1")), BoundedText("$.registry." + link32767, kErrorPathBytes));
    EXPECT_EQ(ErrorPath(R"({"steps": [{"registry": {"K": {"V": )" + Quoted(link32767) + "}}}]}"), "$.steps[0].registry.K.V");
    // The value name and the string are both at their limit here, which shows that each is
    // measured alone and not the two together.
    const Scenario scenario = LoadScenario(registry("K", link32766, Quoted(link32766)));
    EXPECT_EQ(scenario.registry.at(0).value->text.size(), 32766u);
}

// A refusal repeats the scenario's own text (an unknown key, a path through it) only so far: an
// unknown key of a megabyte, in characters of several bytes, makes an error of a few hundred
// bytes, cut where a character starts, saying how much was left out.
TEST(LoaderBounds, ARefusalShowsTheScenarioTextOnlySoFar) {
    std::string key;
    // A million bytes in all, two per character, so a cut at an odd distance into the key would
    // split a character.
    for (int i = 0; i < 500000; ++i) {
        key += "\u00e9";  // é, two bytes in UTF-8
    }
    try {
        LoadScenario(R"({"steps": [], ")" + key + R"(": 1})");
        FAIL() << "an unknown key was accepted";
    } catch (const ScenarioError& error) {
        // The 32 extra bytes leave room for the note on what was left out: with a six-digit count,
        // "... (999999 more bytes)" takes 23. The limit itself applies to the text that is kept.
        EXPECT_LE(error.path().size(), kErrorPathBytes + 32);
        EXPECT_LE(error.message().size(), kErrorMessageBytes + 32);
        EXPECT_NE(error.message().find("more bytes)"), std::string::npos);
        const std::string shown = error.message().substr(0, error.message().find("..."));
        // The opening, up to and including the quote, is 13 bytes of ASCII, and each whole é adds
        // two. The length before the dots therefore stays odd as long as no character was split,
        // and an even length means half of one was kept.
        EXPECT_EQ(shown.size() % 2, std::string("unknown key \"").size() % 2) << "cut inside a character";
    }
    EXPECT_EQ(BoundedText("short", 64), "short");
    EXPECT_EQ(BoundedText("abcdef", 4), "abcd... (2 more bytes)");
    // The text has four bytes and the second byte starts a two-byte character. A limit of 2 would
    // fall between its halves, so the cut moves back to 1 and three bytes are reported as left
    // out.
    EXPECT_EQ(BoundedText("a\xc3\xa9z", 2), "a... (3 more bytes)") << "not inside the two bytes of a character";
}

// "Did you mean" compares a misspelt name only with candidates near its length, and only so
// many of them: a scenario of long names costs no more than one of short ones.
TEST(LoaderBounds, SuggestionsTakeBoundedWork) {
    using plyra::tools::Nearest;
    EXPECT_EQ(Nearest("temprature", {"temperature", "thresholds"}), "temperature");
    EXPECT_EQ(Nearest("GetTemprature", {"GetTemperature"}), "GetTemperature");
    // Both candidates are one letter away, and the answer is the one listed first, so the order in
    // which callers pass names can decide the suggestion.
    EXPECT_EQ(Nearest("ab", {"abc", "b"}), "abc");
    const std::string longCandidate(1 << 20, 'a');
    // A candidate of a million letters cannot be near a word of four. The search has to pass over
    // it and still find the good one behind it.
    EXPECT_EQ(Nearest("aaaa", {longCandidate, "aaab"}), "aaab");
    // One letter apart and still no suggestion, because a word of 65 letters is over the length
    // that is considered. At 64 letters a suggestion is possible, up to a difference of 21: 85
    // letters pass and 86 do not.
    EXPECT_EQ(Nearest(std::string(65, 'a'), {std::string(66, 'a')}), "") << "a long word gets no suggestion";
    EXPECT_EQ(Nearest(std::string(64, 'a'), {std::string(85, 'a')}), std::string(85, 'a')) << "21 letters apart";
    EXPECT_EQ(Nearest(std::string(64, 'a'), {std::string(86, 'a')}), "");
    // The only good match is put last, at position 1025, so whether it is found shows exactly how
    // many candidates are looked at. Erasing one filler below moves it to position 1024, and it is
    // found.
    std::vector<std::string> names(1025, "zzzzzz");
    names.back() = "relase";
    // These views point into the strings held by names, so names must stay alive and unchanged
    // while candidates is in use.
    std::vector<std::string_view> candidates(names.begin(), names.end());
    EXPECT_EQ(Nearest("release", candidates), "") << "the 1025th candidate is not looked at";
    candidates.erase(candidates.begin());
    EXPECT_EQ(Nearest("release", candidates), "relase");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces these sanitizers through predefined macros, Clang through __has_feature. The
// __has_feature test has its own nested #if because a preprocessor without it could not parse the
// call, even behind a defined() check on the same line.
#define PLYRA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLYRA_SANITIZED 1
#endif
#endif

// A 7 MB participant id and a misspelt id in a step: the suggestion takes no more memory than
// the scenario itself (the edit distance against the long id was a matrix of gigabytes).
TEST(LoaderBoundsDeathTest, ASuggestionAmongLongNamesTakesLittleMemory) {
#ifdef PLYRA_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#else
    // In this style the child process runs the test binary again from the start, rather than
    // continuing as a fork of a process that may have threads and much memory in use. The memory
    // limit then applies to a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The link is given explicitly, because a default link built from an id of 7340032 letters
    // would be over its limit and the text would be refused for the participant instead. The
    // misspelt id has 64 letters, the longest word that still gets compared with candidates.
    const std::string text = R"({"participants": [{"id": ")" + std::string(7 << 20, 'p') +
                             R"(", "link": "L"}], "steps": [{"arrive": ")" + std::string(64, 'p') + R"("}]})";
    // In a process of its own whose address space is held to 1 GiB (the scenario's text and its
    // document take some 30 MB).
    const auto refuseWithin1GiB = [&text] {
        // Runs only in the child. Lowering the hard limit as well as the soft one affects the
        // whole process and is not undone, so it must not be called in the test process itself.
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{1} << 30;
        setrlimit(RLIMIT_AS, &limit);
        // Exit code 0 means the scenario was refused at the expected path within the limit. An
        // allocation that fails is not caught by ErrorPath and ends the child in another way, so
        // it cannot pass for success.
        std::exit(ErrorPath(text) == "$.steps[0].arrive" ? 0 : 1);
    };
    EXPECT_EXIT(refuseWithin1GiB(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(CheckTest, SubsetsInOrder) {
    using plyra::tools::CheckTrace;
    using plyra::tools::LoadExpectations;
    const std::vector<Json> lines = {
        Json::parse(R"({"t": 0, "kind": "step", "index": 0})"),
        Json::parse(R"({"t": 0, "kind": "call", "args": {"entries": [[0, 1], [1, 2]]}, "status": "STATUS_SUCCESS"})"),
        Json::parse(R"({"t": 5, "kind": "event", "name": "E"})"),
    };
    // Each expected line need only be part of a trace line: the fields it names must be equal, and
    // others may be there. The matches must come in the same order, so these three take the trace
    // lines at index 0, 1 and 2. An empty result means nothing to complain about.
    EXPECT_TRUE(CheckTrace(LoadExpectations(R"({"lines": [{"kind": "step"}, {"args": {"entries": [[0, 1], [1, 2]]}}, {"t": 5}]})"),
                           0, lines)
                    .empty());
    // The event matches the last trace line, and the call lies before it, where the search no
    // longer looks. That leaves one complaint.
    EXPECT_EQ(CheckTrace(LoadExpectations(R"({"lines": [{"kind": "event"}, {"kind": "call"}]})"), 0, lines).size(), 1u)
        << "order counts";
    // Objects match in part but arrays do not: [[0, 1]] is only the beginning of the recorded
    // entries, and that is not enough.
    EXPECT_EQ(CheckTrace(LoadExpectations(R"({"lines": [{"args": {"entries": [[0, 1]]}}]})"), 0, lines).size(), 1u)
        << "arrays match whole";
    // The event does occur, but the line right after the step is the call. Without $next this
    // expectation would be met.
    EXPECT_EQ(CheckTrace(LoadExpectations(R"({"lines": [{"kind": "step"}, {"kind": "event", "$next": true}]})"), 0, lines).size(),
              1u)
        << "$next: only the following line";
    // Two separate complaints: the exit status is 0 where 1 was expected, and a line that should
    // be absent is in the trace. The first does not stop the second from being reported.
    EXPECT_EQ(CheckTrace(LoadExpectations(R"({"exit": 1, "absent": [{"kind": "event"}]})"), 0, lines).size(), 2u);
}

TEST(DecodeTest, WmiBlocksStayInsideTheirBytes) {
    std::vector<unsigned char> block(16, 0);
    // Bytes 4 and 5 hold 0x012C with the low byte first, which is 300.
    block[4] = 0x2C;  // Temperature 300
    block[5] = 0x01;
    // A 16-bit length, low byte first, placed after the 16 fixed bytes, where the decoder expects
    // the name.
    block.push_back(200);  // a name claiming 200 bytes with none behind it
    block.push_back(0);
    Json fields = plyra::tools::DecodeParticipantBlock(block);
    // What was decoded before the bad length is kept. The name is left out entirely rather than
    // given in part, and truncated tells the reader that the block ended early.
    EXPECT_EQ(fields["Temperature"], 300);
    EXPECT_EQ(fields["truncated"], true);
    EXPECT_FALSE(fields.contains("ParticipantName"));
    // Blocks too short for even their fixed fields must come back marked as truncated, with no
    // read beyond their one or three bytes.
    EXPECT_EQ(plyra::tools::DecodePolicyBlock({1})["truncated"], true);
    EXPECT_EQ(plyra::tools::DecodeParticipantBlock({1, 2, 3})["truncated"], true);
    // A status with a known name is shown by that name, any other as eight hexadecimal digits, so
    // no status is lost from a trace.
    EXPECT_EQ(plyra::tools::StatusJson(STATUS_NOT_FOUND), "STATUS_NOT_FOUND");
    EXPECT_EQ(plyra::tools::StatusJson(static_cast<NTSTATUS>(0xE0010001u)), "0xE0010001");
}

}  // namespace

// The critical service's section and the wake step: refused with the path, and the wake read
// against the section wherever the file writes it (streamed from the file or read whole).
namespace {

TEST(LoaderCriticalService, RefusalsNameThePathAndTheNearestWord) {
    struct Case {
        const char* text;
        const char* path;
        const char* message;
    };
    // The two wake cases with path "$.steps[0].wake" turn on the section: without one, or with
    // only "off" in it, a wake could never have a sleep to end. The last two need a section with
    // "sleep", so that the refusal is about the key itself and not about that rule.
    const Case cases[] = {
        {R"({"critical_service": {"hibernat": "sleep"}, "steps": []})", "$.critical_service.hibernat",
         "(did you mean \"hibernate\"?)"},
        {R"({"critical_service": {"shutdown": "slep"}, "steps": []})", "$.critical_service.shutdown",
         "expected \"sleep\" or \"off\", found \"slep\" (did you mean \"sleep\"?)"},
        {R"({"critical_service": "sleep", "steps": []})", "$.critical_service", "expected an object"},
        {R"({"steps": [{"wake": {}}]})", "$.steps[0].wake", "nothing puts the platform to sleep"},
        {R"({"critical_service": {"shutdown": "off"}, "steps": [{"wake": {}}]})", "$.steps[0].wake",
         "nothing puts the platform to sleep"},
        {R"({"critical_service": {"hibernate": "sleep"}, "steps": [{"wake": {"now": true}}]})", "$.steps[0].wake.now",
         "unknown key"},
        {R"({"critical_service": {"hibernate": "sleep"}, "steps": [{"wak": {}}]})", "$.steps[0].wak",
         "(did you mean \"wake\"?)"},
    };
    for (const Case& c : cases) {
        try {
            LoadScenario(c.text);
            // ADD_FAILURE records the failure and carries on, so the remaining cases still run;
            // FAIL would leave the test at the first one.
            ADD_FAILURE() << c.text << " accepted";
        } catch (const ScenarioError& error) {
            EXPECT_EQ(error.path(), c.path) << c.text;
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// Whether a wake is allowed depends on a section that may come later in the text. The two
// scenarios place it before and after the steps, and either way the wake must be judged against
// the finished section.
TEST(LoaderCriticalService, TheSectionIsReadWhereverItIsWritten) {
    const Scenario before = LoadScenario(R"({"critical_service": {"hibernate": "sleep", "shutdown": "off"},
                                             "steps": [{"wake": {}}]})");
    ASSERT_TRUE(before.criticalService.has_value());
    EXPECT_EQ(before.criticalService->hibernate, plyra::tools::CriticalService::Response::Sleep);
    EXPECT_EQ(before.criticalService->shutdown, plyra::tools::CriticalService::Response::Off);
    ASSERT_EQ(before.steps.size(), 1u);
    EXPECT_EQ(before.steps[0].key, "wake");
    const Scenario after = LoadScenario(R"({"steps": [{"wake": {}}], "critical_service": {"shutdown": "sleep"}})");
    // The two responses are optional one by one: a section that gives only shutdown leaves
    // hibernate unset, which is not the same as "off".
    EXPECT_FALSE(after.criticalService->hibernate.has_value());
    EXPECT_EQ(after.steps.size(), 1u);
    EXPECT_FALSE(LoadScenario(R"({"steps": []})").criticalService.has_value()) << "off by default";

    // A file's steps are read again as the run goes, against the same section.
    const auto [status, lines] = RunAsFile(R"({"critical_service": {"hibernate": "sleep"},
                                               "steps": [{"boot": {}}, {"wake": {}}, {"release": {}}]})");
    EXPECT_EQ(status, 0);
    // The last trace line carries the state of the platform. Nothing put it to sleep in this run,
    // so the wake changes nothing: the platform stays on, the list of changes is empty, and the
    // run still ends with status 0.
    EXPECT_EQ(lines.back()["platform"], (Json{{"state", "on"}, {"changes", Json::array()}}));
}

}  // namespace
