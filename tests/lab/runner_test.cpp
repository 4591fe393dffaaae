/*
 * Covers the path from a variant launch to its reported numbers: result line, rates, grid size,
 * runVariant and the JSON report. The first tests feed fixed numbers to writeResultLine,
 * makeRunResult and gridBlocks and need no launch. The RunVariant tests pass launchers to
 * runVariant, which calls them for a warm-up and again for timing, and compare the sums with
 * values worked out on the host. Injected faults and the stored runtime error outlast a launch, so
 * the fixture clears both after each test.
 */
#include "lab/runner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/launch.cuh"
#include "kernels/frame.cuh"
#include "lab/json_report.h"
#include "support/stream_capture.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

// ---- Result line and metrics ------------------------------------------------------------------

RunResult craftedResult() {
    // Values with more than three decimals show the rounding of the line: 349525333.3333 prints as
    // 349525333.333. The old48 rate is the board rate times 48 / 33.
    RunResult r;
    r.name = "nb32t-scan-l01";
    r.scope = "pseudo_or_component_not_quoted";
    r.bytesPerBoard = 33;
    r.kernelMs = 1.5f;
    r.boardsPerS = 349525333.3333;
    r.old48EquivBoardsPerS = 508400484.84846;
    r.signalPerS = 0.0;
    r.firstSignal = 4294967295u;
    return r;
}

std::string resultLine(const RunResult& r) {
    std::ostringstream out;
    writeResultLine(out, r);
    return out.str();
}

TEST(ResultLine, FieldsWidthsAndPrecision) {
    EXPECT_EQ(resultLine(craftedResult()),
              "nb32t-scan-l01     scope=pseudo_or_component_not_quoted bytes=33  kernel_ms=1.500 "
              "boards/s=349525333.333 old48eq/s=508400484.848 signal/s=0.000 first=4294967295\n");
}

// Names are padded to 18 columns and byte counts to 3, each followed by one blank. Longer values
// push the rest of the line to the right, as the 22-character name and the 1000 bytes show.
TEST(ResultLine, NameFieldIs18WideAndNeverCutsAName) {
    struct Case {
        std::string name;
        uint32_t bytes;
        std::string prefix;
    };
    const Case cases[] = {
        {"nsym-legalwf-l08", 33, "nsym-legalwf-l08   scope=s bytes=33  kernel_ms="},
        {"nbs-legaletg-l16xx", 129, "nbs-legaletg-l16xx scope=s bytes=129 kernel_ms="},
        {"oldsoa-legalh-l01-long", 48, "oldsoa-legalh-l01-long scope=s bytes=48  kernel_ms="},
        {"x", 1000, "x                  scope=s bytes=1000 kernel_ms="},
    };
    for (const Case& c : cases) {
        RunResult r;
        r.name = c.name;
        r.scope = "s";
        r.bytesPerBoard = c.bytes;
        EXPECT_EQ(resultLine(r).substr(0, c.prefix.size()), c.prefix);
    }
}

TEST(ResultLine, LeavesLeftFixedAndPrecisionSet) {
    std::ostringstream out;
    writeResultLine(out, craftedResult());
    // Replacing the text leaves the stream's format flags as they are, so the next output shows
    // what writeResultLine left set: 7 is padded on its right and 2.0 gets three decimals.
    out.str("");
    out << std::setw(4) << 7 << '|' << 2.0;
    EXPECT_EQ(out.str(), "7   |2.000");
}

Options optionsWith(uint32_t boards, uint32_t iters, uint32_t threads) {
    Options o;
    o.boards = boards;
    o.iters = iters;
    o.threads = threads;
    return o;
}

