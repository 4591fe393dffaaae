#pragma once
// The device steps of a move tree walked a ply at a time (the perft tool's): the legal move counts of a
// level of six-bitboard records, their children written to the next level or into the layout a counter
// reads, and the last ply's counts summed per task. A task is the subtree under one board of the walk's
// first level; every board carries the number of its task.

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

// counts[b] = the number of legal moves of boards[b], side `side` to move, for b < count.
void launchChildCounts(int side, const HexaBitBoardPosition* boards, uint32_t count, uint32_t* counts);

// Writes the source's boards as six-bitboard records to boards[slot].
void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards);

// Adds values[b] to sums[tasks[b]] for b < count (the boards of a task lie together), and writes the
// block sums of the values to partials, so that their total can be held against a counter's own.
void launchTaskSums(const uint32_t* values, const uint32_t* tasks, uint32_t count, unsigned long long* sums,
                    uint64_t* partials);

}  // namespace varnhold
