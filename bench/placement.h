// Where a benchmark's two threads run: each pinned to a processor of its own, on a pair of
// processors chosen by how long a cache line takes to move between them.
//
// On a virtual machine the host places the virtual processors, and which pairs share a cache
// changes from one second to the next: a line moves between two processors in tens of
// nanoseconds for some pairs and several times that for others. A handoff between two threads
// moves lines between their processors, so its time follows the pair. A ping-pong probe (two
// threads passing one line back and forth) measures a pair; the pairs are classed as near or far
// by it, and a measurement is kept only when its pair was of the same class before and after it.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/spin.h"

namespace plyra::bench {

// Pins the calling thread to one processor; threads it creates afterwards start there too.
inline bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The processors this process may run on, as it started.
inline std::vector<int> AllowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// Restores the affinity the process started with, on the calling thread.
inline void Unpin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
}

// Nanoseconds for one move of a cache line from processor a to processor b and back, halved: the
// median of a few short runs of a ping-pong between two threads pinned there. A thread that is
// not given the processor in time (another process runs there) makes a run long; the median
// leaves such runs out.
inline double LineTransferNs(int a, int b, int roundTrips = 2000, int runs = 5) {
    struct alignas(64) Line {
        std::atomic<uint64_t> value{0};
    };
    Line line;
    std::atomic<int> phase{0};  // 0 setting up, 1 running, 2 done
    std::vector<double> samples;
    const auto original = AllowedProcessors();
    PinTo(b);
    std::thread partner([&] {
        for (int run = 0; run < runs; ++run) {
            for (int i = 0; i < roundTrips; ++i) {
                const uint64_t odd = 2 * static_cast<uint64_t>(run * roundTrips + i) + 1;
                while (line.value.load(std::memory_order_acquire) != odd) {
                    if (phase.load(std::memory_order_relaxed) == 2) {
                        return;
                    }
                }
                line.value.store(odd + 1, std::memory_order_release);
            }
        }
    });
    PinTo(a);
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < roundTrips; ++i) {
            const uint64_t odd = 2 * static_cast<uint64_t>(run * roundTrips + i) + 1;
            line.value.store(odd, std::memory_order_release);
            while (line.value.load(std::memory_order_acquire) != odd + 1) {
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        samples.push_back(std::chrono::duration<double, std::nano>(elapsed).count() / (2.0 * roundTrips));
    }
    phase.store(2);
    partner.join();
    Unpin(original);
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

enum class Nearness { Near, Far };

inline const char* NearnessName(Nearness nearness) { return nearness == Nearness::Near ? "near" : "far"; }

struct ProcessorPair {
    int submitter = -1;  // the thread that hands work over (the benchmark's own)
    int worker = -1;     // the thread that takes it (the worker thread, the bare handoff's server)
    double lineNs = 0;   // the probe's latest figure for the pair
};

// The machine's pairs, probed, and the boundary between near and far: the pairs' figures split
// where the largest step between the sorted figures is, when that step is a factor of 1.5 or
// more; otherwise every pair is of one class (no far pair, or no near one).
class PairMap {
public:
    explicit PairMap(std::vector<int> cpus) : cpus_(std::move(cpus)) {}

    // Probes every pair (a few milliseconds each).
    void Survey() {
        pairs_.clear();
        for (size_t i = 0; i < cpus_.size(); ++i) {
            for (size_t j = i + 1; j < cpus_.size(); ++j) {
                pairs_.push_back({cpus_[i], cpus_[j], LineTransferNs(cpus_[i], cpus_[j], 1000, 3)});
            }
        }
        std::vector<double> figures;
        for (const ProcessorPair& pair : pairs_) {
            figures.push_back(pair.lineNs);
        }
        std::sort(figures.begin(), figures.end());
        boundary_ = 0;
        double widest = 1.5;
        for (size_t i = 1; i < figures.size(); ++i) {
            if (figures[i - 1] > 0 && figures[i] / figures[i - 1] >= widest) {
                widest = figures[i] / figures[i - 1];
                boundary_ = (figures[i] + figures[i - 1]) / 2;
            }
        }
    }

    bool HasTwoClasses() const { return boundary_ != 0; }
    double Boundary() const { return boundary_; }
    size_t PairCount() const { return pairs_.size(); }
    size_t CountOf(Nearness nearness) const {
        return static_cast<size_t>(std::count_if(pairs_.begin(), pairs_.end(),
                                                 [&](const ProcessorPair& pair) { return ClassOf(pair.lineNs) == nearness; }));
    }

    Nearness ClassOf(double lineNs) const {
        if (boundary_ == 0) {
            return Nearness::Near;
        }
        return lineNs < boundary_ ? Nearness::Near : Nearness::Far;
    }

    // A pair of the class as measured now: the previous one when it still is, else the best one
    // of the survey (the nearest, or the farthest) that still is. None when no pair of the class
    // measures so now.
    std::optional<ProcessorPair> Find(Nearness nearness, const std::optional<ProcessorPair>& previous) {
        if (previous) {
            ProcessorPair pair = *previous;
            pair.lineNs = LineTransferNs(pair.submitter, pair.worker);
            if (ClassOf(pair.lineNs) == nearness) {
                return pair;
            }
        }
        std::vector<ProcessorPair> candidates = pairs_;
        std::sort(candidates.begin(), candidates.end(), [&](const ProcessorPair& x, const ProcessorPair& y) {
            return nearness == Nearness::Near ? x.lineNs < y.lineNs : x.lineNs > y.lineNs;
        });
        for (ProcessorPair pair : candidates) {
            if (ClassOf(pair.lineNs) != nearness) {
                break;
            }
            pair.lineNs = LineTransferNs(pair.submitter, pair.worker);
            if (ClassOf(pair.lineNs) == nearness) {
                return pair;
            }
        }
        return std::nullopt;
    }

private:
    std::vector<int> cpus_;
    std::vector<ProcessorPair> pairs_;
    double boundary_ = 0;  // 0: every pair is of one class, called near
};

}  // namespace plyra::bench
