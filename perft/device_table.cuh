#pragma once
// Lookups and stores of the device's table of subtree counts. Many threads store and look up at once, so
// each entry is guarded by its version word, as a sequence lock: a writer takes the entry by making the
// version odd (a thread that finds it odd, or loses the race for it, stores nothing: the table only
// keeps counts, and a count left out is walked again), writes it between two fences and makes the version
// even again. A reader takes an entry's words only when the version was even before them and the same
// after them, each read fenced off from the words, so a torn entry is never a hit. Every word is read
// and written as one relaxed access, which the device does with its ordinary loads and stores.

#include <cstdint>

#include "gpu/runtime.h"
#include "perft/board_hash.h"
#include "perft/device_table.h"
#include "positions/hexa_board.h"

namespace varnhold {

template <typename T>
__device__ __forceinline__ T loadRelaxed(const T* address) {
#if VARNHOLD_HOST_BACKEND
    return __atomic_load_n(address, __ATOMIC_RELAXED);
#else
    return *static_cast<const volatile T*>(address);
#endif
}

template <typename T>
__device__ __forceinline__ void storeRelaxed(T* address, T value) {
#if VARNHOLD_HOST_BACKEND
    __atomic_store_n(address, value, __ATOMIC_RELAXED);
#else
    *static_cast<volatile T*>(address) = value;
#endif
}

__device__ __forceinline__ DeviceTableEntry* deviceTableBucket(const DeviceTableView& table,
                                                               const HexaBitBoardPosition& board, uint32_t plies) {
    return table.entries + (boardHash(board, plies) & table.bucketMask) * DEVICE_TABLE_BUCKET_ENTRIES;
}

// Whether the entry's words are the board's, each read once.
__device__ __forceinline__ bool entryHolds(const DeviceTableEntry& e, const HexaBitBoardPosition& board) {
    const uint64_t words[6] = {board.white,        board.pawns,      board.knights,
                               board.bishopQueens, board.rookQueens, board.kings};
    bool same = true;
    for (int w = 0; w < 6; ++w) same &= loadRelaxed(&e.words[w]) == words[w];
    return same;
}

// The leaves `plies` plies below the board, when the table holds them.
__device__ __forceinline__ bool findInDeviceTable(const DeviceTableView& table, const HexaBitBoardPosition& board,
                                                  uint32_t plies, uint64_t& count) {
    DeviceTableEntry* bucket = deviceTableBucket(table, board, plies);
    for (uint64_t i = 0; i < DEVICE_TABLE_BUCKET_ENTRIES; ++i) {
        DeviceTableEntry& e = bucket[i];
        // Most entries differ in their plies or first word; only a likely hit pays for the fences.
        if (loadRelaxed(&e.plies) != plies || loadRelaxed(&e.words[0]) != board.white) continue;
        const unsigned int before = loadRelaxed(&e.version);
        if ((before & 1u) != 0) continue;
        __threadfence();
        const bool same = entryHolds(e, board) && loadRelaxed(&e.plies) == plies;
        const uint64_t value = loadRelaxed(&e.count);
        __threadfence();
        if (same && loadRelaxed(&e.version) == before) {
            count = value;
            return true;
        }
    }
    return false;
}

// Stores the board's count in its bucket: in an entry of its own, else an empty one, else the entry of
// fewest plies (a cheaper subtree) when that is not more than the board's.
__device__ __forceinline__ void storeInDeviceTable(const DeviceTableView& table, const HexaBitBoardPosition& board,
                                                   uint32_t plies, uint64_t count) {
    DeviceTableEntry* bucket = deviceTableBucket(table, board, plies);
    DeviceTableEntry* slot = nullptr;
    uint32_t slotPlies = plies + 1;
    for (uint64_t i = 0; i < DEVICE_TABLE_BUCKET_ENTRIES; ++i) {
        DeviceTableEntry& e = bucket[i];
        const uint32_t held = loadRelaxed(&e.plies);
        if (held == plies && entryHolds(e, board)) return;
        if (held < slotPlies) {
            slot = &e;
            slotPlies = held;
        }
    }
    if (slot == nullptr) return;
    const unsigned int version = loadRelaxed(&slot->version);
    if ((version & 1u) != 0 || atomicCAS(&slot->version, version, version + 1u) != version) return;
    __threadfence();
    const uint64_t words[6] = {board.white,        board.pawns,      board.knights,
                               board.bishopQueens, board.rookQueens, board.kings};
    for (int w = 0; w < 6; ++w) storeRelaxed(&slot->words[w], words[w]);
    storeRelaxed(&slot->count, count);
    storeRelaxed(&slot->plies, plies);
    __threadfence();
    atomicExch(&slot->version, version + 2u);
}

}  // namespace varnhold
