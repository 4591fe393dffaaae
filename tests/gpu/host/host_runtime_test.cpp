// The host backend must behave as the device does, because every kernel is validated through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "gpu/host/device_checks.h"
#include "gpu/host/fault_injection.h"
#include "gpu/host/test_hooks.h"
#include "gpu/launch.cuh"
#include "gpu/runtime.h"
#include "kernels/frame.cuh"

using varnhold::launchKernel;
namespace hostgpu = varnhold::hostgpu;

namespace {

// A device buffer with a host vector of the same length. The fill is uploaded on construction, so
// an element the kernel skips comes back as the fill and not as garbage.
template <typename T>
struct DeviceArray {
    explicit DeviceArray(size_t n, T fill = T{}) : host(n, fill) {
        EXPECT_EQ(cudaMalloc(&ptr, n * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr, host.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    // The result is ignored because a free after a failed launch returns the sticky error. A test
    // that restarts the process has to let its arrays go first, as the pointers belong to the old
    // one.
    ~DeviceArray() { cudaFree(ptr); }
    // The copy waits for the null stream and blocking streams. Work on a non-blocking stream must
    // be synchronised before this call. The reference points at the member, so the next read
    // overwrites it.
    std::vector<T>& read() {
        EXPECT_EQ(cudaMemcpy(host.data(), ptr, host.size() * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    std::vector<T> host;
    T* ptr = nullptr;
};

class HostRuntime : public ::testing::Test {
  protected:
    // Checks, worker count and sticky errors are shared by the whole process. Without this reset
    // one test's setting or failure would carry over into the next.
    void TearDown() override {
        hostgpu::setDeviceChecks(hostgpu::DeviceChecks{});
        hostgpu::setWorkerCount(0);
        hostgpu::restartProcess();
    }
};

enum ShuffleKind : int { Idx, Up, Down, Xor };

__global__ void shuffleKernel(int kind, int param, int width, unsigned* out) {
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    // The value names its thread, so the result tells which lane was read: 73 can only come from
    // thread 10, as 10 * 7 + 3.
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
// the segment return the caller's own value; xor may read an earlier segment, never a later one. The
// instruction reads only the low five bits of param.
unsigned expectedSource(int kind, unsigned lane, int param, unsigned width) {
    // For lane 29 and width 8 the segment is 3 and the position in it is 5.
    const unsigned seg = lane / width;
    const unsigned pos = lane % width;
    // With width 32 the test also passes param 33, which counts as 1 here.
    const unsigned p = static_cast<unsigned>(param) & 31u;
    switch (kind) {
        // Lane 29, width 8, param 10: 3 * 8 + 10 % 8 = 26.
        case Idx: return seg * width + p % width;
        // Width 8 and param 3: lane 13 reads lane 10, but lane 10 is only at position 2 and keeps
        // its own value.
        case Up: return pos < p ? lane : lane - p;
        // Width 8 and param 3: lane 11 reads lane 14, while lane 13 would reach position 8 and
        // keeps its own value.
        case Down: return pos + p >= width ? lane : lane + p;
        default: {
            const unsigned src = lane ^ p;
            // With width 8 and param 8, lane 13 reads lane 5 in the segment before it. Lane 5
            // would read lane 13 in a later segment, so it keeps its own value.
            return src / width > seg ? lane : src;
        }
    }
}

TEST_F(HostRuntime, ShufflesFollowTheSourceLaneRuleInEverySegment) {
    constexpr unsigned kBlock = 96, kGrid = 2;  // several warps and several segments per warp
    for (int kind : {Idx, Up, Down, Xor}) {
        for (unsigned width = 2; width <= 32; width *= 2) {
            // The parameters lie on both sides of the width: width - 1 is the last lane of a
            // segment, width + 1 wraps or leaves it, and 17 is beyond each width up to 16.
            for (int param : {0, 1, 3, static_cast<int>(width) - 1, static_cast<int>(width) + 1, 17}) {
                DeviceArray<unsigned> out(kBlock * kGrid);
                launchKernel(shuffleKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, kind, param, static_cast<int>(width),
                             out.ptr);
                ASSERT_EQ(cudaGetLastError(), cudaSuccess);
                ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
                const std::vector<unsigned>& got = out.read();
                for (unsigned tid = 0; tid < kBlock * kGrid; ++tid) {
                    // Lanes restart at each warp. Rounding the grid-wide index down to 32 finds
                    // the warp because blocks of 96 threads hold whole warps.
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
    // These source lanes are literal and do not go through expectedSource, so an error shared by
    // that function and the backend would still show. For example, {Xor, 4, 16, 20, 4} is 20 ^ 16
    // = 4, which is in an earlier segment and may be read.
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

// Per thread: the lane-group sum and the warp OR as the frame computes them on this backend, and as the
// device's shuffle code computes them (run here too).
__global__ void groupReduceKernel(unsigned lanes, uint64_t* out) {
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    // Thread 3 contributes (3 << 33) + 4, so a reduction that loses either half gives a wrong sum.
    const uint64_t value = (uint64_t{tid} << 33) + tid + 1;  // exercises both 32-bit halves
    // Each thread writes four results: the sum and the OR, each once from the frame and once from
    // the shuffle code.
    out[tid * 4 + 0] = varnhold::laneGroupSum(value, lanes);
    out[tid * 4 + 1] = varnhold::laneGroupSumByShuffles(value, lanes);
    // As 7 shares no factor with 64, the 32 lanes of a warp set 32 different bits. A lane missing
    // from the OR leaves a hole: thread 10 alone sets bit 70 % 64 = 6.
    const uint64_t bits = uint64_t{1} << (tid * 7 % 64);
    out[tid * 4 + 2] = varnhold::warpOrBroadcast(bits);
    out[tid * 4 + 3] = varnhold::warpOrByShuffles(bits);
}

TEST_F(HostRuntime, LaneGroupReductionsEqualTheShuffleCodeInEveryLane) {
    constexpr unsigned kBlock = 64, kGrid = 3;
    // The group size runs through the powers of two, from a lane by itself up to the whole warp.
    for (unsigned lanes = 1; lanes <= 32; lanes *= 2) {
        DeviceArray<uint64_t> out(kBlock * kGrid * 4);
        launchKernel(groupReduceKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, lanes, out.ptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        const std::vector<uint64_t>& got = out.read();
        for (unsigned tid = 0; tid < kBlock * kGrid; ++tid) {
            // Numbering groups across the grid works because blocks of 64 threads divide evenly
            // into groups of each size.
            const unsigned group = tid / lanes;
            uint64_t sum = 0, bits = 0;
            for (unsigned t = group * lanes; t < (group + 1) * lanes; ++t) sum += (uint64_t{t} << 33) + t + 1;
            // The bounds are the first and last thread of the warp: for thread 40 the loop runs
            // from 32 to 63.
            for (unsigned t = tid & ~31u; t < (tid | 31u) + 1; ++t) bits |= uint64_t{1} << (t * 7 % 64);
            if (tid % lanes == 0) {
                ASSERT_EQ(got[tid * 4], sum) << "lanes " << lanes << " group " << group;
            }
            // Beyond lane 0 of a group the sum is undefined, but this backend still matches the device.
            ASSERT_EQ(got[tid * 4], got[tid * 4 + 1]) << "lanes " << lanes << " thread " << tid;
            // Unlike the sum, the OR is defined in all lanes, so each thread is compared.
            ASSERT_EQ(got[tid * 4 + 2], bits) << "thread " << tid;
            ASSERT_EQ(got[tid * 4 + 3], bits) << "thread " << tid;
        }
    }
}

__global__ void collectiveVotesKernel(unsigned* out) {
    const unsigned lane = threadIdx.x & 31u;
    // The two halves of the warp pass different masks to the same calls. Each named lane passes
    // the mask of its own half, so the two groups must complete apart from each other.
    const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    const long long before = clock64();
    __syncwarp(half);
    // Returning leaves the zeros of the fill, which the test would then see as a wrong vote.
    if (clock64() < before) return;  // the clock never runs backwards across a switch
    out[threadIdx.x * 3 + 0] = __ballot_sync(half, lane % 3 == 0);
    // Lane 30 alone votes true, and under the full mask the lower half has to see it too.
    out[threadIdx.x * 3 + 1] = static_cast<unsigned>(__any_sync(0xffffffffu, lane == 30));
    // The predicate holds for the lower half only. A vote that looked beyond its mask would give 0
    // to both halves.
    out[threadIdx.x * 3 + 2] = static_cast<unsigned>(__all_sync(half, lane < 16));
}

TEST_F(HostRuntime, VotesSeeOnlyTheirMask) {
    DeviceArray<unsigned> out(32 * 3);
    launchKernel(collectiveVotesKernel, dim3(1), dim3(32), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned>& got = out.read();
    for (unsigned lane = 0; lane < 32; ++lane) {
        const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
        // 0x49249249 has bits 0, 3, 6 and so on to 30, the lanes divisible by 3. Each half sees
        // only its own part of them.
        EXPECT_EQ(got[lane * 3 + 0], 0x49249249u & half);
        EXPECT_EQ(got[lane * 3 + 1], 1u);
        EXPECT_EQ(got[lane * 3 + 2], lane < 16 ? 1u : 0u);
    }
}

// Block b of T threads sums to b * 1000 * T + T * (T + 1) / 2. Block 1 with 32 threads gives 32000
// + 528 = 32528, so a missing thread or a wrong block number changes the result.
__global__ void blockSumKernel(uint64_t* partials) {
    varnhold::blockSumToPartials(uint64_t{blockIdx.x} * 1000 + threadIdx.x + 1, partials);
}

// The device's shared-memory tree, run on this backend so that it stays tested.
__global__ void blockSumTreeKernel(uint64_t* partials) {
    varnhold::blockSumByTree(uint64_t{blockIdx.x} * 1000 + threadIdx.x + 1, partials);
}

// Two sums in one kernel: every thread's second value goes to the second sum, whatever order the
// threads run in.
__global__ void twoBlockSumsKernel(uint64_t* partials) {
    varnhold::blockSumToPartials(threadIdx.x + 1, partials);
    // The second sum goes behind the first, one entry per block further on. Its values use only
    // the high half, so a value that lands in the wrong sum is visible in either one.
    varnhold::blockSumToPartials(uint64_t{threadIdx.x} << 32, partials + gridDim.x);
}

TEST_F(HostRuntime, BlockSumCoversEveryThreadForBlockSizesThatAreNotPowersOfTwo) {
    // The frame's sum and the tree have the same signature and must give the same partial sums.
    for (auto kernel : {blockSumKernel, blockSumTreeKernel}) {
        // Blocks of 96 and 160 threads are not powers of two, where a tree has nodes without a
        // partner; 1024 is the largest block a launch accepts.
        for (unsigned threads : {32u, 96u, 160u, 256u, 1024u}) {
            constexpr unsigned kGrid = 5;
            DeviceArray<uint64_t> partials(kGrid);
            // The shared memory has to be requested at launch, sized for this number of threads.
            launchKernel(kernel, dim3(kGrid), dim3(threads), varnhold::frameSharedBytes(threads), nullptr,
                         partials.ptr);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            const std::vector<uint64_t>& got = partials.read();
            for (unsigned b = 0; b < kGrid; ++b) {
                // For block 2 with 96 threads this is 2 * 1000 * 96 + 96 * 97 / 2 = 196656.
                const uint64_t want = uint64_t{b} * 1000 * threads + uint64_t{threads} * (threads + 1) / 2;
                EXPECT_EQ(got[b], want) << (kernel == blockSumKernel ? "frame" : "tree") << " threads " << threads
                                        << " block " << b;
            }
        }
    }
    // Three blocks times two sums.
    DeviceArray<uint64_t> partials(2 * 3);
    launchKernel(twoBlockSumsKernel, dim3(3), dim3(96), varnhold::frameSharedBytes(96), nullptr, partials.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Threads 0 to 95 add 1 to 96 in the first sum, 4656, and 0 to 95 in the second, 4560, shifted
    // into the high half.
    const uint64_t first = 96 * 97 / 2, second = uint64_t{95 * 96 / 2} << 32;
    EXPECT_EQ(partials.read(), (std::vector<uint64_t>{first, first, first, second, second, second}));
}

__global__ void staticSharedKernel(unsigned* out) {
    // The array has 128 slots, so the kernel must not be launched with larger blocks.
    VH_STATIC_SHARED(unsigned, stage, 128);
    stage[threadIdx.x] = blockIdx.x * 1000 + threadIdx.x;
    // Each thread next reads the slot of its neighbour. Without the barrier that slot may not have
    // been written yet.
    __syncthreads();
    out[blockIdx.x * blockDim.x + threadIdx.x] = stage[(threadIdx.x + 1) % blockDim.x];
}

__global__ void atomicKernel(unsigned* count, unsigned long long* sum) {
    // The count alone would miss one thread run twice while another is skipped; the sum of the
    // thread numbers catches that.
    atomicAdd(count, 1u);
    atomicAdd(sum, static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x);
}

TEST_F(HostRuntime, ResultsDoNotDependOnTheNumberOfWorkers) {
    constexpr unsigned kGrid = 400, kBlock = 128;
    // With more workers than one, blocks may run at the same time. Each must then see its own
    // static shared array, and the atomics must add up across workers.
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
                // The last thread of a block wraps round to slot 0. A number from another block in
                // the thousands would mean that two blocks shared one array.
                ASSERT_EQ(got[b * kBlock + t], b * 1000 + (t + 1) % kBlock) << "workers " << workers;
            }
        }
        // 400 blocks of 128 threads make n = 51200, and the thread numbers 0 to n - 1 add up to n
        // * (n - 1) / 2 = 1310694400.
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
    // A surviving thread ends with 2 only if it got past the first barrier; one that returned
    // early keeps the fill of 0.
    out[tid] += 1;
    __syncthreads();
}

__global__ void splitBarrierKernel(unsigned* out) {
    // Thread 37 is lane 5 of the second warp. It waits in the block barrier, while the other lanes
    // of its warp wait for it in a full-mask shuffle. Neither side can go on, so blocks of 64
    // threads deadlock.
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
    // The early return goes by the index within the block, so the grid-wide number is reduced by
    // 96 first.
    for (unsigned t = 0; t < 2 * 96; ++t) EXPECT_EQ(got[t], t % 96 % 3 == 0 ? 0u : 2u) << t;
}

enum ExitedProbe : int { ProbeBallot, ProbeAll, ProbeShuffle, ProbeSyncWarp, ProbeReduce };

// Threads from n on return first; the others run a full-mask collective of the warp.
__global__ void exitedLanesKernel(int probe, unsigned n, unsigned* out) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    // n counts threads over the whole grid, so usually only lanes of the last block return here.
    if (i >= n) return;
    unsigned got = 0;
    switch (probe) {
        case ProbeBallot: got = __ballot_sync(0xffffffffu, 1); break;
        case ProbeAll: got = static_cast<unsigned>(__all_sync(0xffffffffu, 1)); break;
        case ProbeShuffle: got = __shfl_down_sync(0xffffffffu, i, 1); break;
        // There is no result to store. The 0 written below, in place of the fill, shows that the
        // thread came back from the call.
        case ProbeSyncWarp: __syncwarp(); break;
        case ProbeReduce: got = __reduce_add_sync(0xffffffffu, 1u); break;
    }
    out[i] = got;
}

TEST_F(HostRuntime, ReturnedLanesLeaveWarpCollectivesToTheOthers) {
    // n = 1000 over blocks of 256 leaves 8 live lanes in the last warp; blocks of 48 threads have a
    // partial second warp whose lanes 16 to 31 do not exist.
    struct Case {
        unsigned block, n;
    };
    // The last case has n = 1008, exactly 21 blocks of 48. No thread returns early there, so it
    // tests the partial warp alone.
    for (const Case c : {Case{256, 1000}, Case{48, 1000}, Case{48, 48 * 21}}) {
        // Rounded up: 1000 threads in blocks of 256 need 4 blocks, which start 1024 threads.
        const unsigned grid = (c.n + c.block - 1) / c.block;
        for (int probe : {ProbeBallot, ProbeAll, ProbeShuffle, ProbeSyncWarp, ProbeReduce}) {
            // The fill differs from the expected values for these sizes, so a thread that never
            // stored its result is noticed.
            DeviceArray<unsigned> out(c.n, 0xdeadu);
            launchKernel(exitedLanesKernel, dim3(grid), dim3(c.block), 0, nullptr, probe, c.n, out.ptr);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "probe " << probe << " block " << c.block;
            const std::vector<unsigned>& got = out.read();
            for (unsigned i = 0; i < c.n; ++i) {
                // The live lanes of thread i's warp: below n and inside the block.
                const unsigned blockStart = i / c.block * c.block, warpStart = blockStart + (i - blockStart) / 32 * 32;
                // A warp may be cut short by its own 32 lanes, by the end of the block or by n,
                // whichever comes first. For thread 999 with blocks of 256 the warp starts at 992
                // and ends at 1000.
                const unsigned end = std::min({warpStart + 32, blockStart + c.block, c.n});
                const unsigned live = end - warpStart;
                // A full warp is handled apart because shifting a 32-bit value by 32 is undefined.
                // Eight live lanes give 0xff.
                const unsigned liveMask = live == 32 ? ~0u : (1u << live) - 1;
                unsigned want = 0;
                switch (probe) {
                    case ProbeBallot: want = liveMask; break;
                    case ProbeAll: want = 1; break;
                    case ProbeShuffle: want = i + 1 < end ? i + 1 : i; break;  // a returned source: own value
                    case ProbeSyncWarp: want = 0; break;
                    case ProbeReduce: want = live; break;
                }
                ASSERT_EQ(got[i], want) << "probe " << probe << " block " << c.block << " thread " << i;
            }
        }
    }
}

struct BarrierInDestructor {
    // Destructors are noexcept by default, so an exception leaving this barrier would terminate
    // the process. The runtime has to report the deadlock without throwing through here.
    ~BarrierInDestructor() { __syncthreads(); }
};

// Half of every warp waits in a barrier inside a destructor, the other half in a warp collective that
// needs the first half.
__global__ void deadlockThroughDestructorKernel(unsigned* out) {
    if (threadIdx.x % 32 < 16) {
        // The store comes first; the barrier is entered at the closing brace, when this object is
        // destroyed.
        BarrierInDestructor wait;
        out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
    } else {
        out[threadIdx.x] = __shfl_sync(0xffffffffu, threadIdx.x, 0);
    }
}

// The same limit as with the destructor, this time on a plain function: nothing may be thrown out
// of the waiting barrier.
__device__ void noexceptBarrier() noexcept {
    __syncthreads();
}

__global__ void deadlockThroughNoexceptKernel(unsigned* out) {
    // Even threads wait for the whole block and odd ones for a ballot of the whole warp, so each
    // group needs the other to move first.
    if (threadIdx.x % 2 == 0) noexceptBarrier();
    out[threadIdx.x] = __ballot_sync(0xffffffffu, 1);
}

TEST_F(HostRuntime, CollectivesThatCanNeverCompleteFailTheLaunch) {
    for (auto kernel : {splitBarrierKernel, deadlockThroughDestructorKernel, deadlockThroughNoexceptKernel}) {
        {
            // The inner scope ends the array while the failure still sticks. Its free has to
            // happen before restartProcess, which starts without the old buffers.
            DeviceArray<unsigned> out(3 * 64);
            launchKernel(kernel, dim3(3), dim3(64), 0, nullptr, out.ptr);
            // As on the device, the launch itself succeeds and the next synchronisation reports the
            // failure, which then sticks.
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
            // The memset itself is valid; it returns the failure of the earlier launch.
            EXPECT_EQ(cudaMemset(out.ptr, 0, 4), cudaErrorLaunchFailure);
        }
        hostgpu::restartProcess();
        // The fibers left waiting are reused by the next launches.
        DeviceArray<unsigned> out(2 * 96);
        // The runtime must stay usable after a deadlock, not just for one launch. Each round
        // stores 1 and adds 1, so the final value does not depend on the number of rounds.
        for (int again = 0; again < 3; ++again) {
            launchKernel(earlyExitBarrierKernel, dim3(2), dim3(96), 0, nullptr, out.ptr);
            EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        }
        EXPECT_EQ(out.read()[1], 2u);
    }
}

// One block of 64 threads: block votes, warp reductions and matches, and the active mask.
__global__ void voteAndReduceKernel(int* out) {
    const unsigned tid = threadIdx.x, lane = tid & 31u;
    int* o = out + tid * 16;
    // The multiples of 3 from 0 to 63 number 22.
    o[0] = __syncthreads_count(tid % 3 == 0);
    o[1] = __syncthreads_and(tid < 64);
    // One thread voting false is enough to make the result 0 for the whole block.
    o[2] = __syncthreads_and(tid != 5);
    o[3] = __syncthreads_or(tid == 63);
    o[4] = __syncthreads_or(0);
    o[5] = static_cast<int>(__reduce_add_sync(0xffffffffu, lane));
    // Lane 0 gives the minimum, -16. An unsigned comparison would pick 0 instead, so this also
    // checks that the sign is respected.
    o[6] = __reduce_min_sync(0xffffffffu, static_cast<int>(lane) - 16);
    o[7] = static_cast<int>(__reduce_max_sync(0xffffffffu, lane * 3u));
    // Each half reduces under its own mask: 15 - 40 = -25 for the lower lanes and 31 - 40 = -9 for
    // the upper ones.
    o[8] = __reduce_max_sync(lane < 16 ? 0x0000ffffu : 0xffff0000u, static_cast<int>(lane) - 40);
    // Each lane clears one bit, so the AND over 32 lanes is 0, and the OR below, with one bit from
    // each lane, is full.
    o[9] = static_cast<int>(__reduce_and_sync(0xffffffffu, ~(1u << lane)));
    o[10] = static_cast<int>(__reduce_or_sync(0xffffffffu, 1u << lane));
    // Each of the five bits is set in 16 of the numbers 0 to 31, an even count, so the XOR is 0.
    o[11] = static_cast<int>(__reduce_xor_sync(0xffffffffu, lane));
    // Lanes in groups of four hold equal values and get each other's mask: lane 6 holds 1 and gets
    // 0xf0.
    o[12] = static_cast<int>(__match_any_sync(0xffffffffu, lane / 4));
    // The values differ only in bit 40. A comparison of the low 32 bits would match all lanes; the
    // right answer is the even or the odd lanes.
    o[13] = static_cast<int>(__match_any_sync(0xffffffffu, static_cast<unsigned long long>(lane % 2) << 40));
    int all = -1;
    // In the first warp all values agree, so the mask is full, which is -1 as an int, and all
    // becomes 1: -1 + 2 = 1. Thread 63 differs in the second warp, which gives 0 + 0. If all were
    // left at -1 the result would show it.
    o[14] = static_cast<int>(__match_all_sync(0xffffffffu, tid < 63 ? 7ull << 33 : 0ull, &all)) + 2 * all;
    // The expected mask holds the calling lane alone, even though the other lanes are still
    // running.
    o[15] = static_cast<int>(__activemask());
}

TEST_F(HostRuntime, BlockVotesWarpReductionsAndMatches) {
    DeviceArray<int> out(64 * 16);
    launchKernel(voteAndReduceKernel, dim3(1), dim3(64), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<int>& got = out.read();
    for (unsigned tid = 0; tid < 64; ++tid) {
        const unsigned lane = tid & 31u;
        const unsigned full = 0xffffffffu;
        // Results 0 to 4 are votes of the block and the same for all 64 threads. The others belong
        // to the warp, and a few depend on the lane.
        const int want[16] = {22,
                              1,
                              0,
                              1,
                              0,
                              496,
                              -16,
                              93,
                              lane < 16 ? 15 - 40 : 31 - 40,  // two half-warp masks
                              0,
                              static_cast<int>(full),
                              0,
                              static_cast<int>(0xfu << (lane & ~3u)),
                              static_cast<int>(lane % 2 ? 0xaaaaaaaau : 0x55555555u),
                              tid < 32 ? 1 : 0,  // the full mask and pred 1, or 0 and pred 0
                              static_cast<int>(1u << lane)};
        for (int k = 0; k < 16; ++k) EXPECT_EQ(got[tid * 16 + k], want[k]) << "thread " << tid << " result " << k;
    }
}

// One cell for each operation and width, all hit by all threads. The initial value in the test
// lists the fields by position, so their order must match it.
struct AtomicCells {
    unsigned maxU;
    int minS;
    unsigned andU;
    unsigned exchU;
    unsigned casCount;
    unsigned long long maxULL;
    long long minLL;
    unsigned long long orULL;
    unsigned long long exchULL;
    unsigned long long casULL;
};

__global__ void atomicsKernel(AtomicCells* cells, unsigned* exchOld, unsigned long long* exchOld64) {
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    atomicMax(&cells->maxU, tid * 3);
    atomicMin(&cells->minS, -static_cast<int>(tid));
    // Thread numbers cover each value modulo 32, so each bit gets cleared and the cell ends at 0.
    atomicAnd(&cells->andU, ~(1u << (tid % 32)));
    // An exchange returns what the previous one stored. Keeping these old values lets the test
    // check that none was lost or handed out twice.
    exchOld[tid] = atomicExch(&cells->exchU, tid);
    // The shift puts the whole number into the high half, where an operation on only 32 bits would
    // see zeros.
    atomicMax(&cells->maxULL, static_cast<unsigned long long>(tid) << 40);
    atomicMin(&cells->minLL, -(static_cast<long long>(tid) << 33));
    atomicOr(&cells->orULL, 1ull << (tid % 64));
    exchOld64[tid] = atomicExch(&cells->exchULL, static_cast<unsigned long long>(tid) << 32);
    // The loops start from an atomic read: a plain read of a word other threads update atomically races.
    for (unsigned old = atomicOr(&cells->casCount, 0u);;) {
        // The call returns the value it found. If that equals old, the swap took place; otherwise
        // another thread was first, and the loop tries again from the value seen.
        const unsigned seen = atomicCAS(&cells->casCount, old, old + 1);
        if (seen == old) break;
        old = seen;
    }
    for (unsigned long long old = atomicOr(&cells->casULL, 0ull);;) {
        // Each success adds 1 << 32, so the low half stays 0 and only a full 64-bit compare can
        // tell two states apart.
        const unsigned long long seen = atomicCAS(&cells->casULL, old, old + (1ull << 32));
        if (seen == old) break;
        old = seen;
    }
}

TEST_F(HostRuntime, AtomicsOn32And64BitWordsAcrossWorkers) {
    constexpr unsigned kGrid = 16, kBlock = 64, kThreads = kGrid * kBlock;
    hostgpu::setWorkerCount(4);
    // The exchange cells start at kThreads, a value no thread stores. The old values and the last
    // one then make up 0 to 1024 without a gap.
    const AtomicCells init{0, 0, ~0u, kThreads, 0, 0, 0, 0, uint64_t{kThreads} << 32, 0};
    DeviceArray<AtomicCells> cells(1, init);
    DeviceArray<unsigned> exchOld(kThreads);
    DeviceArray<unsigned long long> exchOld64(kThreads);
    launchKernel(atomicsKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, cells.ptr, exchOld.ptr, exchOld64.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const AtomicCells c = cells.read()[0];
    EXPECT_EQ(c.maxU, (kThreads - 1) * 3);
    EXPECT_EQ(c.minS, -static_cast<int>(kThreads - 1));
    EXPECT_EQ(c.andU, 0u);
    // Each thread leaves its loop after exactly one successful swap, so a lost update would leave
    // the count below 1024.
    EXPECT_EQ(c.casCount, kThreads);
    EXPECT_EQ(c.maxULL, uint64_t{kThreads - 1} << 40);
    EXPECT_EQ(c.minLL, -(static_cast<long long>(kThreads - 1) << 33));
    EXPECT_EQ(c.orULL, ~0ull);
    EXPECT_EQ(c.casULL, uint64_t{kThreads} << 32);
    // Every exchange returned the value of exactly one earlier one: the olds and the final value are the
    // initial value and every thread's value, once each.
    std::vector<unsigned> seen = exchOld.read();
    seen.push_back(c.exchU);
    std::sort(seen.begin(), seen.end());
    // The bound is inclusive: 1024 old values and the final one make 1025 entries.
    for (unsigned k = 0; k <= kThreads; ++k) ASSERT_EQ(seen[k], k);
    std::vector<unsigned long long> seen64 = exchOld64.read();
    seen64.push_back(c.exchULL);
    std::sort(seen64.begin(), seen64.end());
    for (unsigned k = 0; k <= kThreads; ++k) ASSERT_EQ(seen64[k], uint64_t{k} << 32);
}

// Every thread fills a local array of 400 KiB (the device allows 512 KiB per thread) and reads it back
// after a barrier, when the arrays of all threads are live at once.
__global__ void largeLocalArrayKernel(uint64_t* out) {
    constexpr unsigned kWords = 400 * 1024 / 8;
    // volatile forces the stores and loads to happen in memory; otherwise the compiler could work
    // out the sum without keeping the array.
    volatile uint64_t local[kWords];
    for (unsigned i = 0; i < kWords; ++i) local[i] = uint64_t{i} * 31 + threadIdx.x;
    // The barrier makes each thread fill its array before any of them reads. Overlapping stacks
    // would be overwritten by then.
    __syncthreads();
    uint64_t sum = 0;
    for (unsigned i = 0; i < kWords; ++i) sum += local[i];
    out[blockIdx.x * blockDim.x + threadIdx.x] = sum;
}

TEST_F(HostRuntime, ThreadsKeepLargeLocalArraysApart) {
    constexpr unsigned kThreads = 6, kWords = 400 * 1024 / 8;
    DeviceArray<uint64_t> out(2 * kThreads);
    launchKernel(largeLocalArrayKernel, dim3(2), dim3(kThreads), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<uint64_t>& got = out.read();
    for (unsigned t = 0; t < 2 * kThreads; ++t) {
        // The thread's number was added to each of the 51200 words, so its share of the sum is
        // 51200 * t. Words from another thread's array would change that share.
        EXPECT_EQ(got[t], uint64_t{kWords} * (kWords - 1) / 2 * 31 + uint64_t{kWords} * (t % kThreads))
            << "thread " << t;
    }
}

__global__ void countBlocksKernel(unsigned* count) {
    // The barrier forces the block's threads to take turns, so launches from two host threads
    // overlap in the middle of a block and not just between blocks.
    __syncthreads();
    if (threadIdx.x == 0) atomicAdd(count, 1u);
}

TEST_F(HostRuntime, HostThreadsLaunchAtOnceAndKeepTheirOwnLastError) {
    hostgpu::setWorkerCount(2);
    constexpr unsigned kGrid = 300, kLaunches = 40;
    DeviceArray<unsigned> countA(1), countB(1);
    cudaError_t lastA = cudaErrorUnknown, lastB = cudaErrorUnknown;
    // The two host threads launch different block sizes into separate counters, sharing the two
    // workers.
    std::thread a([&] {
        for (unsigned i = 0; i < kLaunches; ++i)
            launchKernel(countBlocksKernel, dim3(kGrid), dim3(64), 0, nullptr, countA.ptr);
        // A block of 2048 threads is over the limit. The launch is refused, adds nothing to the
        // counter and sets the last error.
        launchKernel(countBlocksKernel, dim3(1), dim3(2048), 0, nullptr,
                     countA.ptr);  // an invalid configuration, in this thread only
        lastA = cudaGetLastError();
    });
    std::thread b([&] {
        for (unsigned i = 0; i < kLaunches; ++i)
            launchKernel(countBlocksKernel, dim3(kGrid), dim3(96), 0, nullptr, countB.ptr);
        // Thread b made only valid launches, so it must read success no matter when thread a hit
        // its error.
        lastB = cudaGetLastError();
    });
    a.join();
    b.join();
    EXPECT_EQ(lastA, cudaErrorInvalidConfiguration);
    EXPECT_EQ(lastB, cudaSuccess);
    // The main thread launched nothing itself, yet this wait has to cover the work of both joined
    // threads.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // 300 blocks times 40 launches make 12000, one from thread 0 of each block.
    EXPECT_EQ(countA.read()[0], kGrid * kLaunches);
    EXPECT_EQ(countB.read()[0], kGrid * kLaunches);
}

// Only a target for the copy to a symbol below; no kernel reads it.
__device__ uint64_t g_stickyProbe[4];

TEST_F(HostRuntime, LaunchFailuresAndStickyFaultsOutliveDeviceReset) {
    // Every call that waits for earlier work reports a failed launch; from then on every call returns it,
    // cudaDeviceReset included: only a new process is rid of it.
    cudaEvent_t event = nullptr;
    const uint64_t table[4] = {};
    struct Reporter {
        const char* name;
        std::function<cudaError_t(void*)> call;
    };
    // The lambdas capture event by reference because each round creates it after this table is
    // built. The argument is the round's device buffer.
    const Reporter reporters[] = {
        {"synchronize", [](void*) { return cudaDeviceSynchronize(); }},
        {"stream synchronize", [](void*) { return cudaStreamSynchronize(nullptr); }},
        {"event synchronize", [&](void*) { return cudaEventSynchronize(event); }},
        {"copy", [](void* p) { return cudaMemcpy(p, p, 4, cudaMemcpyDeviceToDevice); }},
        {"copy to symbol", [&](void*) { return cudaMemcpyToSymbol(g_stickyProbe, table, sizeof(table)); }},
        {"free", [](void* p) { return cudaFree(p); }},
    };
    for (const Reporter& r : reporters) {
        void* buffer = nullptr;
        ASSERT_EQ(cudaMalloc(&buffer, 256), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
        // With one block of 64 threads this kernel deadlocks, which makes it a launch that is
        // accepted and fails later.
        launchKernel(splitBarrierKernel, dim3(1), dim3(64), 0, nullptr, static_cast<unsigned*>(buffer));
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << r.name;
        ASSERT_EQ(cudaEventRecord(event), cudaSuccess);  // after the launch: its wait is the launch's too
        EXPECT_EQ(r.call(buffer), cudaErrorLaunchFailure) << r.name;
        EXPECT_EQ(cudaDeviceReset(), cudaErrorLaunchFailure) << r.name;
        // The allocation is valid and waits for nothing; it fails only because the error has stuck
        // by now.
        EXPECT_EQ(cudaMalloc(&buffer, 16), cudaErrorLaunchFailure) << r.name;
        // Reading the last error normally clears it, but a sticky error is returned again.
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << r.name;
        // Only the restart removes the failure, so the next reporter begins with a working device.
        hostgpu::restartProcess();
    }

    // An injected fault of the sticky class sticks as well; others hit their one call only.
    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 1, cudaErrorMemoryAllocation);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorMemoryAllocation);
    // Running out of memory is not sticky: the same call succeeds once the injected fault is used
    // up.
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    hostgpu::injectFault(hostgpu::RuntimeOp::Memset, 1, cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMemset(p, 0, 16), cudaErrorIllegalAddress);
    // The fault was injected for one memset, so this second error comes from the sticky state and
    // not from the injection.
    EXPECT_EQ(cudaMemset(p, 0, 16), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceReset(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorIllegalAddress);
}

__global__ void emptyKernel() {}

TEST_F(HostRuntime, InvalidConfigurationsAreReportedByGetLastError) {
    struct Case {
        dim3 grid, block;
        size_t shared;
        cudaError_t want;
    };
    // The limits are inclusive: 1024 threads per block and 48 KiB of shared memory pass, one more
    // of either fails. In the third row no dimension is large, but 32 * 32 * 2 = 2048 threads are
    // too many. An empty grid or block is refused too.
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
    // Refused launches started nothing, so the device itself has no failure to report.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Written through the symbol calls and read by the kernel below, which shows that both mean the
// same storage.
__device__ uint64_t g_probeTable[4];

__global__ void readProbeKernel(uint64_t* out) {
    out[threadIdx.x] = g_probeTable[threadIdx.x];
}

TEST_F(HostRuntime, SymbolsAcceptCopiesWithinTheirSizeOnly) {
    const uint64_t values[4] = {1, 2, 3, 4};
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, sizeof(values)), cudaSuccess);
    // The last argument is an offset in bytes. Eight bytes at 24 end exactly at the table's 32 and
    // put values[0] into the last element.
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, 8, 24), cudaSuccess);
    // Sixteen bytes from 24 would end at 40, past the table, although the offset itself is inside
    // it.
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, 16, 24), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpyToSymbol(g_probeTable, values, 8, 40), cudaErrorInvalidValue);
    // The failed copies also set the last error. Reading it here clears it for the checks that
    // follow.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    void* address = nullptr;
    ASSERT_EQ(cudaGetSymbolAddress(&address, g_probeTable), cudaSuccess);
    const uint64_t nine = 9;
    // The address of the symbol works as an ordinary device pointer, including with an offset into
    // the table.
    EXPECT_EQ(cudaMemcpy(static_cast<uint64_t*>(address) + 1, &nine, 8, cudaMemcpyHostToDevice), cudaSuccess);
    // The bounds of the symbol hold here too: element 3 has room for 8 bytes, not 16.
    EXPECT_EQ(cudaMemcpy(static_cast<uint64_t*>(address) + 3, values, 16, cudaMemcpyHostToDevice),
              cudaErrorInvalidValue);

    DeviceArray<uint64_t> out(4);
    launchKernel(readProbeKernel, dim3(1), dim3(4), 0, nullptr, out.ptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // Element 1 became 9 through the address, and element 3 became 1 through the copy at offset
    // 24. The refused copies left no trace.
    EXPECT_EQ(out.read(), (std::vector<uint64_t>{1, 9, 3, 1}));
}

TEST_F(HostRuntime, MemoryCallsCheckTheirPointers) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 100), cudaSuccess);
    uint8_t host[200] = {};
    EXPECT_EQ(cudaMemcpy(p, host, 100, cudaMemcpyHostToDevice), cudaSuccess);
    // The limit is the size asked for, 100, and not the rounded size that the device sets aside.
    EXPECT_EQ(cudaMemcpy(p, host, 101, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // Both pointers are host memory, so the source is not the device memory that the direction
    // promises.
    EXPECT_EQ(cudaMemcpy(host, host + 100, 10, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // Each half of this is fine alone, but 50 + 51 = 101 goes one byte past the buffer.
    EXPECT_EQ(cudaMemset(static_cast<uint8_t*>(p) + 50, 0, 51), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(p, host, 4, static_cast<cudaMemcpyKind>(7)), cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    // Freeing null does nothing and succeeds.
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p, size_t{1} << 62), cudaErrorMemoryAllocation);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
}

TEST_F(HostRuntime, DeviceMemoryIsFreeUntilBuffersTakeIt) {
    // A device of 1 MiB: buffers take their size rounded up to 256 bytes, and what they took comes back.
    hostgpu::setDeviceMemory(1 << 20);
    cudaDeviceProp prop{};
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.totalGlobalMem, size_t{1} << 20);
    size_t free = 0, total = 0;
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(total, size_t{1} << 20);
    // 1000 bytes round up to four units of 256, which is 1024.
    EXPECT_EQ(free, (size_t{1} << 20) - 1024);
    // One byte more than what is left fails without taking anything, so the exact amount still
    // fits on the next line.
    EXPECT_EQ(cudaMalloc(&b, free + 1), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&b, free), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    EXPECT_EQ(free, 1024u);
    EXPECT_EQ(cudaMemGetInfo(nullptr, &total), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    // The fixture's TearDown does not touch the memory size, so the test puts it back itself.
    hostgpu::setDeviceMemory(0);
}

TEST_F(HostRuntime, InjectedFaultsHitTheChosenCallOnly) {
    // The count starts at this call, so the second allocation from here fails, while the ones
    // before and after it work.
    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 2, cudaErrorMemoryAllocation);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&c, 16), cudaSuccess);
    // The refused allocation left the pointer null.
    EXPECT_EQ(b, nullptr);

    hostgpu::injectFault(hostgpu::RuntimeOp::Launch, 1, cudaErrorLaunchOutOfResources);
    // The array allocates and copies without trouble because the pending fault is bound to
    // launches alone.
    DeviceArray<unsigned> out(32);
    launchKernel(earlyExitBarrierKernel, dim3(1), dim3(32), 0, nullptr, out.ptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
    // Thread 1 would have counted to 2; the fill of 0 shows that it never ran.
    EXPECT_EQ(out.read()[1], 0u);  // the failed launch ran nothing
    cudaFree(a);
    cudaFree(c);
}

TEST_F(HostRuntime, EventsStreamsAndProperties) {
    cudaDeviceProp prop;
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    // There is a single device, number 0.
    EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_EQ(prop.major, 12);
    EXPECT_EQ(prop.minor, 0);
    // Each host worker counts as one multiprocessor.
    EXPECT_EQ(static_cast<unsigned>(prop.multiProcessorCount), hostgpu::workerCount());
    EXPECT_NE(std::string(prop.name).find("host emulation"), std::string::npos);

    int least = 0, greatest = 0;
    ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
    // A smaller number means a higher priority, so the greatest priority is the lower end of the
    // range.
    EXPECT_LT(greatest, least);
    cudaStream_t urgent = nullptr;
    // A stream at the end of the range just reported has to be accepted.
    ASSERT_EQ(cudaStreamCreateWithPriority(&urgent, cudaStreamNonBlocking, greatest), cudaSuccess);
    cudaEvent_t start = nullptr, stop = nullptr;
    ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
    float ms = -1;
    EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorInvalidResourceHandle);  // not recorded
    ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
    DeviceArray<uint64_t> partials(64);
    // The dynamic shared memory is eight bytes for each of the 256 threads.
    launchKernel(blockSumKernel, dim3(64), dim3(256), 256 * 8, urgent, partials.ptr);
    ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
    ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
    ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
    EXPECT_GT(ms, 0.0f);
    EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(urgent), cudaSuccess);
    // A handle that has been destroyed must be recognised and refused, not used again.
    EXPECT_EQ(cudaStreamDestroy(urgent), cudaErrorInvalidResourceHandle);
}

// ---- Streams. Kernels log to host memory, which this backend lets them reach, so that reading the log
// waits for nothing.

struct RunLog {
    unsigned count = 0;
    // There is no bounds check, so a log takes at most 16 entries; the tests here write eight at
    // most.
    unsigned ids[16] = {};
    std::vector<unsigned> read() const {
        // The acquire load goes with the atomic add in the kernel. The ids are then copied up to
        // that count only.
        const unsigned n = __atomic_load_n(&count, __ATOMIC_ACQUIRE);
        return std::vector<unsigned>(ids, ids + n);
    }
};

__global__ void logRunKernel(RunLog* log, unsigned id) {
    // The add returns the old count, which is this entry's slot. Only thread 0 writes, so a launch
    // of one block leaves one entry.
    if (threadIdx.x == 0) log->ids[atomicAdd(&log->count, 1u)] = id;
}

// Builds the settings for one run. The seed matters for the shuffled order and can be left out for
// the others.
hostgpu::DeviceChecks streamChecks(hostgpu::StreamMode mode, hostgpu::ScheduleOrder order, uint64_t seed = 0) {
    hostgpu::DeviceChecks checks;
    checks.streams = mode;
    checks.order = order;
    checks.seed = seed;
    return checks;
}

TEST_F(HostRuntime, QueuedWorkKeepsTheOrderOfTheLegacyDefaultStream) {
    // The values index the array of streams below. Null is 0, and that element stays nullptr,
    // which names the default stream.
    enum Where { Null, BlockingA, BlockingB, NonBlocking };
    struct Case {
        Where first, second;
        bool ordered;  // by the stream rules
    };
    const Case cases[] = {
        {BlockingA, Null, true},           // the null stream waits for every blocking stream
        {Null, BlockingA, true},           // every blocking stream waits for the null stream
        {NonBlocking, Null, false},        // a non-blocking stream does neither
        {Null, NonBlocking, false},        //
        {BlockingA, BlockingB, false},     // blocking streams do not wait for each other
        {NonBlocking, NonBlocking, true},  // a stream runs its work in order
    };
    for (hostgpu::StreamMode mode : {hostgpu::StreamMode::Immediate, hostgpu::StreamMode::Deferred}) {
        // The latest ready op runs first: the first launch stays ahead only where a rule keeps it there.
        hostgpu::setDeviceChecks(streamChecks(mode, hostgpu::ScheduleOrder::Reverse));
        for (const Case& c : cases) {
            cudaStream_t streams[4] = {nullptr};
            ASSERT_EQ(cudaStreamCreate(&streams[BlockingA]), cudaSuccess);
            ASSERT_EQ(cudaStreamCreate(&streams[BlockingB]), cudaSuccess);
            ASSERT_EQ(cudaStreamCreateWithPriority(&streams[NonBlocking], cudaStreamNonBlocking, 0), cudaSuccess);
            RunLog log;
            launchKernel(logRunKernel, dim3(1), dim3(32), 0, streams[c.first], &log, 1u);
            launchKernel(logRunKernel, dim3(1), dim3(32), 0, streams[c.second], &log, 2u);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            // In immediate mode the first launch has run before the second is made, so the order
            // is 1, 2 whatever the rules say.
            const bool inOrder = c.ordered || mode == hostgpu::StreamMode::Immediate;
            EXPECT_EQ(log.read(), (inOrder ? std::vector<unsigned>{1, 2} : std::vector<unsigned>{2, 1}))
                << "streams " << c.first << " then " << c.second << (inOrder ? "" : " (deferred)");
            // Starts at BlockingA because the default stream was not created here and is not
            // destroyed.
            for (int s = BlockingA; s <= NonBlocking; ++s) EXPECT_EQ(cudaStreamDestroy(streams[s]), cudaSuccess);
        }
    }
}

TEST_F(HostRuntime, DeferredWaitsRunWhatTheyWaitForAndNoMore) {
    // Non-blocking streams A and B, a blocking stream C: 1 and 2 on A with the event recorded between
    // them, 3 on B, 4 on C.
    struct Work {
        cudaStream_t a = nullptr, b = nullptr, c = nullptr;
        cudaEvent_t afterFirst = nullptr;
        unsigned* buffer = nullptr;
    };
    struct Case {
        const char* what;
        std::function<cudaError_t(Work&)> wait;
        // What the log must hold right after the wait, in the order of running.
        std::vector<unsigned> ran;
    };
    unsigned word = 0;
    // The copy cases show that only launch 4 runs: the copy uses the null stream, which waits for
    // blocking C but not for non-blocking A and B. A free could pull memory from under any queued
    // kernel, so it runs all four.
    const Case cases[] = {
        {"stream B", [](Work& w) { return cudaStreamSynchronize(w.b); }, {3}},
        {"stream A", [](Work& w) { return cudaStreamSynchronize(w.a); }, {1, 2}},
        {"the event", [](Work& w) { return cudaEventSynchronize(w.afterFirst); }, {1}},
        {"a copy: the null stream waits for the blocking stream",
         [&](Work& w) { return cudaMemcpy(&word, w.buffer, 4, cudaMemcpyDeviceToHost); },
         {4}},
        {"a copy after the blocking stream was destroyed: its work still runs",
         [&](Work& w) {
             EXPECT_EQ(cudaStreamDestroy(w.c), cudaSuccess);
             // Marks the stream as gone so that the cleanup loop does not destroy it a second
             // time.
             w.c = nullptr;
             return cudaMemcpy(&word, w.buffer, 4, cudaMemcpyDeviceToHost);
         },
         {4}},
        {"the device", [](Work&) { return cudaDeviceSynchronize(); }, {1, 2, 3, 4}},
        {"a free", [](Work& w) { return cudaFree(w.buffer); }, {1, 2, 3, 4}},
    };
    hostgpu::setDeviceChecks(streamChecks(hostgpu::StreamMode::Deferred, hostgpu::ScheduleOrder::Forward));
    for (const Case& c : cases) {
        Work w;
        ASSERT_EQ(cudaStreamCreateWithPriority(&w.a, cudaStreamNonBlocking, 0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithPriority(&w.b, cudaStreamNonBlocking, 0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreate(&w.c), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&w.afterFirst), cudaSuccess);
        ASSERT_EQ(cudaMalloc(&w.buffer, 4), cudaSuccess);
        RunLog log;
        launchKernel(logRunKernel, dim3(1), dim3(32), 0, w.a, &log, 1u);
        // The event stands between 1 and 2 on the same stream, so waiting for it must run 1 and
        // leave 2 queued.
        ASSERT_EQ(cudaEventRecord(w.afterFirst, w.a), cudaSuccess);
        launchKernel(logRunKernel, dim3(1), dim3(32), 0, w.a, &log, 2u);
        launchKernel(logRunKernel, dim3(1), dim3(32), 0, w.b, &log, 3u);
        launchKernel(logRunKernel, dim3(1), dim3(32), 0, w.c, &log, 4u);
        // Deferred launches only queue their work. Reading the log is no runtime call, so it
        // cannot set any of it going.
        EXPECT_EQ(log.read(), std::vector<unsigned>{}) << c.what;
        ASSERT_EQ(c.wait(w), cudaSuccess) << c.what;
        EXPECT_EQ(log.read(), c.ran) << c.what;
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        // The work left over by the wait runs now, and what had already run is not repeated.
        EXPECT_EQ(log.read().size(), 4u) << c.what;
        for (cudaStream_t s : {w.a, w.b, w.c}) {
            if (s != nullptr) {
                EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
            }
        }
        EXPECT_EQ(cudaEventDestroy(w.afterFirst), cudaSuccess);
        hostgpu::restartProcess();  // frees the buffer the free case did not free
    }
}

TEST_F(HostRuntime, ShuffledQueuedWorkRunsInTheOrderOfItsSeed) {
    // Eight launches on eight non-blocking streams may run in any order; the seed picks one, the same for
    // the same calls from the start of a process.
    const auto runOrder = [](uint64_t seed) {
        // The restart puts the random sequence back to its start; otherwise the same seed could
        // give another order on the second call.
        hostgpu::restartProcess();
        hostgpu::setDeviceChecks(streamChecks(hostgpu::StreamMode::Deferred, hostgpu::ScheduleOrder::Shuffle, seed));
        cudaStream_t streams[8];
        RunLog log;
        // Each launch gets its own non-blocking stream, so no stream rule orders any two of them
        // and the seed alone decides.
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(cudaStreamCreateWithPriority(&streams[i], cudaStreamNonBlocking, 0), cudaSuccess);
            launchKernel(logRunKernel, dim3(1), dim3(32), 0, streams[i], &log, i + 1);
        }
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        return log.read();
    };
    const std::vector<unsigned> first = runOrder(7);
    EXPECT_EQ(runOrder(7), first);
    std::vector<unsigned> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    // Whatever the order, each launch ran exactly once.
    EXPECT_EQ(sorted, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8}));
    bool another = false;
    // One other seed could happen to give the same order as seed 7, so several are tried, and the
    // loop stops running them once one differs.
    for (uint64_t seed = 1; seed <= 4; ++seed) another = another || runOrder(seed) != first;
    EXPECT_TRUE(another) << "every seed gave one order";
}

TEST_F(HostRuntime, EventTimesAreReadyOnceTheirRecordsHaveRun) {
    for (hostgpu::StreamMode mode : {hostgpu::StreamMode::Immediate, hostgpu::StreamMode::Deferred}) {
        hostgpu::setDeviceChecks(streamChecks(mode, hostgpu::ScheduleOrder::Forward));
        // In immediate mode a record has run by the time its call returns, so the same checks
        // expect success there.
        const cudaError_t queued = mode == hostgpu::StreamMode::Deferred ? cudaErrorNotReady : cudaSuccess;
        cudaEvent_t start = nullptr, stop = nullptr;
        ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
        ASSERT_EQ(cudaEventRecord(start), cudaSuccess);
        launchKernel(emptyKernel, dim3(4), dim3(64), 0, nullptr);
        ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
        float ms = -1;
        EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), queued);
        // Otherwise a caller that polls for the time would find a stale error at its next check.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is not an error";
        ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
        EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
        // Zero is allowed because an empty kernel may take less time than the clock can show.
        EXPECT_GE(ms, 0.0f);
        // Recorded again: not ready until the new record has run. Destroyed with its record still
        // queued: released once the record has run.
        ASSERT_EQ(cudaEventRecord(stop), cudaSuccess);
        EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), queued);
        // Destroying the event while its record is queued must succeed, and the synchronisation
        // below then runs that record without the handle.
        EXPECT_EQ(cudaEventDestroy(stop), cudaSuccess);
        EXPECT_EQ(cudaEventDestroy(start), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
}

// ---- Asynchronous copies and memsets, page-locked memory, event queries and waits on events.

TEST_F(HostRuntime, AsyncCallsRejectInvalidArguments) {
    uint8_t* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 100), cudaSuccess);
    uint8_t host[200] = {};
    // gone and goneEvent are destroyed before the table runs and serve as handles that once were
    // valid.
    cudaStream_t stream = nullptr, gone = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&gone), cudaSuccess);
    cudaEvent_t fresh = nullptr, goneEvent = nullptr;
    ASSERT_EQ(cudaEventCreate(&fresh), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&goneEvent), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(gone), cudaSuccess);
    ASSERT_EQ(cudaEventDestroy(goneEvent), cudaSuccess);
    void* pinned = &host;  // must be set to null by a refused allocation
    const auto h2d = cudaMemcpyHostToDevice;
    struct Case {
        const char* what;
        // Each call is stored and made later in the loop, so its error can be read directly after
        // it.
        std::function<cudaError_t()> call;
        cudaError_t want;
    };
    const Case cases[] = {
        {"copy to null", [&] { return cudaMemcpyAsync(nullptr, host, 8, h2d, stream); }, cudaErrorInvalidValue},
        {"copy from null", [&] { return cudaMemcpyAsync(dev, nullptr, 8, h2d, stream); }, cudaErrorInvalidValue},
        {"copy beyond the buffer", [&] { return cudaMemcpyAsync(dev, host, 101, h2d, stream); }, cudaErrorInvalidValue},
        {"copy from host memory as device memory",
         [&] { return cudaMemcpyAsync(host, host + 100, 8, cudaMemcpyDeviceToHost, stream); }, cudaErrorInvalidValue},
        {"device to device from host memory",
         [&] { return cudaMemcpyAsync(dev, host, 8, cudaMemcpyDeviceToDevice, stream); }, cudaErrorInvalidValue},
        {"copy of no direction", [&] { return cudaMemcpyAsync(dev, host, 8, static_cast<cudaMemcpyKind>(7), stream); },
         cudaErrorInvalidMemcpyDirection},
        {"copy on a destroyed stream", [&] { return cudaMemcpyAsync(dev, host, 8, h2d, gone); },
         cudaErrorInvalidResourceHandle},
        {"copy of nothing", [&] { return cudaMemcpyAsync(nullptr, nullptr, 0, h2d, stream); }, cudaSuccess},
        {"memset beyond the buffer", [&] { return cudaMemsetAsync(dev + 50, 0, 51, stream); }, cudaErrorInvalidValue},
        {"memset of host memory", [&] { return cudaMemsetAsync(host, 0, 8, stream); }, cudaErrorInvalidValue},
        {"memset on a destroyed stream", [&] { return cudaMemsetAsync(dev, 0, 8, gone); },
         cudaErrorInvalidResourceHandle},
        {"memset of nothing", [&] { return cudaMemsetAsync(nullptr, 0, 0, stream); }, cudaSuccess},
        {"page-locked memory without a pointer", [&] { return cudaMallocHost(nullptr, 8); }, cudaErrorInvalidValue},
        {"page-locked memory beyond the machine's", [&] { return cudaMallocHost(&pinned, SIZE_MAX / 2); },
         cudaErrorMemoryAllocation},
        {"query of a destroyed event", [&] { return cudaEventQuery(goneEvent); }, cudaErrorInvalidResourceHandle},
        {"query of an event never recorded", [&] { return cudaEventQuery(fresh); }, cudaSuccess},
        {"wait on a destroyed event", [&] { return cudaStreamWaitEvent(stream, goneEvent); },
         cudaErrorInvalidResourceHandle},
        {"wait of a destroyed stream", [&] { return cudaStreamWaitEvent(gone, fresh); },
         cudaErrorInvalidResourceHandle},
        {"wait with a flag of stream capture", [&] { return cudaStreamWaitEvent(stream, fresh, 1); },
         cudaErrorInvalidValue},
        {"wait on an event never recorded", [&] { return cudaStreamWaitEvent(stream, fresh); }, cudaSuccess},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
        // Reading the error also clears it. Without that, a row that expects success would find
        // the error of the row before.
        EXPECT_EQ(cudaGetLastError(), c.want) << c.what;
    }
    EXPECT_EQ(pinned, nullptr);
    // The refused calls must not have left anything in the stream, so it still synchronises
    // without an error.
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(fresh), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
}

