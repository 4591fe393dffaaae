// The device steps of the perft tool's tree walk: child counts and children against the host generator on
// the reachable positions, parents copied as they are, and counts summed per task.

#include "perft/tree_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
#include "kernels/frontier.h"
#include "positions/chess_tables.h"
#include "positions/hexa_board.h"
#include "positions/movegen.h"
#include "registry/family_runs.h"
#include "support/reachable.h"
#include "support/tree_run.h"

namespace varnhold {
namespace {

using Words = std::array<uint64_t, 6>;

Words wordsOf(const HexaBitBoardPosition& b) {
    return {b.white, b.pawns, b.knights, b.bishopQueens, b.rookQueens, b.kings};
}

class TreeExpand : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { loadDeviceTables(); }

    // The reachable positions with side `side` to move, as records.
    static std::vector<HexaBitBoardPosition> reachable(int side) {
        std::vector<HexaBitBoardPosition> boards;
        for (const Position& p : testing::readReachablePositions()) {
            if (p.sideToMove == side) boards.push_back(hexaFromPosition(p));
        }
        return boards;
    }
};

TEST_F(TreeExpand, ChildrenAreTheHostGeneratorsBoardByBoard) {
    for (int side : {0, 1}) {
        const std::vector<HexaBitBoardPosition> parents = reachable(side);
        ASSERT_GT(parents.size(), 1000u) << "missing test data";
        const uint32_t n = static_cast<uint32_t>(parents.size());
        DeviceBuffers buffers;
        const HexaBitBoardPosition* deviceParents = buffers.upload(parents, "parents");
        std::vector<uint32_t> parentTasks(n);
        std::iota(parentTasks.begin(), parentTasks.end(), 0u);  // each parent its own task
        const uint32_t* deviceTasks = buffers.upload(parentTasks, "parent tasks");

        uint32_t* deviceCounts = buffers.allocate<uint32_t>(n, "counts");
        launchChildCounts(side, deviceParents, n, deviceCounts);
        const testing::ChildSlots slots = testing::childSlots(testing::download(deviceCounts, n), buffers);
        const std::vector<uint32_t>& counts = slots.counts;
        const std::vector<uint32_t>& offsets = slots.offsets;
        const uint32_t children = slots.children;

        HexaBitBoardPosition* deviceChildren = buffers.allocate<HexaBitBoardPosition>(children, "children");
        uint32_t* deviceChildTasks = buffers.allocate<uint32_t>(children, "child tasks");
        launchHexaFrontier({deviceParents, deviceTasks, slots.deviceOffsets, n, side, deviceChildTasks},
                           deviceChildren);
        checkCuda(cudaDeviceSynchronize(), "expand");
        const std::vector<HexaBitBoardPosition> made = testing::download(deviceChildren, children);
        const std::vector<uint32_t> madeTasks = testing::download(deviceChildTasks, children);

        for (uint32_t p = 0; p < n; ++p) {
            MoveList list;
            const uint32_t count = generateLegalMoves(parents[p], list);
            ASSERT_EQ(counts[p], count) << "side " << side << " parent " << p;
            std::vector<Words> expected, got;
            for (uint32_t i = 0; i < count; ++i) {
                HexaBitBoardPosition child = parents[p];
                applyMove(child, list[i]);
                expected.push_back(wordsOf(child));
                got.push_back(wordsOf(made[offsets[p] + i]));
                ASSERT_EQ(madeTasks[offsets[p] + i], p);
            }
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
            ASSERT_EQ(got, expected) << "side " << side << " parent " << p;
        }
    }
}

TEST_F(TreeExpand, WithoutOffsetsTheParentsAreWrittenAsTheyAre) {
    const std::vector<HexaBitBoardPosition> parents = reachable(1);
    const uint32_t n = 100;
    const std::vector<uint32_t> tasks(n, 7);
    DeviceBuffers buffers;
    HexaBitBoardPosition* out = buffers.allocate<HexaBitBoardPosition>(n, "out");
    uint32_t* outTasks = buffers.allocate<uint32_t>(n, "out tasks");
    launchHexaFrontier({buffers.upload(parents, "parents"), buffers.upload(tasks, "tasks"), nullptr, n, 1, outTasks},
                       out);
    const std::vector<HexaBitBoardPosition> copied = testing::download(out, n);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), parents.begin()));
    EXPECT_EQ(testing::download(outTasks, n), tasks);
}

// Runs of one task that cross the boundaries of the threads' stretches, a task of a single board, and a
// last stretch cut short: each task gets the sum of its boards, and the block sums add up to them all.
TEST_F(TreeExpand, TaskSumsAddEveryBoardToItsTask) {
    std::vector<uint32_t> values, tasks;
    std::vector<unsigned long long> expected(5, 0);
    const std::array<uint32_t, 5> lengths = {63, 1, 130, 64, 9};
    for (uint32_t task = 0; task < lengths.size(); ++task) {
        for (uint32_t i = 0; i < lengths[task]; ++i) {
            values.push_back(task * 1000 + i);
            tasks.push_back(task);
            expected[task] += task * 1000 + i;
        }
    }
    DeviceBuffers buffers;
    unsigned long long* sums = buffers.upload(std::vector<unsigned long long>(5, 0), "sums");
    const uint32_t count = static_cast<uint32_t>(values.size());
    uint64_t* partials = buffers.upload(std::vector<uint64_t>(treeStepShape(count).blocks, 0), "partials");
    launchTaskSums(buffers.upload(values, "values"), buffers.upload(tasks, "tasks"), count, sums, partials);
    EXPECT_EQ(testing::download(sums, 5), expected);
    const std::vector<uint64_t> blockSums = testing::download(partials, treeStepShape(count).blocks);
    EXPECT_EQ(std::accumulate(blockSums.begin(), blockSums.end(), uint64_t{0}),
              std::accumulate(expected.begin(), expected.end(), uint64_t{0}));
}

}  // namespace
}  // namespace varnhold
