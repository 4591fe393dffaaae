#pragma once
// The side to move as a compile-time colour, and everything that follows from it. Every move generator
// and counter is a template on the side (0 white, 1 black) and reads its constants from here.

#include <cstdint>

#include "gpu/runtime.h"
#include "positions/bitboard.h"
#include "positions/position.h"

namespace varnhold {

enum Color : int { White = 0, Black = 1 };

template <int Us>
struct SideTraits {
    static_assert(Us == White || Us == Black, "a side is 0 (white) or 1 (black)");
    static constexpr int Them = 1 - Us;
    static constexpr int Up = Us == White ? 8 : -8;  // one step forward
    static constexpr uint64_t PromotionRank = Us == White ? RANK_8 : RANK_1;
    static constexpr uint64_t PawnStartRank = Us == White ? RANK_1 << 8 : RANK_1 << 48;
    static constexpr uint64_t DoublePushRank = Us == White ? RANK_1 << 24 : RANK_1 << 32;  // where it lands
    static constexpr int EpTargetA = Us == White ? 40 : 16;  // en-passant target square on the a-file
    static constexpr int Home = Us == White ? 0 : 56;        // a-file square of the home rank

    // Castling: the rights bits (Position::castling), the squares that must be empty and those the
    // king crosses or lands on, which must not be attacked.
    static constexpr uint64_t KingSideRight = Us == White ? CASTLE_WHITE_KING : CASTLE_BLACK_KING;
    static constexpr uint64_t QueenSideRight = Us == White ? CASTLE_WHITE_QUEEN : CASTLE_BLACK_QUEEN;
    static constexpr uint64_t KingSidePath = 0x60ull << Home;    // f, g: empty and safe
    static constexpr uint64_t QueenSideEmpty = 0x0Eull << Home;  // b, c, d: empty
    static constexpr uint64_t QueenSidePath = 0x0Cull << Home;   // c, d: safe
    static constexpr int KingSideTo = Home + 6;
    static constexpr int QueenSideTo = Home + 2;
};

// Pawn moves of the set for colour Us: pushes onto empty squares that are in pushTargets (the double
// push from the home rank when the square between is empty), captures onto captureTargets, edge-masked;
// a move onto the last rank counts four (one per promotion piece).
template <int Us>
__host__ __device__ __forceinline__ uint32_t pawnMoveCount(uint64_t pawns, uint64_t empty, uint64_t pushTargets,
                                                           uint64_t captureTargets) {
    using S = SideTraits<Us>;
    const uint64_t single = pawnPush<Us>(pawns) & empty;
    const uint64_t twice = pawnPush<Us>(single) & empty & S::DoublePushRank & pushTargets;
    const uint64_t pushes = single & pushTargets;
    const uint64_t lower = (Us == 0 ? (pawns & ~FILE_A) << 7 : (pawns & ~FILE_A) >> 9) & captureTargets;
    const uint64_t higher = (Us == 0 ? (pawns & ~FILE_H) << 9 : (pawns & ~FILE_H) >> 7) & captureTargets;
    return popCount(pushes) + popCount(twice) + popCount(lower) + popCount(higher) +
           3u * (popCount(pushes & S::PromotionRank) + popCount(lower & S::PromotionRank) +
                 popCount(higher & S::PromotionRank));
}

// An en-passant capture by side Us from `from` onto `target`: the taken pawn's square, and the occupancy
// once both pawns' squares are empty and the target is filled. The capture changes no other square, so an
// enemy rook, bishop or queen (the taken pawn left out of them) that sees the own king through `after` is
// its whole slider test: a pin of the capturer, the rank both pawns leave, a line through the taken pawn's
// square, a check by a slider that the capture does not block. Checks by other pieces are the caller's.
struct EnPassantSquares {
    uint64_t taken;
    uint64_t after;
};

template <int Us>
__host__ __device__ __forceinline__ EnPassantSquares enPassantSquares(uint64_t occupied, int from, int target) {
    const uint64_t taken = squareBit(target - SideTraits<Us>::Up);
    return {taken, (occupied & ~(squareBit(from) | taken)) | squareBit(target)};
}

}  // namespace varnhold
