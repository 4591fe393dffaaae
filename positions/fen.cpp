#include "positions/fen.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "positions/hexa_board.h"
#include "positions/movegen.h"

namespace varnhold {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

uint8_t pieceCodeOf(char letter) {
    switch (letter) {
        case 'P': return WhitePawn;
        case 'N': return WhiteKnight;
        case 'B': return WhiteBishop;
        case 'R': return WhiteRook;
        case 'Q': return WhiteQueen;
        case 'K': return WhiteKing;
        case 'p': return BlackPawn;
        case 'n': return BlackKnight;
        case 'b': return BlackBishop;
        case 'r': return BlackRook;
        case 'q': return BlackQueen;
        case 'k': return BlackKing;
        default: fail(std::string("invalid FEN piece: ") + letter);
    }
}

void readBoard(const std::string& field, Position& position) {
    int rank = 7;
    int file = 0;
    for (const char c : field) {
        if (c == '/') {
            if (file != 8) fail("invalid FEN rank width");
            file = 0;
            --rank;
        } else if (c >= '1' && c <= '8') {
            file += c - '0';
            if (file > 8) fail("invalid FEN empty run");
        } else {
            if (rank < 0 || file >= 8) fail("invalid FEN board layout");
            position.board[squareOf(file, rank)] = pieceCodeOf(c);
            ++file;
        }
    }
    if (rank != 0 || file != 8) fail("FEN board did not contain 64 squares");
}

uint8_t readCastling(const std::string& field) {
    if (field == "-") return 0;
    uint8_t rights = 0;
    for (const char c : field) {
        switch (c) {
            case 'K': rights |= CASTLE_WHITE_KING; break;
            case 'Q': rights |= CASTLE_WHITE_QUEEN; break;
            case 'k': rights |= CASTLE_BLACK_KING; break;
            case 'q': rights |= CASTLE_BLACK_QUEEN; break;
            default: fail("invalid FEN castling rights");
        }
    }
    return rights;
}

uint8_t readEpSquare(const std::string& field) {
    if (field == "-") return NO_SQUARE;
    if (field.size() != 2 || field[0] < 'a' || field[0] > 'h' || field[1] < '1' || field[1] > '8') {
        fail("invalid FEN en-passant square");
    }
    return static_cast<uint8_t>(squareOf(field[0] - 'a', field[1] - '1'));
}

// A game starts with 16 pieces a side, 8 of them pawns, and every piece beyond the first queen, two
// rooks, two bishops and two knights stands for a pawn that was promoted.
void requireGameMaterial(const Position& position) {
    for (const uint8_t colour : {uint8_t{0}, BLACK_BIT}) {
        int count[King + 1] = {};
        for (const uint8_t code : position.board) {
            if (code != Empty && (code & BLACK_BIT) == colour) ++count[pieceType(code)];
        }
        const int pieces = count[Pawn] + count[Knight] + count[Bishop] + count[Rook] + count[Queen] + count[King];
        if (pieces > 16) fail("FEN has more than 16 pieces for one side");
        if (count[Pawn] > 8) fail("FEN has more than 8 pawns for one side");
        const int promoted = std::max(count[Queen] - 1, 0) + std::max(count[Rook] - 2, 0) +
                             std::max(count[Bishop] - 2, 0) + std::max(count[Knight] - 2, 0);
        if (promoted > 8 - count[Pawn]) fail("FEN has more promoted pieces than missing pawns");
    }
}

// The castling rights whose king and rook stand on their home squares.
uint8_t possibleCastling(const Position& position) {
    struct Right {
        uint8_t bit;
        int king, rook;
        uint8_t kingCode, rookCode;
    };
    constexpr Right rights[] = {
        {CASTLE_WHITE_KING, 4, 7, WhiteKing, WhiteRook},
        {CASTLE_WHITE_QUEEN, 4, 0, WhiteKing, WhiteRook},
        {CASTLE_BLACK_KING, 60, 63, BlackKing, BlackRook},
        {CASTLE_BLACK_QUEEN, 60, 56, BlackKing, BlackRook},
    };
    uint8_t kept = 0;
    for (const Right& right : rights) {
        if ((position.castling & right.bit) && position.board[right.king] == right.kingCode &&
            position.board[right.rook] == right.rookCode)
            kept |= right.bit;
    }
    return kept;
}

// The en-passant square if a double push of the side not to move can have passed over it: on the sixth
// rank with white to move (third with black), empty, the enemy pawn just past it and the square it came
// from empty, and the side to move's king not attacked with that pawn back on the square it came from. A
// king attacked there was attacked with the other side to move, so the push was never played; this drops
// the square behind a pawn that alone stands between the king and an enemy bishop or queen, whose capture
// would uncover the king. Whether a pawn can take the square does not matter.
uint8_t possibleEpSquare(const Position& position) {
    if (!position.hasEpSquare()) return NO_SQUARE;
    const int ep = position.epSquare;
    const bool whiteToMove = position.sideToMove == 0;
    const int pushed = whiteToMove ? ep - 8 : ep + 8;
    const int origin = whiteToMove ? ep + 8 : ep - 8;
    const uint8_t pawn = whiteToMove ? BlackPawn : WhitePawn;
    const bool placed = rankOf(ep) == (whiteToMove ? 5 : 2) && position.board[ep] == Empty &&
                        position.board[origin] == Empty && position.board[pushed] == pawn;
    if (!placed) return NO_SQUARE;
    Position beforePush = position;
    beforePush.board[pushed] = Empty;
    beforePush.board[origin] = pawn;
    beforePush.epSquare = NO_SQUARE;
    return hardFlags(hexaFromPosition(beforePush)).inCheck ? NO_SQUARE : position.epSquare;
}

}  // namespace

bool operator==(const Position& a, const Position& b) {
    return std::memcmp(&a, &b, sizeof(Position)) == 0;
}

Position parseFen(const std::string& text) {
    std::istringstream in(text);
    std::string board, side, castling = "-", ep = "-", field;
    if (!(in >> board >> side)) fail("FEN missing board or side-to-move");
    if (in >> field) castling = field;
    if (in >> field) ep = field;

    Position position{};
    position.epSquare = NO_SQUARE;
    readBoard(board, position);
    if (side != "w" && side != "b") fail("FEN side to move must be w or b");
    position.sideToMove = side == "b" ? 1 : 0;
    position.castling = readCastling(castling);
    position.epSquare = readEpSquare(ep);
    return position;
}

Position requirePlayable(const Position& position) {
    int whiteKings = 0, blackKings = 0;
    bool backRankPawn = false;
    for (int square = 0; square < 64; ++square) {
        const uint8_t code = position.board[square];
        whiteKings += code == WhiteKing;
        blackKings += code == BlackKing;
        backRankPawn |= pieceType(code) == Pawn && (rankOf(square) == 0 || rankOf(square) == 7);
    }
    if (whiteKings != 1 || blackKings != 1) fail("FEN must have exactly one king per side");
    if (backRankPawn) fail("FEN has a pawn on rank 1 or 8");
    requireGameMaterial(position);
    HexaBitBoardPosition otherSideToMove = hexaFromPosition(position);
    otherSideToMove.pawns ^= HEXA_BLACK_TO_MOVE;
    if (hardFlags(otherSideToMove).inCheck) fail("FEN has the side not to move in check");

    Position playable = position;
    playable.castling = possibleCastling(position);
    playable.epSquare = possibleEpSquare(position);
    return playable;
}

}  // namespace varnhold
