// The ConfigTDP policy end to end on the Machine: the level follows the highest of the QUVO power
// setting, a user-mode request (which turns QUVO off) and the platform's level; the control-set
// requests answer with their sizes; a level change followed by the processor's capability changes
// re-bases its power limits and performance limit; the policy loads only on a supported
// processor and with the power-setting routines.
#include <gtest/gtest.h>

#include <utility>

#include "include/plyra/ioctl_codes.h"
#include "policies/configtdp/configtdp_policy.h"
#include "sim/participant_bus.h"
#include "tests/driver/processor_harness.h"
#include "tests/policies/case_name.h"

namespace plyra::testing {
namespace {

// Each test boots the machine, lets a processor arrive, drives one of the three level inputs and
// then compares two views: the calls recorded on the simulated processor and the policy's status
// text. The record grows until clearCalls, so the expected lists hold everything sent since boot,
// not just the last step.
class ConfigTdpTest : public DriverTest {
protected:
    // The configuration goes to the base because the machine is built there. A derived fixture
    // that needs another system version has to pass it in here.
    explicit ConfigTdpTest(os::MachineConfig config = {}) : DriverTest(std::move(config)) {
        ListPolicies(machine, {GUID_POLICY_CRITICAL, GUID_POLICY_CONFIGTDP});
        // With SDBG at 0 the processor check stays in force, so the default machine has to pass as
        // a supported processor. The load cases further down show what the value 1 allows.
        machine.acpi().set("SDBG", 0);
    }

    // Boots, and brings the processor in with the given platform level.
    sim::ParticipantDriver& BootWithProcessor(uint32_t platformLevel = 0) {
        // EXPECT and not ASSERT, because the function returns a reference and the ASSERT macros
        // work only in functions returning void. After a failed boot the test therefore runs on.
        EXPECT_EQ(Boot(), STATUS_SUCCESS);
        EXPECT_NE(LoadedPolicy(Context(), kConfigTdpPolicyName), nullptr) << "the ConfigTDP policy is loaded";
        sim::ParticipantDriver& processor = Participant(ProcessorDescription(platformLevel));
        EXPECT_EQ(Arrive(processor), STATUS_SUCCESS);
        return processor;
    }

    // Takes raw bytes and not a number so that a test can also post a value of the wrong size.
    // Settling here lets the policy act on the setting before the caller looks at the recorded
    // calls.
    void QuvoBytes(std::vector<unsigned char> value) {
        machine.postPowerSetting(GUID_CONFIGTDP_QUVO_SETTING, std::move(value));
        machine.settle();
    }

    // The config TDP control values the package domain was given, in order.
    static std::vector<uint32_t> LevelsSent(const sim::ParticipantDriver& processor) {
        // A call that the processor refuses is in this list too, so it shows what was asked for
        // and not what took effect.
        std::vector<uint32_t> values;
        for (const auto& call : CallsOf(processor, sim::Routine::SetConfigTdpControl)) {
            // A test that moves the levels to another domain has to read CallsOf itself, or this
            // check fails.
            EXPECT_EQ(call.domain, kPackageDomain);
            values.push_back(call.value);
        }
        return values;
    }

    // A request, then the policy event it may have queued.
    os::Machine::IoctlResult Request(ULONG code, std::vector<unsigned char> input, size_t outputLength) {
        // The status is the request's own answer, taken before the queued work runs. A level
        // change that follows from the request can be checked once this function has returned.
        auto result = Ioctl(code, std::move(input), outputLength);
        machine.settle();
        return result;
    }

    std::string Status() { return Narrow(PolicyStatusText(Context(), kConfigTdpPolicyName)); }

