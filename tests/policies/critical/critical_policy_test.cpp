// The Critical policy through its interface table, on a fake manager behind the policy services
// table: which participants it tracks, how it arms them, when it signals the critical service's
// named events (exact trip equality, the latches and the reset request, a stopped service),
// Enable and Disable with _OSC, the service's requests, the status text, and failed creations
// leaving nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "include/plyra/ioctl_descriptor.h"
#include "include/plyra/participant_interface.h"
#include "os/kernel.h"
#include "os/pool.h"
#include "os/pool_tracker.h"
#include "os/wide.h"
#include "policies/critical/critical_policy.h"
#include "tests/machine_fixture.h"
#include "tests/policies/fake_manager.h"
#include "tests/policies/policy_table_test.h"

namespace {

using plyra::testing::FakeCall;
using plyra::testing::FakeDomain;
using plyra::testing::FakeManager;
using plyra::testing::FakeOscAnswer;
using plyra::testing::FakeParticipant;
using plyra::testing::U32Bytes;

// Temperatures are counted in tenths of a kelvin and 2732 prints as 0.0 C, so 3632 is (3632 -
// 2732) / 10 = 90.0 C. The cases rely on kCool < kHot < kCrt, and on the 100 tenths between the
// two trip points, which leave room for offsets such as kHot + 50 that lie past HOT but short of
// CRT.
constexpr uint32_t kHot = 3632;  // 90.0 C
constexpr uint32_t kCrt = 3732;  // 100.0 C
constexpr uint32_t kCool = 3232; // 50.0 C

const std::u16string kHibernate = kCriticalHibernateEventName;
const std::u16string kShutdown = kCriticalShutdownEventName;

// Both bits together on one domain are what makes a participant worth tracking; the same two bits
// spread over two domains do not.
constexpr uint32_t kThermal = CapabilityTemperature | CapabilityTemperatureThresholds;

// A domain with the given capabilities that reads the given temperature.
FakeDomain ThermalDomain(uint32_t capabilities, uint32_t temperature) {
    FakeDomain domain = FakeManager::Domain(capabilities);
    // The slot holds the reading as the raw bytes of one 32-bit word. A reading of kNone is stored
    // like any other value and stands for a temperature that is not valid.
    domain.data[SlotTemperature] = U32Bytes({temperature});
    return domain;
}

// A participant with one temperature-and-thresholds domain at the given temperature and the
// given trip points (kNone leaves the object out).
FakeParticipant TripParticipant(uint32_t temperature, uint32_t hot, uint32_t crt) {
    FakeParticipant participant;
    participant.domains = {ThermalDomain(kThermal, temperature)};
    // Leaving out one object gives a participant that can only hibernate or only shut down.
    // Leaving out both gives one whose creation the policy refuses.
    if (hot != kNone) {
        participant.specificInfo[SpecificInfoName("_HOT")] = {hot};
    }
    if (crt != kNone) {
        participant.specificInfo[SpecificInfoName("_CRT")] = {crt};
    }
    return participant;
}

// Drives the policy through the function table and instance of the base fixture, while fake plays
// the manager and machine holds the named events and the pool. A test changes the state in the
// fake first and then sends an event or request, and can check the outcome right after the call
// because the policy does its work inside it. The helpers pass instance on, so CreateOk has to run
// before them.
class CriticalPolicyTest : public plyra::testing::PolicyTableTest<CriticalPolicyFillTable, 3> {
protected:
    // Moves domain 0 of a participant to a temperature.
    void SetTemperature(uint32_t index, uint32_t temperature) {
        // This changes only what the fake will answer. The policy is not told, and picks up the
        // new value when a later event or request makes it evaluate the participant. The
        // participant must already be in the fake and have a domain 0.
        fake.participants[index].domains[0].data[SlotTemperature] = U32Bytes({temperature});
    }

    // Moves domain 0 of a participant to a temperature and reports the threshold crossing.
    NTSTATUS Heat(uint32_t index, uint32_t temperature) {
        // The reading has to be in place before the event goes out, because the policy evaluates
        // the temperature while it handles the event.
        SetTemperature(index, temperature);
        return Event(index, ParticipantEvent::TempThresholdCrossed);
    }

    // Sends a device request without input or output buffers and returns what Notification
    // returned. A caller that passes its own status block can also check the status written there.
    NTSTATUS Ioctl(uint32_t code, IO_STATUS_BLOCK* statusBlock = nullptr) {
        // The preset status differs from the success most requests expect, so a block that was
        // left untouched does not look like a served request.
        IO_STATUS_BLOCK local{STATUS_NOT_IMPLEMENTED, 0};
        uint32_t outputLength = 0;
        IoctlDescriptor descriptor{code, nullptr, 0, nullptr, &outputLength, statusBlock ? statusBlock : &local};
        // The record carries the address of the descriptor as a 64-bit integer. Descriptor, output
        // length and local status block live on this stack frame, so they are valid only until
        // Notification returns.
        PolicyNotificationRecord record{4, 0xFFFFFFFF, 0, 0, reinterpret_cast<uint64_t>(&descriptor)};
        return table.Notification(instance, &record);
    }

    // Named events are signalled only while the service counts as running, so a test that expects
    // a signal has to send this first. It also re-arms and re-evaluates the participants already
    // tracked.
    NTSTATUS StartService() { return Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_STARTED); }

