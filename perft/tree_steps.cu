#include "kernels/block_scan.cuh"
#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "kernels/frontier.h"
#include "perft/device_table.cuh"
#include "perft/tree_steps.h"
#include "positions/hexa_count.cuh"

namespace varnhold {
namespace {

// Adds a thread's hits to the table's count: one atomic a warp on a GPU, one a thread on the host backend,
// whose threads each take a run of boards. Every thread of the block calls it.
__device__ __forceinline__ void addHits(unsigned long long* hits, uint32_t mine) {
#if VARNHOLD_HOST_BACKEND
    if (mine != 0) atomicAdd(hits, static_cast<unsigned long long>(mine));
#else
    const uint64_t warp = laneGroupSum(mine, 32);
    if ((threadIdx.x & 31u) == 0 && warp != 0) atomicAdd(hits, static_cast<unsigned long long>(warp));
#endif
}

template <int Side>
__global__ void ChildCountKernel(const HexaBitBoardPosition* boards, LiveCount live, uint32_t* counts, uint64_t* values,
                                 uint32_t* links, DeviceTableView table, uint32_t plies) {
    uint32_t hits = 0;
    forEachGridItem(live.get(), [&](uint32_t b) {
        const HexaBitBoardPosition board = boards[b];
        if (table.entries != nullptr) {
            uint64_t found = 0;
            uint32_t owner = DEVICE_TABLE_NO_LINK;
            const bool hit = findInDeviceTable(table, board, plies, b, found, owner);
            links[b] = owner;
            if (hit || owner != DEVICE_TABLE_NO_LINK) {
                counts[b] = 0;
                values[b] = found;
                ++hits;
                return;
            }
        }
        counts[b] = oldExactCount<Side, false>(board, nullptr);
        if (values != nullptr) values[b] = 0;
    });
    if (table.entries != nullptr) addHits(table.hits, hits);
}

// The first board of the run of parent parents[last] that ends at `last`: parents rise, so the run starts
// at the first board whose parent is not below it.
__device__ __forceinline__ uint32_t runStart(const uint32_t* parents, uint32_t last) {
    const uint32_t parent = parents[last];
    uint32_t low = 0, high = last;  // the start lies in [low, high]
    while (low < high) {
        const uint32_t mid = low + (high - low) / 2;
        if (parents[mid] < parent) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

__global__ void ParentSumKernel(const uint32_t* values, const uint32_t* prefix, const uint32_t* parents, uint32_t count,
                                uint64_t* sums) {
    forEachGridItem(count, [&](uint32_t b) {
        if (parents == nullptr) {
            sums[b] += values[b];
            return;
        }
        if (b + 1 < count && parents[b + 1] == parents[b]) return;
        const uint32_t start = runStart(parents, b);
        sums[parents[b]] += prefix[b] + values[b] - prefix[start];
    });
}

__global__ void LevelSumKernel(const HexaBitBoardPosition* boards, const uint32_t* counts, const uint32_t* offsets,
                               uint32_t count, const uint64_t* childValues, const uint32_t* childLinks,
                               uint64_t* values, DeviceTableView table, uint32_t plies) {
    forEachGridItem(count, [&](uint32_t b) {
        const uint32_t children = counts[b];
        if (children == 0) return;
        uint64_t sum = 0;
        if (childValues != nullptr) {
            const uint32_t first = offsets[b];
            for (uint32_t c = first; c < first + children; ++c) {
                const uint32_t link = childLinks != nullptr ? childLinks[c] : DEVICE_TABLE_NO_LINK;
                sum += childValues[link == DEVICE_TABLE_NO_LINK ? c : link];
            }
            values[b] = sum;
        } else {
            sum = values[b];
        }
        if (table.entries != nullptr) storeInDeviceTable(table, boards[b], plies, sum);
    });
}

__global__ void WindowTotalsKernel(const uint64_t* partials, uint32_t slots, const uint32_t* boardSum,
                                   uint64_t* totals) {
    uint64_t sum = 0;
    for (uint32_t i = threadIdx.x; i < slots; i += blockDim.x) sum += partials[i];
    uint64_t all = 0;
    blockExclusiveScan(sum, &all);
    if (threadIdx.x == 0) {
        totals[0] += all;
        totals[1] += *boardSum;
    }
}

}  // namespace

void launchChildCounts(int side, const HexaBitBoardPosition* boards, LiveCount count, uint32_t* counts,
                       uint64_t* values, uint32_t* links, const DeviceTableView& table, uint32_t plies) {
    if (count.most == 0) return;
    const LaunchShape shape = treeStepShape(count.most);
    withSide(side, [&](auto us) {
        launchKernel(ChildCountKernel<decltype(us)::value>, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream,
                     boards, count, counts, values, links, table, plies);
    });
}

void launchParentSums(const uint32_t* values, const uint32_t* prefix, const uint32_t* parents, uint32_t count,
                      uint64_t* sums) {
    if (count == 0) return;
    const LaunchShape shape = treeStepShape(count);
    launchKernel(ParentSumKernel, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream, values, prefix, parents,
                 count, sums);
}

void launchLevelSums(const HexaBitBoardPosition* boards, const uint32_t* counts, const uint32_t* offsets,
                     uint32_t count, const uint64_t* childValues, const uint32_t* childLinks, uint64_t* values,
                     const DeviceTableView& table, uint32_t plies) {
    if (count == 0) return;
    const LaunchShape shape = treeStepShape(count);
    launchKernel(LevelSumKernel, dim3(shape.blocks), dim3(shape.threads), 0, shape.stream, boards, counts, offsets,
                 count, childValues, childLinks, values, table, plies);
}

void launchWindowTotals(const uint64_t* partials, uint32_t slots, const uint32_t* boardSum, uint64_t* totals) {
    constexpr unsigned THREADS = 256;
    launchKernel(WindowTotalsKernel, dim3(1), dim3(THREADS), blockScanSharedBytes(THREADS), nullptr, partials, slots,
                 boardSum, totals);
}

}  // namespace varnhold
