// Faults a GPU punishes and the host runtime's checks catch: a copy that does not wait for its stream,
// accesses outside a device buffer, and reads of device memory nobody wrote. Each is planted in a tiny
// kernel.

#include "gpu/host/device_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gpu/host/test_hooks.h"
#include "gpu/launch.cuh"
#include "gpu/runtime.h"

using varnhold::launchKernel;
namespace hostgpu = varnhold::hostgpu;
using hostgpu::DeviceChecks;
using hostgpu::StreamMode;

namespace {

class PlantedFaults : public ::testing::Test {
  protected:
    void TearDown() override {
        hostgpu::setDeviceChecks(DeviceChecks{});
        hostgpu::restartProcess();  // a failed launch sticks
    }
};

DeviceChecks streams(StreamMode mode) {
    DeviceChecks checks;
    checks.streams = mode;
    return checks;
}

constexpr unsigned kWords = 64;

__global__ void writeWordsKernel(unsigned* out, unsigned value) {
    out[threadIdx.x] = value + threadIdx.x;
}

// Writes the words on a stream of its kind, then copies them back with cudaMemcpy, after a wait for the
// stream or not; returns the first word copied.
unsigned copyAfterStreamWrite(unsigned streamFlags, bool wait) {
    unsigned* words = nullptr;
    EXPECT_EQ(cudaMalloc(&words, kWords * sizeof(unsigned)), cudaSuccess);
    const std::vector<unsigned> zeros(kWords, 0);
    EXPECT_EQ(cudaMemcpy(words, zeros.data(), kWords * sizeof(unsigned), cudaMemcpyHostToDevice), cudaSuccess);
    cudaStream_t stream = nullptr;
    EXPECT_EQ(cudaStreamCreateWithPriority(&stream, streamFlags, 0), cudaSuccess);
    launchKernel(writeWordsKernel, dim3(1), dim3(kWords), 0, stream, words, 100u);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    if (wait) {
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    }
    std::vector<unsigned> got(kWords, 1);
    EXPECT_EQ(cudaMemcpy(got.data(), words, kWords * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaFree(words), cudaSuccess);
    return got[0];
}

TEST_F(PlantedFaults, ACopyThatDoesNotWaitForANonBlockingStreamReadsWhatWasThereBefore) {
    struct Case {
        const char* what;
        StreamMode mode;
        unsigned flags;
        bool wait;
        unsigned first;
    };
    const Case cases[] = {
        {"deferred, no wait", StreamMode::Deferred, cudaStreamNonBlocking, false, 0},
        {"deferred, the stream synchronised", StreamMode::Deferred, cudaStreamNonBlocking, true, 100},
        {"deferred, a blocking stream (the copy waits for it)", StreamMode::Deferred, cudaStreamDefault, false, 100},
        {"immediate: the fault does not show", StreamMode::Immediate, cudaStreamNonBlocking, false, 100},
    };
    for (const Case& c : cases) {
#if VARNHOLD_TSAN
        // The race check reports these (see below), which would fail this whole run.
        if (c.flags == cudaStreamNonBlocking && !c.wait) continue;
#endif
        hostgpu::setDeviceChecks(streams(c.mode));
        EXPECT_EQ(copyAfterStreamWrite(c.flags, c.wait), c.first) << c.what;
    }
}

// Under the race check the missing wait is a race in either mode: the copy is the host's own read.
TEST_F(PlantedFaults, RaceCheckReportsACopyNotOrderedAfterItsNonBlockingStream) {
#if !VARNHOLD_TSAN
    GTEST_SKIP() << "the race check is the -DVARNHOLD_TSAN=ON build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        unsigned flags;
        bool wait;
        bool race;
    };
    const Case cases[] = {
        {"non-blocking stream, no wait", cudaStreamNonBlocking, false, true},
        {"non-blocking stream synchronised", cudaStreamNonBlocking, true, false},
        {"blocking stream, no wait", cudaStreamDefault, false, false},
    };
    for (const Case& c : cases) {
        const auto body = [&] {
            copyAfterStreamWrite(c.flags, c.wait);
            std::exit(0);
        };
        if (c.race) {
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(66), "ThreadSanitizer: data race") << c.what;
        } else {
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "") << c.what;
        }
    }
}

// ---- Accesses outside a buffer.

