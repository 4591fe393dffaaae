#pragma once
// The one check every kernel test makes: a route's launch gives each board its expected value in first
// and iters times their sum as the signal.

#include <cstdint>
#include <string>
#include <vector>

#include "support/kernel_run.h"

namespace varnhold::testing {

// Expects out.first to equal expected board by board (the first differing board is reported with `what`)
// and out.signal to be iters times the sum of expected.
void expectBoardByBoard(const KernelOutputs& out, const std::vector<uint32_t>& expected, uint32_t iters,
                        const std::string& what);

// The same against the host move generator's legal move counts of the boards.
void expectHostCounts(const KernelOutputs& out, const std::vector<Position>& boards, uint32_t iters,
                      const std::string& what);

// A test-name-safe form of a label: letters and digits kept, everything else an underscore.
std::string testName(const std::string& label);

}  // namespace varnhold::testing
