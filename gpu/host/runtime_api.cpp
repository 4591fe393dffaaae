// The runtime API of the host backend: device, memory, symbols, launches, events, streams and errors.
//
// Device memory is host memory and every operation is complete when it returns, so stream order holds
// trivially. Error reporting follows the device: a call returns its code and leaves it for the
// cudaGetLastError of the same host thread; a launch that fails while running is reported by the next
// call that waits for earlier work (synchronisations, copies, cudaFree) and from then on by every call.
// Such an error, like every error of the class the device calls sticky, outlives cudaDeviceReset: the
// device's process must end to be rid of it (tests have a hook that stands for a new process).

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "gpu/host/fault_injection.h"
#include "gpu/host/scheduler.h"

struct VhStream {
    unsigned flags;
    int priority;
};

struct VhEvent {
    std::chrono::steady_clock::time_point time;
    bool recorded = false;
};

namespace varnhold::hostgpu {
namespace {

constexpr int kLeastPriority = 0;
constexpr int kGreatestPriority = -5;
constexpr size_t kMaxSharedBytes = 48 * 1024;

struct Fault {
    RuntimeOp op;
    unsigned remaining;
    cudaError_t error;
    bool throws;
    Thrown thrown;
};

constexpr size_t OP_COUNT = std::size(RUNTIME_OPS);

struct Runtime {
    std::mutex mutex;
    cudaError_t pending = cudaSuccess;        // launch failure not yet reported by a synchronisation
    cudaError_t sticky = cudaSuccess;         // launch failure already reported: every call returns it
    std::map<uintptr_t, size_t> allocations;  // device buffers by start address
    std::map<uintptr_t, size_t> symbols;      // device variables whose address was handed out
    std::set<VhStream*> streams;
    std::set<VhEvent*> events;
    std::vector<Fault> faults;
    std::array<unsigned, OP_COUNT> calls{};
    size_t deviceMemory = 0;  // bytes of the emulated device; 0: the machine's physical memory
    size_t taken = 0;         // bytes of the device buffers, each rounded up to 256
};

thread_local cudaError_t tLastError = cudaSuccess;  // per host thread, as on the device

// Errors after which the device's context is unusable for the rest of the process.
bool isSticky(cudaError_t code) {
    return code == cudaErrorIllegalAddress || code == cudaErrorLaunchFailure;
}

Runtime& rt() {
    static Runtime* instance = new Runtime();  // never destroyed: worker threads may outlive statics
    return *instance;
}

// Returns the injected error of this call of op, if any, or throws what was injected.
cudaError_t takeFault(Runtime& r, RuntimeOp op) {
    cudaError_t result = cudaSuccess;
    bool throws = false;
    Thrown thrown = Thrown::BadAlloc;
    for (size_t i = 0; i < r.faults.size();) {
        Fault& f = r.faults[i];
        if (f.op == op && --f.remaining == 0) {
            if (f.throws && !throws) throws = true, thrown = f.thrown;
            if (!f.throws && result == cudaSuccess) result = f.error;
            r.faults.erase(r.faults.begin() + static_cast<long>(i));
            continue;
        }
        ++i;
    }
    if (throws && thrown == Thrown::BadAlloc) throw std::bad_alloc();
    if (throws) throw ForeignException{};
    return result;
}

cudaError_t record(Runtime& r, cudaError_t code) {
    if (code != cudaSuccess && r.sticky == cudaSuccess) tLastError = code;
    return code;
}

// Common entry of every call: sticky errors first, then an injected fault (sticky if its class is).
cudaError_t enter(Runtime& r, RuntimeOp op) {
    ++r.calls[static_cast<size_t>(op)];
    if (r.sticky != cudaSuccess) return r.sticky;
    const cudaError_t fault = takeFault(r, op);
    if (isSticky(fault)) r.sticky = fault;
    return record(r, fault);
}

// Calls that wait for earlier work report a launch failure once it happened; from then on it sticks.
cudaError_t reportPending(Runtime& r) {
    if (r.pending == cudaSuccess) return cudaSuccess;
    r.sticky = r.pending;
    r.pending = cudaSuccess;
    return r.sticky;
}

bool inRegion(const std::map<uintptr_t, size_t>& regions, const void* p, size_t count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = regions.upper_bound(a);
    if (it == regions.begin()) return false;
    --it;
    return a - it->first <= it->second && count <= it->second - (a - it->first);
}

bool isDevice(Runtime& r, const void* p, size_t count) {
    return inRegion(r.allocations, p, count) || inRegion(r.symbols, p, count);
}

size_t roundedBytes(size_t size) {
    return (size + 255) / 256 * 256;
}

void releaseAll(Runtime& r) {
    for (auto& [address, size] : r.allocations) std::free(reinterpret_cast<void*>(address));
    r.allocations.clear();
    r.taken = 0;
    r.symbols.clear();
    for (VhStream* s : r.streams) delete s;
    r.streams.clear();
    for (VhEvent* e : r.events) delete e;
    r.events.clear();
}

size_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return size_t{8} << 30;
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

size_t deviceMemory(const Runtime& r) {
    return r.deviceMemory != 0 ? r.deviceMemory : physicalMemory();
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t start = line.find_first_not_of(" \t", colon + 1);
                if (start != std::string::npos) return line.substr(start);
            }
        }
    }
    return "unknown CPU";
}

}  // namespace

