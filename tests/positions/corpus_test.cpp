#include "positions/corpus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "positions/bitboard.h"
#include "positions/fen.h"

namespace varnhold {
namespace {

const char* const START_FEN = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// A corpus settings with the start position it walks from.
struct CorpusOptions : CorpusSettings {
    std::string fen = START_FEN;
};

CorpusOptions corpusOptions(const std::string& kind, uint32_t boards, const std::string& fen = START_FEN) {
    CorpusOptions options;
    options.corpus = kind;
    options.boards = boards;
    options.fen = fen;
    return options;
}

Corpus build(const CorpusOptions& options) {
    return buildCorpus(options, parseFen(options.fen));
}

std::string errorOf(const CorpusOptions& options) {
    try {
        build(options);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

bool sameBytes(const Corpus& a, const Corpus& b) {
    return a.positions.size() == b.positions.size() && a.hexaBoards.size() == b.hexaBoards.size() &&
           std::memcmp(a.positions.data(), b.positions.data(), a.positions.size() * sizeof(Position)) == 0 &&
           std::memcmp(a.hexaBoards.data(), b.hexaBoards.data(), a.hexaBoards.size() * sizeof(HexaBitBoardPosition)) ==
               0;
}

TEST(Corpus, WalkStartsWithTheFenThenFollowsTheSeededWalk) {
    const Corpus corpus = build(corpusOptions("walk", 64));
    ASSERT_EQ(corpus.positions.size(), 64u);
    ASSERT_EQ(corpus.hexaBoards.size(), 64u);
    EXPECT_EQ(corpus.positions[0], parseFen(START_FEN));
    // 1. c2-c3 h7-h5: indices 8 and 19 of 20.
    EXPECT_EQ(corpus.positions[1], parseFen("rnbqkbnr/ppppppp1/8/7p/8/2P5/PP1PPPPP/RNBQKBNR w KQkq -"));
    // A game of 64 plies stores 32 positions, then the walk restarts from the FEN.
    EXPECT_EQ(corpus.positions[32], parseFen(START_FEN));
    EXPECT_NE(corpus.positions[33], corpus.positions[1]);
    for (size_t i = 0; i < corpus.positions.size(); ++i) {
        EXPECT_EQ(corpus.positions[i].sideToMove, 0) << i;
        EXPECT_EQ(hexaFromPosition(corpus.positions[i]), corpus.hexaBoards[i]) << i;
    }
}

TEST(Corpus, SameOptionsGiveTheSameBytes) {
    for (const char* kind : {"repeat", "walk", "walk-nostate", "walk-easy"}) {
        CorpusOptions options = corpusOptions(kind, 3000);
        options.walkMax = 40;
        EXPECT_TRUE(sameBytes(build(options), build(options))) << kind;
        CorpusOptions reseeded = options;
        reseeded.seed = 7;
        EXPECT_EQ(sameBytes(build(options), build(reseeded)), std::string(kind) == "repeat") << kind;
    }
}

TEST(Corpus, AnyNumberOfThreadsWalksTheSameCorpus) {
    // Threads play runs of games from where earlier runs would end if no game stopped short; long games
    // from a bare position end in mates and stalemates often, so many of those guesses are wrong.
    struct Case {
        const char* kind;
        uint32_t walkMax;
        const char* fen;
    };
    const Case cases[] = {{"walk", 64, START_FEN},
                          {"walk", 7, START_FEN},
                          {"walk", 300, "4k3/8/8/8/8/8/8/4K2R w K - 0 1"},
                          {"walk", 40, "7k/5Q2/6K1/8/8/8/8/8 w - - 0 1"},
                          {"walk-nostate", 64, START_FEN},
                          {"walk-easy", 120, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"}};
    for (const Case& c : cases) {
        CorpusOptions options = corpusOptions(c.kind, 5000, c.fen);
        options.walkMax = c.walkMax;
        options.walkThreads = 1;
        const Corpus one = build(options);
        for (unsigned threads : {2u, 3u}) {
            options.walkThreads = threads;
            EXPECT_TRUE(sameBytes(build(options), one))
                << c.kind << " " << c.walkMax << " " << c.fen << " on " << threads << " threads";
        }
    }
    CorpusOptions starved = corpusOptions("walk-nostate", 2);
    starved.walkMax = 3;
    starved.walkThreads = 2;
    EXPECT_EQ(errorOf(starved), "failed to build enough corpus positions");
}

TEST(Corpus, RepeatCopiesTheFenPositionAsRead) {
    const std::string fen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e3 0 1";
    CorpusOptions options = corpusOptions("repeat", 3, fen);
    options.seed = 12345;
    const Corpus corpus = build(options);
    ASSERT_EQ(corpus.positions.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(corpus.positions[i], parseFen(fen));
        EXPECT_EQ(corpus.positions[i].epSquare, 20);
        EXPECT_EQ(corpus.hexaBoards[i], hexaFromPosition(parseFen(fen)));
    }
    // The walk stores the en-passant square on the rank that fits the side to move.
    EXPECT_EQ(build(corpusOptions("walk", 1, fen)).positions[0].epSquare, 44);
}

TEST(Corpus, FiltersHoldForEveryStoredBoard) {
    for (const char* fen : {START_FEN, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R b KQkq - 0 1"}) {
        const Corpus nostate = build(corpusOptions("walk-nostate", 4000, fen));
        for (const Position& p : nostate.positions) {
            ASSERT_EQ(p.castling, 0);
            ASSERT_EQ(p.epSquare, NO_SQUARE);
            ASSERT_NE(p, parseFen(fen));
        }
        const Corpus easy = build(corpusOptions("walk-easy", 4000, fen));
        for (const HexaBitBoardPosition& b : easy.hexaBoards) {
            ASSERT_TRUE(isEasyPosition(b));
            ASSERT_EQ(sideToMoveOf(b), parseFen(fen).sideToMove);
        }
    }
}

// Walks from boards whose en-passant capture would leave the capturer's king attacked, read without the
// gate (which drops the square where the taken pawn alone shields the king): the capture is never played,
// so every stored board has both kings and none lets the side to move take one.
TEST(Corpus, WalksPastAnIllegalEnPassantStayLegal) {
    for (const char* fen : {"8/8/1k6/8/2pP4/8/8/4K1B1 b - d3 0 1", "4k3/1q6/8/3pP3/8/5K2/8/8 w - d6 0 1",
                            "2k5/8/8/8/2pP4/8/8/2R1K3 b - d3 0 1"}) {
        CorpusOptions options = corpusOptions("walk", 4096, fen);
        options.walkMax = 4;  // the root and the board two plies on, again and again
        for (const HexaBitBoardPosition& b : build(options).hexaBoards) {
            ASSERT_EQ(popCount(b.kings & b.white), 1) << fen;
            ASSERT_EQ(popCount(b.kings & ~b.white), 1) << fen;
            HexaBitBoardPosition otherSideToMove = b;
            otherSideToMove.pawns ^= HEXA_BLACK_TO_MOVE;
            ASSERT_FALSE(hardFlags(otherSideToMove).inCheck) << fen;
        }
    }
}

TEST(Corpus, ShortGamesAndDeadEnds) {
    // A reset length of 1 or 2 plies stores nothing but the FEN position.
    for (uint32_t walkMax : {1u, 2u}) {
        CorpusOptions options = corpusOptions("walk", 50);
        options.walkMax = walkMax;
        for (const Position& p : build(options).positions) EXPECT_EQ(p, parseFen(START_FEN));
    }
    // A mated start position is stored on every attempt.
    const std::string mated = "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3";
    const Corpus corpus = build(corpusOptions("walk", 100, mated));
    ASSERT_EQ(corpus.positions.size(), 100u);
    for (const Position& p : corpus.positions) EXPECT_EQ(p, parseFen(mated));
}

TEST(Corpus, Failures) {
    EXPECT_EQ(errorOf(corpusOptions("Walk", 10)), "unknown corpus: Walk");
    EXPECT_EQ(errorOf(corpusOptions("", 10)), "unknown corpus: ");
    // Two plies never lose a castling right from the start, so this filter never passes; nothing tells
    // before the attempts run out.
    CorpusOptions starved = corpusOptions("walk-nostate", 2);
    starved.walkMax = 3;
    EXPECT_EQ(errorOf(starved), "failed to build enough corpus positions");
    // A walk that never leaves a start position the filter refuses is refused at once, whatever the count.
    CorpusOptions stuck = corpusOptions("walk-easy", 65536, "4k3/8/8/8/8/8/8/R3K3 b Q - 0 1");
    stuck.walkMax = 1;
    EXPECT_EQ(errorOf(stuck),
              "--corpus walk-easy can never be built with --walk-max 1: the walk stores a board every two plies, so "
              "it keeps only the --fen position, which the filter leaves out");
    const std::string mated = "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3";
    EXPECT_EQ(errorOf(corpusOptions("walk-nostate", 65536, mated)),
              "--corpus walk-nostate can never be built from this --fen: it has no legal move, and the filter "
              "leaves it out");
}

TEST(Corpus, EasyPositions) {
    struct Case {
        const char* fen;
        bool easy;
    };
    const Case cases[] = {
        {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", true},
        {START_FEN, false},                             // castling rights
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", false},   // en-passant file
        {"4k3/4r3/8/8/8/8/4N3/4K3 w - - 0 1", false},   // pinned knight
        {"4k3/4r3/8/8/8/8/4n3/4K3 w - - 0 1", false},   // enemy piece shielding its own rook
        {"4k3/4r3/8/8/4n3/8/4N3/4K3 w - - 0 1", true},  // two blockers
        {"4k3/8/8/8/8/8/3p4/4K3 w - - 0 1", false},     // pawn check
        {"4k3/8/8/8/8/3n4/8/4K3 w - - 0 1", false},     // knight check
        {"4k3/8/8/8/1b6/8/8/4K3 w - - 0 1", false},     // bishop check
        {"4k3/8/8/8/8/8/8/4K3 b - - 0 1", true},
        {"4k3/8/8/8/8/8/8/4K2R b - - 0 1", true},    // the rook is not on a line to e8
        {"4k3/8/8/8/8/8/8/4R1K1 b - - 0 1", false},  // rook check on black
    };
    for (const Case& c : cases) EXPECT_EQ(isEasyPosition(hexaFromPosition(parseFen(c.fen))), c.easy) << c.fen;
}

}  // namespace
}  // namespace varnhold
