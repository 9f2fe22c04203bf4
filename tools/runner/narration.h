// The trace told in words, line by line as it is written (plyra run --text): what each step did,
// which policies loaded or why not, each call with its cause and its arguments, with temperatures
// in degrees Celsius beside the raw tenths of a kelvin, the findings and the platform's power
// state as they come, and the run's summary (its findings first).
#pragma once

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
    void say(const Json& line, const std::string& text);

    std::ostream& out_;
};

// Tenths of a kelvin as "30.0 °C (3032)"; the manager's "no value" as "none (0xFFFFFFFF)".
std::string KelvinTenthsText(uint64_t tenthsKelvin);
// A WMI temperature field, tenths of a degree Celsius: "90.0 °C", or "none" for -10000.
std::string CelsiusTenthsText(int64_t tenthsCelsius);

}  // namespace plyra::tools
