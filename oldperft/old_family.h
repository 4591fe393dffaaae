#pragma once
#include "kernels/family.h"

namespace varnhold {

// oldbb and oldsoa: the old exact counter on the six-bitboard record and its structure of arrays.
extern const Family OLD_PERFT_FAMILY;

}  // namespace varnhold
