#pragma once
#include <cstdint>

namespace varnhold {

// What this process may still take of the host, now. UINT64_MAX where nothing limits it (or the limit
// cannot be read).
struct HostRoom {
    // Bytes it may still allocate and touch: the memory the system has available, within its control
    // group's limit and those of the groups above it (cgroup v2 memory.max or v1 memory.limit_in_bytes,
    // less what each group uses).
    uint64_t memory = UINT64_MAX;
    // Bytes of address space it may still map: its address-space limit (ulimit -v) less what it has
    // mapped. Reserved mappings (thread stacks that are never touched) count here, not in `memory`.
    uint64_t addressSpace = UINT64_MAX;
};
HostRoom hostRoom();

// Test hook: hostRoom().memory reads `bytes` from now on, whatever the machine has available, so that a
// test of a memory check need not depend on what else runs; 0 reads the machine again. The address-space
// limit still applies.
void assumeHostMemory(uint64_t bytes);

// Bytes of address space this process has mapped now.
uint64_t mappedBytes();

}  // namespace varnhold
