// The six-bitboard record from and to a position: the pieces, and the state bits of castling, the
// en-passant file and the side to move.

#include "positions/hexa_board.h"

#include <gtest/gtest.h>

#include "positions/fen.h"

namespace varnhold {
namespace {

TEST(HexaBoard, ConversionsFromAndToPositions) {
    const HexaBitBoardPosition start =
        hexaFromPosition(parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"));
    EXPECT_EQ(start.white, 0xFFFFull);
    EXPECT_EQ(start.pawns, 0x00FF00000000FF0Full);
    EXPECT_EQ(start.knights, 0x4200000000000042ull);
    EXPECT_EQ(start.bishopQueens, 0x2C0000000000002Cull);
    EXPECT_EQ(start.rookQueens, 0x8900000000000089ull);
    EXPECT_EQ(start.kings, 0x1000000000000010ull);

    struct Case {
        const char* fen;
        uint64_t stateBits;  // low byte and bit 63 of pawns
        const char* back;    // the FEN that positionFromHexa gives back
    };
    const Case cases[] = {
        {"4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1", 0x50 | HEXA_BLACK_TO_MOVE, "4k3/8/8/8/3pP3/8/8/4K3 b - e3"},
        {"4k3/8/8/3pP3/8/8/8/4K3 w Kq d6 0 1", 0x49, "4k3/8/8/3pP3/8/8/8/4K3 w Kq d6"},
        // Only the file of the en-passant square is kept.
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d3 0 1", 0x40, "4k3/8/8/3pP3/8/8/8/4K3 w - d6"},
        {"qk6/8/8/8/8/8/8/KQBR4 b - - 0 1", HEXA_BLACK_TO_MOVE, "qk6/8/8/8/8/8/8/KQBR4 b - -"},
    };
    for (const Case& c : cases) {
        const HexaBitBoardPosition b = hexaFromPosition(parseFen(c.fen));
        EXPECT_EQ(b.pawns & (HEXA_STATE_BITS | HEXA_BLACK_TO_MOVE), c.stateBits) << c.fen;
        EXPECT_EQ(positionFromHexa(b), parseFen(c.back)) << c.fen;
    }
}

}  // namespace
}  // namespace varnhold