    // The status text in a buffer of `bytes` bytes; canaries behind it must survive.
    std::u16string Status(uint32_t bytes = 2560, NTSTATUS* status = nullptr) {
        // The 16 extra characters are the canaries. With an odd size the division rounds down: 41
        // bytes give 20 usable characters, and the canary check starts at character 20, so the
        // spare half character must stay untouched as well.
        std::vector<char16_t> buffer(bytes / 2 + 16, u'#');
        uint32_t size = bytes;
        NTSTATUS result = table.GetStatus(instance, &size, buffer.data());
        if (status != nullptr) {
            *status = result;
        }
        for (size_t i = bytes / 2; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], u'#') << "written past the buffer at character " << i;
        }
        size_t length = 0;
        // The bound keeps the scan inside the stated size, so a missing terminator ends in the
        // failed expectation below and not in reading on into the canaries.
        while (length < bytes / 2 && buffer[length] != 0) {
            ++length;
        }
        EXPECT_LT(length, bytes / 2) << "text not terminated inside the buffer";
        return std::u16string(buffer.data(), length);
    }

    // A participant is tracked when the status text has its row.
    bool Tracked(uint32_t index) {
        // Builds the start of a row with the index right-aligned in two columns: 5 gives a
        // newline, four spaces, the digit and two spaces, and 12 gives one space less in front.
        // The newline before and the spaces after keep index 1 from matching the row of index 12
        // or a temperature.
        std::string row = "\n   " + std::string(index < 10 ? " " : "") + std::to_string(index) + "  ";
        return Status().find(os::fromUtf8(row)) != std::u16string::npos;
    }

    // Counts how often the event was set, not whether it is set now, so a second signal shows even
    // though the event was already signalled. An event that was not created yet counts as 0.
    uint64_t Hibernations() { return machine.namedEventSetCount(kHibernate); }
    uint64_t Shutdowns() { return machine.namedEventSetCount(kShutdown); }

    // The Set temperature thresholds calls since the last clearCalls; their bytes are the request
    // as the policy built it (size, reserved, count, kind, temperature), copied before it was freed.
    std::vector<FakeCall> ThresholdCalls() const { return fake.callsOf("SetTemperatureThresholds"); }
    // The threshold last programmed into one domain, or nullopt.
    std::optional<uint32_t> LastThreshold(uint32_t participant, uint32_t domain = 0) const {
        std::vector<FakeCall> calls = ThresholdCalls();
        // The search runs from the newest call back, so a re-arm hides the earlier ones. Word 4 is
        // bytes 16 to 19 of the 20-byte request. An empty result means that no call was made,
        // which is different from kNone, the value programmed to disarm.
        for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
            if (call->participant == participant && call->domain == domain) {
                return call->word(4);
            }
        }
        return std::nullopt;
    }
    // The values the calls of one service carried (event types, IOCTL groups).
    std::vector<uint32_t> Values(const std::string& service) const {
        std::vector<uint32_t> values;
        for (const FakeCall& call : fake.callsOf(service)) {
            values.push_back(call.value);
        }
        return values;
    }
    // The trip point reads (Get specific info calls) since the last clearCalls.
    size_t TripPointReads() const { return fake.callsOf("GetSpecificInfo").size(); }
    // Set temperature thresholds refused with `status` by one domain of every participant.
    void RefuseThresholds(uint32_t domain, NTSTATUS status) {
        // The status is captured by copy because the answer stays installed after this function
        // returns. Refused calls are still recorded, so ThresholdCalls also counts the attempts
        // that failed.
        fake.answers["SetTemperatureThresholds"] = [domain, status](const FakeCall& call, size_t) {
            return call.domain == domain ? status : STATUS_SUCCESS;
        };
    }

};

// ---- Interface table and identity ---------------------------------------------------------------

