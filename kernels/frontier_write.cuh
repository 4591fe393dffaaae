#pragma once
// The frontier writer every layout shares: one parent per thread, its children made on the device and
// stored slot by slot by the layout's own store.

#include <cstdint>

#include "gpu/launch.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/frontier.h"
#include "positions/hexa_children.cuh"

namespace varnhold {

// store(slot, board) puts one board into the layout.
template <int Side, class Store>
__global__ void FrontierWriteKernel(FrontierSource source, Store store) {
    const uint32_t stride = gridDim.x * blockDim.x;
    for (uint32_t p = blockIdx.x * blockDim.x + threadIdx.x; p < source.parentCount; p += stride) {
        const HexaBitBoardPosition parent = source.parents[p];
        const uint32_t task = source.parentTasks[p];
        if (source.offsets == nullptr) {
            store(p, parent);
            source.tasks[p] = task;
            continue;
        }
        const uint32_t first = source.offsets[p];
        oldChildren<Side>(parent, [&](uint32_t index, const HexaBitBoardPosition& child) {
            store(first + index, child);
            source.tasks[first + index] = task;
        });
    }
}

template <class Store>
void launchFrontierWrite(const FrontierSource& source, const Store& store) {
    if (source.parentCount == 0) return;
    const LaunchShape shape = treeStepShape(source.parentCount);
    withSide(source.side, [&](auto us) {
        launchKernel(FrontierWriteKernel<decltype(us)::value, Store>, dim3(shape.blocks), dim3(shape.threads), 0,
                     shape.stream, source, store);
    });
}

}  // namespace varnhold
