#include "kernels/block_scan.cuh"
#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/frontier.h"
#include "perft/tree_steps.h"
#include "positions/hexa_count.cuh"

namespace varnhold {
namespace {

template <int Side>
__global__ void ChildCountKernel(const HexaBitBoardPosition* boards, LiveCount live, uint32_t* counts) {
    forEachGridItem(live.get(), [&](uint32_t b) { counts[b] = oldExactCount<Side, false>(boards[b], nullptr); });
}

// The first board of the run of task tasks[last] that ends at `last`: tasks rise, so the run starts at
// the first board whose task is not below it.
__device__ __forceinline__ uint32_t runStart(const uint32_t* tasks, uint32_t last) {
    const uint32_t task = tasks[last];
    uint32_t low = 0, high = last;  // the start lies in [low, high]
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (tasks[mid] < task) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

__global__ void TaskSumKernel(const uint32_t* values, const uint32_t* prefix, const uint32_t* tasks, uint32_t count,
                              uint64_t* sums) {
    forEachGridItem(count, [&](uint32_t b) {
        if (b + 1 < count && tasks[b + 1] == tasks[b]) return;
        const uint32_t start = runStart(tasks, b);
        sums[tasks[b]] += prefix[b] + values[b] - prefix[start];
    });
}

__global__ void WindowTotalsKernel(const uint64_t* partials, uint32_t slots, const uint32_t* boardSum,
                                   uint64_t* totals) {
    uint64_t sum = 0;
    for (uint32_t i = threadIdx.x; i < slots; i += blockDim.x) sum += partials[i];
    uint64_t all = 0;
    blockExclusiveScan(sum, &all);
    if (threadIdx.x == 0) {
        totals[0] += all;
        totals[1] += *boardSum;
    }
}

}  // namespace

void launchChildCounts(int side, const HexaBitBoardPosition* boards, LiveCount count, uint32_t* counts) {
    if (count.most == 0) return;
    const LaunchShape shape = treeStepShape(count.most);
    withSide(side, [&](auto us) {
        launchKernel(ChildCountKernel<decltype(us)::value>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream,
                     boards, count, counts);
    });
}

void launchTaskSums(const uint32_t* values, const uint32_t* prefix, const uint32_t* tasks, uint32_t count,
                    uint64_t* sums) {
    if (count == 0) return;
    launchFrame(TaskSumKernel, treeStepShape(count), values, prefix, tasks, count, sums);
}

void launchWindowTotals(const uint64_t* partials, uint32_t slots, const uint32_t* boardSum, uint64_t* totals) {
    constexpr unsigned THREADS = 256;
    launchKernel(WindowTotalsKernel, dim3(1), dim3(THREADS), blockScanSharedBytes(THREADS), nullptr, partials, slots,
                 boardSum, totals);
}

}  // namespace varnhold
