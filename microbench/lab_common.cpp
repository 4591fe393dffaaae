/*
 * Checks a queued launch, then reduces the per-sample cycle counts to per-repetition statistics
 * and prints them as table cells.
 */
#include "microbench/lab_common.h"

#include <algorithm>
#include <iomanip>

namespace varnhold {

void checkLaunch(const char* launchLabel, const char* syncLabel) {
    checkCuda(cudaGetLastError(), launchLabel);
    checkCuda(cudaDeviceSynchronize(), syncLabel);
}

CycleStats cycleStats(std::vector<uint64_t> cycles, uint32_t firstSignal, uint32_t reps) {
    CycleStats stats;
    // No samples or zero reps gives an all-zero row, which also guards the indexing and the
    // divisions below.
    if (cycles.empty() || reps == 0) return stats;
    // Sorts the by-value copy, so the caller's order stays intact. With 32 samples the positions
    // read are 0, 16, 30 and 31.
    std::sort(cycles.begin(), cycles.end());
    const uint32_t samples = static_cast<uint32_t>(cycles.size());
    const double scale = 1.0 / reps;
    stats.moves = firstSignal / reps;
    stats.min = static_cast<double>(cycles[0]) * scale;
    stats.median = static_cast<double>(cycles[samples / 2]) * scale;
    stats.p95 = static_cast<double>(cycles[std::min<uint64_t>(uint64_t{samples} * 95 / 100, samples - 1)]) * scale;
    stats.max = static_cast<double>(cycles[samples - 1]) * scale;
    return stats;
}

void writeStatColumns(std::ostream& out, const CycleStats& stats) {
    out << " | " << stats.moves << std::fixed << std::setprecision(1) << " | " << stats.min << " | " << stats.median
        << " | " << stats.p95 << " | " << stats.max << " | ";
}

}  // namespace varnhold
