#pragma once
// The device's table of subtree counts, for the plies the device walks: like the host's table, an entry
// holds the whole board record and its plies beside the count, so that a hit is always the count of that
// very position and depth. Entries are written and read by many device threads at once, each under a
// version word of its own (see device_table.cuh).

#include <cstdint>

namespace varnhold {

struct DeviceTableEntry {
    uint64_t words[6];     // the board record
    uint64_t count;        // leaves `plies` plies below it
    uint32_t plies;        // 0: empty
    unsigned int version;  // odd while a thread writes the entry; each write adds two
};
static_assert(sizeof(DeviceTableEntry) == 64, "an entry is one cache line");

inline constexpr uint64_t DEVICE_TABLE_BUCKET_ENTRIES = 4;

// A table in device memory as kernels see it: buckets of DEVICE_TABLE_BUCKET_ENTRIES entries, their
// number a power of two. No entries: no table.
struct DeviceTableView {
    DeviceTableEntry* entries = nullptr;
    uint64_t bucketMask = 0;
    unsigned long long* hits = nullptr;  // boards a lookup found
};

// The buckets of a table of at most `megabytes` MB: the largest power of two that fits, at least one.
inline uint64_t deviceTableBuckets(uint64_t megabytes) {
    const uint64_t bucketBytes = DEVICE_TABLE_BUCKET_ENTRIES * sizeof(DeviceTableEntry);
    uint64_t buckets = 1;
    while (buckets * 2 * bucketBytes <= (megabytes << 20)) buckets *= 2;
    return buckets;
}

}  // namespace varnhold
