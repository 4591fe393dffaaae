#pragma once
// A frontier of a move tree walked a ply at a time: the children of a level of six-bitboard records (or
// the records themselves) written, slot by slot, into the layout a family's counter reads. A child takes a
// thread of its own: each parent first writes its moves as codes at its children's places, with its own
// number beside each, and each child's thread then plays its code on its parent.

#include <cstdint>

#include "gpu/runtime.h"
#include "kernels/launch_shape.h"
#include "positions/hexa_board.h"

namespace varnhold {

// Boards to write, one slot each: with codes, slot s holds the child made by playing codes[s] on parent
// slotParents[s] (launchChildCodes writes both); without, slot s holds parent s itself.
struct FrontierSource {
    const HexaBitBoardPosition* parents = nullptr;
    const uint16_t* codes = nullptr;
    const uint32_t* slotParents = nullptr;
    LiveCount slots;
};

// The grid of a tree step over `items` independent items (parents, children or boards): a thread an item
// on a GPU, a run of them a thread on the host backend.
LaunchShape treeStepShape(uint32_t items);

// For the children c of the parents with first <= c < first + window (parent p's counts[p] children from
// offsets[p] on, in the generator's order): codes[c - first] = the child's move code and
// slotParents[c - first] = its parent. Each parent writes its children that fall in the window; a parent
// with a count of 0 (its moves not to be walked) writes none.
void launchChildCodes(int side, const HexaBitBoardPosition* parents, LiveCount parentCount, const uint32_t* counts,
                      const uint32_t* offsets, uint32_t first, LiveCount window, uint16_t* codes,
                      uint32_t* slotParents);

// Writes the source's boards as six-bitboard records to boards[slot].
void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards);

}  // namespace varnhold
