#include "app/launchers.h"

#include "kernels/launch_shape.h"
#include "kernels/square_byte_kernels.h"

namespace varnhold {

Launcher makeLauncher(const Variant& variant, const Options& options, uint32_t blocks, const DeviceCorpus& corpus) {
    const LaunchShape shape{blocks, options.threads, options.boards, options.iters};
    switch (variant.rep) {
        case RepNb32t:
        case RepNb32a:
        case RepNb64:
        case RepSq8w:
        case RepSq8wa:
        case RepSq8s:
            return [variant, shape, &corpus](uint32_t* first, uint64_t* partials) {
                launchSquareByteVariant(variant.rep, variant.mode, variant.lanes, corpus.squareBytes, shape, first,
                                        partials);
            };
        default:
            return [](uint32_t*, uint64_t*) {};
    }
}

}  // namespace varnhold
