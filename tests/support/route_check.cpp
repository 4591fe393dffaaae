#include "support/route_check.h"

#include <gtest/gtest.h>

#include <cctype>
#include <numeric>

namespace varnhold::testing {

void expectBoardByBoard(const KernelOutputs& out, const std::vector<uint32_t>& expected, uint32_t iters,
                        const std::string& what) {
    ASSERT_EQ(out.first.size(), expected.size()) << what;
    for (size_t b = 0; b < expected.size(); ++b) {
        ASSERT_EQ(out.first[b], expected[b]) << what << ", board " << b;
    }
    EXPECT_EQ(out.signal, iters * std::accumulate(expected.begin(), expected.end(), uint64_t{0})) << what;
}

void expectHostCounts(const KernelOutputs& out, const std::vector<Position>& boards, uint32_t iters,
                      const std::string& what) {
    expectBoardByBoard(out, hostLegalCounts(boards), iters, what);
}

std::string testName(const std::string& label) {
    std::string name;
    for (const char c : label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace varnhold::testing
