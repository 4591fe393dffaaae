#include "nsym/nsym_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
#include "kernels/launch_limits.h"
#include "kernels/launch_outputs.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "support/kernel_run.h"
#include "support/route_check.h"

namespace varnhold {
namespace {

using testing::KernelOutputs;
using testing::runKernel;

// A full-legal route of the nsym representation, as the dispatcher launches it.
struct Route {
    const char* name;
    WorkMode mode;
    bool repeatTarget;
};

const Route ROUTES[] = {
    {"legal", ModeLegal, false},   {"legals", ModeLegals, false},       {"legalg", ModeLegalg, false},
    {"legalx", ModeLegalx, false}, {"legalt", ModeLegalt, false},       {"legalh", ModeLegalh, false},
    {"legalc", ModeLegalc, false}, {"legalc target", ModeLegalc, true},
};

class NsymKernels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    // Every board's count on the route (all boards must share the side to move, as corpus boards do).
    static KernelOutputs runRoute(const Route& route, const std::vector<Position>& boards, uint32_t iters) {
        DeviceBuffers buffers;
        const NibbleSymbolSoaDevice device = uploadNsym(packNsymCorpus(boards), "", buffers);
        const uint32_t n = static_cast<uint32_t>(boards.size());
        const LaunchShape shape{gridBlocks(1, n, iters, 64), 64, n, iters};
        return runKernel(n, [&](uint32_t* first, uint64_t* partials) {
            launchNsymVariant(route.mode, boards[0].sideToMove, route.repeatTarget, device, shape, first, partials);
        });
    }

