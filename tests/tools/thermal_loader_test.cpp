// The closed loop's part of the scenario format: the thermal section in the model's units, the
// workload and run steps, and the refusals naming the key's path.
#include <gtest/gtest.h>

#include "tools/scenario/scenario.h"

namespace plyra::tools {
namespace {

// The order here fixes the numbers the tests expect: "cpu" is participant 0 with domains 0 and 1,
// "fan" is participant 1 with domain 0. Only the fan's domain declares the active capability, so a
// fan entry that names "cpu" is refused, as is domain 2 of "cpu" or a participant called "gpu".
const char* const kParticipants = R"("participants": [
    {"id": "cpu", "domains": [{"type": 9, "temperature": 3000}, {"type": 0}]},
    {"id": "fan", "domains": [{"type": 4, "capabilities": ["active"], "active_status": [0, 0]}]}])";

// Pastes raw JSON text together and checks nothing, so a faulty section reaches the loader exactly
// as a test wrote it. kParticipants has no braces of its own, they come from here. The steps
// default to an empty array, which leaves the thermal section as the only thing under test.
std::string Scenario(const std::string& thermal, const std::string& steps = "[]") {
    return std::string("{") + kParticipants + R"(, "thermal": )" + thermal + R"(, "steps": )" + steps + "}";
}

// A section the loader accepts, shared by several tests whose expectations are written against
// these very numbers. "die" has no path to ambient of its own and reaches it through the link to
// "case". The two heat entries split one domain, 0.75 + 0.25 = 1, which is as far as the shares of
// a domain may go.
const char* const kThermal = R"({
    "ambient": 3032, "step": 50,
    "nodes": [{"id": "die", "capacity": 7.5, "temperature": 3132},
              {"id": "case", "capacity": 120, "to_ambient": 2.25, "power": 1500}],
    "links": [{"nodes": ["die", "case"], "resistance": 0.4}],
    "sensors": [{"participant": "cpu", "node": "die"}],
    "heat": [{"participant": "cpu", "domain": 1, "node": "die", "share": 0.75, "static": 800},
             {"participant": "cpu", "domain": 1, "node": "case", "share": 0.25}],
    "fans": [{"participant": "fan", "node": "case", "resistance_at_full": 0.9, "levels": [100, 50, 0]}]})";

TEST(ThermalLoader, TheSectionInTheModelsUnits) {
    // The scenario needs a name of its own because plant below is a reference into it.
    const auto scenario = LoadScenario(Scenario(kThermal));
    // ASSERT rather than EXPECT, because the next line dereferences the optional. The size checks
    // below stop the test for the same reason, before an element is indexed.
    ASSERT_TRUE(scenario.thermal.has_value());
    const sim::PlantDescription& plant = scenario.thermal->plant;
    // Temperatures are written in tenths of a kelvin and held in kelvins, so 3032 becomes 303.2.
    EXPECT_DOUBLE_EQ(plant.ambient, 303.2);
    EXPECT_EQ(plant.stepMilliseconds, 50u);
    ASSERT_EQ(plant.nodes.size(), 2u);
    // Capacities and resistances are taken over unscaled, unlike temperatures and powers.
    EXPECT_DOUBLE_EQ(plant.nodes[0].capacity, 7.5);
    // A missing "to_ambient" stays an empty optional instead of becoming 0, so a node without its
    // own path can be told from one with a number.
    EXPECT_FALSE(plant.nodes[0].toAmbient.has_value());
    EXPECT_DOUBLE_EQ(*plant.nodes[0].temperature, 313.2);
    EXPECT_DOUBLE_EQ(*plant.nodes[1].toAmbient, 2.25);
    // Powers are written in milliwatts and held in watts: 1500 becomes 1.5, and the static 800
    // further down becomes 0.8.
    EXPECT_DOUBLE_EQ(plant.nodes[1].power, 1.5);
    ASSERT_EQ(plant.links.size(), 1u);
    // The loader turns node ids into positions in plant.nodes, in the order they are written:
    // "die" is 0 and "case" is 1.
    EXPECT_EQ(plant.links[0].a, 0u);
    EXPECT_EQ(plant.links[0].b, 1u);
    ASSERT_EQ(plant.sensors.size(), 1u);
    // The sensor entry names no domain, so it falls to domain 0 of "cpu". The parentheses keep the
    // comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(plant.sensors[0].domain, (sim::DomainRef{0, 0}));
    ASSERT_EQ(plant.heat.size(), 2u);
    EXPECT_EQ(plant.heat[0].domain, (sim::DomainRef{0, 1}));
    EXPECT_DOUBLE_EQ(plant.heat[0].share, 0.75);
    EXPECT_DOUBLE_EQ(plant.heat[0].staticPower, 0.8);
    EXPECT_EQ(plant.heat[1].node, 1u);
    ASSERT_EQ(plant.fans.size(), 1u);
    // The first number is the participant's position in the scenario, here 1 for "fan". The domain
    // is left out again and becomes 0.
    EXPECT_EQ(plant.fans[0].domain, (sim::DomainRef{1, 0}));
    // Levels stay percentages and keep the order of the text, here falling from 100 to 0; the
    // loader does not sort them.
    EXPECT_EQ(plant.fans[0].levelSpeeds, (std::vector<double>{100, 50, 0}));
}

