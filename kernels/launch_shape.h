#pragma once
// What every variant launch shares: the grid the driver computed, the block size and the work items.

#include <cstdint>
#include <limits>

#include "gpu/runtime.h"
#include "kernels/launch_limits.h"

namespace varnhold {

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