TEST(RunMetrics, FieldsAndThroughput) {
    const Variant bp = makeVariant(RepBp, ModePawn, 4);
    // 1000 boards times 3 iterations are 3000 items; in 2 ms that is 1,500,000 per second. The
    // signal of 2^20 in the same time gives 524,288,000 per second, and 9.313225746154785e-10 is 1
    // / 2^30, which turns bytes into GiB.
    const RunResult r = makeRunResult(optionsWith(1000, 3, 64), bp, 1u << 20, 17, 2.0f);
    EXPECT_EQ(r.name, "bp-pawn-l04");
    EXPECT_EQ(r.rep, "bp");
    EXPECT_EQ(r.mode, "pawn");
    EXPECT_EQ(r.scope, "pseudo_or_component_not_quoted");
    EXPECT_FALSE(r.fullChessLegal);
    EXPECT_EQ(r.lanes, 4u);
    EXPECT_EQ(r.bytesPerBoard, 72u);
    EXPECT_DOUBLE_EQ(r.boardsPerGib, 1073741824.0 / 72);
    EXPECT_EQ(r.boards, 1000u);
    EXPECT_EQ(r.iters, 3u);
    EXPECT_EQ(r.threads, 64u);
    EXPECT_EQ(r.workItems, 3000u);
    EXPECT_EQ(r.signal, 1u << 20);
    EXPECT_EQ(r.firstSignal, 17u);
    EXPECT_FLOAT_EQ(r.kernelMs, 2.0f);
    EXPECT_DOUBLE_EQ(r.boardsPerS, 1500000.0);
    EXPECT_DOUBLE_EQ(r.signalPerS, 524288000.0);
    EXPECT_DOUBLE_EQ(r.boardGibPerS, 1500000.0 * 72 * 9.313225746154785e-10);
    EXPECT_DOUBLE_EQ(r.old48EquivBoardsPerS, 1500000.0 * 48.0 / 72);
}

TEST(RunMetrics, Old48EquivalentScalesByRecordSize) {
    const Options o = optionsWith(100, 1, 32);
    struct Case {
        Variant variant;
        double factor;
    };
    // The factor is 48 divided by the record size in bytes, so a record of 48 bytes keeps its
    // rate, one of 33 gains and one of 129 loses.
    const Case cases[] = {
        {makeVariant(RepOldbb, ModeLegal, 1), 1.0},
        {makeVariant(RepNsym, ModeLegal, 1), 48.0 / 33},
        {makeVariant(RepEpt, ModeLegalet, 1), 48.0 / 129},
    };
    for (const Case& c : cases) {
        const RunResult r = makeRunResult(o, c.variant, 0, 0, 0.25f);
        EXPECT_DOUBLE_EQ(r.old48EquivBoardsPerS, r.boardsPerS * c.factor) << c.variant.name;
    }
    EXPECT_DOUBLE_EQ(makeRunResult(o, makeVariant(RepNb32t, ModeScan, 1), 0, 0, 1.0f).boardsPerGib, 1073741824.0 / 33);
    EXPECT_TRUE(makeRunResult(o, makeVariant(RepNsym, ModeLegal, 1), 0, 0, 1.0f).fullChessLegal);
}

TEST(RunMetrics, NoElapsedTimeGivesZeroRates) {
    // Zero and negative times must not reach the division; the rates become 0 while the counted
    // signal is kept.
    for (float ms : {0.0f, -1.0f}) {
        const RunResult r =
            makeRunResult(optionsWith(65536, 8, 256), makeVariant(RepNsym, ModeLegal, 1), 12345, 20, ms);
        EXPECT_EQ(r.boardsPerS, 0.0);
        EXPECT_EQ(r.signalPerS, 0.0);
        EXPECT_EQ(r.boardGibPerS, 0.0);
        EXPECT_EQ(r.old48EquivBoardsPerS, 0.0);
        EXPECT_EQ(r.signal, 12345u);
    }
}

TEST(RunMetrics, CountsConvertAs64BitUnsigned) {
    // The item count is (2^32 - 1)^2 = 18446744065119617025, which fits in 64 bits but would wrap
    // to 1 in 32. The time of one second makes the rates equal to the counts, and a signal of 2^64
    // - 1 would turn negative if converted as signed.
    const RunResult r = makeRunResult(optionsWith(4294967295u, 4294967295u, 32), makeVariant(RepBp, ModeScan, 1),
                                      18446744073709551615ull, 0, 1000.0f);
    EXPECT_EQ(r.workItems, 18446744065119617025ull);
    EXPECT_DOUBLE_EQ(r.boardsPerS, 18446744065119617025.0);
    EXPECT_DOUBLE_EQ(r.signalPerS, 18446744073709551615.0);
}

