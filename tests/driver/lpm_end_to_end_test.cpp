// The LPM policy end to end on the Machine: Standard mode applied to a processor with package,
// CPU and graphics domains; the boss moving from the firmware to QUVO to the user-mode library;
// App Specific mode with the LPM service's application list, a selection, a stale configuration
// id and the service stopping; a configuration reload; Disable withdrawing every request; the
// processor check at load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "include/plyra/ioctl_codes.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "policies/lpm/lpm_policy.h"
#include "tests/driver/processor_harness.h"
#include "tests/policies/case_name.h"

namespace plyra::testing {
namespace {

// Setting() writes below this key, and the policy reads its configuration from it.
const std::u16string kLpmKey = u"{B9455B06-7949-40C6-ABF2-363A70C8706C}";

// The status text's lines naming the processor and its domains.
constexpr const char* kNoProcessor =
    "Processor Participant Index [-1]\nPackage/Processor/Graphics Domain Indexes [-1/-1/-1]\n";
constexpr const char* kProcessorZero =
    "Processor Participant Index [0]\nPackage/Processor/Graphics Domain Indexes [0/1/2]\n";

class LpmTest : public DriverTest {
protected:
    explicit LpmTest(os::MachineConfig config = {}) : DriverTest(std::move(config)) {
        // Only these two policies are listed, which keeps the other built-in policies from loading
        // and sending the processor requests of their own.
        ListPolicies(machine, {GUID_POLICY_CRITICAL, GUID_POLICY_LPM});
        machine.acpi().set("SDBG", 0);
        // The policy doesn't load without this object. The value 0 makes the firmware the boss
        // with the mode Disabled, so a test that changes nothing starts without limits.
        machine.acpi().set("CLPM", 0);
    }

    // Writing a value has no effect on a policy that is already running. It is picked up at Boot
    // or by a reload request.
    void Setting(const std::u16string& name, uint32_t value) { machine.registry().setDword(kLpmKey, name, value); }
    void Setting(const std::u16string& name, const std::u16string& value) {
        machine.registry().setString(kLpmKey, name, value);
    }

    // Standard mode: 30 % of the logical processors offlined by mode 1, 1000 MHz (index 2), a
    // package limit of 9000 mW on model 40 to 49 processors, graphics at 600 MHz (index 1).
    void StandardSettings() {
        Setting(u"StandardMode\\CpuOffLiningMode", 1);
        // The percentage counts the processors that stay active. Of 8 logical processors 30 % is
        // 2.4, rounded up to 3.
        Setting(u"StandardMode\\CpuPercentageActiveLogicalProcessors", 30);
        // The CPU states are 2400, 1800, 1200 and 800 MHz. The slowest one that still reaches 1000
        // is 1200, at index 2.
        Setting(u"StandardMode\\CpuTargetFrequency", 1000);
        // A quoted pattern followed by values, where the dot stands for one character, so "Model
        // 42 " matches. On this fixture's processor the number right after the pattern, 9000, is
        // the one applied.
        Setting(u"StandardMode\\PackagePowerLimit", u"\"Model 4. \":9000;15000");
        // The graphics states are 1100, 800, 500 and 300 MHz, so 600 needs the 800 MHz state at
        // index 1.
        Setting(u"StandardMode\\GfxTargetFrequency", 600);
    }

    // Two applications, "A" (20 % active, 1800 MHz, 12000 mW) and "BC" (defaults).
    void ApplicationSettings() {
        // The count decides how many numbered entries are read, starting at 0000. An entry's
        // position is also the index a selection request uses.
        Setting(u"NumAppSpecificEntries", 2);
        Setting(u"AppSpecificMode0000\\AppName", u"A");
        Setting(u"AppSpecificMode0000\\CpuOffLiningMode", 2);
        Setting(u"AppSpecificMode0000\\CpuPercentageActiveLogicalProcessors", 20);
        // Exactly the CPU state at index 1, which the processor sees as control value 101.
        Setting(u"AppSpecificMode0000\\CpuTargetFrequency", 1800);
        // A plain number without a pattern applies to the processor whatever its model.
        Setting(u"AppSpecificMode0000\\PackagePowerLimit", u"12000");
        Setting(u"AppSpecificMode0001\\AppName", u"BC");
    }

    sim::ParticipantDriver& BootWithProcessor() {
        // Expectations rather than assertions, because an ASSERT macro returns without a value and
        // can't be used in a function that returns a reference.
        EXPECT_EQ(Boot(), STATUS_SUCCESS);
        EXPECT_NE(LoadedPolicy(Context(), kLpmPolicyName), nullptr) << "the LPM policy is loaded";
        // The processor arrives after the policy is loaded, so the current mode is applied as part
        // of the arrival and has reached the processor when this returns.
        sim::ParticipantDriver& processor = Participant(ProcessorDescription());
        EXPECT_EQ(Arrive(processor), STATUS_SUCCESS);
        return processor;
    }

    os::Machine::IoctlResult Request(ULONG code, std::vector<unsigned char> input = {}, size_t outputLength = 0) {
        auto result = Ioctl(code, std::move(input), outputLength);
        // A request can lead to further work that reaches the processor later. Settling here lets
        // a test read the processor's calls right after the request.
        machine.settle();
        return result;
    }

    // 0, 1 and 2 make the firmware the boss with the mode Disabled, Standard or App Specific; 3
    // hands the decision to QUVO. The object has to be set before the notification, because the
    // notification is what makes the policy read it again.
    void Clpm(uint32_t value) {
        machine.acpi().set("CLPM", static_cast<int>(value));
        machine.acpiNotify(kLpmClpmChangedNotifyCode);
        machine.settle();
    }

    void Quvo(uint32_t mode) { QuvoBytes(U32Input({mode})); }
    void QuvoBytes(std::vector<unsigned char> value) {
        machine.postPowerSetting(GUID_LPM_QUVO_SETTING, std::move(value));
        machine.settle();
    }

    std::string Status() { return Narrow(PolicyStatusText(Context(), kLpmPolicyName)); }
    bool StatusHas(const std::string& piece) { return Status().find(piece) != std::string::npos; }

