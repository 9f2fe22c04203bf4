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
#include "tests/policies/critical/fake_policy_services.h"

namespace {

using plyra::testing::critical::FakeDomain;
using plyra::testing::critical::FakeParticipant;
using plyra::testing::critical::FakePolicyServices;
using plyra::testing::critical::TripParticipant;

constexpr uint32_t kPolicyHandle = 3;
constexpr uint32_t kHot = 3632;  // 90.0 C
constexpr uint32_t kCrt = 3732;  // 100.0 C
constexpr uint32_t kCool = 3232; // 50.0 C

const std::u16string kHibernate = kCriticalHibernateEventName;
const std::u16string kShutdown = kCriticalShutdownEventName;

class CriticalPolicyTest : public plyra::testing::MachineTest {
protected:
    void SetUp() override {
        table.size = kPolicyInterfaceTableSize;
        table.version = kPolicyTableVersion;
        ASSERT_EQ(CriticalPolicyFillTable(&table), STATUS_SUCCESS);
    }

    void TearDown() override {
        if (instance != nullptr) {
            EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
            instance = nullptr;
        }
        MachineTest::TearDown();
    }

    NTSTATUS Create(uint8_t oscRequested = 0) {
        return table.Create(services.handle(), kPolicyHandle, services.table(), oscRequested, &instance);
    }
    void CreateOk(uint8_t oscRequested = 0) { ASSERT_EQ(Create(oscRequested), STATUS_SUCCESS); }

    NTSTATUS Add(uint32_t index, FakeParticipant participant) {
        services.participants[index] = std::move(participant);
        return table.ParticipantCreated(instance, index);
    }

    NTSTATUS Event(uint32_t index, uint32_t type, uint32_t data = 0) {
        PolicyNotificationRecord record{2, index, type, data, 0};
        return table.Notification(instance, &record);
    }

    // Moves domain 0 of a participant to a temperature and reports the threshold crossing.
    NTSTATUS Heat(uint32_t index, uint32_t temperature) {
        services.participants[index].domains[0].temperature = temperature;
        return Event(index, ParticipantEvent::TempThresholdCrossed);
    }

    NTSTATUS Ioctl(uint32_t code, IO_STATUS_BLOCK* statusBlock = nullptr) {
        IO_STATUS_BLOCK local{STATUS_NOT_IMPLEMENTED, 0};
        uint32_t outputLength = 0;
        IoctlDescriptor descriptor{code, nullptr, 0, nullptr, &outputLength, statusBlock ? statusBlock : &local};
        PolicyNotificationRecord record{4, 0xFFFFFFFF, 0, 0, reinterpret_cast<uint64_t>(&descriptor)};
        return table.Notification(instance, &record);
    }

    NTSTATUS StartService() { return Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_STARTED); }

    // The status text in a buffer of `bytes` bytes; canaries behind it must survive.
    std::u16string Status(uint32_t bytes = 2560, NTSTATUS* status = nullptr) {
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
        while (length < bytes / 2 && buffer[length] != 0) {
            ++length;
        }
        EXPECT_LT(length, bytes / 2) << "text not terminated inside the buffer";
        return std::u16string(buffer.data(), length);
    }

    // A participant is tracked when the status text has its row.
    bool Tracked(uint32_t index) {
        std::string row = "\n   " + std::string(index < 10 ? " " : "") + std::to_string(index) + "  ";
        return Status().find(os::fromUtf8(row)) != std::u16string::npos;
    }

    uint64_t Hibernations() { return machine.namedEventSetCount(kHibernate); }
    uint64_t Shutdowns() { return machine.namedEventSetCount(kShutdown); }

    FakePolicyServices services;
    PolicyInterfaceTable table{};
    PVOID instance = nullptr;
};

// ---- Interface table and identity ---------------------------------------------------------------

