#include "positions/movegen.h"

#include <type_traits>

#if defined(__BMI2__)
#include <immintrin.h>
#endif

#include "positions/bitboard.h"
#include "positions/chess_tables.h"
#include "positions/hexa_move.h"
#include "positions/side.h"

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
          king(kingSquareOf(b.kings & own)) {}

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

// The moves a generator produces, in its order, go to a writer: a MoveWriter writes each move into a
// list, a RunWriter keeps a piece's targets as one run. Both see the same calls in the same order.
// Targets come in ascending order: captures onto enemy pieces, quiet moves elsewhere.
template <class Derived>
struct WriterBase {
    // Promotions come as knight, bishop, queen, rook.
    void promotions(int from, int to, uint16_t knightFlag) {
        Derived& self = static_cast<Derived&>(*this);
        self.add(makeMove(from, to, knightFlag));
        self.add(makeMove(from, to, knightFlag + 1));
        self.add(makeMove(from, to, knightFlag + 3));
        self.add(makeMove(from, to, knightFlag + 2));
    }
    void add(int from, int to, uint16_t flags) { static_cast<Derived&>(*this).add(makeMove(from, to, flags)); }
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

struct MoveWriter : WriterBase<MoveWriter> {
    HostMove* list;
    uint64_t enemy;
    uint32_t count = 0;

    MoveWriter(HostMove* moves, uint64_t enemyPieces) : list(moves), enemy(enemyPieces) {}
    using WriterBase::add;
    void add(HostMove move) { list[count++] = move; }
    void targets(int from, uint64_t set) {
        while (set) {
            const int to = popLowest(set);
            add(from, to, (enemy & squareBit(to)) ? Capture : QuietMove);
        }
    }
};

struct RunWriter : WriterBase<RunWriter> {
    MoveRuns& runs;
    uint32_t count = 0;

    RunWriter(MoveRuns& moveRuns, uint64_t enemyPieces) : runs(moveRuns) {
        runs.enemy = enemyPieces;
        runs.size = 0;
    }
    using WriterBase::add;
    void add(HostMove move) {
        runs.runs[runs.size++] = {0, move};
        ++count;
    }
    void targets(int from, uint64_t set) {
        if (set == 0) return;
        runs.runs[runs.size++] = {set, makeMove(from, 0, QuietMove)};
        count += static_cast<uint32_t>(popCount(set));
    }
};

// The legal moves of one board for side Us, in a fixed order: king moves, then either the evasions of a
// check or the piece moves (knights, bishops and queens diagonally, rooks and queens orthogonally, each
// pinned before free), en passant, pawn moves (pinned pawns first) and castling.
template <int Us, class Writer>
class Generator {
  public:
    using S = SideTraits<Us>;

    template <class Moves>
    Generator(const HexaBitBoardPosition& board, const OldPerftTables& tables, Moves& moves)
        : b_(board),
          t_(tables),
          v_(board, t_),
          out_(moves, v_.enemy),
          empty_(~v_.occupied),
          pinned_(v_.singleBlockers(board) & v_.own),
          attacked_(v_.enemyAttacks(board)),
          ownPawns_(v_.pawns & v_.own) {
        const int epTag = epFileTag(board);
        pushedPawn_ = epTag ? S::EpTargetA - S::Up + epTag - 1 : -1;
        epTarget_ = pushedPawn_ + S::Up;
    }

    uint32_t run() {
        out_.targets(v_.king, t_.kingAttacks[v_.king] & ~v_.own & ~attacked_);
        if (attacked_ & squareBit(v_.king)) {
            evasions();
            return out_.count;
        }
        pieceMoves();
        enPassant();
        pinnedPawnMoves();
        freePawnMoves();
        castling();
        return out_.count;
    }

