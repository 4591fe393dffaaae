// Every variant whose result is labelled an exact legal count, run through its family row as the driver
// runs it (every row uploaded, so that shared device views are in place; the bucket runner under each
// bucket policy), counts each reachable position of the test data as an independent engine does, refuses
// en-passant captures that would leave the king attacked, and counts boards no game reaches without a
// fault.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encodings/geometry_tables.h"
#include "kernels/launch_outputs.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"
#include "registry/catalogue.h"
#include "registry/family_runs.h"
#include "support/registry_run.h"
#include "support/route_check.h"

namespace varnhold {
namespace {

// The reachable positions of one side to move, as a corpus, with their engine counts.
struct Reachable {
    Corpus corpus;
    std::vector<uint32_t> counts;
};

std::vector<Reachable> readReachableBySide() {
    std::vector<Reachable> sides(2);
    std::ifstream in(std::string(VARNHOLD_TESTDATA) + "/reachable-positions.tsv");
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        const Position position = parseFen(line.substr(0, tab));
        Reachable& side = sides[position.sideToMove];
        side.corpus.positions.push_back(position);
        side.corpus.hexaBoards.push_back(hexaFromPosition(position));
        side.counts.push_back(static_cast<uint32_t>(std::stoul(line.substr(tab + 1))));
    }
    return sides;
}

// A full-legal variant with a kernel, under one bucket policy (the bucket runner's variants under each).
struct Case {
    Variant variant;
    std::string policy;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.variant.name << " " << c.policy;
}

std::vector<Case> fullLegalCases() {
    std::vector<Case> cases;
    for (const Variant& v : selectVariants("all")) {
        if (!isFullChessLegal(v)) continue;
        if (v.rep == RepNsym && v.mode == ModeLegalb) {
            for (const char* policy : {"auto", "split", "exact", "streams"}) cases.push_back({v, policy});
        } else {
            cases.push_back({v, "auto"});
        }
    }
    return cases;
}

class FullLegal : public ::testing::TestWithParam<Case> {
  protected:
    static void SetUpTestSuite() {
        loadDeviceTables();
        reachable_ = new std::vector<Reachable>(readReachableBySide());
        for (const Reachable& side : *reachable_) runs_.push_back(std::make_unique<testing::RegistryRun>(side.corpus));
    }
    static void TearDownTestSuite() {
        runs_.clear();
        delete reachable_;
        reachable_ = nullptr;
    }
    static std::vector<Reachable>* reachable_;
    static std::vector<std::unique_ptr<testing::RegistryRun>> runs_;  // one per side, over its corpus
};
std::vector<Reachable>* FullLegal::reachable_ = nullptr;
std::vector<std::unique_ptr<testing::RegistryRun>> FullLegal::runs_;

TEST_P(FullLegal, CountsEveryReachablePositionAsTheEngine) {
    const Case& c = GetParam();
    for (size_t side = 0; side < reachable_->size(); ++side) {
        const std::vector<uint32_t>& counts = (*reachable_)[side].counts;
        ASSERT_GT(counts.size(), 1000u) << "missing test data";
        const LaunchOutputs out = runs_[side]->launch(c.variant, c.policy, 2);
        testing::expectBoardByBoard(out, counts, 2, c.variant.name + " " + c.policy + (side ? ", black" : ", white"));
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    const bool policies = c.variant.rep == RepNsym && c.variant.mode == ModeLegalb;
    return testing::testName(c.variant.name + (policies ? "_" + c.policy : ""));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FullLegal, ::testing::ValuesIn(fullLegalCases()), caseName);

// The FENs read as they are, without the gate, one corpus per side to move (every FEN's side).
Corpus ungatedCorpus(const std::vector<const char*>& fens) {
    Corpus corpus;
    for (const char* fen : fens) {
        corpus.positions.push_back(parseFen(fen));
        corpus.hexaBoards.push_back(hexaFromPosition(corpus.positions.back()));
    }
    return corpus;
}

struct CountedFen {
    const char* fen;
    uint32_t count;
};

// En-passant captures beside lines to the capturer's king, one table per side to move, counted by hand
// (the host generator's test follows them three plies deep). The gate would drop the squares of the boards
// no game reaches, where the taken pawn alone shields the king from a bishop or queen: read without it,
// the counters must refuse those captures themselves.
const std::vector<CountedFen> EN_PASSANT_CASES[] = {
    {
        {"4k3/1b6/8/3pP3/8/5K2/8/8 w - d6 0 1", 8},          // diagonal through the taken pawn, bishop
        {"4k3/1q6/8/3pP3/8/5K2/8/8 w - d6 0 1", 8},          // the same, queen
        {"7k/8/8/K2pP2q/8/8/8/8 w - d6 0 1", 6},             // the rank of both pawns, queen
        {"4q1k1/8/8/3pP3/8/8/8/4K3 w - d6 0 1", 6},          // capturer pinned on its file, queen
        {"4k3/6b1/8/3pP3/8/2K5/8/8 w - d6 0 1", 7},          // capturer pinned off its diagonal
        {"1b2k3/8/8/3pP3/8/6K1/8/8 w - d6 0 1", 9},          // capturer pinned along its diagonal
        {"4k3/1b6/8/3pP3/4K3/8/8/8 w - d6 0 1", 6},          // the checking pawn taken, uncovering a diagonal
        {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", 7},            // no line to the king
        {"r3k2r/8/4q3/3pP3/8/8/8/R3K2R w KQkq d6 0 1", 26},  // pinned on its file, with castling
    },
    {
        {"8/8/1k6/8/2pP4/8/8/4K1B1 b - d3 0 1", 8},          // diagonal through the taken pawn, bishop
        {"8/8/1k6/8/2pP4/8/8/4K1Q1 b - d3 0 1", 8},          // the same, queen
        {"8/8/1k6/8/2pP4/4P3/8/4K1B1 b - d3 0 1", 9},        // that diagonal blocked once more
        {"8/8/8/8/k1pP3R/8/8/4K3 b - d3 0 1", 6},            // the rank of both pawns, rook
        {"2k5/8/8/8/2pP4/8/8/2R1K3 b - d3 0 1", 6},          // capturer pinned on its file, rook
        {"8/8/8/4k3/3Pp3/8/1B6/4K3 b - d3 0 1", 6},          // the checking pawn taken, uncovering a diagonal
        {"r3k2r/8/8/8/3Pp3/4Q3/8/R3K2R b KQkq d3 0 1", 26},  // pinned on its file, with castling
    },
};

// Records no game reaches, which a counter may still be handed (the children of a board on which a king
// can be taken): the side to move can take the enemy king, or has lost its own. One table per side.
const std::vector<const char*> KING_TAKEN_CASES[] = {
    {
        "4k3/8/8/8/8/8/8/4R1K1 w - - 0 1",        // along a file
        "8/8/8/8/8/3k4/4P3/4K3 w - - 0 1",        // with a pawn
        "4k3/8/5N2/3pP3/8/8/8/4K3 w - d6 0 1",    // with a knight, an en-passant file set
        "8/8/8/3kK3/8/8/8/8 w - - 0 1",           // kings side by side
        "8/8/1k6/8/8/3p4/8/4K1B1 w - - 0 1",      // after the capture the first black case refuses
        "r3k2r/8/8/8/Q7/8/8/R3K2R w KQkq - 0 1",  // with castling rights
        "4k3/8/8/8/8/8/8/4R3 w - - 0 1",          // no own king
        "r3k2r/8/8/3pP3/8/8/8/8 w kq d6 0 1",     // no own king, with state
    },
    {
        "4r1k1/8/8/8/8/8/8/4K3 b - - 0 1",         // along a file
        "4k3/8/8/8/8/8/3p4/4K3 b - - 0 1",         // with a pawn
        "8/8/8/3kK3/8/8/8/8 b - - 0 1",            // kings side by side
        "4k3/1b6/3P4/8/8/5K2/8/8 b - - 0 1",       // after the capture the first white case refuses
        "r3k2r/8/8/8/1q6/8/8/R3K2R b KQkq - 0 1",  // with castling rights
        "8/8/1B6/8/8/3p4/8/4K3 b - - 0 1",         // no own king
        "8/8/8/8/2pP4/8/8/4K3 b - d3 0 1",         // no own king, an en-passant file set
        "r6r/8/8/8/8/8/8/4K3 b kq - 0 1",          // no own king, castling rights
    },
};

// Every full-legal variant over small corpora of the boards above, one per table.
class FullLegalEdges : public ::testing::TestWithParam<Case> {
  protected:
    struct Side {
        Corpus corpus;
        std::vector<uint32_t> counts;
        std::unique_ptr<testing::RegistryRun> run;
    };

    static void SetUpTestSuite() {
        loadDeviceTables();
        for (const std::vector<CountedFen>& cases : EN_PASSANT_CASES) {
            std::vector<const char*> fens;
            Side& side = enPassant_.emplace_back();
            for (const CountedFen& c : cases) {
                fens.push_back(c.fen);
                side.counts.push_back(c.count);
            }
            side.corpus = ungatedCorpus(fens);
            side.run = std::make_unique<testing::RegistryRun>(side.corpus);
        }
        for (const std::vector<const char*>& fens : KING_TAKEN_CASES) {
            Side& side = kingTaken_.emplace_back();
            side.corpus = ungatedCorpus(fens);
            side.run = std::make_unique<testing::RegistryRun>(side.corpus);
        }
    }
    static void TearDownTestSuite() {
        enPassant_.clear();
        kingTaken_.clear();
    }
    static std::vector<Side> enPassant_;
    static std::vector<Side> kingTaken_;
};
std::vector<FullLegalEdges::Side> FullLegalEdges::enPassant_;
std::vector<FullLegalEdges::Side> FullLegalEdges::kingTaken_;

TEST_P(FullLegalEdges, RefusesEnPassantThatLeavesTheKingAttacked) {
    const Case& c = GetParam();
    for (size_t side = 0; side < enPassant_.size(); ++side) {
        const LaunchOutputs out = enPassant_[side].run->launch(c.variant, c.policy, 2);
        testing::expectBoardByBoard(out, enPassant_[side].counts, 2,
                                    c.variant.name + " " + c.policy + (side ? ", black" : ", white"));
    }
}

// Whatever such a board counts, it is counted: no fault, no failed launch, the same per-board values as
// the signal sums, and the same again on a second launch.
TEST_P(FullLegalEdges, CountsBoardsOnWhichAKingIsTakenWithoutAFault) {
    const Case& c = GetParam();
    for (size_t side = 0; side < kingTaken_.size(); ++side) {
        const std::string what = c.variant.name + " " + c.policy + (side ? ", black" : ", white");
        LaunchOutputs first, second;
        ASSERT_NO_THROW(first = kingTaken_[side].run->launch(c.variant, c.policy, 2)) << what;
        ASSERT_NO_THROW(second = kingTaken_[side].run->launch(c.variant, c.policy, 2)) << what;
        testing::expectBoardByBoard(first, second.first, 2, what);
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FullLegalEdges, ::testing::ValuesIn(fullLegalCases()), caseName);

}  // namespace
}  // namespace varnhold