TEST(ThermalLoader, WorkloadAndRunSteps) {
    // The run and sample times must be whole multiples of the model step, which kThermal sets to
    // 50 ms: 60000 / 50 = 1200 steps, with a sample every 500 / 50 = 10 steps.
    const auto scenario = LoadScenario(Scenario(kThermal, R"([
        {"workload": {"participant": "cpu", "domain": 1,
                      "segments": [{"for": 2000, "demand": [1000, 21000], "utilization": 80}, {"demand": 500}]}},
        {"run": {"for": 60000, "sample": 500}}])"));
    // std::get throws when the step holds another kind of action, so a wrongly parsed step fails
    // the test here. The steps keep the order of the text: the workload is 0 and the run is 1.
    const auto& workload = std::get<step::Workload>(scenario.steps[0].action);
    EXPECT_EQ(workload.domain, (sim::DomainRef{0, 1}));
    ASSERT_EQ(workload.segments.size(), 2u);
    EXPECT_EQ(workload.segments[0].milliseconds, 2000u);
    // A pair is a ramp from its first number to its second, and demand is divided by 1000: [1000,
    // 21000] runs from 1.0 to 21.0.
    EXPECT_DOUBLE_EQ(workload.segments[0].demandFrom, 1.0);
    EXPECT_DOUBLE_EQ(workload.segments[0].demandTo, 21.0);
    // Utilization stays a percentage. A single number instead of a pair still fills the end of the
    // ramp.
    EXPECT_EQ(workload.segments[0].utilizationTo, 80.0);
    // A segment without "for" has no end, which is why the loader takes one only in the last
    // place; the case for_ever_before_the_last holds the other side of this rule.
    EXPECT_FALSE(workload.segments[1].milliseconds.has_value());
    // A key that is left out stays empty, so no utilization given differs from a utilization of 0.
    EXPECT_FALSE(workload.segments[1].utilizationFrom.has_value());
    const auto& run = std::get<step::Run>(scenario.steps[1].action);
    // Step times stay whole milliseconds, while a sensor's time constant and the averaging window
    // are converted to seconds.
    EXPECT_EQ(run.milliseconds, 60000u);
    EXPECT_EQ(run.sampleMilliseconds, 500u);
}

