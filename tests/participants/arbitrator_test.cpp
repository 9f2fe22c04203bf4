// Every arbitration rule as a table: each case is a sequence of requests with the combination
// and the changed flag expected after each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "participants/arbitrator.h"
#include "tests/machine_fixture.h"

namespace plyra::testing {
namespace {

// Short for the value meaning "none", which in the tables is both a request that withdraws a
// policy's wish and a result when no wish is left.
constexpr uint32_t N = kNone;

// Selects the arbitrator call for a step, and with it how the step's input and expected output
// words are packed.
enum class Op { Thresholds, Power, Performance, Active, Core, ConfigTdp };

// One request and what must come back. For a request that is refused only the status is compared,
// so such steps give false and an empty list as fillers.
struct Step {
    Op op;
    uint32_t policy;
    // Thresholds: temperature, then (kind, temperature) pairs. Power: (index, limit, second)
    // triples. Performance, Active, ConfigTdp: the value. Core: count, mode.
    std::vector<uint32_t> in;
    NTSTATUS status;
    bool changed;
    // Thresholds: lower, upper. Power: the out entries' triples. Others: the combination (core: both words).
    std::vector<uint32_t> out;
};

// The steps share one arbitrator and build on each other: a request stays in force for its policy
// until that policy replaces it. Changing the order of the steps therefore changes the expected
// results.
struct ArbitrationCase {
    const char* name;
    uint32_t fineGrained;
    std::vector<Step> steps;
};

class ArbitrationTest : public MachineTest, public ::testing::WithParamInterface<ArbitrationCase> {};

// Packs each step's words into the buffer its call expects, makes the call, and brings the results
// into one list, so that a single comparison at the end of the loop serves all kinds of request.
TEST_P(ArbitrationTest, Combines) {
    const ArbitrationCase& c = GetParam();
    Arbitrator* arbitrator = nullptr;
    ASSERT_EQ(ArbitratorCreate(&arbitrator, c.fineGrained), STATUS_SUCCESS);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        // Starts as the opposite of what is expected, so a successful call that forgets to write
        // the flag fails the test.
        bool changed = !step.changed;
        std::vector<uint32_t> out;
        NTSTATUS status = STATUS_SUCCESS;
        switch (step.op) {
        case Op::Thresholds: {
            // The buffer begins with its size in bytes, a none word and the number of pairs. The
            // input {3100, 0, 3000, 1, 3200} has (5 - 1) / 2 = 2 pairs. The temperature is left
            // out here, as it goes in as an argument.
            std::vector<uint32_t> set = {0, N, static_cast<uint32_t>((step.in.size() - 1) / 2)};
            set.insert(set.end(), step.in.begin() + 1, step.in.end());
            // Filled in last, when the length is known: three header words and two pairs make 7
            // words, or 28 bytes.
            set[0] = static_cast<uint32_t>(set.size() * 4);
            uint32_t lower = 0;
            uint32_t upper = 0;
            // The highest lower and the lowest upper threshold win. With 3000 to 3200 from policy
            // 0 and 3050 to 3150 from policy 1, the result at 3100 is 3050 to 3150. At 3160 the
            // upper 3150 has been passed, so 3200 takes over.
            status = ArbitratorThresholds(arbitrator, step.policy, step.in[0], set.data(), &changed, &lower, &upper);
            out = {lower, upper};
            break;
        }
        case Op::Power: {
            // The header is the size in bytes and the number of triples. One triple makes 5 words,
            // so the size becomes 20.
            std::vector<uint32_t> request = {0, static_cast<uint32_t>(step.in.size() / 3)};
            request.insert(request.end(), step.in.begin(), step.in.end());
            request[0] = static_cast<uint32_t>(request.size() * 4);
            // The filler makes a word that the call leaves unwritten stand out in the comparison,
            // where a zero could pass for a real index or value.
            std::vector<uint32_t> combined(request.size(), 0xA5A5A5A5);
            // The lowest limit per index wins: 15000 and 10000 give 10000, and when the second
            // policy asks for none, 15000 returns. The third words combine likewise, 7 and 5
            // giving 5. Results follow the order of the request, so one naming index 1 before 0 is
            // answered in that order.
            status = ArbitratorPowerLimits(arbitrator, step.policy, request.data(), combined.data(), &changed);
            // A refused request gives no combination to read, so the list stays empty.
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(combined[1], request[1]) << "out count";
                out.assign(combined.begin() + 2, combined.end());
            }
            break;
        }
        case Op::Performance: {
            uint32_t combined = 0;
            // The highest index wins, and none does not count: 2, none and 5 give 5. When every
            // policy has asked for none the result is 0, not none.
            status = ArbitratorPerformance(arbitrator, step.policy, step.in[0], &changed, &combined);
            out = {combined};
            break;
        }
        case Op::Active: {
            uint32_t combined = 0;
            uint32_t fineGrained = 0;
            // The mode given at creation turns the rule around. Table indexes combine to the
            // lowest, so 3 and 1 give 1, and no wish at all gives none. Percentages combine to the
            // highest, so 30 and 70 give 70, and no wish gives 0.
            status = ArbitratorActiveControl(arbitrator, step.policy, step.in[0], &changed, &combined, &fineGrained);
            // The mode must come back exactly as it was given at creation, since the caller needs
            // it to tell an index from a percentage.
            EXPECT_EQ(fineGrained, c.fineGrained);
            out = {combined};
            break;
        }
        case Op::Core: {
            const CoreControlRequest request = {step.in[0], step.in[1]};
            CoreControlRequest combined = {};
            // The fewest cores win, and on a tie the lowest policy number decides the mode: {4, 0}
            // from policy 5 and {4, 1} from policy 2 give {4, 1}. When all counts are none the
            // mode is 0, even if the last request carried mode 9.
            status = ArbitratorCoreControl(arbitrator, step.policy, &request, &changed, &combined);
            out = {combined.activeCount, combined.mode};
            break;
        }
        case Op::ConfigTdp: {
            uint32_t combined = 0;
            // The highest index wins, as for performance, but with no wish left the result is none
            // where performance gives 0.
            status = ArbitratorConfigTdp(arbitrator, step.policy, step.in[0], &changed, &combined);
            out = {combined};
            break;
        }
        }
        EXPECT_EQ(status, step.status);
        // After a refusal the outputs mean nothing and are not looked at.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(changed, step.changed);
            EXPECT_EQ(out, step.out);
        }
    }
    // Reached after a failed step too, because the checks in the loop record a failure without
    // leaving the test.
    ArbitratorDestroy(arbitrator);
}

