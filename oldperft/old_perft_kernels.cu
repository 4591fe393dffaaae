#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/launch_limits.h"
#include "oldperft/old_perft_kernels.h"
#include "positions/hexa_count.cuh"

namespace varnhold {
namespace {

enum class OldForm { Count, Generate, Target, Hybrid };

template <int Side, OldForm Form>
__device__ __forceinline__ uint32_t oldFormCount(const HexaBitBoardPosition& board) {
    if constexpr (Form == OldForm::Generate) {
        uint16_t moves[MAX_LEGAL_MOVES];  // cleared by the count for every board
        return oldExactCount<Side, true>(board, moves);
    } else if constexpr (Form == OldForm::Target) {
        return oldTargetCount<Side>(board);
    } else if constexpr (Form == OldForm::Hybrid) {
        return oldHybridCount<Side>(board);
    } else {
        return oldExactCount<Side, false>(board, nullptr);
    }
}

__device__ __forceinline__ HexaBitBoardPosition loadOldSoaBoard(const OldHexaSoaDevice& view, uint32_t board) {
    HexaBitBoardPosition b;
    b.white = __ldg(&view.white[board]);
    b.pawns = __ldg(&view.pawns[board]);
    b.knights = __ldg(&view.knights[board]);
    b.bishopQueens = __ldg(&view.bishopQueens[board]);
    b.rookQueens = __ldg(&view.rookQueens[board]);
    b.kings = __ldg(&view.kings[board]);
    return b;
}

// One board per thread; load(board) gives its record, from an array of records or from the lanes.
template <int Side, OldForm Form, class Load>
__device__ __forceinline__ void oldBoardPerThread(uint32_t boards, uint32_t iters, uint32_t* first, uint64_t* partials,
                                                  Load load) {
    runBoardItems(boards, iters, 1u, first, partials,
                  [&](uint32_t board, unsigned) -> uint64_t { return oldFormCount<Side, Form>(load(board)); });
}

}  // namespace

template <int Side, bool Generate>
__global__ void OldHexaFixedKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters,
                                   uint32_t* first, uint64_t* partials) {
    oldBoardPerThread<Side, Generate ? OldForm::Generate : OldForm::Count>(
        boards, iters, first, partials, [records](uint32_t board) { return records[board]; });
}

template <int Side>
__global__ void OldHexaTargetFixedKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters,
                                         uint32_t* first, uint64_t* partials) {
    oldBoardPerThread<Side, OldForm::Target>(boards, iters, first, partials,
                                             [records](uint32_t board) { return records[board]; });
}

template <int Side>
__global__ void OldHexaHybridFixedKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters,
                                         uint32_t* first, uint64_t* partials) {
    oldBoardPerThread<Side, OldForm::Hybrid>(boards, iters, first, partials,
                                             [records](uint32_t board) { return records[board]; });
}

// Six lane pointers and the item cursor stay live across the item loop: capped at 64 registers this
// kernel spills, so the compiler keeps its own count (about 72).
template <int Side, bool Generate>
__global__ void OldHexaSoaFixedKernel(OldHexaSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                      uint64_t* partials) {
    oldBoardPerThread<Side, Generate ? OldForm::Generate : OldForm::Count>(
        boards, iters, first, partials, [&view](uint32_t board) { return loadOldSoaBoard(view, board); });
}

template <int Side>
__global__ void OldHexaSoaTargetFixedKernel(OldHexaSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                            uint64_t* partials) {
    oldBoardPerThread<Side, OldForm::Target>(boards, iters, first, partials,
                                             [&view](uint32_t board) { return loadOldSoaBoard(view, board); });
}

template <int Side>
__global__ void OldHexaSoaHybridFixedKernel(OldHexaSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                            uint64_t* partials) {
    oldBoardPerThread<Side, OldForm::Hybrid>(boards, iters, first, partials,
                                             [&view](uint32_t board) { return loadOldSoaBoard(view, board); });
}

// Lane 0 reads the record, works out the pinned set and the attack map and hands all of it to the warp.
// In check lane 0 counts the evasions alone. Otherwise lane 0 takes en passant and castling, and each
// lane the own pieces on squares lane and lane + 32.
template <int Side>
__global__ void OldHexaWarpKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters, uint32_t* first,
                                  uint64_t* partials) {
    runBoardItems(boards, iters, 32u, first, partials, [&](uint32_t board, unsigned lane) -> uint64_t {
        constexpr unsigned ALL = 0xffffffffu;
        HexaBitBoardPosition record{};
        if (lane == 0) record = records[board];
        record.white = shuffleIdx64(ALL, record.white, 0);
        record.pawns = shuffleIdx64(ALL, record.pawns, 0);
        record.knights = shuffleIdx64(ALL, record.knights, 0);
        record.bishopQueens = shuffleIdx64(ALL, record.bishopQueens, 0);
        record.rookQueens = shuffleIdx64(ALL, record.rookQueens, 0);
        record.kings = shuffleIdx64(ALL, record.kings, 0);
        const OldSideView<Side> v(record);
        uint64_t pinned = 0, attacked = 0;
        if (lane == 0) {
            pinned = oldPinnedPieces(v);
            attacked = oldEnemyAttacks(v);
        }
        pinned = shuffleIdx64(ALL, pinned, 0);
        attacked = shuffleIdx64(ALL, attacked, 0);

        OldMoveSink<false> sink(nullptr, 0);
        if (lane == 0) {
            const uint64_t checkers = attacked & v.kingBit() ? oldAttackersOf(v, v.king, v.occupied) : 0;
            oldEnPassant(v, checkers, sink);
            if (checkers) oldEvasions(v, pinned, attacked, checkers & ~v.kings, sink);
        }
        if (attacked & v.kingBit()) return sink.count;
        if (lane == 0) {
            oldCastling(
                v, [attacked](uint64_t set) { return set & ~attacked; }, sink);
        }
        for (int square = static_cast<int>(lane); square < 64; square += 32) {
            if (v.own & squareBit(square)) oldSquareMoves(v, pinned, attacked, square, sink);
        }
        return sink.count;
    });
}

