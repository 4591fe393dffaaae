#pragma once
// What every variant launch shares: the grid the driver computed, the block size and the work items.

#include <cstdint>
#include <limits>

#include "gpu/runtime.h"
#include "kernels/launch_limits.h"

namespace varnhold {

// The items a launch takes: `most`, or when `live` is set the value the device holds there when the
// launch runs (the size of a level the device itself made, which the host has not read), the grid being
// sized for `most`. A live value over `most` reads as 0: that level did not fit its buffers, and the host,
// which reads the sizes after the walk, gives the work again in smaller parts.
struct LiveCount {
    uint32_t most = 0;
    const uint32_t* live = nullptr;

    __host__ __device__ LiveCount(uint32_t count = 0) : most(count) {}  // a count the host knows
    __host__ __device__ LiveCount(uint32_t bound, const uint32_t* onDevice) : most(bound), live(onDevice) {}

    __device__ __forceinline__ uint32_t get() const {
        if (live == nullptr) return most;
        const uint32_t value = *live;
        return value <= most ? value : 0u;
    }
};

struct LaunchShape {
    uint32_t blocks;   // 1..MAX_BLOCKS
    uint32_t threads;  // a multiple of 32
    uint32_t boards;
    uint32_t iters;
    cudaStream_t stream = nullptr;
};

// Blocks of a variant launch: ceil(lanes * boards * iters / threads), clamped to 1..MAX_BLOCKS. The
// launches over a task or index list size their grid with lanes 1 and the list's length for boards.
inline uint32_t gridBlocks(uint32_t lanes, uint32_t boards, uint32_t iters, uint32_t threads) {
    const uint64_t laneItems = static_cast<uint64_t>(lanes) * boards;
    if (iters != 0 && laneItems > std::numeric_limits<uint64_t>::max() / iters) return MAX_BLOCKS;
    const uint64_t items = laneItems * iters;
    const uint64_t perBlock = threads == 0 ? 1 : threads;
    const uint64_t blocks = items / perBlock + (items % perBlock != 0 ? 1 : 0);
    if (blocks > MAX_BLOCKS) return MAX_BLOCKS;
    return blocks == 0 ? 1 : static_cast<uint32_t>(blocks);
}

}  // namespace varnhold