    static void expectEveryRouteCounts(const std::vector<Position>& boards, const std::string& what) {
        ASSERT_FALSE(boards.empty());
        for (const Route& route : ROUTES) {
            testing::expectHostCounts(runRoute(route, boards, 1), boards, 1, what + ", route " + route.name);
        }
    }
};

// Positions that pin down the counting contract, with their right counts.
struct ContractCase {
    const char* name;
    const char* fen;
    uint32_t count;
};
const ContractCase CONTRACT_CASES[] = {
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 20},
    {"start_no_rights", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", 20},
    {"castling_both_sides", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", 46},
    {"castling_none", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w - - 0 1", 44},
    {"kings_only", "8/8/8/3k4/8/4K3/8/8 w - - 0 1", 6},
    // En passant refused: both pawns leave the rank and the rook would see the king.
    {"en_passant_rank_pin", "8/8/8/8/1R2Pp1k/8/8/4K3 b - e3 0 1", 6},
    {"en_passant", "8/8/8/8/4Pp1k/8/8/4K3 b - e3 0 1", 7},
    // Promotions by push and capture count four each.
    {"promotions", "2r1r2k/3P4/8/8/8/8/8/K7 w - - 0 1", 15},
    {"king_side_castle", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", 15},
    // f1 attacked: no castling, no king move to f1 or f2.
    {"castle_through_attack", "4kr2/8/8/8/8/8/8/4K2R w K - 0 1", 12},
    // Queen side castles with only b1 attacked.
    {"queen_side_b1_attacked", "1r2k3/8/8/8/8/8/8/R3K3 w Q - 0 1", 16},
    // Double check: king moves only.
    {"double_check", "4k3/8/8/8/8/5n2/R7/r3K3 w - - 0 1", 2},
    // Check by the pawn that just made a double push: en passant answers it.
    {"en_passant_answers_check", "7k/8/8/3pP3/4K3/8/8/8 w - d6 0 1", 8},
    // Check by a rook: no en passant.
    {"rook_check_no_en_passant", "7k/8/8/3pP3/8/8/8/r3K3 w - d6 0 1", 3},
    // En passant refused: the taken pawn alone shielded the king from the bishop.
    {"en_passant_opens_diagonal", "4k3/1b6/8/3pP3/8/5K2/8/8 w - d6 0 1", 8},
    {"checkmate", "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", 0},
    {"stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", 0},
};

void PrintTo(const Route& route, std::ostream* out) {
    *out << route.name;
}
void PrintTo(const ContractCase& c, std::ostream* out) {
    *out << c.name << " (" << c.fen << ")";
}

class NsymContract : public NsymKernels, public ::testing::WithParamInterface<std::tuple<Route, ContractCase>> {};

TEST_P(NsymContract, RouteCountsTheCase) {
    const auto& [route, c] = GetParam();
    const Position position = parseFen(c.fen);
    ASSERT_EQ(testing::hostLegalCounts({position})[0], c.count);
    const std::vector<Position> boards(3, position);
    testing::expectBoardByBoard(runRoute(route, boards, 2), {c.count, c.count, c.count}, 2, c.fen);
}

INSTANTIATE_TEST_SUITE_P(Routes, NsymContract,
                         ::testing::Combine(::testing::ValuesIn(ROUTES), ::testing::ValuesIn(CONTRACT_CASES)),
                         [](const auto& info) {
                             return testing::testName(std::string(std::get<0>(info.param).name) + "_" +
                                                      std::get<1>(info.param).name);
                         });

TEST_F(NsymKernels, WalkCorporaEqualTheHostGeneratorBoardByBoard) {
    const char* const fens[] = {
        "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
        "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
        "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 b - - 0 1",
        "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
        "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 b - - 0 10",
    };
    testing::forEachWalkCorpus(
        {std::begin(fens), std::end(fens)}, 4000,
        [](const std::vector<Position>& boards, const std::string& label) { expectEveryRouteCounts(boards, label); });
}

TEST_F(NsymKernels, MappedExactCounterWritesThroughItsIndexList) {
    CorpusSettings options;
    options.corpus = "walk";
    options.boards = 3000;
    const std::vector<Position> corpus =
        buildCorpus(options, parseFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"))
            .positions;
    const std::vector<uint32_t> counts = testing::hostLegalCounts(corpus);
    // A bucket of every third board, in shuffled order.
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < corpus.size(); i += 3) indices.push_back(i);
    std::shuffle(indices.begin(), indices.end(), std::mt19937(7));
    std::vector<Position> bucket;
    uint64_t total = 0;
    for (const uint32_t i : indices) {
        bucket.push_back(corpus[i]);
        total += counts[i];
    }
    DeviceBuffers buffers;
    const NibbleSymbolSoaDevice device = uploadNsym(packNsymCorpus(bucket), "tail ", buffers);
    const uint32_t* deviceIndices = buffers.upload(indices, "exact tail index");
    const uint32_t count = static_cast<uint32_t>(indices.size());
    const LaunchShape shape{gridBlocks(1, count, 3, 128), 128, count, 3};
    const KernelOutputs out = runKernel(static_cast<uint32_t>(corpus.size()), [&](uint32_t* first, uint64_t* partials) {
        launchNsymExactMapped(0, device, deviceIndices, count, shape, first, partials + 4 * MAX_BLOCKS);
    });
    EXPECT_EQ(out.signal, 3 * total);
    for (uint32_t i = 0; i < corpus.size(); ++i) ASSERT_EQ(out.first[i], i % 3 == 0 ? counts[i] : 0u) << i;
}

// Perft with the last ply counted by the generic legal kernel.
uint64_t nsymLeafCount(const std::vector<Position>& leaves) {
    DeviceBuffers buffers;
    const NibbleSymbolSoaDevice device = uploadNsym(packNsymCorpus(leaves), "", buffers);
    const uint32_t n = static_cast<uint32_t>(leaves.size());
    const LaunchShape shape{gridBlocks(1, n, 1, 256), 256, n, 1};
    return runKernel(n,
                     [&](uint32_t* first, uint64_t* partials) {
                         launchNsymVariant(ModeLegal, leaves[0].sideToMove, false, device, shape, first, partials);
                     })
        .signal;
}

TEST_F(NsymKernels, PerftThroughTheLegalKernel) {
    struct Case {
        const char* fen;
        int depth;
        uint64_t leaves;
    };
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 5, 4865609},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 4, 4085603},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5, 674624},
        {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 4, 422333},
        {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 4, 2103487},
        {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 4, 3894594},
        {"r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", 4, 3427226},
    };
    for (const Case& c : cases) EXPECT_EQ(testing::gpuPerft(c.fen, c.depth, nsymLeafCount), c.leaves) << c.fen;
}

TEST_F(NsymKernels, PerftLongRuns) {
    const bool full = testing::sizedForRaceCheck(1, 0) == 1;
    EXPECT_EQ(
        testing::gpuPerft("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", full ? 6 : 4, nsymLeafCount),
        full ? 119060324u : 197281u);
    EXPECT_EQ(testing::gpuPerft("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", full ? 5 : 3,
                                nsymLeafCount),
              full ? 193690690u : 97862u);
}

}  // namespace
}  // namespace varnhold
