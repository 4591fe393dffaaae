#pragma once
#include <cstdint>

namespace varnhold {

// Largest grid a variant launches; partials holds five grids' worth of block sums, so that the
// launches of one run can write disjoint ranges.
constexpr uint32_t MAX_BLOCKS = 65535;
constexpr uint32_t PARTIAL_SLOTS = 5 * MAX_BLOCKS;

}  // namespace varnhold
