#include "Helpers/pooltask.h"

#include <QRunnable>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>

// The pool runs the same runnable for every share; it is not deleted by the pool, and a share keeps it
// alive (through `keep` in run) while the owner lets go of the task.
class PoolTask::State : public QRunnable, public std::enable_shared_from_this<State> {
public:
    explicit State(Step work) : step(std::move(work)) { setAutoDelete(false); }

    void run() override;
    // Queues the next share at the back of the pool's queue; `mutex` is held. False when there is no pool
    // (the application is closing down): the caller then runs the share itself.
    bool queue();
    // Runs one share on the calling thread, which alone runs shares meanwhile; returns whether more
    // remains, and ends the task otherwise.
    bool runShare();

    Step step;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};

    std::mutex mutex;
    std::condition_variable changed;
    // The runnable has been handed to the pool and its run has not begun.
    bool queued = false;
    // Counts the times it was handed over, so that a waiter tries to take back each one only once.
    uint64_t queueings = 0;
};

bool PoolTask::State::queue()
{
    QThreadPool* pool = QThreadPool::globalInstance();
    if (pool == nullptr)
        return false;
    queued = true;
    queueings++;
    // With every thread busy the pool appends the runnable to its queue, behind the work already waiting.
    pool->start(this);
    changed.notify_all();
    return true;
}

bool PoolTask::State::runShare()
{
    if (!cancelled.load() && step(cancelled) && !cancelled.load())
        return true;
    // What the step holds (an array's reference, a view) goes before anyone sees the task done.
    step = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    done.store(true);
    changed.notify_all();
    return false;
}

void PoolTask::State::run()
{
    std::shared_ptr<State> keep;
    {
        // The lock comes first: it, not the pool's hand-over, orders this share after what queued it.
        std::lock_guard<std::mutex> lock(mutex);
        keep = shared_from_this();
        queued = false;
    }
    while (runShare()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue())
            return;
    }
}

PoolTask::PoolTask(Step step) : state(std::make_shared<State>(std::move(step)))
{
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->queue())
            return;
    }
    while (state->runShare()) {
    }
}

PoolTask::~PoolTask()
{
    cancel();
    wait();
}

void PoolTask::cancel()
{
    state->cancelled.store(true);
}

bool PoolTask::isDone() const
{
    return state->done.load();
}

void PoolTask::wait()
{
    std::unique_lock<std::mutex> lock(state->mutex);
    uint64_t tried = 0;
    while (!state->done.load()) {
        if (state->queued && state->queueings != tried) {
            tried = state->queueings;
            // Fails when a pool thread has already taken the share: then it is waited for.
            QThreadPool* pool = QThreadPool::globalInstance();
            if (pool != nullptr && pool->tryTake(state.get())) {
                state->queued = false;
                lock.unlock();
                while (state->runShare()) {
                }
                lock.lock();
                continue;
            }
        }
        state->changed.wait(lock);
    }
}
