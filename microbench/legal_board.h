#pragma once
// The board record of the piece-cost laboratory: twelve piece planes with the en-passant pawns and the
// castling bits beside them, and the check and pin state its counting routes share.

#include <cstdint>

#include "gpu/runtime.h"
#include "positions/bitboard.h"
#include "positions/hexa_board.h"
#include "positions/position.h"

namespace varnhold {

// Plane index of a piece type (1 pawn .. 6 king) for a colour: white 0..5, black 6..11.
__host__ __device__ __forceinline__ constexpr int planeOf(int color, int type) {
    return color * 6 + type - 1;
}

// 120 bytes per board in device arrays.
struct alignas(8) LegalBoard {
    uint64_t pieces[12];  // white pawns .. king, then black pawns .. king
    uint64_t epPawns[2];  // [0] a white pawn, [1] a black pawn, that may be taken en passant
    uint8_t stm;          // side to move, 0 white, 1 black
    uint8_t castling;     // Position castling bits
    uint8_t reserved[6];
};
static_assert(sizeof(LegalBoard) == 120, "LegalBoard is a 120-byte record");

// The check and pin state of one board, 32 bytes.
struct LegalMaskState {
    uint64_t pinned;     // own pieces pinned to the own king
    uint64_t checkers;   // enemy pieces giving check
    uint64_t checkMask;  // with one checker: the squares that answer it
    uint32_t checkCount;
    uint32_t reserved;
};
static_assert(sizeof(LegalMaskState) == 32, "LegalMaskState is a 32-byte record");

// The king-square value of a board whose side to move has no king.
inline constexpr uint32_t NO_KING_SQUARE = 64;

LegalBoard toLegalBoard(const Position& position);

// Every square the side not to move attacks, its sliders seeing through the king of the side to move.
uint64_t dangerMap(const LegalBoard& board);

// The same board as the old exact counter's record.
__host__ __device__ __forceinline__ HexaBitBoardPosition hexaFromLegalBoard(const LegalBoard& b) {
    const uint64_t* p = b.pieces;
    HexaBitBoardPosition h;
    h.white = p[0] | p[1] | p[2] | p[3] | p[4] | p[5];
    const uint64_t ep = b.epPawns[0] | b.epPawns[1];
    const uint64_t epTag = ep ? static_cast<uint64_t>((lowestSquare(ep) & 7) + 1) : 0;
    h.pawns = ((p[0] | p[6]) & PAWN_SQUARES) | (b.castling & HEXA_CASTLING_BITS) | (epTag << 4) |
              (static_cast<uint64_t>(b.stm & 1) << 63);
    h.knights = p[1] | p[7];
    h.bishopQueens = p[2] | p[8] | p[4] | p[10];
    h.rookQueens = p[3] | p[9] | p[4] | p[10];
    h.kings = p[5] | p[11];
    return h;
}

}  // namespace varnhold
