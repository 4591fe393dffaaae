#include "support/kernel_run.h"

#include "positions/fen.h"
#include "positions/hexa_board.h"
#include "positions/movegen.h"

namespace varnhold::testing {

std::vector<uint32_t> hostLegalCounts(const std::vector<Position>& positions) {
    std::vector<uint32_t> counts;
    counts.reserve(positions.size());
    MoveList list{};
    for (const Position& p : positions) counts.push_back(generateLegalMoves(hexaFromPosition(p), list));
    return counts;
}

namespace {

void expand(const HexaBitBoardPosition& board, int plies, std::vector<Position>& out) {
    if (plies == 0) {
        out.push_back(positionFromHexa(board));
        return;
    }
    MoveList list{};
    const uint32_t count = generateLegalMoves(board, list);
    for (uint32_t i = 0; i < count; ++i) {
        HexaBitBoardPosition next = board;
        applyMove(next, list[i]);
        expand(next, plies - 1, out);
    }
}

}  // namespace

std::vector<Position> positionsAtDepth(const std::string& fen, int plies) {
    std::vector<Position> out;
    expand(hexaFromPosition(parseFen(fen)), plies, out);
    return out;
}

uint64_t gpuPerft(const std::string& fen, int depth,
                  const std::function<uint64_t(const std::vector<Position>&)>& countLeaves) {
    return countLeaves(positionsAtDepth(fen, depth - 1));
}

}  // namespace varnhold::testing
