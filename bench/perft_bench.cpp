// Perft speed: the host move generator's recursive count on one thread, and varnhold-perft's count (tree
// walked on the device, last ply counted by the default route) beside the lab's own count of that route on
// its default walk corpus, so that one run gives the perft's nodes/s against the route's signal/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "gpu/check.h"
#include "gpu/upload.h"
#include "kernels/launch_outputs.h"
#include "lab/options.h"
#include "perft/perft.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/movegen.h"
#include "registry/catalogue.h"
#include "registry/families.h"
#include "registry/family_runs.h"

namespace varnhold {
namespace {

constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* KIWIPETE = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

void hostPerft(benchmark::State& state, const char* fen, int depth) {
    const HexaBitBoardPosition board = hexaFromPosition(parseFen(fen));
    oldPerftTables();  // built outside the timing
    uint64_t leaves = 0;
    for (auto _ : state) {
        leaves = perft(board, depth);
        benchmark::DoNotOptimize(leaves);
    }
    state.counters["leaves"] = static_cast<double>(leaves);
    state.counters["leaves_per_s"] =
        benchmark::Counter(static_cast<double>(leaves), benchmark::Counter::kIsIterationInvariantRate);
}

// varnhold-perft's count with its defaults, the table of hashMegabytes MB aside.
void devicePerft(benchmark::State& state, const char* fen, uint32_t depth, uint64_t hashMegabytes) {
    loadDeviceTables();
    const Position root = requirePlayable(parseFen(fen));
    const Variant route = perftRoute(PERFT_DEFAULT_ROUTE);
    uint64_t leaves = 0;
    for (auto _ : state) {
        leaves = countPerft(root, depth, route, PERFT_DEFAULT_BATCH, hashMegabytes).total;
        benchmark::DoNotOptimize(leaves);
    }
    state.counters["nodes_per_s"] =
        benchmark::Counter(static_cast<double>(leaves), benchmark::Counter::kIsIterationInvariantRate);
}

// `varnhold --variant <default perft route> --corpus walk`: its launch of the default boards and iters,
// timed alone; signal_per_s is the lab's signal/s.
void labRouteCount(benchmark::State& state) {
    loadDeviceTables();
    Options options;
    options.corpus = "walk";
    const Corpus corpus = buildCorpus(corpusSettings(options), parseFen(options.fen));
    const Variant route = perftRoute(PERFT_DEFAULT_ROUTE);
    FamilyRuns runs;
    runs.pack(corpus, selectionOf({route}));
    DeviceBuffers buffers;
    RunContext context;
    context.firstPosition = corpus.positions.front();
    runs.upload(buffers, context.shared);
    const LaunchShape shape{gridBlocks(route.lanes, options.boards, options.iters, options.threads), options.threads,
                            options.boards, options.iters};
    const Launcher launcher = runs.runFor(route)->launcher(route.rep, route.mode, route.lanes, shape, context);
    LaunchBuffers outputs(options.boards);
    for (auto _ : state) {
        state.PauseTiming();  // as the lab, which times the launch alone
        outputs.clear("clear first", "clear partials");
        state.ResumeTiming();
        launcher(outputs.first(), outputs.partials());
        checkCuda(cudaDeviceSynchronize(), "count");
    }
    const uint64_t signal = outputs.signal();
    state.counters["signal_per_s"] =
        benchmark::Counter(static_cast<double>(signal), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(hostPerft, start_d5, START, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(hostPerft, kiwi_d4, KIWIPETE, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(labRouteCount)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(devicePerft, start_d6, START, 6, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(devicePerft, kiwi_d5, KIWIPETE, 5, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(devicePerft, start_d6_hash512, START, 6, 512)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnhold
