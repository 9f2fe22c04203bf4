// The work item manager against a bare two-thread handoff on the real-time Machine.
//
//   SyncRoundTrip: create an immediate item with a trivial execute routine and submit it
//   synchronously (the worker runs it, releases it and wakes the submitter), beside a request and
//   a reply between two threads over std::mutex/std::condition_variable.
//   AsyncThroughput: N items submitted without waiting, then a wait for the last one, beside N
//   one-way handoffs to a consumer thread and a wait for it to take the last.
//
// After the runs a summary line per pair gives the manager's time over the bare handoff's.
//
//   bench_workitems --items A S   runs exactly A asynchronous and S synchronous items and nothing
//                                 else (for instruction counts under valgrind --tool=callgrind)
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "include/plyra/device_extension.h"
#include "os/machine.h"
#include "workitems/unique_id_counter.h"
#include "workitems/work_item.h"
#include "workitems/work_item_manager.h"

namespace {

constexpr int64_t kBatch = 1000;


NTSTATUS TrivialExecute(WorkItem* item) {
    benchmark::DoNotOptimize(item->argument);
    return STATUS_SUCCESS;
}

// A Machine on the real-time clock with a running work item manager.
struct ManagerBench {
    ManagerBench() : machine(RealTimeConfig()) {
        WorkItemDispatchTable table{};
        for (uint32_t type = WITPolicyNotification; type <= WITPlyraDriverShutDown; ++type) {
            table.handlers[type] = {TrivialExecute, WorkItemDestroy};
        }
        if (UniqueIdCounterCreate(&device.uniqueIdCounter) != STATUS_SUCCESS ||
            WorkItemManagerCreate(&manager, &device, &table) != STATUS_SUCCESS) {
            std::fprintf(stderr, "bench: the work item manager could not be created\n");
            std::abort();
        }
        device.workItemManager = manager;
    }
    ~ManagerBench() {
        WorkItemManagerDestroy(manager);
        UniqueIdCounterDestroy(device.uniqueIdCounter);
    }
    static os::MachineConfig RealTimeConfig() {
        os::MachineConfig config;
        config.clock = os::ClockMode::RealTime;
        return config;
    }
    NTSTATUS Submit(uint64_t argument, bool synchronous) {
        WorkItem* item = nullptr;
        NTSTATUS status = WorkItemCreate(&item, &device, WITPolicyNotification, 0, 0, argument, nullptr, nullptr, 0);
        if (NT_SUCCESS(status)) {
            status = WorkItemManagerSubmit(manager, item, synchronous);
            if (!NT_SUCCESS(status)) {
                WorkItemDestroy(item);
            }
        }
        return status;
    }

    os::Machine machine;
    DEVICE_EXTENSION device{};
    WorkItemManager* manager = nullptr;
};

void BM_SyncRoundTrip_WorkItemManager(benchmark::State& state) {
    ManagerBench bench;
    uint64_t n = 0;
    for (auto _ : state) {
        if (bench.Submit(n++, true) != STATUS_SUCCESS) {
            state.SkipWithError("submission failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// A server thread that answers each request: the same shape as a synchronous submission.
void BM_SyncRoundTrip_BareHandoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable requestReady;
    std::condition_variable replyReady;
    uint64_t requests = 0;
    uint64_t replies = 0;
    bool stop = false;
    std::thread server([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            requestReady.wait(lock, [&] { return stop || requests != replies; });
            if (stop) {
                return;
            }
            benchmark::DoNotOptimize(requests);
            ++replies;
            replyReady.notify_one();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        ++requests;
        requestReady.notify_one();
        replyReady.wait(lock, [&] { return replies == requests; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    requestReady.notify_one();
    server.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_AsyncThroughput_WorkItemManager(benchmark::State& state) {
    ManagerBench bench;
    uint64_t n = 0;
    for (auto _ : state) {
        for (int64_t i = 1; i < kBatch; ++i) {
            bench.Submit(n++, false);
        }
        // Equal priorities run in submission order: the last one's release follows all the others.
        if (bench.Submit(n++, true) != STATUS_SUCCESS) {
            state.SkipWithError("submission failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_AsyncThroughput_BareHandoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable workReady;
    std::condition_variable drained;
    std::deque<uint64_t> work;
    uint64_t taken = 0;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            workReady.wait(lock, [&] { return stop || !work.empty(); });
            if (stop) {
                return;
            }
            benchmark::DoNotOptimize(work.front());
            work.pop_front();
            ++taken;
            drained.notify_one();
        }
    });
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < kBatch; ++i) {
            std::lock_guard lock(mutex);
            work.push_back(sent++);
            workReady.notify_one();
        }
        std::unique_lock lock(mutex);
        drained.wait(lock, [&] { return taken == sent; });
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    workReady.notify_one();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_SyncRoundTrip_WorkItemManager)->UseRealTime();
BENCHMARK(BM_SyncRoundTrip_BareHandoff)->UseRealTime();
BENCHMARK(BM_AsyncThroughput_WorkItemManager)->UseRealTime();
BENCHMARK(BM_AsyncThroughput_BareHandoff)->UseRealTime();

// For instruction counts (valgrind --tool=callgrind): exactly N items each way and nothing else,
// so that the difference between two counts is the cost of the items alone.
int CountedItems(uint64_t asynchronous, uint64_t synchronous) {
    ManagerBench bench;
    uint64_t n = 0;
    for (uint64_t i = 0; i < asynchronous; ++i) {
        const bool last = (i + 1) % kBatch == 0 || i + 1 == asynchronous;
        if (bench.Submit(n++, last) != STATUS_SUCCESS) {
            return 1;
        }
    }
    for (uint64_t i = 0; i < synchronous; ++i) {
        if (bench.Submit(n++, true) != STATUS_SUCCESS) {
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--items") {
        return CountedItems(std::stoull(argv[2]), std::stoull(argv[3]));
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    plyra::bench::RatioReporter reporter({
        {"SyncRoundTrip", "BM_SyncRoundTrip_WorkItemManager", "BM_SyncRoundTrip_BareHandoff", "work item manager"},
        {"AsyncThroughput", "BM_AsyncThroughput_WorkItemManager", "BM_AsyncThroughput_BareHandoff",
         "work item manager"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summarize();
    benchmark::Shutdown();
    return 0;
}
