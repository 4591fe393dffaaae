/*
 * Checks the byte-per-square kernels, in six layouts and several lane-group sizes, against a plain
 * evaluation on the host. referenceValue walks the 64 squares through Mailbox and returns the
 * number a mode should give, and is itself held to hand-written values. The fixture's upload must
 * come before run, because run launches on the device buffers and board count that upload stored.
 * Tests compare the first output board by board and the signal with the reference total times the
 * number of passes.
 */
#include "square_bytes/square_byte_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
#include "kernels/launch_limits.h"
#include "kernels/launch_outputs.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "support/kernel_run.h"

namespace varnhold {
namespace {

// ---- An independent evaluation of the non-legal modes, square by square on the mailbox ----

struct Mailbox {
    // Held by reference, so the position must outlive the Mailbox.
    const Position& p;
    // Does no range check, so callers ask onBoard first. a1 is index 0 and h8 is 63.
    int code(int file, int rank) const { return p.board[rank * 8 + file]; }
    bool onBoard(int file, int rank) const { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }
    // The low three bits of a code are the piece type and the bits above are the colour: 13 is
    // type 5 of colour 1. The zero test is needed because an empty square shifts to 0 and would
    // pass for a white piece.
    bool own(int c) const { return c != 0 && (c >> 3) == p.sideToMove; }
    bool enemy(int c) const { return c != 0 && (c >> 3) != p.sideToMove; }

