#include "support/registry_run.h"

namespace varnhold::testing {

RegistryRun::RegistryRun(const Corpus& corpus) : boards_(static_cast<uint32_t>(corpus.positions.size())) {
    context.firstPosition = corpus.positions.front();
    runs_.pack(corpus);
    runs_.upload(buffers_, context.shared);
}

Launcher RegistryRun::launcher(const Variant& variant, const std::string& bucketPolicy, uint32_t iters,
                               uint32_t threads) {
    context.bucketPolicy = bucketPolicy;
    const LaunchShape shape{gridBlocks(variant.lanes, boards_, iters, threads), threads, boards_, iters};
    return runs_.runFor(variant)->launcher(variant.rep, variant.mode, variant.lanes, shape, context);
}

}  // namespace varnhold::testing
