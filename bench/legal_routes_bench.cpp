// Per-board cost of the legal counting routes, called as plain functions (the host backend compiles the
// device code as C++), against the host move generator, on the default walk corpus. Without the kernel
// frame around them these figures compare the routes themselves.
#include <benchmark/benchmark.h>

#include <vector>

#include "encodings/geometry_tables.h"
#include "lab/options.h"
#include "nsym/nsym_count.cuh"
#include "nsym/nsym_encoding.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/hexa_count.cuh"
#include "registry/family_runs.h"

namespace varnhold {
namespace {

struct WalkBoards {
    Corpus corpus;
    std::vector<NsymPlanes> planes;

    WalkBoards() {
        loadDeviceTables();
        Options options;
        options.corpus = "walk";
        corpus = buildCorpus(corpusSettings(options), parseFen(options.fen));
        const NsymHostPlanes host = packNsymCorpus(corpus.positions);
        for (size_t i = 0; i < host.size(); ++i)
            planes.push_back({host.bit0[i], host.bit1[i], host.bit2[i], host.bit3[i]});
    }
};

const WalkBoards& walkBoards() {
    static const WalkBoards boards;
    return boards;
}

// Runs count(board index) over the corpus; reports boards per second and checks the total.
template <typename Count>
void overCorpus(benchmark::State& state, Count count) {
    const WalkBoards& w = walkBoards();
    const size_t n = w.planes.size();
    uint64_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t i = 0; i < n; ++i) total += count(w, i);
        benchmark::DoNotOptimize(total);
    }
    state.counters["moves"] = static_cast<double>(total);
    state.counters["boards_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

void hostGenerator(benchmark::State& state) {
    MoveList list;
    overCorpus(state, [&](const WalkBoards& w, size_t i) { return generateLegalMoves(w.corpus.hexaBoards[i], list); });
}
void nsymTargeted(benchmark::State& state) {
    overCorpus(state, [](const WalkBoards& w, size_t i) { return nsymTargetedCount<0>(w.planes[i]); });
}
void nsymHybrid(benchmark::State& state) {
    overCorpus(state, [](const WalkBoards& w, size_t i) { return nsymHybridCount<0>(w.planes[i]); });
}
void nsymMakeAndTest(benchmark::State& state) {
    overCorpus(state, [](const WalkBoards& w, size_t i) { return nsymMakeAndTestCount<0>(w.planes[i]); });
}
void nsymDecodedOldCount(benchmark::State& state) {
    overCorpus(state, [](const WalkBoards& w, size_t i) {
        return oldExactCount<0, false>(hexaFromNsym(decodeNsym<true>(w.planes[i], 0), 0), nullptr);
    });
}
void oldFixed(benchmark::State& state) {
    overCorpus(state,
               [](const WalkBoards& w, size_t i) { return oldExactCount<0, false>(w.corpus.hexaBoards[i], nullptr); });
}
void oldFixedGenerating(benchmark::State& state) {
    uint16_t moves[MAX_LEGAL_MOVES];
    overCorpus(state,
               [&](const WalkBoards& w, size_t i) { return oldExactCount<0, true>(w.corpus.hexaBoards[i], moves); });
}
void oldTarget(benchmark::State& state) {
    overCorpus(state, [](const WalkBoards& w, size_t i) { return oldTargetCount<0>(w.corpus.hexaBoards[i]); });
}
void oldHybrid(benchmark::State& state) {
    overCorpus(state, [](const WalkBoards& w, size_t i) { return oldHybridCount<0>(w.corpus.hexaBoards[i]); });
}

BENCHMARK(hostGenerator)->Unit(benchmark::kMillisecond);
BENCHMARK(nsymTargeted)->Unit(benchmark::kMillisecond);
BENCHMARK(nsymHybrid)->Unit(benchmark::kMillisecond);
BENCHMARK(nsymMakeAndTest)->Unit(benchmark::kMillisecond);
BENCHMARK(nsymDecodedOldCount)->Unit(benchmark::kMillisecond);
BENCHMARK(oldFixed)->Unit(benchmark::kMillisecond);
BENCHMARK(oldFixedGenerating)->Unit(benchmark::kMillisecond);
BENCHMARK(oldTarget)->Unit(benchmark::kMillisecond);
BENCHMARK(oldHybrid)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnhold
