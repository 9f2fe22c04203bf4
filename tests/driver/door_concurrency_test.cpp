// WMI consumers, user-mode device I/O control callers and a participant driver that asks for the
// manager interface and drops it again, on their own threads while participants come and go on
// another and during teardown: nothing crashes or deadlocks, every answer is one the door can give
// (a participant query racing a removal answers STATUS_UNSUCCESSFUL, a call racing teardown is
// refused), and nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/wmi.h"
#include "include/plyra/domain_data.h"
#include "include/plyra/ioctl_descriptor.h"
#include "participants/participant_registry.h"
#include "policies/critical/critical_policy.h"
#include "sim/participant_bus.h"
#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::SensorDescription;

constexpr int kChurnCycles = 60;
constexpr int kChurners = 3;

// Statuses seen on the caller threads, gathered under a lock and checked on the test's thread.
struct Seen {
    std::mutex mutex;
    std::set<NTSTATUS> wmiParticipant;
    std::set<NTSTATUS> wmiPolicy;
    std::set<NTSTATUS> requests;
    std::set<NTSTATUS> managerInterface;  // queries for it and last dereferences
    std::vector<std::string> broken;  // invariants broken on a caller thread
    void add(std::set<NTSTATUS>& into, NTSTATUS status) {
        std::lock_guard lock(mutex);
        into.insert(status);
    }
    void fail(std::string what) {
        std::lock_guard lock(mutex);
        broken.push_back(std::move(what));
    }
};

std::vector<unsigned char> U32Bytes(uint32_t value) {
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

uint32_t U32At(const std::vector<unsigned char>& data, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, data.data() + offset, 4);
    return value;
}

