#pragma once
// A block's exclusive scan of one value per thread, in dynamic shared memory (one u64 slot per thread).

#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

// Doubling steps, each between two barriers, so that any block size works: what the device runs.
__device__ __forceinline__ uint64_t blockExclusiveScanByTree(uint64_t value, uint64_t* blockTotal) {
    VH_DYNAMIC_SHARED(unsigned long long, slots);
    const unsigned tid = threadIdx.x;
    slots[tid] = value;
    __syncthreads();
    for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
        const uint64_t below = tid >= offset ? slots[tid - offset] : 0;
        __syncthreads();
        slots[tid] += below;
        __syncthreads();
    }
    const uint64_t inclusive = slots[tid];
    *blockTotal = slots[blockDim.x - 1];
    return inclusive - value;
}

// The first thread sums the slots in order between two barriers: on the host backend every barrier is a
// switch of every thread's fiber, and the sum a few hundred additions.
__device__ __forceinline__ uint64_t blockExclusiveScanSerial(uint64_t value, uint64_t* blockTotal) {
    VH_DYNAMIC_SHARED(unsigned long long, slots);
    const unsigned tid = threadIdx.x;
    slots[tid] = value;
    __syncthreads();
    if (tid == 0) {
        uint64_t sum = 0;
        for (unsigned i = 0; i < blockDim.x; ++i) {
            const uint64_t v = slots[i];
            slots[i] = sum;
            sum += v;
        }
        slots[blockDim.x] = sum;
    }
    __syncthreads();
    *blockTotal = slots[blockDim.x];
    return slots[tid];
}

// The sum of the values of the threads below this one in the block; *blockTotal gets the block's sum in
// every thread. Every thread of the block must call it; the launch gives blockDim.x + 1 u64 slots of
// dynamic shared memory (blockScanSharedBytes).
__device__ __forceinline__ uint64_t blockExclusiveScan(uint64_t value, uint64_t* blockTotal) {
#if VARNHOLD_HOST_BACKEND
    return blockExclusiveScanSerial(value, blockTotal);
#else
    return blockExclusiveScanByTree(value, blockTotal);
#endif
}

__host__ __device__ __forceinline__ size_t blockScanSharedBytes(unsigned threads) {
    return (threads + 1) * sizeof(uint64_t);
}

}  // namespace varnhold
