#pragma once
// The registry of representation families: one row each, in packing order.

#include <vector>

#include "kernels/family.h"
#include "registry/catalogue.h"

namespace varnhold {

const std::vector<const Family*>& families();

// The row that serves the representation; null for a code no row serves.
const Family* familyOf(Representation rep);

// True when this build launches a kernel for the variant.
bool hasKernel(const Variant& variant);

// What the variants read; with a variant that reads the views other families share, those views too.
PackSelection selectionOf(const std::vector<Variant>& variants);

}  // namespace varnhold
