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

// 64-bit shuffle down inside a group, as two 32-bit words.
__device__ __forceinline__ uint64_t shuffleDown64(unsigned mask, uint64_t value, unsigned offset, int width) {
    const unsigned lo = __shfl_down_sync(mask, static_cast<unsigned>(value), offset, width);
    const unsigned hi = __shfl_down_sync(mask, static_cast<unsigned>(value >> 32), offset, width);
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// Sum of value over the lane group; the result is defined in the group's lane 0 only.
// Every lane of the group must call it with the same lanes.
__device__ __forceinline__ uint64_t laneGroupSum(uint64_t value, unsigned lanes) {
    if (lanes <= 1) return value;
    const unsigned mask = laneGroupMask(lanes, threadIdx.x & 31u);
    for (unsigned offset = lanes / 2; offset > 0; offset /= 2) {
        value += shuffleDown64(mask, value, offset, static_cast<int>(lanes));
    }
    return value;
}

// Sums every thread's total through dynamic shared memory (one u64 slot per thread) and writes the block's
// sum to partials[blockIdx.x]. Every thread of the block must call it; any block size works.
__device__ __forceinline__ void blockSumToPartials(uint64_t total, uint64_t* partials) {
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

}  // namespace varnhold
