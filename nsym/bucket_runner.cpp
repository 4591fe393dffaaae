#include "nsym/bucket_runner.h"

#include "gpu/check.h"
#include "kernels/launch_limits.h"
#include "nsym/bucket_kernels.h"
#include "nsym/nsym_kernels.h"

namespace varnhold {
namespace {

// The bucket buffer and index list a mapped launch reads, and its counter unless it is the exact one.
struct MappedBucket {
    NibbleSymbolSoaDevice boards;
    const uint32_t* indices;
    RestrictedCounter counter;
};

MappedBucket mappedBucket(BucketKernel kernel, const NsymBucketDevice& boards, const BucketIndexDevice& indices) {
    switch (kernel) {
        case BucketKernel::EasyKoggeMapped: return {boards.easy, indices.easyRoute, RestrictedCounter::EasyKogge};
        case BucketKernel::StateEasyMapped: return {boards.stateEasy, indices.stateEasy, RestrictedCounter::StateEasy};
        case BucketKernel::StateNoCastleMapped:
            return {boards.stateEp, indices.stateEp, RestrictedCounter::StateNoCastle};
        default: return {boards.tail, indices.tail, RestrictedCounter::EasyKogge};
    }
}

void launchOne(const BucketLaunch& launch, int side, const NsymBucketDevice& boards, const BucketIndexDevice& indices,
               const LaunchShape& run, const std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams, uint32_t* first,
               uint64_t* partials) {
    uint64_t* out = partials + launch.partialsOffset;
    switch (launch.kernel) {
        case BucketKernel::ExactFixed: launchNsymVariant(ModeLegalx, side, false, boards.full, run, first, out); return;
        case BucketKernel::TargetFixed:
            launchNsymVariant(ModeLegalt, side, false, boards.full, run, first, out);
            return;
        case BucketKernel::EasyKoggeFixed: launchNsymEasyKoggeFixed(side, boards.full, run, first, out); return;
        default: break;
    }
    const MappedBucket bucket = mappedBucket(launch.kernel, boards, indices);
    const LaunchShape shape{gridBlocks(1, launch.count, run.iters, BUCKET_BLOCK), BUCKET_BLOCK, launch.count, run.iters,
                            streams[launch.stream]};
    if (launch.kernel == BucketKernel::ExactMapped) {
        launchNsymExactMapped(side, bucket.boards, bucket.indices, launch.count, shape, first, out);
    } else {
        launchNsymRestrictedMapped(bucket.counter, side, bucket.boards, bucket.indices, launch.count, shape, first,
                                   out);
    }
}

uint32_t sizeOf(const std::vector<uint32_t>& list) {
    return static_cast<uint32_t>(list.size());
}

}  // namespace

const char* bucketKernelName(BucketKernel kernel) {
    switch (kernel) {
        case BucketKernel::ExactFixed: return "NibbleSymbolExactFixedKernel";
        case BucketKernel::TargetFixed: return "NibbleSymbolTargetFixedKernel";
        case BucketKernel::EasyKoggeFixed: return "NibbleSymbolEasyNoStateKoggeFixedKernel";
        case BucketKernel::EasyKoggeMapped: return "NibbleSymbolEasyNoStateKoggeMappedKernel";
        case BucketKernel::StateEasyMapped: return "NibbleSymbolStateEasyMappedKernel";
        case BucketKernel::StateNoCastleMapped: return "NibbleSymbolStateNoCastleMappedKernel";
        case BucketKernel::ExactMapped: return "NibbleSymbolExactMappedKernel";
    }
    return "?";
}

BucketPlan planBucketLaunches(const std::string& policy, const BucketLists& lists) {
    const bool none[] = {lists.easy.empty(), lists.stateNoCastle.empty(), lists.stateEasy.empty(), lists.target.empty(),
                         lists.exactHard.empty()};
    const bool e = none[0], snc = none[1], se = none[2], t = none[3], x = none[4];
    const bool wholeCorpusExact =
        policy == "exact" || ((policy == "auto" || policy == "streams") && e && snc && se && t);
    BucketPlan plan;
    if (wholeCorpusExact) {
        plan.launches.push_back({BucketKernel::ExactFixed, 0, 0, 0});
    } else if (e && snc && se && x) {
        plan.launches.push_back({BucketKernel::TargetFixed, 0, 0, 0});
    } else if (snc && se && t && x) {
        plan.launches.push_back({BucketKernel::EasyKoggeFixed, 0, 0, 0});
    } else {
        const BucketLaunch mapped[] = {
            {BucketKernel::EasyKoggeMapped, sizeOf(lists.easyRoute), 0, 0},
            {BucketKernel::StateEasyMapped, sizeOf(lists.stateEasy), 1, MAX_BLOCKS},
            {BucketKernel::StateNoCastleMapped, sizeOf(lists.stateEp), 2, 3 * MAX_BLOCKS},
            {BucketKernel::ExactMapped, sizeOf(lists.tail), 4, 4 * MAX_BLOCKS},
        };
        for (const BucketLaunch& launch : mapped) {
            if (launch.count != 0) plan.launches.push_back(launch);
        }
        plan.syncStreams = policy == "streams";
    }
    return plan;
}

void launchBucketPlan(const BucketPlan& plan, int side, const NsymBucketDevice& boards,
                      const BucketIndexDevice& indices, const LaunchShape& shape,
                      const std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams, uint32_t* first,
                      uint64_t* partials) {
    if (plan.syncStreams) checkCuda(cudaDeviceSynchronize(), "sync before bucket streams");
    for (const BucketLaunch& launch : plan.launches)
        launchOne(launch, side, boards, indices, shape, streams, first, partials);
    if (plan.syncStreams) checkCuda(cudaDeviceSynchronize(), "sync bucket streams");
}

void launchBucketMix(int side, const BucketLists& lists, const BucketIndexDevice& indices,
                     const SharedDeviceViews& shared, const LaunchShape& shape, uint32_t* first, uint64_t* partials) {
    const auto listShape = [&](uint32_t count) {
        return LaunchShape{gridBlocks(1, count, shape.iters, shape.threads), shape.threads, count, shape.iters};
    };
    const uint32_t easy = sizeOf(lists.easy), hard = sizeOf(lists.hard);
    if (easy != 0) shared.easy(side, indices.easyRoute, easy, listShape(easy), first, partials);
    if (hard != 0) shared.exact(side, indices.hard, hard, listShape(hard), first, partials + MAX_BLOCKS);
}

void createBucketStreams(std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams) {
    int least = 0, greatest = 0;
    checkCuda(cudaDeviceGetStreamPriorityRange(&least, &greatest), "get stream priority range");
    for (int i = 0; i < BUCKET_STREAM_COUNT; ++i) {
        const int priority = i == BUCKET_STREAM_COUNT - 1 ? greatest : least;
        checkCuda(cudaStreamCreateWithPriority(&streams[i], cudaStreamNonBlocking, priority), "create bucket stream");
    }
}

void destroyBucketStreams(std::array<cudaStream_t, BUCKET_STREAM_COUNT>& streams) {
    for (cudaStream_t& stream : streams) {
        checkCuda(cudaStreamDestroy(stream), "destroy bucket stream");
        stream = nullptr;
    }
}

}  // namespace varnhold
