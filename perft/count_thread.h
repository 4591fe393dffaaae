#pragma once
// The host thread that runs the device's counts while the host walks on. One serves the whole process,
// every counter and every walk in turn: on the host backend each host thread that launches builds a worker
// of its own (a stack for each thread of a block, and under the address sanitizer a fake stack beside
// each), so a thread per counter or per batch would take that memory again for each.

#include <functional>
#include <future>

namespace varnhold {

// Starts the count thread if it is not running yet. A run starts it before it fits the workers, so that
// the fitting counts its stack as the process's.
void startCountThread();

// Runs job on the count thread, with the caller's current device made current there, after the jobs
// handed over before it; returns at once. The future is ready once the job has run, and holds what it
// raised.
std::future<void> onCountThread(std::function<void()> job);

}  // namespace varnhold