void injectFault(RuntimeOp op, unsigned nth, cudaError_t error) {
    if (nth == 0) return;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.push_back(Fault{op, nth, error, false, Thrown::BadAlloc});
}

void injectThrow(RuntimeOp op, unsigned nth, Thrown thrown) {
    if (nth == 0) return;
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.push_back(Fault{op, nth, cudaSuccess, true, thrown});
}

void setDeviceMemory(size_t bytes) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.deviceMemory = bytes;
}

unsigned callCount(RuntimeOp op) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.calls[static_cast<size_t>(op)];
}

const char* runtimeOpName(RuntimeOp op) {
    switch (op) {
        case RuntimeOp::SetDevice: return "cudaSetDevice";
        case RuntimeOp::GetDeviceProperties: return "cudaGetDeviceProperties";
        case RuntimeOp::Malloc: return "cudaMalloc";
        case RuntimeOp::Free: return "cudaFree";
        case RuntimeOp::Memset: return "cudaMemset";
        case RuntimeOp::MemGetInfo: return "cudaMemGetInfo";
        case RuntimeOp::Memcpy: return "cudaMemcpy";
        case RuntimeOp::MemcpyToSymbol: return "cudaMemcpyToSymbol";
        case RuntimeOp::GetSymbolAddress: return "cudaGetSymbolAddress";
        case RuntimeOp::Launch: return "launch";
        case RuntimeOp::DeviceSynchronize: return "cudaDeviceSynchronize";
        case RuntimeOp::EventCreate: return "cudaEventCreate";
        case RuntimeOp::EventRecord: return "cudaEventRecord";
        case RuntimeOp::EventSynchronize: return "cudaEventSynchronize";
        case RuntimeOp::EventElapsedTime: return "cudaEventElapsedTime";
        case RuntimeOp::EventDestroy: return "cudaEventDestroy";
        case RuntimeOp::StreamPriorityRange: return "cudaDeviceGetStreamPriorityRange";
        case RuntimeOp::StreamCreate: return "cudaStreamCreate";
        case RuntimeOp::StreamDestroy: return "cudaStreamDestroy";
        case RuntimeOp::StreamSynchronize: return "cudaStreamSynchronize";
    }
    return "unknown operation";
}

void clearFaults() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.faults.clear();
}

void setWorkerCount(unsigned count) {
    detail::setPoolWorkerCount(count);
}
unsigned workerCount() {
    return detail::poolWorkerCount();
}

