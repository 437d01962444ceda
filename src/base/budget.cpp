/*
 * Counts the threads at work under one mutex. Acquire blocks for a place, TryAcquire takes what is
 * left at once, and Release or a new limit wakes the blocked. RunShared ties this together for a
 * job split between threads.
 */
#include "base/budget.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

WorkBudget& WorkBudget::Process() {
    static WorkBudget budget;
    return budget;
}

void WorkBudget::SetLimit(unsigned limit) {
    {
        std::lock_guard hold(mu_);
        limit_ = limit;
    }
    freed_.notify_all();
}

unsigned WorkBudget::limit() const {
    std::lock_guard hold(mu_);
    return limit_;
}

void WorkBudget::Acquire() {
    std::unique_lock hold(mu_);
    ++waiting_;
    // Counted as waiting while blocked, so that TryAcquire leaves the place to this thread.
    freed_.wait(hold, [this] { return limit_ == 0 || busy_ < limit_; });
    --waiting_;
    ++busy_;
}

unsigned WorkBudget::TryAcquire(unsigned wanted) {
    std::lock_guard hold(mu_);
    unsigned granted = wanted;
    if (limit_ != 0) {
        // With limit 8, 5 busy and 1 waiting, a wish for 4 gets 2. A lowered limit can fall below
        // taken; the comparison keeps the subtraction from wrapping.
        const unsigned taken = busy_ + waiting_;
        granted = std::min(wanted, taken < limit_ ? limit_ - taken : 0u);
    }
    busy_ += granted;
    return granted;
}

void WorkBudget::Release(unsigned count) {
    if (count == 0) return;
    {
        std::lock_guard hold(mu_);
        busy_ -= count;
    }
    freed_.notify_all();
}

unsigned WorkBudget::busy() const {
    std::lock_guard hold(mu_);
    return busy_;
}

unsigned WorkBudget::waiting() const {
    std::lock_guard hold(mu_);
    return waiting_;
}

void RunShared(unsigned extra, const std::function<void()>& work) {
    // Outlives the joins below, so places return only when the threads have ended.
    const Helpers helpers(WorkBudget::Process(), extra);
    std::vector<std::thread> threads;
    threads.reserve(helpers.count());
    try {
        for (unsigned i = 0; i < helpers.count(); ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: those started and this one do the work.
    }
    work();
    for (std::thread& t : threads) t.join();
}

}  // namespace base