    // The control requests (core, performance, power) the processor received.
    static size_t ControlCalls(const sim::ParticipantDriver& processor) {
        return CallsOf(processor, sim::Routine::SetCoreControl).size() +
               CallsOf(processor, sim::Routine::SetPerformanceControl).size() +
               CallsOf(processor, sim::Routine::SetPowerControl).size();
    }

    // A running total for the whole test, so an unchanged number proves that a step signalled
    // nothing.
    uint64_t Sets(const char16_t* name) { return machine.namedEventSetCount(name); }

    // The four requests of one application of a mode, as the processor saw them.
    struct Applied {
        std::vector<uint32_t> core;   // active, mode
        // kNone here means that no such request was seen. Inside the power entry below the same
        // value means that no limit is asked for.
        uint32_t cpuValue = kNone;
        std::vector<uint32_t> power;  // index, limit, second
        uint32_t gfxValue = kNone;
    };
    // Walks the calls from oldest to newest and lets later ones overwrite earlier ones, so what
    // remains is the newest request of each kind. The kinds are tracked separately and may come
    // from different rounds.
    static Applied LastApplied(const sim::ParticipantDriver& processor) {
        Applied applied;
        for (const auto& call : processor.calls()) {
            // A failed call changed nothing on the processor, so it must not hide the last one
            // that succeeded.
            if (call.status != STATUS_SUCCESS) {
                continue;
            }
            if (call.routine == sim::Routine::SetCoreControl && call.domain == kCpuDomain) {
                applied.core = {call.active, call.mode};
            } else if (call.routine == sim::Routine::SetPerformanceControl && call.domain == kCpuDomain) {
                applied.cpuValue = call.value;
            } else if (call.routine == sim::Routine::SetPerformanceControl && call.domain == kGfxDomain) {
                applied.gfxValue = call.value;
            } else if (call.routine == sim::Routine::SetPowerControl && call.domain == kPackageDomain &&
                       !call.entries.empty()) {
                // Only the first entry is kept, which is enough for the single package limit the
                // policy sets. The empty check in the condition protects this access.
                applied.power = call.entries[0];
            }
        }
        return applied;
    }
    static void ExpectNoLimits(const sim::ParticipantDriver& processor) {
        Applied applied = LastApplied(processor);
        // This also fails when no core request was ever sent, since the vector would then be
        // empty. The policy is thus expected to state "no limit" actively for cores, CPU and
        // graphics.
        EXPECT_EQ(applied.core, (std::vector<uint32_t>{8, 0})) << "every logical processor";
        EXPECT_EQ(applied.cpuValue, 100u) << "performance index 0";
        // A limit that was never set is not withdrawn: the manager sends only changed combinations.
        if (!applied.power.empty()) {
            EXPECT_EQ(applied.power, (std::vector<uint32_t>{0, kNone, kNone})) << "no package limit";
        }
        EXPECT_EQ(applied.gfxValue, 200u);
    }
};

TEST_F(LpmTest, StandardModeLimitsThePackageCpuAndGraphics) {
    StandardSettings();
    // No notification is needed here, because the policy reads the object when it is loaded during
    // Boot.
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    Applied applied = LastApplied(processor);
    EXPECT_EQ(applied.core, (std::vector<uint32_t>{3, 1})) << "ceiling(30 % of 8) processors, offlining mode 1";
    // The control values are 100 plus the index for the CPU and 200 plus the index for graphics,
    // so 102 is index 2 and 201 is index 1.
    EXPECT_EQ(applied.cpuValue, 102u) << "1200 MHz is the lowest state reaching 1000 MHz";
    EXPECT_EQ(applied.power, (std::vector<uint32_t>{0, 9000, kNone})) << "the Model 4x limit";
    EXPECT_EQ(applied.gfxValue, 201u) << "800 MHz is the lowest graphics state reaching 600 MHz";
    // The whole text is compared, which ties the configured values, the calculated ones and both
    // state tables together. A change to the wording or the spacing of the status text has to be
    // made here as well.
    EXPECT_EQ(Status(),
              "LPM Service & LPM Service Helper Running [FALSE]\n\nProcessor Participant Index [0]\n"
              "Package/Processor/Graphics Domain Indexes [0/1/2]\n\nLPM Mode Boss [BIOS]\n"
              "Current LPM Mode [Standard]\n\nCpuOffLiningMode [1]\nCpuPercentageActiveLogicalProcessors [30]\n"
              "CpuCalculatedNumActiveLogicalProcessors [3]\nCpuTargetFrequency [1000]\nCpuUseTStateThrottling [FALSE]\n"
              "CpuCalculatedPerformanceStateIndex [2]\nPackagePowerLimit [9000]\nGfxTargetFrequency [600]\n"
              "GfxCalculatedPerformanceStateIndex [1]\n"
              "\nCPU Performance Controls\n\nIndex  MHZ  T-State\n\n   0  2400  FALSE\n   1  1800  FALSE\n"
              "   2  1200  FALSE\n   3   800  TRUE\n"
              "\nGfx Performance Controls\n\nIndex  MHZ\n\n   0  1100\n   1   800\n   2   500\n   3   300\n");
}

TEST_F(LpmTest, ProcessorWithoutGraphicsGetsTheOtherThreeRequests) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ProcessorDescription();
    description.domains.pop_back();
    sim::ParticipantDriver& processor = Participant(description);
    EXPECT_EQ(Arrive(processor), STATUS_SUCCESS);
    Applied applied = LastApplied(processor);
    EXPECT_EQ(applied.core, (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(applied.cpuValue, 102u);
    EXPECT_EQ(applied.power, (std::vector<uint32_t>{0, 9000, kNone}));
    EXPECT_NE(Status().find("Domain Indexes [0/1/-1]"), std::string::npos);

    // A second processor is refused while the first is tracked.
    auto second = ProcessorDescription();
    second.link = u"\\??\\PLYRA#CPU1";
    sim::ParticipantDriver& other = Participant(second);
    EXPECT_EQ(Arrive(other), STATUS_SUCCESS);
    EXPECT_TRUE(CallsOf(other, sim::Routine::SetCoreControl).empty());
    EXPECT_TRUE(StatusHas("Processor Participant Index [0]\nPackage/Processor/Graphics Domain Indexes [0/1/-1]\n"))
        << "the first processor stays the policy's";
    Clpm(0);
    EXPECT_EQ(LastApplied(processor).core, (std::vector<uint32_t>{8, 0})) << "mode changes still reach the first";
    EXPECT_EQ(ControlCalls(other), 0u);
}

// The processor's domains as the policy finds them: the first package (scale reading and power
// control, their data readable), the first CPU domain (performance and core control) and the
// first graphics domain (performance control, optional), on a participant of the processor type.
struct DomainsCase {
    const char* what;
    void (*change)(sim::ParticipantDescription&);
    const char* indexes;  // the status text's two lines
};

class LpmDomainsTest : public LpmTest, public ::testing::WithParamInterface<DomainsCase> {};

TEST_P(LpmDomainsTest, AdoptsTheProcessorByItsDomains) {
    const DomainsCase& c = GetParam();
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ProcessorDescription();
    c.change(description);
    sim::ParticipantDriver& processor = Participant(description);
    EXPECT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_TRUE(StatusHas(c.indexes)) << Status();
    if (std::string(c.indexes) == kNoProcessor) {
        EXPECT_EQ(ControlCalls(processor), 0u) << "a participant the policy refused gets no request";
    } else {
        EXPECT_EQ(LastApplied(processor).core, (std::vector<uint32_t>{3, 1}));
    }
}

void Unchanged(sim::ParticipantDescription&) {}
void AnotherType(sim::ParticipantDescription& d) { d.type = 7; }
void PackageWithoutScale(sim::ParticipantDescription& d) { d.domains[kPackageDomain].capabilities &= ~CapabilityScale; }
void PackagePowerStatusUnreadable(sim::ParticipantDescription& d) { d.domains[kPackageDomain].powerStatus.reset(); }
void NoPackage(sim::ParticipantDescription& d) { d.domains.erase(d.domains.begin()); }
void FirstPackageWithoutPowerControl(sim::ParticipantDescription& d) {
    sim::DomainDescription first = d.domains[kPackageDomain];
    first.capabilities &= ~(CapabilityPowerControl | CapabilityConfigTdp);
    d.domains.insert(d.domains.begin(), first);
}
void CpuCoreStatusUnreadable(sim::ParticipantDescription& d) { d.domains[kCpuDomain].coreStatus.reset(); }
void GraphicsWithoutPerformanceControl(sim::ParticipantDescription& d) {
    d.domains[kGfxDomain].capabilities &= ~CapabilityPerformanceControl;
}

INSTANTIATE_TEST_SUITE_P(
    Processors, LpmDomainsTest,
    ::testing::Values(
        DomainsCase{"package cpu and graphics", Unchanged, kProcessorZero},
        DomainsCase{"another participant type", AnotherType, kNoProcessor},
        DomainsCase{"package without scale reading", PackageWithoutScale, kNoProcessor},
        DomainsCase{"package power status unreadable", PackagePowerStatusUnreadable, kNoProcessor},
        DomainsCase{"no package domain", NoPackage, kNoProcessor},
        DomainsCase{"first package domain without power control", FirstPackageWithoutPowerControl,
                    kNoProcessor},
        DomainsCase{"cpu core status unreadable", CpuCoreStatusUnreadable, kNoProcessor},
        DomainsCase{"graphics without performance control", GraphicsWithoutPerformanceControl,
                    "Processor Participant Index [0]\nPackage/Processor/Graphics Domain Indexes [0/1/-1]\n"}),
    CaseName<DomainsCase>);

// A mode applied on arrival whose graphics request is refused fails the adoption: the processor is
// not the policy's. Without a graphics domain a refused package limit is only traced.
struct RefusalCase {
    const char* what;
    bool graphics;
    sim::Routine refused;
    uint32_t domain;
    const char* indexes;
};

class LpmRefusalTest : public LpmTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LpmRefusalTest, AdoptionFollowsTheGraphicsStep) {
    const RefusalCase& c = GetParam();
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ProcessorDescription();
    if (!c.graphics) {
        description.domains.pop_back();
    }
    description.domains[c.domain].fail[c.refused] = STATUS_UNSUCCESSFUL;
    sim::ParticipantDriver& processor = Participant(description);
    EXPECT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_TRUE(StatusHas(c.indexes)) << Status();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LpmRefusalTest,
    ::testing::Values(RefusalCase{"graphics state refused", true, sim::Routine::SetPerformanceControl, kGfxDomain,
                                  kNoProcessor},
                      RefusalCase{"package limit refused without graphics", false, sim::Routine::SetPowerControl,
                                  kPackageDomain,
                                  "Processor Participant Index [0]\nPackage/Processor/Graphics Domain Indexes "
                                  "[0/1/-1]\n"}),
    CaseName<RefusalCase>);

TEST_F(LpmTest, StatusNamesNoDomainsWithoutAProcessor) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_TRUE(StatusHas(kNoProcessor)) << Status();
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_TRUE(StatusHas(kProcessorZero));
    sim::Unplug(machine, processor);
    machine.settle();
    EXPECT_TRUE(StatusHas(kNoProcessor)) << Status();
}

// Other participants' events and departures leave the processor as it is; a processor that takes
// the place of a participant the policy refused is adopted.
TEST_F(LpmTest, OtherParticipantsLeaveTheProcessorAlone) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    sim::ParticipantDriver& early = Participant(SensorDescription(u"\\??\\PLYRA#SEN0"));
    ASSERT_EQ(Arrive(early), STATUS_SUCCESS);
    sim::Unplug(machine, early);
    machine.settle();
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_TRUE(StatusHas(kProcessorZero)) << "the processor takes the place the sensor left";