TEST_F(CriticalPolicyTest, FillTableChecksSizeAndVersion) {
    struct Case {
        uint16_t size;
        uint16_t version;
        NTSTATUS expected;
    };
    for (Case c : {Case{80, 0x600, STATUS_INVALID_PARAMETER}, Case{88, 0x500, STATUS_INVALID_PARAMETER},
                   Case{100, 0x600, STATUS_SUCCESS}, Case{88, 0x600, STATUS_SUCCESS}}) {
        PolicyInterfaceTable t;
        std::memset(&t, 0x5A, sizeof(t));
        t.size = c.size;
        t.version = c.version;
        PolicyInterfaceTable before = t;
        EXPECT_EQ(CriticalPolicyFillTable(&t), c.expected) << c.size << " " << c.version;
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(t.size, 88);
            EXPECT_EQ(t.version, 0x600);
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
    EXPECT_EQ(table.GetName(128, name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Critical Policy");

    std::vector<char16_t> small(20, u'#');
    EXPECT_EQ(table.GetName(20, small.data()), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(small.data()), u"Critical ") << "the first 9 characters";
    EXPECT_EQ(small[9], 0);
    EXPECT_EQ(small[10], u'#');

    EXPECT_EQ(table.GetName(1, small.data()), STATUS_INVALID_PARAMETER);
}

TEST_F(CriticalPolicyTest, CreateRegistersEventsAndGroupOne) {
    CreateOk();
    EXPECT_EQ(services.registeredEvents, (std::vector<uint32_t>{1, 2, 3, 12}));
    EXPECT_EQ(services.ioctlGroups, (std::vector<uint32_t>{1}));
    EXPECT_TRUE(services.oscCalls.empty()) << "_OSC is negotiated only when requested";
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
    const std::vector<Case> cases = {
        {"temperature and thresholds", {kTemperature | kThresholds}, true},
        {"only temperature", {kTemperature}, false},
        {"the two on different domains", {kTemperature, kThresholds}, false},
        {"a later domain qualifies", {kTemperature | CapabilityPowerControl, kTemperature | kThresholds}, true},
        {"no domains", {}, false},
    };
    for (uint32_t i = 0; i < cases.size(); ++i) {
        FakeParticipant p = TripParticipant(kCool, kHot, kCrt);
        p.domains.clear();
        for (uint32_t caps : cases[i].capabilities) {
            p.domains.push_back(FakeDomain{caps, kCool, STATUS_SUCCESS});
        }
        services.clearCalls();
        EXPECT_EQ(Add(i, p), STATUS_SUCCESS) << cases[i].what;
        EXPECT_EQ(Tracked(i), cases[i].tracked) << cases[i].what;
        EXPECT_EQ(!services.thresholdCalls.empty(), cases[i].tracked) << cases[i].what;
        EXPECT_EQ(services.specificInfoCalls != 0, cases[i].tracked) << cases[i].what;
    }
    // Events about an untracked participant change nothing.
    services.clearCalls();
    EXPECT_EQ(Event(1, ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
    EXPECT_TRUE(services.thresholdCalls.empty());
    EXPECT_EQ(table.ParticipantDestroyed(instance, 1), STATUS_UNSUCCESSFUL);
}

TEST_F(CriticalPolicyTest, ParticipantCreationFailures) {
    CreateOk();
    FakeParticipant noTrips = TripParticipant(kCool, kNone, kNone);
    EXPECT_EQ(Add(0, noTrips), STATUS_UNSUCCESSFUL) << "neither _HOT nor _CRT";
    FakeParticipant noReading = TripParticipant(kNone, kHot, kCrt);
    EXPECT_EQ(Add(1, noReading), STATUS_UNSUCCESSFUL) << "no valid temperature";
    FakeParticipant broken = TripParticipant(kCool, kHot, kCrt);
    broken.propertiesStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Add(2, broken), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(table.ParticipantCreated(instance, 20), STATUS_UNSUCCESSFUL);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(Tracked(i));
    }
    // Forgotten participants leave no records: only the instance and the support object live.
    EXPECT_EQ(machine.pool().liveCount(PoolTag("part")), 0u);
    EXPECT_EQ(machine.pool().liveCount(PoolTag("PART")), 0u);
}

TEST_F(CriticalPolicyTest, ArmsEveryThresholdDomainAtTheLowerTripPoint) {
    CreateOk();
    FakeParticipant p = TripParticipant(kCool, kHot, kCrt);
    p.domains.push_back(FakeDomain{CapabilityTemperatureThresholds, kCool, STATUS_SUCCESS});
    p.domains.push_back(FakeDomain{CapabilityTemperature, kCool, STATUS_SUCCESS});
    p.domains.push_back(FakeDomain{CapabilityTemperature | CapabilityTemperatureThresholds, kCool,
                                   STATUS_DEVICE_BUSY});
    ASSERT_EQ(Add(4, p), STATUS_SUCCESS);
    ASSERT_EQ(services.thresholdCalls.size(), 3u);
    const uint32_t domains[] = {0, 1, 3};
    for (size_t i = 0; i < 3; ++i) {
        const auto& call = services.thresholdCalls[i];
        EXPECT_EQ(call.participant, 4u);
        EXPECT_EQ(call.domain, domains[i]);
        EXPECT_EQ(call.policy, kPolicyHandle);
        EXPECT_EQ(call.size, 20u);
        EXPECT_EQ(call.reserved, 0u);
        EXPECT_EQ(call.count, 1u);
        EXPECT_EQ(call.kind, kThresholdUpper);
        EXPECT_EQ(call.temperature, kHot);
    }
    // A CRT below HOT: the alert comes at CRT.
    services.participants[4].specificInfo[SpecificInfoName("_CRT")] = kHot - 10;
    services.clearCalls();
    EXPECT_EQ(Event(4, ParticipantEvent::ParticipantSpecificInfoChanged, SpecificInfoName("_CRT")), STATUS_SUCCESS);
    EXPECT_EQ(services.lastThreshold(4), kHot - 10);
}

TEST_F(CriticalPolicyTest, HotOnlyArmsAtHotAndCanOnlyHibernate) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kNone)), STATUS_SUCCESS);
    EXPECT_EQ(services.lastThreshold(0), kHot);
    EXPECT_EQ(Heat(0, 5000), STATUS_SUCCESS);
    EXPECT_EQ(Hibernations(), 1u);
    EXPECT_EQ(Shutdowns(), 0u);
    EXPECT_EQ(machine.namedEvent(kShutdown), nullptr) << "the shutdown event is never even created";
    EXPECT_NE(Status().find(u"\n    0    0.0  90.0"), std::u16string::npos);
}

