// The policy framework through the real driver: test policies loaded by the driver in factory
// order with their WMI instances, reached by participant events, timed policy events, firmware
// notifications and device I/O control, participants inspected from user mode, both WMI classes
// queried, and teardown telling every policy of every participant's departure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/wmi.h"
#include "include/plyra/domain_data.h"
#include "include/plyra/ioctl_descriptor.h"
#include "include/plyra/policy_interface.h"
#include "participants/snapshot.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::DriverTest;
using plyra::testing::SensorDescription;

// Sizes the recorder's array and bounds the loops. kTestFactory must list exactly this many fill
// routines before its null, and the expected logs name each policy, so a change here touches those
// too.
constexpr int kPolicies = 3;
// The policy event policy 2 posts to itself when enabled, and its delay.
constexpr uint32_t kTimedEvent = 0x5E01;
constexpr uint32_t kTimedValue = 42;
// Tests that compare receivers must stay under this delay after boot: once 7000 ms of virtual time
// have passed, policy 2 gets its own event and would turn up in TakeReceivers.
constexpr uint32_t kTimedDelayMs = 7000;
// Policy 0 serves the device I/O control group 4 (0x222100 to 0x22213C): it answers a u32 with the
// u32 one above.
constexpr uint32_t kServedGroup = 4;
constexpr uint32_t kServedCode = 0x222104;

// What one test policy received, and what it got at Create.
struct Received {
    PVOID manager = nullptr;
    // Starts at a value that is no slot number, so a policy that was never created cannot pass for
    // the holder of slot 0.
    uint32_t handle = 0xFFFFFFFF;
    // A copy, because the table is handed over only at Create while policy 2 needs
    // PostPolicyWorkItem later, in Enable.
    PolicyServicesTable services{};
    // Copies of the records alone. The argument of an I/O control record still refers to that
    // call's descriptor, which is why Notification takes the control code out while the call is
    // running.
    std::vector<PolicyNotificationRecord> notifications;
    std::vector<uint32_t> ioctlCodes;  // control codes of the kind 4 records
    std::vector<uint32_t> participantsCreated;
    std::vector<uint32_t> participantsDestroyed;
    uint64_t timedEventAtMs = 0;  // virtual time of the timed event's delivery
};

// What all the test policies share. Only record takes the mutex, for appending to the log; the
// tests read the log and the per-policy data directly between their steps.
struct Recorder {
    std::mutex mutex;
    std::array<Received, kPolicies> policies;
    std::vector<std::string> log;  // "<n>:<routine>" in call order
    void record(int n, const char* what) {
        std::lock_guard lock(mutex);
        log.push_back(std::to_string(n) + ":" + what);
    }
};
// GetGuid, GetName and Fill get no instance pointer, so the policies find their recorder here. It
// must be set before the driver boots and stay set until the last policy callback has run.
Recorder* gRecorder = nullptr;

// The number goes into both the first field and the last byte, so policy 2 gets 0x5E571002 with a
// final 2 and no two policies share a GUID.
GUID TestGuid(int n) {
    return GUID{0x5E571000u + static_cast<uint32_t>(n), 0x1234, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}};
}

// The request policy 0 serves: lengths checked against the descriptor before any byte moves.
NTSTATUS ServeRequest(const IoctlDescriptor* descriptor) {
    // Failure is the starting point, and only a request that passes every check changes it. Input
    // 41 with room for 4 bytes gives 42 and a length of 4; with room for 3 it gives
    // STATUS_UNSUCCESSFUL and a length of 0.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    uint32_t produced = 0;
    // outputLength works both ways: it holds the capacity on entry and the bytes produced on
    // return, so the capacity has to be read before the write further down.
    if (descriptor->inputBuffer != nullptr && descriptor->inputLength >= 4 && descriptor->outputBuffer != nullptr &&
        descriptor->outputLength != nullptr && *descriptor->outputLength >= 4) {
        uint32_t value = 0;
        std::memcpy(&value, descriptor->inputBuffer, 4);
        // Unsigned arithmetic, so an input of 0xFFFFFFFF wraps round to 0.
        ++value;
        std::memcpy(descriptor->outputBuffer, &value, 4);
        produced = 4;
        status = STATUS_SUCCESS;
    }
    // Written on refusal too; otherwise the caller's capacity would stand there as if it were the
    // number of bytes returned.
    if (descriptor->outputLength != nullptr) {
        *descriptor->outputLength = produced;
    }
    // The status goes out twice, in the block and as the return value, and the two must agree. The
    // status block is required, unlike the buffers, which may be null.
    descriptor->statusBlock->Status = status;
    return status;
}

