#include "kernels/frame.cuh"
#include "kernels/frame_launch.cuh"
#include "nsym/bucket_count.cuh"
#include "nsym/bucket_kernels.h"

namespace varnhold {

template <int Us>
__global__ void NibbleSymbolEasyNoStateKoggeFixedKernel(NibbleSymbolSoaDevice view, uint32_t boards, uint32_t iters,
                                                        uint32_t* first, uint64_t* partials) {
    runBoardItems(boards, iters, 1u, first, partials, [&](uint32_t board, unsigned) -> uint64_t {
        return nsymEasyKoggeCount<Us>(loadNsymPlanes(view, board));
    });
}

template <int Us>
__global__ void NibbleSymbolEasyNoStateKoggeMappedKernel(NibbleSymbolSoaDevice bucket, const uint32_t* indices,
                                                         uint32_t count, uint32_t iters, uint32_t* first,
                                                         uint64_t* partials) {
    runIndexedItems(indices, count, iters, first, partials,
                    [&](uint32_t slot) -> uint64_t { return nsymEasyKoggeCount<Us>(loadNsymPlanes(bucket, slot)); });
}

template <int Us>
__global__ void NibbleSymbolStateEasyMappedKernel(NibbleSymbolSoaDevice bucket, const uint32_t* indices, uint32_t count,
                                                  uint32_t iters, uint32_t* first, uint64_t* partials) {
    runIndexedItems(indices, count, iters, first, partials, [&](uint32_t slot) -> uint64_t {
        return nsymStateEasyCount<Us, true>(loadNsymPlanes(bucket, slot));
    });
}

template <int Us>
__global__ void NibbleSymbolStateNoCastleMappedKernel(NibbleSymbolSoaDevice bucket, const uint32_t* indices,
                                                      uint32_t count, uint32_t iters, uint32_t* first,
                                                      uint64_t* partials) {
    runIndexedItems(indices, count, iters, first, partials, [&](uint32_t slot) -> uint64_t {
        return nsymStateEasyCount<Us, false>(loadNsymPlanes(bucket, slot));
    });
}

void launchNsymEasyKoggeFixed(int side, const NibbleSymbolSoaDevice& boards, const LaunchShape& shape, uint32_t* first,
                              uint64_t* partials) {
    withSide(side, [&](auto us) {
        launchFrame(NibbleSymbolEasyNoStateKoggeFixedKernel<decltype(us)::value>, shape, boards, shape.boards,
                    shape.iters, first, partials);
    });
}

void launchNsymRestrictedMapped(RestrictedCounter counter, int side, const NibbleSymbolSoaDevice& bucket,
                                const uint32_t* indices, uint32_t count, const LaunchShape& shape, uint32_t* first,
                                uint64_t* partials) {
    if (count == 0) return;
    withSide(side, [&](auto us) {
        constexpr int Us = decltype(us)::value;
        const auto mapped = [&](auto kernel) {
            launchFrame(kernel, shape, bucket, indices, count, shape.iters, first, partials);
        };
        switch (counter) {
            case RestrictedCounter::EasyKogge: mapped(NibbleSymbolEasyNoStateKoggeMappedKernel<Us>); break;
            case RestrictedCounter::StateEasy: mapped(NibbleSymbolStateEasyMappedKernel<Us>); break;
            case RestrictedCounter::StateNoCastle: mapped(NibbleSymbolStateNoCastleMappedKernel<Us>); break;
        }
    });
}

}  // namespace varnhold
