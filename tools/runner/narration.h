// The trace told in words, line by line as it is written (plyra run --text): what each step did,
// which policies loaded or why not, each call with its cause and its arguments, with temperatures
// in degrees Celsius beside the raw tenths of a kelvin, the findings and the platform's power
// state as they come, and the run's summary (its findings first). A sample is one line in degrees
// Celsius and watts; samples that tell the same as the one before are one line, told before the
// next line that differs.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/scenario/node.h"

namespace plyra::tools {

class Narration {
public:
    explicit Narration(std::ostream& out) : out_(out) {}

    // Tells one trace line; false when the text could not be written (a Trace sink).
    bool tell(const Json& line);

private:
    void loaded(const Json& line);
    void call(const Json& line);
    void platform(const Json& line);
    void summary(const Json& line);
    void sample(const Json& line);
    // The samples that told the same as the last one told, as one line.
    void sameSamples();
    void say(const Json& line, const std::string& text);
    void say(uint64_t t, const std::string& text);

    std::ostream& out_;
    std::string lastSample_;
    size_t same_ = 0;
    uint64_t sameTo_ = 0;
};

// A sample line in words: per participant its hottest domain (°C), its domains' power summed and
// its power limits (W), each domain's performance state (with its MHz), logical processors online
// and utilization, each fan's speed or level: "cpu 64.1 °C, 21.5 W (limits 0: 28 W, 1: 45 W),
// cpu[1] state 0 2400 MHz 8 processors 100 % busy; skin 43.1 °C; fan[0] speed 70 %".
std::string SampleText(const Json& line);

// Tenths of a kelvin as "30.0 °C (3032)"; the manager's "no value" as "none (0xFFFFFFFF)".
std::string KelvinTenthsText(uint64_t tenthsKelvin);
// A WMI temperature field, tenths of a degree Celsius: "90.0 °C", or "none" for -10000.
std::string CelsiusTenthsText(int64_t tenthsCelsius);

}  // namespace plyra::tools
