#include "support/kernel_run.h"

#include <algorithm>

#include "positions/corpus.h"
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

void forEachWalkCorpus(const std::vector<const char*>& fens, uint32_t boards,
                       const std::function<void(const std::vector<Position>&, const std::string&)>& visit) {
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    for (const char* fen : fens) {
        for (const char* kind : {"walk", "walk-nostate", "walk-easy"}) {
            CorpusSettings settings;
            settings.corpus = kind;
            settings.boards = sizedForRaceCheck(boards, std::max(boards / 8, 32u));
            settings.seed = seed;
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            visit(buildCorpus(settings, parseFen(fen)).positions, std::string(kind) + " from " + fen);
        }
    }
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
