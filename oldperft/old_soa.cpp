/*
 * Splits an array of board records into six host lanes, one per field, and uploads them one by
 * one. Packing comes first; the device view then holds pointers into memory obtained through the
 * DeviceBuffers.
 */
#include "oldperft/old_soa.h"

namespace varnhold {

OldHexaSoaLanes packOldHexaSoa(const std::vector<HexaBitBoardPosition>& boards) {
    OldHexaSoaLanes lanes;
    for (std::vector<uint64_t>* lane :
         {&lanes.white, &lanes.pawns, &lanes.knights, &lanes.bishopQueens, &lanes.rookQueens, &lanes.kings}) {
        lane->reserve(boards.size());
    }
    // Each board appends one word to every lane, so all six stay equally long and index b means
    // the same board in each.
    for (const HexaBitBoardPosition& b : boards) {
        lanes.white.push_back(b.white);
        lanes.pawns.push_back(b.pawns);
        lanes.knights.push_back(b.knights);
        lanes.bishopQueens.push_back(b.bishopQueens);
        lanes.rookQueens.push_back(b.rookQueens);
        lanes.kings.push_back(b.kings);
    }
    return lanes;
}

OldHexaSoaDevice uploadOldHexaSoa(const OldHexaSoaLanes& lanes, DeviceBuffers& buffers) {
    OldHexaSoaDevice device{};
    // Each pointer must come from the lane of its own name; all have one type, so the compiler
    // would not notice a swap.
    device.white = buffers.upload(lanes.white, "oldsoa white");
    device.pawns = buffers.upload(lanes.pawns, "oldsoa pawns");
    device.knights = buffers.upload(lanes.knights, "oldsoa knights");
    device.bishopQueens = buffers.upload(lanes.bishopQueens, "oldsoa bishopQueens");
    device.rookQueens = buffers.upload(lanes.rookQueens, "oldsoa rookQueens");
    device.kings = buffers.upload(lanes.kings, "oldsoa kings");
    return device;
}

}  // namespace varnhold