TEST_F(HostRuntime, PageLockedMemoryIsHostMemoryOnlyItsOwnFreeTakesBack) {
    hostgpu::setDeviceMemory(1 << 20);
    size_t freeBefore = 0, freeAfter = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeBefore, &total), cudaSuccess);
    constexpr size_t kWords = (size_t{3} << 20) / 8;  // more than the device has
    uint64_t* pinned = nullptr;
    // Four bytes short of whole words, so the last word lies partly beyond the size asked for.
    ASSERT_EQ(cudaMallocHost(&pinned, kWords * 8 - 4), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pinned) % 256, 0u);
    pinned[kWords - 1] = 1;  // the rounded end is the allocation's
    ASSERT_EQ(cudaMemGetInfo(&freeAfter, &total), cudaSuccess);
    // The 3 MiB would not even fit on this 1 MiB device, so page-locked memory must not be counted
    // against it.
    EXPECT_EQ(freeAfter, freeBefore);
    uint64_t* dev = nullptr;
    ASSERT_EQ(cudaMalloc(&dev, 8), cudaSuccess);
    // The direction needs device memory as the destination, and page-locked memory does not count
    // as that.
    EXPECT_EQ(cudaMemcpy(pinned, dev, 8, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "no device memory";
    // A free takes only the address that the allocation returned, not one inside it.
    EXPECT_EQ(cudaFreeHost(pinned + 1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(dev), cudaErrorInvalidValue);
    // The two kinds of free do not mix: each refuses the other's memory.
    EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue) << "freed twice";
    EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFree(dev), cudaSuccess);
    hostgpu::setDeviceMemory(0);
}

