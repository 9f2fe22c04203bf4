// plyra fit: a trace the model made is fitted back to its parameters, noisy data within a looser
// tolerance, and a CSV that does not match the scenario is refused with what does not match.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/noise.h"
#include "sim/thermal_network.h"
#include "tools/fit/fit.h"
#include "tools/report/samples.h"
#include "tools/scenario/scenario.h"

namespace plyra::tools {
namespace {

// The platform the data come from: a die (8 J/K) on a case (150 J/K, 2.5 K/W to ambient) through
// 0.35 K/W, the CPU domain heating the die, a fan on the case (0.9 K/W at full speed).
constexpr double kDie = 8, kCase = 150, kCaseToAir = 2.5, kLink = 0.35, kFanAtFull = 0.9;

std::string ScenarioText(double die, double caseCapacity, double toAir, double link, double fan) {
    return R"({"participants": [
        {"id": "cpu", "domains": [{"type": 9, "temperature": 3000}, {"type": 0}]},
        {"id": "fan", "domains": [{"type": 4, "capabilities": ["active"], "active_status": [0, 0]}]}],
      "thermal": {"ambient": 2982,
        "nodes": [{"id": "die", "capacity": )" + std::to_string(die) + R"(},
                  {"id": "case", "capacity": )" + std::to_string(caseCapacity) + R"(, "to_ambient": )" +
           std::to_string(toAir) + R"(}],
        "links": [{"nodes": ["die", "case"], "resistance": )" + std::to_string(link) + R"(}],
        "sensors": [{"participant": "cpu", "node": "die"}],
        "heat": [{"participant": "cpu", "domain": 1, "node": "die"}],
        "fans": [{"participant": "fan", "node": "case", "resistance_at_full": )" + std::to_string(fan) + R"(}]},
      "steps": []})";
}

// Twenty minutes of the model in its steps of 100 ms, sampled at each, as plyra report --csv
// writes it: bursts of 5 to 25 W, the fan at 0, 40 or 100 %. With `noise` K of the seeded Gaussian
// noise on every temperature before it is rounded to a tenth.
std::string ModelCsv(double noise = 0, uint64_t seed = 0) {
    sim::ThermalNodeSpec die;
    die.id = "die";
    die.capacity = kDie;
    sim::ThermalNodeSpec shell;
    shell.id = "case";
    shell.capacity = kCase;
    shell.toAmbient = kCaseToAir;
    sim::ThermalNetwork network(298.2, {die, shell}, {{0, 1, kLink}});
    sim::NoiseGenerator generator(seed);
    auto celsius = [&](double kelvin) {
        return CelsiusText(sim::TenthsKelvin(kelvin + (noise > 0 ? noise * generator.gaussian() : 0)));
    };
    std::ostringstream csv;
    csv << "time (ms),node die (degC),node case (degC),cpu[1] power (mW),fan[0] fan speed (%)\r\n";
    csv << "0," << celsius(network.temperature(0)) << "," << celsius(network.temperature(1)) << ",0,0\r\n";
    for (int s = 1; s <= 12000; ++s) {
        const int mw = 5000 + 5000 * ((s / 450) % 5);
        const int speed = (s / 1300) % 3 == 0 ? 0 : (s / 1300) % 3 == 1 ? 40 : 100;
        const double extra = speed / 100.0 * (1 / kFanAtFull - 1 / kCaseToAir);
        network.step(0.1, {mw / 1000.0, 0}, {0, extra});
        csv << s * 100 << "," << celsius(network.temperature(0)) << "," << celsius(network.temperature(1)) << "," << mw
            << "," << speed << "\r\n";
    }
    return csv.str();
}

FitResult FitCsv(const std::string& csv, const std::string& scenarioText, const ColumnMap& map = {}) {
    const Scenario scenario = LoadScenario(scenarioText);
    std::istringstream in(csv);
    return FitNetwork(scenario.thermal->plant, ReadMeasurements(in, scenario.thermal->plant, scenario.participants, map));
}

