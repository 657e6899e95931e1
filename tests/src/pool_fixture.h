// Shared by the tests of work on Qt's global thread pool: a thread limit for one test, and a blocker that
// holds every pool thread so that work started meanwhile waits in the pool's queue.
#ifndef PLENWOOD_TESTS_SRC_POOL_FIXTURE_H
#define PLENWOOD_TESTS_SRC_POOL_FIXTURE_H

#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace app_test {

// Sets the global pool's thread limit for a test and restores the previous one afterwards.
class PoolLimit {
public:
    explicit PoolLimit(int threads) : saved(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(threads);
    }
    ~PoolLimit() { QThreadPool::globalInstance()->setMaxThreadCount(saved); }

private:
    int saved;
};

// Keeps every thread of the global pool busy until released, so that work started meanwhile waits in the
// pool's queue. The threads have left it when it is released or destroyed: none still touches its members.
class PoolBlocker {
public:
    PoolBlocker()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        const int count = pool->maxThreadCount();
        for (int i = 0; i < count; i++)
            pool->start([this] {
                std::unique_lock<std::mutex> lock(mutex);
                inside++;
                changed.notify_all();
                changed.wait(lock, [this] { return open; });
                inside--;
                changed.notify_all();
            });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inside == count; });
    }
    ~PoolBlocker() { release(); }
    // Lets the threads go and returns once all have left this object.
    void release()
    {
        std::unique_lock<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
        changed.wait(lock, [this] { return inside == 0; });
    }

    // Runs `work` while every pool thread is held; true when it returned before the threads were let go.
    // Should it wait for a pool thread after all, the threads are let go after a minute so that the test
    // fails instead of hanging.
    template <typename Work> bool returnsWhileHeld(Work work)
    {
        QSemaphore returned;
        std::atomic<bool> letGo{false};
        std::thread watchdog([&] {
            if (!returned.tryAcquire(1, 60000)) {
                letGo = true;
                release();
            }
        });
        work();
        returned.release();
        watchdog.join();
        return !letGo;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;
};

} // namespace app_test

#endif
