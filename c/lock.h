// Public header, installed for host programs (include/plenwood/c).
// Recursive mutex and counting semaphore.
//
// Threads: a Mutex or Semaphore is itself shared by the threads that use it, and guards nothing of its
// own: it is made before it is shared and destroyed (or finished) after its last user is gone. Lock and
// unlock are safe from any thread; only the owner of a mutex may unlock it.
#ifndef PLENWOOD_LOCK_H
#define PLENWOOD_LOCK_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _Mutex Mutex;
typedef struct _Semaphore Semaphore;

// Room for one system mutex. The layout is c/platform/lock.cpp's; it is defined here only so that a record
// can embed a mutex (MutexInit / MutexFinish) instead of allocating one per record.
struct _Mutex {
    alignas(16) unsigned char storage[64];
};

enum SEMAPHORE_WAIT_MODE {
    SEMAPHORE_WAIT_TRY = 0,      // fail at once when the count is 0
    SEMAPHORE_WAIT_INFINITE = 1, // block until signalled
    // any other mode waits up to the given time-out
};

// Creates an unowned recursive mutex; the caller releases it with MutexDestroy. RC_OUT_OF_MEMORY, or
// RC_CREATE_SEMAPHORE when the system refuses.
RC MutexCreate(Mutex** mutex);
// Finishes and frees a mutex. RC_DESTROY_SEMAPHORE, with the mutex kept, while a thread holds it.
RC MutexDestroy(Mutex* mutex);
// Makes embedded storage an unowned recursive mutex without allocating; ended with MutexFinish.
RC MutexInit(Mutex* mutex);
// Ends an embedded mutex; the storage stays its owner's. RC_DESTROY_SEMAPHORE, with the mutex still
// usable, while a thread holds it.
RC MutexFinish(Mutex* mutex);
// Waits without time-out; the owning thread may lock again and must unlock as often.
// RC_WAIT_SEMAPHORE when the wait fails.
RC MutexLock(Mutex* mutex);
// RC_SIGNAL_SEMAPHORE when the calling thread does not own the mutex.
RC MutexUnlock(Mutex* mutex);

// Creates a semaphore with a count between 0 and a maximum; released with SemaphoreDestroy.
// RC_CREATE_SEMAPHORE for counts outside those bounds, RC_OUT_OF_MEMORY.
RC SemaphoreCreate(Semaphore** semaphore, int32_t initialCount, int32_t maximumCount);
RC SemaphoreDestroy(Semaphore* semaphore);
// Takes one unit: mode 0 tries, 1 waits, other modes wait up to timeoutMs; RC_WAIT_SEMAPHORE when none
// was taken.
RC SemaphoreWait(Semaphore* semaphore, int32_t mode, uint32_t timeoutMs);
// Gives one unit back; RC_SIGNAL_SEMAPHORE when the count is already at its maximum.
RC SemaphoreSignal(Semaphore* semaphore);

#ifdef __cplusplus
// Holds a Mutex for a scope; a NULL mutex (an unlocked record) is allowed and does nothing.
class MutexHolder {
public:
    explicit MutexHolder(Mutex* mutex) : mutex_(mutex), rc_(mutex != nullptr ? MutexLock(mutex) : RC_SUCCESS)
    {
    }
    ~MutexHolder()
    {
        if (mutex_ != nullptr && rc_ == RC_SUCCESS)
            MutexUnlock(mutex_);
    }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;
    // The result of taking the lock; the scope must not go on when it is not 0.
    RC result() const { return rc_; }

private:
    Mutex* mutex_;
    RC rc_;
};

// Takes one unit of a semaphore for a scope, waiting as long as it takes, and gives it back at the end.
class SemaphoreHolder {
public:
    explicit SemaphoreHolder(Semaphore* semaphore)
        : semaphore_(semaphore), rc_(SemaphoreWait(semaphore, SEMAPHORE_WAIT_INFINITE, 0))
    {
    }
    ~SemaphoreHolder()
    {
        if (rc_ == RC_SUCCESS)
            SemaphoreSignal(semaphore_); // cannot fail: this scope took the unit it gives back
    }
    SemaphoreHolder(const SemaphoreHolder&) = delete;
    SemaphoreHolder& operator=(const SemaphoreHolder&) = delete;
    // The result of the wait; the scope must not go on when it is not 0.
    RC result() const { return rc_; }

private:
    Semaphore* semaphore_;
    RC rc_;
};
#endif

#endif
