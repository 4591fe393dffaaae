// varnhold-perft as two ranks of mpirun: the same output and report as one process (timings and the
// device line aside), cut at the root moves or, when they are few, below them; a checkpoint resumed on
// ranks; and a rank that fails part way ends every rank with status 1, one error line from that rank and
// no report.

#include "support/ranks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/host/test_hooks.h"
#include "perft/command_line.h"
#include "perft/perft.h"
#include "perft/tool.h"
#include "positions/fen.h"
#include "support/program_run.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

using testing::onTwoRanks;
using testing::Outcome;
using testing::readFile;
using testing::withoutTimings;

class PerftRanks : public testing::TwoRanksTest {};

TEST_F(PerftRanks, CountWhatOneProcessCounts) {
    expectSameAsOneProcess(VARNHOLD_PERFT_BINARY, "--depth 5 --divide");
    expectSameAsOneProcess(VARNHOLD_PERFT_BINARY,
                           "--depth 4 --divide --hash 4 --fen \"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/"
                           "R3K2R w KQkq - 0 1\"");
}

// Fourteen root moves are too few for two ranks: the count is cut at the 191 boards of ply 2, each handed
// out under its root move, and the divide and total are still one process's. The checkpoint shows the cut.
TEST_F(PerftRanks, FewRootMovesAreCutBelowTheRootToTheSameCount) {
    const std::string fen = "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1";
    const PerftCut cut = perftCut(requirePlayable(parseFen(fen)), 5, 2);
    ASSERT_EQ(cut.ply, 2u);
    ASSERT_EQ(cut.boards.size(), 191u);
    const std::string file = (dir_ / "count.checkpoint").string();
    const std::string args = "--fen \"" + fen + "\" --depth 5 --divide --quiet";
    const Outcome one = testing::runProgram(VARNHOLD_PERFT_BINARY, args);
    ASSERT_EQ(one.status, 0) << one.err;
    for (const std::string hash : {"", " --hash 2"}) {
        const Outcome two =
            onTwoRanks(std::string(VARNHOLD_PERFT_BINARY) + " " + args + hash + " --checkpoint " + file);
        ASSERT_EQ(two.status, 0) << hash << ": " << two.err;
        EXPECT_EQ(withoutTimings(two.out), withoutTimings(one.out)) << hash;
        const std::string text = readFile(file);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6 + 191) << text;
        std::filesystem::remove(file);
    }
    EXPECT_NE(one.out.find("total: 674624\n"), std::string::npos) << one.out;
}

// Rank 0 records every subtree a rank finishes; a second job takes those the file holds and hands out the
// rest, to the same total and divide.
TEST_F(PerftRanks, ResumeFromTheirCheckpoint) {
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

TEST_F(PerftRanks, AFailingRankEndsEveryRankWithOneLineAndNoReport) {
    expectAFailingRankToEndEveryRank(VARNHOLD_PERFT_BINARY, "--depth 6", "varnhold-perft error: ");
}

// Every runtime call of a small count fails in turn (spread over the calls of each kind where they are
// many), on rank 0 and then on rank 1, set-up, table, device walk, hand-out and merge alike: every run ends
// within its time limit, every rank with status 1 and one line naming the failing rank, and no file is
// left; a call the rank never makes, or a free that is ignored at release, leaves the count as it is.
TEST_F(PerftRanks, FailingAtAnyRuntimeCallOfEitherRankEndsEveryRank) {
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

TEST_F(PerftRanks, ARankKilledBySignalEndsTheJobAndLeavesNoFile) {
    expectARankKilledBySignalToEndTheJob(VARNHOLD_PERFT_BINARY, "--depth 7 --quiet");
}

}  // namespace
}  // namespace varnhold
