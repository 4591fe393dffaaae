#pragma once
// Legal move counting on the 4-bit symbol board: the building blocks every full-legal route shares
// (kingProof, occludedFill, countSetwise, countPerPiece, targeted attack queries, the en-passant rule)
// and the routes built from them. Every route gives the same number for a board: promotions count four,
// castling one per side, en passant as in countEnPassant.

#include <cstdint>

#include "encodings/geometry_device_tables.cuh"
#include "gpu/runtime.h"
#include "nsym/nsym_decode.cuh"
#include "positions/bitboard.h"
#include "positions/chess_device_tables.cuh"
#include "positions/side.h"

namespace varnhold {

// ---- The board seen from the side to move ---------------------------------------------------------

template <int Us>
struct NsymSide : SideTraits<Us> {
    uint64_t occupied, own, enemy;
    uint64_t ownPawns, ownKnights, ownDiag, ownOrth;
    uint64_t enemyPawns, enemyKnights, enemyDiag, enemyOrth, enemyKings;
    int king;
    uint32_t rights;  // bit 0 king side, bit 1 queen side, of the side to move
    int epTarget;

    __device__ __forceinline__ explicit NsymSide(const NsymSets& s)
        : occupied(s.occupied),
          own(s.own),
          enemy(s.enemy),
          ownPawns(s.pawns & s.own),
          ownKnights(s.knights & s.own),
          ownDiag(s.diagonal & s.own),
          ownOrth(s.orthogonal & s.own),
          enemyPawns(s.pawns & s.enemy),
          enemyKnights(s.knights & s.enemy),
          enemyDiag(s.diagonal & s.enemy),
          enemyOrth(s.orthogonal & s.enemy),
          enemyKings(s.kings & s.enemy),
          king(kingSquareOf(s.kings & s.own)),
          rights((s.castlingRights >> (2 * Us)) & 3u),
          epTarget(s.epTarget) {}

    // From the old record (same sets, state from the flag byte).
    __device__ __forceinline__ explicit NsymSide(const HexaBitBoardPosition& b) {
        occupied = (b.pawns & PAWN_SQUARES) | b.knights | b.bishopQueens | b.rookQueens | b.kings;
        own = Us == 0 ? occupied & b.white : occupied & ~b.white;
        enemy = occupied ^ own;
        const uint64_t pawns = b.pawns & PAWN_SQUARES;
        ownPawns = pawns & own;
        ownKnights = b.knights & own;
        ownDiag = b.bishopQueens & own;
        ownOrth = b.rookQueens & own;
        enemyPawns = pawns & enemy;
        enemyKnights = b.knights & enemy;
        enemyDiag = b.bishopQueens & enemy;
        enemyOrth = b.rookQueens & enemy;
        enemyKings = b.kings & enemy;
        king = kingSquareOf(b.kings & own);
        rights = static_cast<uint32_t>(b.pawns >> (2 * Us)) & 3u;
        const int tag = static_cast<int>((b.pawns >> 4) & 15u);
        epTarget = tag == 0 ? NO_EP_TARGET : SideTraits<Us>::EpTargetA + tag - 1;
    }

