#pragma once
#include "kernels/family.h"

namespace varnhold {

// bp, soa, cp, pl, ol, ot and ots: the work-shape modes 0 to 18 on bitboard planes and piece lists.
extern const Family PLANE_FAMILY;

}  // namespace varnhold
