#pragma once
// Launch dispatcher of the nsym representation for the full-corpus routes.

#include <cstdint>

#include "encodings/variant_kinds.h"
#include "kernels/launch_shape.h"
#include "nsym/nsym_encoding.h"

namespace varnhold {

// Modes legal, legals, legalg, legalx, legalt, legalh and legalc over the full corpus (legalc: the
// targeted counter when repeatTarget, else the exact one), each with a kernel instance of its own; side
// selects the instance where the kernel is a template on the side to move. Any other mode launches
// nothing, so its count stays 0.
void launchNsymVariant(WorkMode mode, int side, bool repeatTarget, const NibbleSymbolSoaDevice& boards,
                       const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// The exact counter over a bucket buffer and its index list (first written at the boards' own indices).
void launchNsymExactMapped(int side, const NibbleSymbolSoaDevice& bucket, const uint32_t* indices, uint32_t count,
                           const LaunchShape& shape, uint32_t* first, uint64_t* partials);

}  // namespace varnhold
