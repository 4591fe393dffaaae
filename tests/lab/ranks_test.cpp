// varnhold as two ranks of mpirun: the same output and report as one process, its timings carried across
// the exchange whole, and a rank that fails part way ends every rank with status 1, one error line from
// that rank and no report.

#include "support/ranks.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace varnhold {
namespace {

class LabRanks : public testing::TwoRanksTest {};

// The values of `key` in the report, in order.
std::vector<std::string> valuesOf(const std::string& report, const std::string& key) {
    std::vector<std::string> values;
    const std::regex field("\"" + key + "\": ([^,\n]+)");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), field); it != std::sregex_iterator(); ++it) {
        values.push_back((*it)[1].str());
    }
    return values;
}

// The timings are compared apart from the rest: every result of the ranks' report keeps its repeat count
// and its minimum, median and maximum in order, the median being its kernel_ms.
TEST_F(LabRanks, WriteWhatOneProcessWritesTimingsIncluded) {
    expectSameAsOneProcess(VARNHOLD_BINARY, "--variant nsym --boards 2048 --iters 1 --corpus walk --repeat 3");
    const std::string report = testing::readFile(dir_ / "two.json");
    const size_t runs = valuesOf(report, "variant").size();
    ASSERT_GT(runs, 1u);
    EXPECT_EQ(valuesOf(report, "repeat"), std::vector<std::string>(runs, "3"));
    const std::vector<std::string> ms = valuesOf(report, "kernel_ms"), min = valuesOf(report, "kernel_ms_min"),
                                   median = valuesOf(report, "kernel_ms_median"),
                                   max = valuesOf(report, "kernel_ms_max");
    ASSERT_EQ(min.size(), runs);
    ASSERT_EQ(median.size(), runs);
    ASSERT_EQ(max.size(), runs);
    EXPECT_EQ(ms, median);
    bool spread = false;  // a run whose three times differ, so that swapped bounds would show
    for (size_t i = 0; i < runs; ++i) {
        EXPECT_LE(std::stod(min[i]), std::stod(median[i])) << "run " << i;
        EXPECT_LE(std::stod(median[i]), std::stod(max[i])) << "run " << i;
        spread = spread || std::stod(min[i]) < std::stod(max[i]);
    }
    EXPECT_TRUE(spread) << report;
}

TEST_F(LabRanks, AFailingRankEndsEveryRankWithOneLineAndNoReport) {
    expectAFailingRankToEndEveryRank(VARNHOLD_BINARY, "--variant nsym --boards 2048 --iters 1", "Varnhold error: ");
}

TEST_F(LabRanks, ARankKilledBySignalEndsTheJobAndLeavesNoFile) {
    expectARankKilledBySignalToEndTheJob(VARNHOLD_BINARY, "--variant all --boards 4096 --iters 1 --quiet");
}

}  // namespace
}  // namespace varnhold
