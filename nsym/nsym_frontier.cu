#include "kernels/frontier_write.cuh"
#include "nsym/nsym_decode.cuh"
#include "nsym/nsym_frontier.h"

namespace varnhold {
namespace {

struct NsymStore {
    NsymFrontierPlanes planes;
    __device__ __forceinline__ void operator()(uint32_t slot, const HexaBitBoardPosition& board) const {
        const NsymPlanes p = nsymFromHexa(board);
        planes.bit0[slot] = p.p0;
        planes.bit1[slot] = p.p1;
        planes.bit2[slot] = p.p2;
        planes.bit3[slot] = p.p3;
        planes.stm[slot] = static_cast<uint8_t>(board.pawns >> 63);
    }
};

}  // namespace

void launchNsymFrontier(const FrontierSource& source, const NsymFrontierPlanes& planes) {
    launchFrontierWrite(source, NsymStore{planes});
}

}  // namespace varnhold
