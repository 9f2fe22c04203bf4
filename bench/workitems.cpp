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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "bench/placement.h"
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

// The bare handoffs: two threads and nothing else. The server (or consumer) thread is made when the
// handoff is made, so it starts on the processor its maker is pinned to.

// A server thread that answers each request: the same shape as a synchronous submission. Each side
// sleeps on a condition variable until the other has written.
class CvRoundTrip {
public:
    CvRoundTrip()
        : server_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  requestReady_.wait(lock, [&] { return stop_ || requests_ != replies_; });
                  if (stop_) {
                      return;
                  }
                  benchmark::DoNotOptimize(requests_);
                  ++replies_;
                  replyReady_.notify_one();
              }
          }) {}
    ~CvRoundTrip() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        requestReady_.notify_one();
        server_.join();
    }
    void RoundTrip() {
        std::unique_lock lock(mutex_);
        ++requests_;
        requestReady_.notify_one();
        replyReady_.wait(lock, [&] { return replies_ == requests_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable requestReady_;
    std::condition_variable replyReady_;
    uint64_t requests_ = 0;
    uint64_t replies_ = 0;
    bool stop_ = false;
    std::thread server_;
};

// The same request and reply over std::mutex, each side spinning instead of sleeping: a waiter
// watches a counter that the other side stores after it has written under the mutex, then takes
// the mutex to read what was written. No kernel wake is ever paid, as in the manager's own waits
// while they look before they sleep.
class SpinRoundTrip {
public:
    SpinRoundTrip()
        : server_([this] {
              uint64_t seen = 0;
              for (;;) {
                  while (requested_.load(std::memory_order_acquire) == seen) {
                      if (stop_.load(std::memory_order_relaxed)) {
                          return;
                      }
                      os::CpuRelax();
                  }
                  uint64_t replies;
                  {
                      std::lock_guard lock(mutex_);
                      seen = requests_;
                      benchmark::DoNotOptimize(requests_);
                      replies = ++replies_;
                  }
                  replied_.store(replies, std::memory_order_release);
              }
          }) {}
    ~SpinRoundTrip() {
        stop_.store(true);
        server_.join();
    }
    void RoundTrip() {
        uint64_t target;
        {
            std::lock_guard lock(mutex_);
            target = ++requests_;
        }
        requested_.store(target, std::memory_order_release);
        for (;;) {
            while (replied_.load(std::memory_order_acquire) != target) {
                os::CpuRelax();
            }
            std::lock_guard lock(mutex_);
            if (replies_ == target) {
                return;
            }
        }
    }

private:
    std::mutex mutex_;
    uint64_t requests_ = 0;
    uint64_t replies_ = 0;
    alignas(64) std::atomic<uint64_t> requested_{0};
    alignas(64) std::atomic<uint64_t> replied_{0};
    std::atomic<bool> stop_{false};
    std::thread server_;
};

// N one-way handoffs to a consumer thread and a wait for it to take the last, the consumer
// sleeping on a condition variable while nothing is queued.
class CvStream {
public:
    CvStream()
        : consumer_([this] {
              std::unique_lock lock(mutex_);
              for (;;) {
                  workReady_.wait(lock, [&] { return stop_ || !work_.empty(); });
                  if (stop_) {
                      return;
                  }
                  benchmark::DoNotOptimize(work_.front());
                  work_.pop_front();
                  ++taken_;
                  drained_.notify_one();
              }
          }) {}
    ~CvStream() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        workReady_.notify_one();
        consumer_.join();
    }
    void Send(int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            std::lock_guard lock(mutex_);
            work_.push_back(sent_++);
            workReady_.notify_one();
        }
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return taken_ == sent_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable workReady_;
    std::condition_variable drained_;
    std::deque<uint64_t> work_;
    uint64_t taken_ = 0;
    uint64_t sent_ = 0;
    bool stop_ = false;
    std::thread consumer_;
};

// The same stream with a consumer that spins, one item taken at a time under the mutex.
class SpinStream {
public:
    SpinStream()
        : consumer_([this] {
              for (;;) {
                  while (queued_.load(std::memory_order_acquire) == taken_.load(std::memory_order_relaxed)) {
                      if (stop_.load(std::memory_order_relaxed)) {
                          return;
                      }
                      os::CpuRelax();
                  }
                  {
                      std::lock_guard lock(mutex_);
                      benchmark::DoNotOptimize(work_.front());
                      work_.pop_front();
                  }
                  taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
              }
          }) {}
    ~SpinStream() {
        stop_.store(true);
        consumer_.join();
    }
    void Send(int64_t count) {
        for (int64_t i = 0; i < count; ++i) {
            {
                std::lock_guard lock(mutex_);
                work_.push_back(sent_++);
            }
            queued_.store(sent_, std::memory_order_release);
        }
        while (taken_.load(std::memory_order_acquire) != sent_) {
            os::CpuRelax();
        }
    }

private:
    std::mutex mutex_;
    std::deque<uint64_t> work_;
    uint64_t sent_ = 0;
    alignas(64) std::atomic<uint64_t> queued_{0};
    alignas(64) std::atomic<uint64_t> taken_{0};
    std::atomic<bool> stop_{false};
    std::thread consumer_;
};

template <class Handoff>
void BM_SyncRoundTrip(benchmark::State& state) {
    Handoff handoff;
    for (auto _ : state) {
        handoff.RoundTrip();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SyncRoundTrip_BareHandoff(benchmark::State& state) { BM_SyncRoundTrip<CvRoundTrip>(state); }
void BM_SyncRoundTrip_SpinningHandoff(benchmark::State& state) { BM_SyncRoundTrip<SpinRoundTrip>(state); }

void SubmitBatch(ManagerBench& bench, uint64_t& n) {
    for (int64_t i = 1; i < kBatch; ++i) {
        bench.Submit(n++, false);
    }
    // Equal priorities run in submission order: the last one's release follows all the others.
    bench.Submit(n++, true);
}

void BM_AsyncThroughput_WorkItemManager(benchmark::State& state) {
    ManagerBench bench;
    uint64_t n = 0;
    for (auto _ : state) {
        SubmitBatch(bench, n);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

template <class Handoff>
void BM_AsyncThroughput(benchmark::State& state) {
    Handoff handoff;
    for (auto _ : state) {
        handoff.Send(kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_AsyncThroughput_BareHandoff(benchmark::State& state) { BM_AsyncThroughput<CvStream>(state); }
void BM_AsyncThroughput_SpinningHandoff(benchmark::State& state) { BM_AsyncThroughput<SpinStream>(state); }

BENCHMARK(BM_SyncRoundTrip_WorkItemManager)->UseRealTime();
BENCHMARK(BM_SyncRoundTrip_BareHandoff)->UseRealTime();
BENCHMARK(BM_SyncRoundTrip_SpinningHandoff)->UseRealTime();
BENCHMARK(BM_AsyncThroughput_WorkItemManager)->UseRealTime();
BENCHMARK(BM_AsyncThroughput_BareHandoff)->UseRealTime();
BENCHMARK(BM_AsyncThroughput_SpinningHandoff)->UseRealTime();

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

// The placements: the same measurements with the submitting thread and the worker (or the bare
// handoff's other thread) pinned to a near pair of processors and to a far one, in rounds. A round
// measures each of the six once, in turn, on a pair found to be of its class just before; it is
// kept only when the pair is still of that class right after (the host moves the virtual
// processors). The figures are the medians of the kept rounds' ratios, with their ranges.
using plyra::bench::Nearness;
using plyra::bench::PairMap;
using plyra::bench::PinTo;
using plyra::bench::ProcessorPair;

using Clock = std::chrono::steady_clock;
constexpr auto kMeasureFor = std::chrono::milliseconds(25);

// Nanoseconds per unit of work (units counted by work itself) over at least kMeasureFor, after
// one untimed call.
template <class Work>
double NsPerUnit(Work&& work) {
    work();
    uint64_t units = 0;
    const auto start = Clock::now();
    Clock::duration elapsed{};
    do {
        units += work();
        elapsed = Clock::now() - start;
    } while (elapsed < kMeasureFor);
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(units);
}

// Makes the handoff (or the manager, whose worker thread starts then) with the calling thread
// pinned to the worker's processor, then moves the calling thread to the submitter's.
template <class Handoff, class Work>
double MeasurePinned(const ProcessorPair& pair, Work&& work) {
    PinTo(pair.worker);
    Handoff handoff;
    PinTo(pair.submitter);
    return NsPerUnit([&] { return work(handoff); });
}

struct Round {
    double syncManager, syncCv, syncSpin, asyncManager, asyncCv, asyncSpin;
    double lineBefore, lineAfter;
    ProcessorPair pair;
};

Round MeasureRound(const ProcessorPair& pair) {
    Round round{};
    round.pair = pair;
    round.lineBefore = pair.lineNs;
    round.asyncManager = MeasurePinned<ManagerBench>(pair, [n = uint64_t{0}](ManagerBench& bench) mutable {
        SubmitBatch(bench, n);
        return uint64_t{kBatch};
    });
    round.asyncCv = MeasurePinned<CvStream>(pair, [](CvStream& handoff) {
        handoff.Send(kBatch);
        return uint64_t{kBatch};
    });
    round.asyncSpin = MeasurePinned<SpinStream>(pair, [](SpinStream& handoff) {
        handoff.Send(kBatch);
        return uint64_t{kBatch};
    });
    constexpr uint64_t kTrips = 100;
    round.syncManager = MeasurePinned<ManagerBench>(pair, [n = uint64_t{0}](ManagerBench& bench) mutable {
        for (uint64_t i = 0; i < kTrips; ++i) {
            bench.Submit(n++, true);
        }
        return kTrips;
    });
    round.syncCv = MeasurePinned<CvRoundTrip>(pair, [](CvRoundTrip& handoff) {
        for (uint64_t i = 0; i < kTrips; ++i) {
            handoff.RoundTrip();
        }
        return kTrips;
    });
    round.syncSpin = MeasurePinned<SpinRoundTrip>(pair, [](SpinRoundTrip& handoff) {
        for (uint64_t i = 0; i < kTrips; ++i) {
            handoff.RoundTrip();
        }
        return kTrips;
    });
    round.lineAfter = plyra::bench::LineTransferNs(pair.submitter, pair.worker);
    return round;
}

struct Spread {
    double median, low, high;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, values.front(), values.back()};
}

// Runs the placements and prints their lines; the ratio lines come last.
void RunPlacements(int rounds) {
    const std::vector<int> cpus = plyra::bench::AllowedProcessors();
    std::vector<std::string> ratioLines;
    if (cpus.size() < 2) {
        std::printf("Placements: one processor only; nothing to pin\n");
        std::fflush(stdout);
        return;
    }
    PairMap map(cpus);
    map.Survey();
    if (map.HasTwoClasses()) {
        std::printf("Placements: %zu processors, %zu pairs probed: %zu near, %zu far (a line moves in under %.0f ns, "
                    "or over)\n",
                    cpus.size(), map.PairCount(), map.CountOf(Nearness::Near), map.CountOf(Nearness::Far),
                    map.Boundary());
    } else {
        std::printf("Placements: %zu processors, %zu pairs probed: every pair alike, no far pair: measuring the "
                    "near placement only\n",
                    cpus.size(), map.PairCount());
    }
    std::vector<Nearness> placements{Nearness::Near};
    if (map.HasTwoClasses()) {
        placements.push_back(Nearness::Far);
    }
    for (Nearness nearness : placements) {
        const char* name = plyra::bench::NearnessName(nearness);
        std::vector<Round> kept;
        int discarded = 0;
        std::optional<ProcessorPair> pair;
        for (int attempt = 0; static_cast<int>(kept.size()) < rounds && attempt < rounds * 4; ++attempt) {
            pair = map.Find(nearness, pair);
            if (!pair) {
                map.Survey();  // the host moved the processors: look at every pair again
                pair = map.Find(nearness, std::nullopt);
            }
            if (!pair) {
                continue;
            }
            Round round = MeasureRound(*pair);
            if (map.ClassOf(round.lineAfter) != nearness) {
                ++discarded;
                pair.reset();
                continue;
            }
            std::printf("%s round %zu: processors %d and %d, line %.0f/%.0f ns; sync manager %.0f, cv %.0f, "
                        "spinning %.0f ns; async manager %.1f, cv %.1f, spinning %.1f ns an item\n",
                        name, kept.size() + 1, round.pair.submitter, round.pair.worker, round.lineBefore,
                        round.lineAfter, round.syncManager, round.syncCv, round.syncSpin, round.asyncManager,
                        round.asyncCv, round.asyncSpin);
            std::fflush(stdout);
            kept.push_back(round);
        }
        if (kept.empty()) {
            ratioLines.push_back(std::string("Placement ") + name + ": no pair stayed " + name +
                                 " through a round; nothing measured");
            continue;
        }
        std::vector<double> lines, asyncCv, asyncSpin, syncSpin, syncCv, asyncManager, syncManager;
        for (const Round& round : kept) {
            lines.push_back((round.lineBefore + round.lineAfter) / 2);
            asyncCv.push_back(round.asyncManager / round.asyncCv);
            asyncSpin.push_back(round.asyncManager / round.asyncSpin);
            syncSpin.push_back(round.syncManager / round.syncSpin);
            syncCv.push_back(round.syncManager / round.syncCv);
            asyncManager.push_back(round.asyncManager);
            syncManager.push_back(round.syncManager);
        }
        char text[512];
        const Spread line = SpreadOf(lines);
        auto add = [&](const char* label, const Spread& ratio, const Spread& manager, const char* bare) {
            std::snprintf(text, sizeof(text),
                          "%s %s (line %.0f ns, %.0f-%.0f): work item manager %.1f ns, ratio over the %s %.2fx "
                          "(%.2f-%.2f, median of %zu rounds)",
                          label, name, line.median, line.low, line.high, manager.median, bare, ratio.median,
                          ratio.low, ratio.high, kept.size());
            ratioLines.push_back(text);
        };
        add("AsyncThroughput", SpreadOf(asyncCv), SpreadOf(asyncManager), "bare handoff");
        add("AsyncThroughput", SpreadOf(asyncSpin), SpreadOf(asyncManager), "spinning handoff");
        add("SyncRoundTrip", SpreadOf(syncSpin), SpreadOf(syncManager), "spinning handoff");
        add("SyncRoundTrip", SpreadOf(syncCv), SpreadOf(syncManager), "bare handoff");
        if (discarded != 0) {
            std::snprintf(text, sizeof(text), "Placement %s: %d round%s left out (the pair changed class)", name,
                          discarded, discarded == 1 ? "" : "s");
            ratioLines.push_back(text);
        }
    }
    plyra::bench::Unpin(cpus);
    for (const std::string& line : ratioLines) {
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--items") {
        return CountedItems(std::stoull(argv[2]), std::stoull(argv[3]));
    }
    int rounds = 5;
    if (argc == 3 && std::string(argv[1]) == "--placements") {
        // Only the pinned placements, this many rounds each.
        RunPlacements(std::stoi(argv[2]));
        return 0;
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    plyra::bench::RatioReporter reporter({
        {"SyncRoundTrip", "BM_SyncRoundTrip_WorkItemManager", "BM_SyncRoundTrip_BareHandoff", "work item manager"},
        {"SyncRoundTrip over the spinning handoff", "BM_SyncRoundTrip_WorkItemManager",
         "BM_SyncRoundTrip_SpinningHandoff", "work item manager"},
        {"AsyncThroughput", "BM_AsyncThroughput_WorkItemManager", "BM_AsyncThroughput_BareHandoff",
         "work item manager"},
        {"AsyncThroughput over the spinning handoff", "BM_AsyncThroughput_WorkItemManager",
         "BM_AsyncThroughput_SpinningHandoff", "work item manager"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summarize();
    RunPlacements(rounds);
    benchmark::Shutdown();
    return 0;
}
