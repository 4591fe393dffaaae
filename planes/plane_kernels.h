#pragma once
// Launch dispatcher of the plane and list representations (bp, soa, cp, pl, ol, ot, ots).

#include <cstdint>

#include "encodings/planes.h"
#include "encodings/variant_kinds.h"
#include "kernels/launch_shape.h"

namespace varnhold {

// Launches the work-shape kernel of rep for the mode and lane group, which counts 0 for the modes it does
// not implement; cp's legalef and legalek go to the easy no-state counters for side (0 or 1).
void launchPlaneVariant(Representation rep, WorkMode mode, uint32_t lanes, int side, const PlaneBuffers& buffers,
                        const LaunchShape& shape, uint32_t* first, uint64_t* partials);

}  // namespace varnhold