TEST_F(CriticalPolicyTest, ArmingWithNoAcceptingDomainIsIgnored) {
    CreateOk();
    FakeParticipant p = TripParticipant(kCool, kHot, kCrt);
    p.domains[0].setThresholdsStatus = STATUS_UNSUCCESSFUL;
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, p), STATUS_SUCCESS);
    EXPECT_TRUE(Tracked(0));
    EXPECT_EQ(Heat(0, kCrt), STATUS_SUCCESS) << "still evaluated on every event";
    EXPECT_EQ(Shutdowns(), 1u);
}

// ---- Evaluation and latches ------------------------------------------------------------------------

TEST_F(CriticalPolicyTest, ExactTripEquality) {
    struct Case {
        uint32_t temperature;
        uint64_t hibernations;
        uint64_t shutdowns;
    };
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    for (Case c : {Case{kHot - 1, 0, 0}, Case{kHot, 1, 0}, Case{kCrt - 1, 1, 0}, Case{kCrt, 0, 1},
                   Case{kCrt + 50, 0, 1}}) {
        uint64_t hibernations = Hibernations();
        uint64_t shutdowns = Shutdowns();
        ASSERT_EQ(Add(7, TripParticipant(c.temperature, kHot, kCrt)), STATUS_SUCCESS);
        EXPECT_EQ(Hibernations() - hibernations, c.hibernations) << c.temperature;
        EXPECT_EQ(Shutdowns() - shutdowns, c.shutdowns) << c.temperature;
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
    EXPECT_EQ(Heat(2, kCrt), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 1u) << "shutdown is still signalled after hibernate";
    EXPECT_EQ(Heat(2, kCrt + 1), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_EQ(Status().find(u"Critical service running [TRUE]  Hibernate signalled [TRUE]  Shut down signalled [TRUE]\n"), 0u);

    // The reset clears both latches and re-evaluates at once: still above CRT, so shutdown again.
    IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_RESET, &block), STATUS_SUCCESS);
    EXPECT_EQ(block.Status, STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 2u);
    EXPECT_EQ(Hibernations(), 1u) << "reaching CRT never signals hibernate";
    EXPECT_NE(Status().find(u"Hibernate signalled [FALSE]  Shut down signalled [TRUE]"), std::u16string::npos);

    // Cooled below HOT, a reset signals nothing; the next rise to HOT signals again.
    services.participants[2].domains[0].temperature = kCool;
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_RESET), STATUS_SUCCESS);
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

    EXPECT_EQ(Heat(0, kCrt + 20), STATUS_SUCCESS) << "crossing CRT without a service still succeeds";
    EXPECT_EQ(Shutdowns(), 0u);
    EXPECT_EQ(Hibernations(), 0u);
    EXPECT_EQ(machine.namedEvent(kShutdown), nullptr);
    EXPECT_EQ(Status().find(u"Critical service running [FALSE]  Hibernate signalled [FALSE]  Shut down signalled [FALSE]\n"), 0u);

    // Started again: every participant is re-armed and re-evaluated.
    services.clearCalls();
    EXPECT_EQ(StartService(), STATUS_SUCCESS);
    EXPECT_EQ(services.lastThreshold(0), kHot);
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_EQ(Hibernations(), 0u);
    EXPECT_NE(Status().find(u"running [TRUE]  Hibernate signalled [FALSE]  Shut down signalled [TRUE]"),
              std::u16string::npos);
}

