/*
 * Pins the geometry tables to squares counted by hand, then follows them into the device symbols
 * and back. Squares are bit numbers, with a1 as 0, b1 as 1 and h8 as 63, and a ray is picked by a
 * square and a direction from 0 to 7. The first test reads only the host tables; the second loads
 * them, reads two back, and then makes each copy of the load fail in turn. Injected faults outlive
 * a call, so each round clears its own.
 */
#include "encodings/geometry_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "encodings/geometry_device_tables.cuh"
#include "gpu/host/fault_injection.h"

namespace varnhold {
namespace {

uint64_t squares(std::initializer_list<int> list) {
    uint64_t set = 0;
    for (int s : list) set |= 1ull << s;
    return set;
}

TEST(GeometryTables, RaysFromTheEdges) {
    const GeometryTables& g = geometryTables();
    const int a1Lengths[8] = {7, 0, 7, 0, 7, 0, 0, 0};
    for (int d = 0; d < 8; ++d) EXPECT_EQ(g.rayLengths[0][d], a1Lengths[d]) << d;
    const int diagonal[7] = {9, 18, 27, 36, 45, 54, 63};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g.raySquares[0][4][i], diagonal[i]);
    EXPECT_EQ(g.rayDistance[0][4][63], 7);
    // Square 63 is not on the ray going up from 0, and distance 0 marks that.
    EXPECT_EQ(g.rayDistance[0][0][63], 0);
    EXPECT_EQ(g.rayPrefixMasks[28][0][2], squares({36, 44}));
    EXPECT_EQ(g.rayPrefixMasks[28][0][4], squares({36, 44, 52, 60}));
    // The ray up from 28 has four squares, so count 5 lies past its end and holds an empty mask.
    EXPECT_EQ(g.rayPrefixMasks[28][0][5], 0u);
    EXPECT_EQ(g.rayPrefixMasks[28][0][0], 0u);
    EXPECT_EQ(g.rayMasks[28][7], squares({19, 10, 1}));
    EXPECT_EQ(g.knightAttacks[0], squares({17, 10}));
    EXPECT_EQ(g.kingAttacks[63], squares({62, 54, 55}));
    EXPECT_EQ(knightAttackMask(63), squares({53, 46}));
    EXPECT_EQ(kingAttackMask(27), squares({18, 19, 20, 26, 28, 34, 35, 36}));

    // On an empty board a rook reaches 14 squares from anywhere, and 64 * 14 = 896. A bishop
    // reaches 7, 9, 11 or 13 squares from 28, 20, 12 and 4 squares, which adds up to 560.
    int rookTotal = 0, bishopTotal = 0;
    for (int s = 0; s < 64; ++s) {
        for (int d = 0; d < 8; ++d) {
            (d < 4 ? rookTotal : bishopTotal) += g.rayLengths[s][d];
            // Every listed square is on the ray at its distance, and the prefixes grow one square at a time.
            for (int k = 1; k <= g.rayLengths[s][d]; ++k) {
                const int square = g.raySquares[s][d][k - 1];
                EXPECT_EQ(g.rayDistance[s][d][square], k);
                EXPECT_EQ(g.rayPrefixMasks[s][d][k], g.rayPrefixMasks[s][d][k - 1] | (1ull << square));
            }
            EXPECT_EQ(g.rayPrefixMasks[s][d][g.rayLengths[s][d]], g.rayMasks[s][d]);
        }
    }
    EXPECT_EQ(rookTotal, 896);
    EXPECT_EQ(bishopTotal, 560);
}

TEST(GeometryTables, LoadCopiesEveryTableAndStopsAtTheFirstFailure) {
    hostgpu::clearFaults();
    loadGeometryTables();
    const GeometryTables& g = geometryTables();
    static uint8_t distance[sizeof g.rayDistance];
    static uint64_t prefixes[64 * 8 * 8];
    ASSERT_EQ(cudaMemcpyFromSymbol(distance, c_ray_distance, sizeof distance), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(prefixes, g_ray_prefix_masks, sizeof prefixes), cudaSuccess);
    EXPECT_EQ(std::memcmp(distance, g.rayDistance, sizeof distance), 0);
    EXPECT_EQ(std::memcmp(prefixes, g.rayPrefixMasks, sizeof prefixes), 0);
    // The prefix masks are left out of this sum.
    EXPECT_EQ(sizeof c_knight_attacks + sizeof c_king_attacks + sizeof c_ray_masks + sizeof c_ray_squares +
                  sizeof c_ray_lengths + sizeof c_ray_distance,
              41984u);

    const char* const labels[7] = {"copy knight attacks",   "copy king attacks", "copy ray masks",
                                   "copy ray prefix masks", "copy ray squares",  "copy ray lengths",
                                   "copy ray distances"};
    for (unsigned nth = 1; nth <= 7; ++nth) {
        hostgpu::injectFault(hostgpu::RuntimeOp::MemcpyToSymbol, nth, cudaErrorInvalidSymbol);
        // With nth = 3 the third copy throws and the fault on the fourth stays for the direct copy
        // below. Had the load gone on, it would have used that fault up.
        hostgpu::injectFault(hostgpu::RuntimeOp::MemcpyToSymbol, nth + 1, cudaErrorInvalidValue);
        try {
            loadGeometryTables();
            ADD_FAILURE() << "no error for copy " << nth;
        } catch (const std::runtime_error& error) {
            // The label also fixes the order of the copies, since the nth one must carry
            // labels[nth - 1].
            EXPECT_EQ(std::string(error.what()), std::string(labels[nth - 1]) + ": invalid device symbol");
        }
        // The copy after the failing one was not attempted: its fault is still pending.
        EXPECT_EQ(cudaMemcpyToSymbol(c_knight_attacks, g.knightAttacks, sizeof g.knightAttacks), cudaErrorInvalidValue);
        hostgpu::clearFaults();
        cudaGetLastError();
    }
}

}  // namespace
}  // namespace varnhold
