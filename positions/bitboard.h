#pragma once
// The small vocabulary of square-set helpers shared by host and device code.

#include <cstdint>

#include "gpu/runtime.h"

namespace varnhold {

inline constexpr uint64_t FILE_A = 0x0101010101010101ull;
inline constexpr uint64_t FILE_H = 0x8080808080808080ull;
inline constexpr uint64_t RANK_1 = 0x00000000000000FFull;
inline constexpr uint64_t RANK_4 = 0x00000000FF000000ull;
inline constexpr uint64_t RANK_5 = 0x000000FF00000000ull;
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

// The square of the king in `kings`, the lowest if there are several. A set without a king gives h8: a
// record whose king was taken (a child of a board on which a king could be captured, which no game
// reaches) still reads every table in range, and is counted as if its king stood on h8.
__host__ __device__ __forceinline__ int kingSquareOf(uint64_t kings) {
    return lowestSquare(kings | squareBit(63));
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

// ---- Shifts and fills -----------------------------------------------------------------------------
// Directions: 0 N (+8), 1 S (-8), 2 E (+1), 3 W (-1), 4 NE (+9), 5 NW (+7), 6 SE (-7), 7 SW (-9).

__host__ __device__ __forceinline__ constexpr int directionStep(int d) {
    return d == 0 ? 8 : d == 1 ? -8 : d == 2 ? 1 : d == 3 ? -1 : d == 4 ? 9 : d == 5 ? 7 : d == 6 ? -7 : -9;
}

template <int D>
__host__ __device__ __forceinline__ constexpr uint64_t shiftRaw(uint64_t set, int times) {
    constexpr int step = directionStep(D);
    return step > 0 ? set << (step * times) : set >> (-step * times);
}

// Squares a one-step move in direction D may land on (the file it would wrap into removed).
template <int D>
__host__ __device__ __forceinline__ constexpr uint64_t landingMask() {
    return D == 2 || D == 4 || D == 6 ? ~FILE_A : D == 3 || D == 5 || D == 7 ? ~FILE_H : ~0ull;
}

template <int D>
__host__ __device__ __forceinline__ uint64_t shiftOne(uint64_t set) {
    return shiftRaw<D>(set, 1) & landingMask<D>();
}

// Kogge-Stone occluded fill of the generators through the crossable squares, then one step: the squares
// the generators attack in direction D (the first square that is not crossable included).
template <int D>
__host__ __device__ __forceinline__ uint64_t occludedFill(uint64_t generators, uint64_t crossable) {
    crossable &= landingMask<D>();
    generators |= crossable & shiftRaw<D>(generators, 1);
    crossable &= shiftRaw<D>(crossable, 1);
    generators |= crossable & shiftRaw<D>(generators, 2);
    crossable &= shiftRaw<D>(crossable, 2);
    generators |= crossable & shiftRaw<D>(generators, 4);
    return shiftOne<D>(generators);
}

// Adds to `attacks` the squares the orthogonal sliders (directions 0 to 3) and the diagonal ones (4 to 7)
// attack by occluded fills through `crossable`; a kind without pieces costs nothing. Both helpers add into
// the caller's running value: returning a fresh one instead costs the hot counters up to 16 registers.
__host__ __device__ __forceinline__ void addSliderFillAttacks(uint64_t& attacks, uint64_t orthogonal, uint64_t diagonal,
                                                              uint64_t crossable) {
    if (orthogonal) {
        attacks |= occludedFill<0>(orthogonal, crossable) | occludedFill<1>(orthogonal, crossable) |
                   occludedFill<2>(orthogonal, crossable) | occludedFill<3>(orthogonal, crossable);
    }
    if (diagonal) {
        attacks |= occludedFill<4>(diagonal, crossable) | occludedFill<5>(diagonal, crossable) |
                   occludedFill<6>(diagonal, crossable) | occludedFill<7>(diagonal, crossable);
    }
}

// Adds to `count` the sliders' moves onto `targets` by the same fills, counted direction by direction: two
// pieces never reach one square in the same direction, the one behind being blocked by the other.
__host__ __device__ __forceinline__ void addSliderFillMoves(uint32_t& count, uint64_t orthogonal, uint64_t diagonal,
                                                            uint64_t crossable, uint64_t targets) {
    if (orthogonal) {
        count += popCount(occludedFill<0>(orthogonal, crossable) & targets) +
                 popCount(occludedFill<1>(orthogonal, crossable) & targets) +
                 popCount(occludedFill<2>(orthogonal, crossable) & targets) +
                 popCount(occludedFill<3>(orthogonal, crossable) & targets);
    }
    if (diagonal) {
        count += popCount(occludedFill<4>(diagonal, crossable) & targets) +
                 popCount(occludedFill<5>(diagonal, crossable) & targets) +
                 popCount(occludedFill<6>(diagonal, crossable) & targets) +
                 popCount(occludedFill<7>(diagonal, crossable) & targets);
    }
}

// The same fill one step at a time: frontier 1 = shiftOne(from) & allowed, frontier k+1 =
// shiftOne(frontier k & crossable) & allowed, seven steps; visit(frontier) sees every frontier. With
// StopEmpty the fill ends at the first empty frontier.
template <int D, bool StopEmpty, typename Visit>
__host__ __device__ __forceinline__ void stepwiseFill(uint64_t from, uint64_t crossable, uint64_t allowed,
                                                      Visit&& visit) {
    uint64_t frontier = shiftOne<D>(from) & allowed;
    for (int step = 0; step < 7; ++step) {
        if (StopEmpty && frontier == 0) return;
        visit(frontier);
        frontier = shiftOne<D>(frontier & crossable) & allowed;
    }
}

__host__ __device__ __forceinline__ uint64_t kingSpread(uint64_t set) {
    return shiftOne<0>(set) | shiftOne<1>(set) | shiftOne<2>(set) | shiftOne<3>(set) | shiftOne<4>(set) |
           shiftOne<5>(set) | shiftOne<6>(set) | shiftOne<7>(set);
}

// The set moved by knight offset i (0..7: +17, +15, +10, +6, -6, -10, -15, -17), without the squares it
// would reach by wrapping around the a- or h-file.
__host__ __device__ __forceinline__ uint64_t knightShift(uint64_t set, int i) {
    constexpr uint64_t notA = ~FILE_A, notH = ~FILE_H, notAB = ~(FILE_A | (FILE_A << 1)),
                       notGH = ~(FILE_H | (FILE_H >> 1));
    switch (i) {
        case 0: return (set << 17) & notA;
        case 1: return (set << 15) & notH;
        case 2: return (set << 10) & notAB;
        case 3: return (set << 6) & notGH;
        case 4: return (set >> 6) & notAB;
        case 5: return (set >> 10) & notGH;
        case 6: return (set >> 15) & notA;
        default: return (set >> 17) & notH;
    }
}

__host__ __device__ __forceinline__ uint64_t knightSpread(uint64_t set) {
    uint64_t spread = 0;
    for (int i = 0; i < 8; ++i) spread |= knightShift(set, i);
    return spread;
}

// Moves of every knight of the set onto `allowed` squares: one popcount per offset, so that a square two
// knights reach counts twice.
__host__ __device__ __forceinline__ uint32_t knightMoveCount(uint64_t knights, uint64_t allowed) {
    uint32_t count = 0;
    for (int i = 0; i < 8 && knights; ++i) count += popCount(knightShift(knights, i) & allowed);
    return count;
}

}  // namespace varnhold
