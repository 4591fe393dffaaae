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

        uint32_t* deviceCounts = buffers.allocate<uint32_t>(n, "counts");
        launchChildCounts(side, deviceParents, n, deviceCounts);
        const testing::ChildSlots slots =
            testing::childSlots(testing::download(deviceCounts, n), deviceParents, side, buffers);
        const std::vector<uint32_t>& counts = slots.counts;
        const std::vector<uint32_t>& offsets = slots.offsets;
        const uint32_t children = slots.children;

        HexaBitBoardPosition* deviceChildren = buffers.allocate<HexaBitBoardPosition>(children, "children");
        launchHexaFrontier(slots.source(deviceParents), deviceChildren);
        checkCuda(cudaDeviceSynchronize(), "expand");
        const std::vector<HexaBitBoardPosition> made = testing::download(deviceChildren, children);
        const std::vector<uint32_t> madeParents = testing::download(slots.deviceParents, children);

        // Windows of the children, their codes written for the window alone, make the same boards: windows
        // begin and end inside a parent's children, and the last one is cut short.
        const uint32_t window = 1000;
        uint16_t* windowCodes = buffers.allocate<uint16_t>(window, "window codes");
        uint32_t* windowParents = buffers.allocate<uint32_t>(window, "window parents");
        for (uint32_t first = 0; first < children; first += window) {
            const uint32_t size = std::min(window, children - first);
            launchChildCodes(side, deviceParents, n, slots.deviceOffsets, first, size, windowCodes, windowParents);
            launchHexaFrontier({deviceParents, windowCodes, windowParents, size}, deviceChildren);
            const std::vector<HexaBitBoardPosition> part = testing::download(deviceChildren, size);
            const std::vector<uint32_t> partParents = testing::download(windowParents, size);
            for (uint32_t s = 0; s < size; ++s) {
                ASSERT_EQ(wordsOf(part[s]), wordsOf(made[first + s])) << "side " << side << " child " << first + s;
                ASSERT_EQ(partParents[s], madeParents[first + s]);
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
                ASSERT_EQ(madeParents[offsets[p] + i], p);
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
    DeviceBuffers buffers;
    HexaBitBoardPosition* out = buffers.allocate<HexaBitBoardPosition>(n, "out");
    launchHexaFrontier({buffers.upload(parents, "parents"), nullptr, nullptr, n}, out);
    const std::vector<HexaBitBoardPosition> copied = testing::download(out, n);
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), parents.begin()));
}

// Runs of one parent longer than a block, a parent of a single board, parents whose children cross from
// one window into the next, and windows whose counts come from the device scan: each parent gets the sum of
// its children over every window, and the window totals are the scan's and the partials' sums. Without
// parents each board adds to its own sum.
TEST_F(TreeExpand, ParentSumsAddEveryBoardToItsParentOverWindows) {
    std::vector<uint32_t> values, parents;
    std::vector<uint64_t> expected(5, 0);
    const std::array<uint32_t, 5> lengths = {300, 1, 700, 64, 9};
    for (uint32_t parent = 0; parent < lengths.size(); ++parent) {
        for (uint32_t i = 0; i < lengths[parent]; ++i) {
            values.push_back(parent * 1000 + i);
            parents.push_back(parent);
            expected[parent] += parent * 1000 + i;
        }
    }
    const uint64_t all = std::accumulate(expected.begin(), expected.end(), uint64_t{0});
    DeviceBuffers buffers;
    uint64_t* sums = buffers.upload(std::vector<uint64_t>(5, 0), "sums");
    uint64_t* totals = buffers.upload(std::vector<uint64_t>(2, 0), "totals");
    const uint32_t* deviceValues = buffers.upload(values, "values");
    const uint32_t* deviceParents = buffers.upload(parents, "parents");
    const uint64_t* partials = buffers.upload(std::vector<uint64_t>{all / 2, all - all / 2}, "partials");
    const uint32_t count = static_cast<uint32_t>(values.size());
    uint32_t* prefix = buffers.allocate<uint32_t>(count, "prefix");
    uint32_t* windowSum = buffers.allocate<uint32_t>(1, "window sum");
    uint64_t* scratch = buffers.allocate<uint64_t>(scanScratchCount(count), "scratch");
    const std::array<uint32_t, 3> windows = {250, 400, count - 650};  // cut inside tasks 0 and 2
    uint32_t first = 0;
    for (uint32_t window : windows) {
        launchExclusiveScan(deviceValues + first, prefix, window, scratch, windowSum);
        launchParentSums(deviceValues + first, prefix, deviceParents + first, window, sums);
        launchWindowTotals(partials, first == 0 ? 2 : 0, windowSum, totals);
        first += window;
    }
    EXPECT_EQ(testing::download(sums, 5), expected);
    EXPECT_EQ(testing::download(totals, 2), (std::vector<uint64_t>{all, all}));

    uint64_t* own = buffers.upload(std::vector<uint64_t>(count, 1), "own sums");
    launchParentSums(deviceValues, prefix, nullptr, count, own);
    const std::vector<uint64_t> owned = testing::download(own, count);
    for (uint32_t b = 0; b < count; ++b) ASSERT_EQ(owned[b], values[b] + 1u) << "board " << b;
}

