// The outcome of one run, taken from its trace as the lines stream past (none is kept): what a
// sweep compares its points by. `plyra run --outcome` prints it as one JSON line:
//   participants  each participant's peak (tenths of a kelvin, the summary's "highest") and, by trip
//                 point (_CRT, _HOT, _PSV, _AC0 ...), the ms its temperature was at or above it
//   findings      count by kind
//   events        count by named event
//   deepest       by "participant/domain", the deepest throttling its samples showed: the highest
//                 performance index, the lowest frequency, logical processors and power limit 0
//   energy, work_asked, work_delivered   mJ, from the summary (closed loop only)
//   delivered     work_delivered over work_asked, to four places
//   error         the message of an "error" line
// Time above a trip point comes from the samples: each sample's temperature holds until the next
// sample (the last sample counts no time).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/scenario/node.h"

namespace plyra::tools::sweep {

class OutcomeAccumulator {
public:
    void line(const Json& line);
    Json outcome() const;

private:
    struct Participant {
        // ms spent at each temperature seen in the samples (tenths of a kelvin): bounded by the
        // temperatures a run reaches, not by its length.
        std::map<uint32_t, uint64_t> timeAt;
        std::optional<uint32_t> lastTemperature;
    };
    struct Deepest {
        std::optional<uint64_t> performanceIndex;
        std::optional<uint64_t> mhz;
        std::optional<uint64_t> logicalProcessors;
        std::optional<uint64_t> powerLimit;
    };
    void sample(const Json& line, uint64_t t);

    std::map<std::string, Participant> participants_;
    std::vector<std::string> participantOrder_;
    std::map<std::string, Deepest> deepest_;
    std::vector<std::string> deepestOrder_;
    std::optional<uint64_t> lastSampleTime_;
    Json summary_;
    std::map<std::string, uint64_t> findings_;
    std::optional<std::string> error_;
};

}  // namespace plyra::tools::sweep
