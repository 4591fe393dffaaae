// Both programs as two ranks of mpirun: the same output and report as one process (timings and the
// device line aside), and a rank that fails part way ends every rank with status 1, one error line from
// that rank and no report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "support/program_run.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

using testing::Outcome;

#ifdef VARNHOLD_TEST_MPIRUN
constexpr const char* MPIRUN = VARNHOLD_TEST_MPIRUN;
#else
constexpr const char* MPIRUN = nullptr;
#endif

// OpenMPI refuses to run as root unless told it may.
const std::string ALLOW_ROOT = "export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1; ";

// Two ranks of `command` (a shell command, rank in $OMPI_COMM_WORLD_RANK), after the shell commands of
// `before`.
Outcome onTwoRanks(const std::string& command, const std::string& before = "") {
    return testing::runProgram(MPIRUN, "-np 2 --oversubscribe sh -c '" + command + "'", ALLOW_ROOT + before);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text without what differs from run to run: times, rates, the date, the device line and the device's
// facts in the report, and how the work was cut (the perft's launches and boards depend on the subtrees
// each rank got).
std::string withoutTimings(const std::string& text) {
    static const std::regex timing(
        R"re(time: .*|Device: .*|kernel_ms=\S+|[a-z0-9]*/s=\S+|"([a-z_]*_s|kernel_ms[a-z_]*|[a-z0-9_]*_per_s|frontier_boards|launches|hash_hits|multiprocessors|clock_khz|memory_bytes)": [0-9.e+-]+|"(date|device)": "[^"]*")re");
    return std::regex_replace(text, timing, "");
}

class Cluster : public ::testing::Test {
  protected:
    void SetUp() override {
        if (MPIRUN == nullptr) GTEST_SKIP() << "built without MPI";
    }

    // The same run as one process and as two ranks: output and report equal but for timings.
    void expectSameAsOneProcess(const std::string& binary, const std::string& args) {
        const Outcome one = testing::runProgram(binary, args + " --json " + (dir_ / "one.json").string());
        const Outcome two = onTwoRanks(binary + " " + args + " --json " + (dir_ / "two.json").string());
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(two.status, 0) << two.err;
        EXPECT_EQ(withoutTimings(two.out), withoutTimings(one.out));
        EXPECT_EQ(withoutTimings(readFile(dir_ / "two.json")), withoutTimings(readFile(dir_ / "one.json")));
    }

    const testing::TestFolder dir_;
};

TEST_F(Cluster, PerftOnTwoRanksCountsWhatOneProcessCounts) {
    expectSameAsOneProcess(VARNHOLD_PERFT_BINARY, "--depth 5 --divide");
    expectSameAsOneProcess(VARNHOLD_PERFT_BINARY,
                           "--depth 4 --divide --hash 4 --fen \"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/"
                           "R3K2R w KQkq - 0 1\"");
}

TEST_F(Cluster, LabOnTwoRanksWritesWhatOneProcessWrites) {
    expectSameAsOneProcess(VARNHOLD_BINARY, "--variant nsym --boards 2048 --iters 1 --corpus walk");
}

// A runtime call of one rank fails part way through its share; each rank writes its exit status to a file.
// mpirun is told not to end the job at the first status that is not 0, which would race the other rank's
// own end: each rank's status is its own (and mpirun's, so told, says nothing of them).
TEST_F(Cluster, AFailingRankEndsEveryRankWithOneLineAndNoReport) {
    struct Case {
        std::string program;
        std::string args;
        const char* prefix;
    };
    const Case cases[] = {
        {VARNHOLD_PERFT_BINARY, "--depth 6", "varnhold-perft error: "},
        {VARNHOLD_BINARY, "--variant nsym --boards 2048 --iters 1", "Varnhold error: "},
    };
    for (const Case& c : cases) {
        for (int failing : {0, 1}) {
            // A folder per run: its statuses file holds the lines of this run's two ranks only.
            const testing::TestFolder folder;
            const std::filesystem::path report = folder / "report.json";
            const std::filesystem::path statuses = folder / "statuses";
            const Outcome run = onTwoRanks(
                "if [ \"$OMPI_COMM_WORLD_RANK\" = " + std::to_string(failing) +
                    " ]; then export VARNHOLD_INJECT_FAULT=launch:12; fi; " + c.program + " " + c.args + " --json " +
                    report.string() + "; s=$?; echo $OMPI_COMM_WORLD_RANK:$s >> " + statuses.string() + "; exit $s",
                "export OMPI_MCA_orte_abort_on_non_zero_status=0; ");
            const std::string what = c.program + ", rank " + std::to_string(failing) + " failing";
            std::string lines = readFile(statuses);
            EXPECT_TRUE(lines == "0:1\n1:1\n" || lines == "1:1\n0:1\n") << what << ": " << lines;
            const std::string line = std::string(c.prefix) + "rank " + std::to_string(failing) + ": ";
            EXPECT_NE(run.err.find(line), std::string::npos) << what << ": " << run.err;
            EXPECT_EQ(run.err.find(c.prefix), run.err.rfind(c.prefix)) << what << ": one line only\n" << run.err;
            std::filesystem::remove(statuses);
            EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << what << ": no report, no temporary file";
        }
    }
}

}  // namespace
}  // namespace varnhold