    // The arguments are in the order of the text: StatusText(2, 1, 0, 2, 1) is set level 2, QUVO
    // 1, WMI 0, platform 2 and one participant. The comparison is exact, so the uneven blanks
    // before the line ends belong to the expected text.
    static std::string StatusText(int set, int quvo, int wmi, int platform, int participants) {
        return "ConfigTDP policy Set Level[" + std::to_string(set) + "]\n Inputs: \n QUVO Requested Level[" +
               std::to_string(quvo) + "] \n WMI Requested Level[" + std::to_string(wmi) +
               "]\n Platform Requested Level[" + std::to_string(platform) +
               "] \n Number of Participants Controlled by Policy: [" + std::to_string(participants) + "] \n";
    }
};

// Platform and user-mode levels stay 0, so the highest of the three is the QUVO value itself:
// posting 1, 2, 0 and 2 gives four calls.
TEST_F(ConfigTdpTest, LevelFollowsTheQuvoPowerSetting) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    EXPECT_EQ(LevelsSent(processor), std::vector<uint32_t>{}) << "level 0 is already in force";
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 1));

    QuvoBytes(U32Input({1}));
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1]}));
    QuvoBytes(U32Input({2}));
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1], kTdpLevelValues[2]}));
    EXPECT_EQ(Status(), StatusText(2, 2, 0, 0, 1));
    QuvoBytes(U32Input({0}));
    EXPECT_EQ(LevelsSent(processor).back(), kTdpLevelValues[0]) << "a lower level is requested too";
    // Back to level 2, the fourth call, so that the refused values below are tried while a level
    // other than 0 is in force.
    QuvoBytes(U32Input({2}));

    // Refused: a level the engine may not name, a value of the wrong size.
    QuvoBytes(U32Input({3}));
    // Two bytes, which widened to four would read as level 1 and show up as a fifth call.
    QuvoBytes({1, 0});
    // Eight bytes whose first four are a valid level 0. Reading just those would lower the level
    // from 2 to 0.
    QuvoBytes(U32Input({0, 0}));
    EXPECT_EQ(LevelsSent(processor).size(), 4u);
    EXPECT_EQ(Status(), StatusText(2, 2, 0, 0, 1));
}

TEST_F(ConfigTdpTest, PlatformLevelIsTheFloor) {
    // QUVO 1, WMI 0, platform 2: level 2; a later QUVO 0 changes nothing.
    machine.changePowerSetting(GUID_CONFIGTDP_QUVO_SETTING, U32Input({1}).data(), 4);
    // The highest of QUVO 1, WMI 0 and platform 2 is 2. QUVO 1 was known before any processor was
    // there, so the single call goes straight to level 2 with no step through level 1.
    sim::ParticipantDriver& processor = BootWithProcessor(2);
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2]}));
    EXPECT_EQ(Status(), StatusText(2, 1, 0, 2, 1)) << "the QUVO value the system held at registration counts";
    QuvoBytes(U32Input({0}));
    EXPECT_EQ(LevelsSent(processor).size(), 1u);

    // The platform's level drops with its capabilities: the QUVO level counts again.
    QuvoBytes(U32Input({1}));
    processor.update([](sim::ParticipantDescription& d) {
        d.domains[kPackageDomain].configTdpCaps = std::array<uint32_t, 2>{0, 0};
        return 0;
    });
    // The description is changed before the event is raised, so what the policy reads in answer to
    // the event is already the platform level 0. The highest of 1, 0 and 0 is then 1.
    processor.notify(ParticipantEvent::ConfigTdpCapabilityChanged);
    machine.settle();
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2], kTdpLevelValues[1]}));
    EXPECT_EQ(Status(), StatusText(1, 1, 0, 0, 1));
}

