#pragma once
// The timed loop every laboratory kernel shares: thread (or group) id counts board (r + id) & mask for
// r = 0 .. reps - 1 between two reads of the 64-bit clock and stores the cycles and the sum of the counts.
// Ids at or above `samples` store nothing.

#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

// count(board) gives the route's value of one board. Store is false for the lanes of a group that do not
// write the group's result.
template <typename Count>
__device__ __forceinline__ void timeRoute(uint32_t id, uint32_t samples, uint32_t mask, uint32_t reps, bool store,
                                          uint64_t* cycles, uint32_t* signals, Count&& count) {
    if (id >= samples) return;
    const long long start = clock64();
    uint32_t sum = 0;
    for (uint32_t r = 0; r < reps; ++r) sum += count((r + id) & mask);
    const long long stop = clock64();
    if (!store) return;
    cycles[id] = static_cast<uint64_t>(stop - start);
    signals[id] = sum;
}

__device__ __forceinline__ uint32_t globalThreadId() {
    return blockIdx.x * blockDim.x + threadIdx.x;
}

}  // namespace varnhold
