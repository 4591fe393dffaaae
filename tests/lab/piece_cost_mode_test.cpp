/*
 * Runs the whole program in process through varnholdMain with --piece-cost and checks its exit
 * status and both output streams. runProgram builds an argv, captures std::cout and std::cerr for
 * the length of the call and returns all three results as an Outcome that the tests inspect.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "lab/driver.h"
#include "support/stream_capture.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

struct Outcome {
    int status;
    std::string out, err;
};

Outcome runProgram(std::vector<std::string> args) {
    args.insert(args.begin(), "varnhold");
    // The argument strings are passed as writable char pointers with a closing null, as for a real
    // main; argc is taken from args and so leaves the null out.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    const int status = varnholdMain(static_cast<int>(args.size()), argv.data());
    return {status, out.text(), err.text()};
}

// The laboratories replace the whole matrix run: no FEN read, no banner, no result line, no report.
TEST(PieceCostMode, RunsOnlyTheLaboratories) {
    const testing::TestFolder folder;
    // Neither the folder report nor the file exists beforehand, so the final check shows that
    // nothing was written.
    const std::filesystem::path json = folder / "report" / "r.json";
    const Outcome o =
        runProgram({"--piece-cost", "--boards", "32", "--iters", "1", "--fen", "not a fen", "--json", json.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out.rfind("Piece-cost legal movegen microbench: samples=32 reps=1 threads=256\n\n", 0), 0u);
    EXPECT_NE(o.out.find("\nDizuzeRuzeda cooperative-warp legal latency microbench: samples=32 reps=1\n"),
              std::string::npos);
    EXPECT_EQ(o.out.find("Varnhold blank-slate"), std::string::npos);
    EXPECT_EQ(o.out.find("Variants:"), std::string::npos);
    EXPECT_EQ(o.out.find(" scope="), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(json));
}

TEST(PieceCostMode, SampleCountMustBeAPowerOfTwo) {
    // A count far beyond the memory is still the laboratory's own error first: it builds no corpus.
    for (const char* boards : {"48", "4000000000"}) {
        // 48 is 32 + 16, and 4000000000 lies between 2^31 and 2^32, so neither is a power of two.
        const Outcome o = runProgram({"--piece-cost", "--boards", boards});
        EXPECT_EQ(o.status, 1) << boards;
        EXPECT_EQ(o.err, "Varnhold error: --piece-cost --boards must be a power of two\n") << boards;
        EXPECT_EQ(o.out, "") << boards;
    }
}

}  // namespace
}  // namespace varnhold
