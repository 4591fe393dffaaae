#include "gpu/launch.cuh"
#include "kernels/block_scan.cuh"
#include "kernels/launch_shape.h"
#include "kernels/scan.h"

namespace varnhold {
namespace {

// The tiles of a scan: as many blocks as runs of SCAN_RUN fill, at most SCAN_TILES, each thread a run of
// `run` values.
struct ScanTiles {
    uint32_t tiles;
    uint32_t run;
};

ScanTiles scanTiles(uint32_t count) {
    const uint64_t perTile = uint64_t{SCAN_THREADS} * SCAN_RUN;
    uint64_t tiles = (count + perTile - 1) / perTile;
    if (tiles > SCAN_TILES) tiles = SCAN_TILES;
    if (tiles == 0) tiles = 1;
    const uint64_t threads = tiles * SCAN_THREADS;
    return {static_cast<uint32_t>(tiles), static_cast<uint32_t>((count + threads - 1) / threads)};
}

// The values of thread t of tile b: [begin, end) of the tile's run.
__device__ __forceinline__ void runOf(LiveCount values, uint32_t run, uint32_t& begin, uint32_t& end) {
    const uint32_t count = values.get();
    const uint64_t first = (static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x) * run;
    begin = first < count ? static_cast<uint32_t>(first) : count;
    end = first + run < count ? static_cast<uint32_t>(first + run) : count;
}

// tileSums[b] = the sum of tile b's values.
template <typename T>
__global__ void ScanReduceKernel(const T* values, LiveCount count, uint32_t run, uint64_t* tileSums) {
    uint32_t begin = 0, end = 0;
    runOf(count, run, begin, end);
    uint64_t sum = 0;
    for (uint32_t i = begin; i < end; ++i) sum += values[i];
    uint64_t tileSum = 0;
    blockExclusiveScan(sum, &tileSum);
    if (threadIdx.x == 0) tileSums[blockIdx.x] = tileSum;
}

// One block: the tiles' sums become their exclusive offsets, and *total the sum of all.
template <typename T>
__global__ void ScanTileSumsKernel(uint64_t* tileSums, uint32_t tiles, T* total) {
    const uint32_t run = (tiles + blockDim.x - 1) / blockDim.x;
    const uint32_t begin = threadIdx.x * run < tiles ? threadIdx.x * run : tiles;
    const uint32_t end = begin + run < tiles ? begin + run : tiles;
    uint64_t sum = 0;
    for (uint32_t i = begin; i < end; ++i) sum += tileSums[i];
    uint64_t all = 0;
    uint64_t offset = blockExclusiveScan(sum, &all);
    for (uint32_t i = begin; i < end; ++i) {
        const uint64_t value = tileSums[i];
        tileSums[i] = offset;
        offset += value;
    }
    if (threadIdx.x == 0 && total != nullptr) *total = static_cast<T>(all);
}

// out[i] for the values of each tile, from the tile's offset; a thread reads each value before it writes
// its place, so out may be values.
template <typename T>
__global__ void ScanTilesKernel(const T* values, T* out, LiveCount count, uint32_t run, const uint64_t* tileOffsets) {
    uint32_t begin = 0, end = 0;
    runOf(count, run, begin, end);
    uint64_t sum = 0;
    for (uint32_t i = begin; i < end; ++i) sum += values[i];
    uint64_t tileSum = 0;
    uint64_t offset = tileOffsets[blockIdx.x] + blockExclusiveScan(sum, &tileSum);
    for (uint32_t i = begin; i < end; ++i) {
        const T value = values[i];
        out[i] = static_cast<T>(offset);
        offset += value;
    }
}

template <typename T>
void scan(const T* values, T* out, LiveCount count, uint64_t* scratch, T* total, cudaStream_t stream) {
    const size_t shared = blockScanSharedBytes(SCAN_THREADS);
    // With no values the tile sums' scan alone runs, over no tiles, and writes the total 0. A live count
    // is scanned in the tiles of its bound, those past the count adding nothing.
    const ScanTiles tiles = count.most == 0 ? ScanTiles{0, 0} : scanTiles(count.most);
    if (count.most != 0) {
        launchKernel(ScanReduceKernel<T>, dim3(tiles.tiles), dim3(SCAN_THREADS), shared, stream, values, count,
                     tiles.run, scratch);
    }
    launchKernel(ScanTileSumsKernel<T>, dim3(1), dim3(SCAN_THREADS), shared, stream, scratch, tiles.tiles, total);
    if (count.most != 0) {
        launchKernel(ScanTilesKernel<T>, dim3(tiles.tiles), dim3(SCAN_THREADS), shared, stream, values, out, count,
                     tiles.run, static_cast<const uint64_t*>(scratch));
    }
}

}  // namespace

uint32_t scanScratchCount(uint32_t count) {
    return scanTiles(count).tiles;
}

void launchExclusiveScan(const uint32_t* values, uint32_t* out, LiveCount count, uint64_t* scratch, uint32_t* total,
                         cudaStream_t stream) {
    scan(values, out, count, scratch, total, stream);
}

void launchExclusiveScan(const uint64_t* values, uint64_t* out, LiveCount count, uint64_t* scratch, uint64_t* total,
                         cudaStream_t stream) {
    scan(values, out, count, scratch, total, stream);
}

}  // namespace varnhold
