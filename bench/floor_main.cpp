// The floor of the laptop hour on its own (floor.h): the network of bench/laptop_hour.json (or of
// the scenario named) stepped alone, writing the same samples to a stream that keeps nothing.
//
//   bench_floor [SCENARIO]
#include <chrono>
#include <cstdio>
#include <ostream>

#include "bench/counting_sink.h"
#include "bench/floor.h"
#include "tools/scenario/scenario.h"

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: bench_floor [SCENARIO]\n");
        return 2;
    }
    const char* file = argc == 2 ? argv[1] : PLYRA_LAPTOP_HOUR;
    plyra::tools::Scenario scenario;
    try {
        scenario = plyra::tools::LoadScenarioFile(file);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_floor: %s: %s\n", file, error.what());
        return 2;
    }
    if (!scenario.thermal) {
        std::fprintf(stderr, "bench_floor: %s has no thermal model\n", file);
        return 2;
    }
    plyra::bench::CountingBuffer sink;
    std::ostream out(&sink);
    plyra::tools::Trace trace(plyra::tools::Trace::JsonLines(out));
    const auto start = std::chrono::steady_clock::now();
    const plyra::bench::FloorRun run = plyra::bench::RunFloor(scenario, trace);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("floor of %s: %llu model steps, %llu samples (%zu bytes) in %.2f ms\n", file,
                static_cast<unsigned long long>(run.steps), static_cast<unsigned long long>(run.samples), sink.bytes,
                seconds * 1e3);
    return 0;
}