  private:
    // Against one checker: pawn blocks and captures (en passant of a checking pawn too), then piece
    // blocks and captures; pinned pieces never answer a check. Double check leaves king moves only.
    void evasions() {
        const uint64_t checkers = v_.checkers(b_);
        if (popCount(checkers) != 1) return;
        const int checker = lowestSquare(checkers);
        const uint64_t block = checkers | t_.between[checker][v_.king];
        for (uint64_t set = ownPawns_ & ~pinned_; set;) {
            const int from = popLowest(set);
            const int ahead = from + S::Up;
            if ((empty_ & squareBit(ahead)) && (block & squareBit(ahead))) {
                out_.push(from, ahead, S::PromotionRank & squareBit(ahead));
            } else if ((empty_ & squareBit(ahead)) && (S::PawnStartRank & squareBit(from)) &&
                       (empty_ & block & squareBit(ahead + S::Up))) {
                out_.add(from, ahead + S::Up, DoublePush);
            }
            if (pawnAttacks<Us>(squareBit(from)) & checkers) {
                out_.pawnCapture(from, checker, S::PromotionRank & checkers);
            }
            if (checker == pushedPawn_ && (pawnAttacks<Us>(squareBit(from)) & squareBit(epTarget_)) &&
                !enPassantExposes(from)) {
                out_.add(from, epTarget_, EnPassantCapture);
            }
        }
        for (uint64_t set = b_.knights & v_.own & ~pinned_; set;) {
            const int from = popLowest(set);
            out_.targets(from, t_.knightAttacks[from] & block);
        }
        for (uint64_t set = b_.bishopQueens & v_.own & ~pinned_; set;) {
            const int from = popLowest(set);
            out_.targets(from, t_.bishopAttacksFrom(from, v_.occupied) & block);
        }
        for (uint64_t set = b_.rookQueens & v_.own & ~pinned_; set;) {
            const int from = popLowest(set);
            out_.targets(from, t_.rookAttacksFrom(from, v_.occupied) & block);
        }
    }

    // Knights (a pinned knight has no move), then each slider kind, pinned ones along their pin line.
    void pieceMoves() {
        for (uint64_t set = b_.knights & v_.own & ~pinned_; set;) {
            const int from = popLowest(set);
            out_.targets(from, t_.knightAttacks[from] & ~v_.own);
        }
        sliderMoves(b_.bishopQueens, [this](int from) { return t_.bishopAttacksFrom(from, v_.occupied); });
        sliderMoves(b_.rookQueens, [this](int from) { return t_.rookAttacksFrom(from, v_.occupied); });
    }

    template <class Attacks>
    void sliderMoves(uint64_t sliders, Attacks attacks) {
        for (uint64_t set = sliders & v_.own & pinned_; set;) {
            const int from = popLowest(set);
            out_.targets(from, attacks(from) & ~v_.own & t_.line[from][v_.king]);
        }
        for (uint64_t set = sliders & v_.own & ~pinned_; set;) {
            const int from = popLowest(set);
            out_.targets(from, attacks(from) & ~v_.own);
        }
    }

    // Capturers stand beside the pushed pawn, the lower file first.
    void enPassant() {
        if (pushedPawn_ < 0) return;
        const uint64_t pushed = squareBit(pushedPawn_);
        const uint64_t beside = ((pushed & ~FILE_A) >> 1) | ((pushed & ~FILE_H) << 1);
        for (uint64_t set = beside & ownPawns_; set;) {
            const int from = popLowest(set);
            if (!enPassantExposes(from)) out_.add(from, epTarget_, EnPassantCapture);
        }
    }

    // Whether the capture from `from` leaves the king to an enemy slider (see EnPassantSquares).
    bool enPassantExposes(int from) const {
        const EnPassantSquares capture = enPassantSquares<Us>(v_.occupied, from, epTarget_);
        const uint64_t sliders = (t_.bishopAttacksFrom(v_.king, capture.after) & b_.bishopQueens) |
                                 (t_.rookAttacksFrom(v_.king, capture.after) & b_.rookQueens);
        return (sliders & v_.enemy & ~capture.taken) != 0;
    }

    // A pinned pawn moves only along its pin line: pushes on a file pin, one capture on a diagonal pin.
    void pinnedPawnMoves() {
        for (uint64_t set = ownPawns_ & pinned_; set;) {
            const int from = popLowest(set);
            const uint64_t pinLine = t_.line[from][v_.king];
            const int ahead = from + S::Up;
            if ((empty_ & pinLine & squareBit(ahead))) {
                out_.add(from, ahead, QuietMove);
                if ((S::PawnStartRank & squareBit(from)) && (empty_ & squareBit(ahead + S::Up))) {
                    out_.add(from, ahead + S::Up, DoublePush);
                }
            }
            const uint64_t capture = pawnAttacks<Us>(squareBit(from)) & pinLine & v_.enemy;
            if (capture) out_.pawnCapture(from, lowestSquare(capture), S::PromotionRank & capture);
        }
    }

