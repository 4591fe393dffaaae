#include "lab/runner.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <limits>
#include <vector>

#include "gpu/check.h"
#include "gpu/runtime.h"
#include "kernels/launch_limits.h"

namespace varnhold {
namespace {

constexpr double BYTES_PER_GIB = 1073741824.0;
constexpr double GIB_PER_BYTE = 9.313225746154785e-10;
// Size of the old exact-perft board record, the yardstick of the old48 metric.
constexpr double OLD_RECORD_BYTES = 48.0;
constexpr size_t PARTIAL_BYTES = static_cast<size_t>(PARTIAL_SLOTS) * sizeof(uint64_t);

// The device buffers and events of one run. The normal path releases each under its label; when a
// step fails, whatever is still held is released without checks before the error leaves the runner,
// after the device finished whatever the launcher queued.
class RunResources {
  public:
    uint32_t* first = nullptr;
    uint64_t* partials = nullptr;
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;

    RunResources() = default;
    RunResources(const RunResources&) = delete;
    RunResources& operator=(const RunResources&) = delete;

    ~RunResources() {
        if (start == nullptr && stop == nullptr && first == nullptr && partials == nullptr) return;
        cudaDeviceSynchronize();
        if (start != nullptr) cudaEventDestroy(start);
        if (stop != nullptr) cudaEventDestroy(stop);
        if (first != nullptr) cudaFree(first);
        if (partials != nullptr) cudaFree(partials);
    }

    void release() {
        checkCuda(cudaEventDestroy(start), "destroy start event");
        start = nullptr;
        checkCuda(cudaEventDestroy(stop), "destroy stop event");
        stop = nullptr;
        checkCuda(cudaFree(first), "free first");
        first = nullptr;
        checkCuda(cudaFree(partials), "free partials");
        partials = nullptr;
    }
};

// Allocates first (one u32 per board) and partials and clears both.
void allocateOutputs(RunResources& run, uint32_t boards) {
    const size_t firstBytes = static_cast<size_t>(boards) * sizeof(uint32_t);
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&run.first), firstBytes), "alloc first");
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&run.partials), PARTIAL_BYTES), "alloc partials");
    checkCuda(cudaMemset(run.first, 0, firstBytes), "clear first");
    checkCuda(cudaMemset(run.partials, 0, PARTIAL_BYTES), "clear partials");
}

// The sum of every partial slot, modulo 2^64.
uint64_t readSignal(const RunResources& run) {
    std::vector<uint64_t> partials(PARTIAL_SLOTS, 0);
    checkCuda(cudaMemcpy(partials.data(), run.partials, PARTIAL_BYTES, cudaMemcpyDeviceToHost), "copy partials");
    uint64_t signal = 0;
    for (uint64_t partial : partials) signal += partial;
    return signal;
}

}  // namespace

RunResult makeRunResult(const Options& options, const Variant& variant, uint64_t signal, uint32_t firstSignal,
                        float kernelMs) {
    RunResult r;
    r.name = variant.name;
    r.rep = repName(variant.rep);
    r.mode = modeName(variant.mode);
    r.scope = scopeText(variant);
    r.fullChessLegal = isFullChessLegal(variant);
    r.lanes = variant.lanes;
    r.bytesPerBoard = bytesPerBoard(variant.rep);
    r.boardsPerGib = BYTES_PER_GIB / r.bytesPerBoard;
    r.boards = options.boards;
    r.iters = options.iters;
    r.threads = options.threads;
    r.workItems = static_cast<uint64_t>(options.boards) * options.iters;
    r.signal = signal;
    r.firstSignal = firstSignal;
    r.kernelMs = kernelMs;
    const double seconds = static_cast<double>(kernelMs) / 1000.0;
    if (seconds > 0.0) {
        r.boardsPerS = static_cast<double>(r.workItems) / seconds;
        r.signalPerS = static_cast<double>(signal) / seconds;
    }
    r.boardGibPerS = r.boardsPerS * r.bytesPerBoard * GIB_PER_BYTE;
    r.old48EquivBoardsPerS = (OLD_RECORD_BYTES / r.bytesPerBoard) * r.boardsPerS;
    return r;
}

void writeResultLine(std::ostream& out, const RunResult& result) {
    out << std::left << std::fixed << std::setprecision(3);
    out << std::setw(18) << result.name << " scope=" << result.scope << " bytes=" << std::setw(3)
        << result.bytesPerBoard << " kernel_ms=" << result.kernelMs << " boards/s=" << result.boardsPerS
        << " old48eq/s=" << result.old48EquivBoardsPerS << " signal/s=" << result.signalPerS
        << " first=" << result.firstSignal << "\n";
}

RunResult runVariant(const Options& options, const Variant& variant, const Launcher& launcher) {
    const size_t firstBytes = static_cast<size_t>(options.boards) * sizeof(uint32_t);
    RunResources run;
    allocateOutputs(run, options.boards);

    launcher(run.first, run.partials);
    checkCuda(cudaGetLastError(), "warmup launch");
    checkCuda(cudaDeviceSynchronize(), "warmup sync");

    // Each timed launch starts from cleared outputs, as routes that add into `first` need; the clearing is
    // outside the timed span.
    std::vector<float> times;
    for (uint32_t k = 0; k < options.repeat; ++k) {
        checkCuda(cudaMemset(run.first, 0, firstBytes), "clear timed first");
        checkCuda(cudaMemset(run.partials, 0, PARTIAL_BYTES), "clear timed partials");
        if (k == 0) {
            checkCuda(cudaEventCreate(&run.start), "create start event");
            checkCuda(cudaEventCreate(&run.stop), "create stop event");
        }

        checkCuda(cudaEventRecord(run.start, 0), "record start");
        launcher(run.first, run.partials);
        checkCuda(cudaGetLastError(), "timed launch");
        checkCuda(cudaEventRecord(run.stop, 0), "record stop");
        checkCuda(cudaEventSynchronize(run.stop), "sync stop");

        float ms = 0.0f;
        checkCuda(cudaEventElapsedTime(&ms, run.start, run.stop), "elapsed");
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    const size_t middle = times.size() / 2;
    const float kernelMs = times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2.0f;

    const uint64_t signal = readSignal(run);
    uint32_t firstSignal = 0;
    checkCuda(cudaMemcpy(&firstSignal, run.first, sizeof firstSignal, cudaMemcpyDeviceToHost), "copy first");

    run.release();

    RunResult result = makeRunResult(options, variant, signal, firstSignal, kernelMs);
    result.repeat = options.repeat;
    result.kernelMsMin = times.front();
    result.kernelMsMedian = kernelMs;
    result.kernelMsMax = times.back();
    if (!options.quiet) writeResultLine(std::cout, result);
    return result;
}

LaunchOutputs launchOnce(uint32_t boards, const Launcher& launcher) {
    RunResources run;
    allocateOutputs(run, boards);
    launcher(run.first, run.partials);
    checkCuda(cudaGetLastError(), "launch");
    checkCuda(cudaDeviceSynchronize(), "sync");
    LaunchOutputs out;
    out.signal = readSignal(run);
    out.first.resize(boards);
    if (boards > 0) {
        checkCuda(cudaMemcpy(out.first.data(), run.first, out.first.size() * sizeof(uint32_t), cudaMemcpyDeviceToHost),
                  "copy first");
    }
    checkCuda(cudaFree(run.first), "free first");
    run.first = nullptr;
    checkCuda(cudaFree(run.partials), "free partials");
    run.partials = nullptr;
    return out;
}

}  // namespace varnhold