    // Counts the empty squares up to the first piece and adds one if that piece is an enemy. From
    // a1 upwards with an enemy on a4 this gives a2, a3 and the capture, 3; with an own piece there
    // it gives 2.
    int ray(int file, int rank, int df, int dr) const {
        int count = 0;
        for (file += df, rank += dr; onBoard(file, rank); file += df, rank += dr) {
            const int c = code(file, rank);
            if (c != 0) return count + (enemy(c) ? 1 : 0);
            ++count;
        }
        return count;
    }
    int orth(int f, int r) const { return ray(f, r, 0, 1) + ray(f, r, 0, -1) + ray(f, r, 1, 0) + ray(f, r, -1, 0); }
    int diag(int f, int r) const { return ray(f, r, 1, 1) + ray(f, r, -1, 1) + ray(f, r, 1, -1) + ray(f, r, -1, -1); }
    // `steps` must have eight entries. Empty and enemy squares both count, and attacks on the
    // target are not looked at, so a king may step into check here.
    int leaper(int f, int r, const int (*steps)[2]) const {
        int count = 0;
        for (int i = 0; i < 8; ++i) {
            const int tf = f + steps[i][0], tr = r + steps[i][1];
            if (onBoard(tf, tr) && !own(code(tf, tr))) ++count;
        }
        return count;
    }
    // Counts target squares, so a promotion is one move, not four, and en passant is left out. A
    // pawn with no rank ahead returns 0 before the board is read.
    int pawn(int f, int r) const {
        const int up = p.sideToMove == 0 ? 1 : -1;
        if (!onBoard(f, r + up)) return 0;
        int count = 0;
        if (code(f, r + up) == 0) {
            ++count;
            // Nested in the single push, so a piece directly ahead blocks both. The start-rank
            // test also keeps the square two ahead on the board.
            if (r == (p.sideToMove == 0 ? 1 : 6) && code(f, r + 2 * up) == 0) ++count;
        }
        // The file test stops a capture from wrapping round the edge. For h2 and df = 1 the index
        // would be 2 * 8 + 8 = 24, which is a4.
        for (int df : {-1, 1}) {
            if (onBoard(f + df, r + up) && enemy(code(f + df, r + up))) ++count;
        }
        return count;
    }
};

// Collects every term in one walk over the board and lets the mode choose which to add, so modes
// that share a term cannot disagree about it.
uint64_t referenceValue(const Position& p, WorkMode mode) {
    constexpr int knightSteps[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    constexpr int kingSteps[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    const Mailbox m{p};
    uint64_t scan = 0, mat = 0, pawn = 0, knight = 0, king = 0, rookOrth = 0, queenOrth = 0, bishopDiag = 0,
             queenDiag = 0;
    for (int r = 0; r < 8; ++r) {
        for (int f = 0; f < 8; ++f) {
            const int c = m.code(f, r);
            // Counted before the ownership filter, so scan covers both colours while the later
            // terms cover the side to move.
            if (c != 0) ++scan;
            if (!m.own(c)) continue;
            const int values[7] = {0, 1, 3, 3, 5, 9, 0};
            mat += values[c & 7];
            switch (c & 7) {
                case 1: pawn += m.pawn(f, r); break;
                case 2: knight += m.leaper(f, r, knightSteps); break;
                case 3: bishopDiag += m.diag(f, r); break;
                case 4: rookOrth += m.orth(f, r); break;
                // The queen's straight and diagonal moves stay separate because the modes combine
                // them differently.
                case 5:
                    queenOrth += m.orth(f, r);
                    queenDiag += m.diag(f, r);
                    break;
                case 6: king += m.leaper(f, r, kingSteps); break;
            }
        }
    }
    switch (mode) {
        case ModeScan:
        case ModeScanf: return scan;
        case ModeMat:
        case ModeMatf: return mat;
        case ModePawn:
        case ModePawnf: return pawn;
        case ModeKnight:
        case ModeKnightf: return knight;
        case ModeKing:
        case ModeKingf: return king;
        case ModeRook: return rookOrth + queenOrth;
        case ModeBishop: return bishopDiag + queenDiag;
        case ModeQueen: return queenOrth + queenDiag;
        // The slider modes leave out the queen's diagonals. A lone queen on d4 with 14 straight
        // and 13 diagonal moves gives 14 here, but 27 under ModeQueen.
        case ModeSlider:
        case ModeSliderf:
        case ModeSlidt: return rookOrth + queenOrth + bishopDiag;
        case ModeAllp:
        case ModeAllpf:
        case ModeAllpt: return pawn + knight + king + rookOrth + queenOrth + bishopDiag + queenDiag;
        // The legal modes end here: 0 is the expected result of these kernels, not an error mark.
        default: return 0;
    }
}

// ---- Launching the kernels directly ----

using testing::KernelOutputs;

class SquareByteKernels : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { loadGeometryTables(); }

    // Releasing first frees the previous corpus, after which the old device_ must not be used. It
    // is replaced at once, together with the matching board count.
    void upload(const std::vector<Position>& corpus) {
        buffers_.releaseAll();
        device_ = uploadSquareBytes(packSquareBytes(corpus), buffers_);
        boards_ = static_cast<uint32_t>(corpus.size());
    }

    // `lanes` sizes the grid and also selects the kernel, so the two cannot drift apart. The
    // defaults are two passes and 64 threads per block.
    KernelOutputs run(Representation rep, WorkMode mode, uint32_t lanes, uint32_t iters = 2, uint32_t threads = 64) {
        const LaunchShape shape{gridBlocks(lanes, boards_, iters, threads), threads, boards_, iters};
        return testing::runKernel(boards_, [&](uint32_t* first, uint64_t* partials) {
            launchSquareByteVariant(rep, mode, lanes, device_, shape, first, partials);
        });
    }

    DeviceBuffers buffers_;
    SquareByteBuffers device_;
    uint32_t boards_ = 0;
};

const Representation SQUARE_BYTE_REPS[] = {RepNb32t, RepNb32a, RepNb64, RepSq8w, RepSq8wa, RepSq8s};

TEST_F(SquareByteKernels, FixedBoardsEveryModeAndLayout) {
    struct Case {
        const char* fen;
        // Indexed by the numeric mode, so the columns must follow the enum order and change with
        // it.
        uint32_t values[19];  // modes 0 to 18
    };
    const Case cases[] = {
        // scan mat pawn knight king rook bishop queen slider allp | scanf matf pawnf knightf kingf sliderf
        // allpf | slidt allpt
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
         {32, 39, 16, 4, 0, 0, 0, 0, 0, 20, 32, 39, 16, 4, 0, 0, 20, 0, 20}},
        {"k7/8/8/8/3Q4/8/8/7K w - - 0 1", {3, 9, 0, 0, 3, 14, 13, 27, 14, 30, 3, 9, 0, 0, 3, 14, 30, 14, 30}},
        // h2 pawn: push, double push, g3 capture; a4 is no capture across the edge.
        {"k7/8/8/8/p7/6n1/7P/K7 w - - 0 1", {5, 1, 3, 0, 3, 0, 0, 0, 0, 6, 5, 1, 3, 0, 3, 0, 6, 0, 6}},
        // a7 pawn, black: push and double push; h5 is no capture across the edge.
        {"k7/p7/8/7P/8/8/8/K7 b - - 0 1", {4, 1, 2, 0, 2, 0, 0, 0, 0, 4, 4, 1, 2, 0, 2, 0, 4, 0, 4}},
    };
    // The race-check size must stay within the array, since it is used directly as the end of the
    // copied range.
    for (const Case& c : std::vector<Case>(cases, cases + testing::sizedForRaceCheck(4, 2))) {
        const Position position = parseFen(c.fen);
        upload({position, position, position});
        for (uint32_t mode = 0; mode <= ModeAllpt; ++mode) {
            // Ties the reference to the hand-written number before the kernels are judged by it,
            // as the walk test relies on the reference alone.
            ASSERT_EQ(referenceValue(position, static_cast<WorkMode>(mode)), c.values[mode]) << c.fen << " " << mode;
            for (const Representation rep : SQUARE_BYTE_REPS) {
                for (const uint32_t lanes : {1u, 8u, 32u}) {
                    const KernelOutputs out = run(rep, static_cast<WorkMode>(mode), lanes);
                    EXPECT_EQ(out.first[0], c.values[mode]) << c.fen << " " << repName(rep) << " mode " << mode;
                    // Three copies over two passes add each board's value six times: the start
                    // position's 20 moves under ModeAllp give 120.
                    EXPECT_EQ(out.signal, 6u * c.values[mode]) << c.fen << " " << repName(rep) << " mode " << mode;
                }
            }
        }
    }
}

TEST_F(SquareByteKernels, WalkCorporaMatchTheReferenceBoardByBoard) {
    struct Source {
        const char* fen;
        uint64_t seed;
    };
    const Source sources[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 0x9E3779B97F4A7C15ull},
        {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1", 17},
        {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5},
    };
    for (const Source& source : std::vector<Source>(sources, sources + testing::sizedForRaceCheck(3, 1))) {
        CorpusSettings options;
        options.corpus = "walk";
        options.boards = testing::sizedForRaceCheck(1000, 100);
        options.seed = source.seed;
        const std::vector<Position> corpus = buildCorpus(options, parseFen(source.fen)).positions;
        upload(corpus);
        for (uint32_t mode = 0; mode <= ModeAllpt; ++mode) {
            std::vector<uint32_t> expected(corpus.size());
            uint64_t total = 0;
            for (size_t b = 0; b < corpus.size(); ++b) {
                expected[b] = static_cast<uint32_t>(referenceValue(corpus[b], static_cast<WorkMode>(mode)));
                // The total of one pass. The launches below use a single pass, so it is compared
                // without a factor.
                total += expected[b];
            }
            for (const Representation rep : SQUARE_BYTE_REPS) {
                // Every lane-group size on the modes that use every term; the other kernels take the lane
                // group only as a grid size.
                const bool groups = rep == RepNb32t || rep == RepNb32a || rep == RepNb64;
                const bool allTerms = mode == ModeAllp || mode == ModeAllpf || mode == ModeAllpt;
                for (const uint32_t lanes : {1u, 2u, 4u, 8u, 16u, 32u}) {
                    // One lane is tested throughout. The grouped layouts add 4 lanes in every mode
                    // and all sizes in the all-term modes; the other layouts add just 32 lanes in
                    // the all-term modes. RepSq8w with ModePawn therefore runs once, and RepNb64
                    // with ModePawn twice.
                    if (lanes > 1 && !(allTerms && (groups || lanes == 32)) && !(groups && lanes == 4)) continue;
                    const KernelOutputs out = run(rep, static_cast<WorkMode>(mode), lanes, 1);
                    ASSERT_EQ(out.first, expected) << source.fen << " " << repName(rep) << " " << mode << " l" << lanes;
                    ASSERT_EQ(out.signal, total) << repName(rep) << " " << mode << " l" << lanes;
                }
            }
        }
    }
}

// Launching a legal mode on these layouts must still complete and leave zero for both boards, in
// agreement with the default case of referenceValue.
TEST_F(SquareByteKernels, LegalModesCountNothing) {
    const Position start = parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
    upload({start, start});
    for (const Representation rep : SQUARE_BYTE_REPS) {
        for (const WorkMode mode : {ModeLegal, ModeLegalb, ModeLegalwf}) {
            const KernelOutputs out = run(rep, mode, 4);
            EXPECT_EQ(out.signal, 0u) << repName(rep);
            EXPECT_EQ(out.first, (std::vector<uint32_t>{0, 0})) << repName(rep);
        }
    }
}

TEST_F(SquareByteKernels, BlockSizesAndTheGridCap) {
    CorpusSettings options;
    options.corpus = "walk";
    options.boards = 100;
    const std::vector<Position> corpus =
        buildCorpus(options, parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1")).positions;
    // Scan is the same piece count in each pass, so the expected signal is this total times the
    // passes.
    uint64_t total = 0;
    for (const Position& p : corpus) total += referenceValue(p, ModeScan);
    upload(corpus);
    // 96 threads: the block sum covers every thread, three warps.
    EXPECT_EQ(run(RepNb64, ModeScan, 4, 5, 96).signal, 5 * total);
    // With 32 lanes a 96-thread block holds three whole groups, and each must reach the block's
    // sum.
    EXPECT_EQ(run(RepSq8w, ModeScan, 32, 5, 96).signal, 5 * total);
    // 100 boards x 25000 passes at one item per thread needs 78125 blocks of 32: the grid is capped at
    // 65535 and the item stride covers the rest.
    ASSERT_EQ(gridBlocks(1, 100, 25000, 32), MAX_BLOCKS);
    // The capped grid has 65535 * 32 = 2097120 threads for 2500000 items, so 402880 items are left
    // for threads that take a second one. Losing them would make the signal too small.
    EXPECT_EQ(run(RepNb64, ModeScan, 1, 25000, 32).signal, 25000 * total);
}

}  // namespace
}  // namespace varnhold
