#pragma once
// The host thread that runs the device's counts while the host walks on. One serves the whole process,
// every counter and every walk in turn: on the host backend each host thread that launches builds a worker
// of its own (a stack for each thread of a block, and under the address sanitizer a fake stack beside
// each), so a thread per counter or per batch would take that memory again for each.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace varnhold {

// A job handed to the count thread, as the thread that handed it over sees it. What the job raised is
// taken over whole before the job is said to be done, so nothing of it is left on the count thread to
// be released there after the job's owner has gone on.
class CountJob {
  public:
    CountJob() = default;
    CountJob(const CountJob&) = delete;
    CountJob& operator=(const CountJob&) = delete;

    // Handed over and not yet waited for by get().
    bool pending() const { return pending_; }
    // Returns once the job has run.
    void wait();
    // Waits for the job, then raises what it raised.
    void get();

  private:
    friend void onCountThread(CountJob& job, std::function<void()> body);
    void finish(std::exception_ptr error);

    std::mutex mutex_;
    std::condition_variable finished_;
    bool running_ = false;
    bool pending_ = false;
    std::exception_ptr error_;
};

// Starts the count thread if it is not running yet. A run starts it before it fits the workers, so that
// the fitting counts its stack as the process's.
void startCountThread();

// Runs body on the count thread as `job`, with the caller's current device made current there, after the
// jobs handed over before it; returns at once. The job must not be handed over again, nor destroyed,
// until it has been waited for.
void onCountThread(CountJob& job, std::function<void()> body);

}  // namespace varnhold
