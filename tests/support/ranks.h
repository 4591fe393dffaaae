#pragma once
// The programs as two ranks of mpirun, for the tests of each program on ranks: the job, the text of a run
// without what differs from run to run, and a fixture that compares two ranks with one process.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/program_run.h"
#include "support/test_folder.h"

namespace varnhold::testing {

// The build's mpirun, or null for a build without MPI.
#ifdef VARNHOLD_TEST_MPIRUN
inline constexpr const char* MPIRUN = VARNHOLD_TEST_MPIRUN;
#else
inline constexpr const char* MPIRUN = nullptr;
#endif

// Two ranks of `command` (a shell command, rank in $OMPI_COMM_WORLD_RANK), after the shell commands of
// `before`; a job that runs longer than `seconds` is ended, with status 124.
Outcome onTwoRanks(const std::string& command, const std::string& before = "", int seconds = 600);

std::string readFile(const std::filesystem::path& path);

// The text without what differs from run to run: times, rates, the date, the device line and the device's
// facts in the report, and how the work was cut (the perft's launches, boards, batches and device traffic
// depend on the subtrees each rank got).
std::string withoutTimings(const std::string& text);

// Skipped in a build without MPI.
class TwoRanksTest : public ::testing::Test {
  protected:
    void SetUp() override;

    // The same run as one process and as two ranks: output and report equal but for timings. The reports
    // are one.json and two.json in the test's folder.
    void expectSameAsOneProcess(const std::string& binary, const std::string& args);

    // A runtime call of one rank fails part way through its share, on rank 0 and then on rank 1: every rank
    // ends with status 1, there is one error line (`prefix`, then "rank N: ") and no report. Each rank writes
    // its exit status to a file. mpirun is told not to end the job at the first status that is not 0, which
    // would race the other rank's own end: each rank's status is its own (and mpirun's, so told, says
    // nothing of them).
    static void expectAFailingRankToEndEveryRank(const std::string& program, const std::string& args,
                                                 const std::string& prefix);

    // A rank killed by a signal in the middle of the run ends the job under mpirun's default settings: no
    // rank waits for it, and no report or temporary file is left.
    static void expectARankKilledBySignalToEndTheJob(const std::string& program, const std::string& args);

    const TestFolder dir_;
};

}  // namespace varnhold::testing