    sim::ParticipantDriver& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    processor.clearCalls();
    sensor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway);
    machine.settle();
    sim::Unplug(machine, sensor);
    machine.settle();
    EXPECT_EQ(ControlCalls(processor), 0u) << "the processor's limits stay";
    EXPECT_TRUE(StatusHas(kProcessorZero));
    Clpm(0);
    ExpectNoLimits(processor);
}

TEST_F(LpmTest, BossMovesFromFirmwareToQuvoToTheLibrary) {
    StandardSettings();
    sim::ParticipantDriver& processor = BootWithProcessor();
    ExpectNoLimits(processor);
    EXPECT_NE(Status().find("LPM Mode Boss [BIOS]\nCurrent LPM Mode [Disabled]\n"), std::string::npos);

    Quvo(1);
    EXPECT_EQ(LastApplied(processor).cpuValue, 100u) << "QUVO is not the boss yet";

    Clpm(3);
    EXPECT_NE(Status().find("LPM Mode Boss [QUVO]\nCurrent LPM Mode [Standard]"), std::string::npos);
    EXPECT_EQ(LastApplied(processor).cpuValue, 102u) << "QUVO's Standard mode applies";
    // Refused: a mode the engine may not name, values of the wrong size.
    Quvo(3);
    QuvoBytes({0, 0});
    QuvoBytes(U32Input({0, 0}));
    EXPECT_NE(Status().find("LPM Mode Boss [QUVO]\nCurrent LPM Mode [Standard]"), std::string::npos);
    EXPECT_EQ(LastApplied(processor).cpuValue, 102u);

    auto mode = Request(IOCTL_PLYRA_LPM_GET_CURRENT_MODE, {}, 16);
    EXPECT_EQ(mode.status, STATUS_SUCCESS);
    EXPECT_EQ(mode.bytes, 4u) << "four bytes, not the caller's whole buffer";
    EXPECT_EQ(U32At(mode.output, 0), 1u);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_CURRENT_MODE, {}, 2).status, STATUS_UNSUCCESSFUL);

    // The library's first valid mode reads the boss again: the library is the boss from then on.
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({3})).status, STATUS_UNSUCCESSFUL);
    EXPECT_NE(Status().find("LPM Mode Boss [QUVO]\nCurrent LPM Mode [Standard]"), std::string::npos)
        << "a refused mode leaves the boss alone";
    auto dll = Request(IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({0}));
    EXPECT_EQ(dll.status, STATUS_UNSUCCESSFUL) << "applied, but no LPM service to signal";
    EXPECT_NE(Status().find("LPM Mode Boss [DLL]\nCurrent LPM Mode [Disabled]"), std::string::npos);
    ExpectNoLimits(processor);
    Quvo(1);
    EXPECT_NE(Status().find("Current LPM Mode [Disabled]"), std::string::npos) << "QUVO no longer counts";

    // The firmware takes the mode back.
    Clpm(1);
    EXPECT_NE(Status().find("LPM Mode Boss [BIOS]\nCurrent LPM Mode [Standard]"), std::string::npos);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({2})).status, STATUS_SUCCESS)
        << "with the firmware as boss the library's mode is stored, nothing applied";
    EXPECT_EQ(LastApplied(processor).cpuValue, 102u);
}