// The model's further keys in its units: a sensor's lag, offset and noise, the noise's seed, the
// static power's doubling, f x V^2 with voltages, processors by what the work keeps busy, and power
// limit 0 held by a running average.
TEST(ThermalLoader, TheSensorsSiliconAndAveragingKeysInTheModelsUnits) {
    const auto scenario = LoadScenario(Scenario(R"({
        "seed": "0xFFFFFFFFFFFFFFFF",
        "nodes": [{"id": "die", "capacity": 7.5, "to_ambient": 2}],
        "sensors": [{"participant": "cpu", "node": "die", "time_constant": 20000, "offset": -15, "noise": 2.5}],
        "heat": [{"participant": "cpu", "domain": 1, "node": "die", "static": 800, "static_doubling": 250,
                  "static_at": 3232, "dynamic": "frequency_voltage", "voltages": [1050, null, 700],
                  "processors": "busy"}],
        "power_average": [{"participant": "cpu", "window": 28000}]})"));
    const sim::PlantDescription& plant = scenario.thermal->plant;
    // All 64 bits set is the largest seed, so this shows that the hexadecimal string is read at
    // full width, with no bit lost to a narrower or signed type.
    EXPECT_EQ(plant.seed, UINT64_MAX);
    ASSERT_EQ(plant.sensors.size(), 1u);
    // Time constants are written in milliseconds and held in seconds: 20000 becomes 20.
    EXPECT_DOUBLE_EQ(plant.sensors[0].timeConstant, 20.0);
    // An offset is a temperature difference in tenths of a kelvin and may be negative: -15 becomes
    // -1.5.
    EXPECT_DOUBLE_EQ(plant.sensors[0].offset, -1.5);
    // The noise takes fractions of a tenth, so 2.5 becomes 0.25 and must not be rounded to a whole
    // number on the way.
    EXPECT_DOUBLE_EQ(plant.sensors[0].noise, 0.25);
    ASSERT_EQ(plant.heat.size(), 1u);
    // The doubling is a temperature difference and "static_at" a temperature, yet both are divided
    // by ten: 250 becomes 25 K and 3232 becomes 323.2 K.
    EXPECT_DOUBLE_EQ(*plant.heat[0].staticDoubling, 25.0);
    EXPECT_DOUBLE_EQ(*plant.heat[0].staticReference, 323.2);
    EXPECT_EQ(plant.heat[0].dynamic, sim::DynamicScaling::FrequencyVoltage);
    ASSERT_EQ(plant.heat[0].voltages.size(), 3u);
    // Voltages are written in millivolts and held in volts, so 1050 becomes 1.05.
    EXPECT_DOUBLE_EQ(*plant.heat[0].voltages[0], 1.05);
    // A null keeps its place in the list as an empty entry. Were it dropped, the 700 after it
    // would move from index 2 to index 1 and belong to another entry.
    EXPECT_FALSE(plant.heat[0].voltages[1].has_value());
    EXPECT_DOUBLE_EQ(*plant.heat[0].voltages[2], 0.7);
    EXPECT_EQ(plant.heat[0].processors, sim::ProcessorScaling::Busy);
    ASSERT_EQ(plant.averages.size(), 1u);
    EXPECT_EQ(plant.averages[0].participant, 0u);
    EXPECT_DOUBLE_EQ(plant.averages[0].window, 28.0);
}

// Without the keys, the model is as it was: sensors read their node, static power is constant,
// dynamic power goes with frequency and processors online, limits cap each step.
TEST(ThermalLoader, WithoutTheKeysTheModelIsAsItWas) {
    // The plant is copied because the loaded scenario is a temporary that ends with this
    // statement; a reference reached through thermal-> would dangle.
    const sim::PlantDescription plant = LoadScenario(Scenario(kThermal)).thermal->plant;
    EXPECT_EQ(plant.seed, 0u);
    // Sensor 0 of kThermal gives no time constant, offset or noise, and differs() reports false
    // for such a sensor.
    EXPECT_FALSE(plant.sensors[0].differs());
    EXPECT_FALSE(plant.heat[0].staticDoubling.has_value());
    EXPECT_EQ(plant.heat[0].dynamic, sim::DynamicScaling::Frequency);
    EXPECT_TRUE(plant.heat[0].voltages.empty());
    EXPECT_EQ(plant.heat[0].processors, sim::ProcessorScaling::Online);
    EXPECT_TRUE(plant.averages.empty());
    EXPECT_EQ(plant.integrator, sim::ThermalIntegrator::Euler);
    // This scenario gives "power_average" without a window. The heat entry is needed too, since an
    // average over a participant that heats nothing is refused.
    const sim::PlantDescription averaged = LoadScenario(Scenario(
        R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}], "heat": [{"participant": "cpu", "node": "die"}],
            "power_average": [{"participant": "cpu"}]})")).thermal->plant;
    // The default is held in seconds, the same 28 that the other test gets from an explicit 28000.
    EXPECT_DOUBLE_EQ(averaged.averages[0].window, 28.0) << "the window when the power status names none";
}

// One faulty scenario and the path its refusal must name. "what" becomes part of the test's name,
// so it must be unique and made of letters, digits and underscores. "text" is a std::string
// because the cases build it by concatenation.
struct Refusal {
    const char* what;
    std::string text;
    const char* path;
};