TEST(GridBlocks, CeilingClampedToOneGridOfBlocks) {
    struct Case {
        uint32_t lanes, boards, iters, threads, blocks;
    };
    // The value is lanes * boards * iters / threads, rounded up and at most 65535. For example 4 *
    // 1000 * 3 / 64 = 187.5 gives 188, and 32 * 65536 * 8 / 256 = 65536 is cut to 65535. The rows
    // near 2^32 have full products beyond 64 bits, or a rounding sum beyond 32 bits, that must not
    // wrap.
    const Case cases[] = {
        {32, 65536, 8, 256, 65535},
        {1, 65536, 8, 256, 2048},
        {1, 1, 1, 256, 1},
        {1, 257, 1, 256, 2},
        {2, 128, 1, 256, 1},
        {4, 1000, 3, 64, 188},
        {32, 4294967295u, 4294967295u, 32, 65535},
        {4294967295u, 4294967295u, 4294967295u, 4294967264u, 65535},
        {1, 4294967295u, 1, 4294967295u, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gridBlocks(c.lanes, c.boards, c.iters, c.threads), c.blocks)
            << c.lanes << " " << c.boards << " " << c.iters << " " << c.threads;
    }
}

// ---- Runs on the device ----------------------------------------------------------------------

uint32_t boardValue(uint32_t board) {
    // Kernel and host share this formula, so the expected sums cannot drift from the launched
    // ones. Board 0 gives 7, the first signal that the tests look for.
    return 3 * board + 7;
}

// Gives board b the value 3b + 7 on every pass, in the shape of a variant kernel.
__global__ void BoardValueKernel(uint32_t boards, uint32_t iters, uint32_t* first, uint64_t* partials) {
    const uint64_t items = static_cast<uint64_t>(boards) * iters;
    // Threads step by the size of the whole launch, so together they take each item once for any
    // grid. With 1000 boards, 3 iterations and 64 threads the grid has 47 blocks and the stride is
    // 3008; threads 3000 to 3007 find no item.
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    uint64_t total = 0;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < items; i += stride) {
        const uint32_t board = static_cast<uint32_t>(i % boards);
        const uint32_t value = boardValue(board);
        // The item index runs through the boards once per iteration. Storing just in the first
        // pass leaves one writer per entry of first, while total counts the board in each pass.
        if (i < boards) first[board] = value;
        total += value;
    }
    blockSumToPartials(total, partials);
}

// Adds to one partials slot and counts into board 0, as a second kernel of a run may.
__global__ void AddToSlotKernel(uint32_t slot, uint64_t value, uint32_t* first, uint64_t* partials) {
    // Adding instead of storing makes leftovers from an earlier launch visible. The update is not
    // atomic, so the kernel has to be launched with a single thread.
    partials[slot] += value;
    first[0] += 1;
}

Launcher boardValueLauncher(const Options& options, uint32_t lanes) {
    // options is held by reference, so it has to outlive the launcher, and later changes to it are
    // seen by the next launch.
    return [&options, lanes](uint32_t* first, uint64_t* partials) {
        const uint32_t grid = gridBlocks(lanes, options.boards, options.iters, options.threads);
        launchKernel(BoardValueKernel, dim3(grid), dim3(options.threads), options.threads * 8, nullptr, options.boards,
                     options.iters, first, partials);
    };
}

// For 1000 boards and 3 iterations: (3 * 499500 + 7 * 1000) * 3 = 4516500.
uint64_t expectedSignal(const Options& o) {
    uint64_t sum = 0;
    for (uint32_t b = 0; b < o.boards; ++b) sum += boardValue(b);
    return sum * o.iters;
}

class RunVariant : public ::testing::Test {
  protected:
    void TearDown() override {
        hostgpu::clearFaults();
        cudaGetLastError();
    }
};

TEST_F(RunVariant, SignalFirstAndMetricsOfARealLaunch) {
    Options options = optionsWith(1000, 3, 64);
    const Variant variant = makeVariant(RepNb32t, ModeScan, 1);
    testing::StreamCapture out(std::cout);
    const RunResult r = runVariant(options, variant, boardValueLauncher(options, 1));

    EXPECT_EQ(r.signal, expectedSignal(options));
    EXPECT_EQ(r.firstSignal, boardValue(0));
    EXPECT_EQ(r.workItems, 3000u);
    EXPECT_GT(r.kernelMs, 0.0f);
    // The elapsed time differs from run to run, so the expected rates are derived from the
    // measured kernelMs.
    const double seconds = r.kernelMs / 1000.0;
    EXPECT_DOUBLE_EQ(r.boardsPerS, 3000 / seconds);
    EXPECT_DOUBLE_EQ(r.signalPerS, static_cast<double>(r.signal) / seconds);
    EXPECT_EQ(out.text(), resultLine(r));
}

