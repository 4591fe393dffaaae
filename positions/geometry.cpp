#include "positions/geometry.h"

#include <cstring>
#include <memory>

namespace varnhold {
namespace {

bool onBoard(int file, int rank) {
    return file >= 0 && file < 8 && rank >= 0 && rank < 8;
}

uint64_t leaperTargets(int square, const int (*steps)[2]) {
    uint64_t set = 0;
    for (int i = 0; i < 8; ++i) {
        const int file = square % 8 + steps[i][0];
        const int rank = square / 8 + steps[i][1];
        if (onBoard(file, rank)) set |= 1ull << (rank * 8 + file);
    }
    return set;
}

std::unique_ptr<GeometryTables> buildGeometry() {
    auto tables = std::make_unique<GeometryTables>();
    GeometryTables& t = *tables;
    std::memset(&t, 0, sizeof t);
    for (int s = 0; s < 64; ++s) {
        t.knightAttacks[s] = knightAttackMask(s);
        t.kingAttacks[s] = kingAttackMask(s);
        for (int d = 0; d < DIRECTION_COUNT; ++d) {
            uint64_t mask = 0;
            int k = 0;
            for (int file = s % 8, rank = s / 8; k < MAX_RAY_LENGTH;) {
                file += DIRECTION_STEPS[d][0];
                rank += DIRECTION_STEPS[d][1];
                if (!onBoard(file, rank)) break;
                const int square = rank * 8 + file;
                ++k;
                t.raySquares[s][d][k - 1] = static_cast<uint8_t>(square);
                mask |= 1ull << square;
                t.rayDistance[s][d][square] = static_cast<uint8_t>(k);
                t.rayPrefixMasks[s][d][k] = mask;
            }
            t.rayMasks[s][d] = mask;
            t.rayLengths[s][d] = static_cast<uint8_t>(k);
        }
    }
    return tables;
}

}  // namespace

uint64_t knightAttackMask(int square) {
    constexpr int steps[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    return leaperTargets(square, steps);
}

uint64_t kingAttackMask(int square) {
    return leaperTargets(square, DIRECTION_STEPS);
}

const GeometryTables& geometryTables() {
    static const std::unique_ptr<GeometryTables> tables = buildGeometry();
    return *tables;
}

}  // namespace varnhold
