#include "perft/count_thread.h"

#include <deque>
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

    void post(std::function<void()> job) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

CountThread& countThread() {
    static CountThread* instance = new CountThread();  // never destroyed: its thread outlives static destruction
    return *instance;
}

}  // namespace

void CountJob::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return !running_; });
}

void CountJob::get() {
    wait();
    pending_ = false;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void CountJob::finish(std::exception_ptr error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    error_ = std::move(error);
    running_ = false;
    finished_.notify_all();  // under the lock: the job's owner may destroy it as soon as it sees it done
}

void startCountThread() {
    countThread();
}

void onCountThread(CountJob& job, std::function<void()> body) {
    // The current device is each host thread's own.
    int device = 0;
    checkCuda(cudaGetDevice(&device), "count thread device");
    job.running_ = true;
    job.pending_ = true;
    countThread().post([&job, device, body = std::move(body)]() mutable {
        std::exception_ptr error;
        try {
            int current = 0;
            checkCuda(cudaGetDevice(&current), "count thread device");
            if (current != device) checkCuda(cudaSetDevice(device), "count thread device");
            body();
        } catch (...) {
            // What went wrong is raised on the owner's thread; an error the job left for cudaGetLastError
            // is not the next job's.
            static_cast<void>(cudaGetLastError());
            error = std::current_exception();
        }
        body = nullptr;
        job.finish(std::move(error));
    });
}

}  // namespace varnhold