TEST_F(RunVariant, QuietPrintsNothingButKeepsTheResult) {
    Options options = optionsWith(64, 2, 32);
    options.quiet = true;
    testing::StreamCapture out(std::cout);
    const RunResult r = runVariant(options, makeVariant(RepBp, ModeAllp, 2), boardValueLauncher(options, 2));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(r.name, "bp-allp-l02");
    EXPECT_EQ(r.signal, expectedSignal(options));
    EXPECT_GT(r.boardsPerS, 0.0);
}

TEST_F(RunVariant, SumsEveryPartialSlotWithWrapAroundAfterClearingTheWarmUp) {
    Options options = optionsWith(8, 1, 32);
    options.quiet = true;
    const uint64_t big = 0xFFFFFFFFFFFFFFF0ull;
    // Each call adds big, which is 2^64 - 16, to the last slot and 0x25 to slot MAX_BLOCKS. The
    // 64-bit sum wraps: 37 - 16 = 21 = 0x15. A sum over fewer slots would miss one of them. Both
    // kernels raise board 0 by 1, which gives 2.
    const Launcher launcher = [big](uint32_t* first, uint64_t* partials) {
        launchKernel(AddToSlotKernel, dim3(1), dim3(1), 8, nullptr, PARTIAL_SLOTS - 1, big, first, partials);
        launchKernel(AddToSlotKernel, dim3(1), dim3(1), 8, nullptr, MAX_BLOCKS, uint64_t{0x25}, first, partials);
    };
    const RunResult r = runVariant(options, makeVariant(RepMix, ModeLegalb, 1), launcher);
    // Warm-up values must not leak into the timed run: one pass of each kernel, first counted twice.
    EXPECT_EQ(r.signal, 0x15u);
    EXPECT_EQ(r.firstSignal, 2u);
}

TEST_F(RunVariant, RepeatedTimingsGiveTheirMedianAndTheSameCountsInTheReport) {
    Options options = optionsWith(8, 1, 32);
    options.quiet = true;
    options.repeat = 4;
    // A route that adds into its outputs: every timed launch must start from cleared ones.
    const Launcher adding = [](uint32_t* first, uint64_t* partials) {
        launchKernel(AddToSlotKernel, dim3(1), dim3(1), 8, nullptr, 0u, uint64_t{0x25}, first, partials);
    };
    // With leftovers from the warm-up or earlier repeats the signal would be a larger multiple of
    // 0x25 and first would be above 1.
    const RunResult r = runVariant(options, makeVariant(RepMix, ModeLegalb, 1), adding);
    EXPECT_EQ(r.signal, 0x25u);
    EXPECT_EQ(r.firstSignal, 1u);
    EXPECT_EQ(r.repeat, 4u);
    EXPECT_LE(r.kernelMsMin, r.kernelMsMedian);
    EXPECT_LE(r.kernelMsMedian, r.kernelMsMax);
    EXPECT_EQ(r.kernelMs, r.kernelMsMedian);

    // The report gains the four keys after the others, in this order; a single timing gains none.
    options.repeat = 1;
    const RunResult once = runVariant(options, makeVariant(RepMix, ModeLegalb, 1), adding);
    const testing::TestFolder folder;
    const std::filesystem::path path = folder / "repeat.json";
    writeJsonReport(path.string(), {r, once}, ReportContext{});
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t keys = text.find(",\n      \"kernel_ms_min\": ");
    ASSERT_NE(keys, std::string::npos) << text;
    EXPECT_LT(text.rfind("\"old48_equiv_boards_per_s\"", keys), keys);
    EXPECT_LT(text.find("\"kernel_ms_median\": ", keys), text.find("\"kernel_ms_max\": ", keys));
    EXPECT_NE(text.find("\"kernel_ms_max\": ", keys), std::string::npos);
    EXPECT_NE(text.find(",\n      \"repeat\": 4\n    }", keys), std::string::npos) << text;
    // The search begins at the first result's repeat key and so covers the second result, which
    // was timed once.
    EXPECT_EQ(text.find("kernel_ms_min", text.find("\"repeat\": 4")), std::string::npos);  // nor in the second
}

TEST_F(RunVariant, NothingReportedIsNoError) {
    Options options = optionsWith(16, 1, 32);
    options.quiet = true;
    // The launcher writes nothing, so the results are the cleared buffers.
    const RunResult r = runVariant(options, makeVariant(RepCp, ModeScanf, 1), [](uint32_t*, uint64_t*) {});
    EXPECT_EQ(r.signal, 0u);
    EXPECT_EQ(r.firstSignal, 0u);
}

