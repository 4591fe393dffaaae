#pragma once
// Device copies of the old exact-perft tables, written once by InitOldPerftTables and only read by
// kernels afterwards.

#include <cstdint>

#include "gpu/runtime.h"
#include "oldperft/old_perft_tables.h"

namespace varnhold {

extern __device__ uint64_t gBetween[64][64];
extern __device__ uint64_t gLine[64][64];
extern __device__ uint64_t gRookAttacks[64];
extern __device__ uint64_t gBishopAttacks[64];
extern __device__ uint64_t gKnightAttacks[64];
extern __device__ uint64_t gKingAttacks[64];
extern __device__ uint64_t gRookAttacksMasked[64];
extern __device__ uint64_t gBishopAttacksMasked[64];
extern __device__ FancyMagicEntry g_rook_magics_fancy[64];
extern __device__ FancyMagicEntry g_bishop_magics_fancy[64];
extern __device__ uint64_t g_fancy_magic_lookup_table[FANCY_MAGIC_LOOKUP_SLOTS];

}  // namespace varnhold
