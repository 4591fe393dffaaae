#pragma once
// The frontier writer every layout shares: one slot per thread, its board made on the device and stored by
// the layout's own store.

#include <cstdint>

#include "gpu/launch.cuh"
#include "kernels/frame.cuh"
#include "kernels/frontier.h"
#include "positions/hexa_children.cuh"

namespace varnhold {

// store(slot, board) puts one board into the layout.
template <class Store>
__global__ void FrontierWriteKernel(FrontierSource source, Store store) {
    forEachGridItem(source.slots.get(), [&](uint32_t s) {
        const uint32_t p = source.codes != nullptr ? source.slotParents[s] : s;
        HexaBitBoardPosition board = source.parents[p];
        if (source.codes != nullptr) playMoveCode(board, source.codes[s]);
        store(s, board);
    });
}

template <class Store>
void launchFrontierWrite(const FrontierSource& source, const Store& store) {
    if (source.slots.most == 0) return;
    const LaunchShape shape = treeStepShape(source.slots.most);
    launchKernel(FrontierWriteKernel<Store>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream, source, store);
}

}  // namespace varnhold
