// The threads at work in the process at once.
//
// Work that one thread can do alone but more threads do sooner (the chunk
// digests of a large file, the flush behind a write) takes its extra threads
// from the process's budget, and only the places the budget has free: when
// several such pieces of work run at once (the files of a batch), they share
// the processors instead of each starting a thread per processor. The thread
// that asked always works itself, so a full budget slows work down and never
// stops it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace base {

class WorkBudget {
public:
    // At most `limit` places held at once; 0: no limit.
    explicit WorkBudget(unsigned limit = 0) : limit_(limit) {}
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;

    // The process's budget, without a limit until the program sets one: a
    // program that works on one file at a time gives it every processor.
    static WorkBudget& Process();

    void SetLimit(unsigned limit);
    unsigned limit() const;
    bool limited() const { return limit() != 0; }

    // A place for a thread whose work is the point (a batch's worker on its
    // file): waits while the budget is full, and goes before helpers asked
    // for meanwhile.
    void Acquire();
    // Places for up to `wanted` helpers: those free now (less those the
    // threads waiting in Acquire are to have), without waiting; `wanted`
    // without a limit.
    unsigned TryAcquire(unsigned wanted);
    void Release(unsigned count = 1);

    // Places held now, and threads waiting in Acquire.
    unsigned busy() const;
    unsigned waiting() const;

private:
    mutable std::mutex mu_;
    std::condition_variable freed_;
    unsigned limit_;
    unsigned busy_ = 0;
    unsigned waiting_ = 0;
};

// Places for helpers taken from a budget, given back when this goes.
class Helpers {
public:
    Helpers(WorkBudget& budget, unsigned wanted) : budget_(budget), count_(budget.TryAcquire(wanted)) {}
    ~Helpers() { budget_.Release(count_); }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    unsigned count() const { return count_; }

private:
    WorkBudget& budget_;
    unsigned count_;
};

// Runs `work` on the calling thread and on as many as `extra` more threads
// as the process's budget has places for, and returns when every run of it
// has. `work` is a loop that takes pieces of a shared job until none is
// left, so that it does not matter how many threads run it.
void RunShared(unsigned extra, const std::function<void()>& work);

}  // namespace base