// "CLPM" 3 at load: the mode the power engine's setting held when the policy registered for it is
// the mode from the start; without a value the mode is Disabled.
struct StartCase {
    const char* what;
    std::optional<uint32_t> held;
    const char* mode;
};

class LpmQuvoAtLoadTest : public LpmTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(LpmQuvoAtLoadTest, TakesTheSettingHeldAtRegistration) {
    const StartCase& c = GetParam();
    StandardSettings();
    machine.acpi().set("CLPM", 3);
    if (c.held) {
        const uint32_t value = *c.held;
        machine.changePowerSetting(GUID_LPM_QUVO_SETTING, &value, sizeof value);
    }
    sim::ParticipantDriver& processor = BootWithProcessor();
    EXPECT_TRUE(StatusHas(std::string("LPM Mode Boss [QUVO]\n") + c.mode)) << Status();
    if (c.held == 1u) {
        EXPECT_EQ(LastApplied(processor).cpuValue, 102u) << "Standard mode applies on arrival";
    } else {
        ExpectNoLimits(processor);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, LpmQuvoAtLoadTest,
                         ::testing::Values(StartCase{"standard held", 1u, "Current LPM Mode [Standard]\n"},
                                           StartCase{"nothing held", std::nullopt, "Current LPM Mode [Disabled]\n"}),
                         CaseName<StartCase>);

// The library's first mode reads the boss again: a read that fails is the request's result, and
// the firmware stays the boss.
TEST_F(LpmTest, LibrarysFirstModeAnswersWithAFailedBossRead) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    machine.acpi().set("CLPM", os::AcpiFailure{STATUS_UNSUCCESSFUL});
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({0})).status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(StatusHas("LPM Mode Boss [BIOS]\nCurrent LPM Mode [Standard]\n"));
    EXPECT_EQ(LastApplied(processor).cpuValue, 102u);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({0})).status, STATUS_SUCCESS)
        << "later modes are stored without reading the boss";
}