TEST_F(CriticalPolicyTest, FillTableChecksSizeAndVersion) {
    struct Case {
        const char* what;
        uint16_t size;
        uint16_t version;
        NTSTATUS expected;
    };
    // A full table is 8 bytes of header plus ten entry points of 8 bytes, 88 in all, so 80 bytes
    // have room for only nine. A larger table is accepted and its size is lowered to the 88 bytes
    // really filled.
    const Case cases[] = {
        {"shorter than the ten entry points", 80, 0x600, STATUS_INVALID_PARAMETER},
        {"an older version", 88, 0x500, STATUS_INVALID_PARAMETER},
        {"a larger table", 100, 0x600, STATUS_SUCCESS},
        {"the exact size", 88, 0x600, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyInterfaceTable t;
        // The pattern makes entries that were not written stand out. The copy for the refused
        // cases is taken after size and version are set, so it covers those two fields too.
        std::memset(&t, 0x5A, sizeof(t));
        t.size = c.size;
        t.version = c.version;
        PolicyInterfaceTable before = t;
        EXPECT_EQ(CriticalPolicyFillTable(&t), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(t.size, 88);
            EXPECT_EQ(t.version, 0x600);
            // The comparison starts at the first entry point, behind the 8 header bytes, and
            // covers the remaining 80. The reference is the table the fixture had filled.
            EXPECT_EQ(std::memcmp(&t.GetGuid, &table.GetGuid, sizeof(t) - 8), 0);
            EXPECT_NE(t.GetStatus, nullptr);
        } else {
            EXPECT_EQ(std::memcmp(&t, &before, sizeof(t)), 0) << "a refused table is left unchanged";
        }
    }
}

TEST_F(CriticalPolicyTest, GuidAndBoundedName) {
    GUID guid{};
    EXPECT_EQ(table.GetGuid(&guid), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&guid, &GUID_POLICY_CRITICAL, sizeof(GUID)), 0);

    char16_t name[64];
    // The first argument is a size in bytes, so 128 stands for the 64 characters of the array.
    EXPECT_EQ(table.GetName(128, name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Critical Policy");

    // The vector has 20 characters but the call is told 20 bytes, which is 10 characters: nine of
    // text and the terminator. Element 10 is therefore the first one beyond the stated size and
    // must keep its filler.
    std::vector<char16_t> small(20, u'#');
    EXPECT_EQ(table.GetName(20, small.data()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(small.data()), u"Critical ") << "the first 9 characters";
    EXPECT_EQ(small[9], 0);
    EXPECT_EQ(small[10], u'#');

    // One byte cannot hold even the terminator, so the call is refused as invalid and is not
    // reported as a cut text.
    EXPECT_EQ(table.GetName(1, small.data()), STATUS_INVALID_PARAMETER);
}

TEST_F(CriticalPolicyTest, CreateRegistersEventsAndGroupOne) {
    CreateOk();
    // The values are compared in call order. The registration failure test depends on the same
    // order when it refuses the first, second, third or fourth registration.
    EXPECT_EQ(Values("RegisterParticipantEvent"), (std::vector<uint32_t>{1, 2, 3, 12}));
    EXPECT_EQ(Values("SetIoctlGroup"), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(fake.oscRequests.empty()) << "_OSC is negotiated only when requested";
    EXPECT_EQ(Status(), u"Critical service running [FALSE]  Hibernate signalled [FALSE]  Shut down signalled [FALSE]"
                        u"\n\nIndex    CRT   HOT\n");
}

// ---- Tracking and arming -------------------------------------------------------------------------

TEST_F(CriticalPolicyTest, TracksOnlyParticipantsWithATemperatureDomainTakingThresholds) {
    CreateOk();
    constexpr uint32_t kTemperature = CapabilityTemperature;
    constexpr uint32_t kThresholds = CapabilityTemperatureThresholds;
    struct Case {
        const char* what;
        std::vector<uint32_t> capabilities;
        bool tracked;
    };
    // In the fourth case the first domain has a temperature but takes no thresholds, so a search
    // that gave up at the first temperature domain would miss the second one, which qualifies.
    const std::vector<Case> cases = {
        {"temperature and thresholds", {kTemperature | kThresholds}, true},
        {"only temperature", {kTemperature}, false},
        {"the two on different domains", {kTemperature, kThresholds}, false},
        {"a later domain qualifies", {kTemperature | CapabilityPowerControl, kTemperature | kThresholds}, true},
        {"no domains", {}, false},
    };
    for (uint32_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Both trip points are present in every case, so the domains alone decide whether the
        // participant is tracked.
        FakeParticipant p = TripParticipant(kCool, kHot, kCrt);
        p.domains.clear();
        for (uint32_t caps : cases[i].capabilities) {
            p.domains.push_back(ThermalDomain(caps, kCool));
        }
        fake.clearCalls();
        // Being left untracked is not an error: creation still succeeds, and the policy simply
        // keeps no record and neither reads trip points nor arms anything.
        EXPECT_EQ(Add(i, p), STATUS_SUCCESS);
        EXPECT_EQ(Tracked(i), cases[i].tracked);
        EXPECT_EQ(!ThresholdCalls().empty(), cases[i].tracked);
        EXPECT_EQ(TripPointReads() != 0, cases[i].tracked);
    }
    // Events about an untracked participant change nothing.
    fake.clearCalls();
    // Participant 1 is the case with only a temperature. The fake knows it but the policy holds no
    // record, so the event is accepted without effect while destroying it is refused.
    EXPECT_EQ(Event(1, ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
    EXPECT_TRUE(ThresholdCalls().empty());
    EXPECT_EQ(table.ParticipantDestroyed(instance, 1), STATUS_UNSUCCESSFUL);
}

TEST_F(CriticalPolicyTest, ParticipantCreationFailures) {
    CreateOk();
    FakeParticipant noTrips = TripParticipant(kCool, kNone, kNone);
    EXPECT_EQ(Add(0, noTrips), STATUS_UNSUCCESSFUL) << "neither _HOT nor _CRT";
    // Trip points are present here, so creation gets as far as the evaluation and fails there; the
    // record made on the way has to be taken back.
    FakeParticipant noReading = TripParticipant(kNone, kHot, kCrt);
    EXPECT_EQ(Add(1, noReading), STATUS_UNSUCCESSFUL) << "no valid temperature";
    FakeParticipant broken = TripParticipant(kCool, kHot, kCrt);
    broken.propertiesStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Add(2, broken), STATUS_DEVICE_NOT_READY);
    // Nothing was set up in the fake at index 20 before this call.
    EXPECT_EQ(table.ParticipantCreated(instance, 20), STATUS_UNSUCCESSFUL);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(Tracked(i));
    }
    // Forgotten participants leave no records: only the instance and the support object live.
    EXPECT_EQ(machine.pool().liveCount(PoolTag("part")), 0u);
    // Pool tags are four-character codes that differ by case, so both spellings have to be
    // counted. PART is the tag under which one tracked participant shows up as one live
    // allocation.
    EXPECT_EQ(machine.pool().liveCount(PoolTag("PART")), 0u);
}

TEST_F(CriticalPolicyTest, ArmsEveryThresholdDomainAtTheLowerTripPoint) {
    CreateOk();
    FakeParticipant p = TripParticipant(kCool, kHot, kCrt);
    // Arming needs only the thresholds bit, while tracking needs both bits on one domain. Domain 1
    // is therefore armed although it has no temperature, and domain 2 is skipped because it takes
    // no thresholds.
    p.domains.push_back(ThermalDomain(CapabilityTemperatureThresholds, kCool));
    p.domains.push_back(ThermalDomain(CapabilityTemperature, kCool));
    p.domains.push_back(ThermalDomain(kThermal, kCool));
    // Domain 3 answers busy, yet it is still asked and creation still succeeds, since a refusal by
    // one domain does not undo the others.
    RefuseThresholds(3, STATUS_DEVICE_BUSY);
    ASSERT_EQ(Add(4, p), STATUS_SUCCESS);
    std::vector<FakeCall> calls = ThresholdCalls();
    ASSERT_EQ(calls.size(), 3u);
    const uint32_t domains[] = {0, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
        const FakeCall& call = calls[i];
        EXPECT_EQ(call.participant, 4u);
        EXPECT_EQ(call.domain, domains[i]);
        EXPECT_EQ(call.policy, kPolicyHandle);
        // Five 32-bit words: a header of three and one threshold entry of two, the kind and the
        // temperature.
        EXPECT_EQ(call.bytes.size(), 20u);
        EXPECT_EQ(call.word(0), 20u) << "size";
        EXPECT_EQ(call.word(1), 0u) << "reserved";
        EXPECT_EQ(call.word(2), 1u) << "count";
        EXPECT_EQ(call.word(3), kThresholdUpper);
        EXPECT_EQ(call.word(4), kHot);
    }
    // A CRT below HOT: the alert comes at CRT.
    fake.participants[4].specificInfo[SpecificInfoName("_CRT")] = {kHot - 10};
    fake.clearCalls();
    EXPECT_EQ(Event(4, ParticipantEvent::ParticipantSpecificInfoChanged, SpecificInfoName("_CRT")), STATUS_SUCCESS);
    // CRT is now 3622 and HOT 3632, both above the 3232 reading, so the smaller value wins
    // whichever object it came from.
    EXPECT_EQ(LastThreshold(4), kHot - 10);
}

// An upper threshold at or below the temperature is never reported: the participant is armed at
// the lowest trip point strictly above its temperature, so a participant past _HOT still reports
// _CRT; none once both are reached; the lower of the two when no temperature can be read.
TEST_F(CriticalPolicyTest, ArmsAtTheNextTripPointAboveTheTemperature) {
    struct Case {
        const char* what;
        uint32_t temperature;
        uint32_t hot;
        uint32_t crt;
        uint32_t armed;
    };
    // The comparison is strict: at 3632 HOT counts as reached and the next trip point is 3732. In
    // the case with CRT below HOT, the reading is 3627, CRT at 3622 is already passed, and HOT at
    // 3632 is what remains.
    const Case cases[] = {
        {"below HOT", kCool, kHot, kCrt, kHot},
        {"a tenth below HOT", kHot - 1, kHot, kCrt, kHot},
        {"at HOT", kHot, kHot, kCrt, kCrt},
        {"between HOT and CRT", kHot + 50, kHot, kCrt, kCrt},
        {"at CRT", kCrt, kHot, kCrt, kNone},
        {"above CRT", kCrt + 50, kHot, kCrt, kNone},
        {"above HOT without CRT", kHot + 1, kHot, kNone, kNone},
        {"between a CRT below HOT and HOT", kHot - 5, kHot, kHot - 10, kHot},
        {"no temperature", kNone, kHot, kCrt, kHot},
    };
    CreateOk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses index 7, so without clearing the calls a case that armed nothing would
        // find the threshold of the case before.
        fake.clearCalls();
        // Without a temperature the evaluation fails and the participant is not kept; it was armed
        // before that.
        EXPECT_EQ(Add(7, TripParticipant(c.temperature, c.hot, c.crt)),
                  c.temperature == kNone ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
        // For the cases past both trip points this expects a call that programmed kNone. If no
        // call had been made, the result would be empty and would not compare equal.
        EXPECT_EQ(LastThreshold(7), c.armed);
        // The participant without a temperature was already dropped when its creation failed, so
        // there is nothing to destroy.
        if (c.temperature != kNone) {
            EXPECT_EQ(table.ParticipantDestroyed(instance, 7), STATUS_SUCCESS);
        }
    }
}

// Hibernate signalled, the participant is armed at CRT. Cooled below HOT, the service's reset arms
// it at HOT again, so that the next rise to HOT is reported and signals hibernate once more.
TEST_F(CriticalPolicyTest, TheResetArmsAgainAtTheTripPointAboveTheTemperature) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    ASSERT_EQ(Heat(0, kHot + 10), STATUS_SUCCESS);
    EXPECT_EQ(Hibernations(), 1u);
    EXPECT_EQ(LastThreshold(0), kCrt);
    // The temperature falls without an event, so only the evaluation done by the reset can notice
    // it. The calls are cleared next, so that the threshold found afterwards must come from the
    // reset.
    SetTemperature(0, kCool);
    fake.clearCalls();
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_RESET), STATUS_SUCCESS);
    EXPECT_EQ(LastThreshold(0), kHot);
    EXPECT_EQ(Hibernations(), 1u) << "below HOT the reset signals nothing";
}

TEST_F(CriticalPolicyTest, HotOnlyArmsAtHotAndCanOnlyHibernate) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kNone)), STATUS_SUCCESS);
    EXPECT_EQ(LastThreshold(0), kHot);
    // 5000 is 226.8 C, far above any trip point used here. Without a _CRT object, no temperature
    // leads to a shutdown.
    EXPECT_EQ(Heat(0, 5000), STATUS_SUCCESS);
    EXPECT_EQ(Hibernations(), 1u);
    EXPECT_EQ(Shutdowns(), 0u);
    EXPECT_EQ(machine.namedEvent(kShutdown), nullptr) << "the shutdown event is never even created";
    // A trip point that is absent prints as 0.0 in its column.
    EXPECT_NE(Status().find(u"\n    0    0.0  90.0"), std::u16string::npos);
}

