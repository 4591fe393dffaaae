#pragma once
// Launches of the restricted bucket counters on the symbol planes: the easy counter over a whole buffer,
// and the easy, state-easy and state-without-castling counters over a bucket buffer and its index list.

#include <cstdint>

#include "kernels/launch_shape.h"
#include "nsym/nsym_encoding.h"

namespace varnhold {

// Counters exact on no-state boards without check and pin (EasyKogge), on boards with state but no check
// and pin (StateEasy), and on those that in addition cannot castle (StateNoCastle).
enum class RestrictedCounter { EasyKogge, StateEasy, StateNoCastle };

// The easy counter over every board of the buffer (shape.boards of them).
void launchNsymEasyKoggeFixed(int side, const NibbleSymbolSoaDevice& boards, const LaunchShape& shape, uint32_t* first,
                              uint64_t* partials);

// The counter over the count boards of a bucket buffer; the first pass writes first[indices[j]] for
// bucket board j. Nothing is launched for an empty bucket.
void launchNsymRestrictedMapped(RestrictedCounter counter, int side, const NibbleSymbolSoaDevice& bucket,
                                const uint32_t* indices, uint32_t count, const LaunchShape& shape, uint32_t* first,
                                uint64_t* partials);

}  // namespace varnhold
