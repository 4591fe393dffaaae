#pragma once
// The frontier writer every layout shares: one slot per thread, its board made on the device and stored by
// the layout's own store.

#include <cstdint>

#include "gpu/launch.cuh"
#include "kernels/frontier.h"
#include "positions/hexa_children.cuh"

namespace varnhold {

// The parent of child `child`: the last of the `count` parents whose offset is not above it (parents with
// no children share their offset with the next).
__device__ __forceinline__ uint32_t parentOfChild(const uint32_t* offsets, uint32_t count, uint32_t child) {
    uint32_t low = 0, high = count;  // offsets[low] <= child < offsets[high], offsets[count] standing for the end
    while (high - low > 1) {
        const uint32_t mid = low + (high - low) / 2;
        if (__ldg(&offsets[mid]) <= child) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

// store(slot, board) puts one board into the layout.
template <class Store>
__global__ void FrontierWriteKernel(FrontierSource source, Store store) {
    const uint32_t slots = source.slots.get();
    const uint32_t parents = source.parentCount.get();
    const uint32_t stride = gridDim.x * blockDim.x;
    for (uint32_t s = blockIdx.x * blockDim.x + threadIdx.x; s < slots; s += stride) {
        uint32_t p = s;
        HexaBitBoardPosition board;
        if (source.offsets == nullptr) {
            board = source.parents[p];
        } else {
            p = parentOfChild(source.offsets, parents, source.first + s);
            board = source.parents[p];
            playMoveCode(board, source.codes[s]);
        }
        store(s, board);
        source.tasks[s] = source.parentTasks[p];
    }
}

template <class Store>
void launchFrontierWrite(const FrontierSource& source, const Store& store) {
    if (source.slots.most == 0) return;
    const LaunchShape shape = treeStepShape(source.slots.most);
    launchKernel(FrontierWriteKernel<Store>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream, source, store);
}

}  // namespace varnhold
