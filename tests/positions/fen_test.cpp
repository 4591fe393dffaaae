#include "positions/fen.h"

#include <gtest/gtest.h>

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

TEST(Fen, PlayableBoardsHaveOneKingEachAndNoBackRankPawn) {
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
    };
    for (const Case& c : cases) {
        std::string message;
        try {
            requirePlayable(parseFen(c.fen));
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message) << c.fen;
    }
}

}  // namespace
}  // namespace varnhold
