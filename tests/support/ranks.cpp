#include "support/ranks.h"

#include <fstream>
#include <iterator>
#include <regex>

namespace varnhold::testing {
namespace {

// OpenMPI refuses to run as root unless told it may.
const std::string ALLOW_ROOT = "export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; ";

}  // namespace

Outcome onTwoRanks(const std::string& command, const std::string& before, int seconds) {
    return runProgram(
        "timeout",
        "-s KILL " + std::to_string(seconds) + " " + MPIRUN + " -np 2 --oversubscribe sh -c '" + command + "'",
        ALLOW_ROOT + before);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string withoutTimings(const std::string& text) {
    static const std::regex timing(
        R"re(time: .*|[Dd]evice: .*|kernel_ms=\S+|[a-z0-9]*/s=\S+|"([a-z_]*_s|kernel_ms[a-z_]*|[a-z0-9_]*_per_s|frontier_boards|launches|hash_hits|batches|device_[a-z_]*|multiprocessors|clock_khz|memory_bytes)": [0-9.e+-]+|"(date|device)": "[^"]*")re");
    return std::regex_replace(text, timing, "");
}

void TwoRanksTest::SetUp() {
    if (MPIRUN == nullptr) GTEST_SKIP() << "built without MPI";
}

void TwoRanksTest::expectSameAsOneProcess(const std::string& binary, const std::string& args) {
    const Outcome one = runProgram(binary, args + " --json " + (dir_ / "one.json").string());
    const Outcome two = onTwoRanks(binary + " " + args + " --json " + (dir_ / "two.json").string());
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(withoutTimings(two.out), withoutTimings(one.out));
    EXPECT_EQ(withoutTimings(readFile(dir_ / "two.json")), withoutTimings(readFile(dir_ / "one.json")));
}

void TwoRanksTest::expectAFailingRankToEndEveryRank(const std::string& program, const std::string& args,
                                                    const std::string& prefix) {
    for (int failing : {0, 1}) {
        // A folder per run: its statuses file holds the lines of this run's two ranks only.
        const TestFolder folder;
        const std::filesystem::path report = folder / "report.json";
        const std::filesystem::path statuses = folder / "statuses";
        const Outcome run = onTwoRanks(
            "if [ \"$OMPI_COMM_WORLD_RANK\" = " + std::to_string(failing) +
                " ]; then export VARNHOLD_INJECT_FAULT=launch:12; fi; " + program + " " + args + " --json " +
                report.string() + "; s=$?; echo $OMPI_COMM_WORLD_RANK:$s >> " + statuses.string() + "; exit $s",
            "export OMPI_MCA_orte_abort_on_non_zero_status=0; ");
        const std::string what = program + ", rank " + std::to_string(failing) + " failing";
        std::string lines = readFile(statuses);
        EXPECT_TRUE(lines == "0:1\n1:1\n" || lines == "1:1\n0:1\n") << what << ": " << lines;
        const std::string line = prefix + "rank " + std::to_string(failing) + ": ";
        EXPECT_NE(run.err.find(line), std::string::npos) << what << ": " << run.err;
        EXPECT_EQ(run.err.find(prefix), run.err.rfind(prefix)) << what << ": one line only\n" << run.err;
        std::filesystem::remove(statuses);
        EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << what << ": no report, no temporary file";
    }
}

void TwoRanksTest::expectARankKilledBySignalToEndTheJob(const std::string& program, const std::string& args) {
    const TestFolder folder;
    const Outcome run = onTwoRanks("if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then (sleep 1; kill -9 $$) & fi; exec " +
                                       program + " " + args + " --json " + (folder / "report.json").string(),
                                   "", 120);
    ASSERT_NE(run.status, 124) << program << ": the job hung";
    EXPECT_NE(run.status, 0) << program;
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << program << ": no report, no temporary file";
}

}  // namespace varnhold::testing
