#include "positions/corpus.h"

#include <stdexcept>
#include <string>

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

    const auto passes = [&](const HexaBitBoardPosition& b) {
        return (!noState || (b.pawns & HEXA_STATE_BITS) == 0) && (!walkEasy || isEasyPosition(b));
    };
    uint64_t state = settings.seed;
    // A walk that never leaves its start position stores nothing else: when the filter refuses the start,
    // no number of attempts can fill the corpus, so it is refused before it is walked.
    if (boards > 0 && !passes(board0)) {
        HexaBitBoardPosition probe = board0;
        uint64_t probeState = state;
        if (!walkStep(probe, probeState)) {
            throw std::runtime_error("--corpus " + settings.corpus +
                                     " can never be built from this --fen: it has no legal move, and the filter "
                                     "leaves it out");
        }
        if (settings.walkMax <= 2) {
            throw std::runtime_error("--corpus " + settings.corpus + " can never be built with --walk-max " +
                                     std::to_string(settings.walkMax) +
                                     ": the walk stores a board every two plies, so it keeps only the --fen "
                                     "position, which the filter leaves out");
        }
    }
    HexaBitBoardPosition board = board0;
    uint32_t plies = 0;
    const uint64_t maxAttempts = static_cast<uint64_t>(boards) * 10000;
    for (uint64_t attempts = 0; corpus.hexaBoards.size() < boards;) {
        if (passes(board)) {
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
