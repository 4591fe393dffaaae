#pragma once
// The cooperative legal counters: the lanes of a group count one symbol board together. The king's
// check and pin facts (the header) and the enemy attack map (danger) are either spread over the lanes and
// OR-combined, or computed by the base lane and broadcast; the own moves are then split by square (lane
// sub counts the pieces on squares sub, sub + L, ...) or by piece family. A board with a state symbol
// is counted by the base lane alone with the targeted counter. Every form gives the board's full legal
// count as the sum of its lanes' shares.

#include <cstdint>

#include "encodings/geometry_device_tables.cuh"
#include "kernels/board_eval.cuh"
#include "nsym/nsym_count.cuh"
#include "nsym/nsym_encoding.h"
#include "nsym/warp_lanes.cuh"

namespace varnhold {

// The board's planes in every lane of the group: the base lane loads them, the others receive them.
__device__ __forceinline__ NsymPlanes groupPlanes(const NibbleSymbolSoaDevice& view, uint32_t board,
                                                  const LaneGroup& group) {
    NsymPlanes p{0, 0, 0, 0};
    if (group.sub == 0)
        p = {__ldg(view.bit0 + board), __ldg(view.bit1 + board), __ldg(view.bit2 + board), __ldg(view.bit3 + board)};
    return {group.broadcast(p.p0), group.broadcast(p.p1), group.broadcast(p.p2), group.broadcast(p.p3)};
}

// ---- Header ---------------------------------------------------------------------------------------

// What one lane finds on the king's rays and leaper squares, before the group combines it.
struct KingFindings {
    uint64_t checkers;
    uint64_t pinned;
    uint64_t checkRay;  // the squares from the king up to and including each slider checker
};

// Check and pin facts every lane of the group holds.
struct WarpHeader {
    uint64_t checkers;
    uint64_t pinned;
    uint64_t evasion;  // where a move other than the king's must land: everywhere when not in check, else
                       // the check ray, or the checking leaper's square
    uint32_t checkerCount;
};

__device__ __forceinline__ WarpHeader headerOf(const KingFindings& f) {
    const uint32_t checkerCount = popCount(f.checkers);
    const uint64_t evasion = checkerCount == 0 ? ~0ull : f.checkRay != 0 ? f.checkRay : f.checkers;
    return {f.checkers, f.pinned, evasion, checkerCount};
}

// The king's ray in direction d: a nearest piece that is an enemy slider of the ray's kind checks; a
// nearest own piece is pinned when the next occupied square beyond it holds one (walked square by square).
template <int Us>
__device__ __forceinline__ void examineKingRay(const NsymSide<Us>& b, int d, KingFindings& f) {
    const int ray = b.king * DIRECTION_COUNT + d;
    const uint64_t blockers = c_ray_masks[ray] & b.occupied;
    if (blockers == 0) return;
    const int nearest = nearestOnRay(d, blockers);
    const uint64_t sliders = d < 4 ? b.enemyOrth : b.enemyDiag;
    const int distance = c_ray_distance[ray * 64 + nearest];
    if (sliders & squareBit(nearest)) {
        f.checkers |= squareBit(nearest);
        f.checkRay |= __ldg(&g_ray_prefix_masks[ray * 8 + distance]);
    } else if (b.own & squareBit(nearest)) {
        for (int i = distance; i < c_ray_lengths[ray]; ++i) {
            const uint64_t beyond = squareBit(c_ray_squares[ray * MAX_RAY_LENGTH + i]);
            if (!(b.occupied & beyond)) continue;
            if (sliders & beyond) f.pinned |= squareBit(nearest);
            break;
        }
    }
}

// Lane 0 checks the pawn squares, lane 1 (lane 0 in a group of one) the knight squares, and lane sub
// the king rays sub, sub + L, ... below 8; the findings are OR-combined over the group.
template <int Us>
__device__ __forceinline__ WarpHeader parallelHeader(const NsymSide<Us>& b, const LaneGroup& group) {
    KingFindings f{0, 0, 0};
    if (group.sub == 0) f.checkers |= pawnAttacks<Us>(squareBit(b.king)) & b.enemyPawns;
    if (group.sub == (group.lanes > 1 ? 1u : 0u)) f.checkers |= c_knight_attacks[b.king] & b.enemyKnights;
    for (int d = static_cast<int>(group.sub); d < DIRECTION_COUNT; d += static_cast<int>(group.lanes)) {
        examineKingRay(b, d, f);
    }
    return headerOf({group.orAll(f.checkers), group.orAll(f.pinned), group.orAll(f.checkRay)});
}

// The base lane examines everything (knight squares by shifts of the king's bit) and broadcasts it.
template <int Us>
__device__ __forceinline__ WarpHeader scalarHeader(const NsymSide<Us>& b, const LaneGroup& group) {
    WarpHeader h{0, 0, 0, 0};
    if (group.sub == 0) {
        const uint64_t kingBit = squareBit(b.king);
        KingFindings f{(pawnAttacks<Us>(kingBit) & b.enemyPawns) | (knightSpread(kingBit) & b.enemyKnights), 0, 0};
        for (int d = 0; d < DIRECTION_COUNT; ++d) examineKingRay(b, d, f);
        h = headerOf(f);
    }
    return {group.broadcast(h.checkers), group.broadcast(h.pinned), group.broadcast(h.evasion),
            group.broadcast32(h.checkerCount)};
}

// ---- Danger ---------------------------------------------------------------------------------------

// Each lane adds the attacks of the enemy pieces on its squares (patterns and magic lookups, sliders
// seeing through the own king); the maps are OR-combined over the group.
template <int Us>
__device__ __forceinline__ uint64_t parallelDanger(const NsymSide<Us>& b, const LaneGroup& group) {
    const uint64_t mine = group.squares;
    return group.orAll(enemyAttackMap<Us>(b.enemyPawns & mine, b.enemyKnights & mine, b.enemyKings & mine,
                                          b.enemyDiag & mine, b.enemyOrth & mine, b.occupied & ~squareBit(b.king)));
}

// The base lane builds the map set-wise with fills and broadcasts it.
template <int Us>
__device__ __forceinline__ uint64_t scalarDanger(const NsymSide<Us>& b, const LaneGroup& group) {
    return group.broadcast(group.sub == 0 ? dangerByFills(b) : 0);
}

// ---- Counting shares ------------------------------------------------------------------------------

// Pawn moves onto the evasion squares: the unpinned pawns set-wise, each pinned one held to
// pinLine(square) as well.
template <int Us, typename PinLine>
__device__ __forceinline__ uint32_t pawnShare(const NsymSide<Us>& b, uint64_t pawns, const WarpHeader& h,
                                              PinLine pinLine) {
    uint32_t count = pawnSetMoves(b, pawns & ~h.pinned, h.evasion, b.enemy & h.evasion);
    for (uint64_t set = pawns & h.pinned; set;) {
        const int from = popLowest(set);
        const uint64_t allowed = h.evasion & pinLine(from);
        count += pawnSetMoves(b, squareBit(from), allowed, b.enemy & allowed);
    }
    return count;
}

// Square split: the moves of the own pieces on `mine`, with magic lookups and the king-line table.
template <int Us>
__device__ __forceinline__ uint32_t squareShareMoves(const NsymSide<Us>& b, uint64_t mine, const WarpHeader& h,
                                                     uint64_t danger) {
    uint32_t count = (mine & squareBit(b.king)) ? popCount(kingAttacksOf(b.king) & ~b.own & ~danger) : 0u;
    if (h.checkerCount >= 2) return count;
    const auto pinLine = [&](int from) { return (h.pinned & squareBit(from)) ? __ldg(&gLine[b.king][from]) : ~0ull; };
    const uint64_t targets = ~b.own & h.evasion;
    count += pawnShare(b, b.ownPawns & mine, h, pinLine);
    for (uint64_t set = b.ownKnights & mine & ~h.pinned; set;)
        count += popCount(knightAttacksOf(popLowest(set)) & targets);
    for (uint64_t set = b.ownDiag & mine; set;) {
        const int from = popLowest(set);
        count += popCount(bishopAttacksFancy(from, b.occupied) & targets & pinLine(from));
    }
    for (uint64_t set = b.ownOrth & mine; set;) {
        const int from = popLowest(set);
        count += popCount(rookAttacksFancy(from, b.occupied) & targets & pinLine(from));
    }
    return count;
}

// The ray from the king that holds the pinned piece on `square`.
__device__ __forceinline__ uint64_t pinRayOf(int king, int square) {
    for (int d = 0; d < DIRECTION_COUNT; ++d) {
        const int ray = king * DIRECTION_COUNT + d;
        if (c_ray_distance[ray * 64 + square] != 0) return c_ray_masks[ray];
    }
    return ~0ull;
}

// Targets of the set in directions D .. End - 1 by occluded fills through `crossable`, onto `allowed`
// squares, counted per direction.
template <int D, int End>
__device__ __forceinline__ uint32_t fillMoves(uint64_t set, uint64_t crossable, uint64_t allowed) {
    if constexpr (D == End) {
        return 0;
    } else {
        return popCount(occludedFill<D>(set, crossable) & allowed) + fillMoves<D + 1, End>(set, crossable, allowed);
    }
}

// Moves of the pieces of `family` in directions First .. End - 1, geometry tables and fills only. With no
// check and no piece of the family pinned, occluded fills of the whole family (none at all when every
// piece is boxed in by own pieces); otherwise each piece's rays cut at their nearest blocker.
template <int First, int End, int Us>
__device__ __forceinline__ uint32_t sliderFamilyMoves(const NsymSide<Us>& b, uint64_t family, const WarpHeader& h) {
    if (family == 0) return 0;
    if (h.checkerCount == 0 && (family & h.pinned) == 0) {
        if ((kingSpread(family) & ~b.own) == 0) return 0;
        return fillMoves<First, End>(family, b.empty(), ~b.own);
    }
    if (h.checkerCount >= 2) return 0;
    uint32_t count = 0;
    for (uint64_t set = family; set;) {
        const int from = popLowest(set);
        uint64_t targets = 0;
        for (int d = First; d < End; ++d) {
            const int ray = from * DIRECTION_COUNT + d;
            targets |= __ldg(&g_ray_prefix_masks[ray * 8 + rayCountTable(from, d, b.occupied, b.own)]);
        }
        const uint64_t allowed = (h.pinned & squareBit(from)) ? pinRayOf(b.king, from) : ~0ull;
        count += popCount(targets & h.evasion & allowed);
    }
    return count;
}

// The piece families a lane of the family split counts.
enum PieceFamily : unsigned {
    FamilyPawns = 1u << 0,
    FamilyKnights = 1u << 1,
    FamilyKing = 1u << 2,
    FamilyBishops = 1u << 3,     // bishops, diagonal rays
    FamilyRooks = 1u << 4,       // rooks, orthogonal rays
    FamilyQueens = 1u << 5,      // queens, both kinds of ray
    FamilyDiagonal = 1u << 6,    // bishops and queens, diagonal rays
    FamilyOrthogonal = 1u << 7,  // rooks and queens, orthogonal rays
};

// Families of lane sub in a group of `lanes`: two lanes split leapers from sliders, four lanes give the
// pawns, the other leapers and each kind of ray a lane, eight or more lanes a lane per piece type (the
// lanes beyond the sixth idle). A lone lane counts everything.
__device__ __forceinline__ unsigned familiesOfLane(unsigned lanes, unsigned sub) {
    constexpr unsigned Leapers = FamilyPawns | FamilyKnights | FamilyKing;
    constexpr unsigned Sliders = FamilyDiagonal | FamilyOrthogonal;
    if (lanes == 1) return Leapers | Sliders;
    if (lanes == 2) return sub == 0 ? Leapers : Sliders;
    // One byte of families per lane (no local array, which the device would keep on the stack).
    constexpr uint64_t FourLanes = FamilyPawns | uint64_t{FamilyKnights | FamilyKing} << 8 |
                                   uint64_t{FamilyDiagonal} << 16 | uint64_t{FamilyOrthogonal} << 24;
    constexpr uint64_t ByType = FamilyPawns | uint64_t{FamilyKnights} << 8 | uint64_t{FamilyBishops} << 16 |
                                uint64_t{FamilyRooks} << 24 | uint64_t{FamilyQueens} << 32 | uint64_t{FamilyKing} << 40;
    if (lanes == 4) return static_cast<unsigned>(FourLanes >> (8 * sub)) & 0xffu;
    return sub < 8 ? static_cast<unsigned>(ByType >> (8 * sub)) & 0xffu : 0u;
}

// Family split: the moves of the lane's families, geometry tables and fills only.
template <int Us>
__device__ __forceinline__ uint32_t familyShareMoves(const NsymSide<Us>& b, unsigned families, const WarpHeader& h,
                                                     uint64_t danger) {
    uint32_t count = (families & FamilyKing) ? popCount(c_king_attacks[b.king] & ~b.own & ~danger) : 0u;
    if (h.checkerCount >= 2) return count;
    if ((families & FamilyPawns) && b.ownPawns) {
        count += pawnShare(b, b.ownPawns, h, [&](int from) { return pinRayOf(b.king, from); });
    }
    if (families & FamilyKnights) {
        for (uint64_t set = b.ownKnights & ~h.pinned; set;) {
            count += popCount(c_knight_attacks[popLowest(set)] & ~b.own & h.evasion);
        }
    }
    if (families & FamilyBishops) count += sliderFamilyMoves<4, 8>(b, b.ownDiag & ~b.ownOrth, h);
    if (families & FamilyRooks) count += sliderFamilyMoves<0, 4>(b, b.ownOrth & ~b.ownDiag, h);
    if (families & FamilyQueens) count += sliderFamilyMoves<0, 8>(b, b.ownDiag & b.ownOrth, h);
    if (families & FamilyDiagonal) count += sliderFamilyMoves<4, 8>(b, b.ownDiag, h);
    if (families & FamilyOrthogonal) count += sliderFamilyMoves<0, 4>(b, b.ownOrth, h);
    return count;
}

// ---- The per-board counter ------------------------------------------------------------------------

// The calling lane's share of the board's legal move count; the shares of the group sum to the count.
// Every lane of the group calls it for the same board. FamilySplit takes the scalar header and danger.
template <int Us, bool FamilySplit, bool ScalarDanger, bool ScalarHeader>
__device__ __forceinline__ uint32_t warpLegalShare(const NsymPlanes& planes, const LaneGroup& group) {
    if (stateSymbols(planes) != 0) return group.sub == 0 ? nsymTargetedCount<Us>(planes) : 0u;
    const NsymSide<Us> b(decodeNsym<false>(planes, Us));
    const WarpHeader h = ScalarHeader ? scalarHeader(b, group) : parallelHeader(b, group);
    const uint64_t danger = ScalarDanger ? scalarDanger(b, group) : parallelDanger(b, group);
    if (FamilySplit) return familyShareMoves(b, familiesOfLane(group.lanes, group.sub), h, danger);
    return squareShareMoves(b, group.squares, h, danger);
}

}  // namespace varnhold
