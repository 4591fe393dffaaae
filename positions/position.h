#pragma once
// The host position record: one byte per square plus the side to move, castling rights and the
// en-passant target. Every packed board representation is built from an array of these.

#include <cstdint>

namespace varnhold {

// One square's content. The low three bits are the piece type; bit 3 marks a black piece.
enum PieceCode : uint8_t {
    Empty = 0,
    WhitePawn = 1,
    WhiteKnight = 2,
    WhiteBishop = 3,
    WhiteRook = 4,
    WhiteQueen = 5,
    WhiteKing = 6,
    BlackPawn = 9,
    BlackKnight = 10,
    BlackBishop = 11,
    BlackRook = 12,
    BlackQueen = 13,
    BlackKing = 14,
};

// Piece types as the low three bits of a PieceCode.
enum PieceType : uint8_t { Pawn = 1, Knight = 2, Bishop = 3, Rook = 4, Queen = 5, King = 6 };

inline constexpr uint8_t BLACK_BIT = 8;
inline constexpr uint8_t NO_SQUARE = 0xFF;

// Castling-right bits of Position::castling (and of the low nibble of the bitboard record's pawns).
inline constexpr uint8_t CASTLE_WHITE_KING = 1;
inline constexpr uint8_t CASTLE_WHITE_QUEEN = 2;
inline constexpr uint8_t CASTLE_BLACK_KING = 4;
inline constexpr uint8_t CASTLE_BLACK_QUEEN = 8;

inline constexpr PieceType pieceType(uint8_t code) {
    return static_cast<PieceType>(code & 7);
}
inline constexpr bool isBlackPiece(uint8_t code) {
    return (code & BLACK_BIT) != 0;
}

// Square = rank * 8 + file; a1 = 0, h1 = 7, a8 = 56, h8 = 63.
inline constexpr int squareOf(int file, int rank) {
    return rank * 8 + file;
}
inline constexpr int fileOf(int square) {
    return square & 7;
}
inline constexpr int rankOf(int square) {
    return square >> 3;
}

// 67 bytes, byte fields only, copied as a whole.
struct Position {
    uint8_t board[64];   // PieceCode per square, index = square
    uint8_t sideToMove;  // 0 white, 1 black
    uint8_t castling;    // CASTLE_* bits
    uint8_t epSquare;    // square passed over by a double push, NO_SQUARE for none

    // Consumers read the en-passant byte as signed: negative means no square.
    bool hasEpSquare() const { return static_cast<int8_t>(epSquare) >= 0; }
};
static_assert(sizeof(Position) == 67, "Position is a packed 67-byte record");

bool operator==(const Position& a, const Position& b);
inline bool operator!=(const Position& a, const Position& b) {
    return !(a == b);
}

}  // namespace varnhold
