// A long scenario through the runner, as `plyra run` executes it: the 20-participant hour.
//
// Twenty skin sensors watched by the Critical policy; every second each sensor's temperature
// changes (a set step) and the sensor reports TempThresholdCrossed (a notify step, which the
// policy answers by reading the temperature back and arming new thresholds), then one second of
// virtual time passes. With the boot, the arrivals, the critical service's start and the release
// that is 23 + 41 steps per second: 147,623 steps for the hour.
//
//   bench_scenario                       runs the hour and prints its figures
//   bench_scenario --seconds 600         a shorter (or longer) run of the same shape
//   bench_scenario --participants 5      fewer sensors
//   bench_scenario --write FILE          writes the scenario file instead, for `plyra run FILE`
//
// The scenario is written to a temporary file and run as plyra run runs it: the file parsed and
// checked once (OpenScenarioFile), then run; the trace goes to a stream that discards it. The
// figures: the time of each, the real-time factor of the whole (virtual time over wall time) and
// the resident memory before the file is opened, when the run starts (what the check kept: the
// steps) and at the end. Beside the run, in the same process, the bare two-thread round trip (a
// request and a reply over std::mutex/std::condition_variable) is timed, and the last lines give
// the time of one scenario step over that round trip and the hour's real-time factor and memory.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "bench/counting_sink.h"
#include "tools/runner/runner.h"
#include "tools/runner/trace.h"
#include "tools/scenario/scenario.h"

