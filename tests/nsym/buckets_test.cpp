#include "nsym/buckets.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "positions/fen.h"

namespace varnhold {
namespace {

Corpus repeated(const std::string& fen, uint32_t boards) {
    CorpusSettings options;
    options.boards = boards;
    return buildCorpus(options, parseFen(fen));
}

Corpus walked(const std::string& fen, uint32_t boards, uint64_t seed) {
    CorpusSettings options;
    options.corpus = "walk";
    options.boards = boards;
    options.seed = seed;
    return buildCorpus(options, parseFen(fen));
}

std::string counterLines(const BucketCounters& counters) {
    std::ostringstream out;
    writeBucketCounters(out, counters);
    return out.str();
}

TEST(Buckets, CastlingAndTargetPredicates) {
    struct Case {
        const char* fen;
        bool candidate;
        bool target;
    };
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false, true},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1", false, false},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b kq - 0 1", false, true},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQ - 0 1", false, false},
        {"r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1", true, false},
        {"rnbqk2r/pppppppp/8/8/8/8/PPPPPPPP/R3KBNR w KQkq - 0 1", true, false},    // queen side open
        {"rnbqk2r/pppppppp/8/8/8/8/PPPPPPPP/R3KBNR w Kkq - 0 1", false, true},     // the open side has no right
        {"rnbqk2r/pppppppp/8/8/8/8/PPPPPPPP/R3KBNR b Kkq - 0 1", true, false},     // black's king side is open
        {"rnbqkbnr/pppppppp/8/8/8/8/PPP3PP/RNBQKBNR w KQkq - 0 1", false, false},  // d2, e2, f2 open
        {"rnbqkbnr/pppppppp/8/8/8/8/PPP2PPP/RNBQKBNR w KQkq - 0 1", false, true},  // d2, e2 open
    };
    for (const Case& c : cases) {
        const Position p = parseFen(c.fen);
        EXPECT_EQ(isCastleCandidate(p), c.candidate) << c.fen;
        EXPECT_EQ(isTargetPosition(p), c.target) << c.fen;
    }
}

