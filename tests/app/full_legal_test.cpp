// Every variant whose result is labelled an exact legal count, run through its family row as the driver
// runs it, counts each reachable position of the test data as an independent engine does.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/catalogue.h"
#include "app/families.h"
#include "app/runner.h"
#include "encodings/geometry_tables.h"
#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "positions/hexa_board.h"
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

std::vector<Variant> fullLegalVariantsWithKernels() {
    std::vector<Variant> variants;
    for (const Variant& v : selectVariants("all")) {
        if (isFullChessLegal(v) && hasKernel(v)) variants.push_back(v);
    }
    return variants;
}

class FullLegal : public ::testing::TestWithParam<Variant> {
  protected:
    static void SetUpTestSuite() {
        loadGeometryTables();
        InitOldPerftTables();
        reachable_ = new std::vector<Reachable>(readReachableBySide());
    }
    static void TearDownTestSuite() {
        delete reachable_;
        reachable_ = nullptr;
    }
    static std::vector<Reachable>* reachable_;
};
std::vector<Reachable>* FullLegal::reachable_ = nullptr;

TEST_P(FullLegal, CountsEveryReachablePositionAsTheEngine) {
    const Variant& variant = GetParam();
    for (const Reachable& side : *reachable_) {
        ASSERT_GT(side.counts.size(), 1000u) << "missing test data";
        const Family* family = familyOf(variant.rep);
        std::unique_ptr<FamilyRun> run = family->start();
        run->pack(side.corpus);
        DeviceBuffers buffers;
        RunContext context;
        context.firstPosition = side.corpus.positions.front();
        for (UploadStage stage : UPLOAD_STAGES) run->upload(stage, buffers, context.shared);
        const uint32_t boards = static_cast<uint32_t>(side.counts.size());
        const LaunchShape shape{gridBlocks(variant.lanes, boards, 2, 128), 128, boards, 2};
        const LaunchOutputs out =
            launchOnce(boards, run->launcher(variant.rep, variant.mode, variant.lanes, shape, context));
        testing::expectBoardByBoard(out, side.counts, 2,
                                    variant.name + (context.firstPosition.sideToMove ? ", black" : ", white"));
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, FullLegal, ::testing::ValuesIn(fullLegalVariantsWithKernels()),
                         [](const ::testing::TestParamInfo<Variant>& info) {
                             return testing::testName(info.param.name);
                         });

}  // namespace
}  // namespace varnhold
