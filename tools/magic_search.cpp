// Offline search for the fixed-shift slider magics behind the attack lookup.
//
// A rook index is the top 12 bits of (occ & mask) * magic and a bishop index the
// top 9 bits, for every square, so a square needs nothing but a magic and an
// offset into one attack table shared by all 128 (slider, square) regions.
//
// 1. For every region, try a few million sparse random magics (fixed seed) and
//    keep the best few hundred that map every subset of the mask without a
//    harmful collision. "Best" means the indices use few distinct bits (ideally
//    one per mask bit, so the used slots form a regular lattice that another
//    region with the same gaps can interleave with), then a short index range.
// 2. Pack the regions first-fit, biggest masks first. For each region the magic
//    whose lowest fitting offset ends lowest in the table wins. Two entries may
//    share a slot only when they hold the same attack set.
// 3. Rebuild the table from scratch with plain ray walks and check every subset
//    of every mask before writing the header.
//
// Usage: varnhold_magic_search [output-header]   (standard output by default)
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using u64 = uint64_t;

constexpr u64 SEED = 0x5eed0f7a61e5ull;
constexpr long TRIES_PER_REGION = 2000000;
constexpr size_t POOL_SIZE = 256;

enum Slider { ROOK = 0, BISHOP = 1 };
constexpr int SHIFT[2] = {52, 55};
constexpr int DIRS[2][4][2] = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}, {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};

// Squares reached from s along each ray, up to and including the first occupied one.
u64 rayAttacks(Slider kind, int s, u64 occ) {
    u64 att = 0;
    for (const auto& d : DIRS[kind]) {
        for (int f = s % 8 + d[0], r = s / 8 + d[1]; f >= 0 && f < 8 && r >= 0 && r < 8; f += d[0], r += d[1]) {
            att |= 1ull << (r * 8 + f);
            if (occ >> (r * 8 + f) & 1) break;
        }
    }
    return att;
}

// Squares whose occupancy can change the attack set: the empty-board rays minus
// the edge squares that can only ever end a ray.
u64 relevantMask(Slider kind, int s) {
    u64 m = rayAttacks(kind, s, 0);
    if (kind == BISHOP) return m & 0x007e7e7e7e7e7e00ull;
    const int f = s % 8, r = s / 8;
    if (r != 0) m &= ~0x00000000000000ffull;
    if (r != 7) m &= ~0xff00000000000000ull;
    if (f != 0) m &= ~0x0101010101010101ull;
    if (f != 7) m &= ~0x8080808080808080ull;
    return m;
}

int popcount(u64 x) {
    return int(std::bitset<64>(x).count());
}

struct Rng {  // splitmix64: the same sequence on every platform
    u64 state;
    u64 next() {
        u64 z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    u64 sparse(int bits) {  // exactly `bits` random bits set
        u64 m = 0;
        while (popcount(m) < bits) m |= 1ull << (next() & 63);
        return m;
    }
};

struct Region {  // one slider on one square
    Slider kind;
    int square;
    std::vector<u64> occupancies, attacks;  // every subset of the mask and its attack set
    u64 magic = 0;
    uint32_t offset = 0;
};

struct Candidate {
    u64 magic;
    uint32_t lo, hi;  // smallest and largest index produced
    int bits;         // distinct bits over all indices
    bool operator<(const Candidate& o) const {
        if (bits != o.bits) return bits < o.bits;
        if (hi - lo != o.hi - o.lo) return hi - lo < o.hi - o.lo;
        return magic < o.magic;
    }
};

struct Entry {
    uint32_t index;
    u64 attacks;
};

// Maps every subset of a region's mask through a magic. Returns false when two
// subsets with different attack sets collide; otherwise fills the distinct
// indices (with their attack sets) and/or a summary.
class Mapper {
  public:
    bool map(const Region& reg, u64 magic, std::vector<Entry>* entries, Candidate* summary) {
        ++epoch_;
        if (entries) entries->clear();
        const int shift = SHIFT[reg.kind];
        uint32_t lo = 4096, hi = 0, seen = 0;
        for (size_t i = 0; i < reg.occupancies.size(); ++i) {
            const uint32_t idx = uint32_t((reg.occupancies[i] * magic) >> shift);
            if (stamp_[idx] == epoch_) {
                if (held_[idx] != reg.attacks[i]) return false;
                continue;
            }
            stamp_[idx] = epoch_;
            held_[idx] = reg.attacks[i];
            lo = std::min(lo, idx);
            hi = std::max(hi, idx);
            seen |= idx;
            if (entries) entries->push_back({idx, reg.attacks[i]});
        }
        if (summary) *summary = {magic, lo, hi, popcount(seen)};
        return true;
    }

