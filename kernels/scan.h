#pragma once
// Exclusive prefix sums on the device, queued on a stream with no wait on the host: the device works out
// where every parent's children go, and the host learns the total only when it reads it back.

#include <cstdint>

#include "gpu/runtime.h"
#include "kernels/launch_shape.h"

namespace varnhold {

// The tiles of a scan: a block of SCAN_THREADS threads scans a tile of SCAN_THREADS runs of at least
// SCAN_RUN values, and there are at most SCAN_TILES tiles (one block scans their sums, a few a thread);
// past SCAN_TILES full tiles the runs grow. On the host backend runs are longer and tiles fewer, since
// every barrier of a block there is a switch of every thread's fiber.
inline constexpr uint32_t SCAN_THREADS = 256;
inline constexpr uint32_t SCAN_RUN = VARNHOLD_HOST_BACKEND ? 256 : 16;
inline constexpr uint32_t SCAN_TILES = VARNHOLD_HOST_BACKEND ? 64 : 1024;

// The block sums a scan of `count` values needs room for (scanScratchCount(count) elements).
uint32_t scanScratchCount(uint32_t count);

// out[i] = values[0] + ... + values[i - 1] for i < count, and *total = the sum of all `count` values
// (when total is not null), modulo 2^32 or 2^64; a live count is read on the device, its scratch being
// that of its bound. out may be values itself. scratch holds
// scanScratchCount(count) block sums. Three launches on `stream` (a reduce of each tile, a scan of the
// tiles' sums, a scan of each tile from its offset); for a bound of 0 only the second, which writes the total 0.
void launchExclusiveScan(const uint32_t* values, uint32_t* out, LiveCount count, uint64_t* scratch, uint32_t* total,
                         cudaStream_t stream = nullptr);
void launchExclusiveScan(const uint64_t* values, uint64_t* out, LiveCount count, uint64_t* scratch, uint64_t* total,
                         cudaStream_t stream = nullptr);

}  // namespace varnhold