template <int Side>
__global__ void OldHexaIndexedKernel(const HexaBitBoardPosition* records, const uint32_t* indices, uint32_t count,
                                     uint32_t iters, uint32_t* first, uint64_t* partials) {
    runIndexedItems(indices, count, iters, first, partials, [&](uint32_t slot) -> uint64_t {
        return oldExactCount<Side, false>(records[__ldg(&indices[slot])], nullptr);
    });
}

#define VARNHOLD_OLD_KERNELS_FOR_SIDE(S)                                                                               \
    template __global__ void OldHexaFixedKernel<S, false>(const HexaBitBoardPosition*, uint32_t, uint32_t, uint32_t*,  \
                                                          uint64_t*);                                                  \
    template __global__ void OldHexaFixedKernel<S, true>(const HexaBitBoardPosition*, uint32_t, uint32_t, uint32_t*,   \
                                                         uint64_t*);                                                   \
    template __global__ void OldHexaTargetFixedKernel<S>(const HexaBitBoardPosition*, uint32_t, uint32_t, uint32_t*,   \
                                                         uint64_t*);                                                   \
    template __global__ void OldHexaHybridFixedKernel<S>(const HexaBitBoardPosition*, uint32_t, uint32_t, uint32_t*,   \
                                                         uint64_t*);                                                   \
    template __global__ void OldHexaWarpKernel<S>(const HexaBitBoardPosition*, uint32_t, uint32_t, uint32_t*,          \
                                                  uint64_t*);                                                          \
    template __global__ void OldHexaIndexedKernel<S>(const HexaBitBoardPosition*, const uint32_t*, uint32_t, uint32_t, \
                                                     uint32_t*, uint64_t*);                                            \
    template __global__ void OldHexaSoaFixedKernel<S, false>(OldHexaSoaDevice, uint32_t, uint32_t, uint32_t*,          \
                                                             uint64_t*);                                               \
    template __global__ void OldHexaSoaFixedKernel<S, true>(OldHexaSoaDevice, uint32_t, uint32_t, uint32_t*,           \
                                                            uint64_t*);                                                \
    template __global__ void OldHexaSoaTargetFixedKernel<S>(OldHexaSoaDevice, uint32_t, uint32_t, uint32_t*,           \
                                                            uint64_t*);                                                \
    template __global__ void OldHexaSoaHybridFixedKernel<S>(OldHexaSoaDevice, uint32_t, uint32_t, uint32_t*, uint64_t*);
VARNHOLD_OLD_KERNELS_FOR_SIDE(0)
VARNHOLD_OLD_KERNELS_FOR_SIDE(1)
#undef VARNHOLD_OLD_KERNELS_FOR_SIDE

void launchOldHexaVariant(WorkMode mode, int side, bool repeatTarget, const HexaBitBoardPosition* boards,
                          const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    withSide(side, [&](auto us) {
        constexpr int Side = decltype(us)::value;
        const auto launch = [&](auto kernel) {
            launchFrame(kernel, shape, boards, shape.boards, shape.iters, first, partials);
        };
        if (mode == ModeLegalw) {
            launch(OldHexaWarpKernel<Side>);
        } else if (mode == ModeLegalt || (mode == ModeLegalc && repeatTarget)) {
            launch(OldHexaTargetFixedKernel<Side>);
        } else if (mode == ModeLegalh) {
            launch(OldHexaHybridFixedKernel<Side>);
        } else if (mode == ModeLegalg) {
            launch(OldHexaFixedKernel<Side, true>);
        } else {
            launch(OldHexaFixedKernel<Side, false>);
        }
    });
}

void launchOldSoaVariant(WorkMode mode, int side, const OldHexaSoaDevice& view, const LaunchShape& shape,
                         uint32_t* first, uint64_t* partials) {
    withSide(side, [&](auto us) {
        constexpr int Side = decltype(us)::value;
        const auto launch = [&](auto kernel) {
            launchFrame(kernel, shape, view, shape.boards, shape.iters, first, partials);
        };
        if (mode == ModeLegalt) {
            launch(OldHexaSoaTargetFixedKernel<Side>);
        } else if (mode == ModeLegalh) {
            launch(OldHexaSoaHybridFixedKernel<Side>);
        } else if (mode == ModeLegalg) {
            launch(OldHexaSoaFixedKernel<Side, true>);
        } else {
            launch(OldHexaSoaFixedKernel<Side, false>);
        }
    });
}

void launchOldHexaIndexed(int side, const HexaBitBoardPosition* boards, const uint32_t* indices, uint32_t count,
                          uint32_t iters, uint32_t threads, uint64_t blocks, cudaStream_t stream, uint32_t* first,
                          uint64_t* partials) {
    if (count == 0) return;
    const LaunchShape shape{static_cast<uint32_t>(blocks), threads, count, iters, stream};
    withSide(side, [&](auto us) {
        launchFrame(OldHexaIndexedKernel<decltype(us)::value>, shape, boards, indices, count, iters, first, partials);
    });
}

}  // namespace varnhold