TEST_F(CriticalPolicyTest, ServiceStartedReportsAFailedEvaluation) {
    CreateOk();
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    ASSERT_EQ(Add(1, TripParticipant(kCrt, kHot, kCrt)), STATUS_SUCCESS);
    services.participants[0].domains[0].temperature = kNone;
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
        uint32_t name;
        bool reread;
    };
    uint32_t hot = kHot;
    for (Case c : {Case{SpecificInfoName("_PSV"), false}, Case{SpecificInfoName("_HOT"), true},
                   Case{SpecificInfoName("_AC0"), false}, Case{SpecificInfoName("_CRT"), true}, Case{kNone, true}}) {
        services.participants[0].specificInfo[SpecificInfoName("_HOT")] = ++hot;
        services.clearCalls();
        EXPECT_EQ(Event(0, ParticipantEvent::ParticipantSpecificInfoChanged, c.name), STATUS_SUCCESS);
        EXPECT_EQ(services.specificInfoCalls, c.reread ? 2u : 0u) << std::hex << c.name;
        EXPECT_EQ(services.thresholdCalls.empty(), !c.reread) << std::hex << c.name;
        if (c.reread) {
            EXPECT_EQ(services.lastThreshold(0), hot);
        }
    }
    // Both trip points withdrawn: the read fails and the participant can no longer trip.
    services.participants[0].specificInfo.clear();
    EXPECT_EQ(Event(0, ParticipantEvent::ParticipantSpecificInfoChanged, kNone), STATUS_UNSUCCESSFUL);
    EXPECT_NE(Status().find(u"\n    0    0.0   0.0"), std::u16string::npos);
}

TEST_F(CriticalPolicyTest, AvailabilityEvents) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(3, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    EXPECT_EQ(Event(3, ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway), STATUS_SUCCESS);
    services.clearCalls();
    EXPECT_EQ(Heat(3, kCrt), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 0u) << "an unavailable participant is not evaluated";
    EXPECT_TRUE(services.thresholdCalls.empty()) << "nor armed";

    EXPECT_EQ(Event(3, ParticipantEvent::ParticipantAvailabilityChanged, kParticipantAvailable), STATUS_SUCCESS);
    EXPECT_EQ(services.specificInfoCalls, 2u);
    EXPECT_EQ(services.lastThreshold(3), kHot);
    EXPECT_EQ(Shutdowns(), 1u);

    EXPECT_EQ(Event(3, ParticipantEvent::ParticipantAvailabilityChanged, 7), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Event(3, ParticipantEvent::PowerControlCapabilityChanged), STATUS_NOT_IMPLEMENTED);
    PolicyNotificationRecord policyEvent{1, 3, 0xFF000001, 0, 0};
    EXPECT_EQ(table.Notification(instance, &policyEvent), STATUS_SUCCESS);
}

