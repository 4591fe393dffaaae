#include "kernels/frontier_write.cuh"

namespace varnhold {
namespace {

constexpr uint32_t TREE_STEP_THREADS = 256;

struct HexaStore {
    HexaBitBoardPosition* boards;
    __device__ __forceinline__ void operator()(uint32_t slot, const HexaBitBoardPosition& board) const {
        boards[slot] = board;
    }
};

}  // namespace

LaunchShape treeStepShape(uint32_t items) {
    return {gridBlocks(1, items, 1, TREE_STEP_THREADS), TREE_STEP_THREADS, items, 1};
}

void launchHexaFrontier(const FrontierSource& source, HexaBitBoardPosition* boards) {
    launchFrontierWrite(source, HexaStore{boards});
}

}  // namespace varnhold
