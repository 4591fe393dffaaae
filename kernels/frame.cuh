#pragma once
// The pieces every variant kernel shares: lane-group masks and reductions, and the block reduction
// into partials. Kernel families supply how they read and evaluate a board; the frame does the rest.

#include <cstdint>

#include "gpu/runtime.h"
#include "kernels/launch_limits.h"

namespace varnhold {

// Member mask of the lane group of size lanes (a power of two up to 32) that holds lane.
__host__ __device__ __forceinline__ unsigned laneGroupMask(unsigned lanes, unsigned lane) {
    return lanes >= 32 ? 0xffffffffu : ((1u << lanes) - 1u) << (lane & ~(lanes - 1u));
}

// 64-bit shuffle down inside a group: one runtime shuffle (the device moves the two 32-bit halves).
__device__ __forceinline__ uint64_t shuffleDown64(unsigned mask, uint64_t value, unsigned offset, int width) {
    return __shfl_down_sync(mask, static_cast<unsigned long long>(value), offset, width);
}

// 64-bit read of lane srcLane's value: one runtime shuffle (the device moves the two 32-bit halves).
__device__ __forceinline__ uint64_t shuffleIdx64(unsigned mask, uint64_t value, int srcLane) {
    return __shfl_sync(mask, static_cast<unsigned long long>(value), srcLane);
}

// The reductions below have two implementations. The device runs the shuffle and shared-memory code
// (the ...ByShuffles and ...ByTree helpers). The host backend gives the same results through one
// runtime primitive each, since every shuffle step there is a switch of every lane's fiber and every
// barrier a switch of every thread's; its tests run the device code as well, so both stay covered.

// OR of value over the whole warp by a shuffle-down tree into lane 0 and a broadcast from it.
__device__ __forceinline__ uint64_t warpOrByShuffles(uint64_t value) {
    for (unsigned offset = 16; offset > 0; offset /= 2) value |= shuffleDown64(0xffffffffu, value, offset, 32);
    return shuffleIdx64(0xffffffffu, value, 0);
}

// OR of value over the whole warp, in every lane. All 32 lanes call it.
__device__ __forceinline__ uint64_t warpOrBroadcast(uint64_t value) {
#if VARNHOLD_HOST_BACKEND
    return hostgpu::warpOr(0xffffffffu, value);
#else
    return warpOrByShuffles(value);
#endif
}

// Sum of value over the lane group by shuffling down with offsets lanes/2, ..., 1 under the group's
// mask; the result is defined in the group's lane 0 only.
__device__ __forceinline__ uint64_t laneGroupSumByShuffles(uint64_t value, unsigned lanes) {
    if (lanes <= 1) return value;
    const unsigned mask = laneGroupMask(lanes, threadIdx.x & 31u);
    for (unsigned offset = lanes / 2; offset > 0; offset /= 2) {
        value += shuffleDown64(mask, value, offset, static_cast<int>(lanes));
    }
    return value;
}

// Sum of value over the lane group; the result is defined in the group's lane 0 only.
// Every lane of the group must call it with the same lanes.
__device__ __forceinline__ uint64_t laneGroupSum(uint64_t value, unsigned lanes) {
#if VARNHOLD_HOST_BACKEND
    if (lanes <= 1) return value;
    return hostgpu::warpSumDown(laneGroupMask(lanes, threadIdx.x & 31u), value, lanes);
#else
    return laneGroupSumByShuffles(value, lanes);
#endif
}

// Block sum through dynamic shared memory (one u64 slot per thread): a tree that halves the active
// range each step, with a barrier after each; thread 0 writes the sum to partials[blockIdx.x]. Every
// thread of the block must call it; any block size works.
__device__ __forceinline__ void blockSumByTree(uint64_t total, uint64_t* partials) {
    VH_DYNAMIC_SHARED(unsigned long long, slots);
    const unsigned tid = threadIdx.x;
    slots[tid] = total;
    __syncthreads();
    for (unsigned active = blockDim.x; active > 1;) {
        const unsigned half = (active + 1) / 2;
        if (tid + half < active) slots[tid] += slots[tid + half];
        __syncthreads();
        active = half;
    }
    if (tid == 0) partials[blockIdx.x] = slots[0];
}

// Sums every thread's total and writes the block's sum to partials[blockIdx.x]. Every thread of the
// block must call it; any block size works. The launch gives frameSharedBytes of dynamic shared memory.
__device__ __forceinline__ void blockSumToPartials(uint64_t total, uint64_t* partials) {
#if VARNHOLD_HOST_BACKEND
    hostgpu::blockSumAdd(total, partials + blockIdx.x);
#else
    blockSumByTree(total, partials);
#endif
}

// Dynamic shared memory a variant launch gives each block: one u64 reduction slot per thread.
__host__ __device__ __forceinline__ size_t frameSharedBytes(unsigned threads) {
    return threads * sizeof(uint64_t);
}

// Calls f(i) for the items i < count that this thread takes, items being independent of each other: on a
// GPU the grid strides over them, so that a warp's threads take neighbouring items and its loads and stores
// coalesce; on the host backend, where a block's threads run one after another on one core, each thread
// takes a run of neighbours, so that the core walks memory in order.
template <typename F>
__device__ __forceinline__ void forEachGridItem(uint32_t count, F&& f) {
    const uint64_t threads = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    const uint64_t thread = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
#if VARNHOLD_HOST_BACKEND
    const uint64_t run = (count + threads - 1) / threads;
    const uint64_t begin = thread * run < count ? thread * run : count;
    const uint64_t end = begin + run < count ? begin + run : count;
    for (uint64_t i = begin; i < end; ++i) f(static_cast<uint32_t>(i));
#else
    for (uint64_t i = thread; i < count; i += threads) f(static_cast<uint32_t>(i));
#endif
}

// The boards of a thread's (or group's) items: item i is board i mod boards, and the items of one thread
// are `stride` apart. Two remainders before the loop; each next board is one compare and one add or
// subtract, with no division per item and no 32-bit overflow.
class BoardCursor {
  public:
    __device__ __forceinline__ BoardCursor(uint64_t firstItem, uint64_t stride, uint32_t boards)
        : board_(boards == 0 ? 0u : static_cast<uint32_t>(firstItem % boards)),
          step_(boards == 0 ? 0u : static_cast<uint32_t>(stride % boards)),
          boards_(boards) {}
    __device__ __forceinline__ uint32_t board() const { return board_; }
    __device__ __forceinline__ void next() {
        board_ = board_ >= boards_ - step_ ? board_ - (boards_ - step_) : board_ + step_;
    }

