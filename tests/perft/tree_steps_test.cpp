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
#include "kernels/scan.h"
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
        const testing::ChildSlots slots =
            testing::childSlots(testing::download(deviceCounts, n), deviceParents, side, buffers);
        const std::vector<uint32_t>& counts = slots.counts;
        const std::vector<uint32_t>& offsets = slots.offsets;
        const uint32_t children = slots.children;

        HexaBitBoardPosition* deviceChildren = buffers.allocate<HexaBitBoardPosition>(children, "children");
        uint32_t* deviceChildTasks = buffers.allocate<uint32_t>(children, "child tasks");
        launchHexaFrontier(slots.source(deviceParents, deviceTasks, deviceChildTasks), deviceChildren);
        checkCuda(cudaDeviceSynchronize(), "expand");
        const std::vector<HexaBitBoardPosition> made = testing::download(deviceChildren, children);
        const std::vector<uint32_t> madeTasks = testing::download(deviceChildTasks, children);

        // Windows of the children, their codes written for the window alone, make the same boards: windows
        // begin and end inside a parent's children, and the last one is cut short.
        const uint32_t window = 1000;
        uint16_t* windowCodes = buffers.allocate<uint16_t>(window, "window codes");
        uint32_t* windowParents = buffers.allocate<uint32_t>(window, "window parents");
        for (uint32_t first = 0; first < children; first += window) {
            const uint32_t size = std::min(window, children - first);
            launchChildCodes(side, deviceParents, n, slots.deviceOffsets, first, size, windowCodes, windowParents);
            launchHexaFrontier({deviceParents, deviceTasks, deviceChildTasks, windowCodes, windowParents, size},
                               deviceChildren);
            const std::vector<HexaBitBoardPosition> part = testing::download(deviceChildren, size);
            const std::vector<uint32_t> partTasks = testing::download(deviceChildTasks, size);
            for (uint32_t s = 0; s < size; ++s) {
                ASSERT_EQ(wordsOf(part[s]), wordsOf(made[first + s])) << "side " << side << " child " << first + s;
                ASSERT_EQ(partTasks[s], madeTasks[first + s]);
            }
        }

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

TEST_F(TreeExpand, WithoutCodesTheParentsAreWrittenAsTheyAre) {
    const std::vector<HexaBitBoardPosition> parents = reachable(1);
    const uint32_t n = 100;
    const std::vector<uint32_t> tasks(n, 7);
    DeviceBuffers buffers;
    HexaBitBoardPosition* out = buffers.allocate<HexaBitBoardPosition>(n, "out");
    uint32_t* outTasks = buffers.allocate<uint32_t>(n, "out tasks");
    launchHexaFrontier(
        {buffers.upload(parents, "parents"), buffers.upload(tasks, "tasks"), outTasks, nullptr, nullptr, n}, out);
    const std::vector<HexaBitBoardPosition> copied = testing::download(out, n);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), parents.begin()));
    EXPECT_EQ(testing::download(outTasks, n), tasks);
}

// Runs of one task longer than a block, a task of a single board, tasks that cross from one window into
// the next, and windows whose counts come from the device scan: each task gets the sum of its boards over
// every window, and the window totals are the scan's and the partials' sums.
TEST_F(TreeExpand, TaskSumsAddEveryBoardToItsTaskOverWindows) {
    std::vector<uint32_t> values, tasks;
    std::vector<uint64_t> expected(5, 0);
    const std::array<uint32_t, 5> lengths = {300, 1, 700, 64, 9};
    for (uint32_t task = 0; task < lengths.size(); ++task) {
        for (uint32_t i = 0; i < lengths[task]; ++i) {
            values.push_back(task * 1000 + i);
            tasks.push_back(task);
            expected[task] += task * 1000 + i;
        }
    }
    const uint64_t all = std::accumulate(expected.begin(), expected.end(), uint64_t{0});
    DeviceBuffers buffers;
    uint64_t* sums = buffers.upload(std::vector<uint64_t>(5, 0), "sums");
    uint64_t* totals = buffers.upload(std::vector<uint64_t>(2, 0), "totals");
    const uint32_t* deviceValues = buffers.upload(values, "values");
    const uint32_t* deviceTasks = buffers.upload(tasks, "tasks");
    const uint64_t* partials = buffers.upload(std::vector<uint64_t>{all / 2, all - all / 2}, "partials");
    const uint32_t count = static_cast<uint32_t>(values.size());
    uint32_t* prefix = buffers.allocate<uint32_t>(count, "prefix");
    uint32_t* windowSum = buffers.allocate<uint32_t>(1, "window sum");
    uint64_t* scratch = buffers.allocate<uint64_t>(scanScratchCount(count), "scratch");
    const std::array<uint32_t, 3> windows = {250, 400, count - 650};  // cut inside tasks 0 and 2
    uint32_t first = 0;
    for (uint32_t window : windows) {
        launchExclusiveScan(deviceValues + first, prefix, window, scratch, windowSum);
        launchTaskSums(deviceValues + first, prefix, deviceTasks + first, window, sums);
        launchWindowTotals(partials, first == 0 ? 2 : 0, windowSum, totals);
        first += window;
    }
    EXPECT_EQ(testing::download(sums, 5), expected);
    EXPECT_EQ(testing::download(totals, 2), (std::vector<uint64_t>{all, all}));
}

}  // namespace
}  // namespace varnhold
