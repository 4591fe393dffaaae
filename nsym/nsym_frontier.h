#pragma once
// The nsym planes of the perft tool's last ply, written on the device straight from six-bitboard records.

#include <cstdint>

#include "kernels/frontier.h"

namespace varnhold {

// Room for the planes of `capacity` boards, entry b of each array being board b.
struct NsymFrontierPlanes {
    uint64_t* bit0;
    uint64_t* bit1;
    uint64_t* bit2;
    uint64_t* bit3;
    uint8_t* stm;
};

// Writes the source's boards into the planes (the symbols packNsymCorpus gives the same positions).
void launchNsymFrontier(const FrontierSource& source, const NsymFrontierPlanes& planes);

}  // namespace varnhold
