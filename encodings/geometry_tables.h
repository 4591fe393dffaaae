#pragma once
// The device copies of the chess geometry (positions/geometry.h) that the work-shape kernels read.

#include "positions/geometry.h"

namespace varnhold {

// Copies the seven tables, each whole, to their device variables. A failed copy raises its label
// ("copy knight attacks", ...) and the runtime's text; later copies are not attempted.
void loadGeometryTables();

}  // namespace varnhold
