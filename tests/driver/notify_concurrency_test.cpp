// Participant drivers reporting from several threads while the device is torn down: nothing
// crashes or deadlocks, every report after teardown began is refused, and nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/driver/driver_harness.h"

namespace {

using plyra::testing::SensorDescription;

class NotifyConcurrency : public plyra::testing::DriverTest {};

TEST_F(NotifyConcurrency, ReportsDuringTeardown) {
    ASSERT_EQ(Boot(), STATUS_SUCCESS);
    std::vector<sim::ParticipantDriver*> sensors;
    for (int i = 0; i < 3; ++i) {
        std::u16string link = u"\\??\\PLYRA#SEN" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        sensors.push_back(&Participant(SensorDescription(link)));
        ASSERT_EQ(Arrive(*sensors.back()), STATUS_SUCCESS);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::vector<std::thread> reporters;
    for (auto* sensor : sensors) {
        reporters.emplace_back([&, sensor] {
            uint32_t n = 0;
            while (!stop.load()) {
                uint32_t event = (n++ % 5 == 4) ? ParticipantEvent::ParticipantAvailabilityChanged
                                                : ParticipantEvent::TempThresholdCrossed;
                if (NT_SUCCESS(sensor->notify(event, kParticipantAvailable))) {
                    ++accepted;
                }
            }
        });
    }
    while (accepted.load() < 50) {
        std::this_thread::yield();
    }
    machine.releaseHardware();
    // Once teardown has returned, every report is refused.
    for (auto* sensor : sensors) {
        EXPECT_EQ(sensor->notify(ParticipantEvent::TempThresholdCrossed), STATUS_UNSUCCESSFUL);
    }
    stop = true;
    for (auto& reporter : reporters) {
        reporter.join();
    }
    EXPECT_EQ(Context()->inFlightNotifications, 0);
}

}  // namespace
