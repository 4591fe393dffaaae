// varnhold-perft with --checkpoint, as a process: a count stopped at any point (between subtrees, inside
// one, with a last line cut short, by a signal) and run again with its file gives the total and divide of a
// count that was never stopped, counting only what the file lacks; a file of another count, or a damaged
// one, is refused with one line and left as it is.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/program_run.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

using testing::Outcome;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The output without its time line.
// The output without what a resumed count does not repeat: its time and what it asked of the device.
std::string counted(const Outcome& o) {
    return std::regex_replace(o.out, std::regex("(time|device): .*\n"), "");
}

size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

const char* const ARGS = "--depth 5 --divide --quiet";
constexpr size_t HEADER_LINES = 6;
constexpr size_t SUBTREES = 20;  // the root moves of the start position

class CheckpointRun : public ::testing::Test {
  protected:
    Outcome run(const std::string& args = ARGS) {
        return testing::runProgram(VARNHOLD_PERFT_BINARY, args + " --checkpoint " + file_.string(),
                                   "export VARNHOLD_WORKERS=2; ");
    }
    // The first `lines` lines of a whole checkpoint of the count, and `tail` after them.
    void keepLines(size_t lines, const std::string& tail = "") {
        const std::string whole = whole_;
        size_t end = 0;
        for (size_t i = 0; i < lines; ++i) end = whole.find('\n', end) + 1;
        writeFile(file_, whole.substr(0, end) + tail);
    }

    void SetUp() override {
        if (whole_.empty()) {
            reference_ = testing::runProgram(VARNHOLD_PERFT_BINARY, ARGS);
            ASSERT_EQ(reference_.status, 0) << reference_.err;
            ASSERT_EQ(run().status, 0);
            whole_ = readFile(file_);
            std::filesystem::remove(file_);
        }
    }

    const testing::TestFolder folder_;
    const std::filesystem::path file_ = folder_ / "count.checkpoint";
    static Outcome reference_;
    static std::string whole_;
};
Outcome CheckpointRun::reference_;
std::string CheckpointRun::whole_;

TEST_F(CheckpointRun, AWholeCountRecordsEverySubtreeOnceUnderItsHeader) {
    EXPECT_EQ(lineCount(whole_), HEADER_LINES + SUBTREES) << whole_;
    EXPECT_EQ(whole_.rfind("varnhold-perft checkpoint\nversion ", 0), 0u) << whole_;
    EXPECT_NE(whole_.find("\ndepth 5\nroute oldbb-legal-l01\ncut ply 1 subtrees 20\ndone "), std::string::npos);
    // Run again, everything comes from the file and nothing is added to it.
    const Outcome again = run();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(counted(again), counted(reference_));
    EXPECT_EQ(readFile(file_), whole_);
}

// Stopped between subtrees, with its last line cut short, or before any subtree was done: the count
// resumes to the same total and divide, and the file ends whole.
TEST_F(CheckpointRun, ResumesWhereTheFileEnds) {
    struct Case {
        const char* what;
        size_t lines;
        const char* tail;
        const char* err;
    };
    const Case cases[] = {
        {"between subtrees", HEADER_LINES + 7, "", ""},
        {"header only", HEADER_LINES, "", ""},
        {"header cut short", 3, "dep", ""},
        {"last line cut short", HEADER_LINES + 12, "done 12 e2e3 5",
         "varnhold-perft: checkpoint FILE: its last line was cut short and is dropped; that subtree is counted "
         "again\n"},
    };
    for (const Case& c : cases) {
        keepLines(c.lines, c.tail);
        const Outcome o = run();
        EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
        EXPECT_EQ(counted(o), counted(reference_)) << c.what;
        EXPECT_EQ(o.err, std::regex_replace(c.err, std::regex("FILE"), file_.string())) << c.what;
        EXPECT_EQ(lineCount(readFile(file_)), HEADER_LINES + SUBTREES) << c.what;
    }
}

// Killed inside a subtree (SIGKILL) or stopped by SIGINT or SIGTERM part way: what is in the file is whole,
// and the count resumes from it.
TEST_F(CheckpointRun, AKilledOrInterruptedCountResumes) {
    for (const int signal : {SIGKILL, SIGINT, SIGTERM}) {
        std::filesystem::remove(file_);
        const std::string err = (folder_ / "err").string();
        const pid_t pid = testing::startProgram(VARNHOLD_PERFT_BINARY,
                                                {"--depth", "6", "--quiet", "--checkpoint", file_.string()}, -1, err);
        ASSERT_GT(pid, 0);
        // Once a few subtrees are done, and long before the last.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lineCount(readFile(file_)) < HEADER_LINES + 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, signal);
        EXPECT_EQ(testing::waitProgram(pid), 128 + signal);
        const size_t kept = lineCount(readFile(file_));
        EXPECT_GE(kept, HEADER_LINES + 3) << signal;
        EXPECT_LT(kept, HEADER_LINES + SUBTREES) << signal << ": the count ended before the signal";
        const Outcome resumed = run("--depth 6 --quiet");
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(resumed.out.substr(0, resumed.out.find('\n')), "total: 119060324") << signal;
    }
}

// A file of another count or a damaged one is refused before anything is counted, and kept as it is.
TEST_F(CheckpointRun, AFileOfAnotherCountOrDamagedIsRefused) {
    const std::string header = whole_.substr(0, whole_.find("done "));
    struct Case {
        const char* what;
        std::string file;
        std::string args;
        std::string error;  // after "varnhold-perft error: checkpoint FILE "
    };
    std::string damaged = whole_;
    damaged[damaged.find(" 234656 ") + 3] = '5';  // a digit of b1c3's count
    std::string otherCut = header;
    otherCut.replace(otherCut.find("cut ply 1 subtrees 20"), 21, "cut ply 2 subtrees 400");
    const Case cases[] = {
        {"another depth", whole_, "--depth 4 --quiet", "is of depth 5, not 4"},
        {"another position", whole_, "--depth 5 --quiet --fen '4k3/8/8/8/8/8/8/4K2R w K - 0 1'",
         "is of another position: rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
        {"another cut", otherCut, ARGS,
         "cuts the tree otherwise (ply 2 subtrees 400, this count ply 1 subtrees 20; another number of ranks can "
         "cut it otherwise)"},
        {"a damaged count", damaged, ARGS, "has a damaged line 8 (remove the file to count everything again)"},
        {"not a checkpoint", "{\"total\": 1}\n", ARGS, "is not a checkpoint of varnhold-perft"},
    };
    for (const Case& c : cases) {
        writeFile(file_, c.file);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1) << c.what;
        EXPECT_EQ(o.out, "") << c.what;
        EXPECT_EQ(o.err, "varnhold-perft error: checkpoint " + file_.string() + " " + c.error + "\n") << c.what;
        EXPECT_EQ(readFile(file_), c.file) << c.what;
    }
}

}  // namespace
}  // namespace varnhold
