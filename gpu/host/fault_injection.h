#pragma once
// Test hook of the host backend: makes a chosen call of a runtime operation fail, so that the program's
// failure paths can be driven end to end. A failing call has no other effect, except that an error of
// the sticky class (an illegal address, a launch failure) is then returned by every later call. A
// failing launch runs nothing and leaves its error for the next cudaGetLastError. Calls are counted, so
// that a test can fail each call of a run in turn.

#include <string>

#include "gpu/runtime.h"

namespace varnhold::hostgpu {

enum class RuntimeOp {
    SetDevice,
    GetDeviceProperties,
    DeviceGetAttribute,
    Malloc,
    Free,
    MallocHost,
    FreeHost,
    Memset,
    MemsetAsync,
    MemGetInfo,
    Memcpy,
    MemcpyAsync,
    MemcpyToSymbol,
    GetSymbolAddress,
    Launch,
    DeviceSynchronize,
    EventCreate,
    EventRecord,
    EventSynchronize,
    EventQuery,
    EventElapsedTime,
    EventDestroy,
    StreamPriorityRange,
    StreamCreate,
    StreamDestroy,
    StreamSynchronize,
    StreamWaitEvent,
};

constexpr RuntimeOp RUNTIME_OPS[] = {
    RuntimeOp::SetDevice,
    RuntimeOp::GetDeviceProperties,
    RuntimeOp::DeviceGetAttribute,
    RuntimeOp::Malloc,
    RuntimeOp::Free,
    RuntimeOp::MallocHost,
    RuntimeOp::FreeHost,
    RuntimeOp::Memset,
    RuntimeOp::MemsetAsync,
    RuntimeOp::MemGetInfo,
    RuntimeOp::Memcpy,
    RuntimeOp::MemcpyAsync,
    RuntimeOp::MemcpyToSymbol,
    RuntimeOp::GetSymbolAddress,
    RuntimeOp::Launch,
    RuntimeOp::DeviceSynchronize,
    RuntimeOp::EventCreate,
    RuntimeOp::EventRecord,
    RuntimeOp::EventSynchronize,
    RuntimeOp::EventQuery,
    RuntimeOp::EventElapsedTime,
    RuntimeOp::EventDestroy,
    RuntimeOp::StreamPriorityRange,
    RuntimeOp::StreamCreate,
    RuntimeOp::StreamDestroy,
    RuntimeOp::StreamSynchronize,
    RuntimeOp::StreamWaitEvent,
};

// The runtime function that op stands for, e.g. "cudaMalloc".
const char* runtimeOpName(RuntimeOp op);

// What an injected call throws instead of returning an error: an allocation failure inside the runtime
// (its bookkeeping allocates), or an exception of no standard type, as a foreign library may raise.
enum class Thrown { BadAlloc, Foreign };
struct ForeignException {};

// The nth call of op from now on (1 = the next one) returns error instead of running.
void injectFault(RuntimeOp op, unsigned nth, cudaError_t error);
// The nth call of op from now on throws instead of running.
void injectThrow(RuntimeOp op, unsigned nth, Thrown thrown);
// Forgets every pending fault.
void clearFaults();

// The fault VARNHOLD_INJECT_FAULT names, as "<call>:<n>" (the runtime function's name as runtimeOpName
// gives it, e.g. "launch:40" or "cudaMalloc:3"): the nth call of it from now on fails with the sticky
// launch failure, so that a whole program (one rank of several, say) can be made to fail part way. Returns
// the error text of a value it does not know, "" otherwise (also when the variable is not set).
std::string faultFromEnvironment();

// Calls of op since the process started (or restartProcess), failed ones included.
unsigned callCount(RuntimeOp op);

}  // namespace varnhold::hostgpu
