// The device steps of the perft tool's tree walk: child counts and children against the host generator on
// the reachable positions, parents copied as they are, and counts summed per task.

#include "perft/tree_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <utility>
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

// Every parent's children, and then those of every parent but each third one, whose count is 0 (as a board
// the table gives is): such a parent writes no child, and the others' children stay their own.
TEST_F(TreeExpand, ChildrenAreTheHostGeneratorsBoardByBoard) {
    for (const auto& [side, skipped] : {std::pair{0, false}, std::pair{1, false}, std::pair{1, true}}) {
        const std::vector<HexaBitBoardPosition> parents = reachable(side);
        ASSERT_GT(parents.size(), 1000u) << "missing test data";
        const uint32_t n = static_cast<uint32_t>(parents.size());
        DeviceBuffers buffers;
        const HexaBitBoardPosition* deviceParents = buffers.upload(parents, "parents");

        uint32_t* deviceCounts = buffers.allocate<uint32_t>(n, "counts");
        launchChildCounts(side, deviceParents, n, deviceCounts);
        std::vector<uint32_t> walked = testing::download(deviceCounts, n);
        for (uint32_t p = 0; skipped && p < n; p += 3) walked[p] = 0;
        const testing::ChildSlots slots = testing::childSlots(walked, deviceParents, side, buffers);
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
            launchChildCodes(side, deviceParents, n, slots.deviceCounts, slots.deviceOffsets, first, size, windowCodes,
                             windowParents);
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
            const uint32_t count = skipped && p % 3 == 0 ? 0 : generateLegalMoves(parents[p], list);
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

// A level summed from the level below: each parent gets the sum of its children's values, a child with a
// link the value of the child it links to, and a parent without children keeps the value it had.
TEST_F(TreeExpand, LevelSumsAddEachParentsChildrenFollowingTheirLinks) {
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
    std::vector<uint32_t> links(slots.children, DEVICE_TABLE_NO_LINK);
    for (uint32_t c = 1; c < slots.children; c += 3) links[c] = c / 2;  // any child of the level
    const uint64_t* deviceChildValues = buffers.upload(childValues, "child values");
    for (const bool linked : {false, true}) {
        uint64_t* values = buffers.upload(std::vector<uint64_t>(n, 5), "values");
        launchLevelSums(deviceParents, deviceCounts, slots.deviceOffsets, n, deviceChildValues,
                        linked ? buffers.upload(links, "links") : nullptr, values, {}, 3);
        const std::vector<uint64_t> summed = testing::download(values, n);
        for (uint32_t p = 0; p < n; ++p) {
            uint64_t sum = slots.counts[p] == 0 ? 5 : 0;
            for (uint32_t c = slots.offsets[p]; c < slots.offsets[p] + slots.counts[p]; ++c) {
                sum += childValues[linked && links[c] != DEVICE_TABLE_NO_LINK ? links[c] : c];
            }
            ASSERT_EQ(summed[p], sum) << "parent " << p << (linked ? " with links" : "");
        }
    }
}

// The reachable boards, each twice, looked up in one walk, stored, and looked up by a second walk, in a
// table of four buckets (many boards a bucket, written by every thread at once) and in one with room for
// all. A board the first walk meets again links to a copy that is walked; the second walk finds counts,
// each the board's own under its own plies, and links nothing to the first walk's boards.
TEST_F(TreeExpand, TheDeviceTableGivesEachBoardItsOwnCountOrACopyWalkedInTheSameWalk) {
    const int side = 1;
    std::vector<HexaBitBoardPosition> boards = reachable(side);
    const uint32_t distinct = static_cast<uint32_t>(boards.size());
    boards.insert(boards.end(), boards.begin(), boards.end());
    const uint32_t n = static_cast<uint32_t>(boards.size());
    std::vector<uint64_t> own(n);
    std::transform(boards.begin(), boards.end(), own.begin(), valueOf);
    const std::vector<uint32_t> moves = testing::hostChildCounts(boards);
    DeviceBuffers buffers;
    const HexaBitBoardPosition* deviceBoards = buffers.upload(boards, "boards");
    uint32_t* counts = buffers.allocate<uint32_t>(n, "counts");
    uint64_t* values = buffers.allocate<uint64_t>(n, "values");
    uint32_t* links = buffers.allocate<uint32_t>(n, "links");
    for (const uint64_t buckets : {uint64_t{4}, uint64_t{1} << 12}) {
        const std::string what = std::to_string(buckets) + " buckets";
        DeviceTableView table;
        table.entries = buffers.allocate<DeviceTableEntry>(buckets * DEVICE_TABLE_BUCKET_ENTRIES, "table");
        table.bucketMask = buckets - 1;
        table.hits = reinterpret_cast<unsigned long long*>(buffers.upload(std::vector<uint64_t>{0}, "hits"));
        checkCuda(cudaMemset(table.entries, 0, buckets * DEVICE_TABLE_BUCKET_ENTRIES * sizeof(DeviceTableEntry)),
                  "clear table");
        uint64_t hits = 0;
        for (const uint32_t walk : {1u, 2u}) {
            table.walk = walk;
            launchChildCounts(side, deviceBoards, n, counts, values, links, table, 3);
            const std::vector<uint32_t> gotCounts = testing::download(counts, n);
            const std::vector<uint64_t> gotValues = testing::download(values, n);
            const std::vector<uint32_t> gotLinks = testing::download(links, n);
            uint64_t found = 0, linked = 0;
            for (uint32_t b = 0; b < n; ++b) {
                const std::string where = what + ", walk " + std::to_string(walk) + ", board " + std::to_string(b);
                if (gotLinks[b] != DEVICE_TABLE_NO_LINK) {
                    ++linked;
                    ASSERT_LT(gotLinks[b], n) << where;
                    ASSERT_TRUE(boards[gotLinks[b]] == boards[b]) << where;
                    ASSERT_EQ(gotLinks[gotLinks[b]], DEVICE_TABLE_NO_LINK) << where << ": links to a board not walked";
                    ASSERT_EQ(gotCounts[b], 0u) << where;
                } else if (gotCounts[b] == 0 && moves[b] != 0) {
                    ++found;
                    ASSERT_EQ(walk, 2u) << where << ": found before anything was stored";
                    ASSERT_EQ(gotValues[b], own[b]) << where;
                } else {
                    ASSERT_EQ(gotCounts[b], moves[b]) << where;
                    ASSERT_EQ(gotValues[b], 0u) << where;
                }
            }
            hits += found + linked;
            EXPECT_EQ(testing::download(reinterpret_cast<uint64_t*>(table.hits), 1)[0], hits) << what;
            if (walk == 1) {
                // Room for every board: each one met a second time takes its first copy's count.
                if (buckets > 4) {
                    EXPECT_GE(linked, distinct / 2) << what;
                }
                // Each walked board's count goes in under 3 plies; none is found under 2 (by a walk of its
                // own, where copies link again).
                launchLevelSums(deviceBoards, counts, nullptr, n, nullptr, nullptr, buffers.upload(own, "own values"),
                                table, 3);
                table.walk = 7;
                launchChildCounts(side, deviceBoards, n, counts, values, links, table, 2);
                const std::vector<uint32_t> otherCounts = testing::download(counts, n);
                const std::vector<uint32_t> otherLinks = testing::download(links, n);
                for (uint32_t b = 0; b < n; ++b) {
                    if (otherLinks[b] == DEVICE_TABLE_NO_LINK) {
                        ASSERT_EQ(otherCounts[b], moves[b]) << what << " " << b;
                    }
                }
                hits = testing::download(reinterpret_cast<uint64_t*>(table.hits), 1)[0];
            } else if (buckets > 4) {
                EXPECT_GE(found, distinct / 2) << what;
            }
        }
    }
}

}  // namespace
}  // namespace varnhold