// One set of static routines per policy number. The interface table holds plain function pointers,
// so each policy needs functions of its own; the state they work on is in the recorder's entry N.
template <int N>
struct Routines {
    static Received& self() { return gRecorder->policies[N]; }
    static NTSTATUS GetGuid(GUID* guid) {
        *guid = TestGuid(N);
        return STATUS_SUCCESS;
    }
    // bytes is the buffer's capacity in bytes and must cover the terminator: "Test policy A" has
    // 13 characters, so it needs 14 * 2 = 28. With less, the buffer is left untouched.
    static NTSTATUS GetName(uint32_t bytes, PWSTR buffer) {
        const std::u16string name = u"Test policy " + std::u16string(1, static_cast<char16_t>(u'A' + N));
        if (bytes < (name.size() + 1) * sizeof(WCHAR)) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    // The instance handed back is the policy's Received entry, which Destroy and Notification
    // compare with what the framework passes them. Policies 0 and 1 register for different things,
    // so a wrong delivery shows; policy 2 registers for nothing and should see only the event it
    // posts.
    static NTSTATUS Create(PVOID manager, uint32_t handle, const PolicyServicesTable* services, uint8_t,
                           PVOID* instance) {
        gRecorder->record(N, "Create");
        Received& p = self();
        p.manager = manager;
        p.handle = handle;
        p.services = *services;
        *instance = &p;
        // Registrations, through the policy's own services on the worker thread.
        if (N == 0) {
            EXPECT_EQ(services->RegisterParticipantEvent(manager, handle, ParticipantEvent::ParticipantSpecificInfoChanged),
                      STATUS_SUCCESS);
            // 0x80 and 0xBF are the two ends of the range of codes a policy may register, so both
            // limits are shown to be inclusive.
            EXPECT_EQ(services->RegisterAcpiNotification(manager, handle, 0x80), STATUS_SUCCESS);
            EXPECT_EQ(services->RegisterAcpiNotification(manager, handle, 0xBF), STATUS_SUCCESS);
            EXPECT_EQ(services->SetIoctlGroup(manager, handle, kServedGroup), STATUS_SUCCESS);
        }
        if (N == 1) {
            EXPECT_EQ(services->RegisterParticipantEvent(manager, handle, ParticipantEvent::TempThresholdCrossed),
                      STATUS_SUCCESS);
            EXPECT_EQ(services->RegisterAcpiNotification(manager, handle, 0x83), STATUS_SUCCESS);
            // One above the range: the registration itself must be refused, and the test later
            // sends 0xC0 to see that it reaches nobody.
            EXPECT_EQ(services->RegisterAcpiNotification(manager, handle, 0xC0), STATUS_UNSUCCESSFUL);
        }
        return STATUS_SUCCESS;
    }
    static NTSTATUS Destroy(PVOID instance) {
        EXPECT_EQ(instance, &self());
        gRecorder->record(N, "Destroy");
        return STATUS_SUCCESS;
    }
    // Called for each arrival without any registration, unlike Notification. The index is kept so
    // that a test can match arrivals with departures.
    static NTSTATUS ParticipantCreated(PVOID, uint32_t index) {
        gRecorder->record(N, "ParticipantCreated");
        self().participantsCreated.push_back(index);
        return STATUS_SUCCESS;
    }
    static NTSTATUS ParticipantDestroyed(PVOID, uint32_t index) {
        gRecorder->record(N, "ParticipantDestroyed");
        self().participantsDestroyed.push_back(index);
        return STATUS_SUCCESS;
    }
    // The record is stored before its kind is looked at, so a refused request is kept as well. For
    // I/O control the return value is the answer to the request, and the test expects it as the
    // status of the device call.
    static NTSTATUS Notification(PVOID instance, const PolicyNotificationRecord* record) {
        EXPECT_EQ(instance, &self());
        gRecorder->record(N, "Notification");
        Received& p = self();
        p.notifications.push_back(*record);
        // The argument is a descriptor only for this kind, so the cast has to stay behind the
        // check.
        if (record->kind == WITIoctlNotification) {
            const auto* descriptor = reinterpret_cast<const IoctlDescriptor*>(record->argument);
            p.ioctlCodes.push_back(descriptor->controlCode);
            return ServeRequest(descriptor);
        }
        // Both fields are compared because eventType also carries participant event types and
        // firmware codes, which are numbered independently of the policy's own events.
        if (record->kind == WITPolicyNotification && record->eventType == kTimedEvent) {
            p.timedEventAtMs = os::Machine::current().millisecondsSinceBoot();
        }
        return STATUS_SUCCESS;
    }
    // The delay runs from here, not from Create. The timed test takes the time just after Boot as
    // the posting time, so it relies on no virtual time passing between this call and the end of
    // Boot.
    static NTSTATUS Enable(PVOID) {
        gRecorder->record(N, "Enable");
        if (N == 2) {
            Received& p = self();
            uint32_t id = 0;
            EXPECT_EQ(p.services.PostPolicyWorkItem(p.manager, p.handle, 0xFFFFFFFF, kTimedEvent, kTimedValue, 0,
                                                    kTimedDelayMs, &id),
                      STATUS_SUCCESS);
        }
        return STATUS_SUCCESS;
    }
    static NTSTATUS Disable(PVOID) {
        gRecorder->record(N, "Disable");
        return STATUS_SUCCESS;
    }
    // The same capacity rule as GetName: "status of A" needs 12 * 2 = 24 bytes with its
    // terminator.
    static NTSTATUS GetStatus(PVOID, uint32_t* size, PWSTR buffer) {
        const std::u16string text = u"status of " + std::u16string(1, static_cast<char16_t>(u'A' + N));
        if (*size < (text.size() + 1) * sizeof(WCHAR)) {
            return STATUS_BUFFER_OVERFLOW;
        }
        std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    // Logged so that the load order can be checked: each policy's Fill must come directly before
    // its own Create. Table members not assigned here keep what the caller put in them.
    static NTSTATUS Fill(PolicyInterfaceTable* table) {
        gRecorder->record(N, "Fill");
        table->GetGuid = GetGuid;
        table->GetName = GetName;
        table->Create = Create;
        table->Destroy = Destroy;
        table->ParticipantCreated = ParticipantCreated;
        table->ParticipantDestroyed = ParticipantDestroyed;
        table->Notification = Notification;
        table->Enable = Enable;
        table->Disable = Disable;
        table->GetStatus = GetStatus;
        return STATUS_SUCCESS;
    }
};

// The null ends the list. The position in it decides the slot, and the tests count on policy n
// holding slot n.
const PFN_POLICY_FILL_TABLE kTestFactory[] = {Routines<0>::Fill, Routines<1>::Fill, Routines<2>::Fill, nullptr};

// Reads a counted string: a 16-bit length in bytes, then the UTF-16 text. It moves at past both,
// so repeated calls read neighbouring strings; "Test policy A" is 26 bytes of text and moves it by
// 28. The caller must start on a length field with the whole string inside data.
std::u16string ReadWmiString(const std::vector<unsigned char>& data, size_t& at) {
    uint16_t bytes = 0;
    std::memcpy(&bytes, data.data() + at, 2);
    std::u16string text(bytes / 2, u'\0');
    std::memcpy(text.data(), data.data() + at + 2, bytes);
    at += 2 + bytes;
    return text;
}

// Copies the bytes, so the offset need not be aligned. All four must lie within data, which is why
// the tests assert the returned length before reading.
uint32_t U32At(const std::vector<unsigned char>& data, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + offset, 4);
    return value;
}

std::vector<unsigned char> U32Bytes(uint32_t value) {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// GoogleTest builds a new fixture for each test, so every test begins with an empty recorder.
// Booting is left to the test, which chooses whether participants arrive.
class PoliciesThroughDriver : public DriverTest {
protected:
    void SetUp() override {
        gRecorder = &recorder;
        // Has to come before Boot, which loads the policies from whatever factory is in place at
        // that moment.
        PlyraUsePolicyFactory(kTestFactory);
    }
    void TearDown() override {
        // The base class goes first: policy callbacks that run during its teardown still use
        // gRecorder. The factory and the pointer are reset only after that, so nothing carries
        // over to the next test.
        DriverTest::TearDown();
        PlyraUsePolicyFactory(nullptr);
        gRecorder = nullptr;
    }

    // Boots with a sensor and a two-domain processor, both arrived.
    void BootWithParticipants() {
        ASSERT_EQ(Boot(), STATUS_SUCCESS);
        auto sensorDescription = SensorDescription(u"\\??\\PLYRA#SEN1", 3000);
        // One entry in each participant's threshold list. The snapshot test's size sum depends on
        // it, as every entry adds 8 bytes.
        sensorDescription.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdLower, 2900}};
        // The order of arrival matters: the sensor becomes participant 0 and the processor
        // participant 1, and the tests use these indexes.
        sensor = &Participant(sensorDescription);
        ASSERT_EQ(Arrive(*sensor), STATUS_SUCCESS);
        auto processorDescription = SensorDescription(u"\\??\\PLYRA#CPU", 3300);
        processorDescription.name = u"Processor";
        processorDescription.type = kParticipantTypeProcessor;
        processorDescription.domains[0].thresholds = std::vector<ThresholdEntry>{{kThresholdUpper, 3500}};
        sim::DomainDescription graphics;
        graphics.type = kDomainTypeGraphics;
        // No thresholds but a priority, the reverse of domain 0, so the snapshot has different
        // parts missing in each block. At 3400 it is also hotter than domain 0 at 3300, so a query
        // that merely took the first domain would fail.
        graphics.capabilities = CapabilityTemperature | CapabilityPriority;
        graphics.temperature = 3400;
        graphics.priority = 3;
        processorDescription.domains.push_back(graphics);
        processor = &Participant(processorDescription);
        ASSERT_EQ(Arrive(*processor), STATUS_SUCCESS);
    }

