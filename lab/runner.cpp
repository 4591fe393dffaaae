/*
 * Times one kernel variant on the GPU and turns the raw milliseconds into a result record. A
 * warm-up launch comes first, then the timed launches run one after another between two events,
 * and the median time and the signal of the last launch go to makeRunResult, which derives the
 * rates. Buffers and events belong to local objects, so a failing check unwinds them; the normal
 * path releases them explicitly so that a failing free is reported too.
 */
#include "lab/runner.h"

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <limits>
#include <vector>

#include "gpu/check.h"
#include "gpu/runtime.h"
#include "kernels/launch_outputs.h"

namespace varnhold {
namespace {

constexpr double BYTES_PER_GIB = 1073741824.0;
constexpr double GIB_PER_BYTE = 9.313225746154785e-10;
// Size of the old exact-perft board record, the yardstick of the old48 metric.
constexpr double OLD_RECORD_BYTES = 48.0;

// The timing events of one run: destroyed under their labels by release(), or without checks once the
// device is idle when a step fails.
class RunEvents {
  public:
    // Non-null means created and not yet destroyed; the destructor and release() both rely on
    // this.
    cudaEvent_t start = nullptr;
    cudaEvent_t stop = nullptr;

    RunEvents() = default;
    RunEvents(const RunEvents&) = delete;
    RunEvents& operator=(const RunEvents&) = delete;

    ~RunEvents() {
        if (start == nullptr && stop == nullptr) return;
        // Recorded work may still be running when a step has thrown, so the device is drained
        // before the events go.
        cudaDeviceSynchronize();
        if (start != nullptr) cudaEventDestroy(start);
        if (stop != nullptr) cudaEventDestroy(stop);
    }

    void release() {
        checkCuda(cudaEventDestroy(start), "destroy start event");
        // Nulled once the checked destroy has passed, so the destructor does not destroy the event
        // a second time.
        start = nullptr;
        checkCuda(cudaEventDestroy(stop), "destroy stop event");
        stop = nullptr;
    }
};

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
    // Widened before multiplying: 65536 boards times 65536 iterations would wrap to 0 in 32 bits.
    r.workItems = static_cast<uint64_t>(options.boards) * options.iters;
    r.signal = signal;
    r.firstSignal = firstSignal;
    r.kernelMs = kernelMs;
    const double seconds = static_cast<double>(kernelMs) / 1000.0;
    // A zero time leaves both rates at their default 0 instead of dividing by it, and the two
    // metrics below then come out as 0 as well.
    if (seconds > 0.0) {
        r.boardsPerS = static_cast<double>(r.workItems) / seconds;
        r.signalPerS = static_cast<double>(signal) / seconds;
    }
    // Example: 524288 work items in 2 ms give 262144000 boards/s; at 24 bytes per board that is
    // about 5.859 GiB/s, and 48 / 24 doubles the old48 rate to 524288000.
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
    LaunchBuffers outputs(options.boards);
    // Declared after outputs, so on an error it is destroyed first, and once an event exists its
    // wait finishes before the buffers go.
    RunEvents events;

    launcher(outputs.first(), outputs.partials());
    checkCuda(cudaGetLastError(), "warmup launch");
    checkCuda(cudaDeviceSynchronize(), "warmup sync");

    // Each timed launch starts from cleared outputs, as routes that add into `first` need; the clearing is
    // outside the timed span.
    std::vector<float> times;
    // Needs repeat of at least 1: the median, front() and back() below read from times.
    for (uint32_t k = 0; k < options.repeat; ++k) {
        outputs.clear("clear timed first", "clear timed partials");
        if (k == 0) {
            checkCuda(cudaEventCreate(&events.start), "create start event");
            checkCuda(cudaEventCreate(&events.stop), "create stop event");
        }

        checkCuda(cudaEventRecord(events.start, 0), "record start");
        launcher(outputs.first(), outputs.partials());
        checkCuda(cudaGetLastError(), "timed launch");
        checkCuda(cudaEventRecord(events.stop, 0), "record stop");
        // The elapsed time can only be read once the stop event has completed.
        checkCuda(cudaEventSynchronize(events.stop), "sync stop");

        float ms = 0.0f;
        checkCuda(cudaEventElapsedTime(&ms, events.start, events.stop), "elapsed");
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    const size_t middle = times.size() / 2;
    // An odd count takes the middle value, {1, 3, 4} giving 3; an even count averages the middle
    // two, {1, 2, 4, 8} giving 3.
    const float kernelMs = times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2.0f;

    // The clearing before each launch means this is the signal of the last timed launch alone, not
    // a sum over the repeats.
    const uint64_t signal = outputs.signal();
    const uint32_t firstSignal = outputs.firstValues(1)[0];

    events.release();
    outputs.release();

    RunResult result = makeRunResult(options, variant, signal, firstSignal, kernelMs);
    result.repeat = options.repeat;
    result.kernelMsMin = times.front();
    result.kernelMsMedian = kernelMs;
    result.kernelMsMax = times.back();
    if (!options.quiet) writeResultLine(std::cout, result);
    return result;
}

}  // namespace varnhold
