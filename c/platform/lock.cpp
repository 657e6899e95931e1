#include "c/lock.h"

#include "c/error.h"
#include "c/mem.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

ENGINE_SOURCE("c/platform/lock");

// The system mutex lives in the storage of Mutex, so a record can embed one.
static pthread_mutex_t* systemMutex(Mutex* mutex)
{
    static_assert(sizeof(pthread_mutex_t) <= sizeof(mutex->storage), "Mutex storage too small");
    static_assert(alignof(pthread_mutex_t) <= alignof(Mutex), "Mutex storage misaligned");
    return reinterpret_cast<pthread_mutex_t*>(mutex->storage);
}

RC MutexInit(Mutex* mutex)
{
    RC_REQUIRE(mutex != nullptr);
    // Recursive: conversions started under a string's lock take it again; an unlock by a thread that
    // does not own it is refused (EPERM) instead of corrupting the lock.
#ifdef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
    // The static initialiser costs no calls, which matters for records made by the million.
    new (mutex->storage) pthread_mutex_t PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
#else
    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    if (made) {
        made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
               pthread_mutex_init(systemMutex(mutex), &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!made)
        return RC_FAIL(RC_CREATE_SEMAPHORE);
#endif
    return RC_SUCCESS;
}

RC MutexFinish(Mutex* mutex)
{
    RC_REQUIRE(mutex != nullptr);
    // Refused (EBUSY) while a thread holds it: freeing a held lock would leave its holder unlocking freed
    // memory.
    if (pthread_mutex_destroy(systemMutex(mutex)) != 0)
        return RC_FAIL(RC_DESTROY_SEMAPHORE);
    return RC_SUCCESS;
}

RC MutexCreate(Mutex** mutex)
{
    RC_REQUIRE(mutex != nullptr);
    Mutex* created = MemAllocRecord<Mutex>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const RC rc = MutexInit(created);
    if (rc != RC_SUCCESS) {
        MemFree(created);
        return RC_FAIL(rc);
    }
    *mutex = created;
    return RC_SUCCESS;
}

RC MutexDestroy(Mutex* mutex)
{
    RC_REQUIRE(mutex != nullptr);
    RC_TRY(MutexFinish(mutex));
    MemFree(mutex);
    return RC_SUCCESS;
}

RC MutexLock(Mutex* mutex)
{
    RC_REQUIRE(mutex != nullptr);
    if (pthread_mutex_lock(systemMutex(mutex)) != 0)
        return RC_FAIL(RC_WAIT_SEMAPHORE);
    return RC_SUCCESS;
}

RC MutexUnlock(Mutex* mutex)
{
    RC_REQUIRE(mutex != nullptr);
    if (pthread_mutex_unlock(systemMutex(mutex)) != 0)
        return RC_FAIL(RC_SIGNAL_SEMAPHORE);
    return RC_SUCCESS;
}

// The count lives in an atomic so that an uncontended wait or signal is one compare-and-swap; the mutex
// and condition variable are touched only when a thread has to sleep. Sleepers queue in arrival order and
// a signal that finds one hands the unit to the first, so a thread that signals and at once waits again
// cannot take the unit back from under a thread that has been waiting.
namespace {
struct Sleeper {
    Sleeper* next = nullptr;
    Sleeper* previous = nullptr;
    bool granted = false;
};
} // namespace

struct _Semaphore {
    std::atomic<int32_t> count;
    int32_t maximum;
    std::atomic<int32_t> sleepers;
    std::mutex sleepLock;
    std::condition_variable wakeUp;
    Sleeper* first; // the queue, guarded by sleepLock
    Sleeper* last;
};

static bool tryTake(Semaphore* semaphore)
{
    int32_t current = semaphore->count.load();
    while (current > 0) {
        if (semaphore->count.compare_exchange_weak(current, current - 1))
            return true;
    }
    return false;
}

static void enqueue(Semaphore* semaphore, Sleeper* sleeper)
{
    sleeper->previous = semaphore->last;
    if (semaphore->last != nullptr)
        semaphore->last->next = sleeper;
    else
        semaphore->first = sleeper;
    semaphore->last = sleeper;
}

static void dequeue(Semaphore* semaphore, Sleeper* sleeper)
{
    (sleeper->previous != nullptr ? sleeper->previous->next : semaphore->first) = sleeper->next;
    (sleeper->next != nullptr ? sleeper->next->previous : semaphore->last) = sleeper->previous;
    sleeper->next = sleeper->previous = nullptr;
}

RC SemaphoreCreate(Semaphore** semaphore, int32_t initialCount, int32_t maximumCount)
{
    RC_REQUIRE(semaphore != nullptr);
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return RC_FAIL(RC_CREATE_SEMAPHORE);
    void* memory = MemAllocZero(sizeof(Semaphore));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    Semaphore* created = new (memory) Semaphore;
    created->count.store(initialCount);
    created->maximum = maximumCount;
    created->sleepers.store(0);
    created->first = created->last = nullptr;
    *semaphore = created;
    return RC_SUCCESS;
}

RC SemaphoreDestroy(Semaphore* semaphore)
{
    RC_REQUIRE(semaphore != nullptr);
    semaphore->~_Semaphore();
    MemFree(semaphore);
    return RC_SUCCESS;
}

RC SemaphoreWait(Semaphore* semaphore, int32_t mode, uint32_t timeoutMs)
{
    RC_REQUIRE(semaphore != nullptr);
    if (semaphore->sleepers.load() == 0 && tryTake(semaphore))
        return RC_SUCCESS;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> hold(semaphore->sleepLock);
    if (semaphore->first == nullptr && tryTake(semaphore))
        return RC_SUCCESS;
    if (mode == SEMAPHORE_WAIT_TRY)
        return RC_FAIL(RC_WAIT_SEMAPHORE);

    Sleeper self;
    enqueue(semaphore, &self);
    // Announced before the count is looked at again, so a signal either leaves a unit for this look or
    // sees the sleeper and hands the unit over.
    semaphore->sleepers.fetch_add(1);
    bool timedOut = false;
    while (!self.granted && !timedOut) {
        if (semaphore->first == &self && tryTake(semaphore)) {
            dequeue(semaphore, &self);
            self.granted = true;
            break;
        }
        if (mode == SEMAPHORE_WAIT_INFINITE)
            semaphore->wakeUp.wait(hold);
        else
            timedOut = semaphore->wakeUp.wait_until(hold, deadline) == std::cv_status::timeout;
    }
    if (!self.granted)
        dequeue(semaphore, &self);
    semaphore->sleepers.fetch_sub(1);
    if (!self.granted)
        return RC_FAIL(RC_WAIT_SEMAPHORE);
    return RC_SUCCESS;
}

RC SemaphoreSignal(Semaphore* semaphore)
{
    RC_REQUIRE(semaphore != nullptr);
    int32_t current = semaphore->count.load();
    do {
        if (current >= semaphore->maximum)
            return RC_FAIL(RC_SIGNAL_SEMAPHORE);
    } while (!semaphore->count.compare_exchange_weak(current, current + 1));
    // The count is raised before the sleepers are looked at, and a sleeper announces itself before it
    // looks at the count: one of the two always sees the other.
    if (semaphore->sleepers.load() > 0) {
        std::lock_guard<std::mutex> hold(semaphore->sleepLock);
        Sleeper* first = semaphore->first;
        if (first != nullptr && tryTake(semaphore)) {
            dequeue(semaphore, first);
            first->granted = true;
        }
        semaphore->wakeUp.notify_all();
    }
    return RC_SUCCESS;
}