TEST_F(LpmTest, AppSpecificModeServesTheApplicationList) {
    StandardSettings();
    ApplicationSettings();
    sim::ParticipantDriver& processor = BootWithProcessor();
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SERVICE_STARTED).status, STATUS_SUCCESS);
    EXPECT_EQ(Sets(kLpmAppModeOffEventName), 1u);

    Clpm(1);
    Clpm(2);
    EXPECT_EQ(Sets(kLpmAppModeOnEventName), 1u) << "entering App Specific mode tells the service";
    ExpectNoLimits(processor);

    // Too small a buffer reports the four bytes of the needed size; one without room for that is
    // refused.
    for (size_t length : {4, 20}) {
        auto small = Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, length);
        EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL) << length;
        EXPECT_EQ(small.bytes, 4u) << length;
    }
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 2).status, STATUS_UNSUCCESSFUL);
    auto list = Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 64);
    ASSERT_EQ(list.status, STATUS_SUCCESS);
    ASSERT_EQ(list.bytes, 26u) << "16 + 2 × 2 + 3 × 2";
    EXPECT_EQ(U32At(list.output, 0), 26u);
    EXPECT_EQ(U32At(list.output, 4), 0u) << "the first configuration's id";
    EXPECT_EQ(U32At(list.output, 8), 2u);
    std::u16string names(reinterpret_cast<const char16_t*>(list.output.data() + 12));
    EXPECT_EQ(names, u"A,BC,");
    // The terminator and the two bytes the needed size counts past it: every byte the request
    // reports is written (the Machine fills request buffers with a pattern, not zeros).
    EXPECT_EQ(std::vector<unsigned char>(list.output.begin() + 22, list.output.end()),
              (std::vector<unsigned char>{0, 0, 0, 0}));

    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({5, 0})).status, kLpmStaleConfiguration);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 2})).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0})).status, STATUS_UNSUCCESSFUL);
    ExpectNoLimits(processor);

    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, STATUS_SUCCESS);
    Applied applied = LastApplied(processor);
    EXPECT_EQ(applied.core, (std::vector<uint32_t>{2, 2})) << "ceiling(20 % of 8), offlining mode 2";
    EXPECT_EQ(applied.cpuValue, 101u);
    EXPECT_EQ(applied.power, (std::vector<uint32_t>{0, 12000, kNone}));
    EXPECT_NE(Status().find("CurrentLPMMode [App Specific]\n\nNumAppSpecificEntries [2]\nCurrentAppSpecificIndex [0]\n"
                            "ApplicationName [A]\n\nCpuOffLiningMode [2]\n"),
              std::string::npos);

    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, kNone})).status, STATUS_SUCCESS);
    ExpectNoLimits(processor);
    EXPECT_NE(Status().find("CurrentAppSpecificIndex [-1]\n"), std::string::npos) << "mode 2 stays";

    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 1})).status, STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, kNone, kNone})) << "BC has no limit";
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SERVICE_STOPPED).status, STATUS_SUCCESS);
    EXPECT_NE(Status().find("LPM Service & LPM Service Helper Running [FALSE]"), std::string::npos);
    EXPECT_NE(Status().find("CurrentAppSpecificIndex [-1]\n"), std::string::npos);
    ExpectNoLimits(processor);

    // Leaving App Specific mode without the service: the mode changes, nothing is signalled.
    Clpm(0);
    EXPECT_EQ(Sets(kLpmAppModeOffEventName), 1u);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, STATUS_UNSUCCESSFUL)
        << "a selection needs App Specific mode";
}

// Mode changes: entering or leaving App Specific mode forgets the selection and tells the running
// LPM service; the firmware repeating its mode changes nothing.
TEST_F(LpmTest, ModeChangesForgetTheSelectionAndTellTheService) {
    StandardSettings();
    ApplicationSettings();
    machine.acpi().set("CLPM", 2);
    sim::ParticipantDriver& processor = BootWithProcessor();
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_SERVICE_STARTED).status, STATUS_SUCCESS);
    ASSERT_EQ(Sets(kLpmAppModeOnEventName), 1u);
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, STATUS_SUCCESS);
    ASSERT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 12000, kNone}));

    Clpm(2);
    EXPECT_TRUE(StatusHas("CurrentAppSpecificIndex [0]\n")) << "the same mode again keeps the selection";
    EXPECT_EQ(Sets(kLpmAppModeOnEventName), 1u);
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 12000, kNone}));

    Clpm(1);
    EXPECT_EQ(Sets(kLpmAppModeOffEventName), 1u) << "leaving App Specific mode tells the service";
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 9000, kNone}));

    Clpm(2);
    EXPECT_EQ(Sets(kLpmAppModeOnEventName), 2u);
    EXPECT_TRUE(StatusHas("CurrentAppSpecificIndex [-1]\n")) << "coming back, no application is selected";
    ExpectNoLimits(processor);
}

TEST_F(LpmTest, ApplicationListNamesAreShorterThan100Characters) {
    Setting(u"NumAppSpecificEntries", 1);
    Setting(u"AppSpecificMode0000\\AppName", std::u16string(99, u'n'));
    sim::ParticipantDriver& processor = BootWithProcessor();
    auto list = Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512);
    EXPECT_EQ(list.status, STATUS_SUCCESS);
    EXPECT_EQ(list.bytes, 16u + 2u * 100u);

    Setting(u"AppSpecificMode0000\\AppName", std::u16string(100, u'n'));
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512).status, STATUS_UNSUCCESSFUL);

    // An entry without its name, or with an empty one, stays in its place, invalid: the list cannot
    // be given, and selecting the entry applies nothing.
    Setting(u"NumAppSpecificEntries", 2);
    Setting(u"AppSpecificMode0000\\AppName", u"A");
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512).status, STATUS_UNSUCCESSFUL);
    Setting(u"AppSpecificMode0001\\AppName", u"");
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512).status, STATUS_UNSUCCESSFUL);

    Clpm(2);
    processor.clearCalls();
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({3, 1})).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ControlCalls(processor), 0u);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({3, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).core, (std::vector<uint32_t>{1, 2})) << "entry A's defaults";
}

TEST_F(LpmTest, ReloadReadsTheRegistryAgainAndSignals) {
    ApplicationSettings();
    // App Specific mode is on from the start, so the selection below works without the service
    // having been started.
    machine.acpi().set("CLPM", 2);
    sim::ParticipantDriver& processor = BootWithProcessor();
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 12000, kNone}));

    Setting(u"AppSpecificMode0000\\PackagePowerLimit", u"11000");
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Sets(kLpmConfigUpdatedEventName), 1u);
    ExpectNoLimits(processor);  // the selection is gone with the old configuration
    // The reload moved the configuration id from 0 to 1. A caller still holding the old list is
    // turned away even though index 0 exists in both configurations, and has to use the new id.
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, kLpmStaleConfiguration);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({1, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 11000, kNone}));

    // A reload that cannot allocate keeps the old configuration and the selection.
    machine.pool().failTag(PoolTag("CONF"));
    // The new configuration must be allocated before the old one is given up, or this failure
    // would leave the policy with neither.
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    EXPECT_NE(Status().find("CurrentAppSpecificIndex [0]"), std::string::npos);
    // Still the one signal from the successful reload; a failed reload announces nothing.
    EXPECT_EQ(Sets(kLpmConfigUpdatedEventName), 1u);
}

