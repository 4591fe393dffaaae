#pragma once
#include "kernels/family.h"

namespace varnhold {

// nb32t, nb32a, nb64, sq8w, sq8wa and sq8s: every work-shape mode 0 to 18.
extern const Family SQUARE_BYTE_FAMILY;

}  // namespace varnhold
