#pragma once
// The perft tool's device steps besides the frontier writer: the legal move counts of a level of
// six-bitboard records, and the last ply's counts summed per task.

#include <cstdint>

#include "positions/hexa_board.h"

namespace varnhold {

// counts[b] = the number of legal moves of boards[b], side `side` to move, for b < count.
void launchChildCounts(int side, const HexaBitBoardPosition* boards, uint32_t count, uint32_t* counts);

// Adds values[b] to sums[tasks[b]] for b < count (the boards of a task lie together), and writes the
// block sums of the values to partials, so that their total can be held against a counter's own.
void launchTaskSums(const uint32_t* values, const uint32_t* tasks, uint32_t count, unsigned long long* sums,
                    uint64_t* partials);

}  // namespace varnhold
