#pragma once
// Kernels and launch dispatchers of the old exact-perft counter on the six-bitboard record (oldbb) and
// its structure-of-arrays form (oldsoa). Every kernel's value for a board is its legal move count for
// side Side (0 white, 1 black), which the launch gives; bit 63 of the record is not read.

#include <cstdint>

#include "encodings/variant_kinds.h"
#include "gpu/runtime.h"
#include "kernels/launch_shape.h"
#include "oldperft/old_soa.h"
#include "positions/hexa_board.h"

namespace varnhold {

#if defined(__CUDACC__) || VARNHOLD_HOST_BACKEND
// One board per thread through runBoardItems; Generate also writes every move's code to a thread-local list.
template <int Side, bool Generate>
__global__ void OldHexaFixedKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters,
                                   uint32_t* first, uint64_t* partials);
// King safety by point tests where they are cheaper than the attack map.
template <int Side>
__global__ void OldHexaTargetFixedKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters,
                                         uint32_t* first, uint64_t* partials);
// The target form for castling boards with a boxed-in king, the fixed form for the rest.
template <int Side>
__global__ void OldHexaHybridFixedKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters,
                                         uint32_t* first, uint64_t* partials);
// One board per warp: the lanes share out the own pieces by square.
template <int Side>
__global__ void OldHexaWarpKernel(const HexaBitBoardPosition* records, uint32_t boards, uint32_t iters, uint32_t* first,
                                  uint64_t* partials);
// The fixed count over the boards of an index list, through runIndexedItems.
template <int Side>
__global__ void OldHexaIndexedKernel(const HexaBitBoardPosition* records, const uint32_t* indices, uint32_t count,
                                     uint32_t iters, uint32_t* first, uint64_t* partials);
// The fixed, target and hybrid forms reading the six sets from the lanes of the structure of arrays.
template <int Side, bool Generate>
__global__ void OldHexaSoaFixedKernel(OldHexaSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                      uint64_t* partials);
template <int Side>
__global__ void OldHexaSoaTargetFixedKernel(OldHexaSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                            uint64_t* partials);
template <int Side>
__global__ void OldHexaSoaHybridFixedKernel(OldHexaSoaDevice view, uint32_t boards, uint32_t iters, uint32_t* first,
                                            uint64_t* partials);
#endif

// Launches the record kernel of the mode for side (0 or 1): legalw the warp kernel; legalt, and legalc
// when repeatTarget, the target kernel; legalh the hybrid; legalg the generating fixed kernel; any other
// mode the counting fixed kernel. shape.blocks blocks of shape.threads threads on shape.stream.
void launchOldHexaVariant(WorkMode mode, int side, bool repeatTarget, const HexaBitBoardPosition* boards,
                          const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// Launches the structure-of-arrays kernel of the mode for side: legalt target, legalh hybrid, legalg the
// generating fixed kernel, any other mode the counting fixed kernel.
void launchOldSoaVariant(WorkMode mode, int side, const OldHexaSoaDevice& view, const LaunchShape& shape,
                         uint32_t* first, uint64_t* partials);

// Launches the indexed kernel for side over boards[indices[0..count)]; nothing when count is 0.
void launchOldHexaIndexed(int side, const HexaBitBoardPosition* boards, const uint32_t* indices, uint32_t count,
                          uint32_t iters, uint32_t threads, uint64_t blocks, cudaStream_t stream, uint32_t* first,
                          uint64_t* partials);

}  // namespace varnhold
