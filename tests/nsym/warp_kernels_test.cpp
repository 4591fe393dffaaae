#include "nsym/warp_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/launch.cuh"
#include "gpu/upload.h"
#include "nsym/nsym_kernels.h"
#include "nsym/warp_lanes.cuh"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "registry/catalogue.h"
#include "support/kernel_run.h"
#include "support/route_check.h"

namespace varnhold {
namespace {

using testing::KernelOutputs;
using testing::runKernel;

// Every cooperative variant of the catalogue: the modes with each of their lane counts.
std::vector<Variant> warpVariants() {
    std::vector<Variant> variants;
    for (const Variant& v : selectVariants("all")) {
        if (v.rep == RepNsym && isWarpLegalMode(v.mode)) variants.push_back(v);
    }
    return variants;
}

// A launch grid: the driver's for the lanes, boards and iters, or a fixed one whose groups loop over
// the items and so end with different item counts.
struct Grid {
    uint32_t blocks;  // 0: the driver's grid
    uint32_t threads;
};

class WarpKernels : public ::testing::TestWithParam<Variant> {
  protected:
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    // Every board's value on the route (mode, lanes); ModeLegal with one lane is the reference counter.
    static KernelOutputs run(WorkMode mode, uint32_t lanes, const std::vector<Position>& boards, uint32_t iters,
                             Grid grid = {0, 64}) {
        DeviceBuffers buffers;
        const NibbleSymbolSoaDevice device = uploadNsym(packNsymCorpus(boards), "", buffers);
        const uint32_t n = static_cast<uint32_t>(boards.size());
        const uint32_t blocks = grid.blocks != 0 ? grid.blocks : gridBlocks(lanes, n, iters, grid.threads);
        const LaunchShape shape{blocks, grid.threads, n, iters};
        const int side = boards[0].sideToMove;
        return runKernel(n, [&](uint32_t* first, uint64_t* partials) {
            if (isWarpLegalMode(mode))
                launchNsymWarpVariant(mode, side, lanes, device, shape, first, partials);
            else
                launchNsymVariant(mode, side, false, device, shape, first, partials);
        });
    }

