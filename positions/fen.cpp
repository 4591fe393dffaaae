#include "positions/fen.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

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

void requirePlayable(const Position& position) {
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
}

}  // namespace varnhold
