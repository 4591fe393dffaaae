#pragma once
// The perft tool's table of subtree counts: a leaf count stored under the whole position it belongs to,
// so that a hit is always the count of that very position and depth, whatever two keys hash to.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "positions/hexa_board.h"

namespace varnhold {

class TranspositionTable {
  public:
    // A table of at most about `megabytes` MB and at most `roomBytes` bytes (at least one bucket). Raises
    // std::bad_alloc when the address space cannot be had. The table starts small and doubles in place as
    // it fills, so it takes memory in proportion to what it holds, up to its size.
    explicit TranspositionTable(uint64_t megabytes, uint64_t roomBytes = UINT64_MAX);

    // Called once, with the megabytes the table holds, when it is full at a size that `roomBytes` kept
    // below `megabytes`.
    std::function<void(uint64_t megabytes)> onStoppedShort;

    enum class Kind : uint32_t { Empty = 0, Count = 1, Task = 2 };
    struct Found {
        Kind kind = Kind::Empty;
        uint64_t value = 0;  // the leaf count, or the task number
    };

    // What is stored for the board `plies` plies above its leaves: its leaf count, the number of the task
    // that is counting it, or nothing.
    Found find(const HexaBitBoardPosition& board, uint32_t plies) const;
    // Starts reading the board's bucket, so that a find soon after need not wait for memory.
    void prefetch(const HexaBitBoardPosition& board, uint32_t plies) const {
        __builtin_prefetch(bucketOf(hashOf(board, plies)));
    }
    // Stores the board's leaf count, or the task that will count it, in place of what the board had; in a
    // full bucket of a table at its size, an entry of fewer plies (a cheaper subtree) gives way first, a
    // waiting task last.
    void store(const HexaBitBoardPosition& board, uint32_t plies, Kind kind, uint64_t value);

    // Entries the table holds room for now.
    uint64_t entries() const { return active_ * BUCKET_ENTRIES; }

  private:
    struct Entry {
        HexaBitBoardPosition board;
        uint64_t value;
        uint32_t plies;
        Kind kind;
    };
    static_assert(sizeof(Entry) == 64, "an entry is one cache line");
    static constexpr uint64_t BUCKET_ENTRIES = 4;
    static constexpr uint64_t FIRST_BUCKETS = 1u << 14;  // 4 MB

    struct Unmap {
        size_t bytes;
        void operator()(Entry* entries) const;
    };

    static uint64_t hashOf(const HexaBitBoardPosition& board, uint32_t plies);
    Entry* bucketOf(uint64_t hash) const { return entries_.get() + (hash & (active_ - 1)) * BUCKET_ENTRIES; }
    // Doubles the buckets in use: an entry of bucket b stays or moves to bucket b + the old count.
    void grow();

    uint64_t buckets_ = 0;  // the most buckets, a power of two
    bool short_ = false;    // roomBytes kept buckets_ below what megabytes allowed, and no one was told yet
    uint64_t active_ = 0;   // buckets in use, a power of two
    uint64_t filled_ = 0;   // entries not empty
    std::unique_ptr<Entry[], Unmap> entries_{nullptr, Unmap{0}};
};

}  // namespace varnhold
