// The runtime API of the host backend: device, memory, symbols, launches, events and streams. Each call
// checks its arguments against the runtime's state and leaves device work to the op runner (ops.cpp);
// runtime_state.h says how errors are reported.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "gpu/host/device_checks.h"
#include "gpu/host/device_facts.h"
#include "gpu/host/device_memory.h"
#include "gpu/host/fault_injection.h"
#include "gpu/host/ops.h"
#include "gpu/host/race_check.h"
#include "gpu/host/runtime_state.h"
#include "gpu/host/streams.h"
#include "gpu/host/test_hooks.h"

namespace varnhold::hostgpu::detail {

Runtime& rt() {
    static Runtime* instance = new Runtime();  // never destroyed: worker threads may outlive statics
    return *instance;
}

namespace {

// Common entry of every call: sticky errors first, then an injected fault (sticky if its class is).
cudaError_t enter(Runtime& r, RuntimeOp op) {
    ++r.calls[static_cast<size_t>(op)];
    if (r.sticky != cudaSuccess) return r.sticky;
    const cudaError_t fault = takeFault(r, op);
    if (isSticky(fault)) r.sticky = fault;
    return record(r, fault);
}

// A call of op: under the runtime's mutex, after the common entry, body(r, lock) answers it. The runtime's
// bookkeeping failing to allocate is the call's cudaErrorMemoryAllocation; what an injected fault throws
// reaches the caller.
template <typename Body>
cudaError_t runtimeCall(RuntimeOp op, Body&& body) {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, op)) return e;
    try {
        return body(r, lock);
    } catch (const std::bad_alloc&) {
        return record(r, cudaErrorMemoryAllocation);
    }
}

size_t regionBytes(size_t size) {
    return size;
}
size_t regionBytes(const DeviceBuffer& buffer) {
    return buffer.size;
}

template <typename Regions>
bool inRegion(const Regions& regions, const void* p, size_t count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = regions.upper_bound(a);
    if (it == regions.begin()) return false;
    --it;
    const size_t size = regionBytes(it->second);
    return a - it->first <= size && count <= size - (a - it->first);
}

bool isDevice(Runtime& r, const void* p, size_t count) {
    return inRegion(r.allocations, p, count) || inRegion(r.symbols, p, count);
}

size_t roundedBytes(size_t size) {
    return (size + 255) / 256 * 256;
}

bool validStream(Runtime& r, cudaStream_t stream) {
    return stream == nullptr || (r.streams.count(stream) != 0 && !stream->destroyed);
}

using Lock = std::unique_lock<std::mutex>;

// The pointers of a copy of count > 0 bytes: both set, and the device side of its direction in device
// memory. Host to host and the default direction take any pointers.
cudaError_t checkCopy(Runtime& r, void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (dst == nullptr || src == nullptr) return record(r, cudaErrorInvalidValue);
    bool ok = true;
    switch (kind) {
        case cudaMemcpyHostToHost: break;
        case cudaMemcpyHostToDevice: ok = isDevice(r, dst, count); break;
        case cudaMemcpyDeviceToHost: ok = isDevice(r, src, count); break;
        case cudaMemcpyDeviceToDevice: ok = isDevice(r, dst, count) && isDevice(r, src, count); break;
        case cudaMemcpyDefault: break;
        default: return record(r, cudaErrorInvalidMemcpyDirection);
    }
    return ok ? cudaSuccess : record(r, cudaErrorInvalidValue);
}

// Queues op, its kind, stream and operands set, and runs it at once under immediate streams.
cudaError_t queueOp(Runtime& r, Lock& lock, std::unique_ptr<QueuedOp> op, const DeviceChecks& checks) {
    const uint64_t seq = enqueue(r, op, checks);
    runIfImmediate(r, lock, seq, checks);
    return cudaSuccess;
}

