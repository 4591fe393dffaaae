#include "app/launchers.h"

#include "kernels/launch_shape.h"
#include "kernels/square_byte_kernels.h"
#include "nsym/nsym_kernels.h"
#include "oldperft/old_perft_kernels.h"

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
        case RepNsym:
            // The bucket runner and the cooperative-warp routes are not built yet.
            if (variant.mode == ModeLegalb || variant.mode == ModeLegalw || variant.mode == ModeLegalwd ||
                variant.mode == ModeLegalwh || variant.mode == ModeLegalwf) {
                break;
            }
            return [variant, shape, &corpus](uint32_t* first, uint64_t* partials) {
                launchNsymVariant(variant.mode, corpus.firstPosition.sideToMove, corpus.repeatTarget, corpus.nsym.full,
                                  shape, first, partials);
            };
        case RepOldbb:
            return [variant, shape, &corpus](uint32_t* first, uint64_t* partials) {
                launchOldHexaVariant(variant.mode, corpus.firstPosition.sideToMove, corpus.repeatTarget, corpus.oldHexa,
                                     shape, first, partials);
            };
        case RepOldsoa:
            return [variant, shape, &corpus](uint32_t* first, uint64_t* partials) {
                launchOldSoaVariant(variant.mode, corpus.firstPosition.sideToMove, corpus.oldSoa, shape, first,
                                    partials);
            };
        default: break;
    }
    // Representations (and modes) whose kernels this build does not have: nothing is launched.
    return [](uint32_t*, uint64_t*) {};
}

}  // namespace varnhold