TEST_F(ConfigTdpTest, UserModeRequestTurnsQuvoOff) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    // Later checks compare against this count, so they don't depend on how many other
    // registrations the driver holds.
    const size_t registrations = machine.powerRegistrations();
    auto refused = Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, U32Input({3}), 0);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL) << "level 3 of 3 levels";
    // Too few bytes and no bytes at all are told apart: two bytes answer STATUS_BUFFER_TOO_SMALL,
    // an empty input STATUS_UNSUCCESSFUL.
    EXPECT_EQ(Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, {1, 0}, 0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, {}, 0).status, STATUS_UNSUCCESSFUL) << "no input";
    EXPECT_EQ(machine.powerRegistrations(), registrations) << "refused requests leave QUVO in use";

    // QUVO goes above the level requested next. Were it still counted after the request, the
    // highest of 2 and 1 would stay 2; the drop to 1 shows that its level was cleared as well as
    // its callback removed.
    QuvoBytes(U32Input({2}));
    ASSERT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2]}));
    auto accepted = Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, U32Input({1}), 16);
    EXPECT_EQ(accepted.status, STATUS_SUCCESS);
    EXPECT_EQ(accepted.bytes, 0u) << "nothing is returned";
    EXPECT_EQ(machine.powerRegistrations(), registrations - 1) << "the QUVO callback is gone";
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2], kTdpLevelValues[1]}));
    // The QUVO input reads 0 although the system's setting is still 2.
    EXPECT_EQ(Status(), StatusText(1, 0, 1, 0, 1));

    QuvoBytes(U32Input({2}));
    EXPECT_EQ(LevelsSent(processor).size(), 2u) << "QUVO no longer counts";
    EXPECT_EQ(Status(), StatusText(1, 0, 1, 0, 1));
    // With QUVO and the platform at 0, the highest input is the request alone, so user mode can
    // also bring the level back down to 0.
    EXPECT_EQ(Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, U32Input({0}), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(LevelsSent(processor).back(), kTdpLevelValues[0]);
}

TEST_F(ConfigTdpTest, ControlSetRequestsAnswerWithTheirSizes) {
    // Without a tracked participant there is no control set; the level reads header value 1 and
    // level 0.
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // A 64-byte buffer is large enough for a set of three levels, so the failure comes from having
    // no participant and not from the size.
    auto none = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, {}, 64);
    EXPECT_EQ(none.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(none.bytes, 0u);
    // The answer is two 32-bit values, the header value and then the level, which makes 8 bytes.
    auto initial = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_LEVEL, {}, 8);
    EXPECT_EQ(initial.status, STATUS_SUCCESS);
    EXPECT_EQ(initial.output, U32Input({1, 0}));

    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    auto small = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_LEVEL, {}, 4);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.bytes, 4u) << "the policy answers 8; the request reports no more than its buffer";
    // A missing output buffer fails with another status than one that is too short, as with the
    // missing input of the level request.
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_LEVEL, {}, 0).status, STATUS_UNSUCCESSFUL) << "no output buffer";
    auto level = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_LEVEL, {}, 12);
    EXPECT_EQ(level.status, STATUS_SUCCESS);
    EXPECT_EQ(level.bytes, 8u);
    // The header value now comes from the processor's control set and replaces the 1 read before
    // the arrival.
    EXPECT_EQ(U32At(level.output, 0), kTdpHeader);
    EXPECT_EQ(U32At(level.output, 4), 0u);

    // Three levels: 12 + 3 × 12 = 48 bytes.
    auto short40 = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, {}, 40);
    // 40 bytes would hold the 12-byte head and two entries, 12 + 2 × 12 = 36. The request still
    // fails, since a set is not cut down to the entries that fit.
    EXPECT_EQ(short40.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(short40.bytes, 40u) << "the policy answers 48; the request reports no more than its buffer";
    auto set = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, {}, 64);
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    // ASSERT, because the reads below go up to offset 36 and need the whole answer to be there.
    ASSERT_EQ(set.bytes, 48u);
    // The head holds the total size, the number of levels and the header value at offsets 0, 4 and
    // 8. Entries of 12 bytes follow, each starting with its control value, so the third one begins
    // at 12 + 2 × 12 = 36.
    EXPECT_EQ(U32At(set.output, 0), 48u);
    EXPECT_EQ(U32At(set.output, 4), 3u);
    EXPECT_EQ(U32At(set.output, 8), kTdpHeader);
    EXPECT_EQ(U32At(set.output, 12), kTdpLevelValues[0]);
    EXPECT_EQ(U32At(set.output, 36), kTdpLevelValues[2]);

    auto reserved = Ioctl(IOCTL_PLYRA_CONFIGTDP_RESERVED, U32Input({5}), 8);
    EXPECT_EQ(reserved.status, STATUS_SUCCESS);
    EXPECT_EQ(reserved.bytes, 0u);
}

