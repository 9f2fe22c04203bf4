// A workload: what a domain is asked to do over time, as segments. Each segment lasts its
// duration (the last may last for ever) and gives a demand (W: the heat the domain dissipates at
// full performance with all its logical processors online) and a utilization (percent), each
// either held or ramped linearly from a first to a last value across the segment.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct WorkloadSegment {
    std::optional<uint64_t> milliseconds;  // none: the segment lasts for ever
    double demandFrom = 0;                 // W at the segment's start ...
    double demandTo = 0;                   // ... and at its end (equal: held)
    std::optional<double> utilizationFrom;  // percent; none: the domain's utilization is left alone
    std::optional<double> utilizationTo;
};

struct WorkloadLevel {
    double demand = 0;                   // W
    std::optional<double> utilization;   // percent
};

class Workload {
public:
    Workload() = default;
    // Starts at `startMs` of virtual time.
    Workload(uint64_t startMs, std::vector<WorkloadSegment> segments);

    // The demand and utilization at nowMs: before the start nothing (0 W); past the last segment
    // with a duration, that segment's last values.
    WorkloadLevel at(uint64_t nowMs) const;
    bool empty() const { return segments_.empty(); }

private:
    uint64_t start_ = 0;
    std::vector<WorkloadSegment> segments_;
    // The segment the last call of at() found and its start, in ms after start_: where the next
    // call begins to look when it is not earlier.
    mutable size_t cursor_ = 0;
    mutable uint64_t cursorStart_ = 0;
};

}  // namespace sim
