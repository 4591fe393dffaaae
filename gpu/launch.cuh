#pragma once
// The one way the program launches a kernel: the triple-chevron launch in the cuda backend, the host
// scheduler in the host backend. Arguments are converted to the kernel's parameter types and copied,
// as a launch does; errors are left for cudaGetLastError.

#include <tuple>
#include <type_traits>
#include <utility>

#include "gpu/runtime.h"
#include "gpu/traffic.h"

namespace varnhold {

template <typename... Params, typename... Args>
inline void launchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                         Args&&... args) {
    noteLaunch();
#if VARNHOLD_HOST_BACKEND
    // The runtime owns the copy until the launch has run, which a deferred stream may do later.
    using ParamTuple = std::tuple<std::decay_t<Params>...>;
    struct Call {
        void (*kernel)(Params...);
        ParamTuple params;
    };
    hostgpu::launch(
        grid, block, sharedBytes, stream,
        [](void* context) {
            Call* c = static_cast<Call*>(context);
            std::apply(c->kernel, c->params);
        },
        new Call{kernel, ParamTuple(std::forward<Args>(args)...)},
        [](void* context) { delete static_cast<Call*>(context); });
#else
    // The formatter does not know the launch chevrons and would split them.
    // clang-format off
    kernel<<<grid, block, sharedBytes, stream>>>(std::forward<Args>(args)...);
    // clang-format on
#endif
}

}  // namespace varnhold