class DoorConcurrency : public plyra::testing::DriverTest {
protected:
    // One WMI consumer querying both classes, one user-mode caller sending requests, one
    // participant driver taking and dropping the manager interface and firmware notifying the
    // manager's device, until stop.
    void StartCallers() {
        flapper_ = &Participant(SensorDescription(u"\\??\\PLYRA#FLAPPER"));
        callers.emplace_back([this] {
            while (!stop.load()) {
                seen.add(seen.managerInterface, sim::QueryManagerInterface(machine, *flapper_));
                seen.add(seen.managerInterface, flapper_->dereferenceManager());
                ++flapRounds;
            }
        });
        callers.emplace_back([this] {
            while (!stop.load()) {
                for (const auto& result : machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS)) {
                    seen.add(seen.wmiParticipant, result.status);
                    if (result.status == STATUS_SUCCESS && result.bufferUsed > kWmiParticipantBlockSize) {
                        seen.fail("participant block larger than its minimum buffer");
                    }
                }
                for (const auto& result : machine.wmiQuery(GUID_WMI_POLICY_CLASS)) {
                    seen.add(seen.wmiPolicy, result.status);
                }
                ++wmiRounds;
            }
        });
        callers.emplace_back([this] {
            uint32_t n = 0;
            while (!stop.load()) {
                const uint32_t index = n++ % 4;
                auto count = Ioctl(IOCTL_PLYRA_PARTICIPANT_COUNT, {}, 4);
                seen.add(seen.requests, count.status);
                if (count.status == STATUS_SUCCESS && (count.bytes != 4 || U32At(count.output, 0) > kMaxParticipants)) {
                    seen.fail("count answer out of shape");
                }
                // Every other snapshot is a two-call sizing with capacity 4.
                auto snapshot = Ioctl(IOCTL_PLYRA_PARTICIPANT_SNAPSHOT, U32Bytes(index), index % 2 == 0 ? 4 : 4096);
                seen.add(seen.requests, snapshot.status);
                if (snapshot.status == STATUS_SUCCESS && U32At(snapshot.output, 0) != snapshot.bytes) {
                    seen.fail("snapshot size differs from the bytes returned");
                }
                if (snapshot.status == STATUS_BUFFER_OVERFLOW && snapshot.bytes != 4) {
                    seen.fail("overflow answer without the needed size alone");
                }
                auto critical = Ioctl(IOCTL_PLYRA_CRITICAL_SERVICE_STARTED, {}, 0);
                seen.add(seen.requests, critical.status);
                ++requestRounds;
            }
        });
        callers.emplace_back([this] {
            // _TRT and _ART changed, and a code no policy registered; false once nobody listens.
            // Each queues an item without waiting for it: paced, so that the queue stays short.
            const ULONG codes[] = {0x83, 0x84, 0x9F};
            for (uint32_t n = 0; !stop.load(); ++n) {
                static_cast<void>(machine.acpiNotify(codes[n % 3]));
                ++notifyRounds;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }

    void StopCallers() {
        // Both callers get some rounds in whatever the scheduling.
        while (wmiRounds.load() < 5 || requestRounds.load() < 5 || flapRounds.load() < 5 || notifyRounds.load() < 5) {
            std::this_thread::yield();
        }
        stop = true;
        for (auto& caller : callers) {
            caller.join();
        }
        callers.clear();
        EXPECT_EQ(seen.broken, std::vector<std::string>{});
    }

    Seen seen;
    std::atomic<bool> stop{false};
    std::atomic<int> wmiRounds{0};
    std::atomic<int> requestRounds{0};
    std::atomic<int> flapRounds{0};
    std::atomic<int> notifyRounds{0};
    std::vector<std::thread> callers;
    sim::ParticipantDriver* flapper_ = nullptr;
};

TEST_F(DoorConcurrency, QueriesAndRequestsWhileParticipantsComeAndGo) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    auto& resident = Participant(SensorDescription(u"\\??\\PLYRA#RESIDENT"));
    ASSERT_EQ(Arrive(resident), STATUS_SUCCESS);
    std::vector<sim::ParticipantDriver*> churning;
    for (int i = 0; i < kChurners; ++i) {
        auto description = SensorDescription(u"\\??\\PLYRA#CHURN" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
        description.specificInfo["_HOT"] = {3632};
        churning.push_back(&Participant(description));
    }

    StartCallers();
    // Each churning participant arrives and leaves on its own thread, alternately by the
    // driver's going-away report and final dereference and by its interface's removal.
    std::vector<std::thread> churners;
    for (sim::ParticipantDriver* driver : churning) {
        churners.emplace_back([this, driver] {
            for (int cycle = 0; cycle < kChurnCycles; ++cycle) {
                // An arrival racing the previous removal may be refused; the next cycle retries.
                if (!NT_SUCCESS(sim::Arrive(machine, *driver))) {
                    sim::Unplug(machine, *driver);
                    continue;
                }
                static_cast<void>(driver->notify(ParticipantEvent::TempThresholdCrossed));
                if (cycle % 2 == 0) {
                    static_cast<void>(
                        driver->notify(ParticipantEvent::ParticipantAvailabilityChanged, kParticipantGoingAway));
                    static_cast<void>(driver->dereferenceManager());
                }
                sim::Unplug(machine, *driver);
            }
        });
    }
    for (auto& churner : churners) {
        churner.join();
    }
    StopCallers();
    machine.settle();

    // A participant caught leaving answers STATUS_UNSUCCESSFUL (no longer in its slot, or its
    // domains no longer read) or, once its driver interface is gone, the status of its text.
    const std::set<NTSTATUS> queryAnswers = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_READY};
    for (NTSTATUS status : seen.wmiParticipant) {
        EXPECT_TRUE(queryAnswers.count(status)) << "participant query answered 0x" << std::hex << status;
    }
    EXPECT_EQ(seen.wmiPolicy, std::set<NTSTATUS>{STATUS_SUCCESS});
    const std::set<NTSTATUS> requestAnswers = {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_UNSUCCESSFUL};
    for (NTSTATUS status : seen.requests) {
        EXPECT_TRUE(requestAnswers.count(status)) << "request answered 0x" << std::hex << status;
    }
    // The query adds the driver's participant and its dereference removes it again.
    EXPECT_EQ(seen.managerInterface, std::set<NTSTATUS>{STATUS_SUCCESS});

    // Once everything has settled the resident participant is still served.
    auto count = Ioctl(IOCTL_PLYRA_PARTICIPANT_COUNT, {}, 4);
    ASSERT_EQ(count.status, STATUS_SUCCESS);
    EXPECT_GE(U32At(count.output, 0), 1u);
    auto results = machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0].status, STATUS_SUCCESS);
}

