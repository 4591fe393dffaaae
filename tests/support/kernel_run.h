#pragma once
// Test helpers that launch variant kernels directly and read back what the runner would.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "positions/position.h"

namespace varnhold::testing {

struct KernelOutputs {
    std::vector<uint32_t> first;  // every board's first-pass value
    uint64_t signal = 0;          // the sum of all partials
};

// Clears fresh first (boards entries) and partials buffers, calls launch(first, partials), waits and
// reads them back. Raises on a runtime failure.
KernelOutputs runKernel(uint32_t boards, const std::function<void(uint32_t*, uint64_t*)>& launch);

// The host move generator's legal move count of every position.
std::vector<uint32_t> hostLegalCounts(const std::vector<Position>& positions);

// Every position reached from fen after exactly `plies` plies, in move-list order.
std::vector<Position> positionsAtDepth(const std::string& fen, int plies);

// Perft of fen at depth (>= 1) with the last ply counted by `countLeaves`, which returns the total legal
// move count of the positions at depth - 1.
uint64_t gpuPerft(const std::string& fen, int depth,
                  const std::function<uint64_t(const std::vector<Position>&)>& countLeaves);

}  // namespace varnhold::testing
