// The host backend must behave as the device does, because every kernel is validated through it.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <numeric>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/launch.cuh"
#include "gpu/runtime.h"
#include "kernels/frame.cuh"

using varnhold::launchKernel;
namespace hostgpu = varnhold::hostgpu;

namespace {

template <typename T>
struct DeviceArray {
    explicit DeviceArray(size_t n, T fill = T{}) : host(n, fill) {
        EXPECT_EQ(cudaMalloc(&ptr, n * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceArray() { cudaFree(ptr); }
    std::vector<T>& read() {
        EXPECT_EQ(cudaMemcpy(host.data(), ptr, host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    std::vector<T> host;
    T* ptr = nullptr;
};

class HostRuntime : public ::testing::Test {
  protected:
    void TearDown() override {
        hostgpu::clearFaults();
        hostgpu::setWorkerCount(0);
        cudaDeviceReset();
    }
};

enum ShuffleKind : int { Idx, Up, Down, Xor };

__global__ void shuffleKernel(int kind, int param, int width, unsigned* out) {
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned value = tid * 7 + 3;
    unsigned got = 0;
    switch (kind) {
        case Idx: got = __shfl_sync(0xffffffffu, value, param, width); break;
        case Up: got = __shfl_up_sync(0xffffffffu, value, static_cast<unsigned>(param), width); break;
        case Down: got = __shfl_down_sync(0xffffffffu, value, static_cast<unsigned>(param), width); break;
        case Xor: got = __shfl_xor_sync(0xffffffffu, value, param, width); break;
    }
    out[tid] = got;
}

// Source lane of a shuffle, written from the documented rules: the warp is cut into segments of width
// lanes; idx reads the lane at param modulo width inside the caller's segment; up and down that leave
// the segment return the caller's own value; xor may read an earlier segment, never a later one.
unsigned expectedSource(int kind, unsigned lane, int param, unsigned width) {
    const unsigned seg = lane / width;
    const unsigned pos = lane % width;
    switch (kind) {
        case Idx: return seg * width + static_cast<unsigned>(param) % width;
        case Up: return pos < static_cast<unsigned>(param) ? lane : lane - param;
        case Down: return pos + param >= width ? lane : lane + param;
        default: {
            const unsigned src = lane ^ static_cast<unsigned>(param);
            return src / width > seg ? lane : src;
        }
    }
}

TEST_F(HostRuntime, ShufflesFollowTheSourceLaneRuleInEverySegment) {
    constexpr unsigned kBlock = 96, kGrid = 2;  // several warps and several segments per warp
    for (int kind : {Idx, Up, Down, Xor}) {
        for (unsigned width = 2; width <= 32; width *= 2) {
            for (int param : {0, 1, 3, static_cast<int>(width) - 1, static_cast<int>(width) + 1, 17}) {
                DeviceArray<unsigned> out(kBlock * kGrid);
                launchKernel(shuffleKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, kind, param, static_cast<int>(width),
                             out.ptr);
                ASSERT_EQ(cudaGetLastError(), cudaSuccess);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                const std::vector<unsigned>& got = out.read();
                for (unsigned tid = 0; tid < kBlock * kGrid; ++tid) {
                    const unsigned warpBase = tid & ~31u;
                    const unsigned src = warpBase + expectedSource(kind, tid & 31u, param, width);
                    ASSERT_EQ(got[tid], src * 7 + 3)
                        << "kind " << kind << " width " << width << " param " << param << " thread " << tid;
                }
            }
        }
    }
}

TEST_F(HostRuntime, ShuffleCasesInLaterSegments) {
    // (kind, width, param, lane, source lane): lanes of the second and later segments.
    struct Case {
        int kind;
        int width;
        int param;
        unsigned lane, source;
    };
    const Case cases[] = {
        {Idx, 8, 2, 13, 10}, {Idx, 8, 10, 29, 26}, {Idx, 16, 0, 31, 16}, {Up, 8, 3, 13, 10},    {Up, 8, 3, 10, 10},
        {Up, 4, 1, 4, 4},    {Down, 8, 3, 13, 13}, {Down, 8, 3, 11, 14}, {Down, 16, 1, 31, 31}, {Xor, 8, 1, 13, 12},
        {Xor, 8, 8, 13, 5},  {Xor, 8, 8, 21, 21},  {Xor, 8, 8, 5, 5},    {Xor, 4, 16, 20, 4},   {Xor, 32, 16, 20, 4},
    };
    for (const Case& c : cases) {
        DeviceArray<unsigned> out(32);
        launchKernel(shuffleKernel, dim3(1), dim3(32), 0, nullptr, c.kind, c.param, c.width, out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(out.read()[c.lane], c.source * 7 + 3)
            << "kind " << c.kind << " width " << c.width << " param " << c.param << " lane " << c.lane;
    }
}

__global__ void groupSumKernel(unsigned lanes, uint64_t* out) {
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    const uint64_t value = (uint64_t{tid} << 33) + tid + 1;  // exercises both 32-bit halves
    const uint64_t sum = varnhold::laneGroupSum(value, lanes);
    if ((threadIdx.x & (lanes - 1)) == 0) out[tid / lanes] = sum;
}

TEST_F(HostRuntime, LaneGroupSumsUseTheirOwnMask) {
    constexpr unsigned kBlock = 64, kGrid = 3;
    for (unsigned lanes = 1; lanes <= 32; lanes *= 2) {
        DeviceArray<uint64_t> out(kBlock * kGrid / lanes);
        launchKernel(groupSumKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, lanes, out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<uint64_t>& got = out.read();
        for (unsigned g = 0; g < got.size(); ++g) {
            uint64_t want = 0;
            for (unsigned t = g * lanes; t < (g + 1) * lanes; ++t) want += (uint64_t{t} << 33) + t + 1;
            ASSERT_EQ(got[g], want) << "lanes " << lanes << " group " << g;
        }
    }
}

__global__ void collectiveVotesKernel(unsigned* out) {
    const unsigned lane = threadIdx.x & 31u;
    const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    const long long before = clock64();
    __syncwarp(half);
    if (clock64() < before) return;  // the clock never runs backwards across a switch
    out[threadIdx.x * 3 + 0] = __ballot_sync(half, lane % 3 == 0);
    out[threadIdx.x * 3 + 1] = static_cast<unsigned>(__any_sync(0xffffffffu, lane == 30));
    out[threadIdx.x * 3 + 2] = static_cast<unsigned>(__all_sync(half, lane < 16));
}

TEST_F(HostRuntime, VotesSeeOnlyTheirMask) {
    DeviceArray<unsigned> out(32 * 3);
    launchKernel(collectiveVotesKernel, dim3(1), dim3(32), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned>& got = out.read();
    for (unsigned lane = 0; lane < 32; ++lane) {
        const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
        EXPECT_EQ(got[lane * 3 + 0], 0x49249249u & half);
        EXPECT_EQ(got[lane * 3 + 1], 1u);
        EXPECT_EQ(got[lane * 3 + 2], lane < 16 ? 1u : 0u);
    }
}

__global__ void blockSumKernel(uint64_t* partials) {
    varnhold::blockSumToPartials(uint64_t{blockIdx.x} * 1000 + threadIdx.x + 1, partials);
}

TEST_F(HostRuntime, BlockSumCoversEveryThreadForBlockSizesThatAreNotPowersOfTwo) {
    for (unsigned threads : {32u, 96u, 160u, 256u, 1024u}) {
        constexpr unsigned kGrid = 5;
        DeviceArray<uint64_t> partials(kGrid);
        launchKernel(blockSumKernel, dim3(kGrid), dim3(threads), threads * 8, nullptr, partials.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<uint64_t>& got = partials.read();
        for (unsigned b = 0; b < kGrid; ++b) {
            const uint64_t want = uint64_t{b} * 1000 * threads + uint64_t{threads} * (threads + 1) / 2;
            EXPECT_EQ(got[b], want) << "threads " << threads << " block " << b;
        }
    }
}

__global__ void staticSharedKernel(unsigned* out) {
    __shared__ unsigned stage[128];
    stage[threadIdx.x] = blockIdx.x * 1000 + threadIdx.x;
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = stage[(threadIdx.x + 1) % blockDim.x];
}

__global__ void atomicKernel(unsigned* count, unsigned long long* sum) {
    atomicAdd(count, 1u);
    atomicAdd(sum, static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x);
}

TEST_F(HostRuntime, ResultsDoNotDependOnTheNumberOfWorkers) {
    constexpr unsigned kGrid = 400, kBlock = 128;
    for (unsigned workers : {1u, 2u, 4u}) {
        hostgpu::setWorkerCount(workers);
        ASSERT_EQ(hostgpu::workerCount(), workers);
        DeviceArray<unsigned> out(kGrid * kBlock);
        launchKernel(staticSharedKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, out.ptr);
        DeviceArray<unsigned> count(1);
        DeviceArray<unsigned long long> sum(1);
        launchKernel(atomicKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, count.ptr, sum.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<unsigned>& got = out.read();
        for (unsigned b = 0; b < kGrid; ++b) {
            for (unsigned t = 0; t < kBlock; ++t) {
                ASSERT_EQ(got[b * kBlock + t], b * 1000 + (t + 1) % kBlock) << "workers " << workers;
            }
        }
        const unsigned long long n = kGrid * kBlock;
        EXPECT_EQ(count.read()[0], n);
        EXPECT_EQ(sum.read()[0], n * (n - 1) / 2);
    }
}

__global__ void earlyExitBarrierKernel(unsigned* out) {
    if (threadIdx.x % 3 == 0) return;  // exited threads never hold up a barrier
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    out[tid] = 1;
    __syncthreads();
    out[tid] += 1;
    __syncthreads();
}

__global__ void exitedLaneShuffleKernel(unsigned* out) {
    if (threadIdx.x == 5) return;
    out[threadIdx.x] = __shfl_down_sync(0xffffffffu, threadIdx.x, 1);
}

__global__ void splitBarrierKernel(unsigned* out) {
    if (threadIdx.x < 32 || threadIdx.x == 37) {
        __syncthreads();
    } else {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, threadIdx.x, 0);
    }
}

TEST_F(HostRuntime, ExitedThreadsReleaseBarriers) {
    DeviceArray<unsigned> out(2 * 96);
    launchKernel(earlyExitBarrierKernel, dim3(2), dim3(96), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned>& got = out.read();
    for (unsigned t = 0; t < 2 * 96; ++t) EXPECT_EQ(got[t], t % 96 % 3 == 0 ? 0u : 2u) << t;
}

TEST_F(HostRuntime, CollectivesThatCanNeverCompleteFailTheLaunch) {
    for (auto kernel : {exitedLaneShuffleKernel, splitBarrierKernel}) {
        {
            DeviceArray<unsigned> out(64);
            launchKernel(kernel, dim3(3), dim3(64), 0, nullptr, out.ptr);
            // As on the device, the launch itself succeeds and the next synchronisation reports the
            // failure, which then sticks until the device is reset.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
            EXPECT_EQ(cudaMemset(out.ptr, 0, 4), cudaErrorLaunchFailure);
        }
        cudaDeviceReset();
    }
    DeviceArray<unsigned> out(64);
    launchKernel(earlyExitBarrierKernel, dim3(1), dim3(64), 0, nullptr, out.ptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

__global__ void emptyKernel() {}

TEST_F(HostRuntime, InvalidConfigurationsAreReportedByGetLastError) {
    struct Case {
        dim3 grid, block;
        size_t shared;
        cudaError_t want;
    };
    const Case cases[] = {
        {dim3(1), dim3(1024), 0, cudaSuccess},
        {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
        {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32), 48 * 1024, cudaSuccess},
        {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidConfiguration},
    };
    for (const Case& c : cases) {
        launchKernel(emptyKernel, c.grid, c.block, c.shared, nullptr);
        EXPECT_EQ(cudaGetLastError(), c.want) << c.grid.x << " x " << c.block.x << " shared " << c.shared;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reading clears it
    }
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

__device__ uint64_t g_probeTable[4];

__global__ void readProbeKernel(uint64_t* out) {
    out[threadIdx.x] = g_probeTable[threadIdx.x];
}

TEST_F(HostRuntime, SymbolsAcceptCopiesWithinTheirSizeOnly) {
    const uint64_t values[4] = {1, 2, 3, 4};
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, sizeof(values)), cudaSuccess);
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, 8, 24), cudaSuccess);
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, 16, 24), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, 8, 40), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    void* address = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(&address, g_probeTable), cudaSuccess);
    const uint64_t nine = 9;
    EXPECT_EQ(cudaMemcpy(static_cast<uint64_t*>(address) + 1, &nine, 8, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(static_cast<uint64_t*>(address) + 3, values, 16, cudaMemcpyHostToDevice),
              cudaErrorInvalidValue);

    DeviceArray<uint64_t> out(4);
    launchKernel(readProbeKernel, dim3(1), dim3(4), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(out.read(), (std::vector<uint64_t>{1, 9, 3, 1}));
}

TEST_F(HostRuntime, MemoryCallsCheckTheirPointers) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    uint8_t host[200] = {};
    EXPECT_EQ(cudaMemcpy(p, host, 100, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, host, 101, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host, host + 100, 10, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(static_cast<uint8_t*>(p) + 50, 0, 51), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(p, host, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, size_t{1} << 62), cudaErrorMemoryAllocation);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
}

TEST_F(HostRuntime, InjectedFaultsHitTheChosenCallOnly) {
    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 2, cudaErrorMemoryAllocation);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&c, 16), cudaSuccess);
    EXPECT_EQ(b, nullptr);

    hostgpu::injectFault(hostgpu::RuntimeOp::Launch, 1, cudaErrorLaunchOutOfResources);
    DeviceArray<unsigned> out(32);
    launchKernel(earlyExitBarrierKernel, dim3(1), dim3(32), 0, nullptr, out.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    EXPECT_EQ(out.read()[1], 0u);  // the failed launch ran nothing
    cudaFree(a);
    cudaFree(c);
}

TEST_F(HostRuntime, EventsStreamsAndProperties) {
    cudaDeviceProp prop;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.major, 12);
    EXPECT_EQ(prop.minor, 0);
    EXPECT_EQ(static_cast<unsigned>(prop.multiProcessorCount), hostgpu::workerCount());
    EXPECT_NE(std::string(prop.name).find("host emulation"), std::string::npos);

    int least = 0, greatest = 0;
    ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
    EXPECT_LT(greatest, least);
    cudaStream_t urgent = nullptr;
    ASSERT_EQ(cudaStreamCreateWithPriority(&urgent, cudaStreamNonBlocking, greatest), cudaSuccess);
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // not recorded
    ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
    DeviceArray<uint64_t> partials(64);
    launchKernel(blockSumKernel, dim3(64), dim3(256), 256 * 8, urgent, partials.ptr);
    ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GT(ms, 0.0f);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(urgent), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(urgent), cudaErrorInvalidResourceHandle);
}

__device__ int recurse(int depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    return depth > 0 ? recurse(depth - 1) + pad[0] : 0;
}

__global__ void overflowKernel(int* out) {
    __syncthreads();
    out[threadIdx.x] = recurse(1 << 20);
}

TEST(HostRuntimeDeathTest, StackOverflowFaultsOnTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            hostgpu::setWorkerCount(1);
            int* out = nullptr;
            cudaMalloc(&out, 64 * sizeof(int));
            launchKernel(overflowKernel, dim3(1), dim3(64), 0, nullptr, out);
            cudaDeviceSynchronize();
        },
#if defined(__SANITIZE_ADDRESS__)
        ::testing::ExitedWithCode(1), "stack-overflow");
#else
        ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
