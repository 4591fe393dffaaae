#pragma once
// A frontier of a move tree walked a ply at a time: the children of a level of six-bitboard records (or
// the records themselves) written, slot by slot, into the layout a family's counter reads, each board
// with the number of its task (the subtree under one board of the walk's first level).

#include <cstdint>

#include "gpu/runtime.h"
#include "kernels/launch_shape.h"
#include "positions/hexa_board.h"

namespace varnhold {

// Boards to write, one slot each: parent p's children, in the generator's order, to the slots from
// offsets[p] on, or parent p itself to slot p when offsets is null. Each slot's task is its parent's.
struct FrontierSource {
    const HexaBitBoardPosition* parents = nullptr;
    const uint32_t* parentTasks = nullptr;
    const uint32_t* offsets = nullptr;
    uint32_t parentCount = 0;
    int side = 0;               // the parents' side to move
    uint32_t* tasks = nullptr;  // written: the task of every slot
};

// The grid of the steps that take one parent (or one run of boards) per thread.
LaunchShape treeStepShape(uint32_t items);

// Writes the source's boards as six-bitboard records to boards[slot].
void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards);

}  // namespace varnhold