// Loads the text and gives back the path of the ScenarioError. "(accepted)" cannot be mistaken for
// a path, as the paths expected here begin with "$". An exception of another type is not caught
// and fails the test.
std::string ErrorPath(const std::string& text) {
    try {
        LoadScenario(text);
    } catch (const ScenarioError& error) {
        return error.path();
    }
    return "(accepted)";
}

// The fixture holds no state; it only lets each Refusal run as a test of its own, so one failing
// case does not hide the others.
class ThermalRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ThermalRefusal, NamesThePath) { EXPECT_EQ(ErrorPath(GetParam().text), GetParam().path); }

// Left open on purpose: the closing brace is missing so that a case can append more keys, and a
// case that adds none must append "}" itself. The node's time constant of 5 x 1 = 5 s is far above
// the bound, so it causes no refusal by itself at the default step.
const std::string kOneNode = R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}])";

// A path ends at the key at fault, or at the whole entry when the fault lies in several values
// together: shares of 0.6 + 0.6 = 1.2 are refused at heat[1], where the sum passes 1. Without
// "step" the model step is 100 ms, so a run of 150 ms is one and a half steps and a sample of 250
// ms two and a half. A new case should have one fault only, or the path may come from another
// check. The lambda at the end names each test after "what".
INSTANTIATE_TEST_SUITE_P(
    Cases, ThermalRefusal,
    ::testing::Values(
        Refusal{"unknown_key", Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambiant": 1}]})"),
                "$.thermal.nodes[0].to_ambiant"},
        Refusal{"no_nodes", Scenario(R"({"nodes": []})"), "$.thermal.nodes"},
        Refusal{"zero_capacity", Scenario(R"({"nodes": [{"id": "die", "capacity": 0, "to_ambient": 1}]})"),
                "$.thermal.nodes[0].capacity"},
        Refusal{"node_twice", Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}, {"id": "die", "capacity": 5}]})"),
                "$.thermal.nodes[1].id"},
        Refusal{"link_to_itself", Scenario(kOneNode + R"(, "links": [{"nodes": ["die", "die"], "resistance": 1}]})"),
                "$.thermal.links[0].nodes"},
        Refusal{"unknown_participant", Scenario(kOneNode + R"(, "sensors": [{"participant": "gpu", "node": "die"}]})"),
                "$.thermal.sensors[0].participant"},
        Refusal{"no_such_domain", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "domain": 2, "node": "die"}]})"),
                "$.thermal.heat[0].domain"},
        Refusal{"read_twice", Scenario(kOneNode + R"(, "sensors": [{"participant": "cpu", "node": "die"}, {"participant": "cpu", "node": "die"}]})"),
                "$.thermal.sensors[1]"},
        Refusal{"shares_above_one", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "share": 0.6}, {"participant": "cpu", "node": "die", "share": 0.6}]})"),
                "$.thermal.heat[1]"},
        Refusal{"fan_without_active_control", Scenario(kOneNode + R"(, "fans": [{"participant": "cpu", "node": "die", "resistance_at_full": 0.5}]})"),
                "$.thermal.fans[0]"},
        Refusal{"fan_level_above_100", Scenario(kOneNode + R"(, "fans": [{"participant": "fan", "node": "die", "resistance_at_full": 0.5, "levels": [120]}]})"),
                "$.thermal.fans[0].levels[0]"},
        Refusal{"utilization_above_100", Scenario(kOneNode + "}", R"([{"workload": {"participant": "cpu", "segments": [{"utilization": 101}]}}])"),
                "$.steps[0].workload.segments[0].utilization"},
        Refusal{"for_ever_before_the_last", Scenario(kOneNode + "}", R"([{"workload": {"participant": "cpu", "segments": [{"demand": 1}, {"demand": 2}]}}])"),
                "$.steps[0].workload.segments[0]"},
        Refusal{"run_off_the_step", Scenario(kOneNode + "}", R"([{"run": {"for": 150}}])"), "$.steps[0].run.for"},
        Refusal{"sample_off_the_step", Scenario(kOneNode + "}", R"([{"run": {"for": 1000, "sample": 250}}])"),
                "$.steps[0].run.sample"},
        // Every number within its range, and time constants the model's step can integrate.
        Refusal{"time_constant_too_short", Scenario(R"({"nodes": [{"id": "die", "capacity": 1e-12, "to_ambient": 1}]})"),
                "$.thermal.nodes[0]"},
        Refusal{"time_constant_of_a_linked_node",
                Scenario(R"({"nodes": [{"id": "case", "capacity": 50, "to_ambient": 2}, {"id": "die", "capacity": 1e-300}],
                             "links": [{"nodes": ["die", "case"], "resistance": 0.5}]})"),
                "$.thermal.nodes[1]"},
        Refusal{"time_constant_with_the_fan_at_full",
                Scenario(kOneNode + R"(, "fans": [{"participant": "fan", "node": "die", "resistance_at_full": 1e-9}]})"),
                "$.thermal.nodes[0]"},
        Refusal{"time_constant_of_a_long_step",
                Scenario(R"({"step": 10000, "nodes": [{"id": "die", "capacity": 1e-3, "to_ambient": 1}]})"),
                "$.thermal.nodes[0]"},
        Refusal{"fans_below_zero",
                Scenario(kOneNode + R"(, "fans": [{"participant": "fan", "node": "die", "resistance_at_full": 10},
                                                  {"participant": "fan", "node": "die", "resistance_at_full": 10}]})"),
                "$.thermal.nodes[0]"},
        Refusal{"capacity_too_large", Scenario(R"({"nodes": [{"id": "die", "capacity": 1e10, "to_ambient": 1}]})"),
                "$.thermal.nodes[0].capacity"},
        Refusal{"resistance_too_small", Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1e-10}]})"),
                "$.thermal.nodes[0].to_ambient"},
        Refusal{"resistance_too_large", Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1e300}]})"),
                "$.thermal.nodes[0].to_ambient"},
        Refusal{"link_resistance_too_large",
                Scenario(R"({"nodes": [{"id": "die", "capacity": 5}, {"id": "case", "capacity": 50, "to_ambient": 2}],
                             "links": [{"nodes": ["die", "case"], "resistance": 1e10}]})"),
                "$.thermal.links[0].resistance"},
        Refusal{"fan_resistance_zero", Scenario(kOneNode + R"(, "fans": [{"participant": "fan", "node": "die", "resistance_at_full": 0}]})"),
                "$.thermal.fans[0].resistance_at_full"},
        Refusal{"negative_power", Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1, "power": -1}]})"),
                "$.thermal.nodes[0].power"},
        Refusal{"negative_static", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "static": -500}]})"),
                "$.thermal.heat[0].static"},
        Refusal{"negative_ambient", Scenario(R"({"ambient": -1, "nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}]})"),
                "$.thermal.ambient"},
        Refusal{"negative_temperature", Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1, "temperature": -2982}]})"),
                "$.thermal.nodes[0].temperature"},
        Refusal{"negative_step", Scenario(R"({"step": -100, "nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}]})"),
                "$.thermal.step"},
        Refusal{"fan_level_fraction_below_0", Scenario(kOneNode + R"(, "fans": [{"participant": "fan", "node": "die", "resistance_at_full": 0.5, "levels": [100, -0.5]}]})"),
                "$.thermal.fans[0].levels[1]"},
        Refusal{"demand_beyond_32_bits", Scenario(kOneNode + "}", R"([{"workload": {"participant": "cpu", "segments": [{"demand": 5e9}]}}])"),
                "$.steps[0].workload.segments[0].demand"},
        // Sensors, silicon and the running average.
        Refusal{"sensor_lag_the_step_cannot_integrate",
                Scenario(R"({"step": 10000, "nodes": [{"id": "die", "capacity": 50, "to_ambient": 1}],
                             "sensors": [{"participant": "cpu", "node": "die", "time_constant": 1}]})"),
                "$.thermal.sensors[0].time_constant"},
        Refusal{"sensor_lag_negative", Scenario(kOneNode + R"(, "sensors": [{"participant": "cpu", "node": "die", "time_constant": -1}]})"),
                "$.thermal.sensors[0].time_constant"},
        Refusal{"sensor_offset_beyond_100_K", Scenario(kOneNode + R"(, "sensors": [{"participant": "cpu", "node": "die", "offset": -1001}]})"),
                "$.thermal.sensors[0].offset"},
        Refusal{"sensor_offset_not_finite", Scenario(kOneNode + R"(, "sensors": [{"participant": "cpu", "node": "die", "offset": 1e400}]})"),
                "$.thermal.sensors[0].offset"},
        Refusal{"sensor_noise_negative", Scenario(kOneNode + R"(, "sensors": [{"participant": "cpu", "node": "die", "noise": -0.5}]})"),
                "$.thermal.sensors[0].noise"},
        Refusal{"seed_negative", Scenario(R"({"seed": -1, "nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}]})"), "$.thermal.seed"},
        Refusal{"static_doubling_zero", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "static_doubling": 0}]})"),
                "$.thermal.heat[0].static_doubling"},
        Refusal{"static_at_without_doubling", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "static_at": 3232}]})"),
                "$.thermal.heat[0].static_at"},
        Refusal{"static_at_zero", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "static_doubling": 100, "static_at": 0}]})"),
                "$.thermal.heat[0].static_at"},
        Refusal{"dynamic_unknown", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "dynamic": "voltage"}]})"),
                "$.thermal.heat[0].dynamic"},
        Refusal{"voltages_without_frequency_voltage", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "voltages": [900]}]})"),
                "$.thermal.heat[0].voltages"},
        Refusal{"voltage_zero", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "dynamic": "frequency_voltage", "voltages": [900, 0]}]})"),
                "$.thermal.heat[0].voltages[1]"},
        Refusal{"processors_unknown", Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die", "processors": "all"}]})"),
                "$.thermal.heat[0].processors"},
        Refusal{"one_domain_two_scalings",
                Scenario(R"({"nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}, {"id": "case", "capacity": 50, "to_ambient": 2}],
                             "heat": [{"participant": "cpu", "domain": 1, "node": "die", "share": 0.5, "processors": "busy"},
                                      {"participant": "cpu", "domain": 1, "node": "case", "share": 0.5}]})"),
                "$.thermal.heat[1]"},
        Refusal{"average_of_an_unknown_participant", Scenario(kOneNode + R"(, "power_average": [{"participant": "gpu"}]})"),
                "$.thermal.power_average[0].participant"},
        Refusal{"average_of_a_participant_that_heats_nothing", Scenario(kOneNode + R"(, "power_average": [{"participant": "fan"}]})"),
                "$.thermal.power_average[0].participant"},
        Refusal{"average_twice",
                Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die"}],
                                      "power_average": [{"participant": "cpu"}, {"participant": "cpu"}]})"),
                "$.thermal.power_average[1].participant"},
        Refusal{"average_window_below_the_step",
                Scenario(kOneNode + R"(, "heat": [{"participant": "cpu", "node": "die"}], "power_average": [{"participant": "cpu", "window": 50}]})"),
                "$.thermal.power_average[0].window"},
        Refusal{"unknown_integrator", Scenario(R"({"integrator": "rk4", "nodes": [{"id": "die", "capacity": 5, "to_ambient": 1}]})"),
                "$.thermal.integrator"},
        Refusal{"ramp_to_a_negative_demand", Scenario(kOneNode + "}", R"([{"workload": {"participant": "cpu", "segments": [{"for": 10, "demand": [0, -1]}]}}])"),
                "$.steps[0].workload.segments[0].demand[1]"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.what); });

