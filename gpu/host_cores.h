#pragma once
#include <string>

namespace varnhold {

// The CPUs this process may run on (its affinity mask, as taskset or a batch scheduler sets it), at least 1.
unsigned usableCores();

// The host threads a run keeps busy: the usable cores, at most VARNHOLD_WORKERS when it is set to a valid
// count, and at most what limitHostThreads last allowed. The host backend's workers and the corpus walk
// run on this many threads.
unsigned hostThreads();

// Lowers hostThreads() to at most count (0 lifts the limit again).
void limitHostThreads(unsigned count);

// The refusal of a VARNHOLD_WORKERS value that is not a whole number from 1 to MAX_HOST_THREADS; "" when
// it is one, or unset.
std::string hostThreadsSettingError();

inline constexpr unsigned MAX_HOST_THREADS = 4096;

}  // namespace varnhold
