/*
 * Converts a parsed position into the plane-per-piece record and computes the squares attacked by
 * the side not to move, working on the host with the shared geometry tables.
 */
#include "microbench/legal_board.h"

#include "positions/geometry.h"

namespace varnhold {

LegalBoard toLegalBoard(const Position& position) {
    // Zeroed first because the planes are built up with OR.
    LegalBoard board{};
    for (int square = 0; square < 64; ++square) {
        const uint8_t code = position.board[square];
        if (code == Empty) continue;
        board.pieces[planeOf(isBlackPiece(code) ? 1 : 0, pieceType(code))] |= squareBit(square);
    }
    board.stm = position.sideToMove;
    board.castling = position.castling;
    if (position.epSquare != NO_SQUARE) {
        const int rank = rankOf(position.epSquare);
        // The stored square is the pawn itself, not the square it skipped: a white pawn that
        // passed over 20 stands on 28.
        if (rank == 2) board.epPawns[0] = squareBit(position.epSquare + 8);
        if (rank == 5) board.epPawns[1] = squareBit(position.epSquare - 8);
    }
    return board;
}

uint64_t dangerMap(const LegalBoard& board) {
    const int them = board.stm == 0 ? 1 : 0;
    const uint64_t* enemy = board.pieces + planeOf(them, Pawn);
    uint64_t occupied = 0;
    for (uint64_t plane : board.pieces) occupied |= plane;
    // Without this the king would shadow the squares behind it, and stepping straight back from a
    // slider would look unattacked.
    occupied &= ~board.pieces[planeOf(board.stm & 1, King)];
    const GeometryTables& geometry = geometryTables();

    uint64_t danger = them == 0 ? pawnAttacks<0>(enemy[0]) : pawnAttacks<1>(enemy[0]);
    for (uint64_t set = enemy[1]; set;) danger |= knightAttackMask(popLowest(set));
    for (uint64_t set = enemy[5]; set;) danger |= kingAttackMask(popLowest(set));
    const auto rays = [&](uint64_t sliders, int firstDirection) {
        for (uint64_t set = sliders; set;) {
            const int square = popLowest(set);
            for (int d = firstDirection; d < firstDirection + 4; ++d) {
                for (int i = 0; i < geometry.rayLengths[square][d]; ++i) {
                    const uint64_t bit = squareBit(geometry.raySquares[square][d][i]);
                    // Marked before the blocker test, so the first occupied square counts as
                    // attacked and a defended enemy piece shows as dangerous to capture.
                    danger |= bit;
                    if (occupied & bit) break;
                }
            }
        }
    };
    // Directions 0 to 3 serve rooks and queens, 4 to 7 bishops and queens, so queens go through
    // both passes.
    rays(enemy[3] | enemy[4], 0);
    rays(enemy[2] | enemy[4], 4);
    return danger;
}

}  // namespace varnhold