TEST_F(LpmTest, DisableWithdrawsEveryRequest) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    ASSERT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 9000, kNone}));
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    ExpectNoLimits(processor);
    processor.clearCalls();
    processor.notify(ParticipantEvent::PowerControlCapabilityChanged);
    machine.settle();
    EXPECT_EQ(ControlCalls(processor), 0u) << "a disabled policy requests nothing";
    EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 9000, kNone})) << "Enable applies it again";
}

// "CLPM" changed without a notification is read again when the processor becomes available, when
// its domain list changes and when the policy is enabled.
struct BossReadCase {
    const char* what;
    void (*trigger)(os::Machine&, sim::ParticipantDriver&);
};

class LpmBossReadTest : public LpmTest, public ::testing::WithParamInterface<BossReadCase> {};

TEST_P(LpmBossReadTest, ReadsTheFirmwareModeAgain) {
    StandardSettings();
    sim::ParticipantDriver& processor = BootWithProcessor();
    ExpectNoLimits(processor);
    machine.acpi().set("CLPM", 1);
    GetParam().trigger(machine, processor);
    machine.settle();
    EXPECT_TRUE(StatusHas("LPM Mode Boss [BIOS]\nCurrent LPM Mode [Standard]\n"));
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 9000, kNone}));
}

INSTANTIATE_TEST_SUITE_P(
    Events, LpmBossReadTest,
    ::testing::Values(BossReadCase{"processor available again",
                                   [](os::Machine& machine, sim::ParticipantDriver& processor) {
                                       processor.notify(ParticipantEvent::ParticipantAvailabilityChanged,
                                                        kParticipantGoingAway);
                                       machine.settle();
                                       processor.notify(ParticipantEvent::ParticipantAvailabilityChanged,
                                                        kParticipantAvailable);
                                   }},
                      BossReadCase{"domain list changed",
                                   [](os::Machine&, sim::ParticipantDriver& processor) {
                                       processor.notify(ParticipantEvent::DomainListChanged);
                                   }},
                      BossReadCase{"working state entered again",
                                   [](os::Machine& machine, sim::ParticipantDriver&) {
                                       EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
                                       machine.settle();
                                       EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
                                   }}),
    CaseName<BossReadCase>);

// A domain list change forgets the performance state indexes calculated for every mode entry and
// finds them again in the new sets (a capability change alone keeps them); the number of active
// logical processors once calculated is kept. Domains that go are forgotten.
struct DomainListCase {
    const char* what;
    uint32_t clpm;
    bool selectApplication;
};

class LpmDomainListTest : public LpmTest, public ::testing::WithParamInterface<DomainListCase> {
protected:
    // The same limits as the standard mode's, for application "A".
    void ApplicationLikeStandard() {
        Setting(u"NumAppSpecificEntries", 1);
        Setting(u"AppSpecificMode0000\\AppName", u"A");
        Setting(u"AppSpecificMode0000\\CpuOffLiningMode", 1);
        Setting(u"AppSpecificMode0000\\CpuPercentageActiveLogicalProcessors", 30);
        Setting(u"AppSpecificMode0000\\CpuTargetFrequency", 1000);
        Setting(u"AppSpecificMode0000\\PackagePowerLimit", u"9000");
        Setting(u"AppSpecificMode0000\\GfxTargetFrequency", 600);
    }
};

TEST_P(LpmDomainListTest, FindsTheDomainsAndStatesAgain) {
    const DomainListCase& c = GetParam();
    StandardSettings();
    ApplicationLikeStandard();
    machine.acpi().set("CLPM", static_cast<int>(c.clpm));
    sim::ParticipantDriver& processor = BootWithProcessor();
    if (c.selectApplication) {
        ASSERT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, STATUS_SUCCESS);
    }
    Applied applied = LastApplied(processor);
    ASSERT_EQ(applied.core, (std::vector<uint32_t>{3, 1}));
    ASSERT_EQ(applied.cpuValue, 102u);
    ASSERT_EQ(applied.gfxValue, 201u);

    // New states (1000 MHz is now index 1 of the CPU, 600 MHz index 2 of the graphics) and four
    // logical processors.
    processor.update([](sim::ParticipantDescription& d) {
        d.domains[kCpuDomain].perfSet =
            std::vector<sim::PerformanceState>{{110, 0, 3000}, {111, 0, 1000}, {112, 0, 900}, {113, 0, 500}};
        d.domains[kCpuDomain].logicalProcessors = 4;
        d.domains[kGfxDomain].perfSet =
            std::vector<sim::PerformanceState>{{210, 0, 1200}, {211, 0, 700}, {212, 0, 600}, {213, 0, 200}};
        return 0;
    });
    processor.notify(ParticipantEvent::PerformanceControlCapabilityChanged);
    machine.settle();
    applied = LastApplied(processor);
    EXPECT_EQ(applied.cpuValue, 102u) << "the index found before is kept: nothing new is requested";
    EXPECT_EQ(applied.gfxValue, 201u);

    processor.notify(ParticipantEvent::DomainListChanged);
    machine.settle();
    applied = LastApplied(processor);
    EXPECT_EQ(applied.cpuValue, 111u) << "the CPU index is found again";
    EXPECT_EQ(applied.gfxValue, 212u) << "the graphics index is found again";
    EXPECT_EQ(applied.core, (std::vector<uint32_t>{3, 1})) << "the number of active processors is kept";
    processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway);
    machine.settle();
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, kNone, kNone})) << "going away withdraws";
    processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable);
    machine.settle();

    processor.update([](sim::ParticipantDescription& d) {
        d.domains.pop_back();
        return 0;
    });
    processor.notify(ParticipantEvent::DomainListChanged);
    machine.settle();
    EXPECT_TRUE(StatusHas("Package/Processor/Graphics Domain Indexes [0/1/-1]\n")) << "the graphics domain went";
    processor.update([](sim::ParticipantDescription& d) {
        d.domains.pop_back();
        return 0;
    });
    processor.notify(ParticipantEvent::DomainListChanged);
    machine.settle();
    EXPECT_TRUE(StatusHas("Package/Processor/Graphics Domain Indexes [-1/-1/-1]\n")) << "the CPU domain went";
}

