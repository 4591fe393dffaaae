/*
 * Serves block after block from one mapping that is kept until the arena is destroyed. Static
 * arrays grow up from its base, while the dynamic array is set against its top, just below an
 * inaccessible page. A successful map must come before startBlock, which resets both bounds; place
 * then hands out the gap between them until the next startBlock.
 */
#include "gpu/host/shared_arena.h"

#include <algorithm>
#include <cstring>

#include "gpu/host/fiber_stacks.h"
#include "gpu/host/race_check.h"

namespace varnhold::hostgpu::detail {
namespace {

// Race check: renews the pages of [base, base + bytes) that are in memory, which are those used since the
// last renewal (a renewed page leaves memory); base and bytes are whole pages.
bool renewTouched(void* base, size_t bytes) {
    if (!race::ENABLED) return true;
    const size_t page = pageBytes(), pages = bytes / page;
    unsigned char resident[1024];
    char* start = static_cast<char*>(base);
    for (size_t first = 0; first < pages; first += sizeof(resident)) {
        const size_t count = std::min(pages - first, sizeof(resident));
        // When residency cannot be read, the whole range is renewed, touched or not.
        if (mincore(start + first * page, count * page, resident) != 0) return race::renew(base, bytes);
        for (size_t k = 0; k < count;) {
            if ((resident[k] & 1) == 0) {
                ++k;
                continue;
            }
            size_t end = k;
            while (end < count && (resident[end] & 1) != 0) ++end;
            if (!race::renew(start + (first + k) * page, (end - k) * page)) return false;
            k = end;
        }
    }
    return true;
}

// A negative fill means none is set, and the bytes keep what they held.
void prepare(char* start, size_t bytes, int fill) {
    if (fill >= 0) std::memset(start, fill, bytes);
}

}  // namespace

SharedArena::~SharedArena() {
    if (base_ == nullptr) return;
#if VH_ASAN
    ASAN_UNPOISON_MEMORY_REGION(base_, kMaxSharedBytes);
#endif
    unmapWorkerMemory(base_, kMaxSharedBytes + pageBytes());
}

bool SharedArena::map() {
    if (base_ != nullptr) return true;
    const size_t bytes = kMaxSharedBytes + pageBytes();
    void* base = mapWorkerMemory(bytes, MAP_NORESERVE);
    if (base == MAP_FAILED) return false;
    if (mprotect(static_cast<char*>(base) + kMaxSharedBytes, pageBytes(), PROT_NONE) != 0) {
        unmapWorkerMemory(base, bytes);
        return false;
    }
    base_ = static_cast<char*>(base);
    return true;
}

void* SharedArena::startBlock(size_t bytes, int fill) {
    if (!renewTouched(base_, kMaxSharedBytes)) return nullptr;  // no earlier block's accesses
    // For example, 20 bytes round to 32, so the array starts 32 below the guard page and 12 spare
    // bytes lie after it; under ASan those stay poisoned.
    const size_t rounded = (bytes + 15) / 16 * 16;
    dynamicStart_ = kMaxSharedBytes - rounded;
    staticEnd_ = 0;
    char* start = base_ + dynamicStart_;
#if VH_ASAN
    ASAN_POISON_MEMORY_REGION(base_, kMaxSharedBytes);
    ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#endif
    prepare(start, bytes, fill);
    return start;
}

void* SharedArena::place(size_t bytes, size_t align, int fill) {
    align = std::max<size_t>(align, 16);
    const size_t offset = (staticEnd_ + align - 1) / align * align;
    // Testing offset first keeps the subtraction from wrapping, and subtracting instead of adding
    // keeps a huge bytes from overflowing past the check.
    if (offset > dynamicStart_ || bytes > dynamicStart_ - offset) return nullptr;
    staticEnd_ = offset + bytes;
    char* start = base_ + offset;
#if VH_ASAN
    ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#endif
    prepare(start, bytes, fill);
    return start;
}

}  // namespace varnhold::hostgpu::detail
