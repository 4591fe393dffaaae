#pragma once
// Test helpers that launch variant kernels directly and read back what the runner would.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/runner.h"
#include "positions/position.h"

namespace varnhold::testing {

using KernelOutputs = LaunchOutputs;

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