TEST_F(DoorConcurrency, QueriesAndRequestsDuringTeardown) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        auto& sensor = Participant(SensorDescription(u"\\??\\PLYRA#SEN" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
        ASSERT_EQ(Arrive(sensor), STATUS_SUCCESS);
    }
    StartCallers();
    while (requestRounds.load() < 5 || wmiRounds.load() < 5) {
        std::this_thread::yield();
    }
    machine.releaseHardware();
    // Teardown has returned: the interface is gone, no participant instance is registered and
    // nobody listens for the firmware's notifications.
    EXPECT_EQ(Ioctl(IOCTL_PLYRA_PARTICIPANT_COUNT, {}, 4).status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(machine.wmiQuery(GUID_WMI_PARTICIPANT_CLASS).empty());
    EXPECT_TRUE(machine.wmiQuery(GUID_WMI_POLICY_CLASS).empty());
    EXPECT_FALSE(machine.acpiNotify(0x83));
    // The driver takes and drops the manager interface a few more times after teardown, then
    // while the device is removed and after it is gone (its dereference then goes through the
    // handle it kept, to a device whose memory was freed).
    const int flapsBefore = flapRounds.load();
    while (flapRounds.load() < flapsBefore + 2) {
        std::this_thread::yield();
    }
    machine.removeDevice();
    const int flapsAfterRemoval = flapRounds.load();
    while (flapRounds.load() < flapsAfterRemoval + 2) {
        std::this_thread::yield();
    }
    StopCallers();

    const std::set<NTSTATUS> queryAnswers = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_DEVICE_NOT_READY};
    for (NTSTATUS status : seen.wmiParticipant) {
        EXPECT_TRUE(queryAnswers.count(status)) << "participant query answered 0x" << std::hex << status;
    }
    for (NTSTATUS status : seen.wmiPolicy) {
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL) << std::hex << status;
    }
    // A request is either served whole before teardown goes on (teardown waits for it) or refused
    // at the door: none runs after the shutdown item, when no policy would serve its group
    // (STATUS_NOT_IMPLEMENTED). Once the interface is gone the request finds no device, and while
    // the device is removed it is refused by the I/O manager.
    const std::set<NTSTATUS> requestAnswers = {STATUS_SUCCESS, STATUS_BUFFER_OVERFLOW, STATUS_UNSUCCESSFUL,
                                               STATUS_OBJECT_NAME_NOT_FOUND, STATUS_DELETE_PENDING};
    for (NTSTATUS status : seen.requests) {
        EXPECT_TRUE(requestAnswers.count(status)) << "request answered 0x" << std::hex << status;
    }
    // Before teardown the query and the dereference succeed; once it has begun both are refused
    // (a driver without an interface answers its own dereference with STATUS_UNSUCCESSFUL), and
    // once the device is being removed or gone the query does not reach the driver.
    EXPECT_TRUE(seen.managerInterface.count(STATUS_UNSUCCESSFUL));
    const std::set<NTSTATUS> interfaceAnswers = {STATUS_SUCCESS, STATUS_UNSUCCESSFUL, STATUS_NO_SUCH_DEVICE,
                                                 STATUS_DELETE_PENDING};
    for (NTSTATUS status : seen.managerInterface) {
        EXPECT_TRUE(interfaceAnswers.count(status)) << std::hex << status;
    }
}

}  // namespace
