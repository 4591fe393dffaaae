#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/frontier.h"
#include "perft/tree_steps.h"
#include "positions/hexa_count.cuh"

namespace varnhold {
namespace {

// Boards one thread of the task sums takes: neighbours mostly share a task, so one atomic add covers a run.
constexpr uint32_t TASK_SUM_RUN = 64;

template <int Side>
__global__ void ChildCountKernel(const HexaBitBoardPosition* boards, uint32_t count, uint32_t* counts) {
    const uint32_t stride = gridDim.x * blockDim.x;
    for (uint32_t b = blockIdx.x * blockDim.x + threadIdx.x; b < count; b += stride) {
        counts[b] = oldExactCount<Side, false>(boards[b], nullptr);
    }
}

__global__ void TaskSumKernel(const uint32_t* values, const uint32_t* tasks, uint32_t count, unsigned long long* sums,
                              uint64_t* partials) {
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x * TASK_SUM_RUN;
    uint64_t total = 0;
    for (uint64_t begin = (static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x) * TASK_SUM_RUN; begin < count;
         begin += stride) {
        const uint32_t end = static_cast<uint32_t>(begin + TASK_SUM_RUN < count ? begin + TASK_SUM_RUN : count);
        uint32_t task = tasks[begin];
        unsigned long long run = 0;
        for (uint32_t b = static_cast<uint32_t>(begin); b < end; ++b) {
            if (tasks[b] != task) {
                atomicAdd(sums + task, run);
                task = tasks[b];
                run = 0;
            }
            run += values[b];
            total += values[b];
        }
        atomicAdd(sums + task, run);
    }
    blockSumToPartials(total, partials);
}

}  // namespace

void launchChildCounts(int side, const HexaBitBoardPosition* boards, uint32_t count, uint32_t* counts) {
    if (count == 0) return;
    const LaunchShape shape = treeStepShape(count);
    withSide(side, [&](auto us) {
        launchKernel(ChildCountKernel<decltype(us)::value>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream,
                     boards, count, counts);
    });
}

void launchTaskSums(const uint32_t* values, const uint32_t* tasks, uint32_t count, unsigned long long* sums,
                    uint64_t* partials) {
    if (count == 0) return;
    const uint32_t runs = count / TASK_SUM_RUN + (count % TASK_SUM_RUN != 0 ? 1 : 0);
    launchFrame(TaskSumKernel, treeStepShape(runs), values, tasks, count, sums, partials);
}

}  // namespace varnhold
