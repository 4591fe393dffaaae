#include "kernels/frame_launch.cuh"
#include "kernels/frontier_write.cuh"

namespace varnhold {
namespace {

constexpr uint32_t TREE_STEP_THREADS = 256;

struct HexaStore {
    HexaBitBoardPosition* boards;
    __device__ __forceinline__ void operator()(uint32_t slot, const HexaBitBoardPosition& board) const {
        boards[slot] = board;
    }
};

// Parent per thread: a parent whose children all lie outside the window writes nothing. The last parent's
// end is not known here, so it is always generated.
template <int Side>
__global__ void ChildCodesKernel(const HexaBitBoardPosition* parents, LiveCount parentCount, const uint32_t* offsets,
                                 uint32_t first, LiveCount window, uint16_t* codes) {
    const uint32_t count = parentCount.get();
    const uint32_t end = first + window.get();
    const uint32_t stride = gridDim.x * blockDim.x;
    for (uint32_t p = blockIdx.x * blockDim.x + threadIdx.x; p < count; p += stride) {
        const uint32_t begin = offsets[p];
        if (begin >= end || (p + 1 < count && offsets[p + 1] <= first)) continue;
        oldMoveCodes<Side>(parents[p], begin, first, end, codes);
    }
}

}  // namespace

LaunchShape treeStepShape(uint32_t items) {
    return {gridBlocks(1, items, 1, TREE_STEP_THREADS), TREE_STEP_THREADS, items, 1};
}

void launchChildCodes(int side, const HexaBitBoardPosition* parents, LiveCount parentCount, const uint32_t* offsets,
                      uint32_t first, LiveCount window, uint16_t* codes) {
    if (parentCount.most == 0 || window.most == 0) return;
    const LaunchShape shape = treeStepShape(parentCount.most);
    withSide(side, [&](auto us) {
        launchKernel(ChildCodesKernel<decltype(us)::value>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream,
                     parents, parentCount, offsets, first, window, codes);
    });
}

void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards) {
    launchFrontierWrite(source, HexaStore{boards});
}

}  // namespace varnhold
