#pragma once
// Device copies of the geometry tables, written once by loadGeometryTables. All but the prefix masks
// live in constant memory (41,984 bytes together).

#include <cstdint>

#include "encodings/geometry_tables.h"
#include "gpu/runtime.h"

namespace varnhold {

extern __constant__ uint64_t c_knight_attacks[64];
extern __constant__ uint64_t c_king_attacks[64];
extern __constant__ uint64_t c_ray_masks[64 * DIRECTION_COUNT];
extern __device__ uint64_t g_ray_prefix_masks[64 * DIRECTION_COUNT * 8];
extern __constant__ uint8_t c_ray_squares[64 * DIRECTION_COUNT * MAX_RAY_LENGTH];
extern __constant__ uint8_t c_ray_lengths[64 * DIRECTION_COUNT];
extern __constant__ uint8_t c_ray_distance[64 * DIRECTION_COUNT * 64];

// File and rank step of direction d.
__host__ __device__ __forceinline__ constexpr int directionFileStep(int d) {
    return d == 2 || d == 4 || d == 6 ? 1 : d == 3 || d == 5 || d == 7 ? -1 : 0;
}
__host__ __device__ __forceinline__ constexpr int directionRankStep(int d) {
    return d == 0 || d == 4 || d == 5 ? 1 : d == 1 || d == 6 || d == 7 ? -1 : 0;
}

// Directions whose squares grow along the ray (0, 2, 4, 5): their nearest square is the lowest set bit.
__host__ __device__ __forceinline__ constexpr bool isRisingDirection(int d) {
    return d == 0 || d == 2 || d == 4 || d == 5;
}

// The nearest of the (nonempty) occupied squares `blockers` on a ray in direction d.
__device__ __forceinline__ int nearestOnRay(int d, uint64_t blockers) {
    return isRisingDirection(d) ? __ffsll(static_cast<long long>(blockers)) - 1
                                : 63 - __clzll(static_cast<long long>(blockers));
}

}  // namespace varnhold
