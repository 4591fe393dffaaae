/*
 * Builds the host tables of the old counter: leaper and slider attacks, the squares between and
 * along lines, and the magic lookup for sliders. The first call of oldPerftTables builds
 * everything and later calls return the same object. The geometry has to come first, because
 * fillLookup enumerates blockers over the masks it leaves behind. Every slider entry comes from
 * rayWalkAttacks, a plain walk along the rays.
 */
#include "oldperft/old_perft_tables.h"

#include <memory>
#include <stdexcept>

#include "positions/bitboard.h"
#include "positions/position.h"

namespace varnhold {
namespace {

// The order matters: entries 0 to 3 are the straight directions and 4 to 7 the diagonal ones, and
// rayWalkAttacks picks its half by index. All eight together are the king's steps.
constexpr int RAY_STEPS[8][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

bool onBoard(int file, int rank) { return file >= 0 && file < 8 && rank >= 0 && rank < 8; }

// Squares reached by single steps (df, dr) from square.
uint64_t leaperTargets(int square, const int (*steps)[2], int count) {
    uint64_t set = 0;
    for (int i = 0; i < count; ++i) {
        const int file = fileOf(square) + steps[i][0];
        const int rank = rankOf(square) + steps[i][1];
        // File and rank are tested separately, so a step past the h-file is dropped instead of
        // wrapping to the a-file of another rank.
        if (onBoard(file, rank)) set |= squareBit(squareOf(file, rank));
    }
    return set;
}

// Square set of the ray from `from` in direction (df, dr), excluding `from`.
uint64_t raySquares(int from, int df, int dr) {
    uint64_t set = 0;
    for (int file = fileOf(from) + df, rank = rankOf(from) + dr; onBoard(file, rank); file += df, rank += dr) {
        set |= squareBit(squareOf(file, rank));
    }
    return set;
}

void buildGeometry(OldPerftTables& t) {
    constexpr int knightSteps[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
    for (int s = 0; s < 64; ++s) {
        t.rookAttacks[s] = rayWalkAttacks(s, 0, false);
        t.bishopAttacks[s] = rayWalkAttacks(s, 0, true);
        t.knightAttacks[s] = leaperTargets(s, knightSteps, 8);
        t.kingAttacks[s] = leaperTargets(s, RAY_STEPS, 8);

        // A blocker on the last square of a ray changes nothing, since that square is attacked
        // either way, so it can leave the mask. An edge the rook itself stands on must stay: for
        // a1 only rank 8 and the h-file go, which leaves a2 to a7 and b1 to g1, 12 squares.
        uint64_t edges = 0;
        if (rankOf(s) != 0) edges |= RANK_1;
        if (rankOf(s) != 7) edges |= RANK_8;
        if (fileOf(s) != 0) edges |= FILE_A;
        if (fileOf(s) != 7) edges |= FILE_H;
        t.rookAttacksMasked[s] = t.rookAttacks[s] & ~edges;
        t.bishopAttacksMasked[s] = t.bishopAttacks[s] & BISHOP_MASK_INNER;
    }
    // Pairs that share no rank, file or diagonal, and a square paired with itself, keep these
    // zeros.
    for (int a = 0; a < 64; ++a) {
        for (int b = 0; b < 64; ++b) {
            t.between[a][b] = 0;
            t.line[a][b] = 0;
        }
    }
    for (int a = 0; a < 64; ++a) {
        for (const auto& step : RAY_STEPS) {
            const uint64_t ray = raySquares(a, step[0], step[1]);
            const uint64_t fullLine = ray | raySquares(a, -step[0], -step[1]) | squareBit(a);
            uint64_t passed = 0;  // the squares walked so far: strictly between a and the next one
            for (int file = fileOf(a) + step[0], rank = rankOf(a) + step[1]; onBoard(file, rank);
                 file += step[0], rank += step[1]) {
                const int b = squareOf(file, rank);
                // Each pair is filled once, from its lower square, in both orders; the set is the
                // same from either end. For a1 and d1 it is b1 and c1, and for neighbours it is
                // empty.
                if (b > a) {
                    t.between[a][b] = passed;
                    t.between[b][a] = passed;
                }
                t.line[a][b] = fullLine;
                passed |= squareBit(b);
            }
        }
    }
}

// Spreads the low bits of `index` over the squares of `mask`, lowest square first.
uint64_t subsetOfMask(uint64_t mask, uint32_t index) {
    uint64_t subset = 0;
    for (int bit = 0; mask; ++bit) {
        // Taking the square out of the mask is also what ends the loop. With squares 1, 2 and 8 in
        // the mask, index 5 (binary 101) gives squares 1 and 8.
        const int square = popLowest(mask);
        if (index & (1u << bit)) subset |= squareBit(square);
    }
    return subset;
}

void fillLookup(OldPerftTables& t) {
    t.lookup.assign(FANCY_MAGIC_LOOKUP_SLOTS, 0);
    std::vector<bool> used(FANCY_MAGIC_LOOKUP_SLOTS, false);
    auto place = [&](int square, bool diagonal, const FancyMagicConstant& constant, uint64_t mask, int shift) {
        // Counting through all indices visits every blocker set once: 12 mask squares give 4096.
        const uint32_t subsets = 1u << popCount(mask);
        for (uint32_t i = 0; i < subsets; ++i) {
            const uint64_t occupied = subsetOfMask(mask, i);
            // The product wraps modulo 2^64 on purpose; the shift keeps its top bits as the index
            // within the square's own region, which starts at offset.
            const uint64_t slot = constant.offset + ((occupied * constant.magic) >> shift);
            const uint64_t attacks = rayWalkAttacks(square, occupied, diagonal);
            // Blocker sets may share a slot when their attacks agree: a rook on a1 sees the same
            // with a3 occupied as with a3 and a5. Different attacks in one slot would give wrong
            // moves, so the build stops. The range test comes first to keep the reads in bounds.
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
        // Rooks and bishops fill one shared array, so the collision test also covers overlaps
        // between their regions.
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

// Walks four rays from the square and stops each at its first blocker. The blocker's square is
// part of the result whatever its colour, so callers must remove their own pieces themselves.
uint64_t rayWalkAttacks(int square, uint64_t occupied, bool diagonal) {
    uint64_t attacks = 0;
    for (int d = diagonal ? 4 : 0; d < (diagonal ? 8 : 4); ++d) {
        for (int file = fileOf(square) + RAY_STEPS[d][0], rank = rankOf(square) + RAY_STEPS[d][1];
             onBoard(file, rank); file += RAY_STEPS[d][0], rank += RAY_STEPS[d][1]) {
            const uint64_t bit = squareBit(squareOf(file, rank));
            attacks |= bit;
            if (occupied & bit) break;
        }
    }
    return attacks;
}

const OldPerftTables& oldPerftTables() {
    // The language makes this initialisation run once even with several threads; if the build
    // throws, the next call tries again.
    static const std::unique_ptr<OldPerftTables> tables = buildTables();
    return *tables;
}

}  // namespace varnhold
