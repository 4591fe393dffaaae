// The device's exclusive scan against the standard library's, over sizes at and around its tile and run
// edges, in place and apart, for 32- and 64-bit values that wrap.

#include "kernels/scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gpu/check.h"
#include "gpu/upload.h"
#include "support/kernel_run.h"
#include "support/tree_run.h"

namespace varnhold {
namespace {

template <typename T>
void expectScan(const std::vector<T>& values, bool inPlace) {
    const uint32_t n = static_cast<uint32_t>(values.size());
    DeviceBuffers buffers;
    T* in = n == 0 ? buffers.allocate<T>(1, "values") : buffers.upload(values, "values");
    T* out = inPlace ? in : buffers.allocate<T>(n == 0 ? 1 : n, "out");
    uint64_t* scratch = buffers.allocate<uint64_t>(scanScratchCount(n), "scratch");
    T* total = buffers.upload(std::vector<T>{T(12345)}, "total");
    launchExclusiveScan(in, out, n, scratch, total);
    checkCuda(cudaGetLastError(), "scan");
    checkCuda(cudaDeviceSynchronize(), "scan");

    std::vector<T> expected(n);
    std::exclusive_scan(values.begin(), values.end(), expected.begin(), T(0));
    const T expectedTotal = std::accumulate(values.begin(), values.end(), T(0));
    const std::vector<T> got = testing::download(out, n);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(got[i], expected[i]) << "value " << i << " of " << n;
    EXPECT_EQ(testing::download(total, 1)[0], expectedTotal) << n << " values";
}

template <typename T>
std::vector<T> randomValues(uint32_t n, T bound, uint32_t seed) {
    std::mt19937_64 random(seed);
    std::vector<T> values(n);
    for (T& v : values) v = static_cast<T>(random() % bound);
    return values;
}

// Counts around one run, one tile, the most tiles at the shortest run and beyond, where each thread takes
// a longer run. The race check runs shorter ones: a race does not depend on how many tiles there are.
constexpr uint32_t TILE = SCAN_THREADS * SCAN_RUN;
constexpr uint32_t ALL_TILES = testing::sizedForRaceCheck(SCAN_TILES * TILE, 2 * TILE);
constexpr uint32_t LONG_RUNS = testing::sizedForRaceCheck(ALL_TILES + ALL_TILES / 5 + 11, 2 * TILE + 17);
const uint32_t COUNTS[] = {0,        1,    2,        SCAN_RUN - 1, SCAN_RUN,  SCAN_RUN + 1,
                           TILE - 1, TILE, TILE + 1, 3 * TILE + 5, ALL_TILES, ALL_TILES + 1,
                           LONG_RUNS};

TEST(ExclusiveScan, ChildCountsOfEveryLengthAgreeWithTheStandardScan) {
    for (uint32_t n : COUNTS) {
        SCOPED_TRACE(std::to_string(n) + " values");
        expectScan(randomValues<uint32_t>(n, 219, n), false);
        expectScan(randomValues<uint32_t>(n, 219, n + 1), true);
    }
}

TEST(ExclusiveScan, SumsWrapAsTheirTypeDoes) {
    for (uint32_t n : {17u, 4097u, 70001u}) {
        SCOPED_TRACE(std::to_string(n) + " values");
        expectScan(randomValues<uint32_t>(n, 0xFFFFFFFFu, n), false);
        expectScan(randomValues<uint64_t>(n, ~uint64_t{0}, n), true);
    }
}

// A count the device holds is read when the scan runs, over the tiles of its bound: the values past it are
// neither read nor written, and a count over the bound (a level that did not fit) reads as no values.
TEST(ExclusiveScan, LiveCountIsReadOnTheDevice) {
    const uint32_t bound = 12293;
    const std::vector<uint32_t> values = randomValues<uint32_t>(bound, 219, 7);
    for (uint32_t live : {0u, 1u, 4097u, bound, bound + 1}) {
        SCOPED_TRACE(std::to_string(live) + " live values");
        DeviceBuffers buffers;
        const uint32_t* in = buffers.upload(values, "values");
        uint32_t* out = buffers.upload(std::vector<uint32_t>(bound, 7), "out");
        const uint32_t* count = buffers.upload(std::vector<uint32_t>{live}, "count");
        uint64_t* scratch = buffers.allocate<uint64_t>(scanScratchCount(bound), "scratch");
        uint32_t* total = buffers.upload(std::vector<uint32_t>{12345}, "total");
        launchExclusiveScan(in, out, LiveCount(bound, count), scratch, total);
        checkCuda(cudaDeviceSynchronize(), "scan");

        const uint32_t n = live <= bound ? live : 0;
        std::vector<uint32_t> expected(bound, 7);
        std::exclusive_scan(values.begin(), values.begin() + n, expected.begin(), 0u);
        EXPECT_EQ(testing::download(out, bound), expected);
        EXPECT_EQ(testing::download(total, 1)[0], std::accumulate(values.begin(), values.begin() + n, 0u));
    }
}

}  // namespace
}  // namespace varnhold
