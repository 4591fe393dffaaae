#include "positions/corpus.h"

#include <stdexcept>

namespace varnhold {

bool walkStep(HexaBitBoardPosition& board, uint64_t& state) {
    MoveList list{};
    const uint32_t count = generateLegalMoves(board, list);
    if (count == 0) return false;
    state = state * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
    applyMove(board, list[state % count]);
    return true;
}

Corpus buildCorpus(const CorpusSettings& settings, const Position& start) {
    const uint32_t boards = settings.boards;
    Corpus corpus;
    corpus.positions.reserve(boards);
    corpus.hexaBoards.reserve(boards);
    const HexaBitBoardPosition board0 = hexaFromPosition(start);

    if (settings.corpus == "repeat") {
        corpus.positions.assign(boards, start);
        corpus.hexaBoards.assign(boards, board0);
        return corpus;
    }
    const bool walkEasy = settings.corpus == "walk-easy";
    const bool noState = walkEasy || settings.corpus == "walk-nostate";
    if (!noState && settings.corpus != "walk") throw std::runtime_error("unknown corpus: " + settings.corpus);

    uint64_t state = settings.seed;
    HexaBitBoardPosition board = board0;
    uint32_t plies = 0;
    const uint64_t maxAttempts = static_cast<uint64_t>(boards) * 10000;
    for (uint64_t attempts = 0; corpus.hexaBoards.size() < boards;) {
        const bool passes = (!noState || (board.pawns & HEXA_STATE_BITS) == 0) && (!walkEasy || isEasyPosition(board));
        if (passes) {
            corpus.hexaBoards.push_back(board);
            corpus.positions.push_back(positionFromHexa(board));
        }
        bool restarted = false;
        for (int ply = 0; ply < 2 && !restarted; ++ply) {
            if (walkStep(board, state)) {
                ++plies;
            } else {
                restarted = true;
            }
        }
        if (restarted || plies >= settings.walkMax) {
            board = board0;
            plies = 0;
        }
        if (++attempts > maxAttempts && corpus.hexaBoards.size() < boards)
            throw std::runtime_error("failed to build enough corpus positions");
    }
    return corpus;
}

}  // namespace varnhold