__global__ void scaleAddKernel(const unsigned* in, unsigned* out, unsigned n) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    // The addition makes the result depend on the memset before it. The check on n is needed
    // because 4 blocks of 256 threads are 1024, more than the 1000 elements.
    if (i < n) out[i] += in[i] * 3 + 1;
}

TEST_F(HostRuntime, AsyncCopiesAndMemsetsRunInTheirStreamsOrder) {
    constexpr unsigned kN = 1000;
    constexpr size_t kBytes = kN * sizeof(unsigned);
    for (hostgpu::StreamMode mode : {hostgpu::StreamMode::Immediate, hostgpu::StreamMode::Deferred}) {
        // The latest ready op runs first: only the stream's order keeps each op after the one before it.
        hostgpu::setDeviceChecks(streamChecks(mode, hostgpu::ScheduleOrder::Reverse));
        const bool deferred = mode == hostgpu::StreamMode::Deferred;
        cudaStream_t stream = nullptr;
        ASSERT_EQ(cudaStreamCreateWithPriority(&stream, cudaStreamNonBlocking, 0), cudaSuccess);
        unsigned* pinned = nullptr;
        // One allocation serves both directions: the first half is the source and the second half
        // takes the result.
        ASSERT_EQ(cudaMallocHost(&pinned, 2 * kBytes), cudaSuccess);
        unsigned* const in = pinned;
        unsigned* const out = pinned + kN;
        for (unsigned i = 0; i < kN; ++i) in[i] = i, out[i] = 7;
        // The fill is there to be cleared. If the kernel ran before the memset, the result would
        // be off by 0xdead or be wiped to 0.
        DeviceArray<unsigned> devIn(kN), devOut(kN, 0xdeadu);
        // None of these four calls waits, and each needs the result of the one before: input
        // copied, output cleared, kernel run, result copied back.
        ASSERT_EQ(cudaMemcpyAsync(devIn.ptr, in, kBytes, cudaMemcpyHostToDevice, stream), cudaSuccess);
        ASSERT_EQ(cudaMemsetAsync(devOut.ptr, 0, kBytes, stream), cudaSuccess);
        launchKernel(scaleAddKernel, dim3(4), dim3(256), 0, stream, devIn.ptr, devOut.ptr, kN);
        ASSERT_EQ(cudaMemcpyAsync(out, devOut.ptr, kBytes, cudaMemcpyDeviceToHost, stream), cudaSuccess);
        if (deferred) {
            EXPECT_EQ(out[0], 7u) << "the copy back waits for the stream";
        }
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        for (unsigned i = 0; i < kN; ++i) {
            // Element 5 starts at 0 after the memset and becomes 0 + 5 * 3 + 1 = 16.
            ASSERT_EQ(out[i], i * 3 + 1) << "element " << i << (deferred ? " (deferred)" : "");
        }
        // Freed only after the synchronisation, because the queued copies read and write this
        // memory.
        EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }
}

