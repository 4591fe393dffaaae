// Perft speed: the host move generator's recursive count on one thread, and varnhold-perft's count (tree
// walked on the device, last ply counted by the default route) beside the lab's own count of that route on
// its default walk corpus, so that one run gives the perft's nodes/s against the route's signal/s.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "registry/catalogue.h"
#include "registry/families.h"
#include "lab/options.h"
#include "perft/perft.h"
#include "lab/runner.h"
#include "encodings/geometry_tables.h"
#include "gpu/upload.h"
#include "kernels/launch_limits.h"
#include "positions/chess_tables.h"
#include "positions/corpus.h"
#include "positions/fen.h"
#include "positions/movegen.h"

namespace varnhold {
namespace {

constexpr const char* START = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr const char* KIWIPETE = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

void loadTables() {
    loadGeometryTables();
    InitOldPerftTables();
}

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
    loadTables();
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
    loadTables();
    Options options;
    options.corpus = "walk";
    const Corpus corpus = buildCorpus(corpusSettings(options), parseFen(options.fen));
    const Variant route = perftRoute(PERFT_DEFAULT_ROUTE);
    const std::unique_ptr<FamilyRun> run = familyOf(route.rep)->start();
    run->pack(corpus, selectionOf({route}));
    DeviceBuffers buffers;
    RunContext context;
    context.firstPosition = corpus.positions.front();
    for (UploadStage stage : UPLOAD_STAGES) run->upload(stage, buffers, context.shared);
    const LaunchShape shape{gridBlocks(route.lanes, options.boards, options.iters, options.threads), options.threads,
                            options.boards, options.iters};
    const Launcher launcher = run->launcher(route.rep, route.mode, route.lanes, shape, context);
    uint32_t* first = buffers.allocate<uint32_t>(options.boards, "first");
    uint64_t* partials = buffers.allocate<uint64_t>(PARTIAL_SLOTS, "partials");
    for (auto _ : state) {
        state.PauseTiming();  // as the lab, which times the launch alone
        checkCuda(cudaMemset(first, 0, options.boards * sizeof(uint32_t)), "clear first");
        checkCuda(cudaMemset(partials, 0, PARTIAL_SLOTS * sizeof(uint64_t)), "clear partials");
        state.ResumeTiming();
        launcher(first, partials);
        checkCuda(cudaDeviceSynchronize(), "count");
    }
    std::vector<uint64_t> sums(PARTIAL_SLOTS);
    checkCuda(cudaMemcpy(sums.data(), partials, PARTIAL_SLOTS * sizeof(uint64_t), cudaMemcpyDeviceToHost), "read");
    uint64_t signal = 0;
    for (uint64_t sum : sums) signal += sum;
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