// From guesses 30 % to 2x off, the fit finds the model's parameters within 1 % (the temperatures
// are rounded to tenths of a kelvin: the residuals are that rounding, 0.1 / sqrt(12) K), each
// within its uncertainty's few standard deviations.
TEST(Fit, RecoversTheParametersOfATraceTheModelMade) {
    const FitResult result = FitCsv(ModelCsv(), ScenarioText(12, 100, 4, 0.25, 1.5));
    ASSERT_TRUE(result.converged) << result.termination;
    const double truth[] = {kDie, kCase, kCaseToAir, kLink, kFanAtFull};
    const char* const paths[] = {"$.thermal.nodes[0].capacity", "$.thermal.nodes[1].capacity",
                                 "$.thermal.nodes[1].to_ambient", "$.thermal.links[0].resistance",
                                 "$.thermal.fans[0].resistance_at_full"};
    ASSERT_EQ(result.parameters.size(), 5u);
    for (size_t p = 0; p < 5; ++p) {
        const FitParameter& parameter = result.parameters[p];
        EXPECT_EQ(parameter.path, paths[p]);
        EXPECT_NEAR(parameter.value / truth[p], 1, 0.01) << parameter.path;
        ASSERT_TRUE(parameter.uncertainty.has_value()) << parameter.path;
        EXPECT_GT(*parameter.uncertainty, 0) << parameter.path;
    }
    ASSERT_EQ(result.residualRms.size(), 2u);
    for (const auto& [node, rms] : result.residualRms) {
        EXPECT_NEAR(rms, 0.1 / std::sqrt(12.0), 0.01) << node;
    }
    EXPECT_EQ(result.rows, 12001u);
}

// 0.5 K of noise on every reading: the parameters within 3 %, the residual the noise, and the
// uncertainties grown with it.
TEST(Fit, FitsNoisyData) {
    const FitResult clean = FitCsv(ModelCsv(), ScenarioText(12, 100, 4, 0.25, 1.5));
    const FitResult noisy = FitCsv(ModelCsv(0.5, 7), ScenarioText(12, 100, 4, 0.25, 1.5));
    ASSERT_TRUE(noisy.converged) << noisy.termination;
    const double truth[] = {kDie, kCase, kCaseToAir, kLink, kFanAtFull};
    for (size_t p = 0; p < 5; ++p) {
        EXPECT_NEAR(noisy.parameters[p].value / truth[p], 1, 0.03) << noisy.parameters[p].path;
        EXPECT_GT(*noisy.parameters[p].uncertainty, *clean.parameters[p].uncertainty) << noisy.parameters[p].path;
        EXPECT_LT(std::fabs(noisy.parameters[p].value - truth[p]), 5 * *noisy.parameters[p].uncertainty)
            << noisy.parameters[p].path;
    }
    for (const auto& [node, rms] : noisy.residualRms) {
        EXPECT_NEAR(rms, 0.5, 0.03) << node;
    }
}

// The fitted numbers go where the scenario had them; the rest of the section stays as written.
TEST(Fit, WritesTheFittedSection) {
    const FitResult result = FitCsv(ModelCsv(), ScenarioText(12, 100, 4, 0.25, 1.5));
    const Json thermal = Json::parse(ScenarioText(12, 100, 4, 0.25, 1.5))["thermal"];
    const Json fitted = FittedSection(thermal, result);
    EXPECT_EQ(fitted["nodes"][0]["capacity"].get<double>(), result.parameters[0].value);
    EXPECT_EQ(fitted["nodes"][1]["to_ambient"].get<double>(), result.parameters[2].value);
    EXPECT_EQ(fitted["fans"][0]["resistance_at_full"].get<double>(), result.parameters[4].value);
    EXPECT_EQ(fitted["sensors"], thermal["sensors"]);
    const Json account = FitAccount(result);
    EXPECT_TRUE(account["converged"].get<bool>());
    EXPECT_TRUE(account["residual_rms_k"].contains("case"));
    EXPECT_EQ(account["parameters"][3]["path"], "$.thermal.links[0].resistance");
}

struct CsvRefusal {
    const char* name;
    std::string csv;
    ColumnMap map;
    std::vector<std::string> said;  // each in the message
};