    Received& policy(int n) { return recorder.policies[static_cast<size_t>(n)]; }

    // Which policies received a notification since the last call, in order; forgets them.
    std::vector<int> TakeReceivers() {
        std::vector<int> receivers;
        std::vector<std::string> rest;
        for (const std::string& entry : recorder.log) {
            // Takes out the notification entries and leaves the others in the log in their order.
            // A policy notified twice is listed twice, so a duplicate delivery fails the
            // comparison.
            if (entry.ends_with(":Notification")) {
                // Conversion stops at the colon, so "1:Notification" gives 1.
                receivers.push_back(std::stoi(entry));
            } else {
                rest.push_back(entry);
            }
        }
        recorder.log = rest;
        return receivers;
    }

    Recorder recorder;
    // Both pointers stay null in tests that call Boot alone.
    sim::ParticipantDriver* sensor = nullptr;
    sim::ParticipantDriver* processor = nullptr;
};

TEST_F(PoliciesThroughDriver, LoadInSlotOrderWithTheirWmiInstances) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    // Filling and creating go policy by policy, while enabling waits until all of them exist. The
    // comparison is exact, so an extra or missing call fails too.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"0:Fill", "0:Create", "1:Fill", "1:Create", "2:Fill", "2:Create",
                                                      "0:Enable", "1:Enable", "2:Enable"}));
    for (int n = 0; n < kPolicies; ++n) {
        EXPECT_EQ(policy(n).handle, static_cast<uint32_t>(n)) << "policy " << n << " holds slot " << n;
        EXPECT_EQ(policy(n).manager, Context()) << "the manager handle is the device context";
        EXPECT_EQ(policy(n).services.size, kPolicyServicesTableSize);
        EXPECT_EQ(policy(n).services.version, kPolicyTableVersion);
    }
    auto instances = machine.wmiQuery(GUID_WMI_POLICY_CLASS);
    ASSERT_EQ(instances.size(), static_cast<size_t>(kPolicies));
    for (int n = 0; n < kPolicies; ++n) {
        SCOPED_TRACE(n);
        const auto& instance = instances[static_cast<size_t>(n)];
        ASSERT_EQ(instance.status, STATUS_SUCCESS);
        EXPECT_TRUE(instance.instanceName.ends_with(u"_" + std::u16string(1, static_cast<char16_t>(u'0' + n))));
        size_t at = 0;
        const char16_t letter = static_cast<char16_t>(u'A' + n);
        EXPECT_EQ(ReadWmiString(instance.data, at), u"Test policy " + std::u16string(1, letter));
        EXPECT_EQ(ReadWmiString(instance.data, at), u"status of " + std::u16string(1, letter));
        // The two strings must account for the whole buffer, with nothing after them.
        EXPECT_EQ(at, instance.bufferUsed);
    }
}