// The refusal of a time constant says what the step allows; the bound keeps every network the
// model integrated before as it was.
TEST(ThermalLoader, ATimeConstantTooShortForTheStepSaysTheShortestAllowed) {
    // Stays empty when the loader accepts the scenario, so the expectations below fail instead of
    // passing unnoticed.
    std::string message;
    try {
        LoadScenario(Scenario(R"({"nodes": [{"id": "die", "capacity": 1e-12, "to_ambient": 1}]})"));
    } catch (const ScenarioError& error) {
        message = error.what();
    }
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the path and the node's id.
    EXPECT_EQ(message.rfind("$.thermal.nodes[0]: node \"die\": its time constant", 0), 0u) << message;
    // Capacity times resistance gives 1e-12 x 1 s. The bound follows from the step: 100 ms in
    // 10000 sub-steps is 10 us each, and the shortest time constant allowed is four of these,
    // 4e-05 s.
    EXPECT_NE(message.find("is 1e-12 s; the model step of 100 ms allows at least 4e-05 s"), std::string::npos) << message;
    EXPECT_NE(message.find("at most 10000 sub-steps"), std::string::npos) << message;
    // 5e-5 x 1 is 50 us, just above the 40 us bound.
    EXPECT_EQ(ErrorPath(Scenario(R"({"nodes": [{"id": "die", "capacity": 5e-5, "to_ambient": 1}]})")), "(accepted)");
    // The bound shrinks with the step: 40 us at 100 ms becomes 0.4 us at 1 ms, and this node has 1
    // us.
    EXPECT_EQ(ErrorPath(Scenario(R"({"step": 1, "nodes": [{"id": "die", "capacity": 1e-6, "to_ambient": 1}]})")), "(accepted)")
        << "a 1 ms step allows 0.4 us";
    // 1e9 is accepted for both values, while the refusal cases show that a capacity of 1e10 is too
    // large. A very long time constant is no reason to refuse.
    EXPECT_EQ(ErrorPath(Scenario(R"({"nodes": [{"id": "die", "capacity": 1e9, "to_ambient": 1e9}]})")), "(accepted)");
    // The counterpart of the case fans_below_zero: one fan of resistance 10 on a node whose own
    // path is 1 passes, and a second one like it is refused.
    EXPECT_EQ(ErrorPath(Scenario(kOneNode + R"(, "fans": [{"participant": "fan", "node": "die", "resistance_at_full": 10}]})")),
              "(accepted)")
        << "one fan that cools worse than the node's own path";
    EXPECT_EQ(ErrorPath(Scenario(kThermal)), "(accepted)");
}