TEST_F(CriticalPolicyTest, ArmingWithNoAcceptingDomainIsIgnored) {
    CreateOk();
    // Installed before the participant is added, so already the arming at creation is refused.
    RefuseThresholds(0, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    ASSERT_EQ(ThresholdCalls().size(), 1u) << "the one domain was asked";
    EXPECT_TRUE(Tracked(0));
    EXPECT_EQ(Heat(0, kCrt), STATUS_SUCCESS) << "still evaluated on every event";
    EXPECT_EQ(Shutdowns(), 1u);
}

// ---- Evaluation and latches ------------------------------------------------------------------------

TEST_F(CriticalPolicyTest, ExactTripEquality) {
    struct Case {
        const char* what;
        uint32_t temperature;
        uint64_t hibernations;
        uint64_t shutdowns;
    };
    // CRT is tested before HOT and only one event is chosen: 3731 is at or above HOT alone and
    // hibernates, while 3732 reaches CRT and shuts down without hibernating as well.
    const Case cases[] = {
        {"a tenth below HOT", kHot - 1, 0, 0},
        {"at HOT", kHot, 1, 0},
        {"a tenth below CRT", kCrt - 1, 1, 0},
        {"at CRT", kCrt, 0, 1},
        {"far above CRT", kCrt + 50, 0, 1},
    };
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The set counts run on through the whole test, so each case compares the difference from
        // its own starting point.
        uint64_t hibernations = Hibernations();
        uint64_t shutdowns = Shutdowns();
        ASSERT_EQ(Add(7, TripParticipant(c.temperature, kHot, kCrt)), STATUS_SUCCESS);
        EXPECT_EQ(Hibernations() - hibernations, c.hibernations);
        EXPECT_EQ(Shutdowns() - shutdowns, c.shutdowns);
        // The participant has to go before the reset. The reset evaluates what is still tracked,
        // so a participant left at HOT would set the hibernate latch again, and the next case at
        // 3731 would then count 0 hibernations where it expects 1.
        EXPECT_EQ(table.ParticipantDestroyed(instance, 7), STATUS_SUCCESS);
        ASSERT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_RESET), STATUS_SUCCESS);
    }
}

