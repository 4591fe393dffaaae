#pragma once
#include <cstdint>

namespace varnhold {

// Largest grid a variant launches; partials holds five grids' worth of block sums, so that the
// launches of one run can write disjoint ranges.
constexpr uint32_t MAX_BLOCKS = 65535;
constexpr uint32_t PARTIAL_SLOTS = 5 * MAX_BLOCKS;

// Register budget of the hot legal routes: at most 64 registers per thread, so that blocks of 256 threads
// keep 32 warps resident per SM.
constexpr int HOT_ROUTE_REGISTERS = 64;

}  // namespace varnhold

// Caps a kernel's registers per thread on the device build. A cap, not a launch bound: the kernel still
// launches with any block size. The resource table of the cuda build checks that no capped kernel spills.
// The qualifier arrived with CUDA 12.4; older toolkits build the kernels without the cap.
#if defined(__CUDACC__) && (__CUDACC_VER_MAJOR__ > 12 || (__CUDACC_VER_MAJOR__ == 12 && __CUDACC_VER_MINOR__ >= 4))
#define VH_MAX_REGISTERS(n) __maxnreg__(n)
#else
#define VH_MAX_REGISTERS(n)
#endif
