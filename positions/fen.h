#pragma once
#include <string>

#include "positions/position.h"

namespace varnhold {

// Reads board, side to move, castling and en-passant fields of a FEN text; further fields are ignored.
// Chess legality is not checked. Raises std::runtime_error with the reader's message on malformed text.
Position parseFen(const std::string& text);

// The gate of a FEN position before anything is built from it. The move generator presumes one king
// per side, the bitboard record keeps its state in the bits of ranks 1 and 8 of the pawn set, and every
// host move list has room for MOVE_LIST_CAPACITY moves, a bound for the material of a game. Raises
// "FEN must have exactly one king per side", "FEN has a pawn on rank 1 or 8", "FEN has more than 16
// pieces for one side", "FEN has more than 8 pawns for one side", "FEN has more promoted pieces than
// missing pawns" or "FEN has the side not to move in check". Returns the position without the state
// its board cannot carry: a castling right whose king or rook is not on its home square, and an
// en-passant square off the rank that fits the side to move, without the enemy pawn just past it, with
// its square or the square the pawn came from occupied, or behind a double push that could not have been
// played because the side to move's king would have stood attacked before it (as when the pushed pawn
// alone blocks a diagonal from an enemy bishop or queen to that king).
[[nodiscard]] Position requirePlayable(const Position& position);

}  // namespace varnhold