TEST_F(CriticalPolicyTest, SignalledEventsAreLatchedUntilTheResetRequest) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(2, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    EXPECT_EQ(Heat(2, kHot + 5), STATUS_SUCCESS);
    EXPECT_EQ(Hibernations(), 1u);
    ASSERT_NE(machine.namedEvent(kHibernate), nullptr);
    EXPECT_NE(KeReadStateEvent(machine.namedEvent(kHibernate)), 0) << "the service sees the event set";

    EXPECT_EQ(Heat(2, kHot + 6), STATUS_SUCCESS);
    EXPECT_EQ(Heat(2, kHot + 7), STATUS_SUCCESS);
    EXPECT_EQ(Hibernations(), 1u) << "hibernate is set at most once";
    // The two latches are separate, so a hibernate that was signalled earlier does not hold back
    // the shutdown.
    EXPECT_EQ(Heat(2, kCrt), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 1u) << "shutdown is still signalled after hibernate";
    EXPECT_EQ(Heat(2, kCrt + 1), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 1u);
    // A position of 0 means that the status text begins with this line.
    EXPECT_EQ(Status().find(u"Critical service running [TRUE]  Hibernate signalled [TRUE]  Shut down signalled [TRUE]\n"), 0u);

    // The reset clears both latches and re-evaluates at once: still above CRT, so shutdown again.
    IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
    // The reading is 3733, one tenth above CRT. With the shutdown latch cleared, the evaluation
    // inside the reset signals shutdown a second time before the request returns.
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_RESET, &block), STATUS_SUCCESS);
    EXPECT_EQ(block.Status, STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 2u);
    EXPECT_EQ(Hibernations(), 1u) << "reaching CRT never signals hibernate";
    EXPECT_NE(Status().find(u"Hibernate signalled [FALSE]  Shut down signalled [TRUE]"), std::u16string::npos);

    // Cooled below HOT, a reset signals nothing; the next rise to HOT signals again.
    SetTemperature(2, kCool);
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_RESET), STATUS_SUCCESS);
    // The reset before this call cleared the shutdown latch and left both latches open, so a
    // reading of exactly HOT is enough for a new signal.
    EXPECT_EQ(Heat(2, kHot), STATUS_SUCCESS);
    EXPECT_EQ(Hibernations(), 2u);
    EXPECT_EQ(Shutdowns(), 2u);
}

TEST_F(CriticalPolicyTest, StoppedServiceIsSignalledWhenItStartsAgain) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED, &block), STATUS_SUCCESS);
    EXPECT_EQ(block.Status, STATUS_SUCCESS);

    // While the service is stopped the latch must stay clear too. If it were set here, the start
    // below would find shutdown already signalled and the service would not learn of it.
    EXPECT_EQ(Heat(0, kCrt + 20), STATUS_SUCCESS) << "crossing CRT without a service still succeeds";
    EXPECT_EQ(Shutdowns(), 0u);
    EXPECT_EQ(Hibernations(), 0u);
    EXPECT_EQ(machine.namedEvent(kShutdown), nullptr);
    EXPECT_EQ(Status().find(u"Critical service running [FALSE]  Hibernate signalled [FALSE]  Shut down signalled [FALSE]\n"), 0u);

    // Started again: every participant is re-armed (above both trip points: at none) and
    // re-evaluated.
    fake.clearCalls();
    EXPECT_EQ(StartService(), STATUS_SUCCESS);
    // The reading is 3752, past both 3632 and 3732, so the re-arm programs the not-present value.
    EXPECT_EQ(LastThreshold(0), kNone);
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_EQ(Hibernations(), 0u);
    EXPECT_NE(Status().find(u"running [TRUE]  Hibernate signalled [FALSE]  Shut down signalled [TRUE]"),
              std::u16string::npos);
}

TEST_F(CriticalPolicyTest, ServiceStartedReportsAFailedEvaluation) {
    CreateOk();
    // Both participants are added while the service is not running, so participant 1 at CRT
    // signals nothing yet. The one shutdown counted at the end therefore comes from the service
    // start.
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    ASSERT_EQ(Add(1, TripParticipant(kCrt, kHot, kCrt)), STATUS_SUCCESS);
    // Participant 0 keeps its record but now has no valid reading, so its visit fails. That
    // failure becomes the result of the request, although participant 1 is still evaluated and
    // signalled.
    SetTemperature(0, kNone);
    IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, &block), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(block.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Shutdowns(), 1u) << "a failed visit does not stop the others";
}

// ---- Participant events ------------------------------------------------------------------------------

TEST_F(CriticalPolicyTest, SpecificInfoChangeRereadsOnlyForTripPoints) {
    CreateOk();
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    struct Case {
        const char* what;
        uint32_t name;
        bool reread;
    };
    const Case cases[] = {
        {"a passive trip point (_PSV)", SpecificInfoName("_PSV"), false},
        {"_HOT", SpecificInfoName("_HOT"), true},
        {"an active trip point (_AC0)", SpecificInfoName("_AC0"), false},
        {"_CRT", SpecificInfoName("_CRT"), true},
        {"every object (all ones)", kNone, true},
    };
    uint32_t hot = kHot;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // HOT rises by a tenth in every case, also where no reread is expected, so the armed value
        // shows when the policy last read it. The _CRT case is the fourth and expects 3636, which
        // means that a notice about _CRT makes the policy read _HOT again too.
        fake.participants[0].specificInfo[SpecificInfoName("_HOT")] = {++hot};
        fake.clearCalls();
        EXPECT_EQ(Event(0, ParticipantEvent::ParticipantSpecificInfoChanged, c.name), STATUS_SUCCESS);
        // A reread takes two calls, one for each of _HOT and _CRT.
        EXPECT_EQ(TripPointReads(), c.reread ? 2u : 0u);
        EXPECT_EQ(ThresholdCalls().empty(), !c.reread);
        if (c.reread) {
            EXPECT_EQ(LastThreshold(0), hot);
        }
    }
    // Both trip points withdrawn: the read fails and the participant can no longer trip.
    fake.participants[0].specificInfo.clear();
    EXPECT_EQ(Event(0, ParticipantEvent::ParticipantSpecificInfoChanged, kNone), STATUS_UNSUCCESSFUL);
    // The failed read does not drop the participant: its row stays, with both trip points shown as
    // absent.
    EXPECT_NE(Status().find(u"\n    0    0.0   0.0"), std::u16string::npos);
}

