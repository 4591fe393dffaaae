// Costs of the host backend's device model: a launch, a block barrier per thread, a shuffle per lane,
// and a kernel that synchronises only in its final block reduction against the same loop as a plain
// function. Run with one worker (the default here) so the figures are per CPU.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gpu/host/test_hooks.h"
#include "gpu/launch.cuh"
#include "gpu/runtime.h"
#include "kernels/frame.cuh"

using varnhold::launchKernel;

namespace {

struct OneWorker {
    OneWorker() { varnhold::hostgpu::setWorkerCount(1); }
};

// Somewhere for kernels to store a result the compiler cannot drop.
unsigned* deviceSink() {
    static unsigned* sink = [] {
        unsigned* p = nullptr;
        cudaMalloc(&p, sizeof(unsigned));
        return p;
    }();
    return sink;
}

__global__ void emptyKernel() {}

// Time per unit of work: iterations × units per iteration, reported as seconds per unit.
benchmark::Counter perUnit(const benchmark::State& state, double unitsPerIteration) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * unitsPerIteration,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Launch(benchmark::State& state) {
    OneWorker one;
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        launchKernel(emptyKernel, dim3(1), dim3(threads), 0, nullptr);
        cudaDeviceSynchronize();
    }
    state.counters["per_launch_s"] = perUnit(state, 1);
}
BENCHMARK(BM_Launch)->Arg(1)->Arg(32)->Arg(256);

constexpr int kRounds = 64;

__global__ void barrierKernel(unsigned* sink) {
    unsigned acc = threadIdx.x;
    for (int i = 0; i < kRounds; ++i) {
        __syncthreads();
        acc += static_cast<unsigned>(i);
    }
    if (acc == 0x12345u) *sink = acc;
}

__global__ void shuffleKernel(unsigned* sink) {
    unsigned v = threadIdx.x;
    for (int i = 0; i < kRounds; ++i) v += __shfl_down_sync(0xffffffffu, v, 1);
    if (v == 0x12345u) *sink = v;
}

// One block of range(0) threads running a kernel of kRounds synchronisations per thread.
void runRounds(benchmark::State& state, void (*kernel)(unsigned*), const char* counter) {
    OneWorker one;
    const unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        launchKernel(kernel, dim3(1), dim3(threads), 0, nullptr, deviceSink());
        cudaDeviceSynchronize();
    }
    state.counters[counter] = perUnit(state, double{kRounds} * threads);
}

void BM_BarrierPerThread(benchmark::State& state) {
    runRounds(state, barrierKernel, "per_thread_barrier_s");
}
BENCHMARK(BM_BarrierPerThread)->Arg(32)->Arg(256)->Arg(1024);

void BM_ShufflePerLane(benchmark::State& state) {
    runRounds(state, shuffleKernel, "per_lane_shuffle_s");
}
BENCHMARK(BM_ShufflePerLane)->Arg(32)->Arg(256);

// A work item of the size of a cheap variant: pseudo-attack counting over a board of four words.
__host__ __device__ __forceinline__ uint64_t evaluateItem(const uint64_t* boards, uint64_t item, uint32_t boardCount) {
    const uint64_t* b = boards + (item % boardCount) * 4;
    uint64_t own = b[0], enemy = b[1], pawns = b[2], knights = b[3];
    const uint64_t empty = ~(own | enemy);
    uint64_t value = __popcll((pawns << 8) & empty) + __popcll((pawns << 7) & enemy & 0x7f7f7f7f7f7f7f00ull) +
                     __popcll((pawns << 9) & enemy & 0xfefefefefefefe00ull);
    for (uint64_t k = knights; k != 0; k &= k - 1) {
        const uint64_t s = k & (0 - k);
        const uint64_t l1 = (s >> 1) & 0x7f7f7f7f7f7f7f7full, l2 = (s >> 2) & 0x3f3f3f3f3f3f3f3full;
        const uint64_t r1 = (s << 1) & 0xfefefefefefefefeull, r2 = (s << 2) & 0xfcfcfcfcfcfcfcfcull;
        const uint64_t h1 = l1 | r1, h2 = l2 | r2;
        value += __popcll(((h1 << 16) | (h1 >> 16) | (h2 << 8) | (h2 >> 8)) & ~own);
    }
    return value + __popcll(own | enemy);
}

__global__ void itemLoopKernel(const uint64_t* boards, uint32_t boardCount, uint64_t items, uint64_t* partials) {
    uint64_t total = 0;
    const uint64_t stride = static_cast<uint64_t>(gridDim.x) * blockDim.x;
    for (uint64_t i = static_cast<uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < items; i += stride) {
        total += evaluateItem(boards, i, boardCount);
    }
    varnhold::blockSumToPartials(total, partials);
}

std::vector<uint64_t> makeBoards(uint32_t count) {
    std::vector<uint64_t> boards(count * 4);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint32_t b = 0; b < count; ++b) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t occupied = x & (x >> 7) & (x >> 13);
        const uint64_t own = occupied & 0x5555555555555555ull;
        boards[b * 4 + 0] = own;
        boards[b * 4 + 1] = occupied & ~own;
        boards[b * 4 + 2] = own & 0x00ffffffffffff00ull & (x >> 3);
        boards[b * 4 + 3] = own & ~boards[b * 4 + 2] & (x >> 11);
    }
    return boards;
}

constexpr uint32_t kBoards = 65536;
constexpr uint64_t kItems = uint64_t{kBoards} * 8;

// The kernel on the host backend: args are threads per block and items per thread.
void BM_ReducingKernel(benchmark::State& state) {
    OneWorker one;
    const unsigned threads = static_cast<unsigned>(state.range(0));
    const uint64_t perThread = static_cast<uint64_t>(state.range(1));
    const unsigned grid = static_cast<unsigned>((kItems / perThread + threads - 1) / threads);
    const std::vector<uint64_t> host = makeBoards(kBoards);
    uint64_t* boards = nullptr;
    uint64_t* partials = nullptr;
    cudaMalloc(&boards, host.size() * 8);
    cudaMemcpy(boards, host.data(), host.size() * 8, cudaMemcpyHostToDevice);
    cudaMalloc(&partials, uint64_t{grid} * 8);
    for (auto _ : state) {
        launchKernel(itemLoopKernel, dim3(grid), dim3(threads), threads * 8, nullptr, boards, kBoards, kItems,
                     partials);
        cudaDeviceSynchronize();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
    cudaFree(boards);
    cudaFree(partials);
}
BENCHMARK(BM_ReducingKernel)
    ->Args({256, 1})
    ->Args({256, 8})
    ->Args({256, 64})
    ->Args({256, 256})
    ->Args({32, 64})
    ->Unit(benchmark::kMillisecond);

// The same item loop called as a plain function.
void BM_PlainLoop(benchmark::State& state) {
    const std::vector<uint64_t> host = makeBoards(kBoards);
    uint32_t boardCount = kBoards;  // a run-time value, as the kernel's parameter is
    benchmark::DoNotOptimize(boardCount);
    for (auto _ : state) {
        uint64_t total = 0;
        for (uint64_t i = 0; i < kItems; ++i) total += evaluateItem(host.data(), i, boardCount);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
