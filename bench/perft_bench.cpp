// Host move generator speed: perft leaves per second on one thread.
#include <benchmark/benchmark.h>

#include "positions/chess_tables.h"
#include "positions/fen.h"
#include "positions/movegen.h"

namespace varnhold {
namespace {

void perftBench(benchmark::State& state, const char* fen, int depth) {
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

BENCHMARK_CAPTURE(perftBench, start_d5, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(perftBench, kiwi_d4, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnhold
