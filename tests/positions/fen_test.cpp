#include "positions/fen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>

namespace varnhold {
namespace {

const char* const START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

std::string errorOf(const std::string& fen) {
    try {
        parseFen(fen);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(Fen, StartPosition) {
    const Position p = parseFen(START_FEN);
    EXPECT_EQ(p.castling, 15);
    EXPECT_EQ(p.epSquare, NO_SQUARE);
    EXPECT_EQ(p.sideToMove, 0);
    EXPECT_EQ(p.board[0], WhiteRook);
    EXPECT_EQ(p.board[1], WhiteKnight);
    EXPECT_EQ(p.board[3], WhiteQueen);
    EXPECT_EQ(p.board[4], WhiteKing);
    EXPECT_EQ(p.board[60], BlackKing);
    EXPECT_EQ(p.board[59], BlackQueen);
    for (int s = 8; s < 16; ++s) EXPECT_EQ(p.board[s], WhitePawn);
    for (int s = 16; s < 48; ++s) EXPECT_EQ(p.board[s], Empty);
    for (int s = 48; s < 56; ++s) EXPECT_EQ(p.board[s], BlackPawn);
}

TEST(Fen, AcceptedFieldForms) {
    struct Case {
        const char* fen;
        uint8_t side;
        uint8_t castling;
        uint8_t ep;
    };
    const Case cases[] = {
        {"8/8/8/8/8/8/8/8 w", 0, 0, NO_SQUARE}, {"  \t8/8/8/8/8/8/8/8\n b  ", 1, 0, NO_SQUARE},
        {"8/8/8/8/8/8/8/8 w - e3", 0, 0, 20},   {"8/8/8/8/8/8/8/8 b KQkqK a6 junk more", 1, 15, 40},
        {"8/8/8/8/8/8/8/8 w qK h1", 0, 9, 7},   {"8/8/8/8/8/8/8/8 w k", 0, 4, NO_SQUARE},
    };
    for (const Case& c : cases) {
        const Position p = parseFen(c.fen);
        EXPECT_EQ(p.sideToMove, c.side) << c.fen;
        EXPECT_EQ(p.castling, c.castling) << c.fen;
        EXPECT_EQ(p.epSquare, c.ep) << c.fen;
        for (uint8_t code : p.board) EXPECT_EQ(code, Empty) << c.fen;
    }
    const Position kings = parseFen("K6k/8/8/8/8/8/8/7q b - -");
    EXPECT_EQ(kings.board[56], WhiteKing);
    EXPECT_EQ(kings.board[63], BlackKing);
    EXPECT_EQ(kings.board[7], BlackQueen);
}

TEST(Fen, ErrorsInCheckOrder) {
    struct Case {
        const char* fen;
        const char* message;
    };
    const Case cases[] = {
        {"", "FEN missing board or side-to-move"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR", "FEN missing board or side-to-move"},
        {"xx", "FEN missing board or side-to-move"},
        {"8/8/8/8/8/8/8/8/8 w", "FEN board did not contain 64 squares"},
        {"8/8/8/8/8/8/8/8/p w", "invalid FEN board layout"},
        {"8/8/8/8/8/8/8/8/ w", "FEN board did not contain 64 squares"},
        {"8/8/8/8/8/8/8 w", "FEN board did not contain 64 squares"},
        {"8/8/8/8/8/8/8/7 w", "FEN board did not contain 64 squares"},
        {"ppppppppp/8/8/8/8/8/8/8 w", "invalid FEN board layout"},
        {"45/8/8/8/8/8/8/8 w", "invalid FEN empty run"},
        {"7/8/8/8/8/8/8/8 w", "invalid FEN rank width"},
        {"9/8/8/8/8/8/8/8 w", "invalid FEN piece: 9"},
        {"x7/8/8/8/8/8/8/8 w", "invalid FEN piece: x"},
        {"07/8/8/8/8/8/8/8 w", "invalid FEN piece: 0"},
        {"8/8/8/8/8/8/8/8 white", "FEN side to move must be w or b"},
        {"8/8/8/8/8/8/8/8 W", "FEN side to move must be w or b"},
        {"8/8/8/8/8/8/8/8 x -- e9", "FEN side to move must be w or b"},
        {"8/8/8/8/8/8/8/8 w --", "invalid FEN castling rights"},
        {"8/8/8/8/8/8/8/8 w K- e9", "invalid FEN castling rights"},
        {"8/8/8/8/8/8/8/8 w - e9", "invalid FEN en-passant square"},
        {"8/8/8/8/8/8/8/8 w - i3", "invalid FEN en-passant square"},
        {"8/8/8/8/8/8/8/8 w - e", "invalid FEN en-passant square"},
        {"8/8/8/8/8/8/8/8 w - e33", "invalid FEN en-passant square"},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.fen), c.message) << '"' << c.fen << '"';
}

TEST(Fen, PlayableBoardsHaveOneKingEachGameMaterialAndNoCheckOnTheSideNotToMove) {
    struct Case {
        const char* fen;
        const char* message;
    };
    const Case cases[] = {
        {START_FEN, ""},
        {"8/8/8/8/8/8/8/8 w", "FEN must have exactly one king per side"},
        {"4k3/8/8/8/8/8/8/8 w", "FEN must have exactly one king per side"},
        {"4k3/8/8/8/8/8/8/K3K3 w", "FEN must have exactly one king per side"},
        {"P3k3/8/8/8/8/8/8/4K3 w", "FEN has a pawn on rank 1 or 8"},
        {"4k3/8/8/8/8/8/8/4K2p b", "FEN has a pawn on rank 1 or 8"},
        // Nine queens, two rooks, bishops and knights: the most a side can have.
        {"R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w", ""},
        {"R1Q4R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w", "FEN has more than 16 pieces for one side"},
        {"4k3/pppppppp/p7/8/8/8/8/4K3 w", "FEN has more than 8 pawns for one side"},
        {"4k3/8/8/8/8/8/1PPPPPPP/QQ2K3 w", ""},
        {"4k3/8/8/8/8/8/PPPPPPPP/QQ2K3 w", "FEN has more promoted pieces than missing pawns"},
        {"nnnnk3/ppppppp1/8/8/8/8/8/4K3 b", "FEN has more promoted pieces than missing pawns"},
        {"nnnbk3/ppppppp1/8/8/8/8/8/4K3 b", ""},
        {"4k3/8/8/8/8/8/4q3/4K3 w", ""},
        {"4k3/4Q3/8/8/8/8/8/4K3 w", "FEN has the side not to move in check"},
        {"4k3/8/8/8/8/8/4q3/4K3 b", "FEN has the side not to move in check"},
        {"8/8/8/8/8/8/8/3Kk3 w", "FEN has the side not to move in check"},
        {"8/8/8/8/8/5N2/3k4/4K3 w", "FEN has the side not to move in check"},
        {"4k3/8/8/1B6/8/8/8/4K3 w", "FEN has the side not to move in check"},
        {"4k3/8/8/1B6/8/8/8/4K3 b", ""},
    };
    for (const Case& c : cases) {
        std::string message;
        try {
            (void)requirePlayable(parseFen(c.fen));
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message) << c.fen;
    }
}

TEST(Fen, PlayablePositionKeepsOnlyStateItsBoardCanCarry) {
    struct Case {
        const char* fen;
        uint8_t castling;
        uint8_t ep;
    };
    const Case cases[] = {
        {START_FEN, 15, NO_SQUARE},
        {"r3k2r/8/8/8/8/8/8/R3K2R w KQkq -", 15, NO_SQUARE},
        {"4k3/8/8/8/8/8/8/4K3 w K -", 0, NO_SQUARE},
        {"4k3/8/8/8/8/8/8/K7 w KQ -", 0, NO_SQUARE},
        {"4k3/8/8/8/8/8/8/R3K3 w KQ -", CASTLE_WHITE_QUEEN, NO_SQUARE},
        {"4k3/8/8/8/8/8/8/4K2N w K -", 0, NO_SQUARE},
        {"1k5r/8/8/8/8/8/8/4K3 b k -", 0, NO_SQUARE},
        {"r3k2r/8/8/8/8/8/8/4K3 b KQkq -", CASTLE_BLACK_KING | CASTLE_BLACK_QUEEN, NO_SQUARE},
        {"4k2R/8/8/8/8/8/8/4K3 b k -", 0, NO_SQUARE},
        // Kept even where no pawn can take it.
        {"4k3/8/8/3p4/8/8/8/4K3 w - d6", 0, 43},
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6", 0, 43},
        {"4k3/8/8/8/3Pp3/8/8/4K3 b - d3", 0, 19},
        {"4k3/8/8/4P3/8/8/8/4K3 w - d6", 0, NO_SQUARE},
        {"4k3/8/8/3PP3/8/8/8/4K3 w - d6", 0, NO_SQUARE},
        {"4k3/8/8/3pP3/3P4/8/8/4K3 w - d3", 0, NO_SQUARE},
        {"4k3/8/8/8/3Pp3/8/8/4K3 b - d6", 0, NO_SQUARE},
        {"4k3/8/8/3pP3/8/8/8/4K3 b - d6", 0, NO_SQUARE},
        {"4k3/3p4/8/3pP3/8/8/8/4K3 w - d6", 0, NO_SQUARE},
        {"4k3/8/3n4/3pP3/8/8/8/4K3 w - d6", 0, NO_SQUARE},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e3", 15, NO_SQUARE},
        // Before the push the king stood attacked with the other side to move: no such push was played.
        // The pushed pawn alone shields the king from a bishop or queen ...
        {"8/8/1k6/8/2pP4/8/8/4K1B1 b - d3", 0, NO_SQUARE},
        {"4k3/1q6/8/3pP3/8/5K2/8/8 w - d6", 0, NO_SQUARE},
        {"8/8/8/4k3/3Pp3/8/1B6/4K3 b - d3", 0, NO_SQUARE},
        // ... or a knight's check predates it, whether or not a pawn could take.
        {"4k3/8/8/3p4/8/4n3/8/3K4 w - d6", 0, NO_SQUARE},
        // Kept: a second blocker on that diagonal, a capturer pinned on its file, both pawns on the king's
        // rank, a check the push discovers and a check by the pushed pawn.
        {"8/8/1k6/8/2pP4/4P3/8/4K1B1 b - d3", 0, 19},
        {"2k5/8/8/8/2pP4/8/8/2R1K3 b - d3", 0, 19},
        {"8/8/8/8/k1pP3R/8/8/4K3 b - d3", 0, 19},
        {"2b1k3/8/8/3p4/8/7K/8/8 w - d6", 0, 43},
        {"7k/8/8/3pP3/4K3/8/8/8 w - d6", 0, 43},
    };
    for (const Case& c : cases) {
        const Position read = parseFen(c.fen);
        const Position playable = requirePlayable(read);
        EXPECT_EQ(playable.castling, c.castling) << c.fen;
        EXPECT_EQ(playable.epSquare, c.ep) << c.fen;
        EXPECT_EQ(playable.sideToMove, read.sideToMove) << c.fen;
        EXPECT_TRUE(std::equal(std::begin(read.board), std::end(read.board), playable.board)) << c.fen;
    }
}

}  // namespace
}  // namespace varnhold