    void freePawnMoves() {
        for (uint64_t set = ownPawns_ & ~pinned_; set;) {
            const int from = popLowest(set);
            const int ahead = from + S::Up;
            if (empty_ & squareBit(ahead)) {
                out_.push(from, ahead, S::PromotionRank & squareBit(ahead));
                if ((S::PawnStartRank & squareBit(from)) && (empty_ & squareBit(ahead + S::Up))) {
                    out_.add(from, ahead + S::Up, DoublePush);
                }
            }
            const uint64_t fromBit = squareBit(from);
            const int lowerFile = ahead - 1;
            const int higherFile = ahead + 1;
            if ((fromBit & ~FILE_A) && (v_.enemy & squareBit(lowerFile))) {
                out_.pawnCapture(from, lowerFile, S::PromotionRank & squareBit(lowerFile));
            }
            if ((fromBit & ~FILE_H) && (v_.enemy & squareBit(higherFile))) {
                out_.pawnCapture(from, higherFile, S::PromotionRank & squareBit(higherFile));
            }
        }
    }

    void castling() {
        if ((b_.pawns & S::KingSideRight) && !(S::KingSidePath & (v_.occupied | attacked_))) {
            out_.add(Us == White ? WHITE_CASTLE_KING_SIDE : BLACK_CASTLE_KING_SIDE);
        }
        if ((b_.pawns & S::QueenSideRight) && !(S::QueenSideEmpty & v_.occupied) && !(S::QueenSidePath & attacked_)) {
            out_.add(Us == White ? WHITE_CASTLE_QUEEN_SIDE : BLACK_CASTLE_QUEEN_SIDE);
        }
    }

    const HexaBitBoardPosition& b_;
    const OldPerftTables& t_;
    const SideView<Us> v_;
    Writer out_;
    const uint64_t empty_;
    const uint64_t pinned_;
    const uint64_t attacked_;
    const uint64_t ownPawns_;
    int pushedPawn_;  // the enemy pawn that just made a double push, -1 for none
    int epTarget_;    // the square it passed over
};

}  // namespace

template <int Side>
uint32_t generateLegalMovesFor(const HexaBitBoardPosition& board, HostMove* list) {
    return Generator<Side, MoveWriter>(board, oldPerftTables(), list).run();
}
template uint32_t generateLegalMovesFor<0>(const HexaBitBoardPosition&, HostMove*);
template uint32_t generateLegalMovesFor<1>(const HexaBitBoardPosition&, HostMove*);

uint32_t generateLegalMoveRuns(const HexaBitBoardPosition& board, MoveRuns& runs) {
    const OldPerftTables& tables = oldPerftTables();
    return sideToMoveOf(board) ? Generator<1, RunWriter>(board, tables, runs).run()
                               : Generator<0, RunWriter>(board, tables, runs).run();
}

HostMove MoveRuns::at(uint32_t index) const {
    for (uint32_t i = 0; i < size; ++i) {
        const MoveRun& run = runs[i];
        if (run.targets == 0) {
            if (index == 0) return run.move;
            --index;
            continue;
        }
        const uint32_t length = static_cast<uint32_t>(popCount(run.targets));
        if (index >= length) {
            index -= length;
            continue;
        }
#if defined(__BMI2__)
        const int to = lowestSquare(_pdep_u64(uint64_t{1} << index, run.targets));
#else
        uint64_t set = run.targets;
        for (; index > 0; --index) set &= set - 1;
        const int to = lowestSquare(set);
#endif
        return makeMove(moveFrom(run.move), to, (enemy & squareBit(to)) ? Capture : QuietMove);
    }
    return 0;
}

void applyMove(HexaBitBoardPosition& b, HostMove move) {
    playHexaMove(b, moveFrom(move), moveTo(move), moveFlags(move), pieceTypeAt(b, squareBit(moveFrom(move))));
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
