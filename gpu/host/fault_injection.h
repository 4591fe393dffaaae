#pragma once
// Test hook of the host backend: makes a chosen call of a runtime operation fail, so that the program's
// failure paths can be driven end to end. A failing call has no other effect, except that an error of
// the sticky class (an illegal address, a launch failure) is then returned by every later call. A
// failing launch runs nothing and leaves its error for the next cudaGetLastError.

#include "gpu/runtime.h"

namespace varnhold::hostgpu {

enum class RuntimeOp {
    SetDevice,
    GetDeviceProperties,
    Malloc,
    Free,
    Memset,
    Memcpy,
    MemcpyToSymbol,
    GetSymbolAddress,
    Launch,
    DeviceSynchronize,
    EventCreate,
    EventRecord,
    EventSynchronize,
    EventElapsedTime,
    EventDestroy,
    StreamPriorityRange,
    StreamCreate,
    StreamDestroy,
    StreamSynchronize,
};

// The nth call of op from now on (1 = the next one) returns error instead of running.
void injectFault(RuntimeOp op, unsigned nth, cudaError_t error);
// Forgets every pending fault.
void clearFaults();

// Stands for ending the process and starting a new one: forgets every device resource, fault and error,
// sticky ones included (which cudaDeviceReset keeps, as the device does).
void restartProcess();

// Number of worker threads that run blocks; 0 restores the default (one per CPU of the affinity mask).
void setWorkerCount(unsigned count);
unsigned workerCount();

}  // namespace varnhold::hostgpu
