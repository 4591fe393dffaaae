#include "support/tree_run.h"

#include <numeric>

#include "kernels/frontier.h"

namespace varnhold::testing {

ChildSlots childSlots(int side, const HexaBitBoardPosition* parents, uint32_t count, DeviceBuffers& buffers) {
    ChildSlots slots;
    uint32_t* counts = buffers.allocate<uint32_t>(count, "counts");
    launchChildCounts(side, parents, count, counts);
    slots.counts = download(counts, count);
    slots.offsets.resize(count);
    std::exclusive_scan(slots.counts.begin(), slots.counts.end(), slots.offsets.begin(), 0u);
    slots.children = count == 0 ? 0 : slots.offsets.back() + slots.counts.back();
    slots.deviceOffsets = buffers.upload(slots.offsets, "offsets");
    return slots;
}

}  // namespace varnhold::testing
