#pragma once
// splitmix64: a small generator whose sequence is fixed by its seed, for schedules and names that must
// differ from run to run or repeat under one seed. Not for anything that must be hard to guess.

#include <cstdint>

namespace varnhold {

// Advances the state and returns the next value of its sequence.
inline uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace varnhold
