/*
 * Replays a scenario's workloads on its thermal network alone and writes the temperatures and
 * powers as sample lines to the caller's trace. Real participant drivers and a plant are built
 * once, just to obtain a sample with the right domains and nodes, then dropped. Before stepping,
 * sensors and heat bindings are matched to entries of that sample, so writing one needs no search.
 * The stepping loop and the sample writer share the network, the clock and the latest powers; the
 * loop advances them and the writer reads them.
 */
#include "bench/floor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "sim/participant_driver.h"
#include "sim/thermal_network.h"
#include "sim/thermal_plant.h"
#include "sim/workload.h"
#include "tools/runner/sample_line.h"

namespace plyra::bench {

namespace {

// The sample's shape as the run's first sample has it: the plant built once on fresh drivers.
sim::PlantSample SampleShape(const tools::Scenario& scenario) {
    std::vector<std::unique_ptr<sim::ParticipantDriver>> drivers;
    std::vector<sim::ParticipantDriver*> pointers;
    for (const tools::ParticipantEntry& entry : scenario.participants) {
        drivers.push_back(std::make_unique<sim::ParticipantDriver>(entry.description));
        drivers.back()->setRecording(false);
        pointers.push_back(drivers.back().get());
    }
    const sim::ThermalPlant plant(scenario.thermal->plant, pointers);
    return plant.sample();
}

// Rounds to the nearest milliwatt: 2.5004 W gives 2500. The power must not be negative, as the
// result is unsigned.
uint32_t Milliwatts(double watts) { return static_cast<uint32_t>(std::lround(watts * 1000)); }

}  // namespace

FloorRun RunFloor(const tools::Scenario& scenario, tools::Trace& trace) {
    const sim::PlantDescription& plant = scenario.thermal->plant;
    std::vector<sim::ThermalProbeSpec> probes;
    std::vector<std::optional<size_t>> probeOf;  // per sensor
    for (const sim::SensorBinding& sensor : plant.sensors) {
        // The index is taken before the push below, so time constants 0, 2, 0, 5 give none, 0,
        // none, 1.
        probeOf.push_back(sensor.timeConstant > 0 ? std::optional<size_t>(probes.size()) : std::nullopt);
        if (sensor.timeConstant > 0) {
            probes.push_back({sensor.node, sensor.timeConstant});
        }
    }
    sim::ThermalNetwork network(plant.ambient, plant.nodes, plant.links, probes);

    // Per heat binding, its workload (none: only its static power).
    std::vector<std::optional<sim::Workload>> workloads(plant.heat.size());
    std::vector<tools::step::Run> runs;
    for (const tools::Step& step : scenario.steps) {
        if (const auto* workload = std::get_if<tools::step::Workload>(&step.action)) {
            for (size_t i = 0; i < plant.heat.size(); ++i) {
                if (plant.heat[i].domain == workload->domain) {
                    // A later workload for the same domain replaces this one for the whole
                    // simulation, since all steps are read before the network moves.
                    workloads[i] = sim::Workload(0, workload->segments);
                }
            }
        } else if (const auto* run = std::get_if<tools::step::Run>(&step.action)) {
            runs.push_back(*run);
        }
    }

    // Which datum of the sample each sensor and each heat binding gives.
    sim::PlantSample sample = SampleShape(scenario);
    std::vector<std::pair<size_t, size_t>> sensorCells;  // sensor, domain entry
    std::vector<std::pair<size_t, size_t>> heatCells;    // heat binding, domain entry
    // A domain may land in both lists; data that neither covers keeps the value SampleShape gave
    // it.
    for (size_t d = 0; d < sample.domains.size(); ++d) {
        for (size_t s = 0; s < plant.sensors.size(); ++s) {
            if (plant.sensors[s].domain == sample.domains[d].domain) {
                sensorCells.emplace_back(s, d);
            }
        }
        for (size_t h = 0; h < plant.heat.size(); ++h) {
            if (plant.heat[h].domain == sample.domains[d].domain) {
                heatCells.emplace_back(h, d);
            }
        }
    }

    const tools::SampleLine line(scenario);
    uint64_t now = 0;
    trace.setClock([&now] { return now; });
    std::vector<double> heat(network.size());
    // Powers are 0 until the first step, and so is a sample written before it.
    std::vector<double> power(plant.heat.size());
    FloorRun result;
    auto writeSample = [&] {
        for (size_t n = 0; n < sample.nodes.size(); ++n) {
            sample.nodes[n] = sim::TenthsKelvin(network.temperature(n));
        }
        for (const auto& [s, d] : sensorCells) {
            const double kelvin = probeOf[s] ? network.probe(*probeOf[s]) : network.temperature(plant.sensors[s].node);
            sample.domains[d].temperature = sim::TenthsKelvin(kelvin);
        }
        for (const auto& [h, d] : heatCells) {
            sample.domains[d].power = Milliwatts(power[h]);
        }
        tools::TraceFields fields = trace.fields();
        line.write(sample, fields);
        trace.add("sample", fields);
        ++result.samples;
    };
    const uint64_t stepMs = plant.stepMilliseconds;
    for (const tools::step::Run& run : runs) {
        if (run.sampleMilliseconds != 0) {
            writeSample();
        }
        // Only whole steps are taken: 250 ms in steps of 100 makes two. The step must be above 0
        // for the loop to end.
        for (uint64_t elapsed = stepMs; elapsed <= run.milliseconds; elapsed += stepMs) {
            // Bindings that share a node add up below, so the previous step's heat must be cleared
            // first.
            std::fill(heat.begin(), heat.end(), 0.0);
            for (size_t h = 0; h < plant.heat.size(); ++h) {
                // Demand is read at the step's start and held throughout it.
                const double demand = workloads[h] ? workloads[h]->at(now).demand : 0;
                power[h] = plant.heat[h].staticPower + demand * plant.heat[h].share;
                heat[plant.heat[h].node] += power[h];
            }
            network.step(static_cast<double>(stepMs) / 1000, heat, {});
            now += stepMs;
            ++result.steps;
            // With the opening sample, 60,000 ms sampled every 500 in steps of 100 gives 121
            // lines.
            if (run.sampleMilliseconds != 0 && elapsed % run.sampleMilliseconds == 0) {
                writeSample();
            }
        }
    }
    trace.flush();
    return result;
}

}  // namespace plyra::bench
