#include "src/Helpers/pooltask.h"
#include "tests/src/pool_fixture.h"
#include "tests/src/widget_fixture.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using app_test::PoolBlocker;
using app_test::PoolLimit;

// The global pool lives with the application object: a test binary that made and destroyed one before has
// no pool until the next one is made.
using PoolTaskTest = app_test::ApplicationTest<QCoreApplication>;

// Entries added from the threads that run shares, in the order they were added.
class OrderLog {
public:
    void add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

// What the shares of one task saw: how many ran, on which threads, and whether two ever ran at once.
struct ShareProbe {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    int shares = 0; // written by the shares only, one after another
    std::vector<QThread*> threads;

    // Records one share; true while fewer than `total` have run.
    bool share(int total)
    {
        if (inside.fetch_add(1) != 0)
            overlaps++;
        threads.push_back(QThread::currentThread());
        const bool more = ++shares < total;
        inside.fetch_sub(1);
        return more;
    }
};

TEST_F(PoolTaskTest, RunsItsSharesOneAfterAnotherOnPoolThreadsAndDropsTheStepWhenDone)
{
    auto probe = std::make_shared<ShareProbe>();
    QSemaphore lastStarted;
    PoolTask task([probe, &lastStarted](const std::atomic<bool>&) {
        if (probe->shares == 4)
            lastStarted.release();
        return probe->share(5);
    });
    // Once the last share runs on a pool thread, wait() has nothing left to run itself.
    lastStarted.acquire();
    task.wait();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(probe->shares, 5);
    EXPECT_EQ(probe->overlaps, 0);
    for (QThread* thread : probe->threads)
        EXPECT_NE(thread, QThread::currentThread());
    EXPECT_EQ(probe.use_count(), 1) << "what the step holds goes before the task counts as done";
}

TEST_F(PoolTaskTest, AShareGoesBehindWorkQueuedWhileItRan)
{
    // One thread: the order of the queue is the order of the work.
    PoolLimit limit(1);
    OrderLog log;
    QSemaphore firstStarted, gate, aEnded, bEnded, otherRan;
    PoolTask a([&, n = 0](const std::atomic<bool>&) mutable {
        log.add("a" + std::to_string(++n));
        if (n == 1) {
            firstStarted.release();
            gate.acquire();
        }
        if (n == 3)
            aEnded.release();
        return n < 3;
    });
    firstStarted.acquire();
    // Queued while the first share of a holds the only thread: another task, and plain pool work.
    PoolTask b([&, n = 0](const std::atomic<bool>&) mutable {
        log.add("b" + std::to_string(++n));
        if (n == 2)
            bEnded.release();
        return n < 2;
    });
    QThreadPool::globalInstance()->start([&] {
        log.add("other");
        otherRan.release();
    });
    gate.release();
    aEnded.acquire();
    bEnded.acquire();
    otherRan.acquire();
    a.wait();
    b.wait();
    EXPECT_EQ(log.all(), (std::vector<std::string>{"a1", "b1", "other", "a2", "b2", "a3"}));
}

TEST_F(PoolTaskTest, CancelEndsTheTaskAtItsNextShare)
{
    QSemaphore secondStarted, gate;
    std::atomic<int> shares{0};
    std::atomic<bool> sawCancel{false};
    PoolTask task([&](const std::atomic<bool>& cancelled) {
        if (++shares == 2) {
            secondStarted.release();
            gate.acquire();
            sawCancel = cancelled.load();
        }
        return true; // never done by itself
    });
    secondStarted.acquire();
    EXPECT_FALSE(task.isDone());
    task.cancel();
    gate.release();
    task.wait();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(shares, 2) << "the share that ran finished; none followed";
    EXPECT_TRUE(sawCancel) << "a running share can tell that it must report nothing more";
}

TEST_F(PoolTaskTest, WaitAfterCancelTakesBackAShareQueuedBehindBusyThreads)
{
    auto held = std::make_shared<int>(0);
    std::atomic<int> shares{0};
    PoolBlocker blocker;
    std::unique_ptr<PoolTask> task;
    EXPECT_TRUE(blocker.returnsWhileHeld([&] {
        task = std::make_unique<PoolTask>([&shares, held](const std::atomic<bool>&) {
            (void)held;
            shares++;
            return false;
        });
        task->cancel();
        task->wait();
    }));
    EXPECT_TRUE(task->isDone());
    EXPECT_EQ(shares, 0);
    EXPECT_EQ(held.use_count(), 1);
    blocker.release();
    // Out of the pool's queue for good: nothing runs once the threads are free again.
    task.reset();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(shares, 0);
}

TEST_F(PoolTaskTest, WaitRunsWhatIsLeftOnTheWaitingThreadWhileThePoolIsBusy)
{
    auto probe = std::make_shared<ShareProbe>();
    PoolBlocker blocker;
    std::unique_ptr<PoolTask> task;
    EXPECT_TRUE(blocker.returnsWhileHeld([&] {
        task = std::make_unique<PoolTask>([probe](const std::atomic<bool>&) { return probe->share(4); });
        task->wait();
    }));
    EXPECT_TRUE(task->isDone());
    EXPECT_EQ(probe->threads, std::vector<QThread*>(4, QThread::currentThread()));
    EXPECT_EQ(probe.use_count(), 1);
}

TEST_F(PoolTaskTest, ManyTasksOnTwoThreadsEachFinishOrStop)
{
    const int kTasks = 12;
    const int kShares = 40;
    PoolLimit limit(2);
    std::vector<std::shared_ptr<ShareProbe>> probes;
    std::vector<std::unique_ptr<PoolTask>> tasks;
    {
        // All queued before any runs; every third is stopped before its first share.
        PoolBlocker blocker;
        for (int i = 0; i < kTasks; i++) {
            auto probe = std::make_shared<ShareProbe>();
            probes.push_back(probe);
            tasks.push_back(std::make_unique<PoolTask>(
                [probe](const std::atomic<bool>&) { return probe->share(kShares); }));
            if (i % 3 == 0)
                tasks.back()->cancel();
        }
    }
    // The two pool threads take turns over all twelve tasks; the waits take the shares still queued.
    for (const std::unique_ptr<PoolTask>& task : tasks)
        task->wait();
    for (int i = 0; i < kTasks; i++) {
        EXPECT_TRUE(tasks[i]->isDone()) << i;
        EXPECT_EQ(probes[i]->overlaps, 0) << i;
        EXPECT_EQ(probes[i]->shares, i % 3 == 0 ? 0 : kShares) << i;
        EXPECT_EQ(probes[i].use_count(), 1) << i;
    }
}

TEST(PoolTask, WithoutAPoolTheSharesRunOnTheCallersThread)
{
    if (QCoreApplication::instance() != nullptr)
        GTEST_SKIP() << "another test left its application object";
    // Once an application object is gone, the global pool is too, until the next one is made.
    {
        auto app = app_test::makeTestApplication<QCoreApplication>();
    }
    if (QThreadPool::globalInstance() != nullptr)
        GTEST_SKIP() << "this Qt keeps its global pool without an application";
    auto probe = std::make_shared<ShareProbe>();
    PoolTask task([probe](const std::atomic<bool>&) { return probe->share(3); });
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(probe->threads, std::vector<QThread*>(3, QThread::currentThread()));
    task.wait();
}

} // namespace
