#pragma once
// How the non-legal work modes value a board, shared by every work-shape kernel: the terms a mode
// counts, slider rays walked or cut with the geometry tables, and the two evaluation shapes (from
// square codes one square at a time, and from bitboards of the whole board or of a few squares).

#include <cstdint>

#include "encodings/geometry_device_tables.cuh"
#include "encodings/variant_kinds.h"
#include "gpu/runtime.h"
#include "positions/bitboard.h"

namespace varnhold {

// The counting terms a mode adds up; a queen's rays are split so that the slider modes can count only
// its orthogonal ones.
enum CountTerm : uint32_t {
    TermOccupancy = 1u << 0,
    TermMaterial = 1u << 1,
    TermPawn = 1u << 2,
    TermKnight = 1u << 3,
    TermKing = 1u << 4,
    TermRookOrth = 1u << 5,
    TermQueenOrth = 1u << 6,
    TermBishopDiag = 1u << 7,
    TermQueenDiag = 1u << 8,
};

inline constexpr uint32_t SLIDER_TERMS = TermRookOrth | TermQueenOrth | TermBishopDiag;
inline constexpr uint32_t ALL_PIECE_TERMS =
    TermPawn | TermKnight | TermKing | TermRookOrth | TermQueenOrth | TermBishopDiag | TermQueenDiag;

// The terms of modes 0 to 18; 0 (nothing counted) for the legal modes and unknown codes.
__host__ __device__ __forceinline__ constexpr uint32_t termsOf(WorkMode mode) {
    switch (mode) {
        case ModeScan:
        case ModeScanf: return TermOccupancy;
        case ModeMat:
        case ModeMatf: return TermMaterial;
        case ModePawn:
        case ModePawnf: return TermPawn;
        case ModeKnight:
        case ModeKnightf: return TermKnight;
        case ModeKing:
        case ModeKingf: return TermKing;
        case ModeRook: return TermRookOrth | TermQueenOrth;
        case ModeBishop: return TermBishopDiag | TermQueenDiag;
        case ModeQueen: return TermQueenOrth | TermQueenDiag;
        case ModeSlider:
        case ModeSliderf:
        case ModeSlidt: return SLIDER_TERMS;
        case ModeAllp:
        case ModeAllpf:
        case ModeAllpt: return ALL_PIECE_TERMS;
        default: return 0;
    }
}

// Modes whose value the lanes of a group share out by square (the rest are whole-board modes).
__host__ __device__ __forceinline__ constexpr bool isPerSquareMode(WorkMode mode) {
    return mode <= ModeAllp || mode == ModeSlidt || mode == ModeAllpt;
}

// Modes whose rays are always cut with the geometry tables.
__host__ __device__ __forceinline__ constexpr bool isTableMode(WorkMode mode) {
    return mode == ModeSlidt || mode == ModeAllpt;
}

__host__ __device__ __forceinline__ constexpr uint32_t materialValue(unsigned type) {
    return type == 1 ? 1 : type == 2 || type == 3 ? 3 : type == 4 ? 5 : type == 5 ? 9 : 0;
}

// ---- Bitboard shape -------------------------------------------------------------------------------

// A slider's count along one ray: empty squares before the first occupied one, plus 1 if that one is
// an enemy piece. Walked square by square.
__device__ __forceinline__ uint32_t rayCountWalked(int square, int d, uint64_t occupied, uint64_t own) {
    const int df = directionFileStep(d), dr = directionRankStep(d);
    uint32_t count = 0;
    for (int file = (square & 7) + df, rank = (square >> 3) + dr; file >= 0 && file < 8 && rank >= 0 && rank < 8;
         file += df, rank += dr) {
        const uint64_t bit = squareBit(rank * 8 + file);
        if (occupied & bit) return count + ((own & bit) ? 0u : 1u);
        ++count;
    }
    return count;
}

// The same count cut at the nearest blocker with the distance table.
__device__ __forceinline__ uint32_t rayCountTable(int square, int d, uint64_t occupied, uint64_t own) {
    const int ray = square * DIRECTION_COUNT + d;
    const uint64_t blockers = c_ray_masks[ray] & occupied;
    if (blockers == 0) return c_ray_lengths[ray];
    const int blocker = nearestOnRay(d, blockers);
    return c_ray_distance[ray * 64 + blocker] - static_cast<uint32_t>((own >> blocker) & 1u);
}

// Sum of the counts of directions firstDirection..firstDirection+3 over every piece of `pieces`.
template <bool Table>
__device__ __forceinline__ uint32_t raysOf(uint64_t pieces, int firstDirection, uint64_t occupied, uint64_t own) {
    uint32_t count = 0;
    while (pieces) {
        const int square = popLowest(pieces);
        for (int d = firstDirection; d < firstDirection + 4; ++d) {
            count += Table ? rayCountTable(square, d, occupied, own) : rayCountWalked(square, d, occupied, own);
        }
    }
    return count;
}

// Own pieces by type, own and enemy squares, and the squares whose occupancy is counted (the whole
// board, or the few squares a lane evaluates).
struct BoardSets {
    uint64_t pawns, knights, bishops, rooks, queens, kings;
    uint64_t own, enemy;
    uint64_t counted;
    uint32_t stm;
};

// Adds the squares `bits` to the own set of the piece type (pawn 1 .. king 6; others add nothing).
__device__ __forceinline__ void addOwnType(BoardSets& sets, uint64_t bits, unsigned type) {
    switch (type) {
        case 1: sets.pawns |= bits; break;
        case 2: sets.knights |= bits; break;
        case 3: sets.bishops |= bits; break;
        case 4: sets.rooks |= bits; break;
        case 5: sets.queens |= bits; break;
        case 6: sets.kings |= bits; break;
    }
}

// Adds square s holding code c (not 0) to the sets.
__device__ __forceinline__ void addPiece(BoardSets& sets, int square, unsigned code) {
    const uint64_t bit = squareBit(square);
    if ((code >> 3) != sets.stm) {
        sets.enemy |= bit;
        return;
    }
    sets.own |= bit;
    addOwnType(sets, bit, code & 7u);
}

// Squares sub, sub + lanes, sub + 2 * lanes, ... below 64: lane sub's part of a lane group of the size
// lanes (a power of two up to 32).
__host__ __device__ __forceinline__ constexpr uint64_t laneSquares(unsigned sub, unsigned lanes) {
    return (~0ull / ((1ull << lanes) - 1u)) << sub;
}

// Narrows the typed own sets and the counted squares to `squares`, so that the bitboard value is the
// sum of those squares' shares; own and enemy stay whole for the moves' targets and blockers.
__device__ __forceinline__ void keepSquares(BoardSets& sets, uint64_t squares) {
    sets.pawns &= squares;
    sets.knights &= squares;
    sets.bishops &= squares;
    sets.rooks &= squares;
    sets.queens &= squares;
    sets.kings &= squares;
    sets.counted &= squares;
}

// The sets of a whole board packed Bits bits per square, square 0 in the low bits of word 0; word(k)
// gives word k. Each word is read once and taken apart in registers (no array of words in local memory).
template <int Bits, typename Words>
__device__ __forceinline__ BoardSets setsFromPackedWords(const Words& word, uint32_t stm) {
    constexpr int PerWord = 64 / Bits;
    constexpr uint64_t Mask = (1ull << Bits) - 1u;
    BoardSets sets{};
    sets.stm = stm;
    sets.counted = ~0ull;
    for (int k = 0; k < 64 / PerWord; ++k) {
        const uint64_t w = word(k);
        for (int j = 0; j < PerWord; ++j) {
            const unsigned c = static_cast<unsigned>((w >> (j * Bits)) & Mask);
            if (c != 0) addPiece(sets, k * PerWord + j, c);
        }
    }
    return sets;
}

__device__ __forceinline__ uint32_t pawnMoves(uint64_t pawns, uint64_t empty, uint64_t enemy, uint32_t stm) {
    if (stm == 0) {
        const uint64_t single = (pawns << 8) & empty;
        const uint64_t twice = (single << 8) & empty & 0x00000000FF000000ull;
        return popCount(single) + popCount(twice) + popCount((pawns << 7) & enemy & 0x7F7F7F7F7F7F7F00ull) +
               popCount((pawns << 9) & enemy & 0xFEFEFEFEFEFEFE00ull);
    }
    const uint64_t single = (pawns >> 8) & empty;
    const uint64_t twice = (single >> 8) & empty & 0x000000FF00000000ull;
    return popCount(single) + popCount(twice) + popCount((pawns >> 9) & enemy & 0x007F7F7F7F7F7F7Full) +
           popCount((pawns >> 7) & enemy & 0x00FEFEFEFEFEFEFEull);
}

template <bool King>
__device__ __forceinline__ uint32_t leaperMoves(uint64_t pieces, uint64_t own) {
    uint32_t count = 0;
    while (pieces) {
        const int square = popLowest(pieces);
        count += popCount((King ? c_king_attacks[square] : c_knight_attacks[square]) & ~own);
    }
    return count;
}

// The value of the terms on bitboards, rays walked or (Table) cut with the geometry tables.
template <bool Table>
__device__ __forceinline__ uint64_t bitboardValue(const BoardSets& b, uint32_t terms) {
    const uint64_t occupied = b.own | b.enemy;
    uint64_t value = 0;
    if (terms & TermOccupancy) value += popCount(occupied & b.counted);
    if (terms & TermMaterial) {
        value +=
            popCount(b.pawns) + 3u * popCount(b.knights | b.bishops) + 5u * popCount(b.rooks) + 9u * popCount(b.queens);
    }
    if (terms & TermPawn) value += pawnMoves(b.pawns, ~occupied, b.enemy, b.stm);
    if (terms & TermKnight) value += leaperMoves<false>(b.knights, b.own);
    if (terms & TermKing) value += leaperMoves<true>(b.kings, b.own);
    const uint64_t orth = ((terms & TermRookOrth) ? b.rooks : 0) | ((terms & TermQueenOrth) ? b.queens : 0);
    const uint64_t diag = ((terms & TermBishopDiag) ? b.bishops : 0) | ((terms & TermQueenDiag) ? b.queens : 0);
    if (orth) value += raysOf<Table>(orth, 0, occupied, b.own);
    if (diag) value += raysOf<Table>(diag, 4, occupied, b.own);
    return value;
}

// The mode's value on bitboards: rays cut with the tables in the table-geometry modes, walked otherwise.
__device__ __forceinline__ uint64_t bitboardModeValue(const BoardSets& b, WorkMode mode) {
    return isTableMode(mode) ? bitboardValue<true>(b, termsOf(mode)) : bitboardValue<false>(b, termsOf(mode));
}

// ---- Square-code shape ----------------------------------------------------------------------------

// A slider's count along one ray, reading each square's code through `code` (code(s) -> PieceCode):
// stepped square by square, or (Table) along the ray's square list.
template <bool Table, typename Codes>
__device__ __forceinline__ uint32_t rayCountFromCodes(const Codes& code, int square, int d, uint32_t stm) {
    uint32_t count = 0;
    if (Table) {
        const int ray = square * DIRECTION_COUNT + d;
        for (int i = 0; i < c_ray_lengths[ray]; ++i) {
            const unsigned c = code(c_ray_squares[ray * MAX_RAY_LENGTH + i]);
            if (c != 0) return count + ((c >> 3) != stm ? 1u : 0u);
            ++count;
        }
        return count;
    }
    const int df = directionFileStep(d), dr = directionRankStep(d);
    for (int file = (square & 7) + df, rank = (square >> 3) + dr; file >= 0 && file < 8 && rank >= 0 && rank < 8;
         file += df, rank += dr) {
        const unsigned c = code(rank * 8 + file);
        if (c != 0) return count + ((c >> 3) != stm ? 1u : 0u);
        ++count;
    }
    return count;
}

template <bool Table, typename Codes>
__device__ __forceinline__ uint32_t raysFromCodes(const Codes& code, int square, int firstDirection, uint32_t stm) {
    uint32_t count = 0;
    for (int d = firstDirection; d < firstDirection + 4; ++d) count += rayCountFromCodes<Table>(code, square, d, stm);
    return count;
}

// Targets of a leaper on square that are empty or enemy.
template <typename Codes>
__device__ __forceinline__ uint32_t leaperTargetsFromCodes(const Codes& code, uint64_t targets, uint32_t stm) {
    uint32_t count = 0;
    while (targets) {
        const unsigned c = code(popLowest(targets));
        count += (c == 0 || (c >> 3) != stm) ? 1u : 0u;
    }
    return count;
}

template <typename Codes>
__device__ __forceinline__ uint32_t pawnShareFromCodes(const Codes& code, int square, uint32_t stm) {
    const int forward = stm == 0 ? 8 : -8;
    const int ahead = square + forward;
    uint32_t share = 0;
    if (ahead >= 0 && ahead < 64) {
        if (code(ahead) == 0) {
            ++share;
            const bool home = (square >> 3) == (stm == 0 ? 1 : 6);
            if (home && code(ahead + forward) == 0) ++share;
        }
        const int file = square & 7;
        const unsigned lower = file > 0 ? code(ahead - 1) : 0u;
        const unsigned higher = file < 7 ? code(ahead + 1) : 0u;
        share += (lower != 0 && (lower >> 3) != stm) ? 1u : 0u;
        share += (higher != 0 && (higher >> 3) != stm) ? 1u : 0u;
    }
    return share;
}

// Square s's share of the terms, reading codes one square at a time.
template <bool Table, typename Codes>
__device__ __forceinline__ uint32_t squareShareFromCodes(const Codes& code, int square, uint32_t stm, uint32_t terms) {
    const unsigned c = code(square);
    if (c == 0) return 0;
    uint32_t share = (terms & TermOccupancy) ? 1u : 0u;
    if ((c >> 3) != stm) return share;
    const unsigned type = c & 7u;
    if (terms & TermMaterial) share += materialValue(type);
    switch (type) {
        case 1:
            if (terms & TermPawn) share += pawnShareFromCodes(code, square, stm);
            break;
        case 2:
            if (terms & TermKnight) share += leaperTargetsFromCodes(code, c_knight_attacks[square], stm);
            break;
        case 3:
            if (terms & TermBishopDiag) share += raysFromCodes<Table>(code, square, 4, stm);
            break;
        case 4:
            if (terms & TermRookOrth) share += raysFromCodes<Table>(code, square, 0, stm);
            break;
        case 5:
            if (terms & TermQueenOrth) share += raysFromCodes<Table>(code, square, 0, stm);
            if (terms & TermQueenDiag) share += raysFromCodes<Table>(code, square, 4, stm);
            break;
        case 6:
            if (terms & TermKing) share += leaperTargetsFromCodes(code, c_king_attacks[square], stm);
            break;
    }
    return share;
}

// Lane sub's part of a per-square mode: squares sub, sub + lanes, ... below 64.
template <typename Codes>
__device__ __forceinline__ uint64_t perSquareShareFromCodes(const Codes& code, unsigned sub, unsigned lanes,
                                                            uint32_t stm, WorkMode mode) {
    const uint32_t terms = termsOf(mode);
    uint64_t share = 0;
    for (unsigned square = sub; square < 64; square += lanes) {
        share += isTableMode(mode) ? squareShareFromCodes<true>(code, static_cast<int>(square), stm, terms)
                                   : squareShareFromCodes<false>(code, static_cast<int>(square), stm, terms);
    }
    return share;
}

}  // namespace varnhold