    // The variant's values equal the one-thread targeted counter's board by board.
    static void expectLegalL01(const Variant& v, const std::vector<Position>& boards, uint32_t iters, Grid grid,
                               const std::string& what) {
        const KernelOutputs reference = run(ModeLegal, 1, boards, 1);
        testing::expectBoardByBoard(run(v.mode, v.lanes, boards, iters, grid), reference.first, iters,
                                    v.name + ", " + what);
    }
};

struct EdgeCase {
    const char* name;
    const char* fen;
    uint32_t count;
};
// Boards without state symbols are counted by the whole group, those with one by its base lane.
const EdgeCase EDGE_CASES[] = {
    {"start_no_rights", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", 20},
    {"tactical_no_rights_white", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w - - 0 1", 44},
    {"tactical_no_rights_black", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R b - - 0 1", 40},
    {"kings_only", "8/8/8/3k4/8/4K3/8/8 w - - 0 1", 6},
    {"start_state", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 20},
    {"tactical_state_white", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", 46},
    {"tactical_state_black", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R b KQkq - 0 1", 42},
    {"en_passant_rank_pin", "8/8/8/8/1R2Pp1k/8/8/4K3 b - e3 0 1", 6},
    // The double push blocks the rank check, the single push does not.
    {"double_push_blocks", "8/8/8/8/K6r/8/4P3/7k w - - 0 1", 5},
    {"double_push_blocks_black", "7K/4p3/8/k6R/8/8/8/8 b - - 0 1", 5},
    {"double_check", "4k3/8/8/8/8/5n2/8/r3K3 w - - 0 1", 2},
    {"queen_pinned_on_diagonal", "7k/8/8/8/1b6/8/3Q4/4K3 w - - 0 1", 6},
    {"rook_pinned_on_file", "4r2k/8/8/8/8/8/4R3/4K3 w - - 0 1", 10},
    {"pawn_pinned_on_diagonal", "8/8/8/2b5/8/4P3/5K2/7k w - - 0 1", 5},
    {"knight_check_taken_by_pawn", "4k3/8/8/8/8/3n4/4P3/4K3 w - - 0 1", 4},
    {"promotions", "2r1r2k/3P4/8/8/8/8/8/K7 w - - 0 1", 15},
    // A free queen: its diagonal and orthogonal rays fall to different lanes in some splits.
    {"free_queen", "8/7k/8/8/3Q4/8/8/K7 w - - 0 1", 29},
};

TEST_P(WarpKernels, EdgeBoardsGiveTheirCounts) {
    const Variant& v = GetParam();
    for (const EdgeCase& c : EDGE_CASES) {
        const Position position = parseFen(c.fen);
        ASSERT_EQ(testing::hostLegalCounts({position})[0], c.count) << c.name;
        testing::expectBoardByBoard(run(v.mode, v.lanes, std::vector<Position>(3, position), 2),
                                    {c.count, c.count, c.count}, 2, v.name + ", " + c.name);
    }
}

TEST_P(WarpKernels, WalkCorporaEqualTheTargetedCounterBoardByBoard) {
    const Variant& v = GetParam();
    testing::forEachWalkCorpus(
        {
            "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
            "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1",
            "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
            "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1",
            "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8",
        },
        700, [&](const std::vector<Position>& boards, const std::string& label) {
            expectLegalL01(v, boards, 1, {0, 64}, label);
        });
}

// Corpus sizes that leave groups of one warp with different item counts, on the driver's grid and on
// grids too small for the items (every group loops, some once more than others).
TEST_P(WarpKernels, AnyCorpusSizeAndGrid) {
    CorpusSettings options;
    options.corpus = "walk";
    options.boards = 1000;
    const std::vector<Position> corpus =
        buildCorpus(options, parseFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"))
            .positions;
    const Variant& v = GetParam();
    for (const uint32_t boards : {1u, 3u, 33u, 1000u}) {
        const std::vector<Position> subset(corpus.begin(), corpus.begin() + boards);
        for (const uint32_t iters : {1u, 3u}) {
            for (const Grid grid : {Grid{0, 64}, Grid{1, 96}, Grid{3, 32}}) {
                expectLegalL01(v, subset, iters, grid,
                               std::to_string(boards) + " boards x " + std::to_string(iters) + " iters, " +
                                   std::to_string(grid.blocks) + " blocks of " + std::to_string(grid.threads));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, WarpKernels, ::testing::ValuesIn(warpVariants()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return testing::testName(info.param.name);
                         });

// The group OR (runtime collective and shuffle code) and the base-lane broadcast in every lane.
__global__ void groupCollectivesKernel(unsigned lanes, uint64_t* out) {
    const LaneGroup group(lanes);
    const unsigned tid = blockIdx.x * blockDim.x + threadIdx.x;
    const uint64_t bits = uint64_t{1} << (tid * 7 % 64);
    out[tid * 4 + 0] = laneGroupOr(bits, lanes);
    out[tid * 4 + 1] = laneGroupOrByShuffles(bits, lanes);
    out[tid * 4 + 2] = group.broadcast((uint64_t{tid} << 33) + tid);
    out[tid * 4 + 3] = group.squares;
}

TEST(WarpLanes, GroupOrBroadcastAndSquaresInEveryLane) {
    constexpr unsigned kBlock = 64, kGrid = 2, kThreads = kBlock * kGrid;
    for (unsigned lanes = 1; lanes <= 32; lanes *= 2) {
        DeviceBuffers buffers;
        uint64_t* out = buffers.upload(std::vector<uint64_t>(kThreads * 4, 0), "out");
        launchKernel(groupCollectivesKernel, dim3(kGrid), dim3(kBlock), 0, nullptr, lanes, out);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        std::vector<uint64_t> got(kThreads * 4);
        ASSERT_EQ(cudaMemcpy(got.data(), out, got.size() * sizeof(uint64_t), cudaMemcpyDeviceToHost), cudaSuccess);
        for (unsigned tid = 0; tid < kThreads; ++tid) {
            const unsigned base = tid & ~(lanes - 1);
            uint64_t bits = 0, squares = 0;
            for (unsigned t = base; t < base + lanes; ++t) bits |= uint64_t{1} << (t * 7 % 64);
            for (unsigned s = tid % lanes; s < 64; s += lanes) squares |= uint64_t{1} << s;
            const std::string where = "lanes " + std::to_string(lanes) + " thread " + std::to_string(tid);
            ASSERT_EQ(got[tid * 4 + 0], bits) << where;
            ASSERT_EQ(got[tid * 4 + 1], bits) << where;
            ASSERT_EQ(got[tid * 4 + 2], (uint64_t{base} << 33) + base) << where;
            ASSERT_EQ(got[tid * 4 + 3], squares) << where;
        }
    }
}

}  // namespace
}  // namespace varnhold