// A memset of device memory on stream, asynchronous to the host.
cudaError_t memsetOn(RuntimeOp call, void* devPtr, int value, size_t count, cudaStream_t stream) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(call, [&](Runtime& r, Lock& lock) {
        if (!validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        if (count == 0) return cudaSuccess;
        if (!isDevice(r, devPtr, count)) return record(r, cudaErrorInvalidValue);
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::Memset;
        op->stream = stream;
        op->dst = devPtr;
        op->value = value;
        op->count = count;
        return queueOp(r, lock, std::move(op), checks);
    });
}

// A synchronous copy of count bytes at offset in a symbol of symbolSize bytes, to the symbol (dst is the
// symbol) or from it (src is), as direction says; kind may also be device to device or the default.
cudaError_t symbolCopy(RuntimeOp op, void* dst, const void* src, size_t symbolSize, size_t count, size_t offset,
                       cudaMemcpyKind kind, cudaMemcpyKind direction) {
    const bool toSymbol = direction == cudaMemcpyHostToDevice;
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(op, [&](Runtime& r, Lock& lock) {
        if (cudaError_t e = waitForCopy(r, lock, checks)) return e;
        if (kind != direction && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
            return record(r, cudaErrorInvalidMemcpyDirection);
        }
        if (offset > symbolSize || count > symbolSize - offset) return record(r, cudaErrorInvalidValue);
        if (count > 0 && (toSymbol ? src : dst) == nullptr) return record(r, cudaErrorInvalidValue);
        if (count > 0) {
            if (toSymbol) {
                std::memmove(static_cast<char*>(dst) + offset, src, count);
            } else {
                std::memmove(dst, static_cast<const char*>(src) + offset, count);
            }
        }
        copied(r);
        return cudaSuccess;
    });
}

}  // namespace

cudaError_t memcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
    return symbolCopy(RuntimeOp::MemcpyToSymbol, symbol, src, symbolSize, count, offset, kind, cudaMemcpyHostToDevice);
}

cudaError_t memcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                             cudaMemcpyKind kind) {
    return symbolCopy(RuntimeOp::Memcpy, dst, symbol, symbolSize, count, offset, kind, cudaMemcpyDeviceToHost);
}

cudaError_t getSymbolAddress(void** devPtr, void* symbol, size_t symbolSize) {
    return runtimeCall(RuntimeOp::GetSymbolAddress, [&](Runtime& r, Lock&) {
        if (devPtr == nullptr) return record(r, cudaErrorInvalidValue);
        r.symbols[reinterpret_cast<uintptr_t>(symbol)] = symbolSize;  // copies may now address it
        *devPtr = symbol;
        return cudaSuccess;
    });
}

}  // namespace varnhold::hostgpu::detail

namespace varnhold::hostgpu {

void launch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, void (*entry)(void*), void* context,
            void (*release)(void*)) {
    // The context goes back on every way out but into the queue, after the mutex is released.
    struct Owned {
        void* context;
        void (*release)(void*);
        ~Owned() {
            if (context != nullptr) release(context);
        }
    } owned{context, release};
    using namespace detail;
    const DeviceChecks checks = deviceChecks();
    runtimeCall(RuntimeOp::Launch, [&](Runtime& r, Lock& lock) {
        if (!validLaunchShape(grid, block, sharedBytes)) return record(r, cudaErrorInvalidConfiguration);
        if (!validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::Kernel;
        op->stream = stream;
        op->grid = grid;
        op->block = block;
        op->sharedBytes = sharedBytes;
        op->entry = entry;
        op->context = context;
        op->release = release;
        const uint64_t seq = enqueue(r, op, checks);
        owned.context = nullptr;
        runIfImmediate(r, lock, seq, checks);
        return cudaSuccess;
    });
}

}  // namespace varnhold::hostgpu

using namespace varnhold::hostgpu;
using namespace varnhold::hostgpu::detail;

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return cudaErrorInvalidValue;
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    return runtimeCall(RuntimeOp::SetDevice, [&](Runtime& r, Lock&) {
        return device == 0 ? cudaSuccess : record(r, cudaErrorInvalidDevice);
    });
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return cudaErrorInvalidValue;
    *device = 0;
    return cudaSuccess;
}

