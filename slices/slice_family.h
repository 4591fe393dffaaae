#pragma once
#include "kernels/family.h"

namespace varnhold {

// nbs (work shapes, easy and exact no-state counters), ctb (work shapes, fill easy counter) and the
// piece-task queue ept over the nbs slices.
extern const Family SLICE_FAMILY;

}  // namespace varnhold
