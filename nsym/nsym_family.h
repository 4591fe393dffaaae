#pragma once
#include "kernels/family.h"

namespace varnhold {

// nsym (the legal counters of the symbol planes and their bucket routes) and mix (the two-kernel bucket
// mix); the bucket classification of the corpus and its banner counters belong here.
extern const Family NSYM_FAMILY;

}  // namespace varnhold
