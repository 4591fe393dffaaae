#include "perft/transposition_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "perft/board_hash.h"

namespace varnhold {

TranspositionTable::TranspositionTable(uint64_t megabytes, uint64_t roomBytes) {
    const uint64_t bytes = std::min(megabytes << 20, roomBytes);
    buckets_ = 1;
    while (buckets_ * 2 * BUCKET_ENTRIES * sizeof(Entry) <= bytes) buckets_ *= 2;
    short_ = buckets_ * 2 * BUCKET_ENTRIES * sizeof(Entry) <= (megabytes << 20);
    active_ = std::min(buckets_, FIRST_BUCKETS);
    // Fresh anonymous pages read as zeros (empty entries) and cost no memory until written.
    const size_t size = buckets_ * BUCKET_ENTRIES * sizeof(Entry);
    void* entries = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (entries == MAP_FAILED) throw std::bad_alloc();
    entries_ = std::unique_ptr<Entry[], Unmap>(static_cast<Entry*>(entries), Unmap{size});
}

void TranspositionTable::Unmap::operator()(Entry* entries) const {
    munmap(entries, bytes);
}

uint64_t TranspositionTable::hashOf(const HexaBitBoardPosition& board, uint32_t plies) {
    return boardHash(board, plies);
}

TranspositionTable::Found TranspositionTable::find(const HexaBitBoardPosition& board, uint32_t plies) const {
    const Entry* bucket = bucketOf(hashOf(board, plies));
    for (uint64_t i = 0; i < BUCKET_ENTRIES; ++i) {
        const Entry& e = bucket[i];
        if (e.kind != Kind::Empty && e.plies == plies && e.board == board) return {e.kind, e.value};
    }
    return {};
}

void TranspositionTable::store(const HexaBitBoardPosition& board, uint32_t plies, Kind kind, uint64_t value) {
    // Three quarters full: double, while the table may.
    if (filled_ * 4 >= entries() * 3) {
        if (active_ < buckets_) {
            grow();
        } else if (short_) {
            short_ = false;
            if (onStoppedShort) onStoppedShort((buckets_ * BUCKET_ENTRIES * sizeof(Entry)) >> 20);
        }
    }
    Entry* bucket = bucketOf(hashOf(board, plies));
    Entry* slot = nullptr;
    uint64_t slotCost = ~0ull;
    for (uint64_t i = 0; i < BUCKET_ENTRIES; ++i) {
        Entry& e = bucket[i];
        if (e.kind != Kind::Empty && e.plies == plies && e.board == board) {
            slot = &e;
            break;
        }
        const uint64_t cost = e.kind == Kind::Empty ? 0 : 1 + uint64_t{e.plies} * 2 + (e.kind == Kind::Task ? 1 : 0);
        if (cost < slotCost) {
            slot = &e;
            slotCost = cost;
        }
    }
    if (slot->kind == Kind::Empty) ++filled_;
    *slot = Entry{board, value, plies, kind};
}

void TranspositionTable::grow() {
    const uint64_t old = active_;
    active_ *= 2;
    for (uint64_t b = 0; b < old; ++b) {
        Entry* from = entries_.get() + b * BUCKET_ENTRIES;
        Entry* to = from + old * BUCKET_ENTRIES;  // empty until now
        uint64_t moved = 0;
        for (uint64_t i = 0; i < BUCKET_ENTRIES; ++i) {
            if (from[i].kind == Kind::Empty || (hashOf(from[i].board, from[i].plies) & old) == 0) continue;
            to[moved++] = from[i];
            from[i] = Entry{};
        }
    }
}

}  // namespace varnhold