TEST_F(RunVariant, EachFailingStepRaisesItsLabel) {
    using hostgpu::RuntimeOp;
    struct Case {
        RuntimeOp op;
        unsigned nth;
        const char* label;
    };
    // nth counts the calls of one operation within a run, so the rows follow the order of the
    // steps: Memset 1 and 2 clear before the warm-up, 3 and 4 before the timed launch. Launch 2 is
    // the timed one because this launcher starts one kernel per call.
    const Case cases[] = {
        {RuntimeOp::Malloc, 1, "alloc first"},
        {RuntimeOp::Malloc, 2, "alloc partials"},
        {RuntimeOp::Memset, 1, "clear first"},
        {RuntimeOp::Memset, 2, "clear partials"},
        {RuntimeOp::Launch, 1, "warmup launch"},
        {RuntimeOp::DeviceSynchronize, 1, "warmup sync"},
        {RuntimeOp::Memset, 3, "clear timed first"},
        {RuntimeOp::Memset, 4, "clear timed partials"},
        {RuntimeOp::EventCreate, 1, "create start event"},
        {RuntimeOp::EventCreate, 2, "create stop event"},
        {RuntimeOp::EventRecord, 1, "record start"},
        {RuntimeOp::Launch, 2, "timed launch"},
        {RuntimeOp::EventRecord, 2, "record stop"},
        {RuntimeOp::EventSynchronize, 1, "sync stop"},
        {RuntimeOp::EventElapsedTime, 1, "elapsed"},
        {RuntimeOp::Memcpy, 1, "copy partials"},
        {RuntimeOp::Memcpy, 2, "copy first"},
        {RuntimeOp::EventDestroy, 1, "destroy start event"},
        {RuntimeOp::EventDestroy, 2, "destroy stop event"},
        {RuntimeOp::Free, 1, "free first"},
        {RuntimeOp::Free, 2, "free partials"},
    };
    Options options = optionsWith(256, 2, 64);
    const Launcher launcher = boardValueLauncher(options, 1);
    for (const Case& c : cases) {
        hostgpu::injectFault(c.op, c.nth, cudaErrorInvalidValue);
        testing::StreamCapture out(std::cout);
        try {
            runVariant(options, makeVariant(RepNb64, ModeMat, 1), launcher);
            ADD_FAILURE() << "no error for " << c.label;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string(c.label) + ": invalid argument");
        }
        // No result line may appear even when the last free fails, so printing has to come after
        // the clean-up.
        EXPECT_EQ(out.text(), "") << c.label;
        // A fault or stored error left from this row could be taken for one of the next row's.
        hostgpu::clearFaults();
        cudaGetLastError();
    }
    // A failed run leaves nothing behind that disturbs the next one.
    options.quiet = true;
    EXPECT_EQ(runVariant(options, makeVariant(RepNb64, ModeMat, 1), launcher).signal, expectedSignal(options));
}

TEST_F(RunVariant, RealResultsGoIntoTheReport) {
    Options options = optionsWith(100, 2, 32);
    options.quiet = true;
    const std::vector<RunResult> results = {
        runVariant(options, makeVariant(RepBp, ModePawn, 4), boardValueLauncher(options, 4)),
        runVariant(options, makeVariant(RepNsym, ModeLegal, 1), boardValueLauncher(options, 1)),
    };
    const testing::TestFolder folder;
    const std::filesystem::path path = folder / "report" / "runs.json";
    writeJsonReport(path.string(), results, ReportContext{});

    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string signal = "      \"signal\": " + std::to_string(expectedSignal(options)) + ",\n";
    EXPECT_NE(text.find("      \"variant\": \"bp-pawn-l04\",\n"), std::string::npos);
    EXPECT_NE(text.find("      \"variant\": \"nsym-legal-l01\",\n"), std::string::npos);
    // Both results have the same boards and iterations and so the same signal line; differing
    // first and last positions prove that it occurs twice.
    EXPECT_NE(text.find(signal), text.rfind(signal));
    EXPECT_NE(text.find("      \"first_signal\": 7,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"all_runs_full_chess_legal\": false,\n  \"has_full_chess_legal_runs\": true,\n"),
              std::string::npos);
}

TEST_F(RunVariant, OutOfMemoryForFirst) {
    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 1, cudaErrorMemoryAllocation);
    const Options options = optionsWith(64, 1, 32);
    try {
        runVariant(options, makeVariant(RepNb64, ModeMat, 1), boardValueLauncher(options, 1));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "alloc first: out of memory");
    }
}

}  // namespace
}  // namespace varnhold
