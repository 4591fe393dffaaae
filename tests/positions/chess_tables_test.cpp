// The host's chess tables: lines, leapers and the fancy-magic lookup against a ray walk, and their copies
// on the device, a failed copy printed and passed over.

#include "positions/chess_tables.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iostream>
#include <string>

#include "gpu/host/fault_injection.h"
#include "positions/bitboard.h"
#include "positions/chess_device_tables.cuh"
#include "support/stream_capture.h"

namespace varnhold {
namespace {

uint64_t squares(std::initializer_list<int> list) {
    uint64_t set = 0;
    for (int s : list) set |= squareBit(s);
    return set;
}

TEST(OldPerftTables, LinesAndLeapers) {
    const OldPerftTables& t = oldPerftTables();
    EXPECT_EQ(t.between[0][63], squares({9, 18, 27, 36, 45, 54}));
    EXPECT_EQ(t.between[63][0], t.between[0][63]);
    EXPECT_EQ(t.between[0][1], 0u);
    EXPECT_EQ(t.between[0][17], 0u);
    EXPECT_EQ(t.between[0][0], 0u);
    EXPECT_EQ(t.between[4][60], squares({12, 20, 28, 36, 44, 52}));
    EXPECT_EQ(t.between[7][56], squares({14, 21, 28, 35, 42, 49}));
    EXPECT_EQ(t.line[0][9], 0x8040201008040201ull);
    EXPECT_EQ(t.line[0][8], FILE_A);
    EXPECT_EQ(t.line[0][10], 0u);
    EXPECT_EQ(t.line[3][3], 0u);
    EXPECT_EQ(t.line[12][15], RANK_1 << 8);
    EXPECT_EQ(t.line[49][56], squares({7, 14, 21, 28, 35, 42, 49, 56}));
    EXPECT_EQ(t.knightAttacks[0], squares({10, 17}));
    EXPECT_EQ(t.kingAttacks[0], squares({1, 8, 9}));
    EXPECT_EQ(t.kingAttacks[63], squares({54, 55, 62}));
    EXPECT_EQ(popCount(t.rookAttacksMasked[0]), 12);
    EXPECT_EQ(t.rookAttacksMasked[0], squares({1, 2, 3, 4, 5, 6, 8, 16, 24, 32, 40, 48}));
    EXPECT_EQ(popCount(t.bishopAttacksMasked[27]), 9);
    EXPECT_EQ(popCount(t.rookAttacksMasked[27]), 10);
    int knightTargets = 0, kingTargets = 0;
    for (int s = 0; s < 64; ++s) {
        knightTargets += popCount(t.knightAttacks[s]);
        kingTargets += popCount(t.kingAttacks[s]);
        EXPECT_EQ(popCount(t.rookAttacks[s]), 14);
        EXPECT_EQ(t.bishopAttacks[s], rayWalkAttacks(s, 0, true));
    }
    EXPECT_EQ(knightTargets, 336);
    EXPECT_EQ(kingTargets, 420);
}

TEST(OldPerftTables, EveryMaskSubsetLooksUpItsRayWalk) {
    const OldPerftTables& t = oldPerftTables();
    ASSERT_EQ(t.lookup.size(), FANCY_MAGIC_LOOKUP_SLOTS);
    // Bits outside the mask must not change the result either: the edges are added to every subset.
    const uint64_t edges = RANK_1 | RANK_8 | FILE_A | FILE_H;
    for (int s = 0; s < 64; ++s) {
        for (const bool diagonal : {false, true}) {
            const uint64_t mask = diagonal ? t.bishopAttacksMasked[s] : t.rookAttacksMasked[s];
            // Carry-rippler enumeration of every subset of the mask.
            uint64_t subset = 0;
            do {
                const uint64_t occupied = subset | (edges & ~squareBit(s));
                const uint64_t expected = rayWalkAttacks(s, occupied, diagonal);
                const uint64_t found = diagonal ? t.bishopAttacksFrom(s, occupied) : t.rookAttacksFrom(s, occupied);
                ASSERT_EQ(found, expected)
                    << "square " << s << (diagonal ? " bishop" : " rook") << " subset " << subset;
                ASSERT_EQ(diagonal ? t.bishopAttacksFrom(s, subset) : t.rookAttacksFrom(s, subset),
                          rayWalkAttacks(s, subset, diagonal));
                subset = (subset - mask) & mask;
            } while (subset != 0);
        }
    }
}

TEST(OldPerftTables, InitCopiesEveryTableToItsDeviceVariable) {
    hostgpu::clearFaults();
    testing::StreamCapture out(std::cout);
    InitOldPerftTables();
    EXPECT_EQ(out.text(), "");
    const OldPerftTables& t = oldPerftTables();
    static uint64_t between[64][64], lookup[FANCY_MAGIC_LOOKUP_SLOTS];
    FancyMagicEntry rookMagics[64];
    ASSERT_EQ(cudaMemcpyFromSymbol(between, gBetween, sizeof between), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(lookup, g_fancy_magic_lookup_table, sizeof lookup), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(rookMagics, g_rook_magics_fancy, sizeof rookMagics), cudaSuccess);
    for (int a = 0; a < 64; ++a) {
        for (int b = 0; b < 64; ++b) ASSERT_EQ(between[a][b], t.between[a][b]);
    }
    for (uint32_t i = 0; i < FANCY_MAGIC_LOOKUP_SLOTS; ++i) ASSERT_EQ(lookup[i], t.lookup[i]);
    for (int s = 0; s < 64; ++s) {
        EXPECT_EQ(rookMagics[s].magic, ROOK_FANCY_MAGICS[s].magic);
        EXPECT_EQ(rookMagics[s].offset, ROOK_FANCY_MAGICS[s].offset);
    }
}

TEST(OldPerftTables, FailedCopiesArePrintedAndTheBuildGoesOn) {
    for (unsigned nth = 1; nth <= 11; ++nth) {
        hostgpu::injectFault(hostgpu::RuntimeOp::MemcpyToSymbol, nth, cudaErrorInvalidSymbol);
    }
    testing::StreamCapture out(std::cout);
    InitOldPerftTables();
    hostgpu::clearFaults();
    const std::string tail = ", Err id: 13, str: invalid device symbol\n";
    EXPECT_EQ(out.text(), "For copying between table" + tail + "For copying line table" + tail +
                              "For copying RookAttacks table" + tail + "For copying BishopAttacks table" + tail +
                              "For copying KnightAttacks table" + tail + "For copying KingAttacks table" + tail +
                              "For copying RookAttacksMasked table" + tail + "For copying BishopAttacksMasked  table" +
                              tail + "For copying fancy_magic_lookup_table" + tail + "For copying bishop_magics_fancy" +
                              tail + "For copying rook_magics_fancy" + tail);
    // Reported once: a later launch check must not see the failure again.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // One failure among successes: only its line.
    hostgpu::injectFault(hostgpu::RuntimeOp::MemcpyToSymbol, 9, cudaErrorInvalidValue);
    testing::StreamCapture again(std::cout);
    InitOldPerftTables();
    hostgpu::clearFaults();
    EXPECT_EQ(again.text(), "For copying fancy_magic_lookup_table, Err id: 1, str: invalid argument\n");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace varnhold
