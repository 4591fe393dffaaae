#pragma once
// The host backend's GPU runtime and device programming model. Kernels and host code are written as
// ordinary CUDA C++; this header gives them the same names, signatures, error codes and error texts,
// and runs the kernels on the CPU: the threads of a block are cooperative fibers on one worker thread,
// blocks are spread over a pool of workers. Never include it directly: include "gpu/runtime.h".

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#ifndef VARNHOLD_TSAN
#define VARNHOLD_TSAN 0
#endif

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

// The device attributes this runtime answers, with the runtime's codes.
enum cudaDeviceAttr {
    cudaDevAttrClockRate = 13,  // peak clock in kHz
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
// There is no __shared__ here: a block's shared arrays are declared with VH_STATIC_SHARED (and the
// dynamic one with VH_DYNAMIC_SHARED), which place them in the block's checked shared memory.
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)

static constexpr int warpSize = 32;

namespace varnhold::hostgpu::detail {

// What a running device thread sees of itself and of its block.
struct ThreadState {
    uint3 index;
    unsigned sums;  // block sums this thread has joined
};
struct BlockState {
    uint3 index;
    dim3 size;
    dim3 grid;
    void* dynamicShared;
    size_t dynamicSharedBytes;
    unsigned threads;
    // The block's first sum, kept here so that a thread joins it without leaving inline code.
    unsigned summed;
    uint64_t sum;
    uint64_t* sumDst;
};
extern __thread ThreadState* tThread;
extern __thread BlockState* tBlock;

enum class Collective : uint8_t {
    ShflIdx,
    ShflUp,
    ShflDown,
    ShflXor,
    SyncWarp,
    Ballot,
    Any,
    All,
    ActiveMask,
    MatchAny,
    MatchAll,
    ReduceAdd,
    ReduceMinUnsigned,
    ReduceMinSigned,
    ReduceMaxUnsigned,
    ReduceMaxSigned,
    ReduceAnd,
    ReduceOr,
    ReduceXor,
    // The frame's lane-group helpers as one collective each (see kernels/frame.cuh): every lane receives
    // what the device's shuffle sequence leaves in it.
    SumDownTree,  // param = width = the group size: the shuffle-down sum tree
    OrAll,        // OR over the mask, in every lane
};

enum class BarrierKind : uint8_t { Plain, Count, And, Or };

// Joins the warp collective of the calling thread; returns the bits this lane receives.
uint64_t warpCollective(Collective kind, unsigned mask, uint64_t value, int param, int width);
// Block barrier; returns the count, AND or OR of the predicates of the threads that took part.
int syncThreads(BarrierKind kind, int predicate);
// Joins the calling thread's next block sum; returns dst when the caller completes the sum and must store
// it, with the sum in *sum, and null otherwise.
uint64_t* blockSumJoin(uint64_t value, uint64_t* dst, uint64_t* sum);
long long clockCounter();

cudaError_t memcpyToSymbol(void* symbol, size_t symbolSize, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind);
cudaError_t memcpyFromSymbol(void* dst, const void* symbol, size_t symbolSize, size_t count, size_t offset,
                             cudaMemcpyKind kind);
cudaError_t getSymbolAddress(void** devPtr, void* symbol, size_t symbolSize);

// The types the device's shuffles and matches accept: integers and floating point of 4 or 8 bytes
// (smaller integers are promoted by the caller, as the device's overloads do).
template <typename T>
constexpr bool kWarpValue = std::is_arithmetic<T>::value && (sizeof(T) == 4 || sizeof(T) == 8);

template <typename V, typename T>
inline uint64_t toBits(T value) {
    const V v = static_cast<V>(value);
    static_assert(kWarpValue<V>, "warp collectives take 4- and 8-byte integers and floating point");
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(V));
    return bits;
}
template <typename T>
inline T fromBits(uint64_t bits) {
    T v;
    std::memcpy(&v, &bits, sizeof(T));
    return v;
}

// An access outside a block's shared memory: the thread stops and the launch fails, as on the device.
[[noreturn]] void sharedAccessFault();