// The clock is the CPU's: the workers that stand for the multiprocessors run at it.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
    return runtimeCall(RuntimeOp::DeviceGetAttribute, [&](Runtime& r, Lock& lock) {
        if (value == nullptr || attr != cudaDevAttrClockRate) return record(r, cudaErrorInvalidValue);
        if (device != 0) return record(r, cudaErrorInvalidDevice);
        lock.unlock();
        *value = cpuClockKhz();
        return cudaSuccess;
    });
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    return runtimeCall(RuntimeOp::GetDeviceProperties, [&](Runtime& r, Lock& lock) {
        if (prop == nullptr) return record(r, cudaErrorInvalidValue);
        if (device != 0) return record(r, cudaErrorInvalidDevice);
        const size_t memory = deviceMemoryBytes(r.deviceMemory);
        lock.unlock();
        fillDeviceProperties(*prop, memory, workerCount());
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceSynchronize() {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::DeviceSynchronize, [&](Runtime& r, Lock& lock) {
        runAll(r, lock, checks);
        race::acquire(&r.deviceSync);
        return reportWaited(r);
    });
}

cudaError_t cudaDeviceReset() {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    reportPending(r);
    dropQueued(r, lock);
    releaseAll(r);
    r.outOfResources = false;
    tLastError = cudaSuccess;
    return r.sticky;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::Malloc, [&](Runtime& r, Lock&) {
        if (devPtr == nullptr) return record(r, cudaErrorInvalidValue);
        *devPtr = nullptr;
        if (size == 0) return cudaSuccess;
        const size_t memory = deviceMemoryBytes(r.deviceMemory);
        const size_t rounded = roundedBytes(size);  // wraps only for sizes the first test refuses
        if (size > memory || r.taken + rounded > memory) return record(r, cudaErrorMemoryAllocation);
        // The device promises nothing about fresh memory: under the fill check every byte holds the fill.
        DeviceBuffer buffer;
        if (!mapDeviceBuffer(size, checks.fill, buffer)) return record(r, cudaErrorMemoryAllocation);
        try {
            r.allocations.emplace(reinterpret_cast<uintptr_t>(buffer.start), buffer);
        } catch (const std::bad_alloc&) {
            unmapDeviceBuffer(buffer);
            throw;
        }
        r.taken += rounded;
        *devPtr = buffer.start;
        return cudaSuccess;
    });
}

cudaError_t cudaFree(void* devPtr) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::Free, [&](Runtime& r, Lock& lock) {
        runAll(r, lock, checks);  // freeing waits for the work that may use the buffer
        race::acquire(&r.deviceSync);
        if (cudaError_t e = reportWaited(r)) return e;
        if (devPtr == nullptr) return cudaSuccess;
        auto it = r.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
        if (it == r.allocations.end()) return record(r, cudaErrorInvalidValue);
        r.taken -= roundedBytes(it->second.size);
        unmapDeviceBuffer(it->second);
        r.allocations.erase(it);
        return cudaSuccess;
    });
}

// Free is what the device's buffers have not taken.
cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    return runtimeCall(RuntimeOp::MemGetInfo, [&](Runtime& r, Lock&) {
        if (free == nullptr || total == nullptr) return record(r, cudaErrorInvalidValue);
        *total = deviceMemoryBytes(r.deviceMemory);
        *free = *total > r.taken ? *total - r.taken : 0;
        return cudaSuccess;
    });
}

// On the null stream and asynchronous to the host, as on the device (CUDA Runtime API, "API
// synchronization behavior": a memset of device memory is asynchronous).
cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    return memsetOn(RuntimeOp::Memset, devPtr, value, count, nullptr);
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    return memsetOn(RuntimeOp::MemsetAsync, devPtr, value, count, stream);
}

// Synchronous, on the null stream: the copies this program makes are between device memory and pageable
// host memory, which the device makes only after the work before them (same section as cudaMemset).
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::Memcpy, [&](Runtime& r, Lock& lock) {
        if (cudaError_t e = waitForCopy(r, lock, checks)) return e;
        if (count == 0) return cudaSuccess;
        if (cudaError_t e = checkCopy(r, dst, src, count, kind)) return e;
        std::memmove(dst, src, count);
        copied(r);
        return cudaSuccess;
    });
}

