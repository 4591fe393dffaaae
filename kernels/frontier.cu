#include "kernels/frame_launch.cuh"
#include "kernels/frontier_write.cuh"

namespace varnhold {
namespace {

constexpr uint32_t TREE_STEP_THREADS = 256;
// Items a thread of a tree step takes in its grid-stride loop: one on a GPU, which wants a thread per item
// to hide its memory's latency; several on the host backend, where every device thread costs the start of
// a thread on a fiber besides its work.
constexpr uint32_t TREE_STEP_ITEMS = VARNHOLD_HOST_BACKEND ? 16 : 1;

struct HexaStore {
    HexaBitBoardPosition* boards;
    __device__ __forceinline__ void operator()(uint32_t slot, const HexaBitBoardPosition& board) const {
        boards[slot] = board;
    }
};

// Parent per thread: a parent whose children all lie outside the window writes nothing. A parent has as
// many children as its count says, which is none for a board whose count a table gave.
template <int Side>
__global__ void ChildCodesKernel(const HexaBitBoardPosition* parents, LiveCount parentCount, const uint32_t* counts,
                                 const uint32_t* offsets, uint32_t first, LiveCount window, uint16_t* codes,
                                 uint32_t* slotParents) {
    const uint32_t end = first + window.get();
    forEachGridItem(parentCount.get(), [&](uint32_t p) {
        const uint32_t firstChild = offsets[p];
        const uint32_t stop = firstChild + counts[p] < end ? firstChild + counts[p] : end;
        if (firstChild >= stop || firstChild + counts[p] <= first) return;
        oldMoveCodes<Side>(parents[p], OldWindowCodes{codes, slotParents, p, firstChild, first, stop});
    });
}

}  // namespace

LaunchShape treeStepShape(uint32_t items) {
    const uint32_t threads = items / TREE_STEP_ITEMS + (items % TREE_STEP_ITEMS != 0 ? 1 : 0);
    return {gridBlocks(1, threads, 1, TREE_STEP_THREADS), TREE_STEP_THREADS, items, 1};
}

void launchChildCodes(int side, const HexaBitBoardPosition* parents, LiveCount parentCount, const uint32_t* counts,
                      const uint32_t* offsets, uint32_t first, LiveCount window, uint16_t* codes,
                      uint32_t* slotParents) {
    if (parentCount.most == 0 || window.most == 0) return;
    const LaunchShape shape = treeStepShape(parentCount.most);
    withSide(side, [&](auto us) {
        launchKernel(ChildCodesKernel<decltype(us)::value>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream,
                     parents, parentCount, counts, offsets, first, window, codes, slotParents);
    });
}

void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards) {
    launchFrontierWrite(source, HexaStore{boards});
}

}  // namespace varnhold
