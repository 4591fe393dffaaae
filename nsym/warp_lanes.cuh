#pragma once
// A lane group seen from one of its lanes, and the two group collectives the cooperative counters add to
// the frame's sum: a value of the group's base lane given to every lane, and an OR over the group held
// by every lane.

#include <cstdint>

#include "gpu/runtime.h"
#include "kernels/frame.cuh"

namespace varnhold {

// OR of value over the lane group: shuffle-down steps with offsets lanes/2, ..., 1 under the group's
// mask leave it in the base lane, an indexed shuffle from there gives it to every lane.
__device__ __forceinline__ uint64_t laneGroupOrByShuffles(uint64_t value, unsigned lanes) {
    if (lanes <= 1) return value;
    const unsigned lane = threadIdx.x & 31u;
    const unsigned mask = laneGroupMask(lanes, lane);
    for (unsigned offset = lanes / 2; offset > 0; offset /= 2) {
        value |= shuffleDown64(mask, value, offset, static_cast<int>(lanes));
    }
    return shuffleIdx64(mask, value, static_cast<int>(lane & ~(lanes - 1u)));
}

// OR of value over the lane group, in every lane; every lane of the group calls it with the same lanes.
// The host backend gives the shuffle code's result through one runtime collective (see frame.cuh).
__device__ __forceinline__ uint64_t laneGroupOr(uint64_t value, unsigned lanes) {
#if VARNHOLD_HOST_BACKEND
    if (lanes <= 1) return value;
    return hostgpu::warpOr(laneGroupMask(lanes, threadIdx.x & 31u), value);
#else
    return laneGroupOrByShuffles(value, lanes);
#endif
}

// The calling lane's place in its group of `lanes` consecutive lanes (a power of two up to 32).
struct LaneGroup {
    unsigned lanes;
    unsigned sub;      // index in the group
    unsigned base;     // the group's first lane in the warp
    unsigned mask;     // the group's member mask
    uint64_t squares;  // the squares sub, sub + lanes, sub + 2 lanes, ... below 64

    __device__ __forceinline__ explicit LaneGroup(unsigned groupLanes) : lanes(groupLanes) {
        const unsigned lane = threadIdx.x & 31u;
        sub = lane & (lanes - 1u);
        base = lane - sub;
        mask = laneGroupMask(lanes, lane);
        uint64_t every = 1;
        for (unsigned step = lanes; step < 64; step *= 2) every |= every << step;
        squares = every << sub;
    }

    // The base lane's value, in every lane of the group.
    __device__ __forceinline__ uint64_t broadcast(uint64_t value) const {
        return lanes <= 1 ? value : shuffleIdx64(mask, value, static_cast<int>(base));
    }
    __device__ __forceinline__ uint32_t broadcast32(uint32_t value) const {
        return lanes <= 1 ? value : __shfl_sync(mask, value, static_cast<int>(base));
    }
    // The OR of every lane's value, in every lane of the group.
    __device__ __forceinline__ uint64_t orAll(uint64_t value) const { return laneGroupOr(value, lanes); }
};

}  // namespace varnhold
