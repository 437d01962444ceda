// A worker pool with a fixed number of workers and blocking submission: the
// submitter waits while every worker is busy and the queue is full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace sha256 {

class WorkerPool {
public:
    // Fails with "invalid size for pool" for zero workers.
    static base::Result<std::unique_ptr<WorkerPool>> Create(size_t workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; waits while the queue holds as many tasks as there are
    // workers.
    void Submit(std::function<void()> task);
    // Waits until every submitted task has finished.
    void Wait();

private:
    explicit WorkerPool(size_t workers);
    void run();

    std::mutex mu_;
    std::condition_variable taskReady_;
    std::condition_variable spaceFree_;
    std::condition_variable allDone_;
    std::deque<std::function<void()>> queue_;
    size_t capacity_;
    size_t outstanding_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace sha256