TEST_F(PoliciesThroughDriver, ReachedByEveryKindOfWork) {
    BootWithParticipants();
    for (int n = 0; n < kPolicies; ++n) {
        // No policy registered for arrivals, yet each is told of both participants.
        EXPECT_EQ(policy(n).participantsCreated, (std::vector<uint32_t>{0, 1})) << n;
    }
    EXPECT_EQ(TakeReceivers(), std::vector<int>{}) << "nobody registered the availability event";

    // Participant events reach the policies that registered their type.
    const struct {
        const char* what;
        // Chooses the sender and with it the index expected in the record: the processor is 1, the
        // sensor 0.
        bool fromProcessor;
        uint32_t event;
        std::vector<int> receivers;
    } events[] = {
        {"threshold crossed", false, ParticipantEvent::TempThresholdCrossed, {1}},
        {"specific info changed", true, ParticipantEvent::ParticipantSpecificInfoChanged, {0}},
        {"power capability changed", false, ParticipantEvent::PowerControlCapabilityChanged, {}},
    };
    for (const auto& c : events) {
        SCOPED_TRACE(c.what);
        sim::ParticipantDriver* driver = c.fromProcessor ? processor : sensor;
        ASSERT_EQ(driver->notify(c.event, 77), STATUS_SUCCESS);
        // Delivery is not part of notify itself; the queued work must finish before the receivers
        // are read.
        machine.settle();
        EXPECT_EQ(TakeReceivers(), c.receivers);
        for (int n : c.receivers) {
            const PolicyNotificationRecord& record = policy(n).notifications.back();
            EXPECT_EQ(record.kind, static_cast<uint32_t>(WITParticipantNotification));
            EXPECT_EQ(record.participantIndex, c.fromProcessor ? 1u : 0u);
            EXPECT_EQ(record.eventType, c.event);
            EXPECT_EQ(record.eventData, 77u);
        }
    }

    // Firmware notifications: only registered codes of 0x80 to 0xBF reach a policy.
    const struct {
        ULONG code;
        // 0x81 is in range but nobody registered it; 0xC0 and 0x02 lie outside the range. All
        // three must leave the policies alone, though acpiNotify still has to return true for
        // them.
        std::vector<int> receivers;
    } notifies[] = {{0x80, {0}}, {0xBF, {0}}, {0x83, {1}}, {0x81, {}}, {0xC0, {}}, {0x02, {}}};
    for (const auto& c : notifies) {
        SCOPED_TRACE(c.code);
        EXPECT_TRUE(machine.acpiNotify(c.code));
        machine.settle();
        EXPECT_EQ(TakeReceivers(), c.receivers);
        for (int n : c.receivers) {
            const PolicyNotificationRecord& record = policy(n).notifications.back();
            EXPECT_EQ(record.kind, static_cast<uint32_t>(WITAcpiNotification));
            EXPECT_EQ(record.eventType, c.code);
            EXPECT_EQ(record.participantIndex, 0xFFFFFFFFu);
        }
    }

    // Device I/O control: the policy serving the group answers; other groups find nobody.
    auto served = Ioctl(kServedCode, U32Bytes(41), 4);
    EXPECT_EQ(served.status, STATUS_SUCCESS);
    ASSERT_EQ(served.bytes, 4u);
    EXPECT_EQ(U32At(served.output, 0), 42u);
    EXPECT_EQ(TakeReceivers(), std::vector<int>{0});
    EXPECT_EQ(policy(0).ioctlCodes, std::vector<uint32_t>{kServedCode});
    EXPECT_EQ(policy(0).notifications.back().kind, static_cast<uint32_t>(WITIoctlNotification));
    // One byte short of a u32. The policy still receives the request, so the refusal is its own
    // and not the driver's.
    auto refused = Ioctl(kServedCode, U32Bytes(41), 3);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL) << "the policy's own status";
    EXPECT_EQ(refused.bytes, 0u);
    EXPECT_EQ(TakeReceivers(), std::vector<int>{0});
    // One code lies just above group 4, which ends at 0x22213C, and one below it.
    // STATUS_NOT_IMPLEMENTED, unlike the refusal before, means that no policy was asked.
    for (ULONG code : {0x222144u, 0x222040u}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Ioctl(code, U32Bytes(1), 4).status, STATUS_NOT_IMPLEMENTED);
        EXPECT_EQ(TakeReceivers(), std::vector<int>{});
    }
}

