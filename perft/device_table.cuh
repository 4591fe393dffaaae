#pragma once
// Lookups and stores of the device's table of subtree counts. Many threads store and look up at once, so
// each entry is guarded by its version word, as a sequence lock: a writer takes the entry by making the
// version odd (a thread that finds it odd, or loses the race for it, stores nothing: the table only
// keeps counts, and a count left out is walked again), writes it between two fences and makes the version
// even again. A reader takes an entry's words only when the version was even before them and the same
// after them, each read fenced off from the words, so a torn entry is never a hit. Every word is read
// and written as one relaxed access, which the device does with its ordinary loads and stores.
//
// A board the walk under way counts is claimed the same way, as pending; a board met later on the same
// level takes that board's count when the level above sums it. A pending entry holds the walk's number,
// so one left by an earlier walk (whose store lost its race) is never taken for this walk's.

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

// Reads the entry's key and count when it holds the board and no thread wrote it meanwhile.
__device__ __forceinline__ bool readEntry(const DeviceTableEntry& e, const HexaBitBoardPosition& board, uint32_t& key,
                                          uint64_t& count) {
    const unsigned int before = loadRelaxed(&e.version);
    if ((before & 1u) != 0) return false;
    __threadfence();
    const bool same = entryHolds(e, board);
    key = loadRelaxed(&e.key);
    count = loadRelaxed(&e.count);
    __threadfence();
    return same && loadRelaxed(&e.version) == before;
}

// Writes the entry, unless another thread is writing it: then the entry is left to that thread.
__device__ __forceinline__ bool writeEntry(DeviceTableEntry& e, const HexaBitBoardPosition& board, uint32_t key,
                                           uint64_t count) {
    const unsigned int version = loadRelaxed(&e.version);
    if ((version & 1u) != 0 || atomicCAS(&e.version, version, version + 1u) != version) return false;
    __threadfence();
    const uint64_t words[6] = {board.white,        board.pawns,      board.knights,
                               board.bishopQueens, board.rookQueens, board.kings};
    for (int w = 0; w < 6; ++w) storeRelaxed(&e.words[w], words[w]);
    storeRelaxed(&e.count, count);
    storeRelaxed(&e.key, key);
    __threadfence();
    atomicExch(&e.version, version + 2u);
    return true;
}

// What a bucket holds of a board `plies` plies above its leaves.
struct TableLook {
    bool found = false;                     // its count, in `count`
    uint32_t owner = DEVICE_TABLE_NO_LINK;  // else the place of the board that the walk under way counts for it
    uint64_t count = 0;
    DeviceTableEntry* slot = nullptr;  // else the entry to write it to: its own, else one it may take, if any
};

// An entry a board of `plies` plies may take costs at most 2 * plies + 1: an empty entry or a pending one
// of an earlier walk costs nothing, a count of p plies 2 * p + 1 (a cheaper subtree gives way first), and a
// board the walk under way counts one more.
__device__ __forceinline__ TableLook lookInTable(const DeviceTableView& table, const HexaBitBoardPosition& board,
                                                 uint32_t plies) {
    TableLook look;
    DeviceTableEntry* bucket = deviceTableBucket(table, board, plies);
    uint32_t slotCost = 2 * plies + 2;
    for (uint64_t i = 0; i < DEVICE_TABLE_BUCKET_ENTRIES; ++i) {
        DeviceTableEntry& e = bucket[i];
        const uint32_t key = loadRelaxed(&e.key);
        const bool pending = (key & DEVICE_TABLE_PENDING) != 0;
        const uint32_t held = key & ~DEVICE_TABLE_PENDING;
        const bool stale = pending && (loadRelaxed(&e.count) >> 32) != table.walk;
        // Most entries differ in their plies or first word; only a likely match pays for the fences.
        if (held == plies && loadRelaxed(&e.words[0]) == board.white) {
            uint32_t readKey = 0;
            uint64_t count = 0;
            if (readEntry(e, board, readKey, count) && (readKey & ~DEVICE_TABLE_PENDING) == plies) {
                if ((readKey & DEVICE_TABLE_PENDING) == 0) {
                    look.found = true;
                    look.count = count;
                    return look;
                }
                if ((count >> 32) == table.walk) look.owner = static_cast<uint32_t>(count);
                look.slot = &e;
                return look;
            }
        }
        const uint32_t cost = key == 0 || stale ? 0 : 2 * held + 1 + (pending ? 1 : 0);
        if (cost < slotCost) {
            look.slot = &e;
            slotCost = cost;
        }
    }
    return look;
}

// The board's count, when the table holds it: true. Otherwise, the place of the board on its level whose
// count it takes, when the walk under way counts that board already (owner), or else the board claims its
// entry for itself, at `place`, and is walked (owner stays DEVICE_TABLE_NO_LINK).
__device__ __forceinline__ bool findInDeviceTable(const DeviceTableView& table, const HexaBitBoardPosition& board,
                                                  uint32_t plies, uint32_t place, uint64_t& count, uint32_t& owner) {
    const TableLook look = lookInTable(table, board, plies);
    owner = DEVICE_TABLE_NO_LINK;
    if (look.found) {
        count = look.count;
        return true;
    }
    if (look.owner != DEVICE_TABLE_NO_LINK && look.owner != place) {
        owner = look.owner;
    } else if (look.slot != nullptr) {
        writeEntry(*look.slot, board, plies | DEVICE_TABLE_PENDING, uint64_t{table.walk} << 32 | place);
    }
    return false;
}

// Stores the board's count: in its own entry (pending or not), else in the entry it may take, if any.
__device__ __forceinline__ void storeInDeviceTable(const DeviceTableView& table, const HexaBitBoardPosition& board,
                                                   uint32_t plies, uint64_t count) {
    const TableLook look = lookInTable(table, board, plies);
    if (!look.found && look.slot != nullptr) writeEntry(*look.slot, board, plies, count);
}

}  // namespace varnhold