TEST_F(CriticalPolicyTest, DomainListChangeArmsTheNewDomains) {
    CreateOk();
    ASSERT_EQ(Add(1, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    services.participants[1].domains.push_back(
        FakeDomain{CapabilityTemperature | CapabilityTemperatureThresholds, kCool, STATUS_SUCCESS});
    services.clearCalls();
    EXPECT_EQ(Event(1, ParticipantEvent::DomainListChanged), STATUS_SUCCESS);
    EXPECT_EQ(services.lastThreshold(1, 0), kHot);
    EXPECT_EQ(services.lastThreshold(1, 1), kHot);

    services.participants[1].domainsStatus = STATUS_DEVICE_NOT_READY;
    EXPECT_EQ(Event(1, ParticipantEvent::DomainListChanged), STATUS_DEVICE_NOT_READY);
}

// ---- Enable, Disable and _OSC ----------------------------------------------------------------------

TEST_F(CriticalPolicyTest, DisableDisarmsAndEnableRearms) {
    CreateOk(1);
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    ASSERT_EQ(services.oscCalls.size(), 1u);
    EXPECT_EQ(std::memcmp(&services.oscCalls[0].uuid, &GUID_POLICY_CRITICAL, sizeof(GUID)), 0);
    EXPECT_EQ(services.oscCalls[0].capabilities, 1u);
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(services.oscCalls.size(), 1u) << "already granted at creation";

    services.clearCalls();
    EXPECT_EQ(table.Disable(instance), STATUS_SUCCESS);
    EXPECT_EQ(services.lastThreshold(0), kNone) << "the not-present threshold is programmed";
    ASSERT_EQ(services.oscCalls.size(), 1u);
    EXPECT_EQ(services.oscCalls[0].capabilities, 0u);
    EXPECT_NE(Status().find(u"\n    0    0.0   0.0"), std::u16string::npos);

    services.clearCalls();
    EXPECT_EQ(Heat(0, kCrt + 10), STATUS_SUCCESS);
    EXPECT_EQ(Shutdowns(), 0u) << "a disabled policy signals nothing";
    EXPECT_EQ(services.specificInfoCalls, 0u);
    EXPECT_TRUE(services.thresholdCalls.empty());

    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    ASSERT_EQ(services.oscCalls.size(), 1u);
    EXPECT_EQ(services.oscCalls[0].capabilities, 1u);
    EXPECT_EQ(services.lastThreshold(0), kHot);
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_NE(Status().find(u"\n    0  100.0  90.0"), std::u16string::npos);

    services.clearCalls();
    EXPECT_EQ(table.Destroy(instance), STATUS_SUCCESS);
    instance = nullptr;
    ASSERT_EQ(services.oscCalls.size(), 1u);
    EXPECT_EQ(services.oscCalls[0].capabilities, 0u) << "Destroy withdraws _OSC";
}

TEST_F(CriticalPolicyTest, EnableFailures) {
    CreateOk(1);
    ASSERT_EQ(table.Disable(instance), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    EXPECT_TRUE(services.thresholdCalls.empty()) << "a disabled policy does not read or arm";

    services.oscGrantedCapabilities = 0;
    EXPECT_EQ(table.Enable(instance), STATUS_UNSUCCESSFUL) << "_OSC refused";
    EXPECT_TRUE(services.thresholdCalls.empty());

    services.oscGrantedCapabilities.reset();
    services.participants[0].specificInfo.clear();
    EXPECT_EQ(table.Enable(instance), STATUS_UNSUCCESSFUL) << "trip points gone";
    EXPECT_TRUE(services.thresholdCalls.empty()) << "nothing is armed when a read fails";

    services.participants[0] = TripParticipant(kCool, kHot, kCrt);
    EXPECT_EQ(table.Enable(instance), STATUS_SUCCESS);
    EXPECT_EQ(services.lastThreshold(0), kHot);
}

TEST_F(CriticalPolicyTest, OscOutcomesAtCreation) {
    struct Case {
        uint32_t processorGeneration;
        uint32_t statusWord;
        std::optional<uint32_t> granted;
        NTSTATUS evaluation;
        NTSTATUS expected;
        size_t evaluations;
    };
    for (Case c : {Case{2, 0, 0u, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 1},
                   Case{2, 0x2, 0u, STATUS_SUCCESS, STATUS_SUCCESS, 1},
                   Case{2, 0, std::nullopt, STATUS_NOT_FOUND, STATUS_NOT_FOUND, 1},
                   Case{0, 0, 0u, STATUS_SUCCESS, STATUS_SUCCESS, 0}}) {
        services.processorGeneration = c.processorGeneration;
        services.oscStatusWord = c.statusWord;
        services.oscGrantedCapabilities = c.granted;
        services.oscEvaluationStatus = c.evaluation;
        services.clearCalls();
        size_t live = machine.pool().liveCount();
        EXPECT_EQ(Create(1), c.expected);
        EXPECT_EQ(services.oscCalls.size(), c.evaluations);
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
        uint32_t code;
        NTSTATUS expected;
    };
    for (Case c : {Case{IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, STATUS_SUCCESS},
                   Case{IOCTL_PLYRA_CRITICAL_SERVICE_RESET, STATUS_SUCCESS},
                   Case{IOCTL_PLYRA_CRITICAL_SERVICE_STOPPED, STATUS_SUCCESS}, Case{0x22204C, STATUS_NOT_IMPLEMENTED},
                   Case{0x222010, STATUS_NOT_IMPLEMENTED}}) {
        // A system buffer of 8 bytes with guards around it, input and output the same buffer.
        uint8_t storage[24];
        std::memset(storage, 0xC3, sizeof(storage));
        uint8_t before[24];
        std::memcpy(before, storage, sizeof(storage));
        uint32_t outputLength = 8;
        IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
        IoctlDescriptor descriptor{c.code, storage + 8, 8, storage + 8, &outputLength, &block};
        PolicyNotificationRecord record{4, 0xFFFFFFFF, 0, 0, reinterpret_cast<uint64_t>(&descriptor)};
        EXPECT_EQ(table.Notification(instance, &record), c.expected) << std::hex << c.code;
        EXPECT_EQ(block.Status, c.expected) << std::hex << c.code;
        EXPECT_EQ(block.Information, 0u);
        EXPECT_EQ(outputLength, 0u) << "no bytes are returned";
        EXPECT_EQ(std::memcmp(storage, before, sizeof(storage)), 0) << "the buffers are neither read into nor written";
    }
    // A request without buffers at all (and without an output length) is served the same way.
    IO_STATUS_BLOCK block{STATUS_NOT_IMPLEMENTED, 0};
    IoctlDescriptor bare{IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, nullptr, 0, nullptr, nullptr, &block};
    PolicyNotificationRecord record{4, 0xFFFFFFFF, 0, 0, reinterpret_cast<uint64_t>(&bare)};
    EXPECT_EQ(table.Notification(instance, &record), STATUS_SUCCESS);
    EXPECT_EQ(block.Status, STATUS_SUCCESS);
    PolicyNotificationRecord noDescriptor{4, 0xFFFFFFFF, 0, 0, 0};
    EXPECT_EQ(table.Notification(instance, &noDescriptor), STATUS_INVALID_PARAMETER);
}

// ---- Status text ----------------------------------------------------------------------------------

constexpr char16_t kHeaderFalse[] =
    u"Critical service running [FALSE]  Hibernate signalled [FALSE]  Shut down signalled [FALSE]\n\nIndex    CRT   HOT\n";

TEST_F(CriticalPolicyTest, StatusTextRowsInIndexOrder) {
    CreateOk();
    ASSERT_EQ(Add(12, TripParticipant(kCool, 3455, 3581)), STATUS_SUCCESS);  // HOT 72.3, CRT 84.9
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kNone)), STATUS_SUCCESS);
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
        uint32_t bytes;
        NTSTATUS expected;
    };
    const auto headerBytes = static_cast<uint32_t>((header.size() + 1) * 2);
    const auto fullBytes = static_cast<uint32_t>((full.size() + 1) * 2);
    for (Case c : {Case{2, STATUS_BUFFER_OVERFLOW}, Case{40, STATUS_BUFFER_OVERFLOW},
                   Case{headerBytes - 2, STATUS_BUFFER_OVERFLOW}, Case{headerBytes, STATUS_BUFFER_OVERFLOW},
                   Case{headerBytes + 11, STATUS_BUFFER_OVERFLOW}, Case{fullBytes - 1, STATUS_BUFFER_OVERFLOW},
                   Case{fullBytes, STATUS_SUCCESS}}) {
        NTSTATUS status = STATUS_SUCCESS;
        std::u16string text = Status(c.bytes, &status);
        EXPECT_EQ(status, c.expected) << c.bytes;
        EXPECT_EQ(text, full.substr(0, c.bytes / 2 - 1)) << c.bytes;
    }
    uint32_t size = 0;
    char16_t one[1];
    EXPECT_EQ(table.GetStatus(instance, &size, one), STATUS_INVALID_PARAMETER);
}