namespace detail {

void launch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, void (*entry)(void*), void* context) {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (enter(r, RuntimeOp::Launch) != cudaSuccess) return;
    const uint64_t threads = static_cast<uint64_t>(block.x) * block.y * block.z;
    const bool badBlock = threads < 1 || threads > 1024 || block.x > 1024 || block.y > 1024 || block.z > 64;
    const bool badGrid =
        grid.x < 1 || grid.x > 0x7fffffffu || grid.y < 1 || grid.y > 65535 || grid.z < 1 || grid.z > 65535;
    if (badBlock || badGrid || sharedBytes > kMaxSharedBytes) {
        record(r, cudaErrorInvalidConfiguration);
        return;
    }
    if (stream != nullptr && r.streams.count(stream) == 0) {
        record(r, cudaErrorInvalidResourceHandle);
        return;
    }
    lock.unlock();
    const bool ok = runGrid(grid, block, sharedBytes, entry, context);
    if (!ok) {
        lock.lock();
        if (r.pending == cudaSuccess) r.pending = cudaErrorLaunchFailure;
    }
}

cudaError_t memcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::MemcpyToSymbol)) return e;
    if (cudaError_t e = reportPending(r)) return e;  // a copy waits for earlier work
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
        return record(r, cudaErrorInvalidMemcpyDirection);
    }
    if (offset > symbolSize || count > symbolSize - offset) return record(r, cudaErrorInvalidValue);
    if (count > 0 && src == nullptr) return record(r, cudaErrorInvalidValue);
    if (count > 0) std::memmove(static_cast<char*>(symbol) + offset, src, count);
    return cudaSuccess;
}

cudaError_t memcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                             cudaMemcpyKind kind) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Memcpy)) return e;
    if (cudaError_t e = reportPending(r)) return e;
    if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
        return record(r, cudaErrorInvalidMemcpyDirection);
    }
    if (offset > symbolSize || count > symbolSize - offset) return record(r, cudaErrorInvalidValue);
    if (count > 0 && dst == nullptr) return record(r, cudaErrorInvalidValue);
    if (count > 0) std::memmove(dst, static_cast<const char*>(symbol) + offset, count);
    return cudaSuccess;
}

cudaError_t getSymbolAddress(void** devPtr, void* symbol, size_t symbolSize) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::GetSymbolAddress)) return e;
    if (devPtr == nullptr) return record(r, cudaErrorInvalidValue);
    r.symbols[reinterpret_cast<uintptr_t>(symbol)] = symbolSize;  // copies may now address it
    *devPtr = symbol;
    return cudaSuccess;
}

}  // namespace detail

}  // namespace varnhold::hostgpu

using namespace varnhold::hostgpu;

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorInvalidSymbol: return "invalid device symbol";
        case cudaErrorInvalidDevicePointer: return "invalid device pointer";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorNotReady: return "device not ready";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorInvalidSymbol: return "cudaErrorInvalidSymbol";
        case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorNotReady: return "cudaErrorNotReady";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "unrecognized error code";
}

cudaError_t cudaGetLastError() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.sticky != cudaSuccess) return r.sticky;
    const cudaError_t e = tLastError;
    tLastError = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.sticky != cudaSuccess ? r.sticky : tLastError;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) return cudaErrorInvalidValue;
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::SetDevice)) return e;
    return device == 0 ? cudaSuccess : record(r, cudaErrorInvalidDevice);
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return cudaErrorInvalidValue;
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    Runtime& r = rt();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::GetDeviceProperties)) return e;
    if (prop == nullptr) return record(r, cudaErrorInvalidValue);
    if (device != 0) return record(r, cudaErrorInvalidDevice);
    const size_t memory = deviceMemory(r);
    lock.unlock();
    std::memset(prop, 0, sizeof(*prop));
    const std::string name = "Varnhold host emulation on " + cpuModel();
    std::snprintf(prop->name, sizeof(prop->name), "%s", name.c_str());
    prop->totalGlobalMem = memory;
    prop->sharedMemPerBlock = kMaxSharedBytes;
    prop->regsPerBlock = 65536;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 0x7fffffff;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->totalConstMem = 65536;
    prop->major = 12;
    prop->minor = 0;
    prop->multiProcessorCount = static_cast<int>(workerCount());
    prop->maxThreadsPerMultiProcessor = 1536;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::DeviceSynchronize)) return e;
    return reportPending(r);
}

cudaError_t cudaDeviceReset() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    reportPending(r);
    releaseAll(r);
    tLastError = cudaSuccess;
    return r.sticky;
}

