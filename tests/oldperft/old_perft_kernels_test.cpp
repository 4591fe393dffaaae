/*
 * Runs the old perft counting kernels over chess boards on the device and holds each board's count
 * against the host move generator. The fixture's upload places one set of boards there in two
 * layouts, records and structure of arrays; run and runIndexed launch over that set and return the
 * counts by board and the signal, so upload has to come first. expectEveryFormExact joins these
 * steps for a corpus, fed by hand-picked positions and by seeded walks. One test launches a kernel
 * of its own to compare the moves themselves, not just their number.
 */
#include "oldperft/old_perft_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/check.h"
#include "gpu/launch.cuh"
#include "gpu/upload.h"
#include "kernels/launch_outputs.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/hexa_count.cuh"
#include "positions/movegen.h"
#include "support/kernel_run.h"
#include "support/route_check.h"

namespace varnhold {
namespace {

// Board b's generated codes go to lists[b * MAX_LEGAL_MOVES ...], their number to counts[b].
template <int Side>
__global__ void MoveListKernel(const HexaBitBoardPosition* boards, uint32_t count, uint16_t* lists, uint32_t* counts) {
    // One thread takes one board. The grid is rounded up to whole blocks, so the last block can
    // hold threads past the final board, and the test against count keeps them from reading or
    // writing out of range.
    const uint32_t b = blockIdx.x * blockDim.x + threadIdx.x;
    if (b < count) counts[b] = oldExactCount<Side, true>(boards[b], lists + static_cast<size_t>(b) * MAX_LEGAL_MOVES);
}

// The two Kiwipete strings differ only in the side to move, so the same castling and pin patterns
// reach both the Side 0 (white) and Side 1 (black) kernels.
const char* const START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
const char* const KIWIPETE = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";
const char* const KIWIPETE_BLACK = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1";
const char* const ENDGAME = "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1";
const char* const PROMOTIONS = "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1";
const char* const MIDGAME = "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8";

using testing::KernelOutputs;
using testing::runKernel;

HexaBitBoardPosition boardOf(const std::string& fen) {
    return hexaFromPosition(parseFen(fen));
}

Corpus walk(const char* fen, const char* corpus, uint64_t seed, uint32_t boards) {
    CorpusSettings options;
    options.corpus = corpus;
    options.boards = boards;
    options.seed = seed;
    return buildCorpus(options, parseFen(fen));
}

// The 64-bit start value sets the type the addition runs in; a plain 0 would add in int.
uint64_t sum(const std::vector<uint32_t>& values) {
    return std::accumulate(values.begin(), values.end(), uint64_t{0});
}

// soa picks the launcher and mode the kernel within it; name only labels failures.
struct Form {
    const char* name;
    WorkMode mode;
    bool soa;
};

// Every kernel the dispatchers reach, by the mode that selects it.
const Form FORMS[] = {
    {"oldbb fixed", ModeLegal, false},       {"oldbb generating", ModeLegalg, false},
    {"oldbb target", ModeLegalt, false},     {"oldbb hybrid", ModeLegalh, false},
    {"oldbb warp", ModeLegalw, false},       {"oldsoa fixed", ModeLegal, true},
    {"oldsoa generating", ModeLegalg, true}, {"oldsoa target", ModeLegalt, true},
    {"oldsoa hybrid", ModeLegalh, true},
};

class OldPerftKernels : public ::testing::Test {
  protected:
    // Threads in a block. 64 is two whole warps of 32, which suits the warp form's 32 lanes.
    static constexpr uint32_t THREADS = 64;

    // Runs once before the first test of the suite, since the kernels read these tables on the
    // device.
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
    }

    // Releasing first drops the previous set, which makes any records_, soa_ or index pointer from
    // an earlier call stale. boards_ also sizes the outputs of later runs, so it must change
    // together with the buffers.
    void upload(const std::vector<HexaBitBoardPosition>& boards) {
        buffers_.releaseAll();
        boards_ = static_cast<uint32_t>(boards.size());
        records_ = buffers_.upload(boards, "records");
        soa_ = uploadOldHexaSoa(packOldHexaSoa(boards), buffers_);
    }

