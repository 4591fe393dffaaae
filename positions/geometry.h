#pragma once
// Constant chess geometry: leaper attacks and, per square and direction, the ray's
// squares, prefixes, lengths and distances. Directions: 0 north (+8), 1 south (-8), 2 east (+1),
// 3 west (-1), 4 north-east (+9), 5 north-west (+7), 6 south-east (-7), 7 south-west (-9).

#include <cstdint>

namespace varnhold {

inline constexpr int DIRECTION_COUNT = 8;
inline constexpr int MAX_RAY_LENGTH = 7;
// File and rank step of each direction.
inline constexpr int DIRECTION_STEPS[DIRECTION_COUNT][2] = {{0, 1}, {0, -1}, {1, 0},  {-1, 0},
                                                            {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

uint64_t knightAttackMask(int square);
uint64_t kingAttackMask(int square);

struct GeometryTables {
    uint64_t knightAttacks[64];
    uint64_t kingAttacks[64];
    uint64_t rayMasks[64][DIRECTION_COUNT];
    uint64_t rayPrefixMasks[64][DIRECTION_COUNT][8];  // [k]: the first k squares of the ray; 0 for k = 0 or k > L
    uint8_t raySquares[64][DIRECTION_COUNT][MAX_RAY_LENGTH];  // in order of distance; 0 beyond the ray
    uint8_t rayLengths[64][DIRECTION_COUNT];
    uint8_t rayDistance[64][DIRECTION_COUNT][64];  // k if the target is the ray's k-th square, else 0
};

// The host copies, computed on the first call.
const GeometryTables& geometryTables();

}  // namespace varnhold
