#pragma once
// The easy count of a board: the moves of the side to move as if it had no castling right, no en-passant
// square, no check and no pinned piece (the exact legal count of a board without any of them). Pawn
// moves are whole-set shifts everywhere (promotions four each); the methods differ in how they find the
// knight and slider moves and the squares the enemy attacks around the own king:
//
//   Fixed      knight shifts, one magic lookup per own slider, attack map by tables and lookups
//   Fill       knight shifts, occluded fills a step at a time, attack map by the same fills
//   FillStop   as Fill, each fill ending at its first empty frontier
//   FillPoint  knight table loop, fills as Fill, king squares by point tests
//   Kogge      knight shifts, Kogge-Stone fills for both, king squares by shifts
//   Ray        knight shifts, slider rays cut with the geometry tables, attack map by walking the rays
//
// The per-piece form (group and task kernels) counts one piece with table and magic lookups.

#include <cstdint>
#include <type_traits>

#include "encodings/geometry_device_tables.cuh"
#include "encodings/slices.h"
#include "gpu/runtime.h"
#include "kernels/board_eval.cuh"
#include "kernels/frame.cuh"
#include "positions/bitboard.h"
#include "positions/chess_device_tables.cuh"
#include "positions/side.h"

namespace varnhold {

enum class EasyMethod { Fixed, Fill, FillStop, FillPoint, Kogge, Ray };

// Both colours' pieces by type, as a loader reads them from a board layout.
struct ColorSets {
    TypeSets white, black;
};

__host__ __device__ __forceinline__ uint64_t allOf(const TypeSets& t) {
    return t.pawns | t.knights | t.bishops | t.rooks | t.queens | t.kings;
}
__host__ __device__ __forceinline__ uint64_t diagonalOf(const TypeSets& t) {
    return t.bishops | t.queens;
}
__host__ __device__ __forceinline__ uint64_t orthogonalOf(const TypeSets& t) {
    return t.rooks | t.queens;
}
__host__ __device__ __forceinline__ TypeSets maskTypes(const TypeSets& t, uint64_t mask) {
    return {t.pawns & mask, t.knights & mask, t.bishops & mask, t.rooks & mask, t.queens & mask, t.kings & mask};
}

// A board seen from the side to move.
struct EasyBoard {
    TypeSets own, enemy;
    uint64_t ownAll, enemyAll, occupied;
};

template <int Us>
__device__ __forceinline__ EasyBoard easyBoardOf(const ColorSets& colors) {
    EasyBoard b;
    b.own = Us == 0 ? colors.white : colors.black;
    b.enemy = Us == 0 ? colors.black : colors.white;
    b.ownAll = allOf(b.own);
    b.enemyAll = allOf(b.enemy);
    b.occupied = b.ownAll | b.enemyAll;
    return b;
}

// Calls f(std::integral_constant<int, D>{}) for the four directions First .. First + 3.
template <int First, typename F>
__device__ __forceinline__ void forFourDirections(F&& f) {
    f(std::integral_constant<int, First>{});
    f(std::integral_constant<int, First + 1>{});
    f(std::integral_constant<int, First + 2>{});
    f(std::integral_constant<int, First + 3>{});
}

// ---- Own slider moves --------------------------------------------------------------------------

__device__ __forceinline__ uint32_t sliderMovesByLookups(const EasyBoard& b) {
    uint32_t count = 0;
    for (uint64_t set = diagonalOf(b.own); set;)
        count += popCount(bishopAttacksFancy(popLowest(set), b.occupied) & ~b.ownAll);
    for (uint64_t set = orthogonalOf(b.own); set;)
        count += popCount(rookAttacksFancy(popLowest(set), b.occupied) & ~b.ownAll);
    return count;
}

// One popcount per fill step: own pieces stop a fill before their square, enemy pieces on theirs, so the
// frontiers of different sliders never merge.
template <bool StopEmpty>
__device__ __forceinline__ uint32_t sliderMovesByStepFills(const EasyBoard& b) {
    uint32_t count = 0;
    const auto add = [&count](uint64_t frontier) { count += popCount(frontier); };
    const uint64_t orth = orthogonalOf(b.own), diag = diagonalOf(b.own);
    if (orth) {
        forFourDirections<0>(
            [&](auto d) { stepwiseFill<decltype(d)::value, StopEmpty>(orth, ~b.enemyAll, ~b.ownAll, add); });
    }
    if (diag) {
        forFourDirections<4>(
            [&](auto d) { stepwiseFill<decltype(d)::value, StopEmpty>(diag, ~b.enemyAll, ~b.ownAll, add); });
    }
    return count;
}

// Skipped when no own slider has a neighbouring square free of own pieces.
__device__ __forceinline__ uint32_t sliderMovesByKogge(const EasyBoard& b) {
    const uint64_t orth = orthogonalOf(b.own), diag = diagonalOf(b.own);
    if (!(kingSpread(orth | diag) & ~b.ownAll)) return 0;
    uint32_t count = 0;
    addSliderFillMoves(count, orth, diag, ~b.occupied, ~b.ownAll);
    return count;
}

// ---- Squares the enemy attacks, sliders seeing through the own king ------------------------------

template <int Us>
__device__ __forceinline__ uint64_t enemyLeaperAttacks(const EasyBoard& b) {
    return pawnAttacks<1 - Us>(b.enemy.pawns) | knightSpread(b.enemy.knights) | kingSpread(b.enemy.kings);
}

template <int Us, bool StopEmpty>
__device__ __forceinline__ uint64_t enemyAttacksByStepFills(const EasyBoard& b, uint64_t through) {
    uint64_t attacks = enemyLeaperAttacks<Us>(b);
    const auto add = [&attacks](uint64_t frontier) { attacks |= frontier; };
    const uint64_t orth = orthogonalOf(b.enemy), diag = diagonalOf(b.enemy);
    if (orth)
        forFourDirections<0>([&](auto d) { stepwiseFill<decltype(d)::value, StopEmpty>(orth, ~through, ~0ull, add); });
    if (diag)
        forFourDirections<4>([&](auto d) { stepwiseFill<decltype(d)::value, StopEmpty>(diag, ~through, ~0ull, add); });
    return attacks;
}

template <int Us>
__device__ __forceinline__ uint64_t enemyAttacksByKogge(const EasyBoard& b, uint64_t through) {
    uint64_t attacks = enemyLeaperAttacks<Us>(b);
    addSliderFillAttacks(attacks, orthogonalOf(b.enemy), diagonalOf(b.enemy), ~through);
    return attacks;
}

// The squares of ray (square, d) up to and including its first occupied square, walked on the ray's
// square list.
__device__ __forceinline__ uint64_t rayAttacksWalked(int square, int d, uint64_t occupied) {
    const int ray = square * DIRECTION_COUNT + d;
    uint64_t attacks = 0;
    for (int i = 0; i < c_ray_lengths[ray]; ++i) {
        const uint64_t bit = squareBit(c_ray_squares[ray * MAX_RAY_LENGTH + i]);
        attacks |= bit;
        if (occupied & bit) break;
    }
    return attacks;
}

template <int Us>
__device__ __forceinline__ uint64_t enemyAttacksByRayWalks(const EasyBoard& b, uint64_t through) {
    uint64_t attacks = enemyLeaperAttacks<Us>(b);
    for (uint64_t set = orthogonalOf(b.enemy); set;) {
        const int square = popLowest(set);
        for (int d = 0; d < 4; ++d) attacks |= rayAttacksWalked(square, d, through);
    }
    for (uint64_t set = diagonalOf(b.enemy); set;) {
        const int square = popLowest(set);
        for (int d = 4; d < 8; ++d) attacks |= rayAttacksWalked(square, d, through);
    }
    return attacks;
}

// Whether no enemy piece attacks square t once the own king has left `king`: leaper patterns around t and
// magic lookups from t on the occupancy without t and without the king.
template <int Us>
__device__ __forceinline__ bool safeForKing(const EasyBoard& b, int king, int t) {
    const uint64_t through = b.occupied & ~squareBit(king) & ~squareBit(t);
    return !(knightAttacksOf(t) & b.enemy.knights) && !(pawnAttacks<Us>(squareBit(t)) & b.enemy.pawns) &&
           !(kingAttacksOf(t) & b.enemy.kings) && !(bishopAttacksFancy(t, through) & diagonalOf(b.enemy)) &&
           !(rookAttacksFancy(t, through) & orthogonalOf(b.enemy));
}

// Moves of the king on `king` to squares free of own pieces that pass the point test.
template <int Us>
__device__ __forceinline__ uint32_t kingMovesByPointTests(const EasyBoard& b, int king) {
    uint32_t count = 0;
    for (uint64_t set = kingAttacksOf(king) & ~b.ownAll; set;) count += safeForKing<Us>(b, king, popLowest(set));
    return count;
}

// King moves of the lowest own king (none without a king) by the method's attack map or point tests.
template <int Us, EasyMethod M>
__device__ __forceinline__ uint32_t easyKingMoves(const EasyBoard& b) {
    if (b.own.kings == 0) return 0;
    const int king = lowestSquare(b.own.kings);
    if (M == EasyMethod::FillPoint) return kingMovesByPointTests<Us>(b, king);
    const uint64_t targets = (M == EasyMethod::Kogge ? kingSpread(squareBit(king)) : kingAttacksOf(king)) & ~b.ownAll;
    if (!targets) return 0;
    const uint64_t through = b.occupied & ~squareBit(king);
    uint64_t attacks;
    switch (M) {
        case EasyMethod::Fixed:
            attacks = enemyAttackMap<Us>(b.enemy.pawns, b.enemy.knights, b.enemy.kings, diagonalOf(b.enemy),
                                         orthogonalOf(b.enemy), through);
            break;
        case EasyMethod::Fill: attacks = enemyAttacksByStepFills<Us, false>(b, through); break;
        case EasyMethod::FillStop: attacks = enemyAttacksByStepFills<Us, true>(b, through); break;
        case EasyMethod::Kogge: attacks = enemyAttacksByKogge<Us>(b, through); break;
        default: attacks = enemyAttacksByRayWalks<Us>(b, through); break;
    }
    return popCount(targets & ~attacks);
}

// ---- The counts --------------------------------------------------------------------------------

template <int Us, EasyMethod M>
__device__ __forceinline__ uint32_t easyCount(const EasyBoard& b) {
    uint32_t count = pawnMoveCount<Us>(b.own.pawns, ~b.occupied, ~0ull, b.enemyAll);
    count += M == EasyMethod::FillPoint ? leaperMoves<false>(b.own.knights, b.ownAll)
                                        : knightMoveCount(b.own.knights, ~b.ownAll);
    switch (M) {
        case EasyMethod::Fixed: count += sliderMovesByLookups(b); break;
        case EasyMethod::Fill:
        case EasyMethod::FillPoint: count += sliderMovesByStepFills<false>(b); break;
        case EasyMethod::FillStop: count += sliderMovesByStepFills<true>(b); break;
        case EasyMethod::Kogge: count += sliderMovesByKogge(b); break;
        case EasyMethod::Ray:
            count += raysOf<true>(orthogonalOf(b.own), 0, b.occupied, b.ownAll) +
                     raysOf<true>(diagonalOf(b.own), 4, b.occupied, b.ownAll);
            break;
    }
    return count + easyKingMoves<Us, M>(b);
}

// The moves of the own piece of type `type` (1 pawn .. 6 king) on square; the piece's share of the easy
// count.
template <int Us>
__device__ __forceinline__ uint32_t easyPieceMoves(const EasyBoard& b, int square, unsigned type) {
    switch (type) {
        case 1: return pawnMoveCount<Us>(squareBit(square), ~b.occupied, ~0ull, b.enemyAll);
        case 2: return popCount(knightAttacksOf(square) & ~b.ownAll);
        case 3: return popCount(bishopAttacksFancy(square, b.occupied) & ~b.ownAll);
        case 4: return popCount(rookAttacksFancy(square, b.occupied) & ~b.ownAll);
        case 5:
            return popCount((bishopAttacksFancy(square, b.occupied) | rookAttacksFancy(square, b.occupied)) &
                            ~b.ownAll);
        case 6: return kingMovesByPointTests<Us>(b, square);
        default: return 0;
    }
}

// The item loop of a one-board-per-thread easy counter; load(board) gives the board's ColorSets.
template <int Us, EasyMethod M, typename Load>
__device__ __forceinline__ void runEasyItems(uint32_t boards, uint32_t iters, uint32_t* first, uint64_t* partials,
                                             const Load& load) {
    runBoardItems(boards, iters, 1u, first, partials,
                  [&](uint32_t board, unsigned) -> uint64_t { return easyCount<Us, M>(easyBoardOf<Us>(load(board))); });
}

// The colour-plane easy counters, on any loader of the colour-plane boards: a by-value object whose
// `ColorSets operator()(uint32_t board) const` gives the board's white and black pieces.
template <int Us, typename Loader>
__global__ void ColorPlaneEasyNoStateFillKernel(Loader boards, uint32_t count, uint32_t iters, uint32_t* first,
                                                uint64_t* partials) {
    runEasyItems<Us, EasyMethod::Fill>(count, iters, first, partials, boards);
}

template <int Us, typename Loader>
__global__ void ColorPlaneEasyNoStateKoggeKernel(Loader boards, uint32_t count, uint32_t iters, uint32_t* first,
                                                 uint64_t* partials) {
    runEasyItems<Us, EasyMethod::Kogge>(count, iters, first, partials, boards);
}

}  // namespace varnhold