  private:
    std::vector<u64> held_ = std::vector<u64>(4096);
    std::vector<uint32_t> stamp_ = std::vector<uint32_t>(4096, 0);
    uint32_t epoch_ = 0;
};

std::vector<Candidate> searchMagics(const Region& reg, Rng& rng, Mapper& mapper) {
    std::vector<Candidate> pool;
    Candidate c;
    for (long t = 0; t < TRIES_PER_REGION; ++t) {
        if (!mapper.map(reg, rng.sparse(3 + int(t % 6)), nullptr, &c)) continue;
        pool.push_back(c);
        if (pool.size() >= 4 * POOL_SIZE) {
            std::sort(pool.begin(), pool.end());
            pool.resize(POOL_SIZE);
        }
    }
    std::sort(pool.begin(), pool.end());
    if (pool.size() > POOL_SIZE) pool.resize(POOL_SIZE);
    return pool;
}

// Lowest offset in [from, limit) where every entry lands on a free slot or on one
// already holding the same attack set; -1 when there is none. 0 marks a free slot
// (a slider always attacks at least one square).
long long lowestFit(const std::vector<u64>& table, const std::vector<Entry>& entries, long long from, long long limit) {
    for (long long off = from; off < limit; ++off) {
        bool fits = true;
        for (const Entry& e : entries) {
            const size_t slot = size_t(off) + e.index;
            if (slot < table.size() && table[slot] != 0 && table[slot] != e.attacks) {
                fits = false;
                break;
            }
        }
        if (fits) return off;
    }
    return -1;
}

// Places the region using the pool magic that ends lowest in the table.
void place(Region& reg, const std::vector<Candidate>& pool, std::vector<u64>& table, size_t firstFree, Mapper& mapper) {
    long long bestEnd = -1;
    std::vector<Entry> entries, bestEntries;
    for (const Candidate& c : pool) {
        // Sharing a slot across regions needs two squares with the same attack set,
        // which hardly happens, so the fit search starts at the first free slot.
        const long long from = std::max(0ll, (long long)firstFree - c.lo);
        if (bestEnd >= 0 && from + c.hi + 1 >= bestEnd) continue;
        mapper.map(reg, c.magic, &entries, nullptr);
        const long long limit = bestEnd < 0 ? (long long)table.size() + 1 : bestEnd - c.hi - 1;
        const long long off = lowestFit(table, entries, from, limit);
        if (off < 0) continue;
        bestEnd = off + c.hi + 1;
        reg.magic = c.magic;
        reg.offset = uint32_t(off);
        bestEntries.swap(entries);
    }
    if (table.size() < size_t(bestEnd)) table.resize(size_t(bestEnd), 0);
    for (const Entry& e : bestEntries) table[reg.offset + e.index] = e.attacks;
}

// Rebuilds the table from the magics and offsets alone and checks that every
// subset of every mask reads back its ray-walk attack set. Returns the number of
// slots (1 + largest slot used), or 0 on any failure.
size_t verify(const std::vector<Region>& regions) {
    std::vector<u64> table;
    size_t slots = 0;
    for (const Region& reg : regions) {
        const u64 mask = relevantMask(reg.kind, reg.square);
        u64 occ = 0;
        do {
            const u64 slot = reg.offset + ((occ * reg.magic) >> SHIFT[reg.kind]);
            const u64 att = rayAttacks(reg.kind, reg.square, occ);
            if (slot >= table.size()) table.resize(slot + 1, 0);
            if (table[slot] != 0 && table[slot] != att) {
                std::fprintf(stderr, "collision at slot %llu (%s on square %d)\n", (unsigned long long)slot,
                             reg.kind == ROOK ? "rook" : "bishop", reg.square);
                return 0;
            }
            table[slot] = att;
            slots = std::max<size_t>(slots, size_t(slot) + 1);
            occ = (occ - mask) & mask;
        } while (occ);
    }
    return slots;
}

void writeHeader(std::FILE* out, const std::vector<Region>& regions, size_t slots) {
    std::fprintf(
        out,
        "#pragma once\n"
        "// Generated by tools/magic_search.cpp (build target varnhold_magic_search); do not edit by hand.\n"
        "// Fixed-shift slider magics: rook indices are the top 12 bits of the product, bishop indices the top 9.\n"
        "#include <cstdint>\n\n"
        "namespace varnhold {\n\n"
        "struct FancyMagicConstant {\n"
        "    uint64_t magic;\n"
        "    uint32_t offset;\n"
        "};\n\n"
        "inline constexpr uint32_t FANCY_MAGIC_LOOKUP_SLOTS = %zu;\n",
        slots);
    for (Slider kind : {ROOK, BISHOP}) {
        std::fprintf(out, "\ninline constexpr FancyMagicConstant %s_FANCY_MAGICS[64] = {\n",
                     kind == ROOK ? "ROOK" : "BISHOP");
        for (const Region& reg : regions) {
            if (reg.kind != kind) continue;
            std::fprintf(out, "    {0x%016llxull, %6u},  // %c%d\n", (unsigned long long)reg.magic, reg.offset,
                         'a' + reg.square % 8, 1 + reg.square / 8);
        }
        std::fprintf(out, "};\n");
    }
    std::fprintf(out, "\n}  // namespace varnhold\n");
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<Region> regions;  // rooks a1..h8, then bishops a1..h8
    for (Slider kind : {ROOK, BISHOP}) {
        for (int s = 0; s < 64; ++s) {
            Region reg{kind, s, {}, {}};
            const u64 mask = relevantMask(kind, s);
            u64 occ = 0;
            do {  // carry-rippler walk over all subsets of the mask
                reg.occupancies.push_back(occ);
                reg.attacks.push_back(rayAttacks(kind, s, occ));
                occ = (occ - mask) & mask;
            } while (occ);
            regions.push_back(std::move(reg));
        }
    }

    Rng rng{SEED};
    Mapper mapper;
    std::vector<std::vector<Candidate>> pools;
    for (const Region& reg : regions) pools.push_back(searchMagics(reg, rng, mapper));

    std::vector<size_t> order(regions.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return regions[a].occupancies.size() > regions[b].occupancies.size(); });
    std::vector<u64> table;
    size_t firstFree = 0;
    for (size_t i : order) {
        if (pools[i].empty()) {
            std::fprintf(stderr, "no magic found for %s on square %d\n", regions[i].kind == ROOK ? "rook" : "bishop",
                         regions[i].square);
            return 1;
        }
        place(regions[i], pools[i], table, firstFree, mapper);
        while (firstFree < table.size() && table[firstFree] != 0) ++firstFree;
    }

    const size_t slots = verify(regions);
    if (slots == 0 || slots != table.size()) {
        std::fprintf(stderr, "verification failed\n");
        return 1;
    }
    std::FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    writeHeader(out, regions, slots);
    if (out != stdout && std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "%zu table slots (non-overlapping layout: 294912), %.1f s\n", slots, seconds);
    return 0;
}
