#pragma once
// The easy count evaluated on the host square by square: the moves of the side to move with pins and
// checks ignored, no castling and no en passant; the king may not step onto a square an enemy piece
// attacks with the king taken off the board.

#include <cstdint>
#include <vector>

#include "positions/position.h"

namespace varnhold::testing {

uint32_t hostEasyCount(const Position& position);
std::vector<uint32_t> hostEasyCounts(const std::vector<Position>& positions);

// The same positions without castling rights and en-passant square.
std::vector<Position> withoutState(std::vector<Position> positions);

}  // namespace varnhold::testing