  private:
    uint32_t board_, step_, boards_;
};

// The item loop of every variant kernel. A launch covers boards x iters work items, item i being board
// i mod boards; a lane group of `lanes` consecutive lanes (1 to 32, a power of two) works on one item at a
// time, groups taking items in grid order. `share(board, sub)` gives lane sub's part of the board's value.
// The group's sum goes to first[board] in the first pass and into its lane 0's total; the block's totals
// end in partials[blockIdx.x]. lanes = 1 is the one-item-per-thread frame, lanes = 32 a warp per board.
template <typename Share>
__device__ __forceinline__ void runBoardItems(uint32_t boards, uint32_t iters, unsigned lanes, uint32_t* first,
                                              uint64_t* partials, Share share) {
    const unsigned lane = threadIdx.x & 31u;
    const unsigned sub = lane & (lanes - 1u);
    const uint64_t groupsPerWarp = 32u / lanes;
    const uint64_t warp = (static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x) / 32u;
    const uint64_t warps = static_cast<uint64_t>(gridDim.x) * blockDim.x / 32u;
    const uint64_t items = static_cast<uint64_t>(boards) * iters;
    const uint64_t start = warp * groupsPerWarp + lane / lanes;
    const uint64_t stride = warps * groupsPerWarp;
    uint64_t total = 0;
    BoardCursor cursor(start, stride, boards);
    for (uint64_t item = start; item < items; item += stride, cursor.next()) {
        const uint32_t board = cursor.board();
        const uint64_t value = laneGroupSum(share(board, sub), lanes);
        if (sub == 0) {
            if (item < boards) first[board] = static_cast<uint32_t>(value);
            total += value;
        }
    }
    blockSumToPartials(total, partials);
}

// The item loop of the kernels over a list (of tasks, or of boards of a bucket), one item per thread:
// item i takes entry i mod count; `value(entry)` gives its value, which goes to the thread's total and,
// in the first pass (item below count), to `firstPass(entry, value)`. Block partials as above.
template <typename Value, typename FirstPass>
__device__ __forceinline__ void runListItems(uint32_t count, uint32_t iters, uint64_t* partials, Value value,
                                             FirstPass firstPass) {
    const uint64_t items = static_cast<uint64_t>(count) * iters;
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    const uint64_t start = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    uint64_t total = 0;
    BoardCursor cursor(start, stride, count);
    for (uint64_t item = start; item < items; item += stride, cursor.next()) {
        const uint32_t entry = cursor.board();
        const uint64_t v = value(entry);
        if (item < count) firstPass(entry, v);
        total += v;
    }
    blockSumToPartials(total, partials);
}

// The list loop over a bucket's boards and their index list: the first pass writes each board's value to
// first[indices[slot]], the board's own place in the corpus.
template <typename Value>
__device__ __forceinline__ void runIndexedItems(const uint32_t* indices, uint32_t count, uint32_t iters,
                                                uint32_t* first, uint64_t* partials, Value value) {
    runListItems(count, iters, partials, value,
                 [&](uint32_t slot, uint64_t v) { first[__ldg(&indices[slot])] = static_cast<uint32_t>(v); });
}

}  // namespace varnhold
