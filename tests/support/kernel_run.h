#pragma once
// Test helpers that launch variant kernels directly and read back what the runner would.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/launch_outputs.h"
#include "positions/position.h"

namespace varnhold::testing {

using KernelOutputs = LaunchOutputs;

// The race check build (-DVARNHOLD_TSAN=ON) runs device code tens of times slower than the others, so
// its longest tests count less: a smaller corpus, fewer sources, a shallower perft. Every kernel path
// they take still runs (a race does not depend on how many boards a kernel counts), and the other builds
// count the full amount.
constexpr uint32_t sizedForRaceCheck(uint32_t full, uint32_t underRaceCheck) {
    return VARNHOLD_TSAN ? underRaceCheck : full;
}

// The runner's single untimed launch: fresh cleared outputs, launch(first, partials), read back.
inline KernelOutputs runKernel(uint32_t boards, const Launcher& launch) {
    return launchOnce(boards, launch);
}

// The host move generator's legal move count of every position.
std::vector<uint32_t> hostLegalCounts(const std::vector<Position>& positions);

// Every position reached from fen after exactly `plies` plies, in move-list order.
std::vector<Position> positionsAtDepth(const std::string& fen, int plies);

// Calls visit(boards, label) for a walk corpus of each kind ("walk", "walk-nostate", "walk-easy") of
// `boards` positions from each fen, every corpus with a seed of its own; label names kind and fen.
void forEachWalkCorpus(const std::vector<const char*>& fens, uint32_t boards,
                       const std::function<void(const std::vector<Position>&, const std::string&)>& visit);

// Perft of fen at depth (>= 1) with the last ply counted by `countLeaves`, which returns the total legal
// move count of the positions at depth - 1.
uint64_t gpuPerft(const std::string& fen, int depth,
                  const std::function<uint64_t(const std::vector<Position>&)>& countLeaves);

}  // namespace varnhold::testing
