#include "registry/families.h"

#include <gtest/gtest.h>

#include <vector>

#include "registry/family_runs.h"

namespace varnhold {
namespace {

// The lab, perft and the pack selection take every catalogue variant to have a kernel and a row that
// runs it: a variant added to the catalogue before its family launches it fails here.
TEST(Families, EveryCatalogueVariantHasAKernel) {
    const FamilyRuns runs;
    for (const Variant& v : selectVariants("all")) {
        EXPECT_TRUE(hasKernel(v)) << v.name;
        EXPECT_NE(runs.runFor(v), nullptr) << v.name;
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
