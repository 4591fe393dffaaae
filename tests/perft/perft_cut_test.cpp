// How a count is cut into subtrees for the ranks: at the first ply with PERFT_ITEMS_PER_RANK boards a rank,
// never below the last ply above the leaves, and every board under the root move it is counted for.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "perft/perft.h"
#include "positions/fen.h"
#include "positions/movegen.h"

namespace varnhold {
namespace {

struct CutCase {
    const char* fen;
    uint32_t depth;
    int ranks;
    uint32_t ply;
};

void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.fen << " depth " << c.depth << " on " << c.ranks << " ranks";
}

constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* MIDDLEGAME = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";
constexpr const char* ENDGAME = "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1";  // 14 moves, 191 boards at ply 2

class PerftCutPly : public ::testing::TestWithParam<CutCase> {};

// The boards of the cut are the tree's boards at its ply, in the generator's order under their root
// moves: their counts to the leaves add up to each root move's count and to the root's.
TEST_P(PerftCutPly, BoardsAreTheTreeAtTheirPlyUnderTheirRootMoves) {
    const CutCase& c = GetParam();
    const Position root = requirePlayable(parseFen(c.fen));
    const PerftCut cut = perftCut(root, c.depth, c.ranks);
    EXPECT_EQ(cut.ply, c.ply);
    const HexaBitBoardPosition rootBoard = hexaFromPosition(root);
    ASSERT_EQ(cut.boards.size(), perft(rootBoard, static_cast<int>(cut.ply)));
    ASSERT_EQ(cut.rootMoves.size(), cut.boards.size());

    MoveList moves;
    const uint32_t moveCount = generateLegalMoves(rootBoard, moves);
    std::vector<uint64_t> boards(moveCount, 0), leaves(moveCount, 0);
    uint32_t previous = 0;
    for (size_t k = 0; k < cut.boards.size(); ++k) {
        const uint32_t move = cut.rootMoves[k];
        ASSERT_LT(move, moveCount);
        ASSERT_GE(move, previous) << "board " << k << " out of root-move order";
        previous = move;
        ++boards[move];
        leaves[move] += perft(cut.boards[k], static_cast<int>(c.depth - cut.ply));
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < moveCount; ++i) {
        HexaBitBoardPosition child = rootBoard;
        applyMove(child, moves[i]);
        EXPECT_EQ(boards[i], perft(child, static_cast<int>(cut.ply - 1))) << moveText(moves[i]);
        EXPECT_EQ(leaves[i], perft(child, static_cast<int>(c.depth - 1))) << moveText(moves[i]);
        total += leaves[i];
    }
    EXPECT_EQ(total, perft(rootBoard, static_cast<int>(c.depth)));
}

// Boards a ply: 20, 400, 8902, 197281 from the start; 48, 2039 from the middlegame; 14, 191 from the endgame.
const CutCase CUTS[] = {
    {START, 4, 1, 1},          // one process: the root moves
    {START, 4, 2, 1},          // 20 boards for 2 ranks
    {START, 4, 3, 2},          // 20 < 24: 400
    {START, 4, 50, 2},         // 400 for 50 ranks, exactly enough
    {START, 4, 51, 3},         // 400 < 408: 8902 at ply 3, the last above the leaves
    {START, 4, 2000, 3},       // however many ranks, never the leaves' own ply
    {START, 5, 1112, 3},       // 8902 for 8896
    {START, 5, 1113, 4},       // 8902 < 8904: 197281
    {START, 2, 1000, 1},       // depth 2: the root moves are the last ply above the leaves
    {MIDDLEGAME, 4, 64, 2},    // 48 < 512: 2039
    {MIDDLEGAME, 4, 1000, 3},  // 2039 < 8000: the last ply above the leaves
    {ENDGAME, 4, 2, 2},        // 14 < 16: two ranks already cut below the root moves
};
INSTANTIATE_TEST_SUITE_P(Cuts, PerftCutPly, ::testing::ValuesIn(CUTS));

}  // namespace
}  // namespace varnhold
