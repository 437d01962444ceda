// The budget of threads at work: places taken and given back, workers
// waiting for a place served before helpers, and never more at work than
// the limit, however the threads meet.
#include "base/budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/writebehind.h"
#include "support/testsupport.h"

namespace {

// Raises `peak` to `now` when it is lower.
void notePeak(std::atomic<unsigned>& peak, unsigned now) {
    unsigned seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

TEST(WorkBudget, PlacesTakenAndGivenBack) {
    enum class Op { kAcquire, kTry, kRelease };
    const struct Step {
        unsigned limit;
        Op op;
        unsigned count;    // asked for (kTry) or given back (kRelease)
        unsigned granted;  // by kTry
        unsigned busy;     // after the step
    } steps[] = {
        {3, Op::kAcquire, 1, 0, 1}, {3, Op::kTry, 1, 1, 2},     {3, Op::kTry, 5, 1, 3},
        {3, Op::kTry, 1, 0, 3},     {3, Op::kRelease, 2, 0, 1}, {3, Op::kTry, 4, 2, 3},
        {3, Op::kRelease, 3, 0, 0},
        // Without a limit every helper asked for is granted.
        {0, Op::kTry, 7, 7, 7},     {0, Op::kAcquire, 1, 0, 8}, {0, Op::kRelease, 8, 0, 0},
    };
    base::WorkBudget budget;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        budget.SetLimit(step.limit);
        EXPECT_EQ(budget.limited(), step.limit != 0);
        switch (step.op) {
            case Op::kAcquire: budget.Acquire(); break;
            case Op::kTry: EXPECT_EQ(budget.TryAcquire(step.count), step.granted); break;
            case Op::kRelease: budget.Release(step.count); break;
        }
        EXPECT_EQ(budget.busy(), step.busy);
    }
}

// A worker waiting for a place gets the next one given back, before any
// helper asked for meanwhile.
TEST(WorkBudget, AWaitingWorkerGoesBeforeHelpers) {
    base::WorkBudget budget(2);
    budget.Acquire();
    budget.Acquire();
    std::atomic<bool> placed{false};
    std::thread worker([&] {
        budget.Acquire();
        placed = true;
    });
    while (budget.waiting() != 1) std::this_thread::yield();
    EXPECT_FALSE(placed.load());
    EXPECT_EQ(budget.TryAcquire(1), 0u);
    budget.Release();
    EXPECT_EQ(budget.TryAcquire(1), 0u);
    worker.join();
    EXPECT_TRUE(placed.load());
    EXPECT_EQ(budget.busy(), 2u);
    EXPECT_EQ(budget.waiting(), 0u);
    budget.Release(2);
    EXPECT_EQ(budget.busy(), 0u);
}

// Workers and helpers of many threads at once: those at work, counted
// apart from the budget, never outnumber its places.
TEST(WorkBudget, NeverMoreAtWorkThanTheLimit) {
    constexpr unsigned kLimit = 3, kThreads = 8, kRounds = 500;
    base::WorkBudget budget(kLimit);
    std::atomic<unsigned> atWork{0}, peak{0}, over{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (unsigned round = 0; round < kRounds; ++round) {
                // Half the threads are workers, the other half ask for helpers.
                unsigned held = 1;
                if (t % 2 == 0) {
                    budget.Acquire();
                } else {
                    held = budget.TryAcquire(2);
                }
                const unsigned now = atWork.fetch_add(held) + held;
                if (now > kLimit) ++over;
                notePeak(peak, now);
                atWork.fetch_sub(held);
                budget.Release(held);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(over.load(), 0u);
    EXPECT_LE(peak.load(), kLimit);
    EXPECT_GE(peak.load(), 1u);
    EXPECT_EQ(budget.busy(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

// Shared work runs on the calling thread and on the helpers the process's
// budget has places for, which are given back when it ends.
TEST(WorkBudget, SharedWorkTakesOnlyFreePlaces) {
    const struct {
        unsigned limit;
        unsigned extra;
        unsigned runs;
    } cases[] = {
        {0, 5, 6},  // no limit: a program working on one file
        {3, 5, 3},  // the place held here and two helpers
        {1, 5, 1},  // this thread alone
        {4, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        testsupport::ProcessBudget budget(c.limit);
        std::atomic<unsigned> runs{0}, peak{0};
        base::RunShared(c.extra, [&] {
            ++runs;
            notePeak(peak, base::WorkBudget::Process().busy());
        });
        EXPECT_EQ(runs.load(), c.runs);
        EXPECT_EQ(peak.load(), c.runs);
        EXPECT_EQ(base::WorkBudget::Process().busy(), 1u);
    }
}

// A write-behind with no place for its flushing thread writes the same file.
TEST(WriteBehind, SameFileWithOrWithoutAPlace) {
    std::vector<uint8_t> data(17u << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + i / 4096);
    for (unsigned limit : {0u, 1u}) {
        SCOPED_TRACE(limit);
        testsupport::ProcessBudget budget(limit);
        testsupport::TestDir dir;
        const std::string path = dir / "copy";
        base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        {
            base::WriteBehind behind(fd.get());
            EXPECT_EQ(base::WorkBudget::Process().busy(), limit == 0 ? 2u : 1u);
            // The pieces out of order, the last one first.
            const size_t piece = 1u << 20;
            for (size_t at = data.size(); at > 0;) {
                const size_t begin = at > piece ? at - piece : 0;
                behind.Write(std::span<const uint8_t>(data).subspan(begin, at - begin), begin);
                at = begin;
            }
            EXPECT_FALSE(behind.failed());
        }
        EXPECT_EQ(base::WorkBudget::Process().busy(), 1u);
        EXPECT_EQ(testsupport::ReadAll(path), std::string(data.begin(), data.end()));
    }
}

}  // namespace