class FitRefusal : public ::testing::TestWithParam<CsvRefusal> {};

TEST_P(FitRefusal, SaysWhatDoesNotMatch) {
    const Scenario scenario = LoadScenario(ScenarioText(kDie, kCase, kCaseToAir, kLink, kFanAtFull));
    std::istringstream in(GetParam().csv);
    try {
        ReadMeasurements(in, scenario.thermal->plant, scenario.participants, GetParam().map);
        FAIL() << "accepted";
    } catch (const FitError& error) {
        for (const std::string& part : GetParam().said) {
            EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
        }
    }
}

const std::string kHeader = "time (ms),node die (degC),node case (degC),cpu[1] power (mW),fan[0] fan speed (%)\n";
const std::string kRows = "0,25.0,25.0,0,0\n100,25.1,25.0,5000,0\n200,25.2,25.0,5000,0\n";

ColumnMap Logger() {
    ColumnMap map;
    map.time = "t";
    map.temperatures = {{"die", "T_die"}};
    map.powers = {{"die", "P"}};
    map.fans = {{"fan[0]", "fan"}};
    return map;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitRefusal,
    ::testing::Values(
        CsvRefusal{"node_the_scenario_lacks_and_node_without_column",
                   "time (ms),node die (degC),node gpu (degC),cpu[1] power (mW),fan[0] fan speed (%)\n" + kRows,
                   {},
                   {"column 3 \"node gpu (degC)\" is of node \"gpu\", which the scenario does not have",
                    "node \"case\" of the scenario has no column \"node case (degC)\""}},
        CsvRefusal{"heating_domain_without_power",
                   "time (ms),node die (degC),node case (degC),fan[0] fan speed (%)\n0,25.0,25.0,0\n",
                   {},
                   {"domain cpu[1] heats node \"die\" but has no column \"cpu[1] power (mW)\""}},
        CsvRefusal{"fan_without_speed", "time (ms),node die (degC),node case (degC),cpu[1] power (mW)\n0,25,25,0\n", {},
                   {"fan fan[0] has no column \"fan[0] fan speed (%)\""}},
        CsvRefusal{"logger_names_an_unknown_node", "t,T_die,P,fan\n0,25,0,0\n",
                   [] {
                       ColumnMap map = Logger();
                       map.temperatures.emplace_back("gpu", "T_die");
                       return map;
                   }(),
                   {"--temperature names node \"gpu\", which the scenario does not have"}},
        CsvRefusal{"logger_column_missing", "t,T_die,fan\n0,25,0\n", Logger(), {"node \"die\"'s power has no column \"P\""}},
        CsvRefusal{"not_finite", kHeader + "0,25.0,25.0,0,0\n100,nan,25.0,5000,0\n200,25.2,25.0,5000,0\n", {},
                   {"line 3, column 2 \"node die (degC)\": \"nan\" is not a finite number"}},
        CsvRefusal{"not_a_number", kHeader + "0,25.0,25.0,0,0\n100,25.1,warm,5000,0\n", {},
                   {"line 3, column 3 \"node case (degC)\": \"warm\" is not a number"}},
        CsvRefusal{"empty_cell", kHeader + "0,25.0,,0,0\n", {}, {"line 2, column 3 \"node case (degC)\": no value"}},
        CsvRefusal{"too_short", kHeader + "0,25.0,25.0,0,0\n100,25.1,25.0,5000,0\n", {},
                   {"2 row(s) of data; a fit needs at least 3"}},
        CsvRefusal{"time_goes_back", kHeader + "0,25.0,25.0,0,0\n100,25.1,25.0,5000,0\n100,25.2,25.0,5000,0\n", {},
                   {"line 4: the time 100 ms does not come after the row before's"}},
        CsvRefusal{"quote_left_open", kHeader + "0,\"25.0,25.0,0,0\n", {}, {"line 2: a quoted cell is not closed"}},
        CsvRefusal{"fan_speed_out_of_range", kHeader + "0,25.0,25.0,0,140\n", {}, {"a fan speed from 0 to 100 percent"}}),
    [](const ::testing::TestParamInfo<CsvRefusal>& param) { return std::string(param.param.name); });

