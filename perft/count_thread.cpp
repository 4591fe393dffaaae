#include "perft/count_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "gpu/check.h"

namespace varnhold {
namespace {

class CountThread {
  public:
    CountThread() {
        std::thread([this] { run(); }).detach();
    }

    std::future<void> post(std::packaged_task<void()> job) {
        std::future<void> done = job.get_future();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return done;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            std::packaged_task<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
};

CountThread& countThread() {
    static CountThread* instance = new CountThread();  // never destroyed: its thread outlives static destruction
    return *instance;
}

}  // namespace

void startCountThread() {
    countThread();
}

std::future<void> onCountThread(std::function<void()> job) {
    // The current device is each host thread's own.
    int device = 0;
    checkCuda(cudaGetDevice(&device), "count thread device");
    return countThread().post(std::packaged_task<void()>([device, job = std::move(job)] {
        int current = 0;
        checkCuda(cudaGetDevice(&current), "count thread device");
        if (current != device) checkCuda(cudaSetDevice(device), "count thread device");
        try {
            job();
        } catch (...) {
            // The job raised what went wrong; an error it left for cudaGetLastError is not the next job's.
            static_cast<void>(cudaGetLastError());
            throw;
        }
    }));
}

}  // namespace varnhold