// A level requested before the processor arrives counts against three levels, and is requested
// once the processor is there.
TEST_F(ConfigTdpTest, UserModeLevelBeforeTheProcessorArrives) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // Accepted with no processor to send it to: the policy keeps the level as an input and uses it
    // when a participant with levels arrives.
    EXPECT_EQ(Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, U32Input({2}), 0).status, STATUS_SUCCESS);
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2]}));
}

// What the processor's control set tells on arrival: the level in force (its status), the number
// of levels a request may name; a set without levels is not the policy's.
TEST_F(ConfigTdpTest, ArrivalTakesTheLevelInForceAndTheNumberOfLevels) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ProcessorDescription(1);
    description.domains[kPackageDomain].configTdpSet = sim::ConfigTdpLevels{kTdpHeader, {kTdpLevelValues[0], kTdpLevelValues[1]}};
    // The status is a control value, not an index. It matches the second entry of the set, so the
    // policy starts from level 1; the highest input is the platform's 1, and there is nothing to
    // request.
    description.domains[kPackageDomain].configTdpStatus = kTdpLevelValues[1];
    sim::ParticipantDriver& processor = Participant(description);
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_TRUE(LevelsSent(processor).empty()) << "the platform's level 1 is already in force";
    EXPECT_EQ(Status(), StatusText(1, 0, 0, 1, 1));
    // With two levels in the set, the names a request may use are 0 and 1. Level 2, which the
    // default set of three would allow, is now out of range.
    EXPECT_EQ(Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, U32Input({2}), 0).status, STATUS_UNSUCCESSFUL)
        << "level 2 of 2 levels";

    auto empty = ProcessorDescription();
    // A link of its own makes this a second participant beside the first processor.
    empty.link = u"\\??\\PLYRA#CPU1";
    empty.domains[kPackageDomain].configTdpSet = sim::ConfigTdpLevels{kTdpHeader, {}};
    sim::ParticipantDriver& other = Participant(empty);
    // The arrival itself succeeds: having no levels keeps the participant out of this policy's
    // count but does not turn it away from the driver.
    ASSERT_EQ(Arrive(other), STATUS_SUCCESS);
    EXPECT_EQ(Status(), StatusText(1, 0, 0, 1, 1)) << "a set without levels controls nothing";
}

// A processor that refuses a level keeps it as the set level: it is not asked again until the
// wanted level changes.
TEST_F(ConfigTdpTest, ARefusedLevelIsNotAskedAgain) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    // The simulated routine records the call and then fails it, so the refused request still
    // counts in LevelsSent.
    processor.setFailure(sim::Routine::SetConfigTdpControl, STATUS_UNSUCCESSFUL);
    QuvoBytes(U32Input({1}));
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1]}));
    EXPECT_EQ(Status(), StatusText(1, 1, 0, 0, 1));
    // From here on the processor would accept the level, so a second request would show up in the
    // list. The two events and the repeated setting each give the policy an occasion to send it,
    // but the wanted level 1 equals the set level 1.
    processor.setFailure(sim::Routine::SetConfigTdpControl, STATUS_SUCCESS);
    processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable);
    processor.notify(ParticipantEvent::DomainListChanged);
    QuvoBytes(U32Input({1}));
    EXPECT_EQ(LevelsSent(processor).size(), 1u) << "not asked again";
    QuvoBytes(U32Input({2}));
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1], kTdpLevelValues[2]}));
}

// After a domain list change the level goes to the domain that now has the levels.
TEST_F(ConfigTdpTest, DomainListChangeMovesTheLevelsDomain) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    processor.update([](sim::ParticipantDescription& d) {
        // Swapping the two entries changes the index under which the package is known. A policy
        // that kept the old index would send the level to the processor domain.
        std::swap(d.domains[kPackageDomain], d.domains[kCpuDomain]);
        return 0;
    });
    processor.notify(ParticipantEvent::DomainListChanged);
    machine.settle();
    QuvoBytes(U32Input({1}));
    // Read directly, since LevelsSent expects the package at its usual index.
    auto calls = CallsOf(processor, sim::Routine::SetConfigTdpControl);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].domain, 1u) << "the package is now the second domain";
    EXPECT_EQ(calls[0].value, kTdpLevelValues[1]);
}

