#pragma once
// Legal move counts of the six-bitboard record on the device. Side is the side to move (0 white,
// 1 black), taken from the caller and never from bit 63 of the record.
//
// Every form runs the same pieces: the pinned set, the enemy attack map or point tests for king
// safety, the evasions of a king in check, and the moves of a free position. The pieces report their
// moves to a sink, which either counts them (popcounts, promotions x4) or writes each move's 16-bit code
// (MoveFlag kinds of positions/movegen.h) to a list.

#include <cstdint>

#include "gpu/runtime.h"
#include "positions/bitboard.h"
#include "positions/chess_device_tables.cuh"
#include "positions/hexa_board.h"
#include "positions/movegen.h"
#include "positions/side.h"

namespace varnhold {

// ---- Sinks ------------------------------------------------------------------------------------

template <bool Generate>
struct OldMoveSink;

// Counts moves.
template <>
struct OldMoveSink<false> {
    uint32_t count = 0;

    __device__ __forceinline__ OldMoveSink(uint16_t*, uint64_t) {}
    // Moves of the piece on from to each square of to.
    __device__ __forceinline__ void targets(int, uint64_t to) { count += popCount(to); }
    // Pawn moves onto the squares of to, each coming from its square - step; a move onto promotionRank
    // is four moves.
    __device__ __forceinline__ void pawnMoves(uint64_t to, int, uint64_t promotionRank, uint16_t) {
        count += popCount(to) + 3 * popCount(to & promotionRank);
    }
    __device__ __forceinline__ void one(int, int, uint16_t) { ++count; }
};

// Hands every move to moves(index, from, to, kind, piece), index counting from 0, one move per promotion
// piece, with the moving piece's type as moves.piece(from) gives it (once for all targets of a piece);
// the count is the number of moves.
template <class Moves>
struct OldEachMoveSink {
    Moves moves;
    uint64_t enemy;
    uint32_t count = 0;

    __device__ __forceinline__ OldEachMoveSink(const Moves& each, uint64_t enemySquares)
        : moves(each), enemy(enemySquares) {}
    __device__ __forceinline__ void one(int from, int to, uint16_t kind) {
        moves(count++, from, to, kind, moves.piece(from));
    }
    __device__ __forceinline__ void targets(int from, uint64_t to) {
        const PieceType piece = moves.piece(from);
        while (to) {
            const int square = popLowest(to);
            moves(count++, from, square, (enemy & squareBit(square)) ? Capture : QuietMove, piece);
        }
    }
    // kind is QuietMove, DoublePush or Capture; promotions take the kinds 8-11 or, capturing, 12-15.
    __device__ __forceinline__ void pawnMoves(uint64_t to, int step, uint64_t promotionRank, uint16_t kind) {
        while (to) {
            const int square = popLowest(to);
            const int from = square - step;
            if (promotionRank & squareBit(square)) {
                const uint16_t first = kind == Capture ? CapturePromoteKnight : PromoteKnight;
                for (uint16_t p = 0; p < 4; ++p) moves(count++, from, square, static_cast<uint16_t>(first + p), Pawn);
            } else {
                moves(count++, from, square, kind, Pawn);
            }
        }
    }
};

// Writes a move's code to a list that keeps the first MAX_LEGAL_MOVES codes; a position beyond (none is
// reachable) is still counted whole. Codes do not carry the piece, so none is looked up.
struct OldMoveCodes {
    uint16_t* list;
    __device__ __forceinline__ PieceType piece(int) const { return Pawn; }
    __device__ __forceinline__ void operator()(uint32_t index, int from, int to, uint16_t kind, PieceType) const {
        if (index < MAX_LEGAL_MOVES) list[index] = static_cast<uint16_t>(from | (to << 6) | (kind << 12));
    }
};

// Writes each move's code; the count is the number of codes written.
template <>
struct OldMoveSink<true> : OldEachMoveSink<OldMoveCodes> {
    __device__ __forceinline__ OldMoveSink(uint16_t* list, uint64_t enemySquares)
        : OldEachMoveSink<OldMoveCodes>(OldMoveCodes{list}, enemySquares) {}
};

// Makes the written list observable, so that the compiler keeps every write of it although nothing
// reads it back.
__device__ __forceinline__ void keepMoveList(uint16_t* moves) {
#if defined(__CUDA_ARCH__)
    asm volatile("" : : "l"(moves) : "memory");
#else
    asm volatile("" : : "r"(moves) : "memory");
#endif
}

// ---- The board seen from the side to move -----------------------------------------------------

template <int Side>
struct OldSideView {
    using S = SideTraits<Side>;

    uint64_t occupied, own, enemy;
    uint64_t ownPawns, enemyPawns;
    uint64_t knights, bishopQueens, rookQueens, kings;  // both colours
    uint64_t state;                                     // castling bits and en-passant file tag
    int king;