// A shared array as device code sees it: every access is checked against the bytes the block has, on
// both sides and to the element, so an overrun or an underrun fails the launch instead of reaching a
// neighbour.
template <typename T>
class SharedArray {
  public:
    SharedArray(T* base, size_t count) : base_(base), count_(count) {}
    template <typename I>
    T& operator[](I index) const {
        static_assert(std::is_integral<I>::value, "shared arrays take integer indices");
        // A negative index converts to a value beyond every count.
        if (static_cast<uint64_t>(index) >= count_) sharedAccessFault();
        return base_[index];
    }
    size_t size() const { return count_; }

  private:
    T* base_;
    size_t count_;
};

template <typename T>
inline SharedArray<T> dynamicShared() {
    const BlockState& b = *tBlock;
    return SharedArray<T>(static_cast<T*>(b.dynamicShared), b.dynamicSharedBytes / sizeof(T));
}

// One VH_STATIC_SHARED declaration: its array's bytes and alignment.
struct StaticSharedSite {
    size_t bytes;
    size_t align;
};
// The calling block's array of site, placed in the block's shared memory at the first call of the block.
void* staticShared(const StaticSharedSite& site);

}  // namespace varnhold::hostgpu::detail

#define threadIdx (::varnhold::hostgpu::detail::tThread->index)
#define blockIdx (::varnhold::hostgpu::detail::tBlock->index)
#define blockDim (::varnhold::hostgpu::detail::tBlock->size)
#define gridDim (::varnhold::hostgpu::detail::tBlock->grid)

// The block's dynamic shared memory (the launch's third configuration value), as an array of type.
#define VH_DYNAMIC_SHARED(type, name) \
    const ::varnhold::hostgpu::detail::SharedArray<type> name = ::varnhold::hostgpu::detail::dynamicShared<type>()
