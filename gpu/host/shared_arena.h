#pragma once
// A block's shared memory on the worker that runs it. Internal to gpu/host.

#include <cstddef>

#include "gpu/host/device_facts.h"

namespace varnhold::hostgpu::detail {

// Static arrays from the start, the dynamic array at the end, where a guard page begins. Device code
// reaches both through checked arrays; the guard catches what a raw pointer does.
class SharedArena {
  public:
    SharedArena() = default;
    SharedArena(const SharedArena&) = delete;
    SharedArena& operator=(const SharedArena&) = delete;
    ~SharedArena();

    // Maps the arena on first use; false when it cannot be mapped.
    bool map();

    // Starts a block whose dynamic shared memory is bytes long (rounded up to 16, the device's alignment,
    // for its start); returns the dynamic array, or null when the race check could not renew the arena.
    // Fresh memory holds the fill byte, if one is set.
    void* startBlock(size_t bytes, int fill);

    // Places a static array of the block; null when the block's shared memory cannot hold it.
    void* place(size_t bytes, size_t align, int fill);

  private:
    char* base_ = nullptr;
    size_t dynamicStart_ = kMaxSharedBytes;
    size_t staticEnd_ = 0;
};

}  // namespace varnhold::hostgpu::detail
