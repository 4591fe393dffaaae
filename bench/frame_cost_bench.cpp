// What the kernel frame and the host backend cost around the counting itself: the default nsym legal
// launch (one board per thread, blocks of 256, the walk corpus, 8 passes) against the same counting
// route called as a plain function over the same boards and passes. Both report boards per second;
// their ratio is the backend's overhead per board. Run pinned to one CPU (taskset -c 0) so that the
// launch has one worker.
#include <benchmark/benchmark.h>

#include <vector>

#include "encodings/geometry_tables.h"
#include "gpu/runtime.h"
#include "gpu/upload.h"
#include "kernels/launch_limits.h"
#include "lab/options.h"
#include "nsym/nsym_count.cuh"
#include "nsym/nsym_encoding.h"
#include "nsym/nsym_kernels.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "registry/family_runs.h"

namespace varnhold {
namespace {

constexpr uint32_t kIters = 8;
constexpr uint32_t kThreads = 256;

struct WalkCorpus {
    NsymHostPlanes planes;
    int side = 0;

    WalkCorpus() {
        loadDeviceTables();
        Options options;
        options.corpus = "walk";
        const Corpus corpus = buildCorpus(corpusSettings(options), parseFen(options.fen));
        planes = packNsymCorpus(corpus.positions);
        side = planes.stm.empty() ? 0 : planes.stm[0];
    }
};

const WalkCorpus& walkCorpus() {
    static const WalkCorpus corpus;
    return corpus;
}

void boardsPerSecond(benchmark::State& state, uint64_t boardsPerIteration, uint64_t signal) {
    state.counters["boards_per_s"] =
        benchmark::Counter(static_cast<double>(boardsPerIteration), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["signal"] = static_cast<double>(signal);
}

void nsymLegalLaunch(benchmark::State& state) {
    const WalkCorpus& w = walkCorpus();
    const uint32_t boards = static_cast<uint32_t>(w.planes.size());
    DeviceBuffers buffers;
    const NibbleSymbolSoaDevice view = uploadNsym(w.planes, "", buffers);
    uint32_t* first = buffers.upload(std::vector<uint32_t>(boards), "first");
    uint64_t* partials = buffers.upload(std::vector<uint64_t>(PARTIAL_SLOTS), "partials");
    const uint64_t items = uint64_t{boards} * kIters;
    const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>((items + kThreads - 1) / kThreads, MAX_BLOCKS));
    const LaunchShape shape{blocks, kThreads, boards, kIters};
    for (auto _ : state) {
        launchNsymVariant(ModeLegal, w.side, false, view, shape, first, partials);
        checkCuda(cudaDeviceSynchronize(), "nsym legal launch");
    }
    std::vector<uint64_t> sums(blocks);
    checkCuda(cudaMemcpy(sums.data(), partials, blocks * sizeof(uint64_t), cudaMemcpyDeviceToHost), "copy partials");
    uint64_t signal = 0;
    for (uint64_t s : sums) signal += s;
    boardsPerSecond(state, items, signal);
}

void nsymLegalPlain(benchmark::State& state) {
    const WalkCorpus& w = walkCorpus();
    const size_t boards = w.planes.size();
    uint64_t signal = 0;
    for (auto _ : state) {
        signal = 0;
        for (uint32_t pass = 0; pass < kIters; ++pass) {
            for (size_t b = 0; b < boards; ++b) {
                const NsymPlanes planes{w.planes.bit0[b], w.planes.bit1[b], w.planes.bit2[b], w.planes.bit3[b]};
                signal += w.planes.stm[b] != 0 ? nsymTargetedCount<1>(planes) : nsymTargetedCount<0>(planes);
            }
        }
        benchmark::DoNotOptimize(signal);
    }
    boardsPerSecond(state, uint64_t{boards} * kIters, signal);
}

BENCHMARK(nsymLegalLaunch)->Unit(benchmark::kMillisecond);
BENCHMARK(nsymLegalPlain)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnhold
