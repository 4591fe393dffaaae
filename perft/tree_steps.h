#pragma once
// The perft tool's device steps besides the frontier writer: the legal move counts of a level of
// six-bitboard records (or their counts from the device's table), the last ply's counts summed into their
// parents, and each level's counts summed into the level above.

#include <cstdint>

#include "kernels/launch_shape.h"
#include "perft/device_table.h"
#include "positions/hexa_board.h"

namespace varnhold {

// counts[b] = the number of legal moves of boards[b], side `side` to move, for b < count. With values,
// values[b] = 0. With a table, each board is looked up `plies` plies above its leaves: one the table holds
// gets counts[b] = 0 (no children to walk) and values[b] = its leaves instead; one that another board of
// the level, walked for it, stands for gets counts[b] = 0 and links[b] = that board's place; any other is
// claimed for this walk (table.walk) and gets links[b] = DEVICE_TABLE_NO_LINK.
void launchChildCounts(int side, const HexaBitBoardPosition* boards, LiveCount count, uint32_t* counts,
                       uint64_t* values = nullptr, uint32_t* links = nullptr, const DeviceTableView& table = {},
                       uint32_t plies = 0);

// The counts of one window of the frontier added to their parents: values[b] are the counts of the boards
// b < count, parents[b] their parents (the children of a parent lie together, parents rising; null: each
// board is its own), and prefix[b] the exclusive prefix sums of the values (launchExclusiveScan). The last
// board of each parent's run adds the run's sum to sums[parent], so that no two threads write one sum and
// a parent whose children cross into the next window adds up.
void launchParentSums(const uint32_t* values, const uint32_t* prefix, const uint32_t* parents, uint32_t count,
                      uint64_t* sums);

// The leaves of a level's boards b < count from the level below: a board with children (counts[b] > 0, the
// first at offsets[b]) gets the sum of their childValues (a child with a link taking the value of the child
// it links to), or keeps values[b] when childValues is null (its children were summed into it already).
// With a table, each such board's value is stored in it under `plies`. A board without children keeps its
// value: none, or the table's.
void launchLevelSums(const HexaBitBoardPosition* boards, const uint32_t* counts, const uint32_t* offsets,
                     uint32_t count, const uint64_t* childValues, const uint32_t* childLinks, uint64_t* values,
                     const DeviceTableView& table, uint32_t plies);

// What a window's counts add to the walk's checks: totals[0] += the route's partials[0..slots),
// totals[1] += *boardSum (the sum of the boards' own counts). The two must end equal.
void launchWindowTotals(const uint64_t* partials, uint32_t slots, const uint32_t* boardSum, uint64_t* totals);

}  // namespace varnhold
