#include "gpu/launch.cuh"
#include "microbench/cycle_frame.cuh"
#include "microbench/piece_cost_kernels.h"
#include "microbench/piece_cost_routes.cuh"

namespace varnhold {

template <uint32_t Kind>
__global__ void PieceCostKernelT(const LegalBoard* boards, uint32_t mask, uint32_t reps, const uint64_t* danger,
                                 uint64_t* cycles, uint32_t* signals) {
    const PieceCostInputs in{boards, nullptr, nullptr, danger};
    timeRoute(globalThreadId(), mask + 1, mask, reps, true, cycles, signals,
              [&](uint32_t board) { return pieceCostCount<Kind, false>(in, board); });
}

__global__ void PieceCostKernel(const LegalBoard* boards, uint32_t mask, uint32_t kind, uint32_t reps,
                                const uint64_t* danger, uint64_t* cycles, uint32_t* signals) {
    const PieceCostInputs in{boards, nullptr, nullptr, danger};
    timeRoute(globalThreadId(), mask + 1, mask, reps, true, cycles, signals, [&](uint32_t board) {
        return withPieceCostKind(kind, [&](auto k) { return pieceCostCount<decltype(k)::value, false>(in, board); });
    });
}

__global__ void PrepLegalStateKernel(const LegalBoard* boards, uint32_t mask, LegalMaskState* states,
                                     uint32_t* kingSquares) {
    const uint32_t id = globalThreadId();
    if (id > mask) return;
    const PieceSide s = pieceSideOf(boards, id & mask);
    states[id] = s.king < 0 ? LegalMaskState{0, 0, 0, 0, 0} : buildLegalState(s);
    kingSquares[id] = s.king < 0 ? NO_KING_SQUARE : static_cast<uint32_t>(s.king);
}

template <uint32_t Kind>
__global__ void PieceRawCostKernelT(const LegalBoard* boards, const LegalMaskState* states, const uint32_t* kingSquares,
                                    uint32_t mask, uint32_t reps, const uint64_t* danger, uint64_t* cycles,
                                    uint32_t* signals) {
    const PieceCostInputs in{boards, states, kingSquares, danger};
    timeRoute(globalThreadId(), mask + 1, mask, reps, true, cycles, signals,
              [&](uint32_t board) { return pieceCostCount<Kind, true>(in, board); });
}

__global__ void PieceRawCostKernel(const LegalBoard* boards, const LegalMaskState* states, const uint32_t* kingSquares,
                                   uint32_t mask, uint32_t kind, uint32_t reps, const uint64_t* danger,
                                   uint64_t* cycles, uint32_t* signals) {
    const PieceCostInputs in{boards, states, kingSquares, danger};
    timeRoute(globalThreadId(), mask + 1, mask, reps, true, cycles, signals, [&](uint32_t board) {
        return withPieceCostKind(kind, [&](auto k) { return pieceCostCount<decltype(k)::value, true>(in, board); });
    });
}

namespace {

// Calls f(std::integral_constant<uint32_t, K>{}) when kind is one of Kinds and returns whether it was.
// Only the kinds of the laboratory's tables get a kernel instance of their own.
template <uint32_t... Kinds, typename F>
bool withListedKind(uint32_t kind, F&& f) {
    return ((kind == Kinds ? (f(std::integral_constant<uint32_t, Kinds>{}), true) : false) || ...);
}

}  // namespace

void launchPieceCost(uint32_t kind, uint32_t grid, uint32_t block, const LegalBoard* boards, uint32_t mask,
                     uint32_t reps, const uint64_t* danger, uint64_t* cycles, uint32_t* signals) {
    const bool listed = withListedKind<1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 16, 18, 19>(kind, [&](auto k) {
        launchKernel(PieceCostKernelT<decltype(k)::value>, dim3(grid), dim3(block), 0, nullptr, boards, mask, reps,
                     danger, cycles, signals);
    });
    if (!listed) {
        launchKernel(PieceCostKernel, dim3(grid), dim3(block), 0, nullptr, boards, mask, kind, reps, danger, cycles,
                     signals);
    }
}

void launchPrepLegalState(uint32_t grid, uint32_t block, const LegalBoard* boards, uint32_t mask,
                          LegalMaskState* states, uint32_t* kingSquares) {
    launchKernel(PrepLegalStateKernel, dim3(grid), dim3(block), 0, nullptr, boards, mask, states, kingSquares);
}

void launchPieceRawCost(uint32_t kind, uint32_t grid, uint32_t block, const LegalBoard* boards,
                        const LegalMaskState* states, const uint32_t* kingSquares, uint32_t mask, uint32_t reps,
                        const uint64_t* danger, uint64_t* cycles, uint32_t* signals) {
    const bool listed = withListedKind<3, 4, 5, 12, 13, 14, 15>(kind, [&](auto k) {
        launchKernel(PieceRawCostKernelT<decltype(k)::value>, dim3(grid), dim3(block), 0, nullptr, boards, states,
                     kingSquares, mask, reps, danger, cycles, signals);
    });
    if (!listed) {
        launchKernel(PieceRawCostKernel, dim3(grid), dim3(block), 0, nullptr, boards, states, kingSquares, mask, kind,
                     reps, danger, cycles, signals);
    }
}

}  // namespace varnhold