TEST_F(PoliciesThroughDriver, TimedPolicyEventArrivesInVirtualTime) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    const uint64_t posted = machine.millisecondsSinceBoot();
    // Stops 1 ms short, at 6999, so an early delivery is caught; the next single millisecond makes
    // the event due.
    machine.advance(kTimedDelayMs - 1);
    EXPECT_TRUE(policy(2).notifications.empty()) << "not due yet";
    machine.advance(1);
    ASSERT_EQ(policy(2).notifications.size(), 1u);
    EXPECT_EQ(policy(2).timedEventAtMs, posted + kTimedDelayMs);
    const PolicyNotificationRecord& record = policy(2).notifications[0];
    EXPECT_EQ(record.kind, static_cast<uint32_t>(WITPolicyNotification));
    EXPECT_EQ(record.eventType, kTimedEvent);
    EXPECT_EQ(record.eventData, kTimedValue);
    EXPECT_EQ(record.participantIndex, 0xFFFFFFFFu);
    EXPECT_EQ(TakeReceivers(), std::vector<int>{2}) << "a policy's own event reaches it alone";
}

TEST_F(PoliciesThroughDriver, ParticipantsInspectedFromUserMode) {
    BootWithParticipants();
    auto count = Ioctl(IOCTL_PLYRA_PARTICIPANT_COUNT, {}, 4);
    EXPECT_EQ(count.status, STATUS_SUCCESS);
    ASSERT_EQ(count.bytes, 4u);
    EXPECT_EQ(U32At(count.output, 0), 2u);

    // The processor: a first call with capacity 4 learns the size, the second gets the snapshot.
    auto sizing = Ioctl(IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, U32Bytes(1), 4);
    EXPECT_EQ(sizing.status, STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(sizing.bytes, 4u);
    const uint32_t needed = U32At(sizing.output, 0);
    // Header; two blocks with descriptor; temperature 4 and thresholds 12 + 8; temperature 4 and
    // priority 4.
    constexpr uint32_t kBlock = 72 + 320;
    // 556 + 392 + 24 + 392 + 8 = 1372 bytes.
    EXPECT_EQ(needed, 556 + kBlock + 4 + 20 + kBlock + 4 + 4);
    auto snapshot = Ioctl(IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, U32Bytes(1), needed);
    EXPECT_EQ(snapshot.status, STATUS_SUCCESS);
    ASSERT_EQ(snapshot.bytes, needed);
    const auto& out = snapshot.output;
    EXPECT_EQ(U32At(out, 0), needed);
    ParticipantProperties properties;
    std::memcpy(&properties, out.data() + 4, sizeof properties);
    EXPECT_EQ(std::u16string(properties.name), u"Processor");
    EXPECT_EQ(properties.participantType, kParticipantTypeProcessor);
    // The domain count is followed by four block offsets, at 540 to 552, which complete the
    // 556-byte header. With two domains the last two are kNone.
    EXPECT_EQ(U32At(out, 536), 2u) << "domain count";
    EXPECT_EQ(U32At(out, 540), 556u);
    // The second block starts where the first one's thresholds end: 556 + 392 + 4 + 20 = 972.
    EXPECT_EQ(U32At(out, 544), 556 + kBlock + 4 + 20);
    EXPECT_EQ(U32At(out, 548), kNone);
    EXPECT_EQ(U32At(out, 552), kNone);
    // First block: descriptor, temperature, thresholds; every other part absent.
    const uint32_t first = 556;
    // Offsets in a block count from the start of the snapshot, not of the block, so the first
    // descriptor is at 556 + 72 = 628.
    EXPECT_EQ(U32At(out, first + 4 * SlotDescriptor), first + 72);
    DomainDescriptor descriptor;
    std::memcpy(&descriptor, out.data() + first + 72, sizeof descriptor);
    EXPECT_EQ(descriptor.capabilities, static_cast<uint32_t>(CapabilityTemperature | CapabilityTemperatureThresholds));
    EXPECT_EQ(U32At(out, first + 4 * SlotTemperature), first + kBlock);
    EXPECT_EQ(U32At(out, first + kBlock), 3300u);
    EXPECT_EQ(U32At(out, first + 4 * SlotTemperatureThresholds), first + kBlock + 4);
    // An absent part is marked kNone rather than 0, so it cannot be mistaken for an offset.
    for (uint32_t part = SlotScaleReading; part < SlotCount; ++part) {
        EXPECT_EQ(U32At(out, first + 4 * part), kNone) << part;
    }
    // Second block: descriptor, temperature 3400, priority 3.
    const uint32_t second = U32At(out, 544);
    EXPECT_EQ(U32At(out, second + 4 * SlotDescriptor), second + 72);
    // Two steps: the slot gives an offset, and the u32 at that offset is the reading.
    EXPECT_EQ(U32At(out, U32At(out, second + 4 * SlotTemperature)), 3400u);
    EXPECT_EQ(U32At(out, second + 4 * SlotTemperatureThresholds), kNone);
    EXPECT_EQ(U32At(out, U32At(out, second + 4 * SlotDomainPriority)), 3u);
    EXPECT_EQ(U32At(out, second + 4 * SlotDomainPriority) + 4, needed) << "the last part ends the snapshot";

    // Both WMI classes.
    auto participants = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    ASSERT_EQ(participants.size(), 2u);
    for (size_t i = 0; i < participants.size(); ++i) {
        ASSERT_EQ(participants[i].status, STATUS_SUCCESS) << i;
        int32_t fields[4];
        std::memcpy(fields, participants[i].data.data(), sizeof fields);
        EXPECT_EQ(fields[0], static_cast<int32_t>(i));
        // Snapshots hold tenths of a kelvin, while this class reports tenths of a degree Celsius:
        // 3000 becomes 268, or 26.8 °C, and 3400 becomes 668.
        EXPECT_EQ(fields[1], i == 0 ? 3000 - 2732 : 3400 - 2732) << "the hottest domain";
    }
    // The strings follow the four 32-bit fields, which take 16 bytes.
    size_t at = 16;
    EXPECT_EQ(ReadWmiString(participants[1].data, at), u"Processor");
    EXPECT_EQ(machine.wmiQuery(GUID_WMI_POLICY_CLASS).size(), static_cast<size_t>(kPolicies));
}

TEST_F(PoliciesThroughDriver, TeardownTellsEveryPolicyOfEveryDeparture) {
    BootWithParticipants();
    recorder.log.clear();
    // Done here rather than left to TearDown, so that the log and the leak check can be examined
    // within the test.
    Release();
    for (int n = 0; n < kPolicies; ++n) {
        std::vector<uint32_t> departed = policy(n).participantsDestroyed;
        // Sorted because the order in which participants leave is not under test; a missing or
        // repeated departure still fails.
        std::sort(departed.begin(), departed.end());
        EXPECT_EQ(departed, (std::vector<uint32_t>{0, 1})) << n;
    }
    // The departures come first, then the policies go, each once, in slot order.
    std::vector<std::string> destroys;
    bool destroyed = false;
    for (const std::string& entry : recorder.log) {
        if (entry.ends_with(":Destroy")) {
            destroys.push_back(entry);
            destroyed = true;
        }
        // Once any policy has been destroyed, no policy may hear of a departure, not even one that
        // is still alive.
        EXPECT_FALSE(destroyed && entry.ends_with(":ParticipantDestroyed")) << entry;
    }
    EXPECT_EQ(destroys, (std::vector<std::string>{"0:Destroy", "1:Destroy", "2:Destroy"}));
    ExpectNoLeaks();
}

}  // namespace
