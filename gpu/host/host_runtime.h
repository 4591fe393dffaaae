#pragma once
// The host backend's GPU runtime and device programming model. Kernels and host code are written as
// ordinary CUDA C++; this header gives them the same names, signatures, error codes and error texts,
// and runs the kernels on the CPU: the threads of a block are cooperative fibers on one worker thread,
// blocks are spread over a pool of workers. Never include it directly: include "gpu/runtime.h".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// ---- Error codes and types -------------------------------------------------------------------

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01

struct VhStream;
struct VhEvent;
typedef VhStream* cudaStream_t;
typedef VhEvent* cudaEvent_t;

struct uint3 {
    unsigned int x, y, z;
};

// The 16-byte vector type: one aligned load of four 32-bit words.
struct alignas(16) uint4 {
    unsigned int x, y, z, w;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    size_t totalConstMem;
    int major;
    int minor;
    int multiProcessorCount;
    int maxThreadsPerMultiProcessor;
};

// ---- Device qualifiers -----------------------------------------------------------------------

#define __global__
#define __device__
#define __host__
#define __constant__
// Static shared arrays are per block: a worker runs one block at a time, so per worker is per block.
#define __shared__ static __thread
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

static constexpr int warpSize = 32;

namespace varnhold::hostgpu::detail {

// What a running device thread sees of itself and of its block.
struct ThreadState {
    uint3 index;
};
struct BlockState {
    uint3 index;
    dim3 size;
    dim3 grid;
    void* dynamicShared;
};
extern __thread ThreadState* tThread;
extern __thread BlockState* tBlock;

enum class Collective : uint8_t { ShflIdx, ShflUp, ShflDown, ShflXor, SyncWarp, Ballot, Any, All };

// Joins the warp collective of the calling thread; returns the bits this lane receives.
uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width);
void syncThreads();
long long clockCounter();

void launch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, void (*entry)(void*), void* context);

cudaError_t memcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind);
cudaError_t memcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                             cudaMemcpyKind kind);
cudaError_t getSymbolAddress(void** devPtr, void* symbol, size_t symbolSize);

template <typename T>
inline uint64_t toBits(T v) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 8, "shuffled values are at most 8 bytes");
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(T));
    return bits;
}
template <typename T>
inline T fromBits(uint64_t bits) {
    T v;
    std::memcpy(&v, &bits, sizeof(T));
    return v;
}

}  // namespace varnhold::hostgpu::detail

#define threadIdx (::varnhold::hostgpu::detail::tThread->index)
#define blockIdx (::varnhold::hostgpu::detail::tBlock->index)
#define blockDim (::varnhold::hostgpu::detail::tBlock->size)
#define gridDim (::varnhold::hostgpu::detail::tBlock->grid)

// The block's dynamic shared memory (the launch's third configuration value), as an array of type.
#define VH_DYNAMIC_SHARED(type, name) \
    type* name = static_cast<type*>(::varnhold::hostgpu::detail::tBlock->dynamicShared)

// ---- Synchronisation and warp collectives ------------------------------------------------------

inline void __syncthreads() {
    ::varnhold::hostgpu::detail::syncThreads();
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    using namespace ::varnhold::hostgpu::detail;
    warpCollective(Collective::SyncWarp, mask, 0, 0, 32);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<T>(warpCollective(Collective::ShflIdx, mask, toBits(var), srcLane, width));
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<T>(warpCollective(Collective::ShflUp, mask, toBits(var), static_cast<int>(delta), width));
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<T>(warpCollective(Collective::ShflDown, mask, toBits(var), static_cast<int>(delta), width));
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<T>(warpCollective(Collective::ShflXor, mask, toBits(var), laneMask, width));
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
    using namespace ::varnhold::hostgpu::detail;
    return static_cast<unsigned>(warpCollective(Collective::Ballot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) {
    using namespace ::varnhold::hostgpu::detail;
    return static_cast<int>(warpCollective(Collective::Any, mask, predicate != 0, 0, 32));
}
inline int __all_sync(unsigned mask, int predicate) {
    using namespace ::varnhold::hostgpu::detail;
    return static_cast<int>(warpCollective(Collective::All, mask, predicate != 0, 0, 32));
}

// ---- Device intrinsics -------------------------------------------------------------------------

inline int __popcll(unsigned long long x) {
    return __builtin_popcountll(x);
}
inline int __popc(unsigned int x) {
    return __builtin_popcount(x);
}
inline int __clzll(long long x) {
    return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __clz(int x) {
    return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x));
}
inline int __ffsll(long long x) {
    return __builtin_ffsll(x);
}
inline int __ffs(int x) {
    return __builtin_ffs(x);
}
inline unsigned long long __brevll(unsigned long long x) {
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0f0f0f0f0f0f0f0full) | ((x & 0x0f0f0f0f0f0f0f0full) << 4);
    return __builtin_bswap64(x);
}
inline unsigned int __brev(unsigned int x) {
    return static_cast<unsigned>(__brevll(x) >> 32);
}
template <typename T>
inline T __ldg(const T* p) {
    return *p;
}
inline long long clock64() {
    return ::varnhold::hostgpu::detail::clockCounter();
}
inline void __threadfence() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

inline unsigned int atomicAdd(unsigned int* address, unsigned int val) {
    return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
inline int atomicAdd(int* address, int val) {
    return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long val) {
    return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}

// ---- Runtime API -----------------------------------------------------------------------------

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();

cudaError_t cudaMalloc(void** devPtr, size_t size);
template <typename T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);

template <typename T>
inline cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return ::varnhold::hostgpu::detail::memcpyToSymbol(const_cast<T*>(&symbol), sizeof(T), src, count, offset, kind);
}
template <typename T>
inline cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return ::varnhold::hostgpu::detail::memcpyFromSymbol(dst, &symbol, sizeof(T), count, offset, kind);
}
template <typename T>
inline cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
    return ::varnhold::hostgpu::detail::getSymbolAddress(devPtr, const_cast<T*>(&symbol), sizeof(T));
}

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = nullptr);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
