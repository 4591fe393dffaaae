// The nsym frontier: the planes the expansion writes equal what packNsymCorpus packs for the same
// positions, for the reachable positions' children (castling symbols lost and kept, en-passant pawns made
// by double steps) and for the positions themselves.

#include "nsym/nsym_frontier.h"

#include <gtest/gtest.h>

#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
#include "nsym/nsym_encoding.h"
#include "positions/chess_tables.h"
#include "positions/hexa_board.h"
#include "positions/movegen.h"
#include "support/reachable.h"
#include "support/tree_run.h"

namespace varnhold {
namespace {

struct Written {
    std::vector<HexaBitBoardPosition> records;
    NsymHostPlanes planes;
};

// The source's boards written as records and as planes.
Written writeBoth(const FrontierSource& source, uint32_t slots, DeviceBuffers& buffers) {
    HexaBitBoardPosition* records = buffers.allocate<HexaBitBoardPosition>(slots, "records");
    NsymFrontierPlanes planes{buffers.allocate<uint64_t>(slots, "bit0"), buffers.allocate<uint64_t>(slots, "bit1"),
                              buffers.allocate<uint64_t>(slots, "bit2"), buffers.allocate<uint64_t>(slots, "bit3"),
                              buffers.allocate<uint8_t>(slots, "stm")};
    launchHexaFrontier(source, records);
    launchNsymFrontier(source, planes);
    checkCuda(cudaDeviceSynchronize(), "write");
    Written w;
    w.records = testing::download(records, slots);
    w.planes.bit0 = testing::download(planes.bit0, slots);
    w.planes.bit1 = testing::download(planes.bit1, slots);
    w.planes.bit2 = testing::download(planes.bit2, slots);
    w.planes.bit3 = testing::download(planes.bit3, slots);
    w.planes.stm = testing::download(planes.stm, slots);
    return w;
}

void expectPackedPlanes(const Written& w, const std::string& what) {
    std::vector<Position> positions;
    for (const HexaBitBoardPosition& record : w.records) positions.push_back(positionFromHexa(record));
    const NsymHostPlanes packed = packNsymCorpus(positions);
    for (size_t b = 0; b < positions.size(); ++b) {
        ASSERT_EQ(w.planes.bit0[b], packed.bit0[b]) << what << " board " << b;
        ASSERT_EQ(w.planes.bit1[b], packed.bit1[b]) << what << " board " << b;
        ASSERT_EQ(w.planes.bit2[b], packed.bit2[b]) << what << " board " << b;
        ASSERT_EQ(w.planes.bit3[b], packed.bit3[b]) << what << " board " << b;
        ASSERT_EQ(w.planes.stm[b], packed.stm[b]) << what << " board " << b;
    }
}

TEST(NsymFrontier, PlanesAreThePackedPlanesOfTheSamePositions) {
    loadGeometryTables();
    InitOldPerftTables();
    const std::vector<Position> reachable = testing::readReachablePositions();
    ASSERT_GT(reachable.size(), 2000u) << "missing test data";
    for (int side : {0, 1}) {
        std::vector<HexaBitBoardPosition> parents;
        for (const Position& p : reachable) {
            if (p.sideToMove == side) parents.push_back(hexaFromPosition(p));
        }
        const uint32_t n = static_cast<uint32_t>(parents.size());
        DeviceBuffers buffers;
        const HexaBitBoardPosition* deviceParents = buffers.upload(parents, "parents");

        expectPackedPlanes(writeBoth({deviceParents, nullptr, nullptr, n}, n, buffers), "parents");

        const testing::ChildSlots slots =
            testing::childSlots(testing::hostChildCounts(parents), deviceParents, side, buffers);
        expectPackedPlanes(writeBoth(slots.source(deviceParents), slots.children, buffers), "children");
    }
}

}  // namespace
}  // namespace varnhold
