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

}  // namespace varnhold
