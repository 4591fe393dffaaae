// Fails every runtime call of a run in turn and holds the program to its error contract: each failure is
// one "Varnhold error: <label>: <text>" line and status 1, and a failed run leaves no report behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/host/test_hooks.h"
#include "lab/driver.h"
#include "support/program_run.h"
#include "support/test_folder.h"

namespace varnhold {
namespace {

using hostgpu::RuntimeOp;
using testing::Outcome;

const std::string ERROR_PREFIX = "Varnhold error: ";
const std::string ERROR_SUFFIX = std::string(": ") + cudaGetErrorString(cudaErrorInvalidValue) + "\n";
const std::string TABLE_ERROR = ERROR_PREFIX + "old perft tables not copied to the device\n";

// A run in a fresh process: nothing of an earlier failed run (its buffers, streams or faults) is left.
Outcome freshRun(const std::vector<std::string>& args) {
    hostgpu::restartProcess();
    return testing::runEntry(varnholdMain, "varnhold", args);
}

// The output without its timings: a result line up to its kernel time.
std::string withoutTimings(const std::string& out) {
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        kept += line.substr(0, line.find(" kernel_ms=")) + "\n";
        start = end + 1;
    }
    return kept;
}

struct Sweep {
    std::set<std::string> labels;  // every label a failure named
    size_t failures = 0;
};

// Fails the nth call of each runtime operation for every n the fault-free run reaches. `afterRun` checks
// what a run left on disk. A failed free while the driver releases its buffers is ignored, by design:
// those runs must succeed and print what the fault-free run printed.
Sweep sweepRuntimeCalls(const std::vector<std::string>& args, const std::function<void(const Outcome&)>& afterRun) {
    Sweep sweep;
    const Outcome clean = freshRun(args);
    EXPECT_EQ(clean.status, 0) << clean.err;
    afterRun(clean);
    std::vector<std::pair<RuntimeOp, unsigned>> calls;
    for (RuntimeOp op : hostgpu::RUNTIME_OPS) calls.emplace_back(op, hostgpu::callCount(op));

    for (const auto& [op, count] : calls) {
        bool releasing = false;  // a failed free has been ignored: every later free is the release's too
        for (unsigned nth = 1; nth <= count; ++nth) {
            hostgpu::restartProcess();
            hostgpu::injectFault(op, nth, cudaErrorInvalidValue);
            const Outcome o = testing::runEntry(varnholdMain, "varnhold", args);
            const std::string where = std::string(hostgpu::runtimeOpName(op)) + " call " + std::to_string(nth);
            afterRun(o);
            if (op == RuntimeOp::Free && o.status == 0) {
                releasing = true;
                EXPECT_EQ(o.err, "") << where;
                EXPECT_EQ(withoutTimings(o.out), withoutTimings(clean.out)) << where;
                continue;
            }
            EXPECT_FALSE(releasing) << where << ": a free before the release was ignored";
            ++sweep.failures;
            EXPECT_EQ(o.status, 1) << where;
            if (o.err == TABLE_ERROR) {  // a table copy prints its own line, then the run ends
                EXPECT_EQ(o.out.rfind("For copying ", 0), 0u) << where << "\n" << o.out;
                EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << where << "\n" << o.out;
                continue;
            }
            const bool oneLine = std::count(o.err.begin(), o.err.end(), '\n') == 1;
            const bool framed =
                o.err.rfind(ERROR_PREFIX, 0) == 0 && o.err.size() > ERROR_PREFIX.size() + ERROR_SUFFIX.size() &&
                o.err.compare(o.err.size() - ERROR_SUFFIX.size(), ERROR_SUFFIX.size(), ERROR_SUFFIX) == 0;
            EXPECT_TRUE(oneLine && framed) << where << ": " << o.err;
            if (oneLine && framed) {
                sweep.labels.insert(
                    o.err.substr(ERROR_PREFIX.size(), o.err.size() - ERROR_PREFIX.size() - ERROR_SUFFIX.size()));
            }
        }
    }
    hostgpu::restartProcess();
    return sweep;
}

// A report exists in `dir` after a run that counted every variant, and no temporary file is ever left
// beside it. The bucket streams are destroyed after the report is written.
void checkReportDir(const std::filesystem::path& dir, const Outcome& o) {
    const std::filesystem::path report = dir / "report.json";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
    if (o.status == 0 || o.err == ERROR_PREFIX + "destroy bucket stream" + ERROR_SUFFIX) {
        EXPECT_EQ(files, std::vector<std::filesystem::path>{report});
    } else {
        EXPECT_TRUE(files.empty()) << files.front();
    }
    std::filesystem::remove(report);
}

void noFiles(const Outcome&) {}

TEST(FaultSweep, EveryRuntimeCallOfAWalkRunWithStreamsAndAReport) {
    const testing::TestFolder dir;
    // The walk from this position fills every bucket: Black is in check with castling rights it cannot use
    // and a king hemmed in by its own pieces (a target board), and the boards after it pin and check.
    const std::vector<std::string> args = {
        "--variant",       "legalb",
        "--corpus",        "walk",
        "--fen",           "rnbqkbnr/ppp2ppp/8/3pp3/Q7/2P5/PP1PPPPP/RNB1KBNR b KQkq - 1 3",
        "--boards",        "128",
        "--iters",         "1",
        "--bucket-policy", "streams",
        "--json",          (dir / "report.json").string()};
    const Sweep sweep = sweepRuntimeCalls(args, [&dir](const Outcome& o) { checkReportDir(dir.path(), o); });
    EXPECT_GT(sweep.failures, 100u);
    std::vector<std::string> missing;
    for (const char* bucket : {"state easy ", "target ", "exact ", "tail "}) {
        for (const char* plane : {"nsym bit0", "nsym bit1", "nsym bit2", "nsym bit3", "nsym stm"}) {
            if (sweep.labels.count(std::string(bucket) + plane) == 0) missing.push_back(std::string(bucket) + plane);
        }
    }
    for (const char* index : {"state easy index", "target index", "exact hard index", "exact tail index"}) {
        if (sweep.labels.count(index) == 0) missing.push_back(index);
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
}

TEST(FaultSweep, EveryRuntimeCallOfThePieceCostLaboratory) {
    const Sweep sweep = sweepRuntimeCalls({"--piece-cost", "--boards", "64", "--iters", "1"}, noFiles);
    EXPECT_GT(sweep.failures, 10u);
}

TEST(FaultSweep, ExceptionsOtherThanRuntimeErrorsAreOneLineToo) {
    struct Case {
        hostgpu::Thrown thrown;
        const char* err;
    };
    const Case cases[] = {
        {hostgpu::Thrown::BadAlloc, "Varnhold error: out of host memory\n"},
        {hostgpu::Thrown::Foreign, "Varnhold error: unknown error\n"},
    };
    for (const Case& c : cases) {
        hostgpu::restartProcess();
        hostgpu::injectThrow(RuntimeOp::Malloc, 1, c.thrown);
        const Outcome o = testing::runEntry(varnholdMain, "varnhold", {"--variant", "nb64-mat-l01", "--boards", "16"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    hostgpu::restartProcess();
}

}  // namespace
}  // namespace varnhold
