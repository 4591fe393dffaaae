/*
 * Checks two ways of cutting piece codes into 64-bit slices, and the list of per-piece tasks built
 * from the same boards. A code is a type from 1 to 6, plus 8 for black; slice k holds bit k of the
 * type for all squares. One layout shares three type slices between the colours and adds a black
 * set, the other keeps three slices per colour. Known squares of the start position come first,
 * then a decode of 500 boards back to their codes.
 */
#include "encodings/slices.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "positions/corpus.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

const char* const START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

uint64_t squares(std::initializer_list<int> list) {
    uint64_t set = 0;
    for (int s : list) set |= 1ull << s;
    return set;
}

TEST(Slices, StartPositionSlices) {
    const std::vector<Position> start = {parseFen(START)};
    const NibbleSliceLanes nbs = packNibbleSlices(start);
    const uint64_t rank2 = 0xFF00ull, rank7 = 0x00FF000000000000ull;
    // Pawn 1, bishop 3 and queen 5 have the low bit set. Knight 2, bishop 3 and king 6 have bit 1,
    // and rook 4, queen 5 and king 6 have bit 2.
    EXPECT_EQ(nbs.bit0[0], squares({2, 3, 5, 58, 59, 61}) | rank2 | rank7);
    EXPECT_EQ(nbs.bit1[0], squares({1, 2, 4, 5, 6, 57, 58, 60, 61, 62}));
    EXPECT_EQ(nbs.bit2[0], squares({0, 3, 4, 7, 56, 59, 60, 63}));
    EXPECT_EQ(nbs.black[0], 0xFFFF000000000000ull);
    EXPECT_EQ(nbs.stm, std::vector<uint8_t>{0});

    const ColorTypeSliceLanes ctb = packColorTypeSlices(start);
    EXPECT_EQ(ctb.w0[0], squares({2, 3, 5}) | rank2);
    EXPECT_EQ(ctb.b0[0], squares({58, 59, 61}) | rank7);
    EXPECT_EQ(ctb.w2[0], squares({0, 3, 4, 7}));
    EXPECT_EQ(ctb.b1[0], squares({57, 58, 60, 61, 62}));
}

// Every square's code comes back from both slice layouts, whichever side is to move.
TEST(Slices, WalkBoardsDecodeBackToTheirCodes) {
    CorpusSettings settings;
    settings.corpus = "walk";
    settings.boards = 500;
    const std::vector<Position> boards = buildCorpus(settings, parseFen(START)).positions;
    const NibbleSliceLanes nbs = packNibbleSlices(boards);
    const ColorTypeSliceLanes ctb = packColorTypeSlices(boards);
    for (size_t b = 0; b < boards.size(); ++b) {
        const TypeSets all = typeSetsOf(nbs.bit0[b], nbs.bit1[b], nbs.bit2[b]);
        const TypeSets white = typeSetsOf(ctb.w0[b], ctb.w1[b], ctb.w2[b]);
        const TypeSets black = typeSetsOf(ctb.b0[b], ctb.b1[b], ctb.b2[b]);
        for (int s = 0; s < 64; ++s) {
            const uint64_t bit = 1ull << s;
            const auto typeIn = [bit](const TypeSets& t) {
                const uint64_t sets[6] = {t.pawns, t.knights, t.bishops, t.rooks, t.queens, t.kings};
                int type = 0;
                // Adding up, rather than stopping at the first hit, lets overlapping sets show: a
                // bit in both pawns and rooks would read as 5, a queen.
                for (int k = 0; k < 6; ++k) type += (sets[k] & bit) ? k + 1 : 0;
                return type;
            };
            const int code = boards[b].board[s];
            ASSERT_EQ(typeIn(all) | ((nbs.black[b] & bit) ? 8 : 0), code) << "nbs board " << b << " square " << s;
            // An empty black type must not bring in the 8, or each white piece and empty square
            // would decode as black.
            ASSERT_EQ(typeIn(white) | (typeIn(black) ? 8 | typeIn(black) : 0), code) << "ctb board " << b;
        }
        ASSERT_EQ(nbs.stm[b], boards[b].sideToMove);
        ASSERT_EQ(ctb.stm[b], boards[b].sideToMove);
    }
}

TEST(Slices, TasksAreTheOwnPiecesInSquareOrder) {
    const Position start = parseFen(START);
    const EasyPieceTasks one = buildEasyPieceTasks({start});
    ASSERT_EQ(one.board.size(), 16u);
    // From a1 on: rook, knight, bishop, queen, king, bishop, knight, rook, then eight pawns.
    const std::vector<uint8_t> pieces = {4, 2, 3, 5, 6, 3, 2, 4, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(one.piece, pieces);
    for (uint8_t s = 0; s < 16; ++s) EXPECT_EQ(one.square[s], s);
    EXPECT_EQ(one.board, std::vector<uint32_t>(16, 0));

    // Black to move takes its own pieces; a lone king is one task; board indices follow the corpus.
    const Position black = parseFen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
    const Position loneKing = parseFen("4k3/8/8/8/8/8/PPPPPPPP/RNBQKBNR b KQ - 0 1");
    const EasyPieceTasks mixed = buildEasyPieceTasks({start, black, loneKing, start});
    // Tasks 0 to 15 belong to board 0, 16 to 31 to board 1, 32 to the lone king and 33 to 48 to
    // board 3.
    ASSERT_EQ(mixed.board.size(), 16u * 3 + 1);
    EXPECT_EQ(mixed.board[16], 1u);
    EXPECT_EQ(mixed.square[16], 48u);
    // The task holds the type without its colour: a black pawn has code 9 on the board but 1 here.
    EXPECT_EQ(mixed.piece[16], 1u);
    EXPECT_EQ(mixed.board[32], 2u);
    EXPECT_EQ(mixed.square[32], 60u);
    EXPECT_EQ(mixed.piece[32], 6u);
    EXPECT_EQ(mixed.board[33], 3u);
}

}  // namespace
}  // namespace varnhold