// A shared array of count elements of type, one per block, as `__shared__ type name[count]` declares it.
#define VH_STATIC_SHARED(type, name, count)                                                                      \
    static constexpr ::varnhold::hostgpu::detail::StaticSharedSite vh_shared_site_##name{sizeof(type) * (count), \
                                                                                         alignof(type)};         \
    const ::varnhold::hostgpu::detail::SharedArray<type> name(                                                   \
        static_cast<type*>(::varnhold::hostgpu::detail::staticShared(vh_shared_site_##name)), (count))

// ---- Synchronisation and warp collectives ------------------------------------------------------
// A lane that has returned takes no part in a warp collective even where the mask names it: the others
// complete without it, its ballot bit is 0 and a shuffle that reads it gets the reader's own value.
// Lanes beyond the block's last thread count as returned.

inline void __syncthreads() {
    ::varnhold::hostgpu::detail::syncThreads(::varnhold::hostgpu::detail::BarrierKind::Plain, 0);
}
inline int __syncthreads_count(int predicate) {
    using namespace ::varnhold::hostgpu::detail;
    return syncThreads(BarrierKind::Count, predicate != 0);
}
inline int __syncthreads_and(int predicate) {
    using namespace ::varnhold::hostgpu::detail;
    return syncThreads(BarrierKind::And, predicate != 0);
}
inline int __syncthreads_or(int predicate) {
    using namespace ::varnhold::hostgpu::detail;
    return syncThreads(BarrierKind::Or, predicate != 0);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    using namespace ::varnhold::hostgpu::detail;
    warpCollective(Collective::SyncWarp, mask, 0, 0, 32);
}

// Values narrower than int are promoted, as the device's overloads take them.
template <typename T, typename V = decltype(+T())>
inline V __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<V>(warpCollective(Collective::ShflIdx, mask, toBits<V>(var), srcLane, width));
}
template <typename T, typename V = decltype(+T())>
inline V __shfl_up_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<V>(warpCollective(Collective::ShflUp, mask, toBits<V>(var), static_cast<int>(delta), width));
}
template <typename T, typename V = decltype(+T())>
inline V __shfl_down_sync(unsigned mask, T var, unsigned int delta, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<V>(warpCollective(Collective::ShflDown, mask, toBits<V>(var), static_cast<int>(delta), width));
}
template <typename T, typename V = decltype(+T())>
inline V __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
    using namespace ::varnhold::hostgpu::detail;
    return fromBits<V>(warpCollective(Collective::ShflXor, mask, toBits<V>(var), laneMask, width));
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
// The device guarantees only the caller's own bit: which other lanes run the same instruction at the
// same moment is up to its scheduler. Threads here never run together, so the mask is the caller alone.
inline unsigned __activemask() {
    using namespace ::varnhold::hostgpu::detail;
    return static_cast<unsigned>(warpCollective(Collective::ActiveMask, 0, 0, 0, 32));
}
template <typename T, typename V = decltype(+T())>
inline unsigned __match_any_sync(unsigned mask, T value) {
    using namespace ::varnhold::hostgpu::detail;
    return static_cast<unsigned>(warpCollective(Collective::MatchAny, mask, toBits<V>(value), 0, 32));
}
template <typename T, typename V = decltype(+T())>
inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {
    using namespace ::varnhold::hostgpu::detail;
    const unsigned all = static_cast<unsigned>(warpCollective(Collective::MatchAll, mask, toBits<V>(value), 0, 32));
    *pred = all != 0;
    return all;
}

#define VH_WARP_REDUCE(name, type, kind)                                                                       \
    inline type name(unsigned mask, type value) {                                                              \
        using namespace ::varnhold::hostgpu::detail;                                                           \
        return static_cast<type>(warpCollective(Collective::kind, mask, static_cast<uint32_t>(value), 0, 32)); \
    }
VH_WARP_REDUCE(__reduce_add_sync, unsigned, ReduceAdd)
VH_WARP_REDUCE(__reduce_add_sync, int, ReduceAdd)
VH_WARP_REDUCE(__reduce_min_sync, unsigned, ReduceMinUnsigned)
VH_WARP_REDUCE(__reduce_min_sync, int, ReduceMinSigned)
VH_WARP_REDUCE(__reduce_max_sync, unsigned, ReduceMaxUnsigned)
VH_WARP_REDUCE(__reduce_max_sync, int, ReduceMaxSigned)
VH_WARP_REDUCE(__reduce_and_sync, unsigned, ReduceAnd)
VH_WARP_REDUCE(__reduce_or_sync, unsigned, ReduceOr)
VH_WARP_REDUCE(__reduce_xor_sync, unsigned, ReduceXor)
#undef VH_WARP_REDUCE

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
namespace varnhold::hostgpu::detail {
// The race check's view of a device-wide fence (see scheduler.cpp).
void fenceOrder();
}  // namespace varnhold::hostgpu::detail
inline void __threadfence() {
#if VARNHOLD_TSAN
    ::varnhold::hostgpu::detail::fenceOrder();
#endif
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Device atomics on global and shared memory: relaxed read-modify-writes that return the old value.
#define VH_ATOMIC(name, type, builtin)                  \
    inline type name(type* address, type val) {         \
        return builtin(address, val, __ATOMIC_RELAXED); \
    }
#define VH_ATOMIC_INT_TYPES(name, builtin) \
    VH_ATOMIC(name, int, builtin)          \
    VH_ATOMIC(name, unsigned int, builtin) \
    VH_ATOMIC(name, unsigned long long, builtin)
VH_ATOMIC_INT_TYPES(atomicAdd, __atomic_fetch_add)
VH_ATOMIC_INT_TYPES(atomicSub, __atomic_fetch_sub)
VH_ATOMIC_INT_TYPES(atomicExch, __atomic_exchange_n)
VH_ATOMIC_INT_TYPES(atomicAnd, __atomic_fetch_and)
VH_ATOMIC_INT_TYPES(atomicOr, __atomic_fetch_or)
VH_ATOMIC_INT_TYPES(atomicXor, __atomic_fetch_xor)
#undef VH_ATOMIC_INT_TYPES
#undef VH_ATOMIC

namespace varnhold::hostgpu::detail {
// Stores the smaller (Less) or larger of *address and val; returns the old value.
template <typename T, bool Less>
inline T atomicExtreme(T* address, T val) {
    T old = __atomic_load_n(address, __ATOMIC_RELAXED);
    while ((Less ? val < old : old < val) &&
           !__atomic_compare_exchange_n(address, &old, val, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
}  // namespace varnhold::hostgpu::detail

#define VH_ATOMIC_EXTREME(type)                                                                         \
    inline type atomicMin(type* address, type val) {                                                    \
        return ::varnhold::hostgpu::detail::atomicExtreme<type, true>(address, val);                    \
    }                                                                                                   \
    inline type atomicMax(type* address, type val) {                                                    \
        return ::varnhold::hostgpu::detail::atomicExtreme<type, false>(address, val);                   \
    }                                                                                                   \
    inline type atomicCAS(type* address, type compare, type val) {                                      \
        __atomic_compare_exchange_n(address, &compare, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
        return compare;                                                                                 \
    }
VH_ATOMIC_EXTREME(int)
VH_ATOMIC_EXTREME(unsigned int)
VH_ATOMIC_EXTREME(long long)
VH_ATOMIC_EXTREME(unsigned long long)
#undef VH_ATOMIC_EXTREME

// ---- The host backend's own primitives -----------------------------------------------------------
// What device code and the launcher (gpu/launch.cuh, kernels/frame.cuh, nsym/) call of the host backend
// beyond the CUDA names: a launch of a host function, and single runtime steps for what the device does in
// a sequence of shuffles or barriers (every shuffle step here is a switch of every lane's fiber).

namespace varnhold::hostgpu {

// Queues entry(context) as a kernel of grid x block threads on stream. The runtime owns context from the
// call on and hands it to release(context) once the launch has run or was refused.
void launch(dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream, void (*entry)(void*), void* context,
            void (*release)(void*));

// OR of value over the lanes of mask, in every one of them; every lane of mask calls it with the same mask.
inline uint64_t warpOr(unsigned mask, uint64_t value) {
    using namespace detail;
    return warpCollective(Collective::OrAll, mask, value, 0, 32);
}

// What the device's shuffle-down sum over groups of width lanes (a power of two up to 32) leaves in each
// lane of mask: the group's sum in its first lane. Every lane of mask calls it with the same mask and width.
inline uint64_t warpSumDown(unsigned mask, uint64_t value, unsigned width) {
    using namespace detail;
    return warpCollective(Collective::SumDownTree, mask, value, static_cast<int>(width), static_cast<int>(width));
}

// Adds value to the block's sum; the call of the last thread of the block stores the sum in *dst (a
// thread that returns without calling adds nothing). No thread waits, so no thread switches. A thread's
// k-th call joins the block's k-th sum, as barriers between the device's sums would keep them apart.
// Under the race check all of the bookkeeping is the scheduler's, and only the store is device code.
inline void blockSumAdd(uint64_t value, uint64_t* dst) {
    using namespace detail;
    ThreadState& t = *tThread;
    if (VARNHOLD_TSAN || t.sums != 0) {
        uint64_t sum = 0;
        if (uint64_t* out = blockSumJoin(value, dst, &sum)) *out = sum;
        return;
    }
    t.sums = 1;
    BlockState& b = *tBlock;
    b.sum += value;
    b.sumDst = dst;
    if (++b.summed == b.threads) *dst = b.sum;
}

// Bytes of address space one worker maps to run blocks of threadsPerBlock threads: a stack per thread of
// its block (when all of them wait at once), its shared memory, its signal stack and its thread's stack.
uint64_t workerAddressBytes(unsigned threadsPerBlock);

// Fits the workers to blocks of threadsPerBlock threads under the process's address-space limit, the rest
// of the process to map laterBytes more than it has now: as many as fit, up to the workers asked for.
// Returns how many fit, 0 when not even one does (the pool then keeps one). Launches of larger blocks fit
// the workers again by themselves.
unsigned fitWorkers(unsigned threadsPerBlock, uint64_t laterBytes);

}  // namespace varnhold::hostgpu

// ---- Runtime API -----------------------------------------------------------------------------

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();

cudaError_t cudaMalloc(void** devPtr, size_t size);
template <typename T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
    return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMallocHost(void** ptr, size_t size);
template <typename T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size) {
    return cudaMallocHost(reinterpret_cast<void**>(ptr), size);
}
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = nullptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream = nullptr);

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
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end);
cudaError_t cudaEventDestroy(cudaEvent_t event);

cudaError_t cudaDeviceGetStreamPriorityRange(int* leastPriority, int* greatestPriority);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* stream, unsigned int flags, int priority);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags = 0);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
