#include "positions/movegen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "positions/fen.h"

namespace varnhold {
namespace {

std::string squareName(int square) {
    return {static_cast<char>('a' + fileOf(square)), static_cast<char>('1' + rankOf(square))};
}

// "e2e4", with "/<flags>" appended for flagged moves other than plain captures.
std::string moveText(HostMove move) {
    std::string text = squareName(moveFrom(move)) + squareName(moveTo(move));
    const int flags = moveFlags(move);
    if (flags != QuietMove && flags != Capture) text += "/" + std::to_string(flags);
    return text;
}

HexaBitBoardPosition boardOf(const std::string& fen) {
    return hexaFromPosition(parseFen(fen));
}

std::vector<std::string> movesOf(const HexaBitBoardPosition& board) {
    MoveList list{};
    const uint32_t count = generateLegalMoves(board, list);
    std::vector<std::string> moves;
    for (uint32_t i = 0; i < count; ++i) moves.push_back(moveText(list[i]));
    return moves;
}
std::vector<std::string> movesOf(const std::string& fen) {
    return movesOf(boardOf(fen));
}

std::vector<std::string> movesFrom(const std::string& fen, const std::string& from) {
    std::vector<std::string> moves;
    for (const std::string& m : movesOf(fen)) {
        if (m.compare(0, 2, from) == 0) moves.push_back(m);
    }
    return moves;
}

std::string joined(const std::vector<std::string>& moves) {
    std::string text;
    for (const std::string& m : moves) text += (text.empty() ? "" : " ") + m;
    return text;
}

const char* const START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

TEST(MoveGenerator, StartPositionOrder) {
    EXPECT_EQ(joined(movesOf(START_FEN)),
              "b1a3 b1c3 g1f3 g1h3 a2a3 a2a4/1 b2b3 b2b4/1 c2c3 c2c4/1 d2d3 d2d4/1 e2e3 e2e4/1 f2f3 f2f4/1 "
              "g2g3 g2g4/1 h2h3 h2h4/1");
    HexaBitBoardPosition board = boardOf(START_FEN);
    applyMove(board, makeMove(12, 28, DoublePush));
    EXPECT_EQ(joined(movesOf(board)),
              "b8a6 b8c6 g8f6 g8h6 a7a6 a7a5/1 b7b6 b7b5/1 c7c6 c7c5/1 d7d6 d7d5/1 e7e6 e7e5/1 f7f6 f7f5/1 "
              "g7g6 g7g5/1 h7h6 h7h5/1");
    EXPECT_EQ(WHITE_CASTLE_KING_SIDE, 8580);
    EXPECT_EQ(WHITE_CASTLE_QUEEN_SIDE, 12420);
    EXPECT_EQ(BLACK_CASTLE_KING_SIDE, 12220);
    EXPECT_EQ(BLACK_CASTLE_QUEEN_SIDE, 16060);
}

TEST(MoveGenerator, MoveLists) {
    struct Case {
        const char* what;
        const char* fen;
        const char* from;  // only moves from this square; "" for the whole list
        const char* moves;
    };
    const Case cases[] = {
        {"promotion push and captures, white", "r1n1k3/1P6/8/8/8/8/8/4K3 w - - 0 1", "b7",
         "b7b8/8 b7b8/9 b7b8/11 b7b8/10 b7a8/12 b7a8/13 b7a8/15 b7a8/14 b7c8/12 b7c8/13 b7c8/15 b7c8/14"},
        {"promotion push and captures, black", "4k3/8/8/8/8/8/1p6/R1N1K3 b - - 0 1", "b2",
         "b2b1/8 b2b1/9 b2b1/11 b2b1/10 b2a1/12 b2a1/13 b2a1/15 b2a1/14 b2c1/12 b2c1/13 b2c1/15 b2c1/14"},
        {"pinned knight", "4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", "e2", ""},
        {"bishop pinned on a file", "4k3/4r3/8/8/8/8/4B3/4K3 w - - 0 1", "e2", ""},
        {"rook pinned on a file", "4k3/4r3/8/8/8/8/4R3/4K3 w - - 0 1", "e2", "e2e3 e2e4 e2e5 e2e6 e2e7"},
        {"queen pinned on a diagonal", "4k3/8/8/8/1b6/8/3Q4/4K3 w - - 0 1", "d2", "d2c3 d2b4"},
        {"pinned pawn captures its pinner onto the last rank", "3bk3/4P3/5K2/8/8/8/8/8 w - - 0 1", "e7",
         "e7d8/12 e7d8/13 e7d8/15 e7d8/14"},
        {"pinned pawn pushes on its file", "4k3/4r3/8/8/8/8/4P3/4K3 w - - 0 1", "e2", "e2e3 e2e4/1"},
        {"en passant", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5", "e5d6/5 e5e6"},
        {"en passant blocked by a file pin", "4r1k1/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "e5", "e5e6"},
        {"en passant exposing the king on its rank", "7k/8/8/K2pP2r/8/8/8/8 w - d6 0 1", "e5", "e5e6"},
        {"en passant along a diagonal pin", "1b2k3/8/8/3pP3/8/6K1/8/8 w - d6 0 1", "e5", "e5d6/5"},
        {"en passant takes the checking pawn", "7k/8/8/3pP3/4K3/8/8/8 w - d6 0 1", "e5", "e5d6/5"},
        {"en passant uncovering a diagonal through the taken pawn", "8/8/1k6/8/2pP4/8/8/4K1B1 b - d3 0 1", "c4",
         "c4c3"},
        {"en passant behind a second blocker on that diagonal", "8/8/1k6/8/2pP4/4P3/8/4K1B1 b - d3 0 1", "c4",
         "c4d3/5 c4c3"},
        {"en passant off a diagonal pin", "4k3/6b1/8/3pP3/8/2K5/8/8 w - d6 0 1", "e5", ""},
        {"en passant of the checking pawn uncovering a diagonal", "4k3/1b6/8/3pP3/4K3/8/8/8 w - d6 0 1", "",
         "e4d3 e4e3 e4f3 e4d4 e4f4 e4f5"},
        {"both neighbours capture en passant, lower file first", "4k3/8/8/8/2pPp3/8/8/4K3 b - d3 0 1", "",
         "e8d7 e8e7 e8f7 e8d8 e8f8 c4d3/5 e4d3/5 c4c3 e4e3"},
        {"castling both sides", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", "e1", "e1d1 e1f1 e1d2 e1e2 e1f2 e1g1/2 e1c1/3"},
        {"castling through an attacked square", "4kr2/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1", "e1d1 e1d2 e1e2 e1c1/3"},
        {"queen side castles with b1 attacked", "1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "e1",
         "e1d1 e1f1 e1d2 e1e2 e1f2 e1g1/2 e1c1/3"},
        {"castling past a piece", "4k3/8/8/8/8/8/8/RN2K1NR w KQ - 0 1", "e1", "e1d1 e1f1 e1d2 e1e2 e1f2"},
        {"no castling in check", "4k3/4r3/8/8/8/8/8/R3K2R w KQ - 0 1", "e1", "e1d1 e1f1 e1d2 e1f2"},
        {"black castling", "r3k2r/8/8/8/8/8/8/4K3 b kq - 0 1", "e8", "e8d7 e8e7 e8f7 e8d8 e8f8 e8g8/2 e8c8/3"},
        {"double check: king moves only", "4k3/8/8/8/8/5n2/R7/r3K3 w - - 0 1", "", "e1e2 e1f2"},
        {"single check: block or capture", "4k3/8/8/8/8/R7/3N4/r3K3 w - - 0 1", "", "e1e2 e1f2 d2b1 a3a1"},
        {"checkmate", "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3", "", ""},
        {"stalemate", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", "", ""},
    };
    for (const Case& c : cases) {
        const std::string from = c.from;
        const std::vector<std::string> moves = from.empty() ? movesOf(c.fen) : movesFrom(c.fen, from);
        EXPECT_EQ(joined(moves), c.moves) << c.what;
    }
}

TEST(MoveGenerator, ApplyMoveKeepsStateBits) {
    struct Case {
        const char* what;
        const char* fen;
        HostMove move;
        const char* after;
    };
    const Case cases[] = {
        {"double push without a neighbour", START_FEN, makeMove(12, 28, DoublePush),
         "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq -"},
        {"double push beside an enemy pawn", "4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1", makeMove(12, 28, DoublePush),
         "4k3/8/8/8/3pP3/8/8/4K3 b - e3"},
        {"double push beside a pinned pawn", "3k4/8/8/8/3p4/8/4P3/3RK3 w - - 0 1", makeMove(12, 28, DoublePush),
         "3k4/8/8/8/3pP3/8/8/3RK3 b - e3"},
        {"no wrap from the a-file to the h-file", "4k3/8/8/8/8/7p/P7/4K3 w - - 0 1", makeMove(8, 24, DoublePush),
         "4k3/8/8/8/P7/7p/8/4K3 b - -"},
        {"en passant removes the pushed pawn", "4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1", makeMove(27, 20, EnPassantCapture),
         "4k3/8/8/8/8/4p3/8/4K3 w - -"},
        {"castling moves the rook and ends both rights", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", WHITE_CASTLE_KING_SIDE,
         "r3k2r/8/8/8/8/8/8/R4RK1 b kq -"},
        {"castling sets the rook on its square and clears its corner", "4k3/8/8/8/8/8/8/4K3 w K - 0 1",
         WHITE_CASTLE_KING_SIDE, "4k3/8/8/8/8/8/8/5RK1 b - -"},
        {"black castles queen side", "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1", BLACK_CASTLE_QUEEN_SIDE,
         "2kr3r/8/8/8/8/8/8/R3K2R w KQ -"},
        {"a rook leaving its corner", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", makeMove(0, 8, QuietMove),
         "r3k2r/8/8/8/8/8/R7/4K2R b Kkq -"},
        {"capturing on the enemy corner", "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1", makeMove(7, 63, Capture),
         "r3k2R/8/8/8/8/8/8/R3K3 b Qq -"},
        {"capture promotion", "r1n1k3/1P6/8/8/8/8/8/4K3 w - - 0 1", makeMove(49, 56, CapturePromoteQueen),
         "Q1n1k3/8/8/8/8/8/8/4K3 b - -"},
    };
    for (const Case& c : cases) {
        HexaBitBoardPosition board = boardOf(c.fen);
        applyMove(board, c.move);
        EXPECT_EQ(board, boardOf(c.after)) << c.what;
    }
}

struct PerftCase {
    const char* name;
    const char* fen;
    int depth;
    uint64_t leaves;
};

void PrintTo(const PerftCase& c, std::ostream* out) {
    *out << c.fen << " depth " << c.depth;
}

class Perft : public ::testing::TestWithParam<PerftCase> {};

TEST_P(Perft, MatchesPublishedLeafCounts) {
    EXPECT_EQ(perft(boardOf(GetParam().fen), GetParam().depth), GetParam().leaves) << GetParam().fen;
}

INSTANTIATE_TEST_SUITE_P(
    StandardPositions, Perft,
    ::testing::Values(
        PerftCase{"Start_d5", START_FEN, 5, 4865609},
        PerftCase{"Kiwi_d4", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 4, 4085603},
        PerftCase{"RookEndgame_d5", "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 5, 674624},
        PerftCase{"Promotions_d4", "r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 4, 422333},
        PerftCase{"CheckedCastling_d4", "rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 4, 2103487},
        PerftCase{"Symmetric_d4", "r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 4,
                  3894594},
        PerftCase{"EnPassantCastling_d4", "r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", 4,
                  3427226}),
    [](const ::testing::TestParamInfo<PerftCase>& info) { return std::string(info.param.name); });

// En-passant captures next to every kind of line to the capturer's king, worked out by hand at depth 1
// and with an independent make-and-test counter below. Some boards are ones no game reaches (the taken
// pawn alone shields the king from a bishop or queen); the generator must refuse the capture all the same,
// or the tree below holds boards on which a king is taken.
TEST(MoveGenerator, EnPassantNextToLinesToTheKing) {
    struct Case {
        const char* what;
        const char* fen;
        uint64_t leaves[3];  // depths 1 to 3
    };
    const Case cases[] = {
        {"diagonal through the taken pawn, bishop", "8/8/1k6/8/2pP4/8/8/4K1B1 b - d3 0 1", {8, 71, 497}},
        {"diagonal through the taken pawn, queen", "8/8/1k6/8/2pP4/8/8/4K1Q1 b - d3 0 1", {8, 143, 926}},
        {"that diagonal blocked once more", "8/8/1k6/8/2pP4/4P3/8/4K1B1 b - d3 0 1", {9, 78, 569}},
        {"rank of both pawns, rook", "8/8/8/8/k1pP3R/8/8/4K3 b - d3 0 1", {6, 95, 604}},
        {"capturer pinned on its file, rook", "2k5/8/8/8/2pP4/8/8/2R1K3 b - d3 0 1", {6, 70, 484}},
        {"checking pawn on a diagonal, bishop", "8/8/8/4k3/3Pp3/8/1B6/4K3 b - d3 0 1", {6, 59, 392}},
        {"diagonal through the taken pawn, white, bishop", "4k3/1b6/8/3pP3/8/5K2/8/8 w - d6 0 1", {8, 78, 629}},
        {"diagonal through the taken pawn, white, queen", "4k3/1q6/8/3pP3/8/5K2/8/8 w - d6 0 1", {8, 190, 1397}},
        {"rank of both pawns, queen", "7k/8/8/K2pP2q/8/8/8/8 w - d6 0 1", {6, 120, 776}},
        {"capturer pinned on its file, queen", "4q1k1/8/8/3pP3/8/8/8/4K3 w - d6 0 1", {6, 124, 835}},
        {"capturer pinned off its diagonal", "4k3/6b1/8/3pP3/8/2K5/8/8 w - d6 0 1", {7, 76, 566}},
        {"capturer pinned along its diagonal", "1b2k3/8/8/3pP3/8/6K1/8/8 w - d6 0 1", {9, 87, 618}},
        {"checking pawn on a diagonal, white", "4k3/1b6/8/3pP3/4K3/8/8/8 w - d6 0 1", {6, 59, 392}},
        {"no line to the king", "4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", {7, 38, 276}},
    };
    for (const Case& c : cases) {
        for (int depth = 1; depth <= 3; ++depth) {
            EXPECT_EQ(perft(boardOf(c.fen), depth), c.leaves[depth - 1]) << c.what << ", depth " << depth;
        }
    }
}

TEST(MoveGenerator, ReachablePositionsHaveTheirLegalMovesInListsAndRuns) {
    std::ifstream in(std::string(VARNHOLD_TESTDATA) + "/reachable-positions.tsv");
    ASSERT_TRUE(in) << "missing test data";
    std::string line;
    size_t checked = 0;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        const std::string fen = line.substr(0, tab);
        const uint32_t expected = static_cast<uint32_t>(std::stoul(line.substr(tab + 1)));
        const HexaBitBoardPosition board = boardOf(fen);
        MoveList list{};
        const uint32_t count = generateLegalMoves(board, list);
        EXPECT_EQ(count, expected) << fen;
        // The runs the walk picks from hold the same list.
        MoveRuns runs;
        ASSERT_EQ(generateLegalMoveRuns(board, runs), count) << fen;
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(runs.at(i), list[i]) << fen << " move " << i;
        ++checked;
    }
    EXPECT_GT(checked, 2500u);
}

}  // namespace
}  // namespace varnhold