// A departed processor is forgotten: its place may go to a participant without levels, and the
// processor coming back is the policy's again.
TEST_F(ConfigTdpTest, ADepartedProcessorIsForgottenAndTakenAgain) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    // Unlike the going-away notification used in other tests, this removes the participant, so the
    // count in the status text drops to 0.
    sim::Unplug(machine, processor);
    machine.settle();
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 0));
    sim::ParticipantDriver& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    // If the departed processor's control set were still held for its old place, this request
    // would return it for the sensor.
    auto none = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, {}, 64);
    EXPECT_EQ(none.status, STATUS_UNSUCCESSFUL) << "nothing is tracked";
    sim::Unplug(machine, sensor);
    machine.settle();
    // The sensor was not counted when it came, so its removal must not lower the count either: it
    // stays at 0.
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 0));

    // The same simulated driver arrives a second time and still has its earlier call record, which
    // is empty because no level was requested before it left.
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 1));
    QuvoBytes(U32Input({1}));
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1]}));
}

// With two participants that have levels, the control-set request answers the lowest one's.
TEST_F(ConfigTdpTest, ControlSetOfTheFirstTrackedParticipant) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    auto description = ProcessorDescription();
    description.type = 7;
    description.link = u"\\??\\PLYRA#OTHER";
    // The header value 9 and the level values differ from the processor's, so the answer shows
    // which participant's set was returned.
    description.domains[kPackageDomain].configTdpSet = sim::ConfigTdpLevels{9, {0x30, 0x31, 0x32}};
    sim::ParticipantDriver& other = Participant(description);
    ASSERT_EQ(Arrive(other), STATUS_SUCCESS);
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 2));
    auto set = Ioctl(IOCTL_PLYRA_CONFIGTDP_GET_CONTROL_SET, {}, 64);
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(U32At(set.output, 8), kTdpHeader);
    EXPECT_EQ(U32At(set.output, 12), kTdpLevelValues[0]);
}

// The two capability events are raised one after the other, and each is checked against the
// routine it should lead to: power limits first, then the performance limit.
TEST_F(ConfigTdpTest, CapabilityChangesAfterALevelChangeRebaseTheProcessor) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    QuvoBytes(U32Input({1}));
    ASSERT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1]}));
    // Drops the calls made during arrival and the level change, so the counts below hold just what
    // the capability events cause.
    processor.clearCalls();

    // The new level lowers the package's limits and the highest performance state allowed.
    processor.update([](sim::ParticipantDescription& d) {
        // In each entry the first number is the index and the third the upper limit. Entry {0,
        // 5000, 15000, 0, 0} is answered by the control {0, 15000, kNone}: the limit is set to the
        // new maximum and the lower bound 5000 is not sent.
        d.domains[kPackageDomain].powerCaps = std::vector<PowerControlCapability>{{0, 5000, 15000, 0, 0}, {1, 5000, 20000, 0, 0}};
        d.domains[kCpuDomain].perfCaps = PerformanceControlCapabilities{1, 3};
        return 0;
    });
    processor.notify(ParticipantEvent::PowerControlCapabilityChanged);
    machine.settle();
    auto power = CallsOf(processor, sim::Routine::SetPowerControl);
    // One call per capability entry. The ASSERT protects the indexing that follows.
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0].domain, kPackageDomain);
    EXPECT_EQ(power[0].entries, (std::vector<std::vector<uint32_t>>{{0, 15000, kNone}}));
    EXPECT_EQ(power[1].entries, (std::vector<std::vector<uint32_t>>{{1, 20000, kNone}}));

    processor.notify(ParticipantEvent::PerformanceControlCapabilityChanged);
    machine.settle();
    auto performance = CallsOf(processor, sim::Routine::SetPerformanceControl);
    // The size also shows that the earlier power event set no performance control, since the
    // record was not cleared in between.
    ASSERT_EQ(performance.size(), 1u) << "the processor domain only, not graphics";
    EXPECT_EQ(performance[0].domain, kCpuDomain);
    EXPECT_EQ(performance[0].value, 101u) << "the control value of index 1, the new upper limit";
}