TEST_F(HostRuntime, EventQueryRunsNothingAndIsReadyOnceTheLatestRecordRan) {
    for (hostgpu::StreamMode mode : {hostgpu::StreamMode::Immediate, hostgpu::StreamMode::Deferred}) {
        hostgpu::setDeviceChecks(streamChecks(mode, hostgpu::ScheduleOrder::Forward));
        const bool deferred = mode == hostgpu::StreamMode::Deferred;
        const cudaError_t queued = deferred ? cudaErrorNotReady : cudaSuccess;
        cudaStream_t stream = nullptr;
        cudaEvent_t event = nullptr;
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
        RunLog log;
        launchKernel(logRunKernel, dim3(1), dim3(32), 0, stream, &log, 1u);
        ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
        EXPECT_EQ(cudaEventQuery(event), queued);
        // Asking twice gives the same answer, so the first query did not push the queue forward.
        EXPECT_EQ(cudaEventQuery(event), queued);
        EXPECT_EQ(log.read().size(), deferred ? 0u : 1u) << "a query runs nothing";
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "not ready is no error";
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        EXPECT_EQ(cudaEventQuery(event), cudaSuccess);
        // Recorded again: not ready until the new record has run.
        launchKernel(logRunKernel, dim3(1), dim3(32), 0, stream, &log, 2u);
        ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
        // The state follows the latest record: the first one has run, but the event counts as not
        // ready again.
        EXPECT_EQ(cudaEventQuery(event), queued);
        ASSERT_EQ(cudaEventSynchronize(event), cudaSuccess);
        EXPECT_EQ(cudaEventQuery(event), cudaSuccess);
        // Waiting for the event ran launch 2, which was queued before the record.
        EXPECT_EQ(log.read(), (std::vector<unsigned>{1, 2}));
        EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }
}

