#pragma once
// The structure-of-arrays form of the six-bitboard record (oldsoa): one lane per set.

#include <cstdint>
#include <vector>

#include "gpu/upload.h"
#include "positions/hexa_board.h"

namespace varnhold {

// Structure-of-arrays form of a record array on the device: entry b of each lane is field of board b.
struct OldHexaSoaDevice {
    const uint64_t* white;
    const uint64_t* pawns;
    const uint64_t* knights;
    const uint64_t* bishopQueens;
    const uint64_t* rookQueens;
    const uint64_t* kings;
};

// The six lanes of OldHexaSoaDevice on the host, entry b of each being board b.
struct OldHexaSoaLanes {
    std::vector<uint64_t> white, pawns, knights, bishopQueens, rookQueens, kings;
};

OldHexaSoaLanes packOldHexaSoa(const std::vector<HexaBitBoardPosition>& boards);

// Uploads the lanes under "oldsoa white" ... "oldsoa kings"; empty lanes give null pointers.
OldHexaSoaDevice uploadOldHexaSoa(const OldHexaSoaLanes& lanes, DeviceBuffers& buffers);

}  // namespace varnhold
