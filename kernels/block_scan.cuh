#pragma once
// A block's exclusive scan of one value per thread, in dynamic shared memory (one u64 slot per thread).

#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

// The sum of the values of the threads below this one in the block; *blockTotal gets the block's sum in
// every thread. Every thread of the block must call it; the launch gives blockDim.x u64 slots of dynamic
// shared memory. Doubling steps, each between two barriers, so that any block size works.
__device__ __forceinline__ uint64_t blockExclusiveScan(uint64_t value, uint64_t* blockTotal) {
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

}  // namespace varnhold
