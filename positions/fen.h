#pragma once
#include <string>

#include "positions/position.h"

namespace varnhold {

// Reads board, side to move, castling and en-passant fields of a FEN text; further fields are ignored.
// Chess legality is not checked. Raises std::runtime_error with the reader's message on malformed text.
Position parseFen(const std::string& text);

// The move generator presumes one king per side, and the bitboard record keeps its state in the bits
// of ranks 1 and 8 of the pawn set. Raises "FEN must have exactly one king per side" or "FEN has a
// pawn on rank 1 or 8" for a position that breaks either.
void requirePlayable(const Position& position);

}  // namespace varnhold
