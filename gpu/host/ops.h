#pragma once
// The op runner: how the API's calls queue device work, wait for it and drop it (ops.cpp says in what
// order ops run and what the race check sees of it). Internal to gpu/host. Every function is called
// with the runtime's mutex held; those taking the lock release it while an op runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/host/device_checks.h"
#include "gpu/host/runtime_state.h"
#include "gpu/host/streams.h"

namespace varnhold::hostgpu::detail {

// Queues op and takes it (op is left empty). Throws std::bad_alloc with op untouched.
uint64_t enqueue(Runtime& r, std::unique_ptr<QueuedOp>& op, const DeviceChecks& checks);
// Under immediate streams, the op just queued runs before its call returns. Throws std::bad_alloc, and
// leaves the op to whichever wait comes next.
void runIfImmediate(Runtime& r, std::unique_lock<std::mutex>& lock, uint64_t seq, const DeviceChecks& checks);

// Runs the queued ops the targets need, themselves included. Throws std::bad_alloc.
void runQueued(Runtime& r, std::unique_lock<std::mutex>& lock, const std::vector<uint64_t>& targets,
               const DeviceChecks& checks);
// Runs every queued op. Throws std::bad_alloc.
void runAll(Runtime& r, std::unique_lock<std::mutex>& lock, const DeviceChecks& checks);

// The wait of a synchronous copy: the work its place on the null stream waits for runs, and the host
// thread, which then copies, is ordered after the null stream and the blocking streams. Throws
// std::bad_alloc.
cudaError_t waitForCopy(Runtime& r, std::unique_lock<std::mutex>& lock, const DeviceChecks& checks);
// After a synchronous copy: later work of the null stream and of the blocking streams comes after it.
void copied(Runtime& r);

// A destroyed stream whose work has ended is released; the device still orders later null-stream work
// after what a blocking one did.
void retireStream(Runtime& r, VhStream* stream);
// Drops the queued work without running it; ops running on other host threads end first.
void dropQueued(Runtime& r, std::unique_lock<std::mutex>& lock);
// Releases every device buffer, page-locked host buffer, symbol, stream and event.
void releaseAll(Runtime& r);

}  // namespace varnhold::hostgpu::detail
