#pragma once
// The counting routes of the piece-cost laboratory on one LegalBoard. Each route keeps its own method,
// since its cost is what the laboratory measures: per-piece ray tables, whole-map fills, per-target
// attack tests with or without an early exit, the check and pin state built inline or read prebuilt,
// magic lookups. The side to move is read from the board.

#include <cstdint>
#include <type_traits>

#include "encodings/geometry_device_tables.cuh"
#include "gpu/runtime.h"
#include "microbench/legal_board.h"
#include "microbench/piece_cost_kinds.h"
#include "positions/bitboard.h"
#include "positions/chess_device_tables.cuh"
#include "positions/hexa_count.cuh"

namespace varnhold {

// Piece-type indices of PieceSide's sets.
enum PieceSlot : int { SlotPawn = 0, SlotKnight, SlotBishop, SlotRook, SlotQueen, SlotKing };

// A board seen from the side to move.
struct PieceSide {
    uint64_t own[6], enemy[6];  // by PieceSlot
    uint64_t ownAll, enemyAll, occupied;
    uint64_t enemyEp;  // the enemy pawn that may be taken en passant
    int us;
    int king;  // the lowest own king square, -1 without one
    uint32_t castling;
};

__device__ __forceinline__ PieceSide pieceSideOf(const LegalBoard* boards, uint32_t index) {
    const LegalBoard& b = boards[index];
    PieceSide s;
    s.us = __ldg(&b.stm) & 1;
    const int ownBase = 6 * s.us, enemyBase = 6 - ownBase;
    s.ownAll = s.enemyAll = 0;
    for (int t = 0; t < 6; ++t) {
        s.own[t] = __ldg(&b.pieces[ownBase + t]);
        s.enemy[t] = __ldg(&b.pieces[enemyBase + t]);
        s.ownAll |= s.own[t];
        s.enemyAll |= s.enemy[t];
    }
    s.occupied = s.ownAll | s.enemyAll;
    s.enemyEp = __ldg(&b.epPawns[1 - s.us]);
    s.king = s.own[SlotKing] ? lowestSquare(s.own[SlotKing]) : -1;
    s.castling = __ldg(&b.castling);
    return s;
}

__device__ __forceinline__ uint64_t pawnAttacksFor(int color, uint64_t pawns) {
    return color == 0 ? pawnAttacks<0>(pawns) : pawnAttacks<1>(pawns);
}

__device__ __forceinline__ int rayIndex(int square, int d) {
    return square * DIRECTION_COUNT + d;
}

// ---- Check and pin state by the ray tables --------------------------------------------------------

__device__ __forceinline__ LegalMaskState buildLegalState(const PieceSide& s) {
    LegalMaskState state{0, 0, 0, 0, 0};
    const int k = s.king;
    state.checkers =
        (pawnAttacksFor(s.us, squareBit(k)) & s.enemy[SlotPawn]) | (c_knight_attacks[k] & s.enemy[SlotKnight]);
    const uint64_t orthogonal = s.enemy[SlotRook] | s.enemy[SlotQueen];
    const uint64_t diagonal = s.enemy[SlotBishop] | s.enemy[SlotQueen];
    uint64_t checkRay = 0;
    bool sliderCheck = false;
    for (int d = 0; d < DIRECTION_COUNT; ++d) {
        const int ray = rayIndex(k, d);
        const uint64_t blockers = c_ray_masks[ray] & s.occupied;
        if (!blockers) continue;
        const int nearest = nearestOnRay(d, blockers);
        const int distance = c_ray_distance[ray * 64 + nearest];
        const uint64_t sliders = d < 4 ? orthogonal : diagonal;
        if (sliders & squareBit(nearest)) {
            state.checkers |= squareBit(nearest);
            checkRay = __ldg(&g_ray_prefix_masks[ray * 8 + distance]);
            sliderCheck = true;
        } else if (s.ownAll & squareBit(nearest)) {
            for (int i = distance; i < c_ray_lengths[ray]; ++i) {
                const uint64_t bit = squareBit(c_ray_squares[ray * MAX_RAY_LENGTH + i]);
                if (!(s.occupied & bit)) continue;
                if (sliders & bit) state.pinned |= squareBit(nearest);
                break;
            }
        }
    }
    state.checkCount = popCount(state.checkers);
    state.checkMask = state.checkCount == 1 && !sliderCheck ? state.checkers : checkRay;
    return state;
}

// The ray from the king through a pinned piece.
__device__ __forceinline__ uint64_t pinLine(int king, int square) {
    for (int d = 0; d < DIRECTION_COUNT; ++d) {
        if (c_ray_distance[rayIndex(king, d) * 64 + square]) return c_ray_masks[rayIndex(king, d)];
    }
    return 0;
}

// The squares a piece on `square` may go to by the ray tables, directions first .. last - 1: each ray up to
// its nearest occupied square, which is a target only when it holds an enemy piece.
__device__ __forceinline__ uint64_t rayTableTargets(const PieceSide& s, int square, int first, int last) {
    uint64_t targets = 0;
    for (int d = first; d < last; ++d) {
        const int ray = rayIndex(square, d);
        const uint64_t blockers = c_ray_masks[ray] & s.occupied;
        if (!blockers) {
            targets |= c_ray_masks[ray];
            continue;
        }
        const int nearest = nearestOnRay(d, blockers);
        const int reach = c_ray_distance[ray * 64 + nearest] - ((s.ownAll & squareBit(nearest)) ? 1 : 0);
        targets |= __ldg(&g_ray_prefix_masks[ray * 8 + reach]);
    }
    return targets;
}

// Targets cut to a pinned piece's line and, in check, to the squares that answer the check.
__device__ __forceinline__ uint64_t legalCut(const PieceSide& s, const LegalMaskState& state, int square,
                                             uint64_t targets) {
    if (state.pinned & squareBit(square)) targets &= pinLine(s.king, square);
    if (state.checkCount == 1) targets &= state.checkMask;
    return targets;
}

// ---- Attack tests on a changed board --------------------------------------------------------------

// Whether the enemy sets attack square q on occupancy `occupied`: pawns, knights, the king, then the
// nearest occupied square of each ray from q. EarlyExit stops at the first attacker found.
template <bool EarlyExit>
__device__ __forceinline__ bool attackedBySets(int us, int q, const uint64_t* enemy, uint64_t occupied) {
    bool hit = (pawnAttacksFor(us, squareBit(q)) & enemy[SlotPawn]) != 0;
    if (EarlyExit && hit) return true;
    hit |= (c_knight_attacks[q] & enemy[SlotKnight]) != 0;
    if (EarlyExit && hit) return true;
    hit |= (c_king_attacks[q] & enemy[SlotKing]) != 0;
    if (EarlyExit && hit) return true;
    const uint64_t orthogonal = enemy[SlotRook] | enemy[SlotQueen], diagonal = enemy[SlotBishop] | enemy[SlotQueen];
    for (int d = 0; d < DIRECTION_COUNT; ++d) {
        const uint64_t blockers = c_ray_masks[rayIndex(q, d)] & occupied;
        if (!blockers) continue;
        hit |= ((d < 4 ? orthogonal : diagonal) & squareBit(nearestOnRay(d, blockers))) != 0;
        if (EarlyExit && hit) return true;
    }
    return hit;
}

// ---- Piece routes ---------------------------------------------------------------------------------

template <int Slot>
__device__ __forceinline__ uint32_t pieceRoute(const PieceSide& s, const LegalMaskState& state) {
    static_assert(Slot >= SlotKnight && Slot <= SlotQueen, "knight, bishop, rook or queen");
    if (state.checkCount > 1) return 0;
    uint32_t count = 0;
    for (uint64_t set = s.own[Slot]; set;) {
        const int square = popLowest(set);
        uint64_t targets;
        if (Slot == SlotKnight) {
            if (state.pinned & squareBit(square)) continue;
            targets = c_knight_attacks[square];
        } else {
            targets = rayTableTargets(s, square,
                                      Slot == SlotRook     ? 0
                                      : Slot == SlotBishop ? 4
                                                           : 0,
                                      Slot == SlotRook ? 4 : DIRECTION_COUNT);
        }
        count += popCount(legalCut(s, state, square, targets & ~s.ownAll));
    }
    return count;
}

// Pawn moves one pawn at a time: pushes, double pushes and captures under the pin and check cut, a move
// onto the last rank counting four; en passant when the king is not attacked once the capture is made.
__device__ __forceinline__ uint32_t pawnRoute(const PieceSide& s, const LegalMaskState& state) {
    if (state.checkCount > 1) return 0;
    const int up = s.us == 0 ? 8 : -8;
    const uint64_t lastRank = s.us == 0 ? RANK_8 : RANK_1;
    const uint64_t startRank = s.us == 0 ? RANK_1 << 8 : RANK_1 << 48;
    uint32_t count = 0;
    for (uint64_t set = s.own[SlotPawn]; set;) {
        const int square = popLowest(set);
        const uint64_t allowed = legalCut(s, state, square, ~0ull);
        const uint64_t single = squareBit(square + up);
        if (!(s.occupied & single)) {
            if (allowed & single) count += (single & lastRank) ? 4u : 1u;
            if (squareBit(square) & startRank) {  // the second square is on the board only from the start rank
                const uint64_t twice = squareBit(square + 2 * up);
                if (!(s.occupied & twice) && (allowed & twice)) ++count;
            }
        }
        const uint64_t captures = pawnAttacksFor(s.us, squareBit(square)) & s.enemyAll & allowed;
        count += popCount(captures) + 3u * popCount(captures & lastRank);
        const uint64_t bit = squareBit(square);
        const uint64_t beside = (((bit & ~FILE_A) >> 1) | ((bit & ~FILE_H) << 1)) & s.enemyEp & s.enemy[SlotPawn];
        if (beside) {
            const int victim = lowestSquare(beside);
            const uint64_t target = squareBit(victim + up);
            if (s.occupied & target) continue;
            uint64_t enemy[6];
            for (int t = 0; t < 6; ++t) enemy[t] = s.enemy[t];
            enemy[SlotPawn] &= ~squareBit(victim);
            const uint64_t after = (s.occupied & ~bit & ~squareBit(victim)) | target;
            if (!attackedBySets<true>(s.us, s.king, enemy, after)) ++count;
        }
    }
    return count;
}

// ---- King routes ----------------------------------------------------------------------------------

// The enemy attack map by shifts and occluded fills, sliders crossing the own king's square.
__device__ __forceinline__ uint64_t enemyMapByFills(const PieceSide& s) {
    const uint64_t crossable = ~s.occupied | squareBit(s.king);
    uint64_t map =
        pawnAttacksFor(1 - s.us, s.enemy[SlotPawn]) | knightSpread(s.enemy[SlotKnight]) | kingSpread(s.enemy[SlotKing]);
    addSliderFillAttacks(map, s.enemy[SlotRook] | s.enemy[SlotQueen], s.enemy[SlotBishop] | s.enemy[SlotQueen],
                         crossable);
    return map;
}

__device__ __forceinline__ uint32_t kingByMap(const PieceSide& s, uint64_t map) {
    return popCount(c_king_attacks[s.king] & ~s.ownAll & ~map);
}

// Per target: the king moved and the target's enemy piece gone, then the attack test. MakeThenTest removes
// the captured piece from its own plane and checks every attacker kind; otherwise every enemy set is cut
// by the target and the test stops at its first attacker.
template <bool MakeThenTest>
__device__ __forceinline__ uint32_t kingByTargets(const PieceSide& s) {
    uint32_t count = 0;
    for (uint64_t set = c_king_attacks[s.king] & ~s.ownAll; set;) {
        const int target = popLowest(set);
        const uint64_t bit = squareBit(target);
        uint64_t enemy[6];
        for (int t = 0; t < 6; ++t) enemy[t] = s.enemy[t];
        if (MakeThenTest) {
            for (int t = 0; t < 6; ++t) {
                if (enemy[t] & bit) {
                    enemy[t] ^= bit;
                    break;
                }
            }
        } else {
            for (int t = 0; t < 6; ++t) enemy[t] &= ~bit;
        }
        const uint64_t after = (s.occupied & ~squareBit(s.king)) | bit;
        if (!attackedBySets<!MakeThenTest>(s.us, target, enemy, after)) ++count;
    }
    return count;
}

// Castling by the attack map: the right set, the king not in check, the squares between king and rook
// empty and the king's path not attacked.
__device__ __forceinline__ uint32_t castlingByMap(const PieceSide& s, uint64_t map) {
    const int home = s.us == 0 ? 0 : 56;
    if (map & squareBit(s.king)) return 0;
    const uint32_t rights = (s.castling >> (2 * s.us)) & 3u;
    uint32_t count = 0;
    if ((rights & 1u) && !((0x60ull << home) & (s.occupied | map))) ++count;
    if ((rights & 2u) && !((0x0Eull << home) & s.occupied) && !((0x0Cull << home) & map)) ++count;
    return count;
}

// ---- Fill routes ----------------------------------------------------------------------------------

template <int Slot>
__device__ __forceinline__ uint32_t fillRoute(const PieceSide& s, const LegalMaskState& state) {
    const uint64_t pieces = s.own[Slot];
    if (state.checkCount != 0 || (pieces & state.pinned)) return pieceRoute<Slot>(s, state);
    const uint64_t notOwn = ~s.ownAll;
    if (!(kingSpread(pieces) & notOwn)) return 0;
    uint32_t count = 0;
    addSliderFillMoves(count, Slot != SlotBishop ? pieces : 0, Slot != SlotRook ? pieces : 0, ~s.occupied, notOwn);
    return count;
}

// ---- Whole-position and state routes --------------------------------------------------------------

// The legal move count of the side to move by the routes above: the pieces under the check and pin
// state, the king off the filled attack map, castling by the same map.
__device__ __forceinline__ uint32_t allRoute(const PieceSide& s, const LegalMaskState& state) {
    const uint64_t map = enemyMapByFills(s);
    uint32_t count = kingByMap(s, map);
    if (state.checkCount > 1) return count;
    count += pawnRoute(s, state) + pieceRoute<SlotKnight>(s, state) + pieceRoute<SlotBishop>(s, state) +
             pieceRoute<SlotRook>(s, state) + pieceRoute<SlotQueen>(s, state);
    return count + castlingByMap(s, map);
}

__device__ __forceinline__ uint32_t oldExactRoute(const LegalBoard* boards, uint32_t index, const PieceSide& s) {
    const HexaBitBoardPosition board = hexaFromLegalBoard(boards[index]);
    return s.us == 0 ? oldExactCount<0, false>(board, nullptr) : oldExactCount<1, false>(board, nullptr);
}

// One pass over the enemy pieces that reach the king: pawn and knight checkers by patterns, slider
// checkers by magic lookups, pins by the between table; checkers + the pin masks' and check mask's sizes.
__device__ __forceinline__ uint32_t refreshState(const PieceSide& s) {
    const int k = s.king;
    uint64_t checkMask = ~0ull;
    uint32_t checkers = 0;
    const uint64_t pawnCheckers = pawnAttacksFor(s.us, squareBit(k)) & s.enemy[SlotPawn];
    if (pawnCheckers) {
        checkers += popCount(pawnCheckers);
        checkMask = checkers == 1 ? pawnCheckers : 0;
    }
    const uint64_t knightCheckers = knightAttacksOf(k) & s.enemy[SlotKnight];
    if (knightCheckers) {
        checkMask = !pawnCheckers && popCount(knightCheckers) == 1 ? knightCheckers : 0;
        checkers += popCount(knightCheckers);
    }
    const uint64_t orthogonal = s.enemy[SlotRook] | s.enemy[SlotQueen];
    const uint64_t diagonal = s.enemy[SlotBishop] | s.enemy[SlotQueen];
    const auto sliderChecks = [&](uint64_t set) {
        while (set) {
            const int square = popLowest(set);
            checkMask = checkers == 0 ? (__ldg(&gBetween[square][k]) | squareBit(square)) : 0;
            ++checkers;
        }
    };
    sliderChecks(rookAttacksFancy(k, s.occupied) & orthogonal);
    sliderChecks(bishopAttacksFancy(k, s.occupied) & diagonal);
    const auto pins = [&](uint64_t set) {
        uint64_t mask = 0;
        while (set) {
            const int square = popLowest(set);
            const uint64_t between = __ldg(&gBetween[square][k]);
            if (!(between & s.enemyAll) && popCount(between & s.ownAll) == 1) mask |= between | squareBit(square);
        }
        return mask;
    };
    const uint64_t orthogonalPins = pins(__ldg(&gRookAttacks[k]) & orthogonal);
    const uint64_t diagonalPins = pins(__ldg(&gBishopAttacks[k]) & diagonal);
    return checkers + popCount(orthogonalPins) + popCount(diagonalPins) + popCount(checkMask);
}

// ---- The routes by kind ---------------------------------------------------------------------------

// Where a route's board, state and danger value come from. Raw routes read the state and the king
// square that PrepLegalStateKernel stored; the others build the state themselves when they use it.
struct PieceCostInputs {
    const LegalBoard* boards;
    const LegalMaskState* states;  // raw routes only
    const uint32_t* kingSquares;   // raw routes only
    const uint64_t* danger;        // may be null
};

template <uint32_t Kind, bool Raw>
__device__ __forceinline__ uint32_t pieceCostCount(const PieceCostInputs& in, uint32_t index) {
    PieceSide s = pieceSideOf(in.boards, index);
    LegalMaskState state;
    if (Raw) {
        const uint32_t king = __ldg(&in.kingSquares[index]);
        if (king >= NO_KING_SQUARE) return 0;
        s.king = static_cast<int>(king);
        state = in.states[index];
    } else {
        if (s.king < 0) return 0;
        state = buildLegalState(s);
    }
    if constexpr (Kind == PieceCostPawn) return pawnRoute(s, state);
    if constexpr (Kind == PieceCostKnight) return pieceRoute<SlotKnight>(s, state);
    if constexpr (Kind == PieceCostBishop) return pieceRoute<SlotBishop>(s, state);
    if constexpr (Kind == PieceCostRook) return pieceRoute<SlotRook>(s, state);
    if constexpr (Kind == PieceCostQueen) return pieceRoute<SlotQueen>(s, state);
    if constexpr (Kind == PieceCostKing || Kind == PieceCostKingMap) return kingByMap(s, enemyMapByFills(s));
    if constexpr (Kind == PieceCostAll || Kind == PieceCostAllRefresh) return allRoute(s, state);
    if constexpr (Kind == PieceCostKingPoint) return kingByTargets<true>(s);
    if constexpr (Kind == PieceCostKingEarly) return kingByTargets<false>(s);
    if constexpr (Kind == PieceCostKingPre) {
        const uint64_t danger = in.danger ? __ldg(&in.danger[index]) : 0;
        return popCount(c_king_attacks[s.king] & ~(s.ownAll | danger));
    }
    if constexpr (Kind == PieceCostState) {
        const uint32_t shared = popCount(state.pinned) + popCount(state.checkMask);
        return Raw ? state.checkCount + popCount(state.checkers) + shared : 2 * state.checkCount + shared;
    }
    if constexpr (Kind == PieceCostBishopFill) return fillRoute<SlotBishop>(s, state);
    if constexpr (Kind == PieceCostRookFill) return fillRoute<SlotRook>(s, state);
    if constexpr (Kind == PieceCostQueenFill) return fillRoute<SlotQueen>(s, state);
    if constexpr (Kind == PieceCostAllExact) return oldExactRoute(in.boards, index, s);
    if constexpr (Kind == PieceCostRefreshState) return refreshState(s);
    if constexpr (Kind == PieceCostRefreshStateDanger) {
        uint32_t value = refreshState(s);
        const uint64_t targets = c_king_attacks[s.king] & ~s.ownAll;
        if (targets) {
            const uint64_t map = enemyMapByFills(s);
            value += popCount(targets & ~map) + popCount(map);
        }
        return value;
    }
    return 0;
}

// Calls f(std::integral_constant<uint32_t, Kind>{}) for the kind's value; false for a kind outside 1..19.
template <typename F>
__device__ __forceinline__ uint32_t withPieceCostKind(uint32_t kind, F&& f) {
    switch (kind) {
        case 1: return f(std::integral_constant<uint32_t, 1>{});
        case 2: return f(std::integral_constant<uint32_t, 2>{});
        case 3: return f(std::integral_constant<uint32_t, 3>{});
        case 4: return f(std::integral_constant<uint32_t, 4>{});
        case 5: return f(std::integral_constant<uint32_t, 5>{});
        case 6: return f(std::integral_constant<uint32_t, 6>{});
        case 7: return f(std::integral_constant<uint32_t, 7>{});
        case 8: return f(std::integral_constant<uint32_t, 8>{});
        case 9: return f(std::integral_constant<uint32_t, 9>{});
        case 10: return f(std::integral_constant<uint32_t, 10>{});
        case 11: return f(std::integral_constant<uint32_t, 11>{});
        case 12: return f(std::integral_constant<uint32_t, 12>{});
        case 13: return f(std::integral_constant<uint32_t, 13>{});
        case 14: return f(std::integral_constant<uint32_t, 14>{});
        case 15: return f(std::integral_constant<uint32_t, 15>{});
        case 16: return f(std::integral_constant<uint32_t, 16>{});
        case 17: return f(std::integral_constant<uint32_t, 17>{});
        case 18: return f(std::integral_constant<uint32_t, 18>{});
        case 19: return f(std::integral_constant<uint32_t, 19>{});
        default: return 0;
    }
}

}  // namespace varnhold
