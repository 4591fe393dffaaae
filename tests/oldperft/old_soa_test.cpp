// The old counter's structure-of-arrays record: one lane per field on the device, none for no boards, and
// a failed allocation named by its lane.

#include "oldperft/old_soa.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/upload.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"

namespace varnhold {
namespace {

TEST(HexaBoard, StructureOfArraysLanes) {
    // Two different boards, so that a lane with its entries swapped or repeated does not pass.
    const std::vector<HexaBitBoardPosition> boards = {
        hexaFromPosition(parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1")),
        hexaFromPosition(parseFen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1"))};
    const OldHexaSoaLanes lanes = packOldHexaSoa(boards);
    DeviceBuffers buffers;
    const OldHexaSoaDevice device = uploadOldHexaSoa(lanes, buffers);
    // The order matters: entry i is compared with the i-th 64-bit word of the board record, so it
    // must follow the record's own field order.
    const uint64_t* const lanePointers[6] = {device.white,        device.pawns,      device.knights,
                                             device.bishopQueens, device.rookQueens, device.kings};
    for (int field = 0; field < 6; ++field) {
        uint64_t copied[2];
        ASSERT_EQ(cudaMemcpy(copied, lanePointers[field], sizeof copied, cudaMemcpyDeviceToHost), cudaSuccess);
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(copied[b], reinterpret_cast<const uint64_t*>(&boards[b])[field]) << field << " " << b;
        }
    }
    // No boards means no allocation, so the lane pointers stay null.
    const OldHexaSoaDevice empty = uploadOldHexaSoa(packOldHexaSoa({}), buffers);
    EXPECT_EQ(empty.white, nullptr);
    EXPECT_EQ(empty.kings, nullptr);

    // Fails the fourth allocation from here. White, pawns and knights succeed, and bishopQueens is
    // the lane the error must name.
    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 4, cudaErrorMemoryAllocation);
    try {
        uploadOldHexaSoa(lanes, buffers);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "oldsoa bishopQueens: out of memory");
    }
    // Removes the injected fault, then reads the runtime's last error, which also resets it, so
    // neither reaches a later test in this process.
    hostgpu::clearFaults();
    cudaGetLastError();
}

}  // namespace
}  // namespace varnhold
