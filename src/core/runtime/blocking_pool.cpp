#include "core/runtime/blocking_pool.hpp"

#include "common/forced_unwind.hpp"
#include "core/runtime/quiet_signals.hpp"

#include <system_error>
#include <thread>

namespace zun::core {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return threads_ == 0; });
    // Whatever is still queued has no thread left to run it.
    std::deque<std::unique_ptr<Job>> unrun = std::move(queue_);
    lock.unlock();
    unrun.clear();
    // The services of the execution context go before the members they might
    // still refer to.
    shutdown();
    destroy();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::enqueue(std::unique_ptr<Job> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
        // Claim an idle thread for this job, so that a second job submitted
        // before it wakes does not count on the same thread.
        --idle_;
        ++notified_;
        wake_.notify_one();
        return;
    }
    if (threads_ >= max_threads_) return;  // the first thread to come free takes it
    try {
        QuietSignalsScope quiet;
        std::thread(&BlockingPool::thread_main, this).detach();
        ++threads_;
    } catch (const std::system_error&) {
        // With a thread alive the job waits its turn; with none it would
        // wait for ever.
        if (threads_ == 0) {
            queue_.pop_back();
            throw;
        }
    }
}

void BlockingPool::thread_main() {
    if (on_thread_start_) on_thread_start_();
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!queue_.empty()) {
            std::unique_ptr<Job> job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                job->run();
            } catch (...) {
                // The thread is being ended (a job that called into an
                // interpreter shutting down): let the unwinding run its
                // course, since swallowing it would abort the process, and
                // leave room for a thread to take its place.
                rethrow_if_forced_unwind([&] {
                    lock.lock();
                    --threads_;
                    if (!queue_.empty() && !stopping_) {
                        try {
                            QuietSignalsScope quiet;
                            std::thread(&BlockingPool::thread_main, this).detach();
                            ++threads_;
                        } catch (const std::system_error&) {
                            // Left for the next thread that comes free or starts.
                        }
                    }
                    if (threads_ == 0) all_gone_.notify_all();
                    lock.unlock();
                });
                // Nobody waits for a job's end; its failure ends it alone.
            }
            job.reset();
            lock.lock();
        }
        if (stopping_) break;

        ++idle_;
        bool leave = false;
        for (;;) {
            const auto status = wake_.wait_for(lock, keep_alive_);
            if (notified_ > 0) {
                --notified_;
                break;
            }
            // Only a thread nobody claimed gets here, so idle_ counts it.
            if (stopping_) {
                --idle_;
                leave = true;
                break;
            }
            if (status == std::cv_status::timeout) {
                --idle_;
                leave = queue_.empty();
                break;
            }
        }
        if (leave) break;
    }
    --threads_;
    if (threads_ == 0) all_gone_.notify_all();
}

}  // namespace zun::core
