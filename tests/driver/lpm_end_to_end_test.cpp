// The LPM policy end to end on the Machine: Standard mode applied to a processor with package,
// CPU and graphics domains; the boss moving from the firmware to QUVO to the user-mode library;
// App Specific mode with the LPM service's application list, a selection, a stale configuration
// id and the service stopping; a configuration reload; Disable withdrawing every request; the
// processor check at load.
#include <gtest/gtest.h>

#include "include/plyra/ioctl_codes.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "policies/lpm/lpm_policy.h"
#include "tests/driver/processor_harness.h"
#include "tests/policies/case_name.h"

namespace plyra::testing {
namespace {

const std::u16string kLpmKey = u"{B9455B06-7949-40C6-ABF2-363A70C8706C}";

class LpmTest : public DriverTest {
protected:
    explicit LpmTest(os::MachineConfig config = {}) : DriverTest(std::move(config)) {
        ListPolicies(machine, {GUID_POLICY_CRITICAL, GUID_POLICY_LPM});
        machine.acpi().set("SDBG", 0);
        machine.acpi().set("CLPM", 0);
    }

    void Setting(const std::u16string& name, uint32_t value) { machine.registry().setDword(kLpmKey, name, value); }
    void Setting(const std::u16string& name, const std::u16string& value) {
        machine.registry().setString(kLpmKey, name, value);
    }

    // Standard mode: 30 % of the logical processors offlined by mode 1, 1000 MHz (index 2), a
    // package limit of 9000 mW on model 40 to 49 processors, graphics at 600 MHz (index 1).
    void StandardSettings() {
        Setting(u"StandardMode\\CpuOffLiningMode", 1);
        Setting(u"StandardMode\\CpuPercentageActiveLogicalProcessors", 30);
        Setting(u"StandardMode\\CpuTargetFrequency", 1000);
        Setting(u"StandardMode\\PackagePowerLimit", u"\"Model 4. \":9000;15000");
        Setting(u"StandardMode\\GfxTargetFrequency", 600);
    }

    // Two applications, "A" (20 % active, 1800 MHz, 12000 mW) and "BC" (defaults).
    void ApplicationSettings() {
        Setting(u"NumAppSpecificEntries", 2);
        Setting(u"AppSpecificMode0000\\AppName", u"A");
        Setting(u"AppSpecificMode0000\\CpuOffLiningMode", 2);
        Setting(u"AppSpecificMode0000\\CpuPercentageActiveLogicalProcessors", 20);
        Setting(u"AppSpecificMode0000\\CpuTargetFrequency", 1800);
        Setting(u"AppSpecificMode0000\\PackagePowerLimit", u"12000");
        Setting(u"AppSpecificMode0001\\AppName", u"BC");
    }

    sim::ParticipantDriver& BootWithProcessor() {
        EXPECT_EQ(Boot(), STATUS_SUCCESS);
        EXPECT_NE(LoadedPolicy(Context(), kLpmPolicyName), nullptr) << "the LPM policy is loaded";
        sim::ParticipantDriver& processor = Participant(ProcessorDescription());
        EXPECT_EQ(Arrive(processor), STATUS_SUCCESS);
        return processor;
    }

    os::Machine::IoctlResult Request(ULONG code, std::vector<unsigned char> input = {}, size_t outputLength = 0) {
        auto result = Ioctl(code, std::move(input), outputLength);
        machine.settle();
        return result;
    }

    void Clpm(uint32_t value) {
        machine.acpi().set("CLPM", static_cast<int>(value));
        machine.acpiNotify(kLpmClpmChangedNotifyCode);
        machine.settle();
    }

    void Quvo(uint32_t mode) {
        machine.postPowerSetting(GUID_LPM_QUVO_SETTING, U32Input({mode}));
        machine.settle();
    }

    std::string Status() { return Narrow(PolicyStatusText(Context(), kLpmPolicyName)); }

    uint64_t Sets(const char16_t* name) { return machine.namedEventSetCount(name); }

    // The four requests of one application of a mode, as the processor saw them.
    struct Applied {
        std::vector<uint32_t> core;   // active, mode
        uint32_t cpuValue = kNone;
        std::vector<uint32_t> power;  // index, limit, second
        uint32_t gfxValue = kNone;
    };
    static Applied LastApplied(const sim::ParticipantDriver& processor) {
        Applied applied;
        for (const auto& call : processor.calls()) {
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
                applied.power = call.entries[0];
            }
        }
        return applied;
    }
    static void ExpectNoLimits(const sim::ParticipantDriver& processor) {
        Applied applied = LastApplied(processor);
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
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    Applied applied = LastApplied(processor);
    EXPECT_EQ(applied.core, (std::vector<uint32_t>{3, 1})) << "ceiling(30 % of 8) processors, offlining mode 1";
    EXPECT_EQ(applied.cpuValue, 102u) << "1200 MHz is the lowest state reaching 1000 MHz";
    EXPECT_EQ(applied.power, (std::vector<uint32_t>{0, 9000, kNone})) << "the Model 4x limit";
    EXPECT_EQ(applied.gfxValue, 201u) << "800 MHz is the lowest graphics state reaching 600 MHz";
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

    auto mode = Request(IOCTL_PLYRA_LPM_GET_CURRENT_MODE, {}, 16);
    EXPECT_EQ(mode.status, STATUS_SUCCESS);
    EXPECT_EQ(mode.bytes, 4u) << "four bytes, not the caller's whole buffer";
    EXPECT_EQ(U32At(mode.output, 0), 1u);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_CURRENT_MODE, {}, 2).status, STATUS_UNSUCCESSFUL);

