#include "support/tree_run.h"

#include <numeric>
#include <utility>

#include "positions/movegen.h"

namespace varnhold::testing {

ChildSlots childSlots(std::vector<uint32_t> counts, const HexaBitBoardPosition* parents, int side,
                      DeviceBuffers& buffers) {
    ChildSlots slots;
    slots.counts = std::move(counts);
    slots.offsets.resize(slots.counts.size());
    std::exclusive_scan(slots.counts.begin(), slots.counts.end(), slots.offsets.begin(), 0u);
    slots.children = slots.counts.empty() ? 0 : slots.offsets.back() + slots.counts.back();
    slots.deviceCounts = buffers.upload(slots.counts, "counts");
    slots.deviceOffsets = buffers.upload(slots.offsets, "offsets");
    slots.deviceCodes = buffers.allocate<uint16_t>(slots.children, "codes");
    slots.deviceParents = buffers.allocate<uint32_t>(slots.children, "child parents");
    const uint32_t n = static_cast<uint32_t>(slots.counts.size());
    launchChildCodes(side, parents, n, slots.deviceCounts, slots.deviceOffsets, 0, slots.children, slots.deviceCodes,
                     slots.deviceParents);
    return slots;
}

std::vector<uint32_t> hostChildCounts(const std::vector<HexaBitBoardPosition>& boards) {
    std::vector<uint32_t> counts;
    counts.reserve(boards.size());
    MoveList list;
    for (const HexaBitBoardPosition& board : boards) counts.push_back(generateLegalMoves(board, list));
    return counts;
}

}  // namespace varnhold::testing