TEST_F(HostRuntime, StreamWaitEventOrdersTheStreamAfterTheRecordOfTheCall) {
    // With the latest ready work first, b's launch would run before a's if the wait on the event
    // did not hold it back.
    hostgpu::setDeviceChecks(streamChecks(hostgpu::StreamMode::Deferred, hostgpu::ScheduleOrder::Reverse));
    cudaStream_t a = nullptr, b = nullptr;
    ASSERT_EQ(cudaStreamCreateWithPriority(&a, cudaStreamNonBlocking, 0), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithPriority(&b, cudaStreamNonBlocking, 0), cudaSuccess);
    cudaEvent_t event = nullptr;
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    RunLog log;
    launchKernel(logRunKernel, dim3(1), dim3(32), 0, a, &log, 1u);
    ASSERT_EQ(cudaEventRecord(event, a), cudaSuccess);
    // The wait is tied to the record that exists at this moment, the one after launch 1.
    ASSERT_EQ(cudaStreamWaitEvent(b, event), cudaSuccess);
    launchKernel(logRunKernel, dim3(1), dim3(32), 0, a, &log, 3u);
    ASSERT_EQ(cudaEventRecord(event, a), cudaSuccess);  // later than the wait: b does not wait for it
    launchKernel(logRunKernel, dim3(1), dim3(32), 0, b, &log, 2u);
    EXPECT_EQ(log.read(), std::vector<unsigned>{});
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    // Synchronising b ran its own launch and the part of a that it depends on. Launch 3 is not
    // needed and stays queued.
    EXPECT_EQ(log.read(), (std::vector<unsigned>{1, 2}));
    // The event now stands for its second record, which is behind launch 3 and has not run.
    EXPECT_EQ(cudaEventQuery(event), cudaErrorNotReady);

    // A wait on a record that has run orders nothing more, and its event may go before the wait runs.
    ASSERT_EQ(cudaStreamSynchronize(a), cudaSuccess);
    ASSERT_EQ(cudaStreamWaitEvent(b, event), cudaSuccess);
    EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
    launchKernel(logRunKernel, dim3(1), dim3(32), 0, b, &log, 4u);
    ASSERT_EQ(cudaStreamSynchronize(b), cudaSuccess);
    // Launch 3 ran when a was synchronised, before launch 4 was made.
    EXPECT_EQ(log.read(), (std::vector<unsigned>{1, 2, 3, 4}));
    EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
}