// Fewer measured temperatures than parameters cannot be fitted.
TEST(Fit, RefusesFewerReadingsThanParameters) {
    ColumnMap map = Logger();
    const std::string csv = "t,T_die,P,fan\n0,25,0,0\n100,25.1,5000,0\n200,25.2,5000,0\n";
    EXPECT_THROW(FitCsv(csv, ScenarioText(kDie, kCase, kCaseToAir, kLink, kFanAtFull), map), FitError);
}

// A logger's CSV: quoted headers, columns in any order, only the die measured.
TEST(Fit, ReadsALoggersColumns) {
    const Scenario scenario = LoadScenario(ScenarioText(kDie, kCase, kCaseToAir, kLink, kFanAtFull));
    std::istringstream in("\"fan, %\",t,P,T_die\r\n0,0,0,25.0\r\n40,1000,5000,25.5\r\n40,2000,5000,26.0\r\n");
    ColumnMap map = Logger();
    map.fans = {{"fan[0]", "fan, %"}};
    const Measurements measured = ReadMeasurements(in, scenario.thermal->plant, scenario.participants, map);
    ASSERT_EQ(measured.seconds.size(), 3u);
    EXPECT_DOUBLE_EQ(measured.seconds[2], 2.0);
    ASSERT_TRUE(measured.temperatures[0].has_value());
    EXPECT_FALSE(measured.temperatures[1].has_value());
    EXPECT_DOUBLE_EQ((*measured.temperatures[0])[1], 25.5 + 273.2);
    EXPECT_DOUBLE_EQ(measured.heat[1][0], 5.0);
    EXPECT_DOUBLE_EQ(measured.fanSpeeds[2][0], 40);
}

// The subcommand's statuses: 0 with the section and the scenario written (and the scenario one
// plyra run loads), 2 for a CSV that does not match, 1 when the fit does not converge within its
// iterations (nothing written), 3 when the output cannot be written.
TEST(Fit, RunFitStatuses) {
    const std::string dir = ::testing::TempDir();
    const std::string csv = dir + "fit_measured.csv";
    const std::string scenario = dir + "fit_guess.json";
    std::ofstream(csv, std::ios::binary) << ModelCsv();
    std::ofstream(scenario, std::ios::binary) << ScenarioText(12, 100, 4, 0.25, 1.5);
    FitOptions options;
    options.measured = csv;
    options.scenario = scenario;
    options.output = dir + "fit_out.json";
    options.scenarioOutput = dir + "fit_scenario.json";
    std::remove(options.output.c_str());
    std::ostringstream err;
    ASSERT_EQ(RunFit(options, err), 0) << err.str();
    std::ifstream written(options.output);
    const Json out = Json::parse(written);
    EXPECT_TRUE(out["fit"]["converged"].get<bool>());
    EXPECT_NEAR(out["thermal"]["links"][0]["resistance"].get<double>(), kLink, 0.01 * kLink);
    EXPECT_NEAR(LoadScenarioFile(options.scenarioOutput).thermal->plant.nodes[1].capacity, kCase, 0.01 * kCase);

    FitOptions once = options;
    once.iterations = 1;
    std::remove(options.output.c_str());
    EXPECT_EQ(RunFit(once, err), 1);
    EXPECT_NE(err.str().find("did not converge after 1 iterations"), std::string::npos) << err.str();
    EXPECT_FALSE(std::ifstream(options.output).good()) << "nothing written";

    FitOptions mismatched = options;
    mismatched.measured = dir + "fit_mismatched.csv";
    std::ofstream(mismatched.measured, std::ios::binary) << "time (ms),node die (degC)\n0,25\n";
    EXPECT_EQ(RunFit(mismatched, err), 2);
    EXPECT_NE(err.str().find("node \"case\" of the scenario has no column"), std::string::npos) << err.str();

    FitOptions full = options;
    full.output = "/dev/full";
    full.scenarioOutput.clear();
    EXPECT_EQ(RunFit(full, err), 3);
}

}  // namespace
}  // namespace plyra::tools
