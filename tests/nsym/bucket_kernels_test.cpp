#include "nsym/bucket_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "support/kernel_run.h"

namespace varnhold {
namespace {

// The easy counter over a whole buffer, and the three counters over a bucket buffer and its index list.
enum class Counter { EasyFixed, EasyMapped, StateEasy, StateNoCastle };

const char* counterName(Counter counter) {
    switch (counter) {
        case Counter::EasyFixed: return "easy_fixed";
        case Counter::EasyMapped: return "easy_mapped";
        case Counter::StateEasy: return "state_easy";
        default: return "state_no_castle";
    }
}

// Boards inside every counter's precondition but the easy ones' (which take no state).
struct CounterCase {
    const char* name;
    const char* fen;
    uint32_t easy;           // the easy counters' value, 0 where the board has state
    uint32_t stateEasy;      // with castling
    uint32_t stateNoCastle;  // without
};

const CounterCase CASES[] = {
    {"start_no_rights", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", 20, 20, 20},
    {"start_no_rights_black", "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b - - 0 1", 20, 20, 20},
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0, 20, 20},
    {"castling_both_sides", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", 0, 46, 44},
    {"castling_none", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w - - 0 1", 44, 44, 44},
    // Both pawns leave the rank and the rook would see the king.
    {"en_passant_rank_pin", "8/8/8/8/1R2Pp1k/8/8/4K3 b - e3 0 1", 0, 6, 6},
    {"en_passant", "8/8/8/8/4Pp1k/8/8/4K3 b - e3 0 1", 0, 7, 7},
    // c1 attacked: no queen-side castling; b1 attacked: castling still counts.
    {"castle_path_attacked", "r3k3/8/8/8/8/8/2r5/R3K3 w Q - 0 1", 0, 12, 12},
    {"castle_b_square_attacked", "r3k3/8/8/8/8/8/1r6/R3K3 w Q - 0 1", 0, 13, 12},
    {"castle_path_attacked_black", "r3k3/2R5/8/8/8/8/8/R3K3 b q - 0 1", 0, 12, 12},
    {"castle_b_square_attacked_black", "r3k3/1R6/8/8/8/8/8/R3K3 b q - 0 1", 0, 13, 12},
};

void PrintTo(const CounterCase& c, std::ostream* out) {
    *out << c.name;
}

class BucketKernels : public ::testing::TestWithParam<CounterCase> {
  protected:
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    // The counter over three copies of the board, the bucket's index list naming them out of order.
    static testing::KernelOutputs run(Counter counter, const Position& position, uint32_t iters) {
        constexpr uint32_t n = 3;
        DeviceBuffers buffers;
        const NibbleSymbolSoaDevice boards = uploadNsym(packNsymBoard(position, n), "", buffers);
        const uint32_t* indices = buffers.upload(std::vector<uint32_t>{2, 0, 1}, "indices");
        const LaunchShape shape{gridBlocks(1, n, iters, 32), 32, n, iters};
        return testing::runKernel(n, [&](uint32_t* first, uint64_t* partials) {
            if (counter == Counter::EasyFixed) {
                launchNsymEasyKoggeFixed(position.sideToMove, boards, shape, first, partials);
                return;
            }
            const RestrictedCounter restricted = counter == Counter::EasyMapped  ? RestrictedCounter::EasyKogge
                                                 : counter == Counter::StateEasy ? RestrictedCounter::StateEasy
                                                                                 : RestrictedCounter::StateNoCastle;
            launchNsymRestrictedMapped(restricted, position.sideToMove, boards, indices, n, shape, first, partials);
        });
    }
};

TEST_P(BucketKernels, CountEveryBoardOfTheirBucket) {
    const CounterCase& c = GetParam();
    const Position position = parseFen(c.fen);
    std::vector<std::pair<Counter, uint32_t>> expected = {{Counter::StateEasy, c.stateEasy},
                                                          {Counter::StateNoCastle, c.stateNoCastle}};
    if (c.easy != 0) {
        expected.push_back({Counter::EasyFixed, c.easy});
        expected.push_back({Counter::EasyMapped, c.easy});
    }
    for (const auto& [counter, count] : expected) {
        const testing::KernelOutputs out = run(counter, position, 2);
        EXPECT_EQ(out.first, std::vector<uint32_t>(3, count)) << counterName(counter);
        EXPECT_EQ(out.signal, 2u * 3u * count) << counterName(counter);
    }
}

INSTANTIATE_TEST_SUITE_P(Edge, BucketKernels, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<CounterCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BucketKernelsOutsidePrecondition, EasyCounterMisreadsStateSymbols) {
    // The castling symbols decode as enemy pieces: the queen's move to e1 becomes a capture and the king
    // is lost, which is why the classification never gives a board with state to the easy counter.
    loadGeometryTables();
    const Position start = parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    DeviceBuffers buffers;
    const NibbleSymbolSoaDevice boards = uploadNsym(packNsymBoard(start, 1), "", buffers);
    const LaunchShape shape{1, 32, 1, 1};
    const testing::KernelOutputs out = testing::runKernel(
        1, [&](uint32_t* first, uint64_t* partials) { launchNsymEasyKoggeFixed(0, boards, shape, first, partials); });
    EXPECT_EQ(out.first[0], 21u);
}

}  // namespace
}  // namespace varnhold
