#include "sim/workload.h"

#include <utility>

namespace sim {

namespace {

// from + (to - from) * done / length, with done in [0, length].
double Ramp(double from, double to, uint64_t done, uint64_t length) {
    if (length == 0 || from == to) {
        return to;
    }
    return from + (to - from) * (static_cast<double>(done) / static_cast<double>(length));
}

std::optional<double> RampOptional(const std::optional<double>& from, const std::optional<double>& to, uint64_t done,
                                   uint64_t length) {
    if (!from || !to) {
        return to ? to : from;
    }
    return Ramp(*from, *to, done, length);
}

}  // namespace

Workload::Workload(uint64_t startMs, std::vector<WorkloadSegment> segments)
    : start_(startMs), segments_(std::move(segments)) {}

WorkloadLevel Workload::at(uint64_t nowMs) const {
    if (segments_.empty() || nowMs < start_) {
        return {};
    }
    const uint64_t sinceStart = nowMs - start_;
    // From the segment the last call found when now is not before its start (times mostly move
    // forward), else from the first; the offsets are whole milliseconds, so either way gives the
    // same segment and offset.
    size_t k = 0;
    uint64_t offset = sinceStart;
    if (sinceStart >= cursorStart_) {
        k = cursor_;
        offset = sinceStart - cursorStart_;
    }
    for (; k < segments_.size(); ++k) {
        const WorkloadSegment& segment = segments_[k];
        if (!segment.milliseconds || offset < *segment.milliseconds) {
            cursor_ = k;
            cursorStart_ = sinceStart - offset;
            const uint64_t length = segment.milliseconds.value_or(0);
            if (!segment.milliseconds) {
                offset = 0;  // a segment for ever holds its last values; a ramp needs a duration
            }
            return {Ramp(segment.demandFrom, segment.demandTo, offset, length),
                    RampOptional(segment.utilizationFrom, segment.utilizationTo, offset, length)};
        }
        offset -= *segment.milliseconds;
    }
    const WorkloadSegment& last = segments_.back();
    return {last.demandTo, last.utilizationTo ? last.utilizationTo : last.utilizationFrom};
}

}  // namespace sim
