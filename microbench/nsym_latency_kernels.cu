#include <stdexcept>
#include <string>
#include <type_traits>

#include "gpu/launch.cuh"
#include "kernels/easy_count.cuh"
#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "microbench/cycle_frame.cuh"
#include "microbench/nsym_latency_kernels.h"
#include "nsym/nsym_count.cuh"
#include "nsym/warp_count.cuh"
#include "positions/hexa_count.cuh"

namespace varnhold {
namespace {

__device__ __forceinline__ NsymPlanes loadCostPlanes(const NibbleSymbolSoaDevice& view, uint32_t board) {
    return {__ldg(view.bit0 + board), __ldg(view.bit1 + board), __ldg(view.bit2 + board), __ldg(view.bit3 + board)};
}

// The easy counters' view of a decoded board.
template <int Us>
__device__ __forceinline__ EasyBoard easyBoardOfSets(const NsymSets& s) {
    const TypeSets types{s.pawns, s.knights, s.bishops, s.rooks, s.queens, s.kings};
    return easyBoardOf<Us>(ColorSets{maskTypes(types, s.white), maskTypes(types, s.black)});
}

// The value of route Kind for board `planes`, side Us (the generic route reads the side per board).
template <int Us, uint32_t Kind>
__device__ __forceinline__ uint32_t nsymCostValue(const NsymPlanes& planes, const NibbleSymbolSoaDevice& view,
                                                  uint32_t board) {
    if constexpr (Kind == NsymCostGeneric) {
        return __ldg(view.stm + board) != 0 ? nsymTargetedCount<1>(planes) : nsymTargetedCount<0>(planes);
    } else if constexpr (Kind == NsymCostTarget) {
        return nsymTargetedCount<Us>(planes);
    } else if constexpr (Kind == NsymCostExact) {
        return oldExactCount<Us, false>(hexaFromNsym(decodeNsym<true>(planes, Us), Us), nullptr);
    } else if constexpr (Kind == NsymCostEasy) {
        return easyCount<Us, EasyMethod::Kogge>(easyBoardOfSets<Us>(decodeNsym<false>(planes, Us)));
    } else if constexpr (Kind == NsymCostEasyFill) {
        return easyCount<Us, EasyMethod::Fill>(easyBoardOfSets<Us>(decodeNsym<false>(planes, Us)));
    } else if constexpr (Kind == NsymCostEasyFillBreak) {
        return easyCount<Us, EasyMethod::FillStop>(easyBoardOfSets<Us>(decodeNsym<false>(planes, Us)));
    } else if constexpr (Kind == NsymCostState) {
        return countSetwise(NsymSide<Us>(decodeNsym<true>(planes, Us)), true);
    } else if constexpr (Kind == NsymCostDecode) {
        const uint64_t occupied = planes.p0 | planes.p1 | planes.p2 | planes.p3;
        const uint64_t high = planes.p3 | (planes.p0 & planes.p1 & planes.p2);  // symbols 7 to 15
        return popCount(occupied) + popCount(high) + popCount(occupied & ~high);
    } else if constexpr (Kind == NsymCostPawns) {
        const NsymSide<Us> b(decodeNsym<false>(planes, Us));
        return pawnMoveCount<Us>(b.ownPawns, b.empty(), ~0ull, b.enemy);
    } else if constexpr (Kind == NsymCostKnights) {
        const NsymSets s = decodeNsym<false>(planes, Us);
        return popCount(knightSpread(s.knights & s.own) & ~s.own);
    } else if constexpr (Kind == NsymCostSliders) {
        return sliderMovesByKogge(easyBoardOfSets<Us>(decodeNsym<false>(planes, Us)));
    } else if constexpr (Kind == NsymCostKingTargets) {
        const NsymSets s = decodeNsym<false>(planes, Us);
        const uint64_t king = s.kings & s.own;
        return king ? popCount(kingAttacksOf(lowestSquare(king)) & ~s.own) : 0u;
    } else if constexpr (Kind == NsymCostNostateTarget) {
        const NsymSide<Us> b(decodeNsym<false>(planes, Us));
        const KingProof proof = kingProof(b);
        if (proof.checkers == 0 && proof.pinned == 0) return countSetwise(b, false);
        return countPerPiece(b, proof, false);
    } else {
        static_assert(Kind == NsymCostNostateProof, "a route of the latency table");
        const KingProof proof = kingProof(NsymSide<Us>(decodeNsym<false>(planes, Us)));
        return popCount(proof.checkers) + 256u * popCount(proof.pinned);
    }
}

}  // namespace

template <int C, uint32_t Kind>
__global__ void NsymCostKernel(NibbleSymbolSoaDevice view, uint32_t mask, uint32_t reps, uint32_t samples,
                               uint64_t* cycles, uint32_t* signals) {
    timeRoute(globalThreadId(), samples, mask, reps, true, cycles, signals,
              [&](uint32_t board) { return nsymCostValue<C, Kind>(loadCostPlanes(view, board), view, board); });
}

// One group of L lanes per sample: the base lane loads the planes and shares them, every lane counts its
// share, and the group's sum (defined in the base lane) is what the base lane adds and stores.
template <int C, unsigned L, bool F1, bool F2, bool F3>
__global__ void NsymWarpCostKernel(NibbleSymbolSoaDevice view, uint32_t mask, uint32_t reps, uint32_t samples,
                                   uint64_t* cycles, uint32_t* signals) {
    const LaneGroup group(L);
    timeRoute(globalThreadId() / L, samples, mask, reps, group.sub == 0, cycles, signals, [&](uint32_t board) {
        const uint32_t share = warpLegalShare<C, F1, F2, F3>(groupPlanes(view, board, group), group);
        return static_cast<uint32_t>(laneGroupSum(share, L));
    });
}

const char* nsymCostKindName(uint32_t kind) {
    static constexpr const char* NAMES[] = {
        "generic", "target", "exact",   "easy",    "easy-fill",    "easy-fill-break", "state",
        "decode",  "pawns",  "knights", "sliders", "king-targets", "nostate-target",  "nostate-proof"};
    return kind >= 1 && kind <= 14 ? NAMES[kind - 1] : "unknown";
}

void launchNsymCost(uint32_t kind, int sideToMove, uint32_t blocks, uint32_t threads, const NibbleSymbolSoaDevice& view,
                    uint32_t mask, uint32_t reps, uint32_t samples, uint64_t* cycles, uint32_t* signals) {
    withSide(sideToMove, [&](auto side) {
        constexpr int C = decltype(side)::value;
        const auto launch = [&](auto k) {
            launchKernel(NsymCostKernel<C, decltype(k)::value>, dim3(blocks), dim3(threads), 0, nullptr, view, mask,
                         reps, samples, cycles, signals);
        };
        switch (kind) {
            case 1: launch(std::integral_constant<uint32_t, 1>{}); break;
            case 2: launch(std::integral_constant<uint32_t, 2>{}); break;
            case 3: launch(std::integral_constant<uint32_t, 3>{}); break;
            case 4: launch(std::integral_constant<uint32_t, 4>{}); break;
            case 5: launch(std::integral_constant<uint32_t, 5>{}); break;
            case 6: launch(std::integral_constant<uint32_t, 6>{}); break;
            case 7: launch(std::integral_constant<uint32_t, 7>{}); break;
            case 8: launch(std::integral_constant<uint32_t, 8>{}); break;
            case 9: launch(std::integral_constant<uint32_t, 9>{}); break;
            case 10: launch(std::integral_constant<uint32_t, 10>{}); break;
            case 11: launch(std::integral_constant<uint32_t, 11>{}); break;
            case 12: launch(std::integral_constant<uint32_t, 12>{}); break;
            case 13: launch(std::integral_constant<uint32_t, 13>{}); break;
            case 14: launch(std::integral_constant<uint32_t, 14>{}); break;
            default: throw std::invalid_argument("no latency kernel of route kind " + std::to_string(kind));
        }
    });
}

// Instances exist for the cooperative-warp table's shapes only: 32 lanes with each split and 16 lanes with
// the parallel split. Any other shape is refused before anything is launched.
void launchNsymWarpCost(uint32_t lanes, bool flag1, bool flag2, bool flag3, int sideToMove, uint32_t blocks,
                        uint32_t threads, const NibbleSymbolSoaDevice& view, uint32_t mask, uint32_t reps,
                        uint32_t samples, uint64_t* cycles, uint32_t* signals) {
    const unsigned l = lanes == 2 || lanes == 4 || lanes == 8 || lanes == 16 ? lanes : 32;
    const bool family = flag1, scalar = !flag1 && flag2 && flag3;
    if (l != 32 && (l != 16 || family || scalar)) {
        throw std::invalid_argument("no cooperative latency kernel of " + std::to_string(l) + " lanes with the " +
                                    (family   ? "family"
                                     : scalar ? "scalar square"
                                              : "spread square") +
                                    " split");
    }
    withSide(sideToMove, [&](auto side) {
        constexpr int C = decltype(side)::value;
        const auto launch = [&](auto kernel) {
            launchKernel(kernel, dim3(blocks), dim3(threads), 0, nullptr, view, mask, reps, samples, cycles, signals);
        };
        if (l == 32 && family)
            launch(NsymWarpCostKernel<C, 32, true, true, true>);
        else if (l == 32 && scalar)
            launch(NsymWarpCostKernel<C, 32, false, true, true>);
        else if (l == 32)
            launch(NsymWarpCostKernel<C, 32, false, false, false>);
        else if (l == 16 && !family && !scalar)
            launch(NsymWarpCostKernel<C, 16, false, false, false>);
    });
}

}  // namespace varnhold
