#pragma once
// Test helpers for the device steps of the perft tool's tree walk.

#include <cstdint>
#include <vector>

#include "gpu/upload.h"
#include "kernels/frontier.h"
#include "positions/hexa_board.h"

namespace varnhold::testing {

template <typename T>
std::vector<T> download(const T* device, size_t count) {
    std::vector<T> host(count);
    if (count > 0) checkCuda(cudaMemcpy(host.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost), "download");
    return host;
}

// Where the children of parents with the given child counts go: each parent's first slot (uploaded), the
// number of children, and the codes and parents of all of them written on the device.
struct ChildSlots {
    std::vector<uint32_t> counts;
    std::vector<uint32_t> offsets;
    const uint32_t* deviceCounts = nullptr;
    const uint32_t* deviceOffsets = nullptr;
    uint16_t* deviceCodes = nullptr;
    uint32_t* deviceParents = nullptr;  // of each child
    uint32_t children = 0;

    // The source of the children of the parents.
    FrontierSource source(const HexaBitBoardPosition* parents) const {
        return {parents, deviceCodes, deviceParents, children};
    }
};
ChildSlots childSlots(std::vector<uint32_t> counts, const HexaBitBoardPosition* parents, int side,
                      DeviceBuffers& buffers);

// The host generator's legal move count of every board.
std::vector<uint32_t> hostChildCounts(const std::vector<HexaBitBoardPosition>& boards);

}  // namespace varnhold::testing