// An op of stream, asynchronous to the host: the host side must stay as it is, and is not to be read,
// until the copy has run. The device may stage a copy from pageable memory and return once it has read
// it; here every host pointer is taken as page-locked memory, which the device reads when the copy runs.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::MemcpyAsync, [&](Runtime& r, Lock& lock) {
        if (!validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        if (count == 0) return cudaSuccess;
        if (cudaError_t e = checkCopy(r, dst, src, count, kind)) return e;
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::Copy;
        op->stream = stream;
        op->dst = dst;
        op->src = src;
        op->count = count;
        return queueOp(r, lock, std::move(op), checks);
    });
}

// Page-locked host memory is ordinary memory here, aligned as device buffers are and listed so that
// cudaFreeHost knows it. It is not device memory (cudaMemGetInfo does not count it, copies do not take it
// for device memory), and no more can be locked than the machine has. cudaDeviceReset releases it with the
// rest of the device's resources.
cudaError_t cudaMallocHost(void** ptr, size_t size) {
    return runtimeCall(RuntimeOp::MallocHost, [&](Runtime& r, Lock&) {
        if (ptr == nullptr) return record(r, cudaErrorInvalidValue);
        *ptr = nullptr;
        if (size == 0) return cudaSuccess;
        if (size > deviceMemoryBytes(0)) return record(r, cudaErrorMemoryAllocation);
        void* buffer = std::aligned_alloc(256, roundedBytes(size));
        if (buffer == nullptr) return record(r, cudaErrorMemoryAllocation);
        try {
            r.hostBuffers.insert(buffer);
        } catch (const std::bad_alloc&) {
            std::free(buffer);
            throw;
        }
        *ptr = buffer;
        return cudaSuccess;
    });
}

// The device synchronises before it frees page-locked memory, so no queued copy can still use it. This
// backend waits for nothing: under deferred streams a copy still queued on the buffer would run on freed
// memory, so the program waits for its copies first.
cudaError_t cudaFreeHost(void* ptr) {
    return runtimeCall(RuntimeOp::FreeHost, [&](Runtime& r, Lock&) {
        if (ptr == nullptr) return cudaSuccess;
        if (r.hostBuffers.erase(ptr) == 0) return record(r, cudaErrorInvalidValue);
        std::free(ptr);
        return cudaSuccess;
    });
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    return runtimeCall(RuntimeOp::EventCreate, [&](Runtime& r, Lock&) {
        if (event == nullptr) return record(r, cudaErrorInvalidValue);
        auto created = std::make_unique<VhEvent>();
        r.events.insert(created.get());
        *event = created.release();
        return cudaSuccess;
    });
}

// A marker in the stream: the event's time is taken when it runs.
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::EventRecord, [&](Runtime& r, Lock& lock) {
        if (r.events.count(event) == 0 || !validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::EventRecord;
        op->stream = stream;
        op->event = event;
        const uint64_t seq = enqueue(r, op, checks);
        event->recorded = true;
        event->complete = false;
        event->marker = seq;
        ++event->queued;
        runIfImmediate(r, lock, seq, checks);
        return cudaSuccess;
    });
}

// An event never recorded has nothing to wait for.
cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::EventSynchronize, [&](Runtime& r, Lock& lock) {
        if (r.events.count(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
        if (event->queued != 0) runQueued(r, lock, {event->marker}, checks);
        race::acquire(&event->sync);
        return reportWaited(r);
    });
}

