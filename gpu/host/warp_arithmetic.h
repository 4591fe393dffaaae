#pragma once
// What the lanes of a warp collective receive, as pure functions of what each lane passed in: the
// shuffles, votes, matches, reductions and the frame's lane-group helpers. The scheduler (scheduler.cpp)
// gathers the lanes and calls warpResults once every lane of the collective has arrived. Internal to
// gpu/host.

#include <algorithm>
#include <cstdint>

#include "gpu/host/host_runtime.h"

namespace varnhold::hostgpu::detail {

#define VH_WARP_INLINE inline __attribute__((always_inline))

// The collective state of one warp: what each waiting lane passed in and receives.
struct WarpState {
    uint64_t value[32];
    uint64_t result[32];
    unsigned mask[32];
    unsigned completed[32];  // the lanes of the collective each lane last completed
    int param[32];
    Collective kind[32];
    uint8_t width[32];
    unsigned arrived;  // lanes waiting in a collective, or the one completing it
    unsigned exited;   // lanes that returned, and lanes beyond the block
};

// The segment width a collective's width argument gives: a power of two from 1 to 32, else the warp.
VH_WARP_INLINE uint8_t segmentWidth(int width) {
    return static_cast<uint8_t>(width < 1 || width > 32 || (width & (width - 1)) != 0 ? 32 : width);
}

// The lane whose value lane receives, by the rules of the shuffle kinds: width splits the warp into
// segments; up and down never leave the segment (the caller keeps its own value), xor may read an
// earlier segment but not a later one, idx wraps the source index inside the segment. As the
// instruction does, only the low five bits of the lane, offset or lane mask count.
VH_WARP_INLINE unsigned sourceLane(Collective kind, unsigned lane, int param, unsigned w) {
    const unsigned segment = lane & ~(w - 1);
    const unsigned offset = lane - segment;
    const unsigned bits = static_cast<unsigned>(param) & 31u;
    switch (kind) {
        case Collective::ShflIdx: return segment + (bits & (w - 1));
        case Collective::ShflUp: return offset >= bits ? lane - bits : lane;
        case Collective::ShflDown: return bits < w - offset ? lane + bits : lane;
        case Collective::ShflXor: {
            const unsigned src = lane ^ bits;
            return src < segment + w ? src : lane;
        }
        default: return lane;
    }
}

// Whether every lane of needed passed mask.
VH_WARP_INLINE bool sameMask(const WarpState& w, unsigned needed, unsigned mask) {
    for (unsigned m = needed; m != 0; m &= m - 1) {
        if (w.mask[__builtin_ctz(m)] != mask) return false;
    }
    return true;
}

// What the device's shuffle-down sum over groups of width lanes leaves in every lane: at each step a
// lane adds the value offset lanes above it, or its own value where that lane is outside its group
// or not taking part.
inline void sumDownTree(WarpState& w, unsigned needed) {
    uint64_t v[32];
    for (unsigned l = 0; l < 32; ++l) v[l] = w.value[l];
    const unsigned width = w.width[__builtin_ctz(needed)];
    for (unsigned offset = width / 2; offset > 0; offset /= 2) {
        uint64_t next[32];
        for (unsigned m = needed; m != 0; m &= m - 1) {
            const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
            const unsigned src = (l & (width - 1)) + offset < width ? l + offset : l;
            next[l] = v[l] + ((needed >> src) & 1u ? v[src] : v[l]);
        }
        for (unsigned m = needed; m != 0; m &= m - 1) v[__builtin_ctz(m)] = next[__builtin_ctz(m)];
    }
    for (unsigned m = needed; m != 0; m &= m - 1) w.result[__builtin_ctz(m)] = v[__builtin_ctz(m)];
}

// sumDownTree when every lane takes part: straight loops over the 32 lanes.
inline void sumDownTreeFullWarp(WarpState& w) {
    const unsigned width = w.width[0];
    uint64_t v[32], next[32];
    std::copy(w.value, w.value + 32, v);
    for (unsigned offset = width / 2; offset > 0; offset /= 2) {
        for (unsigned l = 0; l < 32; ++l) {
            const bool inside = (l & (width - 1)) + offset < width;
            next[l] = v[l] + (inside ? v[(l + offset) & 31u] : v[l]);
        }
        std::copy(next, next + 32, v);
    }
    std::copy(v, v + 32, w.result);
}

// Lanes of different kinds, or of a kind without a lock-step case: each lane its own kind's result.
inline void mixedResults(WarpState& w, unsigned needed) {
    unsigned ballot = 0;
    uint64_t orAll = 0;
    uint32_t add = 0, andAll = ~0u, orLow = 0, xorAll = 0, minU = ~0u, maxU = 0;
    int32_t minS = INT32_MAX, maxS = INT32_MIN;
    for (unsigned m = needed; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
        const uint64_t v = w.value[l];
        const uint32_t v32 = static_cast<uint32_t>(v);
        if (v != 0) ballot |= 1u << l;
        orAll |= v;
        add += v32;
        andAll &= v32;
        orLow |= v32;
        xorAll ^= v32;
        minU = std::min(minU, v32);
        maxU = std::max(maxU, v32);
        minS = std::min(minS, static_cast<int32_t>(v32));
        maxS = std::max(maxS, static_cast<int32_t>(v32));
    }
    for (unsigned m = needed; m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
        uint64_t& r = w.result[l];
        switch (w.kind[l]) {
            case Collective::SyncWarp: r = 0; break;
            case Collective::Ballot: r = ballot; break;
            case Collective::Any: r = ballot != 0; break;
            case Collective::All: r = ballot == needed; break;
            case Collective::ReduceAdd: r = add; break;
            case Collective::ReduceMinUnsigned: r = minU; break;
            case Collective::ReduceMinSigned: r = static_cast<uint32_t>(minS); break;
            case Collective::ReduceMaxUnsigned: r = maxU; break;
            case Collective::ReduceMaxSigned: r = static_cast<uint32_t>(maxS); break;
            case Collective::ReduceAnd: r = andAll; break;
            case Collective::ReduceOr: r = orLow; break;
            case Collective::ReduceXor: r = xorAll; break;
            case Collective::OrAll: r = orAll; break;
            case Collective::MatchAny:
            case Collective::MatchAll: {
                unsigned same = 0;
                for (unsigned o = needed; o != 0; o &= o - 1) {
                    if (w.value[__builtin_ctz(o)] == w.value[l]) same |= 1u << __builtin_ctz(o);
                }
                r = w.kind[l] == Collective::MatchAny ? same : (same == needed ? needed : 0);
                break;
            }
            case Collective::SumDownTree: {
                // Mixed with other kinds in one mask: the device result is undefined; give the tree's.
                sumDownTree(w, needed);
                break;
            }
            default: {
                const unsigned src = sourceLane(w.kind[l], l, w.param[l], w.width[l]);
                // Reading a lane outside the mask, or one that returned, is unspecified on the device;
                // the caller gets its own value.
                r = (needed >> src) & 1u ? w.value[src] : w.value[l];
            }
        }
    }
}

// The result of every lane of needed (the mask's lanes that have not returned), in w.result.
inline void warpResults(WarpState& w, unsigned needed) {
    const unsigned first = static_cast<unsigned>(__builtin_ctz(needed));
    const Collective kind = w.kind[first];
    bool uniform = true;
    for (unsigned m = needed & (needed - 1); m != 0; m &= m - 1) {
        const unsigned l = static_cast<unsigned>(__builtin_ctz(m));
        uniform = uniform && w.kind[l] == kind;
    }
    // The lock-step cases: the whole warp in one kind of collective, as lane-group code runs.
    if (uniform && needed == 0xffffffffu && (kind == Collective::ShflDown || kind == Collective::ShflIdx)) {
        for (unsigned l = 0; l < 32; ++l) {
            const unsigned src = sourceLane(kind, l, w.param[l], w.width[l]);
            w.result[l] = w.value[src];
        }
    } else if (uniform && needed == 0xffffffffu && kind == Collective::SumDownTree) {
        sumDownTreeFullWarp(w);
    } else if (uniform && kind == Collective::OrAll) {
        uint64_t all = 0;
        for (unsigned m = needed; m != 0; m &= m - 1) all |= w.value[__builtin_ctz(m)];
        for (unsigned m = needed; m != 0; m &= m - 1) w.result[__builtin_ctz(m)] = all;
    } else if (uniform && kind == Collective::SumDownTree) {
        sumDownTree(w, needed);
    } else {
        mixedResults(w, needed);
    }
}

#undef VH_WARP_INLINE

}  // namespace varnhold::hostgpu::detail
