#pragma once
// The children of six-bitboard records on the device, in two steps that let each child have its own
// thread: a parent's legal moves written as 16-bit codes (from | to << 6 | kind << 12, the old counter's
// fixed form, in that generator's order), and one code played on the parent.

#include <cstdint>

#include "positions/hexa_count.cuh"
#include "positions/hexa_move.h"

namespace varnhold {

// Move i of parent `parent` is child first + i of a level; when the child lies in [begin, end), slot
// child - begin takes its code and the parent's number.
struct OldWindowCodes {
    uint16_t* codes;
    uint32_t* parents;
    uint32_t parent;
    uint32_t first;
    uint32_t begin;
    uint32_t end;

    __device__ __forceinline__ PieceType piece(int) const { return Pawn; }  // codes do not carry the piece
    __device__ __forceinline__ void operator()(uint32_t index, int from, int to, uint16_t kind, PieceType) const {
        const uint32_t slot = first + index - begin;
        if (slot < end - begin) {
            codes[slot] = static_cast<uint16_t>(from | (to << 6) | (kind << 12));
            parents[slot] = parent;
        }
    }
};

// Writes the codes of board's moves (side Side to move) whose children lie in the window, and returns the
// number of moves: the count oldExactCount<Side, false> gives.
template <int Side>
__device__ __forceinline__ uint32_t oldMoveCodes(const HexaBitBoardPosition& board, const OldWindowCodes& window) {
    const OldSideView<Side> v(board);
    OldEachMoveSink<OldWindowCodes> sink(window, v.enemy);
    oldFixedMoves(v, sink);
    return sink.count;
}

// Plays the move of a code written by oldMoveCodes on the board it was written for.
__host__ __device__ __forceinline__ void playMoveCode(HexaBitBoardPosition& board, uint16_t code) {
    const int from = code & 63;
    playHexaMove(board, from, (code >> 6) & 63, static_cast<uint16_t>(code >> 12), pieceTypeAt(board, squareBit(from)));
}

}  // namespace varnhold
