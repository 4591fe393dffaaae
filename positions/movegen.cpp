#include "positions/movegen.h"

#include <type_traits>

#include "positions/bitboard.h"
#include "positions/chess_tables.h"

namespace varnhold {
namespace {

// The board seen from side Us: own and enemy pieces by kind, occupancy and the own king.
template <int Us>
struct SideView {
    const OldPerftTables& t;
    uint64_t occupied;
    uint64_t own;
    uint64_t enemy;
    uint64_t pawns;  // both colours, state bits removed
    int king;

    SideView(const HexaBitBoardPosition& b, const OldPerftTables& tables)
        : t(tables),
          occupied(occupiedSquares(b)),
          own(Us == 0 ? occupied & b.white : occupied & ~b.white),
          enemy(occupied ^ own),
          pawns(b.pawns & PAWN_SQUARES),
          king(lowestSquare(b.kings & own)) {}

    // Squares holding exactly one piece (of either colour) between an enemy slider and the own king.
    uint64_t singleBlockers(const HexaBitBoardPosition& b) const {
        uint64_t snipers =
            (t.rookAttacks[king] & b.rookQueens & enemy) | (t.bishopAttacks[king] & b.bishopQueens & enemy);
        uint64_t blockers = 0;
        while (snipers) {
            const uint64_t between = t.between[popLowest(snipers)][king] & occupied;
            if (popCount(between) == 1) blockers |= between;
        }
        return blockers;
    }

    // Enemy pieces attacking the own king on the real occupancy.
    uint64_t checkers(const HexaBitBoardPosition& b) const {
        return (pawnAttacks<Us>(squareBit(king)) & pawns & enemy) | (t.knightAttacks[king] & b.knights & enemy) |
               (t.bishopAttacksFrom(king, occupied) & b.bishopQueens & enemy) |
               (t.rookAttacksFrom(king, occupied) & b.rookQueens & enemy);
    }

    // Every square the enemy attacks, sliders seeing through the own king.
    uint64_t enemyAttacks(const HexaBitBoardPosition& b) const {
        const uint64_t through = occupied ^ squareBit(king);
        uint64_t attacks = pawnAttacks<1 - Us>(pawns & enemy);
        for (uint64_t set = b.knights & enemy; set;) attacks |= t.knightAttacks[popLowest(set)];
        for (uint64_t set = b.kings & enemy; set;) attacks |= t.kingAttacks[popLowest(set)];
        for (uint64_t set = b.bishopQueens & enemy; set;) attacks |= t.bishopAttacksFrom(popLowest(set), through);
        for (uint64_t set = b.rookQueens & enemy; set;) attacks |= t.rookAttacksFrom(popLowest(set), through);
        return attacks;
    }
};

// Appends moves in ascending target order: captures onto enemy pieces, quiet moves elsewhere.
struct MoveWriter {
    HostMove* list;
    uint32_t count = 0;
    uint64_t enemy;

