#include "positions/hexa_board.h"

namespace varnhold {

HexaBitBoardPosition hexaFromPosition(const Position& position) {
    HexaBitBoardPosition b{};
    for (int square = 0; square < 64; ++square) {
        const uint8_t code = position.board[square];
        if (code == Empty) continue;
        const uint64_t bit = 1ull << square;
        if (!isBlackPiece(code)) b.white |= bit;
        placePiece(b, pieceType(code), bit);
    }
    const uint64_t epTag = position.hasEpSquare() ? fileOf(position.epSquare) + 1 : 0;
    b.pawns = (b.pawns & ~HEXA_STATE_BITS) | (epTag << 4) | (position.castling & HEXA_CASTLING_BITS);
    if (position.sideToMove == 1) b.pawns |= HEXA_BLACK_TO_MOVE;
    return b;
}

Position positionFromHexa(const HexaBitBoardPosition& b) {
    Position position{};
    const uint64_t occupied = occupiedSquares(b);
    for (int square = 0; square < 64; ++square) {
        const uint64_t bit = 1ull << square;
        if ((occupied & bit) == 0) continue;
        const uint8_t type = pieceTypeAt(b, bit);
        position.board[square] = static_cast<uint8_t>(type | ((b.white & bit) ? 0 : BLACK_BIT));
    }
    position.sideToMove = static_cast<uint8_t>(sideToMoveOf(b));
    position.castling = static_cast<uint8_t>(b.pawns & HEXA_CASTLING_BITS);
    const int epTag = epFileTag(b);
    position.epSquare = epTag == 0 ? NO_SQUARE : static_cast<uint8_t>(epTag - 1 + (position.sideToMove == 1 ? 16 : 40));
    return position;
}

}  // namespace varnhold
