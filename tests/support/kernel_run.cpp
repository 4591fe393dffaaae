#include "support/kernel_run.h"

#include <numeric>

#include "gpu/check.h"
#include "kernels/launch_limits.h"
#include "oldperft/hexa_board.h"
#include "positions/fen.h"
#include "positions/movegen.h"

namespace varnhold::testing {

KernelOutputs runKernel(uint32_t boards, const std::function<void(uint32_t*, uint64_t*)>& launch) {
    uint32_t* first = nullptr;
    uint64_t* partials = nullptr;
    const size_t firstBytes = static_cast<size_t>(boards) * sizeof(uint32_t);
    const size_t partialBytes = PARTIAL_SLOTS * sizeof(uint64_t);
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&first), firstBytes == 0 ? 4 : firstBytes), "test first");
    checkCuda(cudaMalloc(reinterpret_cast<void**>(&partials), partialBytes), "test partials");
    checkCuda(cudaMemset(first, 0, firstBytes == 0 ? 4 : firstBytes), "test clear first");
    checkCuda(cudaMemset(partials, 0, partialBytes), "test clear partials");
    launch(first, partials);
    checkCuda(cudaGetLastError(), "test launch");
    checkCuda(cudaDeviceSynchronize(), "test sync");
    KernelOutputs out;
    out.first.resize(boards);
    std::vector<uint64_t> sums(PARTIAL_SLOTS);
    if (boards > 0) checkCuda(cudaMemcpy(out.first.data(), first, firstBytes, cudaMemcpyDeviceToHost), "test copy");
    checkCuda(cudaMemcpy(sums.data(), partials, partialBytes, cudaMemcpyDeviceToHost), "test copy");
    out.signal = std::accumulate(sums.begin(), sums.end(), uint64_t{0});
    cudaFree(first);
    cudaFree(partials);
    return out;
}

std::vector<uint32_t> hostLegalCounts(const std::vector<Position>& positions) {
    std::vector<uint32_t> counts;
    counts.reserve(positions.size());
    MoveList list{};
    for (const Position& p : positions) counts.push_back(generateLegalMoves(hexaFromPosition(p), list));
    return counts;
}

namespace {

void expand(const HexaBitBoardPosition& board, int plies, std::vector<Position>& out) {
    if (plies == 0) {
        out.push_back(positionFromHexa(board));
        return;
    }
    MoveList list{};
    const uint32_t count = generateLegalMoves(board, list);
    for (uint32_t i = 0; i < count; ++i) {
        HexaBitBoardPosition next = board;
        applyMove(next, list[i]);
        expand(next, plies - 1, out);
    }
}

}  // namespace

std::vector<Position> positionsAtDepth(const std::string& fen, int plies) {
    std::vector<Position> out;
    expand(hexaFromPosition(parseFen(fen)), plies, out);
    return out;
}

uint64_t gpuPerft(const std::string& fen, int depth,
                  const std::function<uint64_t(const std::vector<Position>&)>& countLeaves) {
    return countLeaves(positionsAtDepth(fen, depth - 1));
}

}  // namespace varnhold::testing
