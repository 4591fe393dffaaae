#pragma once
// The perft tool's device steps besides the frontier writer: the legal move counts of a level of
// six-bitboard records, and the last ply's counts summed per task.

#include <cstdint>

#include "kernels/launch_shape.h"
#include "positions/hexa_board.h"

namespace varnhold {

// counts[b] = the number of legal moves of boards[b], side `side` to move, for b < count.
void launchChildCounts(int side, const HexaBitBoardPosition* boards, LiveCount count, uint32_t* counts);

// The sums of one window of the frontier added to its tasks: values[b] are the counts of the boards
// b < count, tasks[b] their tasks (the boards of a task lie together, tasks rising), and prefix[b] the
// exclusive prefix sums of the values (launchExclusiveScan). The last board of each run of a task adds the
// run's sum to sums[task], so that no two threads write one sum and a task split over windows adds up.
void launchTaskSums(const uint32_t* values, const uint32_t* prefix, const uint32_t* tasks, uint32_t count,
                    uint64_t* sums);

// What a window's counts add to the walk's checks: totals[0] += the route's partials[0..slots),
// totals[1] += *boardSum (the sum of the boards' own counts). The two must end equal.
void launchWindowTotals(const uint64_t* partials, uint32_t slots, const uint32_t* boardSum, uint64_t* totals);

}  // namespace varnhold
