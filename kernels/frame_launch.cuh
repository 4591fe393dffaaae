#pragma once
// The launch of a frame kernel (the run's grid and block, one u64 reduction slot per thread of dynamic
// shared memory, the shape's stream) and the pick of a kernel instance by side to move.

#include <type_traits>
#include <utility>

#include "gpu/launch.cuh"
#include "kernels/frame.cuh"
#include "kernels/launch_shape.h"

namespace varnhold {

template <typename... Params, typename... Args>
inline void launchFrame(void (*kernel)(Params...), const LaunchShape& shape, Args&&... args) {
    launchKernel(kernel, dim3(shape.blocks), dim3(shape.threads), frameSharedBytes(shape.threads), shape.stream,
                 std::forward<Args>(args)...);
}

// Runs f with the side to move as a compile-time constant, f(std::integral_constant<int, Side>{}), so that a
// dispatcher names the kernel instance of the run's side once.
template <typename F>
decltype(auto) withSide(int side, F&& f) {
    if (side == 0) return f(std::integral_constant<int, 0>{});
    return f(std::integral_constant<int, 1>{});
}

}  // namespace varnhold
