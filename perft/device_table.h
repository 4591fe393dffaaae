#pragma once
// The device's table of subtree counts, for the plies the device walks: like the host's table, an entry
// holds the whole board record and its plies beside the count, so that a hit is always the count of that
// very position and depth. Entries are written and read by many device threads at once, each under a
// version word of its own (see device_table.cuh).
//
// While a walk counts a board, the table holds it as pending: the walk's number and the board's place on
// its level stand in for the count, so that the same board met again on that level of that walk takes the
// first one's count when it is summed, rather than being walked twice.

#include <cstdint>

namespace varnhold {

struct DeviceTableEntry {
    uint64_t words[6];     // the board record
    uint64_t count;        // leaves `plies` plies below it; pending: the walk << 32 | the board's place
    uint32_t key;          // the plies, 0 when empty, DEVICE_TABLE_PENDING added while pending
    unsigned int version;  // odd while a thread writes the entry; each write adds two
};
static_assert(sizeof(DeviceTableEntry) == 64, "an entry is one cache line");

inline constexpr uint64_t DEVICE_TABLE_BUCKET_ENTRIES = 4;
inline constexpr uint32_t DEVICE_TABLE_PENDING = 1u << 31;
// A board's place on a level with no other board to take its count from.
inline constexpr uint32_t DEVICE_TABLE_NO_LINK = ~0u;

// A table in device memory as kernels see it: buckets of DEVICE_TABLE_BUCKET_ENTRIES entries, their
// number a power of two. No entries: no table.
struct DeviceTableView {
    DeviceTableEntry* entries = nullptr;
    uint64_t bucketMask = 0;
    unsigned long long* hits = nullptr;  // boards whose count a lookup found, or will take from another
    uint32_t walk = 0;                   // the number of the walk under way, from 1: what its pending entries hold
};

// The buckets of a table of at most `megabytes` MB: the largest power of two that fits, at least one.
inline uint64_t deviceTableBuckets(uint64_t megabytes) {
    const uint64_t bucketBytes = DEVICE_TABLE_BUCKET_ENTRIES * sizeof(DeviceTableEntry);
    uint64_t buckets = 1;
    while (buckets * 2 * bucketBytes <= (megabytes << 20)) buckets *= 2;
    return buckets;
}

}  // namespace varnhold