// Counts its live copies: each launch's copy of its arguments must be released exactly once. Every
// device thread copies it too, so the count is atomic.
struct Counted {
    // Shared by all copies; 0 means that nothing holds the arguments of any launch.
    static std::atomic<int> live;
    Counted() { ++live; }
    // Declaring the copy constructor leaves the type without a move constructor, so passing it on
    // by move counts as a copy as well.
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
};
std::atomic<int> Counted::live{0};

__global__ void countedKernel(Counted, unsigned* ran) {
    // Only thread 0 counts, so a launch that runs adds one for each of its two blocks.
    if (threadIdx.x == 0) atomicAdd(ran, 1u);
}

TEST_F(HostRuntime, EveryLaunchReleasesItsArgumentsOnceWhetherItRanWasRefusedOrDropped) {
    const auto launchCounted = [](dim3 block, cudaStream_t stream, unsigned* ran) {
        // The temporary is destroyed before this function returns. What live shows afterwards are
        // the copies the runtime still keeps.
        launchKernel(countedKernel, dim3(2), block, 0, stream, Counted{}, ran);
    };
    struct Case {
        const char* what;
        hostgpu::StreamMode mode;
        std::function<void(unsigned*)> launchAndEnd;
        // The number of launches that run, not of blocks.
        unsigned runs;
    };
    const auto immediate = hostgpu::StreamMode::Immediate, deferred = hostgpu::StreamMode::Deferred;
    const Case cases[] = {
        {"ran at once", immediate,
         [&](unsigned* ran) {
             launchCounted(dim3(32), nullptr, ran);
             // In immediate mode the arguments are gone when the launch returns, even before the
             // synchronisation.
             EXPECT_EQ(Counted::live, 0);
             EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);  // orders the read of ran after the kernel
         },
         1},
        {"ran when waited for", deferred,
         [&](unsigned* ran) {
             launchCounted(dim3(32), nullptr, ran);
             // A queued launch keeps exactly one copy until it has run.
             EXPECT_EQ(Counted::live, 1);
             EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
         },
         1},
        {"dropped by cudaDeviceReset", deferred,
         [&](unsigned* ran) {
             launchCounted(dim3(32), nullptr, ran);
             EXPECT_EQ(Counted::live, 1);
             // The reset drops the queue without running it, so the argument copy must be released
             // here.
             EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
         },
         0},
        {"dropped with a destroyed stream by a new process", deferred,
         [&](unsigned* ran) {
             cudaStream_t stream = nullptr;
             EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
             launchCounted(dim3(32), stream, ran);
             EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
             // Destroying the stream does not drop its work: the launch is still queued and holds
             // its copy.
             EXPECT_EQ(Counted::live, 1);
             hostgpu::restartProcess();
         },
         0},
        {"invalid configuration", deferred, [&](unsigned* ran) { launchCounted(dim3(2048), nullptr, ran); }, 0},
        {"invalid stream", immediate,
         [&](unsigned* ran) { launchCounted(dim3(32), reinterpret_cast<cudaStream_t>(ran), ran); }, 0},
        {"injected fault", immediate,
         [&](unsigned* ran) {
             hostgpu::injectFault(hostgpu::RuntimeOp::Launch, 1, cudaErrorLaunchOutOfResources);
             launchCounted(dim3(32), nullptr, ran);
         },
         0},
        {"injected throw", deferred,
         [&](unsigned* ran) {
             // Here the launch call is left by an exception, and the copies made up to that point
             // must still be released.
             hostgpu::injectThrow(hostgpu::RuntimeOp::Launch, 1, hostgpu::Thrown::Foreign);
             EXPECT_THROW(launchCounted(dim3(32), nullptr, ran), hostgpu::ForeignException);
         },
         0},
        {"after a launch failure", immediate,
         [&](unsigned* ran) {
             unsigned* out = nullptr;
             EXPECT_EQ(cudaMalloc(&out, 64 * sizeof(unsigned)), cudaSuccess);
             // A deadlock on purpose: the error sticks, so the counted launch after it is refused.
             launchKernel(splitBarrierKernel, dim3(1), dim3(64), 0, nullptr, out);
             EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
             launchCounted(dim3(32), nullptr, ran);
         },
         0},
    };
    for (const Case& c : cases) {
        // The case before may have left a sticky error or queued work.
        hostgpu::restartProcess();
        hostgpu::setDeviceChecks(streamChecks(c.mode, hostgpu::ScheduleOrder::Forward));
        // Queued launches hold the address of this local, so each case has to run or drop its work
        // before the round ends.
        unsigned ran = 0;
        c.launchAndEnd(&ran);
        EXPECT_EQ(Counted::live, 0) << c.what;
        // Two blocks per launch, so a launch that ran leaves 2 and one that was dropped or refused
        // leaves 0.
        EXPECT_EQ(ran, c.runs * 2) << c.what;
        // Set back so that a leak in one case is not reported again by the ones after it.
        Counted::live = 0;
    }
}

}  // namespace
