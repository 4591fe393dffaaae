// Faults a GPU punishes, planted in tiny kernels: each is caught by the host backend's check for it.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/host/device_checks.h"
#include "gpu/host/test_hooks.h"
#include "gpu/launch.cuh"
#include "gpu/runtime.h"

using varnhold::launchKernel;
namespace hostgpu = varnhold::hostgpu;
using hostgpu::DeviceChecks;
using hostgpu::ScheduleOrder;

namespace {

class SchedulerChecks : public ::testing::Test {
  protected:
    void TearDown() override {
        hostgpu::setDeviceChecks(DeviceChecks{});
        hostgpu::setWorkerCount(0);
        hostgpu::restartProcess();
    }
};

DeviceChecks schedule(ScheduleOrder order, uint64_t seed = 0) {
    DeviceChecks checks;
    checks.order = order;
    checks.seed = seed;
    return checks;
}

// Runs kernel(out) on grid x block threads with `shared` bytes of dynamic shared memory under checks and
// returns the launch's error and out's n words.
template <typename Kernel>
cudaError_t runWords(const DeviceChecks& checks, Kernel kernel, unsigned grid, unsigned block, size_t shared, size_t n,
                     std::vector<unsigned>& out) {
    hostgpu::setDeviceChecks(checks);
    unsigned* device = nullptr;
    EXPECT_EQ(cudaMalloc(&device, n * sizeof(unsigned)), cudaSuccess);
    EXPECT_EQ(cudaMemset(device, 0, n * sizeof(unsigned)), cudaSuccess);
    launchKernel(kernel, dim3(grid), dim3(block), shared, nullptr, device);
    cudaError_t error = cudaGetLastError();
    if (error == cudaSuccess) error = cudaDeviceSynchronize();
    out.assign(n, 0);
    if (error == cudaSuccess) error = cudaMemcpy(out.data(), device, n * sizeof(unsigned), cudaMemcpyDeviceToHost);
    cudaFree(device);
    return error;
}

// ---- Order dependence: the last writer of one word is whichever thread the schedule ran last.

__global__ void lastWriterKernel(unsigned* out) {
    __syncthreads();  // a switch point: under reverse and shuffle the threads go on in the schedule's order
    atomicExch(out, blockIdx.x * blockDim.x + threadIdx.x);
}

// The same result in any order: the sum of every thread's index.
__global__ void orderFreeKernel(unsigned* out) {
    __syncthreads();
    atomicAdd(out, blockIdx.x * blockDim.x + threadIdx.x);
}

TEST_F(SchedulerChecks, TheScheduleExposesAResultThatDependsOnTheOrderOfThreads) {
    hostgpu::setWorkerCount(1);
    const DeviceChecks orders[] = {schedule(ScheduleOrder::Forward), schedule(ScheduleOrder::Reverse),
                                   schedule(ScheduleOrder::Shuffle, 1), schedule(ScheduleOrder::Shuffle, 2)};
    std::vector<unsigned> last, sum;
    std::vector<unsigned> lastWriters;
    for (const DeviceChecks& checks : orders) {
        ASSERT_EQ(runWords(checks, lastWriterKernel, 4, 64, 0, 1, last), cudaSuccess);
        ASSERT_EQ(runWords(checks, orderFreeKernel, 4, 64, 0, 1, sum), cudaSuccess);
        EXPECT_EQ(sum[0], 255u * 256 / 2) << hostgpu::describeChecks(checks);
        lastWriters.push_back(last[0]);
        std::vector<unsigned> again;
        ASSERT_EQ(runWords(checks, lastWriterKernel, 4, 64, 0, 1, again), cudaSuccess);
        EXPECT_EQ(again[0], last[0]) << "one seed, one order: " << hostgpu::describeChecks(checks);
    }
    EXPECT_EQ(lastWriters[1], 0u);  // reverse: the first thread of the first block goes last
    EXPECT_NE(lastWriters[0], lastWriters[1]);
    EXPECT_NE(lastWriters[2], lastWriters[3]);
}

// ---- Indices: every thread of a 3-D grid of 3-D blocks sees its own, whatever ran before it.

// Each thread writes its threadIdx and blockIdx (5 bits a coordinate) and the order it started in (a
// ticket from the word after the slots) to the slot its indices name, after a barrier, so that every
// thread parks and goes on from its fiber.
__global__ void indexKernel(unsigned* out) {
    const unsigned ticket = atomicAdd(&out[3 * 12 * 24], 1u);
    const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    const unsigned slot = block * blockDim.x * blockDim.y * blockDim.z + thread;
    const unsigned seen = threadIdx.x | threadIdx.y << 5 | threadIdx.z << 10;
    const unsigned where = blockIdx.x | blockIdx.y << 5 | blockIdx.z << 10;
    __syncthreads();
    out[3 * slot] = seen;
    out[3 * slot + 1] = where;
    out[3 * slot + 2] = ticket;
}

TEST_F(SchedulerChecks, EveryThreadOfAThreeDimensionalGridSeesItsOwnIndices) {
    const dim3 grid(3, 2, 2), block(4, 3, 2);  // 24 threads: the last warp's other lanes lie beyond the block
    const unsigned threads = 12 * 24;
    struct Case {
        DeviceChecks checks;
        unsigned workers;
        bool ticketed;  // one worker in forward or reverse order: threads start in their linear order
    };
    const Case cases[] = {
        {schedule(ScheduleOrder::Forward), 1, true},     {schedule(ScheduleOrder::Reverse), 1, true},
        {schedule(ScheduleOrder::Shuffle, 7), 1, false}, {schedule(ScheduleOrder::Forward), 3, false},
        {schedule(ScheduleOrder::Reverse), 3, false},    {schedule(ScheduleOrder::Shuffle, 7), 3, false},
    };
    for (const Case& c : cases) {
        hostgpu::restartProcess();
        hostgpu::setWorkerCount(c.workers);
        hostgpu::setDeviceChecks(c.checks);
        const bool reverse = c.checks.order == ScheduleOrder::Reverse;
        unsigned* device = nullptr;
        ASSERT_EQ(cudaMalloc(&device, (3 * threads + 1) * sizeof(unsigned)), cudaSuccess);
        // A block of other dimensions first, so that each worker's threads held other indices before.
        launchKernel(orderFreeKernel, dim3(5), dim3(64), 0, nullptr, device);
        ASSERT_EQ(cudaMemset(device, 0, (3 * threads + 1) * sizeof(unsigned)), cudaSuccess);
        launchKernel(indexKernel, grid, block, 0, nullptr, device);
        std::vector<unsigned> out(3 * threads);
        ASSERT_EQ(cudaMemcpy(out.data(), device, out.size() * sizeof(unsigned), cudaMemcpyDeviceToHost), cudaSuccess);
        cudaFree(device);
        unsigned slot = 0;
        for (unsigned bz = 0; bz < 2; ++bz) {
            for (unsigned by = 0; by < 2; ++by) {
                for (unsigned bx = 0; bx < 3; ++bx) {
                    for (unsigned tz = 0; tz < 2; ++tz) {
                        for (unsigned ty = 0; ty < 3; ++ty) {
                            for (unsigned tx = 0; tx < 4; ++tx, ++slot) {
                                const std::string what = "thread " + std::to_string(slot) + ", " +
                                                         std::to_string(c.workers) + " workers, " +
                                                         hostgpu::describeChecks(c.checks);
                                ASSERT_EQ(out[3 * slot], tx | ty << 5 | tz << 10) << what;
                                ASSERT_EQ(out[3 * slot + 1], bx | by << 5 | bz << 10) << what;
                                if (c.ticketed) {
                                    ASSERT_EQ(out[3 * slot + 2], reverse ? threads - 1 - slot : slot) << what;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---- Blocks: each runs once, however many workers share the grid.

__global__ void countBlockKernel(unsigned* out) {
    if (threadIdx.x == 0) atomicAdd(&out[blockIdx.x], 1u);
}

TEST_F(SchedulerChecks, EveryBlockRunsOnceWhateverTheWorkersAndTheGrid) {
    for (unsigned workers : {1u, 2u, 3u, 5u}) {
        hostgpu::restartProcess();
        hostgpu::setWorkerCount(workers);
        for (unsigned blocks : {1u, 2u, 4u, 7u, 1001u}) {
            for (const DeviceChecks& checks : {schedule(ScheduleOrder::Forward), schedule(ScheduleOrder::Shuffle, 3)}) {
                std::vector<unsigned> out;
                ASSERT_EQ(runWords(checks, countBlockKernel, blocks, 32, 0, blocks, out), cudaSuccess);
                EXPECT_EQ(out, std::vector<unsigned>(blocks, 1u))
                    << blocks << " blocks on " << workers << " workers, " << hostgpu::describeChecks(checks);
            }
        }
    }
}

// ---- Unwritten reads: shared memory holds whatever the fill put there.

__global__ void unwrittenSharedKernel(unsigned* out) {
    VH_DYNAMIC_SHARED(unsigned, words);
    out[threadIdx.x] = words[threadIdx.x];
}

__global__ void writtenSharedKernel(unsigned* out) {
    VH_DYNAMIC_SHARED(unsigned, words);
    words[threadIdx.x] = threadIdx.x;
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = words[(threadIdx.x + 1) % blockDim.x];
}

TEST_F(SchedulerChecks, TheFillExposesAReadOfSharedMemoryNobodyWrote) {
    const auto filled = [](int byte) {
        DeviceChecks checks;
        checks.fill = byte;
        return checks;
    };
    std::vector<unsigned> zeros, ones;
    ASSERT_EQ(runWords(filled(0x00), unwrittenSharedKernel, 1, 32, 32 * 4, 32, zeros), cudaSuccess);
    ASSERT_EQ(runWords(filled(0xff), unwrittenSharedKernel, 1, 32, 32 * 4, 32, ones), cudaSuccess);
    EXPECT_EQ(zeros, std::vector<unsigned>(32, 0u));
    EXPECT_EQ(ones, std::vector<unsigned>(32, ~0u));
    ASSERT_EQ(runWords(filled(0x00), writtenSharedKernel, 1, 32, 32 * 4, 32, zeros), cudaSuccess);
    ASSERT_EQ(runWords(filled(0xff), writtenSharedKernel, 1, 32, 32 * 4, 32, ones), cudaSuccess);
    EXPECT_EQ(zeros, ones);
}

// ---- Shared memory out of bounds: checked to the element on both sides.

__global__ void dynamicSharedAccessKernel(unsigned* out) {
    VH_DYNAMIC_SHARED(unsigned, words);
    const int index = static_cast<int>(out[0]);  // the index the test plants
    __syncthreads();
    if (threadIdx.x == 0) words[index] = 1;
}

__global__ void staticSharedAccessKernel(unsigned* out) {
    VH_STATIC_SHARED(unsigned, words, 40);
    const int index = static_cast<int>(out[0]);
    __syncthreads();
    if (threadIdx.x == 0) words[index] = 1;
}

TEST_F(SchedulerChecks, SharedAccessesOutsideTheBlocksBytesFailTheLaunch) {
    // 40 words of dynamic shared memory (the launch's bytes, not a multiple of 16) or a static array of 40.
    struct Case {
        const char* what;
        void (*kernel)(unsigned*);
        int index;
        bool fails;
    };
    const Case cases[] = {
        {"dynamic, last word", dynamicSharedAccessKernel, 39, false},
        {"dynamic, one past the end", dynamicSharedAccessKernel, 40, true},
        {"dynamic, one before the start", dynamicSharedAccessKernel, -1, true},
        {"dynamic, far past the end", dynamicSharedAccessKernel, 40 + 4096, true},
        {"static, last word", staticSharedAccessKernel, 39, false},
        {"static, one past the end", staticSharedAccessKernel, 40, true},
        {"static, one before the start", staticSharedAccessKernel, -1, true},
    };
    for (const Case& c : cases) {
        hostgpu::restartProcess();
        unsigned* device = nullptr;
        ASSERT_EQ(cudaMalloc(&device, sizeof(unsigned)), cudaSuccess);
        const unsigned index = static_cast<unsigned>(c.index);
        ASSERT_EQ(cudaMemcpy(device, &index, sizeof(index), cudaMemcpyHostToDevice), cudaSuccess);
        launchKernel(c.kernel, dim3(2), dim3(64), 40 * sizeof(unsigned), nullptr, device);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
        EXPECT_EQ(cudaDeviceSynchronize(), c.fails ? cudaErrorLaunchFailure : cudaSuccess) << c.what;
    }
}

// ---- Faults of the processor in device code end the launch, not the process.

__device__ int recurse(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return depth > 0 ? recurse(depth - 1) + pad[0] : 0;
}

__global__ void stackOverflowKernel(unsigned* out) {
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = static_cast<unsigned>(recurse(1 << 20));
}

// A local array larger than the thread's stack meets the guard below it, not another thread's stack.
__global__ void oversizedLocalArrayKernel(unsigned* out) {
    constexpr unsigned kWords = 16 * 1024 * 1024 / 4;
    volatile unsigned local[kWords];
    for (unsigned i = 0; i < kWords; ++i) local[i] = i;
    out[blockIdx.x * blockDim.x + threadIdx.x] = local[threadIdx.x];
}

__global__ void wildPointerKernel(unsigned* out) {
    volatile uintptr_t unmapped = 64;  // the first page is never mapped
    if (blockIdx.x == 0 && threadIdx.x == 5) *reinterpret_cast<volatile unsigned*>(unmapped) = 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

// Every other thread faults, without a barrier: one fiber runs them one after another and comes back
// from fault after fault.
__global__ void everyOtherThreadFaultsKernel(unsigned* out) {
    volatile uintptr_t unmapped = 64;
    if (threadIdx.x % 2 == 1) *reinterpret_cast<volatile unsigned*>(unmapped) = 1;
    out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}

TEST_F(SchedulerChecks, AFaultInDeviceCodeFailsTheLaunchAndLeavesTheProcess) {
    struct Case {
        const char* what;
        void (*kernel)(unsigned*);
    };
    const Case cases[] = {
        {"stack overflow", stackOverflowKernel},
        {"oversized local array", oversizedLocalArrayKernel},
        {"wild pointer", wildPointerKernel},
#if !VARNHOLD_TSAN
        // Under the race check each thread sets a recovery point of its own, and the check reports the
        // writes of the threads between the faulted ones as unordered (with this scheduler and the one
        // before it): a case for the check itself.
        {"wild pointer in every other thread", everyOtherThreadFaultsKernel},
#endif
    };
    for (const Case& c : cases) {
        for (unsigned workers : {1u, 2u}) {
            hostgpu::restartProcess();
            hostgpu::setWorkerCount(workers);
            std::vector<unsigned> out;
            EXPECT_EQ(runWords(DeviceChecks{}, c.kernel, 3, 64, 0, 3 * 64, out), cudaErrorLaunchFailure) << c.what;
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure) << c.what << ": the failure sticks";
        }
    }
    // The fibers of the faulted threads start afresh: a later process runs kernels as before.
    hostgpu::restartProcess();
    std::vector<unsigned> out;
    EXPECT_EQ(runWords(DeviceChecks{}, writtenSharedKernel, 2, 64, 64 * 4, 2 * 64, out), cudaSuccess);
    for (unsigned t = 0; t < 2 * 64; ++t) EXPECT_EQ(out[t], (t + 1) % 64) << "thread " << t;
}

// ---- Resources: a block whose threads all wait needs a stack each.

__global__ void allWaitKernel(unsigned* out) {
    __syncthreads();
    out[threadIdx.x] = threadIdx.x;
}

TEST_F(SchedulerChecks, StacksThatCannotBeMappedFailTheLaunchWithOutOfResources) {
#if defined(__SANITIZE_ADDRESS__) || VARNHOLD_TSAN
    GTEST_SKIP() << "the sanitizers' shadow memory needs the address space this test takes away";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            hostgpu::setWorkerCount(1);
            std::vector<unsigned> out;
            // Room for the process as it stands and a few stacks, not for 1024.
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            std::ifstream statm("/proc/self/statm");
            size_t pages = 0;
            statm >> pages;
            limit.rlim_cur = pages * 4096 + (size_t{64} << 20);
            setrlimit(RLIMIT_AS, &limit);
            const cudaError_t first = runWords(DeviceChecks{}, allWaitKernel, 1, 1024, 0, 1024, out);
            const cudaError_t after = runWords(DeviceChecks{}, allWaitKernel, 1, 32, 0, 32, out);
            std::exit(first == cudaErrorLaunchOutOfResources && after == cudaSuccess ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- Races: reported by the race check build only.

enum RaceProbe : int { NoOrder, Shuffled, WarpSynced, BlockSynced, TwoBlocksOneWord };

// Lane (t + 1) mod 32 writes a shared word that lane t then reads; what orders the two, if anything,
// is the probe's. TwoBlocksOneWord has every block's thread 0 write the same global word.
__global__ void raceKernel(int probe, unsigned* out) {
    VH_STATIC_SHARED(unsigned, words, 32);
    const unsigned lane = threadIdx.x & 31u;
    if (probe == TwoBlocksOneWord) {
        if (threadIdx.x == 0) out[0] = blockIdx.x;
        return;
    }
    words[lane] = lane + 1;
    switch (probe) {
        case Shuffled: out[32 + lane] = __shfl_sync(0xffffffffu, lane, 0); break;  // exchanges, orders nothing
        case WarpSynced: __syncwarp(); break;
        case BlockSynced: __syncthreads(); break;
        default: break;
    }
    out[lane] = words[(lane + 1) & 31u];
}

TEST_F(SchedulerChecks, RaceCheckReportsUnorderedAccessesAndOnlyThose) {
#if !VARNHOLD_TSAN
    GTEST_SKIP() << "the race check is the -DVARNHOLD_TSAN=ON build";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        int probe;
        bool race;
    };
    const Case cases[] = {
        {"no barrier between a write and a read of another lane", NoOrder, true},
        {"a shuffle between them", Shuffled, true},
        {"__syncwarp between them", WarpSynced, false},
        {"__syncthreads between them", BlockSynced, false},
        {"two blocks write one global word", TwoBlocksOneWord, true},
    };
    for (const Case& c : cases) {
        const auto body = [&] {
            unsigned* out = nullptr;
            cudaMalloc(&out, 64 * sizeof(unsigned));
            launchKernel(raceKernel, dim3(c.probe == TwoBlocksOneWord ? 4 : 1), dim3(32), 0, nullptr, c.probe, out);
            cudaDeviceSynchronize();
            cudaFree(out);
            std::exit(0);
        };
        if (c.race) {
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(66), "ThreadSanitizer: data race") << c.what;
        } else {
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "") << c.what;
        }
    }
}

}  // namespace
