#pragma once
// Launches of the piece-cost laboratory's kernels: grid blocks of `block` threads, no dynamic shared
// memory, the default stream. mask is the sample count minus 1 (a power of two minus 1); threads with an
// id above it store nothing. Errors are left for cudaGetLastError.

#include <cstdint>

#include "microbench/legal_board.h"

namespace varnhold {

// The fast routes, which build the check and pin state inside the timed loop. danger may be null.
void launchPieceCost(uint32_t kind, uint32_t grid, uint32_t block, const LegalBoard* boards, uint32_t mask,
                     uint32_t reps, const uint64_t* danger, uint64_t* cycles, uint32_t* signals);

// Builds each board's check and pin state and own king square (NO_KING_SQUARE without a king), untimed.
void launchPrepLegalState(uint32_t grid, uint32_t block, const LegalBoard* boards, uint32_t mask,
                          LegalMaskState* states, uint32_t* kingSquares);

// The raw routes, which read the state launchPrepLegalState built.
void launchPieceRawCost(uint32_t kind, uint32_t grid, uint32_t block, const LegalBoard* boards,
                        const LegalMaskState* states, const uint32_t* kingSquares, uint32_t mask, uint32_t reps,
                        const uint64_t* danger, uint64_t* cycles, uint32_t* signals);

}  // namespace varnhold