TEST_F(ConfigTdpTest, OnlyTheProcessorIsRebased) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto description = ProcessorDescription();
    // Domains and levels are those of the processor; the type and the link are what differ. Being
    // tracked for levels depends on the control set and not on the type.
    description.type = 7;
    description.link = u"\\??\\PLYRA#OTHER";
    sim::ParticipantDriver& other = Participant(description);
    ASSERT_EQ(Arrive(other), STATUS_SUCCESS);
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 1)) << "tracked: it has config TDP levels";
    other.notify(ParticipantEvent::PowerControlCapabilityChanged);
    other.notify(ParticipantEvent::PerformanceControlCapabilityChanged);
    machine.settle();
    EXPECT_TRUE(CallsOf(other, sim::Routine::SetPowerControl).empty());
    EXPECT_TRUE(CallsOf(other, sim::Routine::SetPerformanceControl).empty());
}

TEST_F(ConfigTdpTest, AParticipantWithoutLevelsIsNotControlled) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    sim::ParticipantDriver& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN1"));
    ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 0));
    sim::ParticipantDriver& processor = Participant(ProcessorDescription());
    ASSERT_EQ(Arrive(processor), STATUS_SUCCESS);
    EXPECT_EQ(Status(), StatusText(0, 0, 0, 0, 1));
    // The processor stays known to the driver but is marked unavailable. The QUVO level 2 posted
    // next is kept as an input without a call.
    processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway);
    machine.settle();
    QuvoBytes(U32Input({2}));
    EXPECT_TRUE(LevelsSent(processor).empty()) << "an unavailable participant is not evaluated";
    // Becoming available evaluates the participant again: the wanted level 2 differs from its
    // level 0, so the call held back until now is made once.
    processor.notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable);
    machine.settle();
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2]}));
}

TEST_F(ConfigTdpTest, DisableKeepsTheLevelAndDestroyUndoesTheRegistration) {
    sim::ParticipantDriver& processor = BootWithProcessor();
    QuvoBytes(U32Input({2}));
    const size_t registrations = machine.powerRegistrations();
    // Leaving D0 disables the policy without destroying it. The processor is not set back to level
    // 0.
    EXPECT_EQ(machine.exitD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[2]})) << "Disable changes no level";
    // The callback stays registered while the policy is disabled, so the new value is stored.
    // Entering D0 below evaluates it and sends level 1.
    QuvoBytes(U32Input({1}));
    EXPECT_EQ(LevelsSent(processor).size(), 1u) << "a disabled policy requests nothing";
    EXPECT_EQ(machine.enterD0(), STATUS_SUCCESS);
    machine.settle();
    EXPECT_EQ(LevelsSent(processor).back(), kTdpLevelValues[1]);
    // Tears the driver down inside the test, while the machine can still be asked for its number
    // of registrations.
    Release();
    EXPECT_EQ(machine.powerRegistrations(), registrations - 1) << "Destroy unregistered the QUVO callback";
}

// Loading rules: the processor check, the supported-policy list, the power-setting routines.
struct LoadCase {
    const char* what;
    std::string brand;
    uint32_t sdbg;
    // No value means that the registry entry is not written at all, which is a different case from
    // an entry holding another number.
    std::optional<uint32_t> disableSkuChecking;
    bool listed;
    bool routines;
    bool loaded;
};

class ConfigTdpLoadTest : public DriverTest, public ::testing::WithParamInterface<LoadCase> {
protected:
    // Static because it runs before the base class and its machine exist; GetParam is static too
    // and can be used this early.
    static os::MachineConfig Config() {
        os::MachineConfig config;
        config.cpuBrand = GetParam().brand;
        config.powerSettingRoutines = GetParam().routines;
        return config;
    }
    ConfigTdpLoadTest() : DriverTest(Config()) {}
};