    // The library's first valid mode reads the boss again: the library is the boss from then on.
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_DLL_REQUESTED_MODE, U32Input({3})).status, STATUS_UNSUCCESSFUL);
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

    auto small = Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 4);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.bytes, 4u);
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

TEST_F(LpmTest, ApplicationListNamesAreShorterThan100Characters) {
    Setting(u"NumAppSpecificEntries", 1);
    Setting(u"AppSpecificMode0000\\AppName", std::u16string(99, u'n'));
    sim::ParticipantDriver& processor = BootWithProcessor();
    (void)processor;
    auto list = Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512);
    EXPECT_EQ(list.status, STATUS_SUCCESS);
    EXPECT_EQ(list.bytes, 16u + 2u * 100u);

    Setting(u"AppSpecificMode0000\\AppName", std::u16string(100, u'n'));
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512).status, STATUS_UNSUCCESSFUL);

    // An entry without its name stays in its place, invalid: the list cannot be given.
    Setting(u"NumAppSpecificEntries", 2);
    Setting(u"AppSpecificMode0000\\AppName", u"A");
    ASSERT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_GET_APPLICATION_LIST, {}, 512).status, STATUS_UNSUCCESSFUL);
}

TEST_F(LpmTest, ReloadReadsTheRegistryAgainAndSignals) {
    ApplicationSettings();
    machine.acpi().set("CLPM", 2);
    sim::ParticipantDriver& processor = BootWithProcessor();
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 12000, kNone}));

    Setting(u"AppSpecificMode0000\\PackagePowerLimit", u"11000");
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(Sets(kLpmConfigUpdatedEventName), 1u);
    ExpectNoLimits(processor);  // the selection is gone with the old configuration
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({0, 0})).status, kLpmStaleConfiguration);
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_SELECT_APPLICATION, U32Input({1, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 11000, kNone}));

    // A reload that cannot allocate keeps the old configuration and the selection.
    machine.pool().failTag(PoolTag("CONF"));
    EXPECT_EQ(Request(IOCTL_PLYRA_LPM_RELOAD_CONFIGURATION).status, STATUS_INSUFFICIENT_RESOURCES);
    machine.pool().clearFailures();
    EXPECT_NE(Status().find("CurrentAppSpecificIndex [0]"), std::string::npos);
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
    EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, 9000, kNone})) << "Enable applies it again";
}

TEST_F(LpmTest, DomainListChangeFindsTheDomainsAgain) {
    StandardSettings();
    machine.acpi().set("CLPM", 1);
    sim::ParticipantDriver& processor = BootWithProcessor();
    processor.update([](sim::ParticipantDescription& d) {
        d.domains[kCpuDomain].perfSet = std::vector<sim::PerformanceState>{{110, 0, 2000}, {111, 0, 1000}};
        return 0;
    });
    processor.notify(ParticipantEvent::DomainListChanged);
    machine.settle();
    EXPECT_EQ(LastApplied(processor).cpuValue, 111u) << "the calculated index is forgotten and found again";
    processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway);
    machine.settle();
    EXPECT_EQ(LastApplied(processor).power, (std::vector<uint32_t>{0, kNone, kNone})) << "going away withdraws";
}

// The processor check: another brand is refused unless the debug switch and
// "DisableSkuChecking" allow it; the power-setting routines are needed on this system.
struct LoadCase {
    const char* what;
    std::string brand;
    uint32_t sdbg;
    std::optional<uint32_t> disableSkuChecking;
    bool clpm;
    bool routines;
    bool loaded;
};

class LpmLoadTest : public DriverTest, public ::testing::WithParamInterface<LoadCase> {
protected:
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
    if (c.clpm) {
        machine.acpi().set("CLPM", 3);
    }
    if (c.disableSkuChecking) {
        machine.registry().setDword(kLpmKey, u"DisableSkuChecking", *c.disableSkuChecking);
    }
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(LoadedPolicy(Context(), kLpmPolicyName) != nullptr, c.loaded);
}

const std::string kSupported = "Vexlo(R) Processor Model 42 @ 2.40GHz";
const std::string kOther = "Vexlo(R) Processor Model 31 @ 1.60GHz";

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
