#include "positions/chess_tables.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "positions/bitboard.h"
#include "positions/geometry.h"
#include "positions/position.h"

namespace varnhold {
namespace {

constexpr int OPPOSITE_DIRECTION[DIRECTION_COUNT] = {1, 0, 3, 2, 7, 6, 5, 4};

void buildGeometry(OldPerftTables& t) {
    const GeometryTables& g = geometryTables();
    for (int s = 0; s < 64; ++s) {
        t.rookAttacks[s] = g.rayMasks[s][0] | g.rayMasks[s][1] | g.rayMasks[s][2] | g.rayMasks[s][3];
        t.bishopAttacks[s] = g.rayMasks[s][4] | g.rayMasks[s][5] | g.rayMasks[s][6] | g.rayMasks[s][7];
        t.knightAttacks[s] = g.knightAttacks[s];
        t.kingAttacks[s] = g.kingAttacks[s];

        uint64_t edges = 0;
        if (rankOf(s) != 0) edges |= RANK_1;
        if (rankOf(s) != 7) edges |= RANK_8;
        if (fileOf(s) != 0) edges |= FILE_A;
        if (fileOf(s) != 7) edges |= FILE_H;
        t.rookAttacksMasked[s] = t.rookAttacks[s] & ~edges;
        t.bishopAttacksMasked[s] = t.bishopAttacks[s] & BISHOP_MASK_INNER;
    }
    std::memset(t.between, 0, sizeof t.between);
    std::memset(t.line, 0, sizeof t.line);
    for (int a = 0; a < 64; ++a) {
        for (int d = 0; d < DIRECTION_COUNT; ++d) {
            const uint64_t fullLine = g.rayMasks[a][d] | g.rayMasks[a][OPPOSITE_DIRECTION[d]] | squareBit(a);
            for (int k = 1; k <= g.rayLengths[a][d]; ++k) {
                const int b = g.raySquares[a][d][k - 1];
                t.between[a][b] = g.rayPrefixMasks[a][d][k - 1];
                t.line[a][b] = fullLine;
            }
        }
    }
}

// Spreads the low bits of `index` over the squares of `mask`, lowest square first.
uint64_t subsetOfMask(uint64_t mask, uint32_t index) {
    uint64_t subset = 0;
    for (int bit = 0; mask; ++bit) {
        const int square = popLowest(mask);
        if (index & (1u << bit)) subset |= squareBit(square);
    }
    return subset;
}

void fillLookup(OldPerftTables& t) {
    t.lookup.assign(FANCY_MAGIC_LOOKUP_SLOTS, 0);
    std::vector<bool> used(FANCY_MAGIC_LOOKUP_SLOTS, false);
    auto place = [&](int square, bool diagonal, const FancyMagicConstant& constant, uint64_t mask, int shift) {
        const uint32_t subsets = 1u << popCount(mask);
        for (uint32_t i = 0; i < subsets; ++i) {
            const uint64_t occupied = subsetOfMask(mask, i);
            const uint64_t slot = constant.offset + ((occupied * constant.magic) >> shift);
            const uint64_t attacks = rayWalkAttacks(square, occupied, diagonal);
            if (slot >= t.lookup.size() || (used[slot] && t.lookup[slot] != attacks)) {
                throw std::runtime_error("fancy magic tables collide");
            }
            used[slot] = true;
            t.lookup[slot] = attacks;
        }
    };
    for (int s = 0; s < 64; ++s) {
        t.rookMagics[s] = {ROOK_FANCY_MAGICS[s].magic, ROOK_FANCY_MAGICS[s].offset, 0};
        t.bishopMagics[s] = {BISHOP_FANCY_MAGICS[s].magic, BISHOP_FANCY_MAGICS[s].offset, 0};
        place(s, false, ROOK_FANCY_MAGICS[s], t.rookAttacksMasked[s], ROOK_MAGIC_SHIFT);
        place(s, true, BISHOP_FANCY_MAGICS[s], t.bishopAttacksMasked[s], BISHOP_MAGIC_SHIFT);
    }
}

std::unique_ptr<OldPerftTables> buildTables() {
    auto tables = std::make_unique<OldPerftTables>();
    buildGeometry(*tables);
    fillLookup(*tables);
    return tables;
}

}  // namespace

uint64_t rayWalkAttacks(int square, uint64_t occupied, bool diagonal) {
    const GeometryTables& g = geometryTables();
    uint64_t attacks = 0;
    for (int d = diagonal ? 4 : 0; d < (diagonal ? 8 : 4); ++d) {
        for (int k = 0; k < g.rayLengths[square][d]; ++k) {
            const uint64_t bit = squareBit(g.raySquares[square][d][k]);
            attacks |= bit;
            if (occupied & bit) break;
        }
    }
    return attacks;
}

const OldPerftTables& oldPerftTables() {
    static const std::unique_ptr<OldPerftTables> tables = buildTables();
    return *tables;
}

}  // namespace varnhold