TEST(Buckets, RepeatedBoardsFallIntoOneBucket) {
    struct Case {
        const char* fen;
        const char* counters;
    };
    const Case cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
         " easy=0 easy_route=7 state_nc=7 state_ce=7 state_ep=0 state_easy=0 target=0 exact_hard=0 tail=0 "
         "tail_plain=0 hard=7\nHard detail: state=7 pinned=0 check=0 other=0\nExact detail: state=0 pinned=0 "
         "check=0 other=0 pin_only=0 check_only=0 pin_check=0 state_pin=0 state_check=0\nState-easy detail: "
         "castle=7 ep=0 castle_ep=0 castle_candidate=0\n"},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1",
         " easy=7 easy_route=7 state_nc=0 state_ce=0 state_ep=0 state_easy=0 target=0 exact_hard=0 tail=0 "
         "tail_plain=0 hard=0\nHard detail: state=0 pinned=0 check=0 other=0\nExact detail: state=0 pinned=0 "
         "check=0 other=0 pin_only=0 check_only=0 pin_check=0 state_pin=0 state_check=0\nState-easy detail: "
         "castle=0 ep=0 castle_ep=0 castle_candidate=0\n"},
        {"r3k2r/p1ppqpb1/bn2pnp1/2PpP3/1p2P3/2N2N2/PPQBBPPP/R3K2R w KQkq - 0 1",
         " easy=0 easy_route=0 state_nc=0 state_ce=0 state_ep=0 state_easy=7 target=0 exact_hard=0 tail=0 "
         "tail_plain=0 hard=7\nHard detail: state=7 pinned=0 check=0 other=0\nExact detail: state=0 pinned=0 "
         "check=0 other=0 pin_only=0 check_only=0 pin_check=0 state_pin=0 state_check=0\nState-easy detail: "
         "castle=7 ep=0 castle_ep=0 castle_candidate=7\n"},
        // d2 pinned by b4, castling paths closed: a target board.
        {"rnbqk1nr/pppp1ppp/8/4p3/1b6/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
         " easy=0 easy_route=0 state_nc=0 state_ce=0 state_ep=0 state_easy=0 target=7 exact_hard=0 tail=7 "
         "tail_plain=7 hard=7\nHard detail: state=7 pinned=7 check=0 other=0\nExact detail: state=0 pinned=0 "
         "check=0 other=0 pin_only=0 check_only=0 pin_check=0 state_pin=0 state_check=0\nState-easy detail: "
         "castle=0 ep=0 castle_ep=0 castle_candidate=0\n"},
        // The same pin without castling rights: exact-hard.
        {"rnbqk1nr/pppp1ppp/8/4p3/1b6/8/PPPPPPPP/RNBQKBNR w - - 0 1",
         " easy=0 easy_route=0 state_nc=0 state_ce=0 state_ep=0 state_easy=0 target=0 exact_hard=7 tail=7 "
         "tail_plain=0 hard=7\nHard detail: state=0 pinned=7 check=0 other=0\nExact detail: state=0 pinned=7 "
         "check=0 other=0 pin_only=7 check_only=0 pin_check=0 state_pin=0 state_check=0\nState-easy detail: "
         "castle=0 ep=0 castle_ep=0 castle_candidate=0\n"},
    };
    for (const Case& c : cases) {
        const Corpus corpus = repeated(c.fen, 7);
        EXPECT_EQ(counterLines(classifyBuckets(corpus).counters), c.counters) << c.fen;
        EXPECT_EQ(counterLines(countBuckets(corpus)), c.counters) << c.fen;
    }
    // Castle-erased boards are packed without their state; tail boards keep only usable rights.
    const BucketClassification start =
        classifyBuckets(repeated("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 2));
    ASSERT_EQ(start.castleErasedPositions.size(), 2u);
    EXPECT_EQ(start.castleErasedPositions[0], parseFen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w - - 0 1"));
}

// Independent of the move generator: walks the mailbox from the own king.
struct KingLines {
    bool pinLine = false;
    bool inCheck = false;
};

KingLines kingLines(const Position& p) {
    KingLines lines;
    const int kingCode = p.sideToMove ? BlackKing : WhiteKing;
    int king = 0;
    while (p.board[king] != kingCode) ++king;
    const int kf = king % 8, kr = king / 8;
    auto enemyOf = [&](int c, int type) { return c != 0 && (c & 7) == type && ((c >> 3) != p.sideToMove); };
    for (int df = -1; df <= 1; ++df) {
        for (int dr = -1; dr <= 1; ++dr) {
            if (df == 0 && dr == 0) continue;
            const bool diagonal = df != 0 && dr != 0;
            int between = 0;
            for (int f = kf + df, r = kr + dr, step = 1; f >= 0 && f < 8 && r >= 0 && r < 8; f += df, r += dr, ++step) {
                const int c = p.board[r * 8 + f];
                if (c == 0) continue;
                const bool slider = enemyOf(c, Queen) || enemyOf(c, diagonal ? Bishop : Rook);
                if (slider && between == 0) lines.inCheck = true;
                if (slider && between == 1) lines.pinLine = true;
                if (step == 1 && enemyOf(c, King)) lines.inCheck = true;
                const int pawnRank = p.sideToMove == 0 ? 1 : -1;
                if (step == 1 && diagonal && dr == pawnRank && enemyOf(c, Pawn)) lines.inCheck = true;
                if (++between > 1) break;
            }
        }
    }
    const int jumps[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    for (const auto& j : jumps) {
        const int f = kf + j[0], r = kr + j[1];
        if (f >= 0 && f < 8 && r >= 0 && r < 8 && enemyOf(p.board[r * 8 + f], Knight)) lines.inCheck = true;
    }
    return lines;
}

// Boards no game reaches, on which the side to move can take the enemy king or has lost its own: each
// is placed in one bucket, and the banner's one-pass count agrees.
TEST(Buckets, BoardsWithATakeableOrTakenKingArePlaced) {
    for (const char* fen : {"8/8/1k6/8/8/3p4/8/4K1B1 w - - 0 1", "8/8/8/3kK3/8/8/8/8 b - - 0 1",
                            "8/8/1B6/8/8/3p4/8/4K3 b - - 0 1", "r3k2r/8/8/3pP3/8/8/8/8 w kq d6 0 1"}) {
        const Corpus corpus = repeated(fen, 3);
        const BucketClassification buckets = classifyBuckets(corpus);
        EXPECT_EQ(buckets.lists.easy.size() + buckets.lists.hard.size(), 3u) << fen;
        EXPECT_EQ(counterLines(countBuckets(corpus)), counterLines(buckets.counters)) << fen;
    }
}

TEST(Buckets, WalkCorpusCountersMatchAnIndependentCount) {
    for (const uint64_t seed : {1ull, 99ull}) {
        const Corpus corpus =
            walked("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 3000, seed);
        const BucketClassification buckets = classifyBuckets(corpus);
        BucketLists expected;
        for (uint32_t i = 0; i < corpus.positions.size(); ++i) {
            const Position& p = corpus.positions[i];
            const KingLines lines = kingLines(p);
            const bool state = p.castling != 0 || p.hasEpSquare();
            if (!state && !lines.pinLine && !lines.inCheck) {
                expected.easy.push_back(i);
                continue;
            }
            expected.hard.push_back(i);
            if (!lines.pinLine && !lines.inCheck) {
                if (isCastleCandidate(p))
                    expected.stateEasy.push_back(i);
                else
                    (p.hasEpSquare() ? expected.stateEp : expected.castleErased).push_back(i);
            } else {
                (isTargetPosition(p) ? expected.target : expected.exactHard).push_back(i);
            }
        }
        const BucketLists& got = buckets.lists;
        EXPECT_EQ(got.easy, expected.easy);
        EXPECT_EQ(got.hard, expected.hard);
        EXPECT_EQ(got.castleErased, expected.castleErased);
        EXPECT_EQ(got.target, expected.target);
        EXPECT_EQ(got.exactHard, expected.exactHard);
        EXPECT_EQ(got.stateEp.size(), 0u);
        EXPECT_EQ(got.stateNoCastle.size(), expected.castleErased.size() + expected.stateEp.size());
        EXPECT_EQ(got.stateEasy.size(), expected.stateEasy.size() + expected.stateEp.size());
        EXPECT_EQ(got.easyRoute.size(), expected.easy.size() + expected.castleErased.size());
        EXPECT_EQ(got.tail.size(), expected.target.size() + expected.exactHard.size());
        // The walk reaches every kind of board.
        EXPECT_GT(got.easy.size(), 0u);
        EXPECT_GT(got.target.size() + got.exactHard.size(), 0u);
        EXPECT_GT(buckets.counters.exact.check, 0u);
        EXPECT_GT(buckets.counters.exact.pinned, 0u);
        // The banner of a run that keeps no lists counts the same.
        EXPECT_EQ(counterLines(countBuckets(corpus)), counterLines(buckets.counters));
    }
}

}  // namespace
}  // namespace varnhold
