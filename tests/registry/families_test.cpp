#include "registry/families.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnhold {
namespace {

// The (representation, mode) pairs of the catalogue that no family launches yet; "*" stands for every
// mode of the representation. Each family that gains its kernels removes its entries; the list ends empty.
struct Missing {
    const char* rep;
    const char* mode;
};
const std::vector<Missing> NOT_BUILT_YET = {};

bool listedAsMissing(const Variant& v) {
    for (const Missing& m : NOT_BUILT_YET) {
        if (repName(v.rep) == std::string(m.rep) &&
            (std::string(m.mode) == "*" || modeName(v.mode) == std::string(m.mode)))
            return true;
    }
    return false;
}

TEST(Families, EveryCatalogueVariantHasAKernelUnlessListedAsMissing) {
    for (const Variant& v : selectVariants("all")) {
        EXPECT_NE(hasKernel(v), listedAsMissing(v)) << v.name;
    }
}

TEST(Families, NoRepresentationHasTwoRows) {
    for (uint32_t rep = 0; rep < REP_COUNT; ++rep) {
        int rows = 0;
        for (const Family* family : families()) rows += family->serves(static_cast<Representation>(rep));
        EXPECT_LE(rows, 1) << repName(static_cast<Representation>(rep));
    }
}

}  // namespace
}  // namespace varnhold
