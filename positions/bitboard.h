#pragma once
// The small vocabulary of square-set helpers shared by host and device code.

#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

inline constexpr uint64_t FILE_A = 0x0101010101010101ull;
inline constexpr uint64_t FILE_H = 0x8080808080808080ull;
inline constexpr uint64_t RANK_1 = 0x00000000000000FFull;
inline constexpr uint64_t RANK_8 = 0xFF00000000000000ull;

__host__ __device__ __forceinline__ constexpr uint64_t squareBit(int square) {
    return 1ull << square;
}

__host__ __device__ __forceinline__ int popCount(uint64_t set) {
#ifdef __CUDA_ARCH__
    return __popcll(set);
#else
    return __builtin_popcountll(set);
#endif
}

// The lowest square of a nonempty set.
__host__ __device__ __forceinline__ int lowestSquare(uint64_t set) {
#ifdef __CUDA_ARCH__
    return __ffsll(static_cast<long long>(set)) - 1;
#else
    return __builtin_ctzll(set);
#endif
}

// Removes and returns the lowest square of a nonempty set.
__host__ __device__ __forceinline__ int popLowest(uint64_t& set) {
    const int square = lowestSquare(set);
    set &= set - 1;
    return square;
}

__host__ __device__ __forceinline__ constexpr uint64_t rankMaskOf(int square) {
    return RANK_1 << (square & 56);
}

// Squares attacked by pawns of the given colour (0 white, 1 black) standing on `pawns`.
template <int Side>
__host__ __device__ __forceinline__ constexpr uint64_t pawnAttacks(uint64_t pawns) {
    return Side == 0 ? ((pawns & ~FILE_A) << 7) | ((pawns & ~FILE_H) << 9)
                     : ((pawns & ~FILE_A) >> 9) | ((pawns & ~FILE_H) >> 7);
}

// One step forward for the given colour.
template <int Side>
__host__ __device__ __forceinline__ constexpr uint64_t pawnPush(uint64_t set) {
    return Side == 0 ? set << 8 : set >> 8;
}

}  // namespace varnhold