// What a board's count stands for in the table tests: a value of its words alone, so that a board the
// walk holds twice has one value.
uint64_t valueOf(const HexaBitBoardPosition& b) {
    return (b.white ^ b.pawns * 3 ^ b.kings * 5) | 1;
}

// A level summed from the level below: each parent gets the sum of its children's values, and a parent
// without children keeps the value it had. Then the parents' values go into a table of four buckets, many
// boards a bucket, stored by every thread at once; a lookup then finds only what a board's own entry
// holds, under its own plies, and counts what it found.
TEST_F(TreeExpand, LevelSumsAndTheDeviceTableKeepEveryBoardsOwnCount) {
    const int side = 0;
    const std::vector<HexaBitBoardPosition> parents = reachable(side);
    const uint32_t n = static_cast<uint32_t>(parents.size());
    DeviceBuffers buffers;
    const HexaBitBoardPosition* deviceParents = buffers.upload(parents, "parents");
    uint32_t* deviceCounts = buffers.allocate<uint32_t>(n, "counts");
    launchChildCounts(side, deviceParents, n, deviceCounts);
    const testing::ChildSlots slots =
        testing::childSlots(testing::download(deviceCounts, n), deviceParents, side, buffers);
    std::vector<uint64_t> childValues(slots.children);
    std::iota(childValues.begin(), childValues.end(), uint64_t{1} << 40);
    uint64_t* values = buffers.upload(std::vector<uint64_t>(n, 5), "values");
    launchLevelSums(deviceParents, deviceCounts, slots.deviceOffsets, n, buffers.upload(childValues, "child values"),
                    values, {}, 3);
    const std::vector<uint64_t> summed = testing::download(values, n);
    for (uint32_t p = 0; p < n; ++p) {
        uint64_t sum = slots.counts[p] == 0 ? 5 : 0;
        for (uint32_t c = 0; c < slots.counts[p]; ++c) sum += childValues[slots.offsets[p] + c];
        ASSERT_EQ(summed[p], sum) << "parent " << p;
    }

    std::vector<uint64_t> own(n);
    std::transform(parents.begin(), parents.end(), own.begin(), valueOf);
    for (const uint64_t buckets : {uint64_t{4}, uint64_t{1} << 12}) {
        DeviceTableView table;
        table.entries = buffers.allocate<DeviceTableEntry>(buckets * DEVICE_TABLE_BUCKET_ENTRIES, "table");
        table.bucketMask = buckets - 1;
        table.hits = reinterpret_cast<unsigned long long*>(buffers.upload(std::vector<uint64_t>{0}, "hits"));
        checkCuda(cudaMemset(table.entries, 0, buckets * DEVICE_TABLE_BUCKET_ENTRIES * sizeof(DeviceTableEntry)),
                  "clear table");
        launchLevelSums(deviceParents, deviceCounts, slots.deviceOffsets, n, nullptr, buffers.upload(own, "own values"),
                        table, 3);
        uint64_t allHits = 0;
        for (const uint32_t plies : {3u, 2u}) {
            uint32_t* found = buffers.allocate<uint32_t>(n, "found counts");
            uint64_t* foundValues = buffers.allocate<uint64_t>(n, "found values");
            launchChildCounts(side, deviceParents, n, found, foundValues, table, plies);
            const std::vector<uint32_t> counts = testing::download(found, n);
            const std::vector<uint64_t> got = testing::download(foundValues, n);
            uint64_t hits = 0;
            for (uint32_t p = 0; p < n; ++p) {
                if (counts[p] != 0 || slots.counts[p] == 0) {
                    ASSERT_EQ(counts[p], slots.counts[p]) << "board " << p;
                    ASSERT_EQ(got[p], 0u) << "board " << p;
                    continue;
                }
                ASSERT_EQ(plies, 3u) << "board " << p << " found under other plies";
                ASSERT_EQ(got[p], own[p]) << "board " << p;
                ++hits;
            }
            allHits += hits;
            EXPECT_EQ(testing::download(reinterpret_cast<uint64_t*>(table.hits), 1)[0], allHits);
        }
        // Four buckets hold 16 of the boards; a table with room for them all keeps most of them.
        EXPECT_GE(allHits, buckets == 4 ? 1u : n / 2) << buckets << " buckets";
    }
}

}  // namespace
}  // namespace varnhold