INSTANTIATE_TEST_SUITE_P(Modes, LpmDomainListTest,
                         ::testing::Values(DomainListCase{"standard", 1, false}, DomainListCase{"application", 2, true}),
                         CaseName<DomainListCase>);

// The registry's values as the mode's requests and the status text show them: an offlining mode of
// 0 keeps every logical processor whatever the percentage, a target of 0 MHz is a target, a
// throttling value other than 1 is 0, a missing graphics target is 100 MHz and a limit of 0 is no
// limit.
TEST_F(LpmTest, RegistryValuesAsTheModeAppliesThem) {
    Setting(u"StandardMode\\CpuOffLiningMode", 0);
    Setting(u"StandardMode\\CpuPercentageActiveLogicalProcessors", 30);
    Setting(u"StandardMode\\CpuTargetFrequency", 0);
    Setting(u"StandardMode\\CpuUseTStateThrottling", 5);
    Setting(u"StandardMode\\PackagePowerLimit", u"0");
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    Applied applied = LastApplied(processor);
    EXPECT_EQ(applied.core, (std::vector<uint32_t>{8, 0}));
    EXPECT_EQ(applied.cpuValue, 102u) << "the lowest state that is not a throttling state";
    EXPECT_EQ(applied.gfxValue, 203u);
    EXPECT_TRUE(StatusHas("Current LPM Mode [Standard]\n\nCpuOffLiningMode [0]\nCpuPercentageActiveLogicalProcessors [30]\n"
                          "CpuCalculatedNumActiveLogicalProcessors [-1]\nCpuTargetFrequency [0]\n"
                          "CpuUseTStateThrottling [FALSE]\nCpuCalculatedPerformanceStateIndex [2]\n"
                          "PackagePowerLimit [-1]\nGfxTargetFrequency [100]\nGfxCalculatedPerformanceStateIndex [3]\n"))
        << Status();
}

// A core control status that can no longer be read gets no core request; the other steps go on.
TEST_F(LpmTest, NoCoreRequestWithoutItsData) {
    StandardSettings();
    sim::ParticipantDriver& processor = BootWithProcessor();
    processor.setFailure(sim::Routine::GetCoreControlStatus, STATUS_UNSUCCESSFUL, kCpuDomain);
    processor.clearCalls();
    Clpm(1);
    EXPECT_TRUE(CallsOf(processor, sim::Routine::SetCoreControl).empty());
    EXPECT_EQ(LastApplied(processor).cpuValue, 102u);
}

// Graphics states are chosen by frequency alone: a state flagged as throttling qualifies.
TEST_F(LpmTest, GraphicsStatesFlaggedAsThrottlingQualify) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ProcessorDescription();
    description.domains[kGfxDomain].perfSet =
        std::vector<sim::PerformanceState>{{200, 0, 1100}, {201, 1, 800}, {202, 1, 500}, {203, 1, 300}};
    sim::ParticipantDriver& processor = Participant(description);
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).gfxValue, 201u);
}

// A reload whose mode the processor refuses answers the refusal and does not tell the service that
// the configuration changed.
TEST_F(LpmTest, ReloadThatCannotApplyItsModeDoesNotSignal) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    processor.setFailure(sim::Routine::SetPerformanceControl, STATUS_UNSUCCESSFUL, kGfxDomain);
    Setting(u"StandardMode\\GfxTargetFrequency", 300);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Sets(kLpmConfigUpdatedEventName), 0u);
    processor.setFailure(sim::Routine::SetPerformanceControl, STATUS_SUCCESS, kGfxDomain);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Sets(kLpmConfigUpdatedEventName), 1u);
    EXPECT_EQ(LastApplied(processor).gfxValue, 203u);
}

// Requests that return nothing report no bytes, whatever the caller's buffer.
struct NoOutputCase {
    const char* what;
    ULONG code;
    std::vector<unsigned char> input;
};

class LpmNoOutputTest : public LpmTest, public ::testing::WithParamInterface<NoOutputCase> {};

TEST_P(LpmNoOutputTest, ReportsNoBytes) {
    const NoOutputCase& c = GetParam();
    ApplicationSettings();
    machine.acpi().set("CLPM", 2);
    BootWithProcessor();
    auto result = Request(c.code, c.input, 16);
    EXPECT_EQ(result.bytes, 0u) << std::hex << result.status;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LpmNoOutputTest,
    ::testing::Values(NoOutputCase{"service started", IOCTL_PLYRA_LPM_SERVICE_STARTED, {}},
                      NoOutputCase{"service stopped", IOCTL_PLYRA_LPM_SERVICE_STOPPED, {}},
                      NoOutputCase{"select application", IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})},
                      NoOutputCase{"library mode", IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({1})},
                      NoOutputCase{"reload configuration", IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION, {}},
                      NoOutputCase{"unknown code of the group", 0x22211C, {}}),
    CaseName<NoOutputCase>);

// A platform that lists the policy but has no "CLPM": the creation fails, and the _OSC consent it
// was given is withdrawn.
TEST_F(LpmTest, FailedCreationWithdrawsItsOscConsent) {
    machine.config().cpuSignature = 0x000A0650;  // a processor whose policies negotiate _OSC
    machine.acpi().remove("CLPM");
    std::vector<uint32_t> asked;  // the capabilities of each _OSC evaluation for the LPM policy
    machine.acpi().set("_OSC", os::AcpiValue::Method([&asked](const os::AcpiArguments& arguments) -> os::AcpiValue {
        if (arguments.size() < 4 || !std::holds_alternative<os::AcpiValue::Buffer>(arguments[0].value) ||
            !std::holds_alternative<os::AcpiValue::Buffer>(arguments[3].value)) {
            return os::AcpiFailure{STATUS_INVALID_PARAMETER};
        }
        const auto& uuid = std::get<os::AcpiValue::Buffer>(arguments[0].value);
        auto capabilities = std::get<os::AcpiValue::Buffer>(arguments[3].value);
        if (uuid.size() == sizeof(GUID) && std::memcmp(uuid.data(), &GUID_POLICY_LPM, sizeof(GUID)) == 0 &&
            capabilities.size() >= 8) {
            uint32_t word = 0;
            std::memcpy(&word, capabilities.data() + 4, sizeof word);
            asked.push_back(word);
        }
        std::fill(capabilities.begin(), capabilities.begin() + std::min<size_t>(4, capabilities.size()), UCHAR{0});
        return capabilities;
    }));
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(LoadedPolicy(Context(), kLpmPolicyName), nullptr);
    EXPECT_EQ(asked, (std::vector<uint32_t>{1, 0})) << "granted, then withdrawn";
}

