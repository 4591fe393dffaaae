#pragma once
// Launch dispatcher of the nsym representation for the full-corpus routes.

#include <cstdint>

#include "kernels/launch_shape.h"
#include "kernels/variant_kinds.h"
#include "nsym/nsym_encoding.h"

namespace varnhold {

// Modes legal, legals, legalg, legalx, legalt, legalh and legalc over the full corpus (legalc: the
// targeted counter when repeatTarget, else the exact one); side selects the kernel instance. Any other
// mode launches the generic kernel, which counts 0 for it.
void launchNsymVariant(WorkMode mode, int side, bool repeatTarget, const NibbleSymbolSoaDevice& boards,
                       const LaunchShape& shape, uint32_t* first, uint64_t* partials);

// The exact counter over a bucket buffer and its index list (first written at the boards' own indices).
void launchNsymExactMapped(int side, const NibbleSymbolSoaDevice& bucket, const uint32_t* indices, uint32_t count,
                           const LaunchShape& shape, uint32_t* first, uint64_t* partials);

}  // namespace varnhold
