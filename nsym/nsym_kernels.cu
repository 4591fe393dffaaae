#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/launch_limits.h"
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

// The generic kernel's routes for side Us: legal (targeted counter), legals (make and test), legalg (old
// generating counter). legalx runs the old counter in NibbleSymbolExactFixedKernel.
template <WorkMode Mode, int Us>
__device__ __forceinline__ uint32_t genericRouteCount(const NsymPlanes& planes) {
    static_assert(Mode == ModeLegal || Mode == ModeLegals || Mode == ModeLegalg);
    if constexpr (Mode == ModeLegal) return nsymTargetedCount<Us>(planes);
    if constexpr (Mode == ModeLegals) return nsymMakeAndTestCount<Us>(planes);
    if constexpr (Mode == ModeLegalg) return exactViaOldCount<Us, true>(planes);
}

template <WorkMode Mode>
__device__ __forceinline__ void genericRouteItems(const NibbleSymbolSoaDevice& view, uint32_t boards, uint32_t iters,
                                                  uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        const NsymPlanes planes = loadPlanes(view, board);
        return __ldg(view.stm + board) != 0 ? genericRouteCount<Mode, 1>(planes) : genericRouteCount<Mode, 0>(planes);
    });
}

}  // namespace

// One board per thread with the side to move read per board. One instance per route, so that a route
// carries neither the code nor the local move list of another.
template <WorkMode Mode>
__global__ void NibbleSymbolSoaKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                      uint64_t* partials) {
    genericRouteItems<Mode>(view, boards, iters, first, partials);
}

// legal, the hot route of the generic kernel, keeps to the register budget.
template <>
__global__ void VH_MAX_REGISTERS(HOT_ROUTE_REGISTERS) NibbleSymbolSoaKernel<ModeLegal>(NibbleSymbolSoaDevice view,
                                                                                       uint32_t boards, uint32_t iters,
                                                                                       uint32_t* first,
                                                                                       uint64_t* partials) {
    genericRouteItems<ModeLegal>(view, boards, iters, first, partials);
}

template <int Us>
__global__ void VH_MAX_REGISTERS(HOT_ROUTE_REGISTERS)
    NibbleSymbolTargetFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                  uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials,
                  [&](uint32_t board, unsigned) -> uint64_t { return nsymTargetedCount<Us>(loadPlanes(view, board)); });
}

template <int Us>
__global__ void VH_MAX_REGISTERS(HOT_ROUTE_REGISTERS)
    NibbleSymbolHybridFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                  uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials,
                  [&](uint32_t board, unsigned) -> uint64_t { return nsymHybridCount<Us>(loadPlanes(view, board)); });
}

template <int Us>
__global__ void VH_MAX_REGISTERS(HOT_ROUTE_REGISTERS)
    NibbleSymbolExactFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                 uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        return exactViaOldCount<Us, false>(loadPlanes(view, board));
    });
}

template <int Us>
__global__ void VH_MAX_REGISTERS(HOT_ROUTE_REGISTERS)
    NibbleSymbolExactMappedKernel(NibbleSymbolSoaDevice bucket, const uint32_t* indices, uint32_t count, uint32_t iters,
                                  uint32_t* first, uint64_t* partials) {
    runIndexedItems(indices, count, iters, first, partials,
                    [&](uint32_t slot) -> uint64_t { return exactViaOldCount<Us, false>(loadPlanes(bucket, slot)); });
}

void launchNsymVariant(WorkMode mode, int side, bool repeatTarget, const NibbleSymbolSoaDevice& boards,
                       const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    const auto fixed = [&](auto kernel) {
        launchFrame(kernel, shape, boards, shape.boards, shape.iters, first, partials);
    };
    switch (mode) {  // the generic kernel's routes read the side to move per board
        case ModeLegal: fixed(NibbleSymbolSoaKernel<ModeLegal>); return;
        case ModeLegals: fixed(NibbleSymbolSoaKernel<ModeLegals>); return;
        case ModeLegalg: fixed(NibbleSymbolSoaKernel<ModeLegalg>); return;
        default: break;
    }
    withSide(side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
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
            default: break;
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