// ---- Creation and teardown under allocation failures --------------------------------------------

TEST_F(CriticalPolicyTest, CreateFailuresLeaveNothingAllocated) {
    size_t live = machine.pool().liveCount();
    uint64_t n = 1;
    for (;; ++n) {
        machine.pool().failNthAllocation(n);
        NTSTATUS status = Create(1);
        machine.pool().clearFailures();
        if (status == STATUS_SUCCESS) {
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(machine.pool().liveCount(), live) << "allocation " << n;
        ASSERT_LT(n, 50u);
    }
    EXPECT_GE(n, 3u) << "instance, support object and the _OSC buffers were each failed once";
}

TEST_F(CriticalPolicyTest, RegistrationFailureFailsCreationAndWithdrawsOsc) {
    for (uint32_t failing = 1; failing <= 5; ++failing) {
        services.failRegisterEventCall = failing <= 4 ? failing : 0;
        services.setIoctlGroupStatus = failing == 5 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
        services.registeredEvents.clear();
        services.clearCalls();
        size_t live = machine.pool().liveCount();
        EXPECT_NE(Create(1), STATUS_SUCCESS) << failing;
        EXPECT_EQ(instance, nullptr);
        EXPECT_EQ(services.registeredEvents.size(), failing <= 4 ? failing : 4u) << "the first failure stops";
        ASSERT_EQ(services.oscCalls.size(), 2u);
        EXPECT_EQ(services.oscCalls[1].capabilities, 0u);
        EXPECT_EQ(machine.pool().liveCount(), live);
    }
}

TEST_F(CriticalPolicyTest, ParticipantCreationFailuresLeaveNothingAllocated) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    services.participants[6] = TripParticipant(kCrt, kHot, kCrt);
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
        EXPECT_FALSE(Tracked(6));
        ASSERT_LT(n, 50u);
    }
    EXPECT_TRUE(Tracked(6));
    EXPECT_EQ(machine.pool().liveCount(PoolTag("PART")), 1u);
    EXPECT_GE(n, 4u);
    // Tracked and evaluated once creation got through (a failed request allocation only skips arming).
    EXPECT_EQ(Shutdowns(), 1u);
    EXPECT_EQ(table.ParticipantDestroyed(instance, 6), STATUS_SUCCESS);
    EXPECT_EQ(machine.pool().liveCount(), live);
}

TEST_F(CriticalPolicyTest, ArmingRequestAllocationFailureIsIgnored) {
    CreateOk();
    ASSERT_EQ(StartService(), STATUS_SUCCESS);
    ASSERT_EQ(Add(0, TripParticipant(kCool, kHot, kCrt)), STATUS_SUCCESS);
    services.clearCalls();
    services.participants[0].domains[0].temperature = kHot;
    machine.pool().failTag(PoolTag(" POL"));
    EXPECT_EQ(Event(0, ParticipantEvent::TempThresholdCrossed), STATUS_SUCCESS);
    machine.pool().clearFailures();
    EXPECT_TRUE(services.thresholdCalls.empty());
    EXPECT_EQ(Hibernations(), 1u);
}

}  // namespace