__global__ void pokeKernel(unsigned char* base, long offset) {
    if (threadIdx.x == 0) *static_cast<volatile unsigned char*>(base + offset) = 1;
}

// Writes one byte at offset from the start of a fresh buffer of size bytes; returns what the next wait
// reports.
cudaError_t poke(size_t size, long offset) {
    unsigned char* buffer = nullptr;
    EXPECT_EQ(cudaMalloc(&buffer, size), cudaSuccess);
    launchKernel(pokeKernel, dim3(1), dim3(32), 0, nullptr, buffer, offset);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return cudaDeviceSynchronize();
}

TEST_F(PlantedFaults, AccessesPastTheGuardPagesFailTheLaunch) {
    const long page = sysconf(_SC_PAGESIZE);
    struct Case {
        const char* what;
        size_t size;
        long offset;
    };
    const Case cases[] = {
        {"just past the end of a buffer of whole 256-byte units", 1024, 1024},
        {"a page before the start", 1024, -page},
        {"a page past the end of a buffer with slack", 100, page},
    };
    for (const Case& c : cases) {
        hostgpu::restartProcess();
        EXPECT_EQ(poke(c.size, c.offset), cudaErrorLaunchFailure) << c.what;
    }
}

TEST_F(PlantedFaults, WritesIntoTheSlackAroundABufferFailTheLaunch) {
    struct Case {
        const char* what;
        size_t size;
        long offset;
        cudaError_t want;
    };
    const Case cases[] = {
        {"the last byte", 100, 99, cudaSuccess},
        {"the byte after the last", 100, 100, cudaErrorLaunchFailure},
        {"the end of the last 256-byte unit", 100, 255, cudaErrorLaunchFailure},
        {"the byte before the start", 100, -1, cudaErrorLaunchFailure},
    };
    for (const Case& c : cases) {
        hostgpu::restartProcess();
        EXPECT_EQ(poke(c.size, c.offset), c.want) << c.what;
        EXPECT_EQ(cudaDeviceSynchronize(), c.want) << c.what << ": a failure sticks";
    }
    // The canary is whole again after a failure: the next process's launches pass.
    hostgpu::restartProcess();
    EXPECT_EQ(poke(100, 0), cudaSuccess);
}

// ---- Reads of device memory nobody wrote.

__global__ void copyWordsKernel(unsigned* in, unsigned* out) {
    out[threadIdx.x] = in[threadIdx.x];
}

__global__ void writeThenCopyWordsKernel(unsigned* in, unsigned* out) {
    in[threadIdx.x] = threadIdx.x * 3;
    out[threadIdx.x] = in[threadIdx.x];
}

// Runs kernel on a fresh buffer under the fill and returns what it wrote out.
std::vector<unsigned> runOnFreshBuffer(void (*kernel)(unsigned*, unsigned*), int fill) {
    DeviceChecks checks;
    checks.fill = fill;
    hostgpu::setDeviceChecks(checks);
    unsigned* in = nullptr;
    unsigned* out = nullptr;
    EXPECT_EQ(cudaMalloc(&in, kWords * sizeof(unsigned)), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&out, kWords * sizeof(unsigned)), cudaSuccess);
    launchKernel(kernel, dim3(1), dim3(kWords), 0, nullptr, in, out);
    std::vector<unsigned> got(kWords);
    EXPECT_EQ(cudaMemcpy(got.data(), out, kWords * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaFree(in), cudaSuccess);
    EXPECT_EQ(cudaFree(out), cudaSuccess);
    return got;
}

TEST_F(PlantedFaults, TheFillExposesAReadOfDeviceMemoryNobodyWrote) {
    struct Case {
        const char* what;
        void (*kernel)(unsigned*, unsigned*);
        bool differs;
    };
    const Case cases[] = {
        {"reads a fresh buffer", copyWordsKernel, true},
        {"writes before it reads", writeThenCopyWordsKernel, false},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned> zeros = runOnFreshBuffer(c.kernel, 0x00);
        const std::vector<unsigned> ones = runOnFreshBuffer(c.kernel, 0xff);
        EXPECT_EQ(zeros != ones, c.differs) << c.what;
    }
    EXPECT_EQ(runOnFreshBuffer(copyWordsKernel, 0xa5)[0], 0xa5a5a5a5u);
}

}  // namespace
