#pragma once
// The launcher of each variant: which dispatcher it calls and what it hands it.

#include <cstdint>

#include "app/catalogue.h"
#include "app/options.h"
#include "app/runner.h"
#include "encodings/square_bytes.h"
#include "nsym/buckets.h"
#include "oldperft/hexa_board.h"
#include "positions/position.h"

namespace varnhold {

// Everything of a run that the dispatchers read at launch time; owned by the driver.
struct DeviceCorpus {
    Position firstPosition{};
    bool repeatTarget = false;
    SquareByteBuffers squareBytes;
    BucketIndexDevice bucketIndices;
    NsymBucketDevice nsym;
    const HexaBitBoardPosition* oldHexa = nullptr;
    OldHexaSoaDevice oldSoa{};
};

// A launcher for the variant over `blocks` blocks. Representations whose kernels this build does not
// have get a launcher that launches nothing, so their variants report signal 0.
Launcher makeLauncher(const Variant& variant, const Options& options, uint32_t blocks, const DeviceCorpus& corpus);

}  // namespace varnhold
