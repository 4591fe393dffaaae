// Both programs as two ranks of mpirun: the same output and report as one process (timings and the
// device line aside), and a rank that fails part way ends every rank with status 1, one error line from
// that rank and no report.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "perft/perft.h"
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
// `before`; a job that runs longer than `seconds` is ended, with status 124.
Outcome onTwoRanks(const std::string& command, const std::string& before = "", int seconds = 600) {
    return testing::runProgram(
        "timeout",
        "-s KILL " + std::to_string(seconds) + " " + MPIRUN + " -np 2 --oversubscribe sh -c '" + command + "'",
        ALLOW_ROOT + before);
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

// Rank 0 records every subtree a rank finishes; a second job takes those the file holds and hands out the
// rest, to the same total and divide.
TEST_F(Cluster, PerftOnTwoRanksResumesFromItsCheckpoint) {
    const std::string file = (dir_ / "count.checkpoint").string();
    const std::string command = std::string(VARNHOLD_PERFT_BINARY) + " --depth 5 --divide --quiet --checkpoint " + file;
    const Outcome whole = onTwoRanks(command);
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string text = readFile(file);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 20) << text;  // cut at the 20 root moves
    size_t end = 0;
    for (int line = 0; line < 6 + 5; ++line) end = text.find('\n', end) + 1;
    std::ofstream(file, std::ios::trunc) << text.substr(0, end);
    const Outcome resumed = onTwoRanks(command);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(withoutTimings(resumed.out), withoutTimings(whole.out));
    const std::string after = readFile(file);
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 6 + 20) << after;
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

// Every runtime call of a small count fails in turn (spread over the calls of each kind where they are
// many), on rank 0 and then on rank 1, set-up, table, device walk, hand-out and merge alike: every run ends
// within its time limit, every rank with status 1 and one line naming the failing rank, and no file is
// left; a call the rank never makes, or a free that is ignored at release, leaves the count as it is.
TEST_F(Cluster, PerftFailingAtAnyRuntimeCallOfEitherRankEndsEveryRank) {
    const std::string args = "--depth 3 --hash 1 --quiet";
    // The calls of one process counting the same tree: each rank makes at most as many of each kind.
    hostgpu::restartProcess();
    const Outcome single = testing::runEntry(perftMain, "varnhold-perft", {"--depth", "3", "--hash", "1", "--quiet"});
    ASSERT_EQ(single.status, 0) << single.err;
    std::vector<std::pair<std::string, unsigned>> faults;
    for (const hostgpu::RuntimeOp op : hostgpu::RUNTIME_OPS) {
        const unsigned count = hostgpu::callCount(op);
        std::set<unsigned> nths;
        for (unsigned nth = 1; nth <= count; ++nth) {
            if (count <= 6 || nth <= 3 || nth == count / 2 || nth == count) nths.insert(nth);
        }
        for (unsigned nth : nths) faults.emplace_back(hostgpu::runtimeOpName(op), nth);
    }
    hostgpu::restartProcess();
    ASSERT_GT(faults.size(), 20u);

    for (const auto& [call, nth] : faults) {
        for (int failing : {0, 1}) {
            const testing::TestFolder folder;
            const std::filesystem::path statuses = folder / "statuses";
            const Outcome run =
                onTwoRanks("if [ \"$OMPI_COMM_WORLD_RANK\" = " + std::to_string(failing) + " ]; then export " +
                               "VARNHOLD_INJECT_FAULT=" + call + ":" + std::to_string(nth) + "; fi; " +
                               VARNHOLD_PERFT_BINARY + " " + args + " --json " + (folder / "report.json").string() +
                               "; s=$?; echo $s >> " + statuses.string() + "; exit $s",
                           "export OMPI_MCA_orte_abort_on_non_zero_status=0; ", 60);
            const std::string what = call + ":" + std::to_string(nth) + " on rank " + std::to_string(failing);
            ASSERT_NE(run.status, 124) << what << ": the job hung";
            const std::string lines = readFile(statuses);
            std::filesystem::remove(statuses);
            if (lines == "0\n0\n") {
                EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "total: 8902") << what;
                EXPECT_EQ(run.err, "") << what;
                std::filesystem::remove(folder / "report.json");
            } else {
                EXPECT_EQ(lines, "1\n1\n") << what;
                const std::string prefix = "varnhold-perft error: ";
                EXPECT_EQ(run.err.rfind(prefix + "rank " + std::to_string(failing) + ": ", 0), 0u)
                    << what << ": " << run.err;
                EXPECT_EQ(run.err.find(prefix), run.err.rfind(prefix)) << what << ": one line only\n" << run.err;
            }
            EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << what << ": no report, no temporary file";
        }
    }
}

// A rank killed by a signal in the middle of the count ends the job under mpirun's default settings: no
// rank waits for it, and no report or temporary file is left.
TEST_F(Cluster, ARankKilledBySignalEndsTheJobAndLeavesNoFile) {
    struct Case {
        std::string program;
        std::string args;
    };
    const Case cases[] = {
        {VARNHOLD_PERFT_BINARY, "--depth 7 --quiet"},
        {VARNHOLD_BINARY, "--variant all --boards 4096 --iters 1 --quiet"},
    };
    for (const Case& c : cases) {
        const testing::TestFolder folder;
        const Outcome run = onTwoRanks("if [ \"$OMPI_COMM_WORLD_RANK\" = 1 ]; then (sleep 1; kill -9 $$) & fi; exec " +
                                           c.program + " " + c.args + " --json " + (folder / "report.json").string(),
                                       "", 120);
        ASSERT_NE(run.status, 124) << c.program << ": the job hung";
        EXPECT_NE(run.status, 0) << c.program;
        EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << c.program << ": no report, no temporary file";
    }
}

}  // namespace
}  // namespace varnhold
