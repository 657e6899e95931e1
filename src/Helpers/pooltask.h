// Long work on Qt's global thread pool, one bounded share at a time. After each share the task goes to the
// back of the pool's queue, so a task over a huge file never holds a pool thread for the whole file:
// work that other windows queued in the meantime gets a thread between its shares.
//
// Threads: the step runs on one thread at a time (a pool thread, or the thread in wait()), and each share
// sees all that the shares before it wrote. The constructor, cancel, wait and the destructor are for the
// owner's thread; isDone may be read from any thread.
#ifndef PLENWOOD_SRC_HELPERS_POOLTASK_H
#define PLENWOOD_SRC_HELPERS_POOLTASK_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>

class PoolTask {
public:
    // The most a step reads in one share.
    static constexpr uint64_t shareSize = 16 << 20;

    // One share of the work; returns whether more remains. `cancelled` turns true once cancel() has been
    // called: a step checks it before it reports anything, so that a cancelled task reports nothing more.
    using Step = std::function<bool(const std::atomic<bool>& cancelled)>;

    // Queues the first share. The step, with all it holds, is destroyed when the task ends, before the
    // task counts as done. Without a global pool (the application is closing down) the shares run here.
    explicit PoolTask(Step step);
    // Cancels the task and waits for it.
    ~PoolTask();
    PoolTask(const PoolTask&) = delete;
    PoolTask& operator=(const PoolTask&) = delete;

    // The next share does nothing and ends the task; a share already running finishes first.
    void cancel();
    // Returns once the task has ended. A share still queued is taken back out of the pool's queue and
    // the remaining shares run on this thread (none after cancel), so that waiting never waits behind
    // other work; only a share running on a pool thread is waited for.
    void wait();
    // Whether the task has ended: its step said nothing remains, or it was cancelled.
    bool isDone() const;

private:
    class State;
    std::shared_ptr<State> state;
};

#endif