// The QUVO power setting changing on threads of the operating system while the policy registers
// for it, while the processor comes and goes and while the driver tears down: the callbacks only
// note the mode and queue a policy event, never wait for the worker, and none runs once the policy
// has unregistered it; nothing crashes, deadlocks or leaks.
class LpmConcurrency : public LpmTest {
protected:
    static constexpr int kReporters = 3;
    static constexpr int kReportsPerThread = 300;
    static constexpr int kChurnCycles = 20;

    // Threads that each change the QUVO setting a bounded number of times, with modes in and out
    // of range and values of the wrong size, then stop.
    void StartReporters() {
        go = false;
        for (int r = 0; r < kReporters; ++r) {
            reporters.emplace_back([this, r] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int n = 0; n < kReportsPerThread; ++n) {
                    const uint32_t value = static_cast<uint32_t>((n + r) % 4);
                    const ULONG size = n % 7 == 0 ? 2 : 4;
                    machine.changePowerSetting(GUID_LPM_QUVO_SETTING, &value, size);
                }
            });
        }
        go = true;
    }

    void JoinReporters() {
        for (auto& thread : reporters) {
            thread.join();
        }
        reporters.clear();
    }

    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
};

TEST_F(LpmConcurrency, PowerSettingCallbacksWhileThePolicyRegistersAndTheProcessorComesAndGoes) {
    StandardSettings();
    machine.acpi().set("CLPM", 3);
    StartReporters();
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    ASSERT_NE(LoadedPolicy(Context(), kLpmPolicyName), nullptr);
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    for (int cycle = 0; cycle < kChurnCycles; ++cycle) {
        sim::Arrive(machine, processor);
        processor.notify(ParticipantEvent::PowerControlCapabilityChanged);
        processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway);
        processor.dereferenceManager();
        sim::Unplug(machine, processor);
    }
    JoinReporters();
    machine.settle();
    EXPECT_TRUE(StatusHas("LPM Mode Boss [QUVO]\n"));
}

TEST_F(LpmConcurrency, PowerSettingCallbacksWhileTheWorkerAppliesTheModes) {
    StandardSettings();
    machine.acpi().set("CLPM", 3);
    sim::ParticipantDriver& processor = BootWithProcessor();
    for (int round = 0; round < 5; ++round) {
        StartReporters();
        JoinReporters();
    }
    machine.settle();
    EXPECT_FALSE(CallsOf(processor, sim::Routine::SetPowerControl).empty()) << "modes were applied";
}

TEST_F(LpmConcurrency, PowerSettingCallbacksWhileTheDriverTearsDown) {
    machine.acpi().set("CLPM", 3);
    sim::ParticipantDriver& processor = BootWithProcessor();
    (void)processor;
    StartReporters();
    Release();
    JoinReporters();
    EXPECT_EQ(machine.powerRegistrations(), 0u) << "the QUVO callback was unregistered at Destroy";
}

// The processor check: another brand is refused unless the debug switch and
// "DisableSkuChecking" allow it; the power-setting routines are needed on this system.
struct LoadCase {
    const char* what;
    std::string brand;
    uint32_t sdbg;
    // Empty leaves the registry value absent, which is a different case from writing 0.
    std::optional<uint32_t> disableSkuChecking;
    bool clpm;
    bool routines;
    bool loaded;
};

class LpmLoadTest : public DriverTest, public ::testing::WithParamInterface<LoadCase> {
protected:
    // Static because it runs before the base class is constructed. GetParam() is static too, so
    // the row is already available at that point.
    static os::MachineConfig Config() {
        os::MachineConfig config;
        config.cpuBrand = GetParam().brand;
        config.powerSettingRoutines = GetParam().routines;
        return config;
    }
    LpmLoadTest() : DriverTest(Config()) {}
};

TEST_P(LpmLoadTest, Loads) {
    const LoadCase& c = GetParam();
    machine.acpi().set("SDBG", static_cast<int>(c.sdbg));
    // The rows that expect a load need the object to be present. When it is false the object is
    // not set at all, rather than set to 0.
    if (c.clpm) {
        machine.acpi().set("CLPM", 3);
    }
    if (c.disableSkuChecking) {
        machine.registry().setDword(kLpmKey, u"DisableSkuChecking", *c.disableSkuChecking);
    }
    // The boot succeeds in every row: a policy that declines to load must not keep the driver from
    // starting.
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(LoadedPolicy(Context(), kLpmPolicyName) != nullptr, c.loaded);
}

// Model 42 also fits the "Model 4. " pattern of the package limit setting; model 31 below does
// not.
const std::string kSupported = "Vexlo(R) Processor Model 42 @ 2.40GHz";
const std::string kOther = "Vexlo(R) Processor Model 31 @ 1.60GHz";

// The other-brand rows go through the combinations of the two switches, and only both together let
// the policy load. The last two rows keep the supported processor and take away one requirement
// each.
INSTANTIATE_TEST_SUITE_P(
    Rules, LpmLoadTest,
    ::testing::Values(LoadCase{"supported processor", kSupported, 0, std::nullopt, true, true, true},
                      LoadCase{"other brand", kOther, 0, std::nullopt, true, true, false},
                      LoadCase{"other brand skip without debug switch", kOther, 0, 1, true, true, false},
                      LoadCase{"other brand with debug switch only", kOther, 1, std::nullopt, true, true, false},
                      LoadCase{"other brand debug switch and skip", kOther, 1, 1, true, true, true},
                      LoadCase{"no CLPM", kSupported, 0, std::nullopt, false, true, false},
                      LoadCase{"no power setting routines", kSupported, 0, std::nullopt, true, false, false}),
    CaseName<LoadCase>);

}  // namespace
}  // namespace plyra::testing