// "integrator": "exact" steps the network exactly: its bound on time constants (1e6 of them a
// step) replaces Euler's, both for nodes and for sensors' lags, and says so when it refuses.
TEST(ThermalLoader, TheExactIntegratorHasItsOwnBound) {
    // Without its braces, so the same node can go into both scenarios below and the integrator key
    // is all that differs. Its time constant is 1 us.
    const std::string die = R"("nodes": [{"id": "die", "capacity": 1e-6, "to_ambient": 1}])";
    // The exact bound at the default step is 100 ms / 1e6 = 0.1 us, so 1 us passes here, while the
    // next check refuses the same node under Euler.
    EXPECT_EQ(LoadScenario(Scenario(R"({"integrator": "exact", )" + die + "}")).thermal->plant.integrator,
              sim::ThermalIntegrator::Exact);
    EXPECT_EQ(ErrorPath(Scenario("{" + die + "}")), "$.thermal.nodes[0]") << "Euler needs at least 40 us";
    std::string message;
    try {
        // The node has 1e-8 x 1 s, a tenth of the 1e-07 s that the exact step allows, so even this
        // integrator refuses it.
        LoadScenario(Scenario(R"({"integrator": "exact", "nodes": [{"id": "die", "capacity": 1e-8, "to_ambient": 1}]})"));
    } catch (const ScenarioError& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("is 1e-08 s; the model step of 100 ms allows at least 1e-07 s (the exact step spans at most "
                           "1e+06 time constants)"),
              std::string::npos)
        << message;
    // Starts with a comma and closes the section, to follow an open node list such as kOneNode.
    // The lag is 1 ms.
    const std::string lag = R"(, "sensors": [{"participant": "cpu", "node": "die", "time_constant": 1}]})";
    // substr(1) drops the opening brace of kOneNode so that other keys can come before the nodes.
    // A step of 10 s divided by 1e6 allows 10 us, well below the 1 ms lag.
    EXPECT_EQ(ErrorPath(Scenario(R"({"integrator": "exact", "step": 10000, )" + kOneNode.substr(1) + lag)), "(accepted)");
    // Under Euler a 10 s step allows 4 ms, a hundred times the 40 us of a 100 ms step, so the 1 ms
    // lag is refused. The node's own 5 s passes, which is why the path names the sensor.
    EXPECT_EQ(ErrorPath(Scenario(R"({"step": 10000, )" + kOneNode.substr(1) + lag)), "$.thermal.sensors[0].time_constant");
}

}  // namespace
}  // namespace plyra::tools