    __device__ __forceinline__ explicit OldSideView(const HexaBitBoardPosition& b) {
        const uint64_t pawns = b.pawns & PAWN_SQUARES;
        occupied = pawns | b.knights | b.bishopQueens | b.rookQueens | b.kings;
        own = Side == 0 ? occupied & b.white : occupied & ~b.white;
        enemy = occupied ^ own;
        ownPawns = pawns & own;
        enemyPawns = pawns & enemy;
        knights = b.knights;
        bishopQueens = b.bishopQueens;
        rookQueens = b.rookQueens;
        kings = b.kings;
        state = b.pawns & HEXA_STATE_BITS;
        king = kingSquareOf(kings & own);
    }

    __device__ __forceinline__ uint64_t kingBit() const { return squareBit(king); }
    __device__ __forceinline__ int epTag() const { return static_cast<int>(state >> 4); }
    // The square a capturing pawn lands on; only with a tag.
    __device__ __forceinline__ int epTarget() const { return S::EpTargetA + epTag() - 1; }
};

// Own pieces standing alone between the own king and an enemy slider on its line. A single blocker of
// either colour is taken; only own pieces are ever looked up in the set.
template <int Side>
__device__ __forceinline__ uint64_t oldPinnedPieces(const OldSideView<Side>& v) {
    uint64_t snipers = (__ldg(&gRookAttacks[v.king]) & v.rookQueens & v.enemy) |
                       (__ldg(&gBishopAttacks[v.king]) & v.bishopQueens & v.enemy);
    uint64_t pinned = 0;
    while (snipers) {
        const uint64_t between = __ldg(&gBetween[v.king][popLowest(snipers)]) & v.occupied;
        if (between && !(between & (between - 1))) pinned |= between;
    }
    return pinned;
}

// Every square an enemy piece attacks, sliders seeing through the own king.
template <int Side>
__device__ __forceinline__ uint64_t oldEnemyAttacks(const OldSideView<Side>& v) {
    return enemyAttackMap<Side>(v.enemyPawns, v.knights & v.enemy, v.kings & v.enemy, v.bishopQueens & v.enemy,
                                v.rookQueens & v.enemy, v.occupied ^ v.kingBit());
}

// Enemy pieces attacking square with sliders looking through occupied.
template <int Side>
__device__ __forceinline__ uint64_t oldAttackersOf(const OldSideView<Side>& v, int square, uint64_t occupied) {
    return ((knightAttacksOf(square) & v.knights) | (pawnAttacks<Side>(squareBit(square)) & v.enemyPawns) |
            (kingAttacksOf(square) & v.kings) | (bishopAttacksFancy(square, occupied) & v.bishopQueens) |
            (rookAttacksFancy(square, occupied) & v.rookQueens)) &
           v.enemy;
}

// The squares of set that no enemy piece attacks, one point test per square: the own king is taken off
// the board, and so is the square itself.
template <int Side>
__device__ __forceinline__ uint64_t oldSafeSquares(const OldSideView<Side>& v, uint64_t set) {
    const uint64_t withoutKing = v.occupied ^ v.kingBit();
    uint64_t safe = 0;
    while (set) {
        const int square = popLowest(set);
        if (!oldAttackersOf(v, square, withoutKing & ~squareBit(square))) safe |= squareBit(square);
    }
    return safe;
}

// Where a piece on square may move: everywhere, or along its pin line.
template <int Side>
__device__ __forceinline__ uint64_t oldPinRestriction(const OldSideView<Side>& v, uint64_t pinned, int square) {
    return (pinned & squareBit(square)) ? __ldg(&gLine[v.king][square]) : ~0ull;
}

// ---- Move groups ------------------------------------------------------------------------------

// Pushes, double pushes and captures of the pawns of set, landing only on allowed: the pin line of a
// pinned pawn, the blocking squares and the checker in check, all squares otherwise. A double push needs
// the square passed over to be empty, not allowed: in check only the landing square can block.
template <int Side, class Sink>
__device__ __forceinline__ void oldPawnMoves(const OldSideView<Side>& v, uint64_t set, uint64_t allowed, Sink& sink) {
    using S = SideTraits<Side>;
    const uint64_t empty = ~v.occupied;
    const uint64_t pushed = pawnPush<Side>(set) & empty;
    sink.pawnMoves(pushed & allowed, S::Up, S::PromotionRank, QuietMove);
    sink.pawnMoves(pawnPush<Side>(pushed) & empty & S::DoublePushRank & allowed, 2 * S::Up, 0, DoublePush);
    const uint64_t targets = v.enemy & allowed;
    // Towards the a-file and towards the h-file.
    const uint64_t west = pawnPush<Side>(set & ~FILE_A) >> 1;
    const uint64_t east = pawnPush<Side>(set & ~FILE_H) << 1;
    sink.pawnMoves(west & targets, S::Up - 1, S::PromotionRank, Capture);
    sink.pawnMoves(east & targets, S::Up + 1, S::PromotionRank, Capture);
}

// Moves of the own knight, bishop, rook or queen on square onto allowed. A pinned knight has none: no
// knight target lies on a line through its own square.
template <int Side, class Sink>
__device__ __forceinline__ void oldPieceMoves(const OldSideView<Side>& v, int square, uint64_t allowed, Sink& sink) {
    const uint64_t bit = squareBit(square);
    uint64_t to = 0;
    if (v.knights & bit) to = knightAttacksOf(square);
    if (v.bishopQueens & bit) to |= bishopAttacksFancy(square, v.occupied);
    if (v.rookQueens & bit) to |= rookAttacksFancy(square, v.occupied);
    sink.targets(square, to & allowed & ~v.own);
}

// The king in check: king moves off the attack map and, against a single checker, captures of it and
// blocks by unpinned pieces; the en-passant capture of a checking pawn is oldEnPassant's. Without a checker
// (the king attacked by the enemy king alone, on a board no game reaches) only the king moves.
template <int Side, class Sink>
__device__ __forceinline__ void oldEvasions(const OldSideView<Side>& v, uint64_t pinned, uint64_t attacked,
                                            uint64_t checkers, Sink& sink) {
    sink.targets(v.king, kingAttacksOf(v.king) & ~(attacked | v.own));
    if (checkers == 0 || (checkers & (checkers - 1))) return;
    const int checker = lowestSquare(checkers);
    const uint64_t block = __ldg(&gBetween[v.king][checker]) | checkers;
    const uint64_t free = v.own & ~pinned;
    oldPawnMoves(v, v.ownPawns & free, block, sink);
    for (uint64_t set = (v.knights | v.bishopQueens | v.rookQueens) & free; set;) {
        oldPieceMoves(v, popLowest(set), block, sink);
    }
}

// En-passant captures, the king's attackers being `checkers` (kings included): none when anything but the
// pushed pawn gives check, and none that leaves the king to an enemy slider, whether the capturer is
// pinned, both pawns leave the king's rank or the taken pawn stood on a line to the king.
template <int Side, class Sink>
__device__ __forceinline__ void oldEnPassant(const OldSideView<Side>& v, uint64_t checkers, Sink& sink) {
    if (!v.epTag()) return;
    const int target = v.epTarget();
    if (checkers && checkers != squareBit(target - SideTraits<Side>::Up)) return;
    uint64_t set = enPassantAllowed<Side>(pawnAttacks<1 - Side>(squareBit(target)) & v.ownPawns, v.king, target,
                                          v.occupied, v.bishopQueens & v.enemy, v.rookQueens & v.enemy);
    while (set) sink.one(popLowest(set), target, EnPassantCapture);
}

// Castling, relying on the rights bits alone; safe(squares) gives the squares of a set that no enemy
// piece attacks.
template <int Side, class Sink, class Safe>
__device__ __forceinline__ void oldCastling(const OldSideView<Side>& v, Safe safe, Sink& sink) {
    using S = SideTraits<Side>;
    if ((v.state & S::KingSideRight) && !(S::KingSidePath & v.occupied) && safe(S::KingSidePath) == S::KingSidePath) {
        sink.one(v.king, S::KingSideTo, CastleKingSide);
    }
    if ((v.state & S::QueenSideRight) && !(S::QueenSideEmpty & v.occupied) &&
        safe(S::QueenSidePath) == S::QueenSidePath) {
        sink.one(v.king, S::QueenSideTo, CastleQueenSide);
    }
}

// Every move of a position without check but the king's own moves, castling and en passant: pinned
// pawns along their lines, the other pawns as whole sets, and the pieces (pinned ones along their lines).
template <int Side, class Sink>
__device__ __forceinline__ void oldFreeMoves(const OldSideView<Side>& v, uint64_t pinned, Sink& sink) {
    for (uint64_t set = v.ownPawns & pinned; set;) {
        const int square = popLowest(set);
        oldPawnMoves(v, squareBit(square), __ldg(&gLine[v.king][square]), sink);
    }
    oldPawnMoves(v, v.ownPawns & ~pinned, ~0ull, sink);
    for (uint64_t set = v.knights & v.own & ~pinned; set;) oldPieceMoves(v, popLowest(set), ~0ull, sink);
    for (uint64_t set = (v.bishopQueens | v.rookQueens) & v.own; set;) {
        const int square = popLowest(set);
        oldPieceMoves(v, square, oldPinRestriction(v, pinned, square), sink);
    }
}

// The moves of the own piece on square (one of its own pieces) in a position without check, as one lane
// of a warp takes them: king moves off the attack map, a pawn's or piece's moves limited by its pin line.
template <int Side, class Sink>
__device__ __forceinline__ void oldSquareMoves(const OldSideView<Side>& v, uint64_t pinned, uint64_t attacked,
                                               int square, Sink& sink) {
    if (square == v.king) {
        sink.targets(square, kingAttacksOf(square) & ~(attacked | v.own));
    } else if (v.ownPawns & squareBit(square)) {
        oldPawnMoves(v, squareBit(square), oldPinRestriction(v, pinned, square), sink);
    } else {
        oldPieceMoves(v, square, oldPinRestriction(v, pinned, square), sink);
    }
}

// ---- The forms -------------------------------------------------------------------------------

// The moves of a board with the attack map deciding king safety.
template <int Side, class Sink>
__device__ __forceinline__ void oldFixedMoves(const OldSideView<Side>& v, Sink& sink) {
    const uint64_t pinned = oldPinnedPieces(v);
    const uint64_t attacked = oldEnemyAttacks(v);
    const bool inCheck = (attacked & v.kingBit()) != 0;
    if (inCheck) {
        oldEvasions(v, pinned, attacked, oldAttackersOf(v, v.king, v.occupied) & ~v.kings, sink);
    } else {
        oldFreeMoves(v, pinned, sink);
        sink.targets(v.king, kingAttacksOf(v.king) & ~(attacked | v.own));
        oldCastling(
            v, [attacked](uint64_t set) { return set & ~attacked; }, sink);
    }
    // En passant last, where the fewest values are still live.
    oldEnPassant(v, inCheck ? oldAttackersOf(v, v.king, v.occupied) : 0, sink);
}

// The number of legal moves; with Generate the list (room for MAX_LEGAL_MOVES codes) is cleared and each
// move's code written to it, otherwise moves may be null.
template <int Side, bool Generate>
__device__ __forceinline__ uint32_t oldExactCount(const HexaBitBoardPosition& board, uint16_t* moves) {
    if constexpr (Generate) {
        for (int i = 0; i < MAX_LEGAL_MOVES; ++i) moves[i] = 0;
    }
    const OldSideView<Side> v(board);
    OldMoveSink<Generate> sink(moves, v.enemy);
    oldFixedMoves(v, sink);
    if constexpr (Generate) keepMoveList(moves);
    return sink.count;
}

// The moves of a board with king safety tested where it is needed: a point test at the king first; the
// attack map only in check or when the king has three or more squares to go to, point tests of its
// squares and of the castling paths otherwise.
template <int Side, class Sink>
__device__ __forceinline__ void oldTargetMoves(const OldSideView<Side>& v, Sink& sink) {
    const uint64_t pinned = oldPinnedPieces(v);
    const uint64_t checkers = oldAttackersOf(v, v.king, v.occupied);
    if (checkers) {
        oldEvasions(v, pinned, oldEnemyAttacks(v), checkers & ~v.kings, sink);
        oldEnPassant(v, checkers, sink);
        return;
    }
    oldFreeMoves(v, pinned, sink);
    const uint64_t kingTargets = kingAttacksOf(v.king) & ~v.own;
    if (popCount(kingTargets) >= 3) {
        const uint64_t attacked = oldEnemyAttacks(v);
        sink.targets(v.king, kingTargets & ~attacked);
        oldCastling(
            v, [attacked](uint64_t set) { return set & ~attacked; }, sink);
    } else {
        sink.targets(v.king, oldSafeSquares(v, kingTargets));
        oldCastling(
            v, [&v](uint64_t set) { return oldSafeSquares(v, set); }, sink);
    }
    oldEnPassant(v, 0, sink);
}

template <int Side>
__device__ __forceinline__ uint32_t oldTargetCount(const HexaBitBoardPosition& board) {
    const OldSideView<Side> v(board);
    OldMoveSink<false> sink(nullptr, 0);
    oldTargetMoves(v, sink);
    return sink.count;
}

// The target form for a side that may castle and whose king has at most one square to go to (empty
// or enemy); the fixed form otherwise.
template <int Side>
__device__ __forceinline__ uint32_t oldHybridCount(const HexaBitBoardPosition& board) {
    using S = SideTraits<Side>;
    const OldSideView<Side> v(board);
    OldMoveSink<false> sink(nullptr, 0);
    if ((v.state & (S::KingSideRight | S::QueenSideRight)) && popCount(kingAttacksOf(v.king) & ~v.own) <= 1) {
        oldTargetMoves(v, sink);
    } else {
        oldFixedMoves(v, sink);
    }
    return sink.count;
}

}  // namespace varnhold
