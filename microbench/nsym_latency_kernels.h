#pragma once
// Launches of the symbol-board latency kernels: `blocks` blocks of `threads` threads, no dynamic shared
// memory, the default stream. Sample (or group) ids at or above `samples` store nothing. Errors are left
// for cudaGetLastError.

#include <cstdint>

#include "nsym/nsym_encoding.h"

namespace varnhold {

// The routes of the full-legal latency table, by kind.
enum NsymCostKind : uint32_t {
    NsymCostGeneric = 1,
    NsymCostTarget = 2,
    NsymCostExact = 3,
    NsymCostEasy = 4,
    NsymCostEasyFill = 5,
    NsymCostEasyFillBreak = 6,
    NsymCostState = 7,
    NsymCostDecode = 8,
    NsymCostPawns = 9,
    NsymCostKnights = 10,
    NsymCostSliders = 11,
    NsymCostKingTargets = 12,
    NsymCostNostateTarget = 13,
    NsymCostNostateProof = 14,
};

// The kind's printed name, "unknown" for any other value.
const char* nsymCostKindName(uint32_t kind);

// One thread per sample; a kind outside 1..14 throws std::invalid_argument and launches nothing.
void launchNsymCost(uint32_t kind, int sideToMove, uint32_t blocks, uint32_t threads, const NibbleSymbolSoaDevice& view,
                    uint32_t mask, uint32_t reps, uint32_t samples, uint64_t* cycles, uint32_t* signals);

// One lane group per sample: lanes 2, 4, 8 or 16, else 32. The flags pick the split: flag1 the family
// split (scalar header and danger), else flag2 and flag3 the square split with scalar header and danger,
// else the square split with both spread over the lanes. Built for the shapes of the laboratory's table
// (32 lanes with each split, 16 lanes with the spread one); any other shape throws std::invalid_argument
// and launches nothing.
void launchNsymWarpCost(uint32_t lanes, bool flag1, bool flag2, bool flag3, int sideToMove, uint32_t blocks,
                        uint32_t threads, const NibbleSymbolSoaDevice& view, uint32_t mask, uint32_t reps,
                        uint32_t samples, uint64_t* cycles, uint32_t* signals);

}  // namespace varnhold
