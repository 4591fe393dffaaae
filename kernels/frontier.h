#pragma once
// A frontier of a move tree walked a ply at a time: the children of a level of six-bitboard records (or
// the records themselves) written, slot by slot, into the layout a family's counter reads, each board
// with the number of its task (the subtree under one board of the walk's first level). A child takes a
// thread of its own: its parent's moves are written as codes first, and each slot finds its parent by
// the offsets and plays its code.

#include <cstdint>

#include "gpu/runtime.h"
#include "kernels/launch_shape.h"
#include "positions/hexa_board.h"

namespace varnhold {

// Boards to write, one slot each. With offsets, slot s holds child number first + s of the parents'
// children in order (parent p's from offsets[p] on), made by playing codes[s] (launchChildCodes) on its
// parent; without, slot s holds parent s itself. Each slot's task is its parent's.
struct FrontierSource {
    const HexaBitBoardPosition* parents = nullptr;
    const uint32_t* parentTasks = nullptr;
    LiveCount parentCount;
    int side = 0;                       // the parents' side to move
    uint32_t* tasks = nullptr;          // written: the task of every slot
    const uint32_t* offsets = nullptr;  // exclusive prefix sums of the parents' legal move counts
    const uint16_t* codes = nullptr;
    uint32_t first = 0;
    LiveCount slots;  // the slots written: a window of the children, or the parents
};

// The grid of the steps that take one parent, one child or one run of boards per thread.
LaunchShape treeStepShape(uint32_t items);

// codes[c - first] = the move code of child c of the parents, for first <= c < first + window: each
// parent writes its codes that fall in the window, in the generator's order.
void launchChildCodes(int side, const HexaBitBoardPosition* parents, LiveCount parentCount, const uint32_t* offsets,
                      uint32_t first, LiveCount window, uint16_t* codes);

// Writes the source's boards as six-bitboard records to boards[slot].
void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards);

}  // namespace varnhold