    __device__ __forceinline__ uint64_t empty() const { return ~occupied; }
};

// ---- kingProof ------------------------------------------------------------------------------------

struct KingProof {
    uint64_t checkers;
    uint64_t pinned;  // own pieces that are the only piece between the king and an enemy slider
};

template <int Us>
__device__ __forceinline__ KingProof kingProof(const NsymSide<Us>& b) {
    const uint64_t kingBit = squareBit(b.king);
    KingProof proof{0, 0};
    const uint64_t enemySliders = b.enemyDiag | b.enemyOrth;
    if (enemySliders == 0) {
        proof.checkers = (knightSpread(kingBit) & b.enemyKnights) | (pawnAttacks<Us>(kingBit) & b.enemyPawns) |
                         (kingSpread(kingBit) & b.enemyKings);
        return proof;
    }
    proof.checkers = (knightAttacksOf(b.king) & b.enemyKnights) | (pawnAttacks<Us>(kingBit) & b.enemyPawns) |
                     (kingAttacksOf(b.king) & b.enemyKings);
    uint64_t snipers = (__ldg(&gRookAttacks[b.king]) & b.enemyOrth) | (__ldg(&gBishopAttacks[b.king]) & b.enemyDiag);
    while (snipers) {
        const int sniper = popLowest(snipers);
        const uint64_t between = __ldg(&gBetween[sniper][b.king]) & b.occupied;
        if (between == 0)
            proof.checkers |= squareBit(sniper);
        else if ((between & (between - 1)) == 0)
            proof.pinned |= between & b.own;
    }
    return proof;
}

// ---- Attacks ------------------------------------------------------------------------------------

// Squares the enemy attacks, sliders by occluded fills through the empty squares and the own king.
template <int Us>
__device__ __forceinline__ uint64_t dangerByFills(const NsymSide<Us>& b) {
    const uint64_t crossable = b.empty() | squareBit(b.king);
    uint64_t danger = pawnAttacks<1 - Us>(b.enemyPawns) | knightSpread(b.enemyKnights) | kingSpread(b.enemyKings);
    addSliderFillAttacks(danger, b.enemyOrth, b.enemyDiag, crossable);
    return danger;
}

// The same squares with tables: leaper patterns and one magic lookup per enemy slider.
template <int Us>
__device__ __forceinline__ uint64_t dangerByLookups(const NsymSide<Us>& b) {
    return enemyAttackMap<Us>(b.enemyPawns, b.enemyKnights, b.enemyKings, b.enemyDiag, b.enemyOrth,
                              b.occupied & ~squareBit(b.king));
}

// Targeted query: is square q attacked by the enemy, sliders seeing through the own king.
template <int Us>
__device__ __forceinline__ bool isAttacked(const NsymSide<Us>& b, int q) {
    const uint64_t through = b.occupied & ~squareBit(b.king);
    return (pawnAttacks<Us>(squareBit(q)) & b.enemyPawns) || (knightAttacksOf(q) & b.enemyKnights) ||
           (kingAttacksOf(q) & b.enemyKings) || (bishopAttacksFancy(q, through) & b.enemyDiag) ||
           (rookAttacksFancy(q, through) & b.enemyOrth);
}

// ---- Shared counting terms ------------------------------------------------------------------------

// Pawn moves of a whole set onto `allowed` targets (pushes) and `capturable` squares (captures), a move
// to the last rank counting four.
template <int Us>
__device__ __forceinline__ uint32_t pawnSetMoves(const NsymSide<Us>& b, uint64_t pawns, uint64_t pushTargets,
                                                 uint64_t captureTargets) {
    return pawnMoveCount<Us>(pawns, b.empty(), pushTargets, captureTargets);
}

// En passant: each own pawn beside the enemy pawn that just made a double push may take it, unless the
// capture leaves the king to an enemy slider (a pinned capturer leaving its line, both pawns leaving the
// king's rank, the taken pawn's square opening a line). Checks by other pieces are left to enPassantInCheck.
template <int Us>
__device__ __forceinline__ uint32_t countEnPassantCaptures(const NsymSide<Us>& b) {
    if (b.epTarget == NO_EP_TARGET) return 0;
    const uint64_t victimBit = squareBit(b.epTarget - SideTraits<Us>::Up);
    const uint64_t capturers = (((victimBit & ~FILE_A) >> 1) | ((victimBit & ~FILE_H) << 1)) & b.ownPawns;
    return popCount(enPassantAllowed<Us>(capturers, b.king, b.epTarget, b.occupied, b.enemyDiag, b.enemyOrth));
}

// The en-passant captures of countEnPassantCaptures that stand with the king's checkers: all without a
// check, none against a check by anything but the pushed pawn. (With captures there is a target.)
template <int Us>
__device__ __forceinline__ uint32_t enPassantInCheck(const NsymSide<Us>& b, uint64_t checkers, uint32_t captures) {
    if (captures == 0 || checkers == 0) return captures;
    return checkers == squareBit(b.epTarget - SideTraits<Us>::Up) ? captures : 0u;
}

template <int Us>
__device__ __forceinline__ uint32_t countEnPassant(const NsymSide<Us>& b, uint64_t checkers) {
    return enPassantInCheck(b, checkers, countEnPassantCaptures(b));
}

// Castling with the attack map: the paths of SideTraits empty and not attacked.
template <int Us>
__device__ __forceinline__ uint32_t countCastling(const NsymSide<Us>& b, uint64_t danger) {
    using S = SideTraits<Us>;
    uint32_t count = 0;
    if ((b.rights & 1u) && !(S::KingSidePath & (b.occupied | danger))) ++count;
    if ((b.rights & 2u) && !(S::QueenSideEmpty & b.occupied) && !(S::QueenSidePath & danger)) ++count;
    return count;
}

// The same with one targeted query per square; the second square of a side is asked only when the
// first is safe.
template <int Us>
__device__ __forceinline__ uint32_t countCastlingByQueries(const NsymSide<Us>& b) {
    using S = SideTraits<Us>;
    constexpr int Home = S::Home;
    uint32_t count = 0;
    if ((b.rights & 1u) && !(S::KingSidePath & b.occupied) && !isAttacked(b, Home + 5) && !isAttacked(b, Home + 6)) {
        ++count;
    }
    if ((b.rights & 2u) && !(S::QueenSideEmpty & b.occupied) && !isAttacked(b, Home + 3) && !isAttacked(b, Home + 2)) {
        ++count;
    }
    return count;
}

// ---- countSetwise: no checker, no pinned piece ----------------------------------------------------

template <int Us>
__device__ __forceinline__ uint32_t countSetwise(const NsymSide<Us>& b, bool withState) {
    const uint64_t notOwn = ~b.own;
    uint32_t count = pawnSetMoves(b, b.ownPawns, ~0ull, b.enemy);

    count += knightMoveCount(b.ownKnights, notOwn);

    if (kingSpread(b.ownDiag | b.ownOrth) & notOwn) addSliderFillMoves(count, b.ownOrth, b.ownDiag, b.empty(), notOwn);

    const uint64_t free = kingSpread(squareBit(b.king)) & notOwn;
    if (free) {
        const uint64_t danger = dangerByFills(b);
        count += popCount(free & ~danger);
        if (withState) count += countCastling(b, danger);
    }
    if (withState) count += countEnPassant(b, 0);
    return count;
}

// ---- countPerPiece: a checker or a pinned piece ---------------------------------------------------

// Non-king moves when not in check: unpinned pawns set-wise, pieces one by one with magic lookups,
// pinned pieces along their line through the king.
template <int Us>
__device__ __forceinline__ uint32_t pieceMovesNotInCheck(const NsymSide<Us>& b, uint64_t pinned) {
    const uint64_t notOwn = ~b.own;
    uint32_t count = pawnSetMoves(b, b.ownPawns & ~pinned, ~0ull, b.enemy);
    for (uint64_t set = b.ownPawns & pinned; set;) {
        const int from = popLowest(set);
        const uint64_t line = __ldg(&gLine[b.king][from]);
        count += pawnSetMoves(b, squareBit(from), line, b.enemy & line);
    }
    for (uint64_t set = b.ownKnights & ~pinned; set;) count += popCount(knightAttacksOf(popLowest(set)) & notOwn);
    for (uint64_t set = b.ownDiag; set;) {
        const int from = popLowest(set);
        const uint64_t allowed = (pinned & squareBit(from)) ? __ldg(&gLine[b.king][from]) : ~0ull;
        count += popCount(bishopAttacksFancy(from, b.occupied) & notOwn & allowed);
    }
    for (uint64_t set = b.ownOrth; set;) {
        const int from = popLowest(set);
        const uint64_t allowed = (pinned & squareBit(from)) ? __ldg(&gLine[b.king][from]) : ~0ull;
        count += popCount(rookAttacksFancy(from, b.occupied) & notOwn & allowed);
    }
    return count;
}

// In check: king moves off the danger map, and with a single checker the unpinned pieces' moves onto
// the checker or the squares between it and the king.
template <int Us>
__device__ __forceinline__ uint32_t countInCheckWithout(const NsymSide<Us>& b, const KingProof& proof,
                                                        uint64_t danger) {
    uint32_t count = popCount(kingAttacksOf(b.king) & ~b.own & ~danger);
    if (proof.checkers & (proof.checkers - 1)) return count;
    const int checker = lowestSquare(proof.checkers);
    const uint64_t evasion = proof.checkers | __ldg(&gBetween[checker][b.king]);
    const uint64_t free = ~proof.pinned;
    count += pawnSetMoves(b, b.ownPawns & free, evasion, proof.checkers);
    for (uint64_t set = b.ownKnights & free; set;) count += popCount(knightAttacksOf(popLowest(set)) & evasion);
    for (uint64_t set = b.ownDiag & free; set;)
        count += popCount(bishopAttacksFancy(popLowest(set), b.occupied) & evasion);
    for (uint64_t set = b.ownOrth & free; set;)
        count += popCount(rookAttacksFancy(popLowest(set), b.occupied) & evasion);
    return count;
}

template <int Us>
__device__ __forceinline__ uint32_t countInCheck(const NsymSide<Us>& b, const KingProof& proof, uint64_t danger) {
    return countInCheckWithout(b, proof, danger) + countEnPassant(b, proof.checkers);
}

template <int Us>
__device__ __forceinline__ uint32_t countPerPiece(const NsymSide<Us>& b, const KingProof& proof, bool withState) {
    if (proof.checkers) return countInCheck(b, proof, dangerByLookups(b));
    uint32_t count = pieceMovesNotInCheck(b, proof.pinned);
    const uint64_t free = kingAttacksOf(b.king) & ~b.own;
    if (!withState) return count + popCount(free & ~dangerByLookups(b));
    for (uint64_t set = free; set;) count += isAttacked(b, popLowest(set)) ? 0u : 1u;
    // En passant last, where the fewest values are still live.
    return count + countCastlingByQueries(b) + countEnPassant(b, 0);
}

// ---- Routes ---------------------------------------------------------------------------------------

// The targeted counter: decode (the no-state path when the board holds no state symbol), kingProof,
// then countSetwise or countPerPiece.
template <int Us>
__device__ __forceinline__ uint32_t nsymTargetedCount(const NsymPlanes& planes) {
    const bool withState = stateSymbols(planes) != 0;
    const NsymSide<Us> b(withState ? decodeNsym<true>(planes, Us) : decodeNsym<false>(planes, Us));
    const KingProof proof = kingProof(b);
    if (proof.checkers == 0 && proof.pinned == 0) return countSetwise(b, withState);
    return countPerPiece(b, proof, withState);
}

// kingProof by one super-piece query from the king square: magic lookups for the sliders (x-rays through
// own blockers find the pins), patterns for knights and pawns.
template <int Us>
__device__ __forceinline__ KingProof kingProofByLookups(const NsymSide<Us>& b) {
    const uint64_t kingBit = squareBit(b.king);
    const uint64_t diagonal = bishopAttacksFancy(b.king, b.occupied);
    const uint64_t orthogonal = rookAttacksFancy(b.king, b.occupied);
    KingProof proof;
    proof.checkers = (diagonal & b.enemyDiag) | (orthogonal & b.enemyOrth) |
                     (knightAttacksOf(b.king) & b.enemyKnights) | (pawnAttacks<Us>(kingBit) & b.enemyPawns);
    proof.pinned = 0;
    const uint64_t blockers = (diagonal | orthogonal) & b.own;
    uint64_t pinners = ((bishopAttacksFancy(b.king, b.occupied & ~blockers) & ~diagonal & b.enemyDiag) |
                        (rookAttacksFancy(b.king, b.occupied & ~blockers) & ~orthogonal & b.enemyOrth));
    while (pinners) proof.pinned |= __ldg(&gBetween[popLowest(pinners)][b.king]) & blockers;
    return proof;
}

// The hybrid: a side holding a castling right whose king has at most one free neighbouring square takes
// the king-square path (targeted queries, no danger map); every other board kingProof then countPerPiece
// with magic lookups throughout.
template <int Us>
__device__ __forceinline__ uint32_t nsymHybridCount(const NsymPlanes& planes) {
    const NsymSets sets = decodeNsym<true>(planes, Us);
    // En passant first, from the decoded sets, while little else is live: the route holds the most registers
    // a hot route may.
    const uint32_t enPassant = countEnPassantCaptures(NsymSide<Us>(sets));
    const HexaBitBoardPosition hexa = hexaFromNsym(sets, Us);
    const NsymSide<Us> b(hexa);
    const uint64_t free = kingAttacksOf(b.king) & ~b.own;
    const bool boxedIn = b.rights != 0 && (free & (free - 1)) == 0;
    const KingProof proof = boxedIn ? kingProofByLookups(b) : kingProof(b);
    if (proof.checkers) {
        return countInCheckWithout(b, proof, dangerByLookups(b)) + enPassantInCheck(b, proof.checkers, enPassant);
    }
    uint32_t count = pieceMovesNotInCheck(b, proof.pinned);
    if (boxedIn) {
        count += ((free && !isAttacked(b, lowestSquare(free))) ? 1u : 0u) + countCastlingByQueries(b);
    } else {
        const uint64_t danger = dangerByLookups(b);
        count += countCastling(b, danger) + popCount(free & ~danger);
    }
    return count + enPassant;
}

// ---- Make and test --------------------------------------------------------------------------------

// Twelve piece sets, own and enemy by type (0 pawn, 1 knight, 2 bishop, 3 rook, 4 queen, 5 king).
struct TwelveSets {
    uint64_t own[6];
    uint64_t enemy[6];
};

// Whether square q is attacked by the enemy pieces of `sets`: leaper patterns, and per ray the nearest
// occupied square being an enemy slider of the ray's kind.
template <int Us>
__device__ __forceinline__ bool attackedInSets(const TwelveSets& sets, int q) {
    const uint64_t* e = sets.enemy;
    if ((knightAttacksOf(q) & e[1]) || (kingAttacksOf(q) & e[5]) || (pawnAttacks<Us>(squareBit(q)) & e[0])) {
        return true;
    }
    const uint64_t occupied = sets.own[0] | sets.own[1] | sets.own[2] | sets.own[3] | sets.own[4] | sets.own[5] | e[0] |
                              e[1] | e[2] | e[3] | e[4] | e[5];
    for (int d = 0; d < DIRECTION_COUNT; ++d) {
        const uint64_t blockers = c_ray_masks[q * DIRECTION_COUNT + d] & occupied;
        if (blockers == 0) continue;
        const int nearest = nearestOnRay(d, blockers);
        const uint64_t sliders = (d < 4 ? e[3] : e[2]) | e[4];
        if (sliders & squareBit(nearest)) return true;
    }
    return false;
}

// Squares a slider on `from` reaches in the directions first..first+3, up to and including the nearest
// occupied square of each ray.
__device__ __forceinline__ uint64_t rayTargets(int from, int first, uint64_t occupied) {
    uint64_t targets = 0;
    for (int d = first; d < first + 4; ++d) {
        const uint64_t ray = c_ray_masks[from * DIRECTION_COUNT + d];
        const uint64_t blockers = ray & occupied;
        if (blockers == 0) {
            targets |= ray;
            continue;
        }
        const int nearest = nearestOnRay(d, blockers);
        targets |= ray & ~c_ray_masks[nearest * DIRECTION_COUNT + d];
    }
    return targets;
}

// Every pseudo-legal move of every own piece is made on the twelve sets and kept when the own king is
// then not attacked; castling and en passant follow the same rules as the other routes.
template <int Us>
__device__ __forceinline__ uint32_t nsymMakeAndTestCount(const NsymPlanes& planes) {
    using S = NsymSide<Us>;
    const NsymSets decoded = decodeNsym<true>(planes, Us);
    const uint64_t types[6] = {decoded.pawns, decoded.knights, decoded.bishops,
                               decoded.rooks, decoded.queens,  decoded.kings};
    TwelveSets sets;
    for (int t = 0; t < 6; ++t) {
        sets.own[t] = types[t] & decoded.own;
        sets.enemy[t] = types[t] & decoded.enemy;
    }
    const int king = kingSquareOf(sets.own[5]);
    const uint64_t occupied = decoded.occupied, own = decoded.own, enemy = decoded.enemy;

    uint32_t count = 0;
    for (int t = 0; t < 6; ++t) {
        for (uint64_t pieces = sets.own[t]; pieces;) {
            const int from = popLowest(pieces);
            uint64_t targets;
            switch (t) {
                case 0: {
                    const uint64_t single = pawnPush<Us>(squareBit(from)) & ~occupied;
                    targets = single | (pawnPush<Us>(single) & ~occupied & S::DoublePushRank) |
                              (pawnAttacks<Us>(squareBit(from)) & enemy);
                    break;
                }
                case 1: targets = knightAttacksOf(from) & ~own; break;
                case 2: targets = rayTargets(from, 4, occupied) & ~own; break;
                case 3: targets = rayTargets(from, 0, occupied) & ~own; break;
                case 4: targets = (rayTargets(from, 0, occupied) | rayTargets(from, 4, occupied)) & ~own; break;
                default: targets = kingAttacksOf(from) & ~own; break;
            }
            while (targets) {
                const int to = popLowest(targets);
                TwelveSets after = sets;
                after.own[t] ^= squareBit(from) | squareBit(to);
                for (int e = 0; e < 6; ++e) after.enemy[e] &= ~squareBit(to);
                if (!attackedInSets<Us>(after, t == 5 ? to : king)) {
                    count += (t == 0 && (squareBit(to) & S::PromotionRank)) ? 4u : 1u;
                }
            }
        }
    }

    const S side(decoded);
    if (side.rights != 0 && !attackedInSets<Us>(sets, king)) {
        constexpr int Home = S::Home;
        if ((side.rights & 1u) && !((squareBit(Home + 5) | squareBit(Home + 6)) & occupied) &&
            !attackedInSets<Us>(sets, Home + 5) && !attackedInSets<Us>(sets, Home + 6)) {
            ++count;
        }
        if ((side.rights & 2u) && !((squareBit(Home + 1) | squareBit(Home + 2) | squareBit(Home + 3)) & occupied) &&
            !attackedInSets<Us>(sets, Home + 3) && !attackedInSets<Us>(sets, Home + 2)) {
            ++count;
        }
    }
    if (side.epTarget != NO_EP_TARGET) count += countEnPassant(side, kingProof(side).checkers);
    return count;
}

}  // namespace varnhold