// Whether the event's latest record has run; an event never recorded has nothing to wait for. It waits
// for nothing and runs nothing: under deferred streams an event stays not ready until a wait (for it, its
// stream or the device) has run its record, so polling it alone never ends. Not ready is no error: it is
// not left for cudaGetLastError. Ready, the host is ordered after the record, as after
// cudaEventSynchronize.
cudaError_t cudaEventQuery(cudaEvent_t event) {
    return runtimeCall(RuntimeOp::EventQuery, [&](Runtime& r, Lock&) {
        if (r.events.count(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
        if (event->recorded && !event->complete) return cudaErrorNotReady;
        race::acquire(&event->sync);
        return reportWaited(r);
    });
}

// Both events must have been recorded (cudaErrorInvalidResourceHandle otherwise), and their latest
// records run: cudaErrorNotReady otherwise, as its documentation says. Not ready tells that work is still
// queued, and is not left for cudaGetLastError.
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    return runtimeCall(RuntimeOp::EventElapsedTime, [&](Runtime& r, Lock&) {
        if (ms == nullptr) return record(r, cudaErrorInvalidValue);
        if (r.events.count(start) == 0 || r.events.count(end) == 0 || !start->recorded || !end->recorded) {
            return record(r, cudaErrorInvalidResourceHandle);
        }
        if (!start->complete || !end->complete) return cudaErrorNotReady;
        *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
        return cudaSuccess;
    });
}

// An event whose record has not run yet is released once it has, as its documentation says.
cudaError_t cudaEventDestroy(cudaEvent_t event) {
    return runtimeCall(RuntimeOp::EventDestroy, [&](Runtime& r, Lock&) {
        if (r.events.erase(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
        if (event->queued == 0) {
            delete event;
        } else {
            event->destroyed = true;
        }
        return cudaSuccess;
    });
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    return runtimeCall(RuntimeOp::StreamPriorityRange, [&](Runtime&, Lock&) {
        if (leastPriority != nullptr) *leastPriority = kLeastPriority;
        if (greatestPriority != nullptr) *greatestPriority = kGreatestPriority;
        return cudaSuccess;
    });
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
    return runtimeCall(RuntimeOp::StreamCreate, [&](Runtime& r, Lock&) {
        if (stream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) {
            return record(r, cudaErrorInvalidValue);
        }
        // Out-of-range priorities are clamped into the range, as on the device.
        auto created = std::make_unique<VhStream>();
        created->flags = flags;
        created->priority = std::min(std::max(priority, kGreatestPriority), kLeastPriority);
        r.streams.insert(created.get());
        *stream = created.release();
        return cudaSuccess;
    });
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithPriority(stream, cudaStreamDefault, kLeastPriority);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::StreamSynchronize, [&](Runtime& r, Lock& lock) {
        if (!validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        if (!r.work.empty()) runQueued(r, lock, {r.work.lastOf(stream)}, checks);
        race::acquire(stream != nullptr ? &stream->sync : &r.nullSync);
        return reportWaited(r);
    });
}

// The later work of stream waits for the event's latest record as of this call (none if it was never
// recorded): a wait op joins the stream, so that waits for the stream wait for the record too. The only
// flag outside stream capture is the default, 0.
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    const DeviceChecks checks = deviceChecks();
    return runtimeCall(RuntimeOp::StreamWaitEvent, [&](Runtime& r, Lock& lock) {
        if (r.events.count(event) == 0 || !validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        if (flags != 0) return record(r, cudaErrorInvalidValue);
        if (!event->recorded) return cudaSuccess;
        // Queued even when the record has run, so that the race check orders the stream's work after it.
        auto op = std::make_unique<QueuedOp>();
        op->kind = OpKind::EventWait;
        op->stream = stream;
        op->event = event;
        const uint64_t seq = enqueue(r, op, checks);
        ++event->queued;
        runIfImmediate(r, lock, seq, checks);
        return cudaSuccess;
    });
}

// A stream whose work is still queued is released once that work has run, as its documentation says;
// the work runs when something waits for it.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    return runtimeCall(RuntimeOp::StreamDestroy, [&](Runtime& r, Lock&) {
        if (stream == nullptr || !validStream(r, stream)) return record(r, cudaErrorInvalidResourceHandle);
        stream->destroyed = true;
        if (stream->queued == 0) retireStream(r, stream);
        return cudaSuccess;
    });
}
