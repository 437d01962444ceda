/*
 * Runs submitted tasks in queue order on a fixed set of threads, with one mutex guarding the
 * queue, the stop flag and the count of tasks queued or running, on which Wait blocks until it is
 * zero.
 */
#include "sha256/pool.h"

#include <memory>

namespace sha256 {

base::Result<std::unique_ptr<WorkerPool>> WorkerPool::Create(size_t workers) {
    if (workers == 0) return base::Error("invalid size for pool");
    return std::unique_ptr<WorkerPool>(new WorkerPool(workers));
}

WorkerPool::WorkerPool(size_t workers) : capacity_(workers) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        // Set under the mutex, so that a thread between testing its wait condition and falling
        // asleep cannot miss the notification.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    taskReady_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    spaceFree_.wait(lock, [this] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(task));
    ++outstanding_;
    lock.unlock();
    taskReady_.notify_one();
}

void WorkerPool::Wait() {
    std::unique_lock lock(mu_);
    allDone_.wait(lock, [this] { return outstanding_ == 0; });
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            taskReady_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue here means stopping_ is set: tasks still queued at destruction are
            // run before the threads end.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        spaceFree_.notify_one();
        task();
        bool done;
        {
            std::lock_guard lock(mu_);
            done = --outstanding_ == 0;
        }
        if (done) allDone_.notify_all();
    }
}

}  // namespace sha256
