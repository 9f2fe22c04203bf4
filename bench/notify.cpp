// One TempThresholdCrossed report, from the participant driver's Notify until the worker has
// processed it (the Critical policy reads the temperature back from the driver), on the
// real-time Machine with the driver loaded; beside the bare two-thread handoff of the work item
// benchmark, in the same run. The last line gives the time of the report over the handoff's.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/ratio_reporter.h"
#include "driver/driver_entry.h"
#include "include/plyra/domain_data.h"
#include "os/machine.h"
#include "sim/participant_bus.h"
#include "sim/participant_driver.h"

namespace {

// The count only grows, so a Raise that comes before its WaitFor is not lost: with count at 3,
// WaitFor(3) returns without sleeping.
struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;

    void Raise() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_one();
    }
    void WaitFor(uint64_t target) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return count >= target; });
    }
};

// The temperature of 3000 lies below both _HOT (3900) and _CRT (4000), and the benchmark never
// changes it, so every report is handled with the same reading.
sim::ParticipantDescription Sensor() {
    sim::ParticipantDescription description;
    description.link = u"\\??\\PLYRA#BENCH";
    description.identity = sim::Identity::acpi("VXL0003", 1);
    description.type = 6;
    description.name = u"Bench sensor";
    description.specificInfo["_HOT"] = {3900};
    description.specificInfo["_CRT"] = {4000};
    sim::DomainDescription domain;
    domain.capabilities = CapabilityTemperature | CapabilityTemperatureThresholds;
    domain.temperature = 3000;
    domain.thresholds = std::vector<ThresholdEntry>{};
    description.domains.push_back(domain);
    return description;
}

void NotifyUntilProcessed(benchmark::State& state) {
    os::MachineConfig config;
    config.clock = os::ClockMode::RealTime;
    os::Machine machine(config);
    if (!NT_SUCCESS(machine.loadDriver(DriverEntry)) || !NT_SUCCESS(machine.addDevice()) ||
        !NT_SUCCESS(machine.prepareHardware()) || !NT_SUCCESS(machine.enterD0())) {
        state.SkipWithError("the driver did not load");
        return;
    }
    sim::ParticipantDriver sensor(Sensor());
    if (!NT_SUCCESS(sim::Arrive(machine, sensor))) {
        state.SkipWithError("the participant did not arrive");
        return;
    }
    machine.settle();
    Signal processed;
    // The read of the temperature is what marks a report as processed. The observer goes in after
    // settle so that reads made for the arrival do not advance the count, which must start at zero
    // to match expected.
    sensor.setObserver([&](const sim::CallRecord& call) {
        if (call.routine == sim::Routine::GetTemperature) {
            processed.Raise();
        }
    });
    uint64_t expected = 0;
    // Each pass waits for one more read than the last. This pairing needs one GetTemperature call
    // per report: a second would put the count ahead, and the next wait could return before its
    // own report was handled.
    for (auto _ : state) {
        sensor.notify(ParticipantEvent::TempThresholdCrossed);
        processed.WaitFor(++expected);
    }
    sensor.setObserver(nullptr);
    machine.settle();
    machine.releaseHardware();
    machine.removeDevice();
    machine.unloadDriver();
}
// Wall time, because the work happens on another thread, which the calling thread's CPU time would
// miss.
BENCHMARK(NotifyUntilProcessed)->UseRealTime();

// The same shape without the manager: a report handed to another thread, which answers.
void BareHandoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    uint64_t requests = 0;
    uint64_t replies = 0;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            // Both directions share one condition variable, so wakes use notify_all and each side
            // rechecks its own predicate.
            wake.wait(lock, [&] { return stop || requests > replies; });
            if (stop) {
                return;
            }
            ++replies;
            wake.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        ++requests;
        wake.notify_all();
        wake.wait(lock, [&] { return replies == requests; });
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that the worker cannot check the predicate, miss the change and
        // then sleep through the notification.
        stop = true;
    }
    wake.notify_all();
    worker.join();
}
BENCHMARK(BareHandoff)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // The second and third strings must equal the registered function names, as the reporter looks
    // times up by them; a pair with a missing time prints no line.
    plyra::bench::RatioReporter reporter({{"NotifyUntilProcessed", "NotifyUntilProcessed", "BareHandoff", "notify"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summarize();
    benchmark::Shutdown();
    return 0;
}
