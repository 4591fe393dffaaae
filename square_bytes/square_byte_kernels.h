#pragma once
// Launch dispatcher of the square-byte representations (nb32t, nb32a, nb64, sq8w, sq8wa, sq8s).

#include <cstdint>

#include "encodings/square_bytes.h"
#include "encodings/variant_kinds.h"
#include "kernels/launch_shape.h"

namespace varnhold {

// Launches the kernel of rep for the mode (and lane group, where the kernel takes one).
void launchSquareByteVariant(Representation rep, WorkMode mode, uint32_t lanes, const SquareByteBuffers& buffers,
                             const LaunchShape& shape, uint32_t* first, uint64_t* partials);

}  // namespace varnhold
