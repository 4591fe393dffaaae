#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/upload.h"
#include "oldperft/old_soa.h"
#include "positions/bitboard.h"
#include "positions/chess_device_tables.cuh"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"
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

TEST(HexaBoard, ConversionsFromAndToPositions) {
    const HexaBitBoardPosition start =
        hexaFromPosition(parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"));
    EXPECT_EQ(start.white, 0xFFFFull);
    EXPECT_EQ(start.pawns, 0x00FF00000000FF0Full);
    EXPECT_EQ(start.knights, 0x4200000000000042ull);
    EXPECT_EQ(start.bishopQueens, 0x2C0000000000002Cull);
    EXPECT_EQ(start.rookQueens, 0x8900000000000089ull);
    EXPECT_EQ(start.kings, 0x1000000000000010ull);

    struct Case {
        const char* fen;
        uint64_t stateBits;  // low byte and bit 63 of pawns
        const char* back;    // the FEN that positionFromHexa gives back
    };
    const Case cases[] = {
        {"4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1", 0x50 | HEXA_BLACK_TO_MOVE, "4k3/8/8/8/3pP3/8/8/4K3 b - e3"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w Kq d6 0 1", 0x49, "4k3/8/8/3pP3/8/8/8/4K3 w Kq d6"},
        // Only the file of the en-passant square is kept.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d3 0 1", 0x40, "4k3/8/8/3pP3/8/8/8/4K3 w - d6"},
        {"qk6/8/8/8/8/8/8/KQBR4 b - - 0 1", HEXA_BLACK_TO_MOVE, "qk6/8/8/8/8/8/8/KQBR4 b - -"},
    };
    for (const Case& c : cases) {
        const HexaBitBoardPosition b = hexaFromPosition(parseFen(c.fen));
        EXPECT_EQ(b.pawns & (HEXA_STATE_BITS | HEXA_BLACK_TO_MOVE), c.stateBits) << c.fen;
        EXPECT_EQ(positionFromHexa(b), parseFen(c.back)) << c.fen;
    }
}

TEST(HexaBoard, StructureOfArraysLanes) {
    const std::vector<HexaBitBoardPosition> boards = {
        hexaFromPosition(parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1")),
        hexaFromPosition(parseFen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1"))};
    const OldHexaSoaLanes lanes = packOldHexaSoa(boards);
    DeviceBuffers buffers;
    const OldHexaSoaDevice device = uploadOldHexaSoa(lanes, buffers);
    const uint64_t* const lanePointers[6] = {device.white,        device.pawns,      device.knights,
                                             device.bishopQueens, device.rookQueens, device.kings};
    for (int field = 0; field < 6; ++field) {
        uint64_t copied[2];
        ASSERT_EQ(cudaMemcpy(copied, lanePointers[field], sizeof copied, cudaMemcpyDeviceToHost), cudaSuccess);
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(copied[b], reinterpret_cast<const uint64_t*>(&boards[b])[field]) << field << " " << b;
        }
    }
    const OldHexaSoaDevice empty = uploadOldHexaSoa(packOldHexaSoa({}), buffers);
    EXPECT_EQ(empty.white, nullptr);
    EXPECT_EQ(empty.kings, nullptr);

    hostgpu::injectFault(hostgpu::RuntimeOp::Malloc, 4, cudaErrorMemoryAllocation);
    try {
        uploadOldHexaSoa(lanes, buffers);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "oldsoa bishopQueens: out of memory");
    }
    hostgpu::clearFaults();
    cudaGetLastError();
}

}  // namespace
}  // namespace varnhold
