#pragma once
// Launch dispatcher of the cooperative legal counters of the nsym representation.

#include <cstdint>

#include "encodings/variant_kinds.h"
#include "kernels/launch_shape.h"
#include "nsym/nsym_encoding.h"

namespace varnhold {

// Whether the mode is one of the cooperative counters (legalw, legalwd, legalwh, legalwf).
constexpr bool isWarpLegalMode(WorkMode mode) {
    return mode >= ModeLegalw && mode <= ModeLegalwf;
}

// Launches the counter of a cooperative mode with `lanes` lanes per board (1 to 32, a power of two; from
// 2 for legalwf) over the full corpus; side selects the kernel instance. Any other mode launches nothing.
void launchNsymWarpVariant(WorkMode mode, int side, uint32_t lanes, const NibbleSymbolSoaDevice& boards,
                           const LaunchShape& shape, uint32_t* first, uint64_t* partials);

}  // namespace varnhold