TEST_F(CriticalPolicyTest, AvailabilityEvents) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(3, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    EXPECT_EQ(Event(3, ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    fake.clearCalls();
    EXPECT_EQ(Heat(3, kCrt), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 0u) << "an unavailable participant is not evaluated";
    EXPECT_TRUE(ThresholdCalls().empty()) << "nor armed";

    // Coming back repeats the work of creation: the trip points are read, the domains armed and
    // the temperature evaluated. The rise to CRT that went unnoticed while the participant was
    // away is signalled now.
    EXPECT_EQ(Event(3, ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    EXPECT_EQ(TripPointReads(), 2u);
    EXPECT_EQ(LastThreshold(3), kNone) << "at CRT both trip points are reached: nothing is left to arm";
    EXPECT_EQ(Shutdowns(), 1u);

    // 7 is neither of the two availability values, so the event is refused as invalid. An event
    // type the policy has no handling for gives a different status, and a policy event is simply
    // accepted.
    EXPECT_EQ(Event(3, ParticipantEvent::ParticipantAvailabilityChanged, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Event(3, ParticipantEvent::PowerControlCapabilityChanged), STATUS_NOT_IMPLEMENTED);
    PolicyNotificationRecord policyEvent{1, 3, 0xFF000001, 0, 0};
    EXPECT_EQ(table.Notification(instance, &policyEvent), STATUS_SUCCESS);
}

TEST_F(CriticalPolicyTest, DomainListChangeArmsTheNewDomains) {
    CreateOk();
    ASSERT_EQ(Add(1, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    fake.participants[1].domains.push_back(ThermalDomain(kThermal, kCool));
    fake.clearCalls();
    // The new domain exists only in the fake until this event makes the policy fetch the domain
    // list again. The arming that follows covers the old domain as well as the new one.
    EXPECT_EQ(Event(1, ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    EXPECT_EQ(LastThreshold(1, 0), kHot);
    EXPECT_EQ(LastThreshold(1, 1), kHot);

    // When the domains cannot be read, the status of that failure is passed on to the caller.
    fake.participants[1].descriptorsStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Event(1, ParticipantEvent::DomainListChanged), STATUS_DEVICE_NOT_READY);
}

// ---- Enable, Disable and _OSC ----------------------------------------------------------------------

TEST_F(CriticalPolicyTest, DisableDisarmsAndEnableRearms) {
    // With this argument creation negotiates _OSC, which a plain CreateOk leaves out.
    CreateOk(1);
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    ASSERT_EQ(fake.oscRequests.size(), 1u);
    EXPECT_EQ(std::memcmp(&fake.oscRequests[0].uuid, &GUID_POLICY_CRITICAL, sizeof(GUID)), 0);
    EXPECT_EQ(fake.oscRequests[0].capabilities, 1u);
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(fake.oscRequests.size(), 1u) << "already granted at creation";

    fake.clearCalls();
    // Disabling programs kNone into the domains, withdraws the capability with a request of 0 and
    // forgets the trip points, but keeps the participant in the table.
    EXPECT_EQ(table.Disable(instance), STATUS_SUCCESS);
    EXPECT_EQ(LastThreshold(0), kNone) << "the not-present threshold is programmed";
    ASSERT_EQ(fake.oscRequests.size(), 1u);
    EXPECT_EQ(fake.oscRequests[0].capabilities, 0u);
    EXPECT_NE(Status().find(u"\n    0    0.0   0.0"), std::u16string::npos);

    fake.clearCalls();
    // The service is still running here, so it is the disabled state alone that holds back the
    // shutdown.
    EXPECT_EQ(Heat(0, kCrt + 10), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 0u) << "a disabled policy signals nothing";
    EXPECT_EQ(TripPointReads(), 0u);
    EXPECT_TRUE(ThresholdCalls().empty());

    // Enabling goes through the whole sequence again: _OSC, trip points, arming and evaluation.
    // The rise to 3742 that was ignored while disabled is therefore signalled at once.
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    ASSERT_EQ(fake.oscRequests.size(), 1u);
    EXPECT_EQ(fake.oscRequests[0].capabilities, 1u);
    EXPECT_EQ(LastThreshold(0), kNone) << "above CRT: nothing is left to arm";
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_NE(Status().find(u"\n    0  100.0  90.0"), std::u16string::npos);

    fake.clearCalls();
    EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
    // Destroy ended the instance, so the pointer is dropped and cannot be used again.
    instance = nullptr;
    ASSERT_EQ(fake.oscRequests.size(), 1u);
    EXPECT_EQ(fake.oscRequests[0].capabilities, 0u) << "Destroy withdraws _OSC";
}

TEST_F(CriticalPolicyTest, EnableFailures) {
    CreateOk(1);
    ASSERT_EQ(table.Disable(instance), STATUS_SUCCESS);
    // A participant can be added while the policy is disabled. It is kept without its trip points,
    // which the next successful Enable reads.
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    EXPECT_TRUE(ThresholdCalls().empty()) << "a disabled policy does not read or arm";

    fake.osc->granted = 0;
    EXPECT_EQ(table.Enable(instance), STATUS_UNSUCCESSFUL) << "_OSC refused";
    EXPECT_TRUE(ThresholdCalls().empty());

    // Emptying the optional takes back the refusal, so this attempt gets past _OSC and fails
    // later, at the trip points.
    fake.osc->granted.reset();
    fake.participants[0].specificInfo.clear();
    EXPECT_EQ(table.Enable(instance), STATUS_UNSUCCESSFUL) << "trip points gone";
    EXPECT_TRUE(ThresholdCalls().empty()) << "nothing is armed when a read fails";

    fake.participants[0] = TripParticipant(kCool, kHot, kCrt);
    // The two failed attempts did not leave the policy enabled, so this call does the full work
    // and arms the participant.
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(LastThreshold(0), kHot);
}

TEST_F(CriticalPolicyTest, OscOutcomesAtCreation) {
    struct Case {
        const char* what;
        uint32_t processorGeneration;
        FakeOscAnswer answer;
        NTSTATUS expected;
        size_t evaluations;
    };
    // Each answer holds the call status, the status bits and the granted capabilities. A grant of
    // 0 counts as a refusal only when the firmware reports no failure. The last case has the same
    // refusing answer as the first, so its success shows that the answer was not asked for.
    const Case cases[] = {
        {"the capability refused", 2, {STATUS_SUCCESS, 0, 0u}, STATUS_UNSUCCESSFUL, 1},
        {"a firmware failure (status bit 0x2) is no refusal", 2, {STATUS_SUCCESS, 0x2, 0u}, STATUS_SUCCESS, 1},
        {"the evaluation failing", 2, {STATUS_NOT_FOUND, 0, std::nullopt}, STATUS_NOT_FOUND, 1},
        {"processor generation 0 skips _OSC", 0, {STATUS_SUCCESS, 0, 0u}, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.platform.processorGeneration = c.processorGeneration;
        fake.osc = c.answer;
        fake.clearCalls();
        size_t live = machine.pool().liveCount();
        EXPECT_EQ(Create(1), c.expected);
        // Checked before Destroy, which may add a withdrawal of its own. A refused or failed
        // negotiation makes one request only, as there is nothing to withdraw.
        EXPECT_EQ(fake.oscRequests.size(), c.evaluations);
        if (c.expected == STATUS_SUCCESS) {
            ASSERT_NE(instance, nullptr);
            EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(instance, nullptr);
        }
        instance = nullptr;
        EXPECT_EQ(machine.pool().liveCount(), live);
    }
}

// ---- Device I/O control ---------------------------------------------------------------------------

TEST_F(CriticalPolicyTest, ServiceRequestsTouchNoBuffersAndReportInTheStatusBlock) {
    CreateOk();
    struct Case {
        const char* what;
        uint32_t code;
        NTSTATUS expected;
    };
    // The low two bits of a Windows control code hold the transfer method, so adding 4 moves on to
    // the next function number with the same method and access.
    const Case cases[] = {
        {"service started", IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, STATUS_SUCCESS},
        {"reset", IOCTL_PLYRA_CRITICAL_SERVICE_RESET, STATUS_SUCCESS},
        {"service stopped", IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED, STATUS_SUCCESS},
        {"an unassigned code of the critical group", IOCTL_PLYRA_CRITICAL_SERVICE_RESET + 4, STATUS_NOT_IMPLEMENTED},
        {"a code of group 0", 0x222010, STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A system buffer of 8 bytes with guards around it, input and output the same buffer.
        uint8_t storage[24];
        // The 24 bytes are 8 of guard, the 8-byte buffer and 8 of guard, all with one pattern, so
        // a write inside or next to the buffer shows.
        std::memset(storage, 0xC3, sizeof(storage));
        uint8_t before[24];
        std::memcpy(before, storage, sizeof(storage));
        // Starts at 8 so that the 0 expected afterwards shows that the policy wrote it, for the
        // unknown codes as well.
        uint32_t outputLength = 8;
        IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
        IoctlDescriptor descriptor{c.code, storage + 8, 8, storage + 8, &outputLength, &block};
        PolicyNotificationRecord record{4, 0xFFFFFFFF, 0, 0, reinterpret_cast<uint64_t>(&descriptor)};
        EXPECT_EQ(table.Notification(instance, &record), c.expected);
        EXPECT_EQ(block.Status, c.expected);
        EXPECT_EQ(block.Information, 0u);
        EXPECT_EQ(outputLength, 0u) << "no bytes are returned";
        EXPECT_EQ(std::memcmp(storage, before, sizeof(storage)), 0) << "the buffers are neither read into nor written";
    }
    // A request without buffers at all (and without an output length) is served the same way.
    IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
    // The output length pointer is null too, so the policy has to check it before it writes the 0.
    IoctlDescriptor bare{IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, nullptr, 0, nullptr, nullptr, &block};
    PolicyNotificationRecord record{4, 0xFFFFFFFF, 0, 0, reinterpret_cast<uint64_t>(&bare)};
    EXPECT_EQ(table.Notification(instance, &record), STATUS_SUCCESS);
    EXPECT_EQ(block.Status, STATUS_SUCCESS);
    // Without a descriptor there is no status block to report in, so the returned status is the
    // only result.
    PolicyNotificationRecord noDescriptor{4, 0xFFFFFFFF, 0, 0, 0};
    EXPECT_EQ(table.Notification(instance, &noDescriptor), STATUS_INVALID_PARAMETER);
}

// ---- Status text ----------------------------------------------------------------------------------

constexpr char16_t kHeaderFalse[] =
    u"Critical service running [FALSE]  Hibernate signalled [FALSE]  Shut down signalled [FALSE]\n\nIndex    CRT   HOT\n";

TEST_F(CriticalPolicyTest, StatusTextRowsInIndexOrder) {
    CreateOk();
    // The participants are added in the order 12, 0, 5 while the rows must come out as 0, 5, 12.
    // The helper takes HOT before CRT, but a row prints CRT first.
    ASSERT_EQ(Add(12, TripParticipant(kCool, 3455, 3581)), STATUS_SUCCESS);  // HOT 72.3, CRT 84.9
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kNone)), STATUS_SUCCESS);
    // A HOT of 2732 is a real trip point at 0.0 C and prints just like the absent CRT of
    // participant 0.
    ASSERT_EQ(Add(5, TripParticipant(kCool, 2732, 4732)), STATUS_SUCCESS);   // HOT 0.0, CRT 200.0
    EXPECT_EQ(Status(), std::u16string(kHeaderFalse) + u"\n    0    0.0  90.0" + u"\n    5  200.0   0.0" +
                            u"\n   12   84.9  72.3");
}

TEST_F(CriticalPolicyTest, StatusTextOverflowCutsAndTerminates) {
    CreateOk();
    ASSERT_EQ(Add(1, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    const std::u16string header = kHeaderFalse;
    const std::u16string full = header + u"\n    1  100.0  90.0";
    struct Case {
        const char* what;
        uint32_t bytes;
        NTSTATUS expected;
    };
    // One character is added for the terminator, and each character takes two bytes.
    const auto headerBytes = static_cast<uint32_t>((header.size() + 1) * 2);
    const auto fullBytes = static_cast<uint32_t>((full.size() + 1) * 2);
    // Sizes round down to whole characters. headerBytes + 11 is room for the header, its
    // terminator and five more characters, so five characters of the row appear. Room for just the
    // header is still an overflow, because the row is lost.
    const Case cases[] = {
        {"room for the terminator alone", 2, STATUS_BUFFER_OVERFLOW},
        {"part of the first line", 40, STATUS_BUFFER_OVERFLOW},
        {"the header but its last character", headerBytes - 2, STATUS_BUFFER_OVERFLOW},
        {"the header exactly", headerBytes, STATUS_BUFFER_OVERFLOW},
        {"the header and part of the row, an odd size", headerBytes + 11, STATUS_BUFFER_OVERFLOW},
        {"one byte short of the whole text", fullBytes - 1, STATUS_BUFFER_OVERFLOW},
        {"the whole text", fullBytes, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NTSTATUS status = STATUS_SUCCESS;
        std::u16string text = Status(c.bytes, &status);
        EXPECT_EQ(status, c.expected);
        // One character of the space goes to the terminator: 40 bytes are 20 characters and carry
        // 19 of text, and 2 bytes carry an empty string.
        EXPECT_EQ(text, full.substr(0, c.bytes / 2 - 1));
    }
    uint32_t size = 0;
    char16_t one[1];
    // The buffer pointer is valid, so it is the size of 0 that makes the call invalid: there is no
    // room for a terminator.
    EXPECT_EQ(table.GetStatus(instance, &size, one), STATUS_INVALID_PARAMETER);
}

// ---- Creation and teardown under allocation failures --------------------------------------------

TEST_F(CriticalPolicyTest, CreateFailuresLeaveNothingAllocated) {
    size_t live = machine.pool().liveCount();
    uint64_t n = 1;
    // Fails the first allocation, then the second, and so on. Once n is larger than the number of
    // allocations a creation makes, none fails, Create succeeds and the loop ends.
    for (;; ++n) {
        machine.pool().failNthAllocation(n);
        NTSTATUS status = Create(1);
        // Cleared before anything is checked, so that a failure that was not used up cannot hit a
        // later allocation.
        machine.pool().clearFailures();
        if (status == STATUS_SUCCESS) {
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(machine.pool().liveCount(), live) << "allocation " << n;
        // Ends the test if creation still fails after this many attempts, where the loop would
        // otherwise not stop.
        ASSERT_LT(n, 50u);
    }
    EXPECT_GE(n, 3u) << "instance, support object and the _OSC buffers were each failed once";
}

TEST_F(CriticalPolicyTest, RegistrationFailureFailsCreationAndWithdrawsOsc) {
    struct Case {
        const char* what;
        const char* service;
        size_t nth;
        NTSTATUS status;
        size_t registrations;
    };
    // The last number is how many registrations are attempted before creation gives up. The group
    // is set after the four registrations, so when it is refused all four have been made.
    const Case cases[] = {
        {"availability changes refused", "RegisterParticipantEvent", 1, STATUS_UNSUCCESSFUL, 1},
        {"domain list changes refused", "RegisterParticipantEvent", 2, STATUS_UNSUCCESSFUL, 2},
        {"threshold crossings refused", "RegisterParticipantEvent", 3, STATUS_UNSUCCESSFUL, 3},
        {"specific info changes refused", "RegisterParticipantEvent", 4, STATUS_UNSUCCESSFUL, 4},
        {"the IOCTL group refused", "SetIoctlGroup", 1, STATUS_INVALID_PARAMETER, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replacing the whole map removes the refusal of the case before, so only one service
        // fails at a time.
        fake.answers = {{c.service, FakeManager::FailNth(c.nth, c.status)}};
        fake.clearCalls();
        size_t live = machine.pool().liveCount();
        EXPECT_NE(Create(1), STATUS_SUCCESS);
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(fake.callsOf("RegisterParticipantEvent").size(), c.registrations) << "the first failure stops";
        // _OSC is negotiated before the first registration, so even the earliest failure has a
        // grant to take back. The second request carries capabilities 0 and is that withdrawal.
        ASSERT_EQ(fake.oscRequests.size(), 2u);
        EXPECT_EQ(fake.oscRequests[1].capabilities, 0u);
        EXPECT_EQ(machine.pool().liveCount(), live);
    }
}

TEST_F(CriticalPolicyTest, ParticipantCreationFailuresLeaveNothingAllocated) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    // At CRT and with the service running, one creation covers reading, arming, evaluation and
    // signalling, so the allocations of all these steps get their turn to fail.
    fake.participants[6] = TripParticipant(kCrt, kHot, kCrt);
    size_t live = machine.pool().liveCount();
    uint64_t n = 1;
    for (;; ++n) {
        machine.pool().failNthAllocation(n);
        NTSTATUS status = table.ParticipantCreated(instance, 6);
        machine.pool().clearFailures();
        if (status == STATUS_SUCCESS) {
            break;
        }
        EXPECT_EQ(machine.pool().liveCount(), live) << "allocation " << n;
        // Tracked asks for the status text, which is why it runs after the failures are cleared.
        EXPECT_FALSE(Tracked(6));
        ASSERT_LT(n, 50u);
    }
    EXPECT_TRUE(Tracked(6));
    EXPECT_EQ(machine.pool().liveCount(PoolTag("PART")), 1u);
    // Creation failed for at least the first three allocations, so each of those is one it cannot
    // do without.
    EXPECT_GE(n, 4u);
    // Tracked and evaluated once creation got through (a failed request allocation only skips arming).
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_EQ(table.ParticipantDestroyed(instance, 6), STATUS_SUCCESS);
    // Taking the participant away brings the pool back to the count from before the first attempt,
    // so its record and buffers do not outlive it.
    EXPECT_EQ(machine.pool().liveCount(), live);
}

TEST_F(CriticalPolicyTest, ArmingRequestAllocationFailureIsIgnored) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    fake.clearCalls();
    SetTemperature(0, kHot);
    // Failing by tag hits only the allocations with that tag, here the threshold request. The
    // evaluation in the same event goes on and signals hibernate.
    machine.pool().failTag(PoolTag(" POL"));
    EXPECT_EQ(Event(0, ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
    machine.pool().clearFailures();
    EXPECT_TRUE(ThresholdCalls().empty());
    EXPECT_EQ(Hibernations(), 1u);
}

}  // namespace
