#pragma once
// Device copies of the old exact-perft tables, written once by InitOldPerftTables and only read by
// kernels afterwards.

#include <cstdint>

#include "gpu/runtime.h"
#include "positions/bitboard.h"
#include "positions/chess_tables.h"
#include "positions/side.h"

namespace varnhold {

extern __device__ uint64_t gBetween[64][64];
extern __device__ uint64_t gLine[64][64];
extern __device__ uint64_t gRookAttacks[64];
extern __device__ uint64_t gBishopAttacks[64];
extern __device__ uint64_t gKnightAttacks[64];
extern __device__ uint64_t gKingAttacks[64];
extern __device__ uint64_t gRookAttacksMasked[64];
extern __device__ uint64_t gBishopAttacksMasked[64];
extern __device__ FancyMagicEntry g_rook_magics_fancy[64];
extern __device__ FancyMagicEntry g_bishop_magics_fancy[64];
extern __device__ uint64_t g_fancy_magic_lookup_table[FANCY_MAGIC_LOOKUP_SLOTS];

// The leaper attacks every device counter of the chess core reads.
__device__ __forceinline__ uint64_t knightAttacksOf(int square) {
    return __ldg(&gKnightAttacks[square]);
}
__device__ __forceinline__ uint64_t kingAttacksOf(int square) {
    return __ldg(&gKingAttacks[square]);
}

// Slider attacks of one square for an occupancy through the fancy magics; the 16-byte entry is read
// with one vector load (magic low and high words, offset, unused word).
__device__ __forceinline__ uint64_t fancyLookup(const FancyMagicEntry* entries, const uint64_t* masks, int shift,
                                                int square, uint64_t occupied) {
    const uint4 entry = __ldg(reinterpret_cast<const uint4*>(entries) + square);
    const uint64_t magic = (static_cast<uint64_t>(entry.y) << 32) | entry.x;
    return __ldg(&g_fancy_magic_lookup_table[entry.z + (((occupied & __ldg(&masks[square])) * magic) >> shift)]);
}

__device__ __forceinline__ uint64_t rookAttacksFancy(int square, uint64_t occupied) {
    return fancyLookup(g_rook_magics_fancy, gRookAttacksMasked, ROOK_MAGIC_SHIFT, square, occupied);
}

__device__ __forceinline__ uint64_t bishopAttacksFancy(int square, uint64_t occupied) {
    return fancyLookup(g_bishop_magics_fancy, gBishopAttacksMasked, BISHOP_MAGIC_SHIFT, square, occupied);
}

// Of `capturers`, own pawns beside the pawn taken en passant onto `target` (side Us to move), those whose
// capture does not leave the king on `king` to an enemy slider. With the taken pawn gone and the target
// filled, an enemy rook, bishop or queen on one of the king's lines sees the king once nothing is left
// between them but the capturer: with nothing between, no capture is allowed; with one piece between, that
// piece may not be the capturer (a pin, the rank both pawns leave, a line through the taken pawn's square).
// One scan of the aligned sliders, as for pins, decides every capturer at once and holds few registers on
// the hot routes that inline it. Checks by other pieces are the caller's.
template <int Us>
__device__ __forceinline__ uint64_t enPassantAllowed(uint64_t capturers, int king, int target, uint64_t occupied,
                                                     uint64_t enemyDiagonal, uint64_t enemyOrthogonal) {
    const uint64_t after = (occupied & ~squareBit(target - SideTraits<Us>::Up)) | squareBit(target);
    uint64_t snipers = (__ldg(&gRookAttacks[king]) & enemyOrthogonal) | (__ldg(&gBishopAttacks[king]) & enemyDiagonal);
    while (snipers && capturers) {
        const uint64_t between = __ldg(&gBetween[popLowest(snipers)][king]) & after;
        if ((between & (between - 1)) == 0) capturers &= between ? ~between : 0;
    }
    return capturers;
}

// Every square the enemy pieces attack, Us being the side to move: the enemy pawns' captures, leaper
// patterns, and one magic lookup per slider on the occupancy `occupied` (the own king left out of it by the
// callers, so that sliders see through the king).
template <int Us>
__device__ __forceinline__ uint64_t enemyAttackMap(uint64_t pawns, uint64_t knights, uint64_t kings, uint64_t diagonal,
                                                   uint64_t orthogonal, uint64_t occupied) {
    uint64_t attacks = pawnAttacks<1 - Us>(pawns);
    for (uint64_t set = knights; set;) attacks |= knightAttacksOf(popLowest(set));
    for (uint64_t set = kings; set;) attacks |= kingAttacksOf(popLowest(set));
    for (uint64_t set = diagonal; set;) attacks |= bishopAttacksFancy(popLowest(set), occupied);
    for (uint64_t set = orthogonal; set;) attacks |= rookAttacksFancy(popLowest(set), occupied);
    return attacks;
}

}  // namespace varnhold
