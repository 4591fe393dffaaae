#pragma once
// What every variant launch shares: the grid the driver computed, the block size and the work items.

#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

struct LaunchShape {
    uint32_t blocks;   // 1..MAX_BLOCKS
    uint32_t threads;  // a multiple of 32
    uint32_t boards;
    uint32_t iters;
    cudaStream_t stream = nullptr;
};

}  // namespace varnhold
