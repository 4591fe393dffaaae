#include "microbench/nsym_latency_kernels.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnhold {
namespace {

// The latency helpers are built for the laboratory's table only: anything else is refused, not skipped,
// so that a table row without a kernel cannot print a latency of nothing.
TEST(NsymLatencyKernels, ShapesAndKindsWithoutAKernelAreRefused) {
    const NibbleSymbolSoaDevice view{};
    struct Shape {
        uint32_t lanes;
        bool flag1, flag2, flag3;
    };
    for (const Shape s : {Shape{16, true, false, false}, Shape{16, false, true, true}, Shape{8, false, false, false},
                          Shape{4, true, false, false}, Shape{2, false, true, true}}) {
        EXPECT_THROW(launchNsymWarpCost(s.lanes, s.flag1, s.flag2, s.flag3, 0, 1, 32, view, 0, 1, 1, nullptr, nullptr),
                     std::invalid_argument)
            << s.lanes << " lanes " << s.flag1 << s.flag2 << s.flag3;
    }
    for (const uint32_t kind : {0u, 15u}) {
        EXPECT_THROW(launchNsymCost(kind, 0, 1, 32, view, 0, 1, 1, nullptr, nullptr), std::invalid_argument) << kind;
    }
}

}  // namespace
}  // namespace varnhold
