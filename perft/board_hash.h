#pragma once
// The hash both count tables file a board under: every word of the record (pieces, side to move, castling
// and en passant) and the plies below it.

#include <cstdint>

#include "gpu/runtime.h"
#include "positions/hexa_board.h"

namespace varnhold {

__host__ __device__ __forceinline__ uint64_t mixBoardWord(uint64_t h, uint64_t word) {
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

__host__ __device__ __forceinline__ uint64_t boardHash(const HexaBitBoardPosition& board, uint32_t plies) {
    uint64_t h = mixBoardWord(0x9e3779b97f4a7c15ull * (plies + 1), board.white);
    h = mixBoardWord(h, board.pawns);
    h = mixBoardWord(h, board.knights);
    h = mixBoardWord(h, board.bishopQueens);
    h = mixBoardWord(h, board.rookQueens);
    return mixBoardWord(h, board.kings);
}

}  // namespace varnhold
