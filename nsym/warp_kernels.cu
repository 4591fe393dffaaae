#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "nsym/warp_count.cuh"
#include "nsym/warp_kernels.h"

namespace varnhold {

// Square split with the header and the danger map each spread over the lanes or done by the base lane:
// legalw <Us, false, false>, legalwd <Us, true, false>, legalwh <Us, true, true>.
template <int Us, bool ScalarDanger, bool ScalarHeader>
__global__ void NibbleSymbolWarpFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters, uint32_t lanes,
                                            uint32_t* first, uint64_t* partials) {
    const LaneGroup group(lanes);
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        return warpLegalShare<Us, false, ScalarDanger, ScalarHeader>(groupPlanes(view, board, group), group);
    });
}

// Family split after the base lane's header and danger map (legalwf).
template <int Us>
__global__ void NibbleSymbolWarpFamilyFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters,
                                                  uint32_t lanes, uint32_t* first, uint64_t* partials) {
    const LaneGroup group(lanes);
    runBoardItems(boards, iters, lanes, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        return warpLegalShare<Us, true, true, true>(groupPlanes(view, board, group), group);
    });
}

void launchNsymWarpVariant(WorkMode mode, int side, uint32_t lanes, const NibbleSymbolSoaDevice& boards,
                           const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    withSide(side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
        const auto launch = [&](auto kernel) {
            launchFrame(kernel, shape, boards, shape.boards, shape.iters, lanes, first, partials);
        };
        switch (mode) {
            case ModeLegalw: launch(NibbleSymbolWarpFixedKernel<Us, false, false>); break;
            case ModeLegalwd: launch(NibbleSymbolWarpFixedKernel<Us, true, false>); break;
            case ModeLegalwh: launch(NibbleSymbolWarpFixedKernel<Us, true, true>); break;
            case ModeLegalwf: launch(NibbleSymbolWarpFamilyFixedKernel<Us>); break;
            default: break;
        }
    });
}

}  // namespace varnhold
