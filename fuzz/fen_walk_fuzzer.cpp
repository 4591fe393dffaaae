// The FEN text as the program takes it: read, gated, and when accepted a short walk is played from it
// with every position's legal moves generated, which reaches what the reader alone does not.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/movegen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varnhold;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Position start{};
    try {
        start = requirePlayable(parseFen(text));
    } catch (const std::runtime_error&) {
        return 0;
    }
    CorpusSettings settings;
    settings.corpus = "walk";
    settings.boards = 16;
    settings.walkMax = 8;
    settings.seed = size;
    try {
        const Corpus corpus = buildCorpus(settings, start);
        MoveList moves;
        for (const HexaBitBoardPosition& board : corpus.hexaBoards) {
            if (generateLegalMoves(board, moves) > MOVE_LIST_CAPACITY) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // a walk that cannot store enough positions (mate at the start) is reported, not a fault
    }
    return 0;
}