    KernelOutputs run(const Form& form, int side, uint32_t iters, bool repeatTarget = false) {
        // Only the warp kernel over records spreads a board over 32 lanes; the structure-of-arrays
        // forms have no warp kernel and stay at one. The lane count feeds the grid size, so it has
        // to agree with the kernel the mode selects.
        const uint32_t lanes = form.mode == ModeLegalw && !form.soa ? 32 : 1;
        const LaunchShape shape{gridBlocks(lanes, boards_, iters, THREADS), THREADS, boards_, iters};
        return runKernel(boards_, [&](uint32_t* first, uint64_t* partials) {
            if (form.soa) {
                launchOldSoaVariant(form.mode, side, soa_, shape, first, partials);
            } else {
                launchOldHexaVariant(form.mode, side, repeatTarget, records_, shape, first, partials);
            }
        });
    }

    // The grid covers the list's length, but the outputs have one slot for each uploaded board,
    // because a result is stored under the board's own index and not its place in the list. The
    // list joins buffers_ and stays there until the next upload.
    KernelOutputs runIndexed(int side, const std::vector<uint32_t>& indices, uint32_t iters) {
        const uint32_t* list = buffers_.upload(indices, "indices");
        const uint32_t count = static_cast<uint32_t>(indices.size());
        return runKernel(boards_, [&](uint32_t* first, uint64_t* partials) {
            launchOldHexaIndexed(side, records_, list, count, iters, THREADS, gridBlocks(1, count, iters, THREADS),
                                 nullptr, first, partials);
        });
    }

    // Every form's value of every board equals the host generator's count, and the signal is iters times
    // their sum; the indexed kernel takes a shuffled list of four boards in five, the fifth left at 0.
    void expectEveryFormExact(const Corpus& corpus, const std::string& label, uint32_t iters = 2) {
        upload(corpus.hexaBoards);
        // The first board's side picks the kernel for the whole corpus, so a corpus must be
        // non-empty and have one side to move throughout.
        const int side = sideToMoveOf(corpus.hexaBoards.front());
        const std::vector<uint32_t> expected = testing::hostLegalCounts(corpus.positions);
        for (const Form& form : FORMS) {
            testing::expectBoardByBoard(run(form, side, iters), expected, iters, label + ", " + form.name);
        }

        std::vector<uint32_t> indices;
        // Of boards 0 to 4 this drops board 2, so even the three-board corpora have a gap: they
        // launch boards 0 and 1 and expect 0 for board 2. Shuffling then shows up a kernel that
        // stores by list position, and the seed from the board count repeats the order on every
        // run.
        for (uint32_t b = 0; b < boards_; ++b) {
            if (b % 5 != 2) indices.push_back(b);
        }
        std::shuffle(indices.begin(), indices.end(), std::mt19937(boards_));
        std::vector<uint32_t> indexedExpected(boards_, 0);
        for (const uint32_t b : indices) indexedExpected[b] = expected[b];
        testing::expectBoardByBoard(runIndexed(side, indices, iters), indexedExpected, iters, label + ", indexed");
    }

