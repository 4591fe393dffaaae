#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "nsym/nsym_count.cuh"
#include "nsym/nsym_kernels.h"
#include "positions/hexa_count.cuh"
#include "positions/movegen.h"

namespace varnhold {
namespace {

__device__ __forceinline__ NsymPlanes loadPlanes(const NibbleSymbolSoaDevice& view, uint32_t board) {
    return {__ldg(view.bit0 + board), __ldg(view.bit1 + board), __ldg(view.bit2 + board), __ldg(view.bit3 + board)};
}

// The old exact counter on the board decoded into its six-bitboard record.
template <int Us, bool Generate>
__device__ __forceinline__ uint32_t exactViaOldCount(const NsymPlanes& planes) {
    const HexaBitBoardPosition board = hexaFromNsym(decodeNsym<true>(planes, Us), Us);
    if (Generate) {
        uint16_t moves[MAX_LEGAL_MOVES];
        return oldExactCount<Us, true>(board, moves);
    }
    return oldExactCount<Us, false>(board, nullptr);
}

}  // namespace

// One board per thread with the side to move read per board: legal (targeted counter), legals
// (make and test), legalg (old generating counter), legalx (old counter); 0 for every other mode.
__global__ void NibbleSymbolSoaKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters, WorkMode mode,
                                      uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        const NsymPlanes planes = loadPlanes(view, board);
        const bool black = __ldg(view.stm + board) != 0;
        switch (mode) {
            case ModeLegal: return black ? nsymTargetedCount<1>(planes) : nsymTargetedCount<0>(planes);
            case ModeLegals: return black ? nsymMakeAndTestCount<1>(planes) : nsymMakeAndTestCount<0>(planes);
            case ModeLegalg: return black ? exactViaOldCount<1, true>(planes) : exactViaOldCount<0, true>(planes);
            case ModeLegalx: return black ? exactViaOldCount<1, false>(planes) : exactViaOldCount<0, false>(planes);
            default: return 0;
        }
    });
}

template <int Us>
__global__ void NibbleSymbolTargetFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters,
                                              uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials,
                  [&](uint32_t board, unsigned) -> uint64_t { return nsymTargetedCount<Us>(loadPlanes(view, board)); });
}

template <int Us>
__global__ void NibbleSymbolHybridFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters,
                                              uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials,
                  [&](uint32_t board, unsigned) -> uint64_t { return nsymHybridCount<Us>(loadPlanes(view, board)); });
}

template <int Us>
__global__ void NibbleSymbolExactFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters,
                                             uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        return exactViaOldCount<Us, false>(loadPlanes(view, board));
    });
}

template <int Us>
__global__ void NibbleSymbolExactMappedKernel(NibbleSymbolSoaDevice bucket, const uint32_t* indices, uint32_t count,
                                              uint32_t iters, uint32_t* first, uint64_t* partials) {
    runIndexedItems(indices, count, iters, first, partials,
                    [&](uint32_t slot) -> uint64_t { return exactViaOldCount<Us, false>(loadPlanes(bucket, slot)); });
}

void launchNsymVariant(WorkMode mode, int side, bool repeatTarget, const NibbleSymbolSoaDevice& boards,
                       const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    withSide(side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
        const auto fixed = [&](auto kernel) {
            launchFrame(kernel, shape, boards, shape.boards, shape.iters, first, partials);
        };
        switch (mode) {
            case ModeLegalx: fixed(NibbleSymbolExactFixedKernel<Us>); break;
            case ModeLegalt: fixed(NibbleSymbolTargetFixedKernel<Us>); break;
            case ModeLegalh: fixed(NibbleSymbolHybridFixedKernel<Us>); break;
            case ModeLegalc:
                if (repeatTarget)
                    fixed(NibbleSymbolTargetFixedKernel<Us>);
                else
                    fixed(NibbleSymbolExactFixedKernel<Us>);
                break;
            default:
                launchFrame(NibbleSymbolSoaKernel, shape, boards, shape.boards, shape.iters, mode, first, partials);
                break;
        }
    });
}

void launchNsymExactMapped(int side, const NibbleSymbolSoaDevice& bucket, const uint32_t* indices, uint32_t count,
                           const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    if (count == 0) return;
    withSide(side, [&](auto us) {
        launchFrame(NibbleSymbolExactMappedKernel<decltype(us)::value>, shape, bucket, indices, count, shape.iters,
                    first, partials);
    });
}

}  // namespace varnhold