TEST_P(ConfigTdpLoadTest, Loads) {
    const LoadCase& c = GetParam();
    ListPolicies(machine, c.listed ? std::vector<GUID>{GUID_POLICY_CONFIGTDP} : std::vector<GUID>{GUID_POLICY_CRITICAL});
    if (!c.listed) {
        // Takes the IDSP object away altogether, so the driver boots without a list of supported
        // policies and not merely with one that leaves this policy out.
        machine.acpi().remove("IDSP");
    }
    machine.acpi().set("SDBG", static_cast<int>(c.sdbg));
    if (c.disableSkuChecking) {
        machine.registry().setDword(u"{E145970A-E4C1-4D73-900E-C9C5A69DD067}", u"DisableSkuChecking",
                                    *c.disableSkuChecking);
    }
    // The boot has to succeed in each case: a policy that doesn't load is not an error of the
    // driver.
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    EXPECT_EQ(LoadedPolicy(Context(), kConfigTdpPolicyName) != nullptr, c.loaded);
}

// The brand text is the one processor property the load cases vary.
const std::string kSupported = "Vexlo(R) Processor Model 42 @ 2.40GHz";
const std::string kOther = "Vexlo(R) Processor Model 31 @ 1.60GHz";

// Skipping the processor check takes both switches, SDBG 1 and DisableSkuChecking exactly 1. The
// pairs (0, 1), (1, none) and (1, 2) leave the other brand refused, and (1, 1) loads it. The last
// two cases each change one condition of the first, which shows that a supported processor alone
// is not enough.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigTdpLoadTest,
    ::testing::Values(LoadCase{"supported processor", kSupported, 0, std::nullopt, true, true, true},
                      LoadCase{"other brand", kOther, 0, std::nullopt, true, true, false},
                      LoadCase{"other brand skip without debug switch", kOther, 0, 1, true, true, false},
                      LoadCase{"other brand with debug switch only", kOther, 1, std::nullopt, true, true, false},
                      LoadCase{"other brand skip value 2", kOther, 1, 2, true, true, false},
                      LoadCase{"other brand debug switch and skip", kOther, 1, 1, true, true, true},
                      LoadCase{"no supported policy list", kSupported, 0, std::nullopt, false, true, false},
                      LoadCase{"no power setting routines", kSupported, 0, std::nullopt, true, false, false}),
    CaseName<LoadCase>);

// On a system without power settings (5.1) the policy runs on the WMI and platform levels alone.
class ConfigTdpWithoutPowerSettingsTest : public ConfigTdpTest {
protected:
    static os::MachineConfig Config() {
        os::MachineConfig config;
        config.osMajor = 5;
        config.osMinor = 1;
        // On the default system version missing routines keep the policy from loading, as the last
        // load case shows. Together with version 5.1 they don't, and BootWithProcessor checks that
        // the policy is there.
        config.powerSettingRoutines = false;
        return config;
    }
    ConfigTdpWithoutPowerSettingsTest() : ConfigTdpTest(Config()) {}
};

TEST_F(ConfigTdpWithoutPowerSettingsTest, UserModeAndPlatformLevelsOnly) {
    sim::ParticipantDriver& processor = BootWithProcessor(1);
    EXPECT_EQ(LevelsSent(processor), (std::vector<uint32_t>{kTdpLevelValues[1]}));
    EXPECT_EQ(machine.powerRegistrations(), 0u);
    // The request succeeds although there is no QUVO callback to unregister. The highest of WMI 2
    // and platform 1 is 2.
    EXPECT_EQ(Request(IOCTL_PLYRA_CONFIGTDP_WMI_REQUESTED_LEVEL, U32Input({2}), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(LevelsSent(processor).back(), kTdpLevelValues[2]);
}

}  // namespace
}  // namespace plyra::testing
