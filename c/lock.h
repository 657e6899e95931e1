// Recursive mutex and counting semaphore behind small handle records.
#ifndef PLENWOOD_LOCK_H
#define PLENWOOD_LOCK_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _Mutex Mutex;
typedef struct _Semaphore Semaphore;

enum SEMAPHORE_WAIT_MODE {
    SEMAPHORE_WAIT_TRY = 0,      // fail at once when the count is 0
    SEMAPHORE_WAIT_INFINITE = 1, // block until signalled
    // any other mode waits up to the given time-out
};

// Creates an unowned recursive mutex; the caller releases it with MutexDestroy.
RC MutexCreate(Mutex** mutex);
RC MutexDestroy(Mutex* mutex);
// Waits without time-out; the owning thread may lock again and must unlock as often.
RC MutexLock(Mutex* mutex);
// 31 when the calling thread does not own the mutex.
RC MutexUnlock(Mutex* mutex);

// Creates a semaphore with a count between 0 and a maximum; released with SemaphoreDestroy.
RC SemaphoreCreate(Semaphore** semaphore, int32_t initialCount, int32_t maximumCount);
RC SemaphoreDestroy(Semaphore* semaphore);
// Takes one unit: mode 0 tries, 1 waits, other modes wait up to timeoutMs; 30 when none was taken.
RC SemaphoreWait(Semaphore* semaphore, int32_t mode, uint32_t timeoutMs);
// Gives one unit back; 31 when the count is already at its maximum.
RC SemaphoreSignal(Semaphore* semaphore);

#ifdef __cplusplus
// Holds a Mutex for a scope; a NULL mutex (an unlocked record) is allowed and does nothing.
class MutexHolder {
public:
    explicit MutexHolder(Mutex* mutex) : mutex_(mutex), rc_(mutex != nullptr ? MutexLock(mutex) : RC_SUCCESS) {}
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
#endif

#endif