const NTSTATUS OK = STATUS_SUCCESS;
// The status for a malformed request, such as a repeated or unknown kind or index. A policy number
// out of range has a status of its own.
const NTSTATUS REFUSED = STATUS_UNSUCCESSFUL;

INSTANTIATE_TEST_SUITE_P(
    Rules, ArbitrationTest,
    ::testing::Values(
        ArbitrationCase{"ThresholdsTightestWindow", 0,
                        {{Op::Thresholds, 0, {3100, 0, 3000, 1, 3200}, OK, true, {3000, 3200}},
                         {Op::Thresholds, 1, {3100, 0, 3050, 1, 3150}, OK, true, {3050, 3150}},
                         // At 3160 policy 1's upper lies below the temperature and no longer counts.
                         {Op::Thresholds, 1, {3160, 0, 3050, 1, 3150}, OK, true, {3050, 3200}},
                         // A kind not named keeps the policy's earlier value.
                         {Op::Thresholds, 0, {3160, 0, 3100}, OK, true, {3100, 3200}},
                         {Op::Thresholds, 0, {3160, 0, 3100}, OK, false, {3100, 3200}}}},
        // An upper request at the temperature would never be reported by the driver (it reports a
        // rise through the upper threshold): the combined upper is the smallest strictly above,
        // none when there is none. A lower request at the temperature counts: the next fall is
        // reported.
        ArbitrationCase{"ThresholdsAtTheTemperature", 0,
                        {{Op::Thresholds, 0, {3632, 1, 3632}, OK, false, {N, N}},
                         {Op::Thresholds, 1, {3632, 1, 3732}, OK, true, {N, 3732}},
                         {Op::Thresholds, 1, {3600, 1, 3732}, OK, true, {N, 3632}},
                         {Op::Thresholds, 2, {3632, 0, 3632}, OK, true, {3632, 3732}},
                         {Op::Thresholds, 2, {3733, 0, 3632}, OK, true, {3632, N}}}},
        ArbitrationCase{"ThresholdsAllNone", 0,
                        {{Op::Thresholds, 0, {3100, 0, N, 1, N}, OK, false, {N, N}},
                         {Op::Thresholds, 0, {3100, 1, 3200}, OK, true, {N, 3200}},
                         {Op::Thresholds, 0, {3100, 1, N}, OK, true, {N, N}}}},
        ArbitrationCase{"ThresholdsRefused", 0,
                        {{Op::Thresholds, 0, {3100, 0, 3000, 1, 3200, 1, 3300}, REFUSED, false, {}},
                         {Op::Thresholds, 0, {3100, 2, 3000}, REFUSED, false, {}},
                         // Nothing was stored by the refused requests.
                         {Op::Thresholds, 1, {3100, 1, N}, OK, false, {N, N}}}},
        ArbitrationCase{"PowerLowestLimitWins", 0,
                        {{Op::Power, 0, {0, 15000, N}, OK, true, {0, 15000, N}},
                         {Op::Power, 1, {0, 10000, N}, OK, true, {0, 10000, N}},
                         {Op::Power, 1, {0, N, N}, OK, true, {0, 15000, N}},
                         {Op::Power, 1, {0, N, N}, OK, false, {0, 15000, N}},
                         // Only the named index is recombined; the other keeps its value.
                         {Op::Power, 2, {1, 25000, 7}, OK, true, {1, 25000, 7}},
                         {Op::Power, 3, {1, 30000, 5, 0, 20000, N}, OK, true, {1, 25000, 5, 0, 15000, N}}}},
        ArbitrationCase{"PowerRefused", 0,
                        {{Op::Power, 0, {0, 1, N, 1, 1, N, 0, 1, N}, REFUSED, false, {}},
                         {Op::Power, 0, {2, 1000, N}, REFUSED, false, {}},
                         {Op::Power, 0, {0, N, N}, OK, false, {0, N, N}}}},
        ArbitrationCase{"PerformanceHighestIndex", 0,
                        {{Op::Performance, 0, {2}, OK, true, {2}},
                         {Op::Performance, 1, {N}, OK, false, {2}},
                         {Op::Performance, 2, {5}, OK, true, {5}},
                         {Op::Performance, 2, {N}, OK, true, {2}},
                         {Op::Performance, 0, {N}, OK, true, {0}}}},
        ArbitrationCase{"ActiveTableLowestIndex", 0,
                        {{Op::Active, 0, {3}, OK, true, {3}},
                         {Op::Active, 1, {1}, OK, true, {1}},
                         {Op::Active, 1, {N}, OK, true, {3}},
                         {Op::Active, 0, {N}, OK, true, {N}}}},
        ArbitrationCase{"ActiveFineGrainedHighestPercent", 1,
                        {{Op::Active, 0, {30}, OK, true, {30}},
                         {Op::Active, 1, {70}, OK, true, {70}},
                         {Op::Active, 1, {N}, OK, true, {30}},
                         {Op::Active, 0, {N}, OK, true, {0}}}},
        ArbitrationCase{"CoreFewestCountsLowestPolicyOnTie", 0,
                        {{Op::Core, 5, {4, 0}, OK, true, {4, 0}},
                         {Op::Core, 2, {4, 1}, OK, true, {4, 1}},
                         {Op::Core, 7, {2, 3}, OK, true, {2, 3}},
                         {Op::Core, 7, {N, 3}, OK, true, {4, 1}},
                         {Op::Core, 2, {N, 0}, OK, true, {4, 0}},
                         {Op::Core, 5, {N, 9}, OK, true, {N, 0}}}},
        ArbitrationCase{"ConfigTdpHighestIndex", 0,
                        {{Op::ConfigTdp, 0, {N}, OK, false, {N}},
                         {Op::ConfigTdp, 0, {1}, OK, true, {1}},
                         {Op::ConfigTdp, 3, {2}, OK, true, {2}},
                         {Op::ConfigTdp, 3, {N}, OK, true, {1}},
                         {Op::ConfigTdp, 0, {N}, OK, true, {N}}}},
        ArbitrationCase{"PolicyHandleOutOfRange", 0,
                        {{Op::Performance, kMaxPolicies, {1}, STATUS_INVALID_PARAMETER, false, {}},
                         {Op::Thresholds, kMaxPolicies, {3100, 1, 3200}, STATUS_INVALID_PARAMETER, false, {}}}}),
    [](const ::testing::TestParamInfo<ArbitrationCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace plyra::testing
