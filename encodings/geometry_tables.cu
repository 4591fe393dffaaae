#include "encodings/geometry_device_tables.cuh"
#include "gpu/check.h"

namespace varnhold {

__constant__ uint64_t c_knight_attacks[64];
__constant__ uint64_t c_king_attacks[64];
__constant__ uint64_t c_ray_masks[64 * DIRECTION_COUNT];
__device__ uint64_t g_ray_prefix_masks[64 * DIRECTION_COUNT * 8];
__constant__ uint8_t c_ray_squares[64 * DIRECTION_COUNT * MAX_RAY_LENGTH];
__constant__ uint8_t c_ray_lengths[64 * DIRECTION_COUNT];
__constant__ uint8_t c_ray_distance[64 * DIRECTION_COUNT * 64];

namespace {

template <typename Symbol, typename HostTable>
void copyTable(const Symbol& symbol, const HostTable& host, const char* label) {
    static_assert(sizeof(Symbol) == sizeof(HostTable), "device and host tables differ in size");
    checkCuda(cudaMemcpyToSymbol(symbol, &host, sizeof(Symbol)), label);
}

}  // namespace

void loadGeometryTables() {
    const GeometryTables& t = geometryTables();
    copyTable(c_knight_attacks, t.knightAttacks, "copy knight attacks");
    copyTable(c_king_attacks, t.kingAttacks, "copy king attacks");
    copyTable(c_ray_masks, t.rayMasks, "copy ray masks");
    copyTable(g_ray_prefix_masks, t.rayPrefixMasks, "copy ray prefix masks");
    copyTable(c_ray_squares, t.raySquares, "copy ray squares");
    copyTable(c_ray_lengths, t.rayLengths, "copy ray lengths");
    copyTable(c_ray_distance, t.rayDistance, "copy ray distances");
}

}  // namespace varnhold