namespace {

using plyra::tools::Json;

struct Options {
    int participants = 20;
    int seconds = 3600;
    const char* write = nullptr;
};

// The sensor's temperature (tenths of a kelvin) at a second: between 30.0 and 79.9 °C, never at
// the hot trip point, different for every sensor and every second.
int Temperature(int participant, int second) { return 3032 + (second * 37 + participant * 101) % 500; }

Json HourScenario(const Options& options) {
    Json participants = Json::array();
    Json etrm = Json::array();
    for (int i = 0; i < options.participants; ++i) {
        const std::string id = "skin" + std::to_string(i);
        participants.push_back(Json{
            {"id", id},
            {"name", "Skin sensor " + std::to_string(i)},
            {"type", 6},
            {"identity", Json{{"acpi", Json{{"hid", "VXL0003"}, {"uid", i + 1}}}}},
            {"specific_info", Json{{"_HOT", 3632}, {"_CRT", 3732}}},
            {"domains", Json::array({Json{{"type", 6},
                                          {"capabilities", Json::array({"temperature", "thresholds"})},
                                          {"temperature", Temperature(i, 0)},
                                          {"thresholds", Json::array()}}})}});
        etrm.push_back(Json::array({"\\_SB.SEN" + std::to_string(i), "VXL0003", 6, std::to_string(i + 1)}));
    }
    Json steps = Json::array();
    steps.push_back(Json{{"boot", Json::object()}});
    for (int i = 0; i < options.participants; ++i) {
        steps.push_back(Json{{"arrive", "skin" + std::to_string(i)}});
    }
    steps.push_back(Json{{"ioctl", Json{{"code", "0x222040"}}}});  // the critical service starts
    for (int second = 1; second <= options.seconds; ++second) {
        for (int i = 0; i < options.participants; ++i) {
            const std::string id = "skin" + std::to_string(i);
            steps.push_back(
                Json{{"set", Json{{"participant", id}, {"domain", 0}, {"temperature", Temperature(i, second)}}}});
            steps.push_back(Json{{"notify", Json{{"participant", id}, {"event", "TempThresholdCrossed"}}}});
        }
        steps.push_back(Json{{"advance", 1000}});
    }
    steps.push_back(Json{{"release", Json::object()}});
    return Json{{"firmware",
                 Json{{"SDBG", 0},
                      {"IDSP", Json::array({Json{{"guid", "{97C68AE7-15FA-499C-B8C9-5DA81D606E0A}"}}})},
                      {"ETRM", etrm},
                      {"_OSC", Json{{"osc", "grant"}}}}},
                {"participants", participants},
                {"steps", steps}};
}

// The resident memory now, in MiB.
double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Nanoseconds per request and reply between two threads over a mutex and condition variables.
double BareRoundTripNanoseconds(int rounds) {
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
            ++replies;
            replyReady.notify_one();
        }
    });
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::unique_lock lock(mutex);
        ++requests;
        requestReady.notify_one();
        replyReady.wait(lock, [&] { return replies == requests; });
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    requestReady.notify_one();
    server.join();
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / rounds;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--participants") == 0 && hasValue) {
            options.participants = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            options.seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--write") == 0 && hasValue) {
            options.write = argv[++i];

        } else {
            return false;
        }
    }
    return options.participants >= 1 && options.participants <= 20 && options.seconds >= 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench_scenario [--participants 1..20] [--seconds N] [--write FILE]\n");
        return 2;
    }
    std::string text = HourScenario(options).dump(1);
    if (options.write != nullptr) {
        std::ofstream file(options.write, std::ios::binary | std::ios::trunc);
        file << text << '\n';
        return file ? 0 : 1;
    }
    char path[] = "/tmp/plyra_bench_scenario_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        std::fprintf(stderr, "bench_scenario: cannot create a temporary file\n");
        return 1;
    }
    close(fd);
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text << '\n';
        if (!file) {
            std::fprintf(stderr, "bench_scenario: cannot write %s\n", path);
            std::remove(path);
            return 1;
        }
    }
    std::string().swap(text);  // only the file holds the scenario now
    malloc_trim(0);            // what building it took goes back, so that the memory figures are the run's
    const double memoryBefore = ResidentMiB();
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    plyra::tools::ScenarioRun opened;
    try {
        opened = plyra::tools::OpenScenarioFile(path);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_scenario: %s\n", error.what());
        std::remove(path);
        return 1;
    }
    std::remove(path);
    const auto opened_at = std::chrono::steady_clock::now();
    const double memoryAtStart = ResidentMiB();

    plyra::bench::CountingBuffer sink;
    std::ostream out(&sink);
    size_t steps = 0;
    plyra::tools::RunResult result;
    {
        // Counts the steps as the run takes them.
        struct Counting : plyra::tools::StepStream {
            plyra::tools::StepStream& inner;
            size_t& count;
            Counting(plyra::tools::StepStream& s, size_t& c) : inner(s), count(c) {}
            const plyra::tools::Step* next() override {
                const plyra::tools::Step* step = inner.next();
                count += step != nullptr ? 1 : 0;
                return step;
            }
        } counting(*opened.steps, steps);
        plyra::tools::Trace trace(plyra::tools::Trace::JsonLines(out));
        result = plyra::tools::RunScenario(opened.scenario, counting, trace);
    }
    const auto end = std::chrono::steady_clock::now();
    const double memoryAtEnd = ResidentMiB();
    const double reading = std::chrono::duration<double>(opened_at - start).count();
    const double running = std::chrono::duration<double>(end - opened_at).count();
    const double seconds = reading + running;
    const double cpu = CpuSeconds() - cpuStart;
    if (result.leaked()) {
        std::fprintf(stderr, "bench_scenario: the driver left this behind:\n%s", result.leakReport.c_str());
        return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double stepNanoseconds = seconds * 1e9 / static_cast<double>(steps);
    const double bare = BareRoundTripNanoseconds(20000);
    std::printf("%d participants, %d s of virtual time: %zu steps, %zu trace bytes\n", options.participants,
                options.seconds, steps, sink.bytes);
    std::printf("read and checked %.3f s, run %.3f s: %.3f s wall, %.3f s cpu, %.0f steps per second, peak resident "
                "memory of the process %ld MiB (building the scenario included)\n",
                reading, running, seconds, cpu, static_cast<double>(steps) / seconds, usage.ru_maxrss / 1024);
    std::printf("ScenarioStep: scenario step %.1f ns, bare handoff %.1f ns, ratio %.2fx\n", stepNanoseconds, bare,
                stepNanoseconds / bare);
    std::printf("TwentyParticipantHour: %d s of virtual time in %.3f s (the file read and checked once, then run), "
                "%.0fx real time; resident memory %.1f MiB before the file is opened, %.1f MiB at the run's start, "
                "%.1f MiB at its end\n",
                options.seconds, seconds, options.seconds / seconds, memoryBefore, memoryAtStart, memoryAtEnd);
    return 0;
}