    DeviceBuffers buffers_;
    HexaBitBoardPosition* records_ = nullptr;
    OldHexaSoaDevice soa_{};
    uint32_t boards_ = 0;
};

TEST_F(OldPerftKernels, PositionsWithExpectedCounts) {
    struct Case {
        const char* fen;
        uint32_t count;
        const char* what;
    };
    // The counts can be checked by hand. Both castlings: the a1 rook has 7 moves up and 3 across,
    // the h1 rook 7 and 2, the king 5 steps and 2 castlings, 26 in all. Promotions: 4 by b8, 4 by
    // bxa8 and 5 king steps make 13.
    const Case cases[] = {
        {START, 20, "start position"},
        {"4k3/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 26, "both castlings"},
        {"4kr2/8/8/8/8/8/8/R3K2R w KQkq - 0 1", 23, "f1 attacked: no king-side castling, no Kf1, Kf2"},
        {"r3kb1r/ppp1pppp/8/8/8/8/8/3RK3 b kq - 0 1", 18, "boxed black king, d8 attacked: no castling"},
        {"4r2k/8/8/8/8/Q2n4/8/4K3 w - - 0 1", 3, "double check: king moves only, no Qxd3"},
        {"8/8/8/8/k2pP2R/8/8/4K3 b - e3 0 1", 6, "en passant would open the rank to the rook"},
        {"8/8/8/2k5/3Pp3/8/8/4K3 b - d3 0 1", 9, "en passant captures the checking pawn"},
        {"8/7k/8/8/2Pp4/8/8/1B2K3 b - c3 0 1", 5, "discovered check: d3 blocks, en passant does not"},
        {"4k3/8/8/8/K6r/8/4P3/8 w - - 0 1", 5, "only the double push blocks the check"},
        {"4r1k1/8/8/8/8/8/4N3/4K3 w - - 0 1", 4, "pinned knight"},
        {"4k3/8/8/8/b7/8/2B5/3K4 w - - 0 1", 6, "pinned bishop: Bb3, Bxa4"},
        {"r3k3/1P6/8/8/8/8/8/4K3 w - - 0 1", 13, "push and capture promotions, four each"},
    };
    for (const Case& c : cases) {
        const Position position = parseFen(c.fen);
        MoveList list{};
        // Ties the host generator to the written count first, because the device forms are
        // compared with the generator and not with this number.
        ASSERT_EQ(generateLegalMoves(hexaFromPosition(position), list), c.count) << c.what;
        Corpus corpus;
        // Three copies are the fewest that leave the indexed run a board to skip. With 3
        // iterations the start position's signal is 3 * (20 + 20 + 20) = 180, and 120 for the
        // indexed run.
        corpus.positions.assign(3, position);
        corpus.hexaBoards.assign(3, hexaFromPosition(position));
        expectEveryFormExact(corpus, c.what, 3);
    }
}

TEST_F(OldPerftKernels, WalksMatchTheHostGeneratorBoardByBoard) {
    struct Source {
        const char* fen;
        const char* corpus;
        uint64_t seed;
        uint32_t boards;
    };
    // Roots with white and with black to move are both needed, since each side has its own kernel
    // instance.
    const Source sources[] = {
        {START, "walk", 1, 3000},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1", "walk-nostate", 2, 1500},
        {KIWIPETE, "walk", 3, 3000},
        {KIWIPETE_BLACK, "walk", 4, 3000},
        {KIWIPETE, "walk-easy", 5, 1500},
        {ENDGAME, "walk", 6, 3000},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 b - - 0 1", "walk-nostate", 7, 1500},
        {PROMOTIONS, "walk", 8, 3000},
        {PROMOTIONS, "walk-nostate", 9, 1500},
        {MIDGAME, "walk", 10, 3000},
        {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R b KQ - 1 8", "walk-easy", 11, 1500},
    };
    for (const Source& s : sources) {
        expectEveryFormExact(walk(s.fen, s.corpus, s.seed, s.boards), std::string(s.fen) + " " + s.corpus);
    }
}

// The generating form's codes are the host generator's moves, kinds and all.
TEST_F(OldPerftKernels, GeneratedCodesAreTheHostMoves) {
    // Boards are gathered by side because a launch serves one side only. The boards added by hand
    // make sure that en passant, promotion by push and by capture, and castling occur whatever the
    // walks visit; black's has an en passant capture that would expose its king along the rank.
    std::vector<HexaBitBoardPosition> white = walk(KIWIPETE, "walk", 21, 800).hexaBoards;
    for (const HexaBitBoardPosition& b : walk(PROMOTIONS, "walk", 22, 800).hexaBoards) white.push_back(b);
    white.push_back(boardOf("4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1"));
    white.push_back(boardOf("r3k3/1P6/8/8/8/8/8/R3K2R w KQ - 0 1"));
    std::vector<HexaBitBoardPosition> black = walk(KIWIPETE_BLACK, "walk", 23, 800).hexaBoards;
    black.push_back(boardOf("8/8/8/8/k2pP3/8/8/4K3 b - e3 0 1"));

    for (const auto* boards : {&white, &black}) {
        const int side = sideToMoveOf(boards->front());
        const uint32_t n = static_cast<uint32_t>(boards->size());
        const size_t slots = static_cast<size_t>(n) * MAX_LEGAL_MOVES;
        DeviceBuffers buffers;
        const HexaBitBoardPosition* records = buffers.upload(*boards, "records");
        uint16_t* lists = buffers.upload(std::vector<uint16_t>(slots), "lists");
        uint32_t* counts = buffers.upload(std::vector<uint32_t>(n), "counts");
        // Rounds up to whole blocks: 801 boards give (801 + 63) / 64 = 13 blocks, or 832 threads,
        // of which 31 find no board.
        const dim3 grid((n + THREADS - 1) / THREADS), block(THREADS);
        // Side is a template argument, fixed at compile time, so the side known at run time has to
        // choose between two instances.
        if (side == 0) {
            launchKernel(MoveListKernel<0>, grid, block, 0, nullptr, records, n, lists, counts);
        } else {
            launchKernel(MoveListKernel<1>, grid, block, 0, nullptr, records, n, lists, counts);
        }
        checkCuda(cudaGetLastError(), "launch");
        std::vector<uint16_t> deviceLists(slots);
        std::vector<uint32_t> deviceCounts(n);
        checkCuda(cudaMemcpy(deviceLists.data(), lists, slots * sizeof(uint16_t), cudaMemcpyDeviceToHost), "copy");
        checkCuda(cudaMemcpy(deviceCounts.data(), counts, n * sizeof(uint32_t), cudaMemcpyDeviceToHost), "copy");
        for (uint32_t b = 0; b < n; ++b) {
            MoveList host{};
            const uint32_t count = generateLegalMoves((*boards)[b], host);
            // Stops on a wrong count before the list is read, so the slice below takes exactly the
            // codes the kernel reported.
            ASSERT_EQ(deviceCounts[b], count) << "side " << side << " board " << b;
            const auto written = deviceLists.begin() + static_cast<std::ptrdiff_t>(b * MAX_LEGAL_MOVES);
            std::vector<uint16_t> expected(host.begin(), host.begin() + count), got(written, written + count);
            // The two generators may list moves in different orders. Sorting removes that
            // difference, while a missing, extra or doubled code still makes the lists unequal.
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, expected) << "side " << side << " board " << b;
        }
    }
}

TEST_F(OldPerftKernels, OtherModesDispatchToExactKernels) {
    const Corpus corpus = walk(KIWIPETE, "walk", 31, 400);
    upload(corpus.hexaBoards);
    const std::vector<uint32_t> expected = testing::hostLegalCounts(corpus.positions);
    // legalc takes the target kernel when the target repeats and the fixed kernel otherwise; a mode that
    // is not a legal mode, or a legal mode without kernels of its own here, gets the fixed count.
    for (const bool repeatTarget : {false, true}) {
        // repeatTarget reaches only the record launcher, so the structure-of-arrays runs are the
        // same in both rounds. The checks see counts alone: they show that a mode lands on an
        // exact kernel, not which one it was.
        for (const WorkMode mode : {ModeLegalc, ModeScan, ModeLegalwf}) {
            for (const bool soa : {false, true}) {
                const KernelOutputs out = run(Form{modeName(mode), mode, soa}, 0, 3, repeatTarget);
                const std::string label = std::string(modeName(mode)) + (soa ? " oldsoa" : " oldbb") +
                                          (repeatTarget ? " repeated target" : "");
                EXPECT_EQ(out.first, expected) << label;
                EXPECT_EQ(out.signal, 3 * sum(expected)) << label;
            }
        }
    }
}

TEST_F(OldPerftKernels, IndexedLaunchOfAnEmptyListDoesNothing) {
    upload({boardOf(START)});
    const KernelOutputs out = runKernel(1, [&](uint32_t* first, uint64_t* partials) {
        // Marks the outputs with a non-zero pattern, because zeros would look the same whether the
        // launch left them alone or cleared them. Four bytes of 0xAB read back as 0xABABABAB,
        // eight as the 64-bit signal. The null list is acceptable only because its length is 0.
        checkCuda(cudaMemset(first, 0xAB, sizeof(uint32_t)), "mark first");
        checkCuda(cudaMemset(partials, 0xAB, sizeof(uint64_t)), "mark partials");
        launchOldHexaIndexed(0, records_, nullptr, 0, 4, THREADS, 1, nullptr, first, partials);
    });
    EXPECT_EQ(out.first, std::vector<uint32_t>{0xABABABABu});
    EXPECT_EQ(out.signal, 0xABABABABABABABABull);
}

}  // namespace
}  // namespace varnhold