    void add(int from, int to, uint16_t flags) { list[count++] = makeMove(from, to, flags); }
    void targets(int from, uint64_t set) {
        while (set) {
            const int to = popLowest(set);
            add(from, to, (enemy & squareBit(to)) ? Capture : QuietMove);
        }
    }
    // Promotions come as knight, bishop, queen, rook.
    void promotions(int from, int to, uint16_t knightFlag) {
        add(from, to, knightFlag);
        add(from, to, knightFlag + 1);
        add(from, to, knightFlag + 3);
        add(from, to, knightFlag + 2);
    }
    void push(int from, int to, bool lastRank) {
        if (lastRank)
            promotions(from, to, PromoteKnight);
        else
            add(from, to, QuietMove);
    }
    void pawnCapture(int from, int to, bool lastRank) {
        if (lastRank)
            promotions(from, to, CapturePromoteKnight);
        else
            add(from, to, Capture);
    }
};

template <int Us>
uint32_t generate(const HexaBitBoardPosition& b, HostMove* list) {
    constexpr int Up = Us == 0 ? 8 : -8;
    constexpr uint64_t StartRank = Us == 0 ? 0x000000000000FF00ull : 0x00FF000000000000ull;
    constexpr uint64_t LastRank = Us == 0 ? RANK_8 : RANK_1;

    const OldPerftTables& t = oldPerftTables();
    const SideView<Us> v(b, t);
    const uint64_t empty = ~v.occupied;
    const uint64_t pinned = v.singleBlockers(b) & v.own;
    const uint64_t attacked = v.enemyAttacks(b);
    const uint64_t ownPawns = v.pawns & v.own;
    const int epTag = epFileTag(b);
    // The enemy pawn that just made a double push, and the square it passed over.
    const int pushedPawn = epTag ? (Us == 0 ? 32 : 24) + epTag - 1 : -1;
    const int epTarget = pushedPawn + Up;
    const int king = v.king;

    MoveWriter out{list, 0, v.enemy};
    out.targets(king, t.kingAttacks[king] & ~v.own & ~attacked);

    if (attacked & squareBit(king)) {
        const uint64_t checkers = v.checkers(b);
        if (popCount(checkers) != 1) return out.count;
        const int checker = lowestSquare(checkers);
        const uint64_t block = checkers | t.between[checker][king];

        for (uint64_t set = ownPawns & ~pinned; set;) {
            const int from = popLowest(set);
            const int ahead = from + Up;
            if ((empty & squareBit(ahead)) && (block & squareBit(ahead))) {
                out.push(from, ahead, LastRank & squareBit(ahead));
            } else if ((empty & squareBit(ahead)) && (StartRank & squareBit(from)) &&
                       (empty & block & squareBit(ahead + Up))) {
                out.add(from, ahead + Up, DoublePush);
            }
            if (pawnAttacks<Us>(squareBit(from)) & checkers) out.pawnCapture(from, checker, LastRank & checkers);
            if (checker == pushedPawn && (pawnAttacks<Us>(squareBit(from)) & squareBit(epTarget))) {
                out.add(from, epTarget, EnPassantCapture);
            }
        }
        for (uint64_t set = b.knights & v.own & ~pinned; set;) {
            const int from = popLowest(set);
            out.targets(from, t.knightAttacks[from] & block);
        }
        for (uint64_t set = b.bishopQueens & v.own & ~pinned; set;) {
            const int from = popLowest(set);
            out.targets(from, t.bishopAttacksFrom(from, v.occupied) & block);
        }
        for (uint64_t set = b.rookQueens & v.own & ~pinned; set;) {
            const int from = popLowest(set);
            out.targets(from, t.rookAttacksFrom(from, v.occupied) & block);
        }
        return out.count;
    }

    for (uint64_t set = b.knights & v.own & ~pinned; set;) {
        const int from = popLowest(set);
        out.targets(from, t.knightAttacks[from] & ~v.own);
    }
    for (uint64_t set = b.bishopQueens & v.own & pinned; set;) {
        const int from = popLowest(set);
        out.targets(from, t.bishopAttacksFrom(from, v.occupied) & ~v.own & t.line[from][king]);
    }
    for (uint64_t set = b.bishopQueens & v.own & ~pinned; set;) {
        const int from = popLowest(set);
        out.targets(from, t.bishopAttacksFrom(from, v.occupied) & ~v.own);
    }
    for (uint64_t set = b.rookQueens & v.own & pinned; set;) {
        const int from = popLowest(set);
        out.targets(from, t.rookAttacksFrom(from, v.occupied) & ~v.own & t.line[from][king]);
    }
    for (uint64_t set = b.rookQueens & v.own & ~pinned; set;) {
        const int from = popLowest(set);
        out.targets(from, t.rookAttacksFrom(from, v.occupied) & ~v.own);
    }

    if (epTag) {
        // Capturers stand beside the pushed pawn, the lower file first.
        const uint64_t beside = ((squareBit(pushedPawn) & ~FILE_A) >> 1) | ((squareBit(pushedPawn) & ~FILE_H) << 1);
        for (uint64_t set = beside & ownPawns; set;) {
            const int from = popLowest(set);
            bool legal;
            if (pinned & squareBit(from)) {
                legal = (t.line[from][king] & squareBit(epTarget)) != 0;
            } else {
                // Both pawns leave the rank: a rook or queen on it must not then see the king.
                const uint64_t cleared = v.occupied & ~squareBit(from) & ~squareBit(pushedPawn);
                const uint64_t rankAttack = t.rookAttacksFrom(king, cleared) & rankMaskOf(pushedPawn);
                legal = (rankAttack & b.rookQueens & v.enemy) == 0;
            }
            if (legal) out.add(from, epTarget, EnPassantCapture);
        }
    }

    for (uint64_t set = ownPawns & pinned; set;) {
        const int from = popLowest(set);
        const uint64_t pinLine = t.line[from][king];
        const int ahead = from + Up;
        if ((empty & pinLine & squareBit(ahead))) {
            out.add(from, ahead, QuietMove);
            if ((StartRank & squareBit(from)) && (empty & squareBit(ahead + Up))) out.add(from, ahead + Up, DoublePush);
        }
        const uint64_t capture = pawnAttacks<Us>(squareBit(from)) & pinLine & v.enemy;
        if (capture) out.pawnCapture(from, lowestSquare(capture), LastRank & capture);
    }

    for (uint64_t set = ownPawns & ~pinned; set;) {
        const int from = popLowest(set);
        const int ahead = from + Up;
        if (empty & squareBit(ahead)) {
            out.push(from, ahead, LastRank & squareBit(ahead));
            if ((StartRank & squareBit(from)) && (empty & squareBit(ahead + Up))) out.add(from, ahead + Up, DoublePush);
        }
        const uint64_t fromBit = squareBit(from);
        const int lowerFile = from + Up - 1;
        const int higherFile = from + Up + 1;
        if ((fromBit & ~FILE_A) && (v.enemy & squareBit(lowerFile))) {
            out.pawnCapture(from, lowerFile, LastRank & squareBit(lowerFile));
        }
        if ((fromBit & ~FILE_H) && (v.enemy & squareBit(higherFile))) {
            out.pawnCapture(from, higherFile, LastRank & squareBit(higherFile));
        }
    }

    constexpr uint64_t KingSideRight = Us == 0 ? CASTLE_WHITE_KING : CASTLE_BLACK_KING;
    constexpr uint64_t QueenSideRight = Us == 0 ? CASTLE_WHITE_QUEEN : CASTLE_BLACK_QUEEN;
    constexpr int Shift = Us == 0 ? 0 : 56;
    constexpr uint64_t KingSidePath = 0x60ull << Shift;    // f, g
    constexpr uint64_t QueenSideEmpty = 0x0Eull << Shift;  // b, c, d
    constexpr uint64_t QueenSideSafe = 0x0Cull << Shift;   // c, d
    if ((b.pawns & KingSideRight) && !(KingSidePath & (v.occupied | attacked))) {
        out.list[out.count++] = Us == 0 ? WHITE_CASTLE_KING_SIDE : BLACK_CASTLE_KING_SIDE;
    }
    if ((b.pawns & QueenSideRight) && !(QueenSideEmpty & v.occupied) && !(QueenSideSafe & attacked)) {
        out.list[out.count++] = Us == 0 ? WHITE_CASTLE_QUEEN_SIDE : BLACK_CASTLE_QUEEN_SIDE;
    }
    return out.count;
}

}  // namespace

template <int Side>
uint32_t generateLegalMovesFor(const HexaBitBoardPosition& board, HostMove* list) {
    return generate<Side>(board, list);
}
template uint32_t generateLegalMovesFor<0>(const HexaBitBoardPosition&, HostMove*);
template uint32_t generateLegalMovesFor<1>(const HexaBitBoardPosition&, HostMove*);

void applyMove(HexaBitBoardPosition& b, HostMove move) {
    const int from = moveFrom(move);
    const int to = moveTo(move);
    const uint16_t flags = moveFlags(move);
    const uint64_t fromBit = squareBit(from);
    const uint64_t toBit = squareBit(to);
    const bool black = sideToMoveOf(b) == 1;

    PieceType type = pieceTypeAt(b, fromBit);
    if (flags & 8) {
        constexpr PieceType promoted[4] = {Knight, Bishop, Rook, Queen};
        type = promoted[flags & 3];
    }

    const uint64_t cleared = ~(fromBit | toBit);
    b.knights &= cleared;
    b.bishopQueens &= cleared;
    b.rookQueens &= cleared;
    b.kings &= cleared;
    b.pawns &= cleared | ~PAWN_SQUARES;
    placePiece(b, type, toBit);
    if (black)
        b.white &= ~toBit;
    else
        b.white = (b.white & ~fromBit) | toBit;

    const int home = black ? 56 : 0;
    if (flags == CastleKingSide || flags == CastleQueenSide) {
        const uint64_t rookFrom = squareBit(flags == CastleKingSide ? home + 7 : home);
        const uint64_t rookTo = squareBit(flags == CastleKingSide ? home + 5 : home + 3);
        b.rookQueens = (b.rookQueens & ~rookFrom) | rookTo;
        if (!black) b.white = (b.white & ~rookFrom) | rookTo;
    }
    if (flags == EnPassantCapture) {
        const uint64_t captured = squareBit(black ? to + 8 : to - 8);
        b.pawns &= ~captured;
        if (black) b.white &= ~captured;
    }

    uint64_t rightsLost = 0;
    const uint64_t ownKingSide = black ? CASTLE_BLACK_KING : CASTLE_WHITE_KING;
    const uint64_t ownQueenSide = black ? CASTLE_BLACK_QUEEN : CASTLE_WHITE_QUEEN;
    if (type == King) rightsLost |= ownKingSide | ownQueenSide;
    if (type == Rook && from == home + 7) rightsLost |= ownKingSide;
    if (type == Rook && from == home) rightsLost |= ownQueenSide;
    const int enemyHome = black ? 0 : 56;
    if (to == enemyHome + 7) rightsLost |= black ? CASTLE_WHITE_KING : CASTLE_BLACK_KING;
    if (to == enemyHome) rightsLost |= black ? CASTLE_WHITE_QUEEN : CASTLE_BLACK_QUEEN;
    b.pawns &= ~rightsLost;

    b.pawns &= ~HEXA_EP_BITS;
    if (flags == DoublePush) {
        const uint64_t beside = ((toBit & ~FILE_A) >> 1) | ((toBit & ~FILE_H) << 1);
        const uint64_t enemyPawns = b.pawns & PAWN_SQUARES & (black ? b.white : ~b.white);
        if (beside & enemyPawns) b.pawns |= static_cast<uint64_t>(fileOf(to) + 1) << 4;
    }
    b.pawns ^= HEXA_BLACK_TO_MOVE;
}

uint64_t perft(const HexaBitBoardPosition& board, int depth) {
    if (depth == 0) return 1;
    MoveList list;
    const uint32_t count = generateLegalMoves(board, list);
    uint64_t leaves = 0;
    for (uint32_t i = 0; i < count; ++i) {
        HexaBitBoardPosition next = board;
        applyMove(next, list[i]);
        leaves += perft(next, depth - 1);
    }
    return leaves;
}

HardFlags hardFlags(const HexaBitBoardPosition& board) {
    const OldPerftTables& t = oldPerftTables();
    auto flagsFor = [&](auto side) {
        constexpr int Us = decltype(side)::value;
        const SideView<Us> v(board, t);
        const uint64_t enemyKing = t.kingAttacks[v.king] & board.kings & v.enemy;
        return HardFlags{(board.pawns & HEXA_STATE_BITS) == 0, v.singleBlockers(board) != 0,
                         v.checkers(board) != 0 || enemyKing != 0};
    };
    return sideToMoveOf(board) ? flagsFor(std::integral_constant<int, 1>{})
                               : flagsFor(std::integral_constant<int, 0>{});
}

bool isEasyPosition(const HexaBitBoardPosition& board) {
    if (board.pawns & HEXA_STATE_BITS) return false;
    return isEasy(hardFlags(board));
}

}  // namespace varnhold
