#pragma once
// Chess geometry of the old exact-perft counter: between and line tables, leaper attacks and
// fixed-shift fancy magics for sliders. The host copies are built once on first use; the device
// copies are written by InitOldPerftTables.

#include <cstdint>
#include <vector>

#include "positions/fancy_magic_constants.h"

namespace varnhold {

// One square's magic entry as the kernels load it: one 16-byte vector (magic low and high words,
// offset, and a word that is not read).
struct alignas(16) FancyMagicEntry {
    uint64_t magic;
    uint32_t offset;
    uint32_t unused;
};
static_assert(sizeof(FancyMagicEntry) == 16, "magic entries are loaded as one 16-byte vector");

inline constexpr int ROOK_MAGIC_SHIFT = 52;    // 12-bit index for every square
inline constexpr int BISHOP_MAGIC_SHIFT = 55;  // 9-bit index for every square
inline constexpr uint64_t BISHOP_MASK_INNER = 0x007E7E7E7E7E7E00ull;

struct OldPerftTables {
    uint64_t between[64][64];  // squares strictly between two squares on one line, else 0
    uint64_t line[64][64];     // the whole line through two distinct squares, else 0
    uint64_t rookAttacks[64];  // on an empty board
    uint64_t bishopAttacks[64];
    uint64_t knightAttacks[64];
    uint64_t kingAttacks[64];
    uint64_t rookAttacksMasked[64];  // without the edge squares that cannot block
    uint64_t bishopAttacksMasked[64];
    FancyMagicEntry rookMagics[64];
    FancyMagicEntry bishopMagics[64];
    std::vector<uint64_t> lookup;  // FANCY_MAGIC_LOOKUP_SLOTS attack sets

    uint64_t rookAttacksFrom(int square, uint64_t occupied) const {
        const FancyMagicEntry& e = rookMagics[square];
        return lookup[e.offset + (((occupied & rookAttacksMasked[square]) * e.magic) >> ROOK_MAGIC_SHIFT)];
    }
    uint64_t bishopAttacksFrom(int square, uint64_t occupied) const {
        const FancyMagicEntry& e = bishopMagics[square];
        return lookup[e.offset + (((occupied & bishopAttacksMasked[square]) * e.magic) >> BISHOP_MAGIC_SHIFT)];
    }
};

// The host copies, built on the first call. Raises std::runtime_error if two occupancies of the fixed
// magic set would share a slot with different attack sets.
const OldPerftTables& oldPerftTables();

// The slider attack set by walking the rays: every square of each ray up to and including the first
// occupied square. The reference that the lookup table is built from.
uint64_t rayWalkAttacks(int square, uint64_t occupied, bool diagonal);

// Builds the host copies if needed and copies each table whole to its device variable. A failed copy
// prints its line with the runtime's error code and text to standard output and the next copy goes on;
// the failure is then cleared from the runtime's last error, so a later launch check does not report it.
// Returns false when any copy failed: kernels reading the tables would then count wrongly.
bool InitOldPerftTables();

}  // namespace varnhold
