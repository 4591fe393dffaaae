// Both programs under an address-space limit (ulimit -v) with a forced worker count. The limits are
// chosen from what one worker of the host backend maps for blocks of 256 threads, so that every case
// means the same on any machine, whatever its cores and free memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "gpu/check.h"
#include "gpu/host_cores.h"
#include "support/program_run.h"

namespace varnhold {
namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;
// Beside the workers: the program, its libraries, its buffers and the workers' margin, with room to spare.
constexpr uint64_t BESIDE = 256 * MIB;

struct Program {
    const char* binary;
    const char* args;
    const char* refusal;  // the error line when not even one worker fits, up to the figures
};

const Program PROGRAMS[] = {
    {VARNHOLD_BINARY, "--variant nb32t-scan-l32 --boards 65536 --iters 1 --quiet",
     "Varnhold error: --boards 65536 needs about "},
    {VARNHOLD_PERFT_BINARY, "--depth 4 --quiet",
     "varnhold-perft error: out of host memory for batches of 131072 boards beside the thread stacks of one worker ("},
};

uint64_t workerBytes() {
    return backendWorkerBytes(256);
}

testing::Outcome runLimited(const Program& p, uint64_t bytes, unsigned workers, const std::string& extra = "") {
    return testing::runProgram(
        p.binary, p.args + extra,
        "ulimit -v " + std::to_string(bytes / 1024) + "; VARNHOLD_WORKERS=" + std::to_string(workers) + " ");
}

std::string fewerWorkersNote(unsigned fit, unsigned asked) {
    return "host backend: the address-space limit leaves room for " + std::to_string(fit) + " of " +
           std::to_string(asked) + " workers at 256 threads per block; running " + std::to_string(fit) + "\n";
}

class MemoryLimit : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a limited address space";
#endif
    }
    unsigned workers() const {
        return GetParam();
    }
    // The workers a run asks for: the forced count, within the cores the process may use.
    unsigned asked() const {
        return std::min(usableCores(), workers());
    }
};

TEST_P(MemoryLimit, RoomForEveryWorkerRunsThemAllSilently) {
    for (const Program& p : PROGRAMS) {
        const testing::Outcome o = runLimited(p, asked() * workerBytes() + BESIDE, workers());
        EXPECT_EQ(o.status, 0) << p.binary << ": " << o.err;
        EXPECT_EQ(o.err, "") << p.binary;
    }
}

TEST_P(MemoryLimit, RoomForOneWorkerRunsOneAndSaysSoOnce) {
    for (const Program& p : PROGRAMS) {
        const testing::Outcome o = runLimited(p, workerBytes() + BESIDE, workers());
        EXPECT_EQ(o.status, 0) << p.binary << ": " << o.err;
        EXPECT_EQ(o.err, asked() > 1 ? fewerWorkersNote(1, asked()) : "") << p.binary;
    }
}

TEST_P(MemoryLimit, NoRoomForOneWorkerIsRefusedWithTheOptionThatHelps) {
    for (const Program& p : PROGRAMS) {
        const testing::Outcome o = runLimited(p, workerBytes() - 16 * MIB, workers());
        EXPECT_EQ(o.status, 1) << p.binary;
        EXPECT_EQ(o.out, "") << p.binary;
        EXPECT_EQ(o.err.rfind(p.refusal, 0), 0u) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
    // The lab's refusal names --threads, and smaller blocks fit where those of 256 threads do not.
    const testing::Outcome lab = runLimited(PROGRAMS[0], workerBytes() - 16 * MIB, workers());
    EXPECT_NE(lab.err.find("; the thread stacks of --threads 256 hold "), std::string::npos) << lab.err;
    EXPECT_EQ(lab.err.substr(lab.err.size() - 31), " and fewer --threads hold less\n") << lab.err;
    const testing::Outcome smaller = runLimited(PROGRAMS[0], workerBytes() - 16 * MIB, workers(), " --threads 32");
    EXPECT_EQ(smaller.status, 0) << smaller.err;
    // A table larger than the limit leaves room for is held to what is left, beside one worker: this one
    // never fills, so the run says nothing of it.
    const testing::Outcome table = runLimited(PROGRAMS[1], workerBytes() + BESIDE, workers(), " --hash 4096");
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, asked() > 1 ? fewerWorkersNote(1, asked()) : "");
}

TEST_P(MemoryLimit, ALargerLimitNeverFailsWhereASmallerOneRan) {
    for (const Program& p : PROGRAMS) {
        bool ran = false;
        for (uint64_t kib = 150000; kib * 1024 < asked() * workerBytes() + 2 * BESIDE; kib = kib * 3 / 2) {
            const testing::Outcome o = runLimited(p, kib * 1024, workers());
            const std::string where = std::string(p.binary) + " under ulimit -v " + std::to_string(kib);
            ASSERT_TRUE(o.status == 0 || o.status == 1) << where << ": status " << o.status << ", " << o.err;
            if (ran) {
                EXPECT_EQ(o.status, 0) << where << ": " << o.err;
            }
            ran = ran || o.status == 0;
            EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 1) << where << ": " << o.err;
        }
        EXPECT_TRUE(ran) << p.binary;
    }
}

TEST_P(MemoryLimit, PerftBatchesThatDoNotFitNameTheBatch) {
    const uint64_t limit = workerBytes() + BESIDE;
    const testing::Outcome refused = runLimited(PROGRAMS[1], limit, workers(), " --batch 1048576");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("varnhold-perft error: out of host memory for batches of 1048576 boards", 0), 0u)
        << refused.err;
    EXPECT_EQ(refused.err.substr(refused.err.size() - 31), "; a smaller --batch needs less\n") << refused.err;
    const testing::Outcome smaller = runLimited(PROGRAMS[1], limit, workers(), " --batch 65536");
    EXPECT_EQ(smaller.status, 0) << smaller.err;
}

INSTANTIATE_TEST_SUITE_P(Workers, MemoryLimit, ::testing::Values(1u, 2u, 16u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + "Workers";
                         });

TEST(WorkersSetting, CapsTheWorkersTheDeviceReports) {
    const testing::Outcome o =
        testing::runProgram(VARNHOLD_BINARY, "--variant nb64-mat-l01 --boards 64 --iters 1", "VARNHOLD_WORKERS=3 ");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find(" sms=" + std::to_string(std::min(usableCores(), 3u)) + "\n"), std::string::npos) << o.out;
}

}  // namespace
}  // namespace varnhold
