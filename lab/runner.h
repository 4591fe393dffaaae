#pragma once
// The benchmark runner: an untimed launch of a variant and --repeat timed ones, its result and metrics.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kernels/family.h"
#include "lab/options.h"
#include "registry/catalogue.h"

namespace varnhold {

// The measured result of one variant; the fields are the keys of the JSON report, in its order.
struct RunResult {
    std::string name;
    std::string rep;
    std::string mode;
    std::string scope;
    bool fullChessLegal = false;
    uint32_t lanes = 0;
    uint32_t bytesPerBoard = 0;
    double boardsPerGib = 0.0;
    uint32_t boards = 0;
    uint32_t iters = 0;
    uint32_t threads = 0;
    uint64_t workItems = 0;
    uint64_t signal = 0;
    uint32_t firstSignal = 0;
    float kernelMs = 0.0f;  // the median of the timed launches
    // With more than one timed launch (--repeat): their number, fastest, median and slowest.
    uint32_t repeat = 1;
    float kernelMsMin = 0.0f;
    float kernelMsMedian = 0.0f;
    float kernelMsMax = 0.0f;
    double boardsPerS = 0.0;
    double signalPerS = 0.0;
    double boardGibPerS = 0.0;
    double old48EquivBoardsPerS = 0.0;
};

// The result of a variant whose timed launch gave signal, firstSignal and kernelMs, with its metrics.
RunResult makeRunResult(const Options& options, const Variant& variant, uint64_t signal, uint32_t firstSignal,
                        float kernelMs);

// The console line of one result. Leaves left adjustment, fixed notation and 3 digits of precision
// set on out.
void writeResultLine(std::ostream& out, const RunResult& result);

// Allocates and clears the outputs, calls launcher for a warm-up and then --repeat times, each between two
// events on cleared outputs, reads the signal and board 0's value, prints the result line unless quiet, and returns the
// result. A failing runtime call raises its step's label and the runtime's text.
RunResult runVariant(const Options& options, const Variant& variant, const Launcher& launcher);

}  // namespace varnhold