namespace varnhold::hostgpu {

void restartProcess() {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    releaseAll(r);
    r.faults.clear();
    r.calls.fill(0);
    r.pending = r.sticky = cudaSuccess;
    tLastError = cudaSuccess;
}

}  // namespace varnhold::hostgpu

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Malloc)) return e;
    if (devPtr == nullptr) return record(r, cudaErrorInvalidValue);
    *devPtr = nullptr;
    if (size == 0) return cudaSuccess;
    const size_t memory = deviceMemory(r);
    const size_t rounded = roundedBytes(size);  // wraps only for sizes the first test refuses
    if (size > memory || r.taken + rounded > memory) return record(r, cudaErrorMemoryAllocation);
    void* p = std::aligned_alloc(256, rounded);
    if (p == nullptr) return record(r, cudaErrorMemoryAllocation);
    r.allocations[reinterpret_cast<uintptr_t>(p)] = size;
    r.taken += rounded;
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Free)) return e;
    if (cudaError_t e = reportPending(r)) return e;  // freeing waits for the work that may use it
    if (devPtr == nullptr) return cudaSuccess;
    auto it = r.allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.allocations.end()) return record(r, cudaErrorInvalidValue);
    r.taken -= roundedBytes(it->second);
    r.allocations.erase(it);
    std::free(devPtr);
    return cudaSuccess;
}

// Free is what the device's buffers have not taken.
cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::MemGetInfo)) return e;
    if (free == nullptr || total == nullptr) return record(r, cudaErrorInvalidValue);
    *total = deviceMemory(r);
    *free = *total > r.taken ? *total - r.taken : 0;
    return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Memset)) return e;
    if (count == 0) return cudaSuccess;
    if (!isDevice(r, devPtr, count)) return record(r, cudaErrorInvalidValue);
    std::memset(devPtr, value, count);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::Memcpy)) return e;
    if (cudaError_t e = reportPending(r)) return e;  // a copy waits for earlier work
    if (count == 0) return cudaSuccess;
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
    if (!ok) return record(r, cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventCreate)) return e;
    if (event == nullptr) return record(r, cudaErrorInvalidValue);
    *event = new VhEvent();
    r.events.insert(*event);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventRecord)) return e;
    if (r.events.count(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
    if (stream != nullptr && r.streams.count(stream) == 0) return record(r, cudaErrorInvalidResourceHandle);
    event->time = std::chrono::steady_clock::now();
    event->recorded = true;
    return cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventSynchronize)) return e;
    if (r.events.count(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
    return reportPending(r);
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventElapsedTime)) return e;
    if (ms == nullptr) return record(r, cudaErrorInvalidValue);
    if (r.events.count(start) == 0 || r.events.count(end) == 0 || !start->recorded || !end->recorded) {
        return record(r, cudaErrorInvalidResourceHandle);
    }
    *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::EventDestroy)) return e;
    if (r.events.erase(event) == 0) return record(r, cudaErrorInvalidResourceHandle);
    delete event;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamPriorityRange)) return e;
    if (leastPriority != nullptr) *leastPriority = kLeastPriority;
    if (greatestPriority != nullptr) *greatestPriority = kGreatestPriority;
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamCreate)) return e;
    if (stream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0) {
        return record(r, cudaErrorInvalidValue);
    }
    // Out-of-range priorities are clamped into the range, as on the device.
    if (priority > kLeastPriority) priority = kLeastPriority;
    if (priority < kGreatestPriority) priority = kGreatestPriority;
    *stream = new VhStream{flags, priority};
    r.streams.insert(*stream);
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    return cudaStreamCreateWithPriority(stream, cudaStreamDefault, kLeastPriority);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamSynchronize)) return e;
    if (stream != nullptr && r.streams.count(stream) == 0) return record(r, cudaErrorInvalidResourceHandle);
    return reportPending(r);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    Runtime& r = rt();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (cudaError_t e = enter(r, RuntimeOp::StreamDestroy)) return e;
    if (r.streams.erase(stream) == 0) return record(r, cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}
