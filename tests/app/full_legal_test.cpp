// Every variant whose result is labelled an exact legal count, run through its family row as the driver
// runs it (every row uploaded, so that shared device views are in place; the bucket runner under each
// bucket policy), counts each reachable position of the test data as an independent engine does.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "app/families.h"
#include "app/runner.h"
#include "encodings/geometry_tables.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"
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
        if (!isFullChessLegal(v) || !hasKernel(v)) continue;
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
        loadGeometryTables();
        InitOldPerftTables();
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

INSTANTIATE_TEST_SUITE_P(Catalogue, FullLegal, ::testing::ValuesIn(fullLegalCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             const Case& c = info.param;
                             const bool policies = c.variant.rep == RepNsym && c.variant.mode == ModeLegalb;
                             return testing::testName(c.variant.name + (policies ? "_" + c.policy : ""));
                         });

}  // namespace
}  // namespace varnhold
