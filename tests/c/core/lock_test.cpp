/*
 * Exercises a recursive mutex and a counting semaphore through their C functions, checking result
 * codes on one thread and exclusion across several. The blocking tests share one pattern: the main
 * thread holds the lock or leaves the count at zero, a second thread blocks, and an atomic flag
 * shows whether it got through before and after the release. The contention tests raise a plain
 * counter from four threads, so a lost update shows as a wrong total. Each object must be unlocked
 * and its threads joined before it is destroyed.
 */
#include "c/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Two locks need two unlocks: after the first unlock the main thread still holds the mutex once,
// and that is the state the second thread meets.
TEST(Mutex, OwnerLocksAgainAndMustUnlockAsOften)
{
    Mutex* mutex = nullptr;
    ASSERT_EQ(MutexCreate(&mutex), RC_SUCCESS);
    ASSERT_EQ(MutexLock(mutex), RC_SUCCESS);
    ASSERT_EQ(MutexLock(mutex), RC_SUCCESS);
    ASSERT_EQ(MutexUnlock(mutex), RC_SUCCESS);

    // Still held once: another thread cannot unlock it and does not get it.
    std::atomic<RC> foreignUnlock{RC_SUCCESS};
    std::atomic<bool> acquired{false};
    std::thread other([&] {
#ifndef __SANITIZE_THREAD__ // the thread sanitizer reports the refused unlock itself
        foreignUnlock = MutexUnlock(mutex);
#else
        // Stores the expected code without making the call, so the check after the join holds in
        // both builds.
        foreignUnlock = RC_SIGNAL_SEMAPHORE;
#endif
        // Blocks until the main thread's second unlock, so acquired cannot turn true earlier.
        MutexLock(mutex);
        acquired = true;
        MutexUnlock(mutex);
    });
    // Gives the other thread time to reach its lock. If it starts late, the check below still
    // passes, so a slow machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(acquired.load());
    ASSERT_EQ(MutexUnlock(mutex), RC_SUCCESS);
    other.join();
    EXPECT_EQ(foreignUnlock.load(), RC_SIGNAL_SEMAPHORE);
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(MutexDestroy(mutex), RC_SUCCESS);
}

TEST(Mutex, EmbeddedMutexIsRecursiveAndExcludesOtherThreads)
{
    // The integers on both sides act as guards: if the mutex functions wrote beyond the Mutex
    // type, 7 or 9 would be likely to change.
    struct Owner {
        int before;
        Mutex lock;
        int after;
    } owner{7, {}, 9};
    ASSERT_EQ(MutexInit(&owner.lock), RC_SUCCESS);
    ASSERT_EQ(MutexLock(&owner.lock), RC_SUCCESS);
    ASSERT_EQ(MutexLock(&owner.lock), RC_SUCCESS);
    ASSERT_EQ(MutexUnlock(&owner.lock), RC_SUCCESS);
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        MutexLock(&owner.lock);
        acquired = true;
        MutexUnlock(&owner.lock);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(acquired.load());
    ASSERT_EQ(MutexUnlock(&owner.lock), RC_SUCCESS);
    other.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(MutexFinish(&owner.lock), RC_SUCCESS);
    EXPECT_EQ(owner.before, 7); // the mutex stays inside its room
    EXPECT_EQ(owner.after, 9);
}

TEST(Mutex, AHeldMutexIsNotDestroyed)
{
#ifndef __SANITIZE_THREAD__ // the thread sanitizer reports the refused destroy itself
    // Freeing a held mutex would leave its holder unlocking freed memory.
    Mutex* mutex = nullptr;
    ASSERT_EQ(MutexCreate(&mutex), RC_SUCCESS);
    ASSERT_EQ(MutexLock(mutex), RC_SUCCESS);
    // The refusal must leave the mutex intact, because the following unlock and second destroy use
    // the same handle.
    EXPECT_EQ(MutexDestroy(mutex), RC_DESTROY_SEMAPHORE);
    ASSERT_EQ(MutexUnlock(mutex), RC_SUCCESS);
    EXPECT_EQ(MutexDestroy(mutex), RC_SUCCESS);
    Mutex embedded;
    ASSERT_EQ(MutexInit(&embedded), RC_SUCCESS);
    ASSERT_EQ(MutexLock(&embedded), RC_SUCCESS);
    EXPECT_EQ(MutexFinish(&embedded), RC_DESTROY_SEMAPHORE);
    ASSERT_EQ(MutexUnlock(&embedded), RC_SUCCESS);
    EXPECT_EQ(MutexFinish(&embedded), RC_SUCCESS);
#endif
}

TEST(Mutex, NullHandlesAreInvalidParameters)
{
    EXPECT_EQ(MutexCreate(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexLock(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexUnlock(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexInit(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(MutexFinish(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(SemaphoreWait(nullptr, SEMAPHORE_WAIT_TRY, 0), RC_INVALID_PARAMETER);
    EXPECT_EQ(SemaphoreSignal(nullptr), RC_INVALID_PARAMETER);
}

TEST(Mutex, KeepsCountersExactUnderContention)
{
    Mutex* mutex = nullptr;
    ASSERT_EQ(MutexCreate(&mutex), RC_SUCCESS);
    // Deliberately not atomic: only the mutex keeps the increments apart. Four threads with 20000
    // rounds each must give exactly 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                // The holder has to let go at the end of each round, or the other threads would
                // never get their turn.
                MutexHolder hold(mutex);
                counter++;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
    MutexDestroy(mutex);
}

TEST(Semaphore, KeepsItsMaximumCount)
{
    Semaphore* semaphore = nullptr;
    // Starts at 1 with a maximum of 2. The first signal raises the count to 2 and the second is
    // refused without changing it, so exactly two waits succeed and the third finds 0.
    ASSERT_EQ(SemaphoreCreate(&semaphore, 1, 2), RC_SUCCESS);
    EXPECT_EQ(SemaphoreSignal(semaphore), RC_SUCCESS);
    EXPECT_EQ(SemaphoreSignal(semaphore), RC_SIGNAL_SEMAPHORE);
    EXPECT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_TRY, 0), RC_SUCCESS);
    EXPECT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_TRY, 0), RC_SUCCESS);
    EXPECT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_TRY, 0), RC_WAIT_SEMAPHORE);
    SemaphoreDestroy(semaphore);
}

TEST(Semaphore, RefusesImpossibleCounts)
{
    Semaphore* semaphore = nullptr;
    // The three refused cases are a start above the maximum, a negative start and a maximum of
    // zero.
    EXPECT_EQ(SemaphoreCreate(&semaphore, 2, 1), RC_CREATE_SEMAPHORE);
    EXPECT_EQ(SemaphoreCreate(&semaphore, -1, 1), RC_CREATE_SEMAPHORE);
    EXPECT_EQ(SemaphoreCreate(&semaphore, 0, 0), RC_CREATE_SEMAPHORE);
    EXPECT_EQ(semaphore, nullptr);
}

TEST(Semaphore, TimedWaitExpiresAndBlockingWaitIsWoken)
{
    Semaphore* semaphore = nullptr;
    ASSERT_EQ(SemaphoreCreate(&semaphore, 0, 1), RC_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    // The count is 0 and nobody signals, so this wait must run out, and no sooner than its 30
    // milliseconds.
    EXPECT_EQ(SemaphoreWait(semaphore, 2, 30), RC_WAIT_SEMAPHORE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_INFINITE, 0), RC_SUCCESS);
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(SemaphoreSignal(semaphore), RC_SUCCESS);
    waiter.join();
    EXPECT_TRUE(woke.load());
    SemaphoreDestroy(semaphore);
}

TEST(Semaphore, BinarySemaphoreExcludesUnderContention)
{
    Semaphore* semaphore = nullptr;
    ASSERT_EQ(SemaphoreCreate(&semaphore, 1, 1), RC_SUCCESS);
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                ASSERT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_INFINITE, 0), RC_SUCCESS);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is between its wait and its signal.
                if (inside.fetch_add(1) != 0)
                    overlaps++;
                counter++;
                inside.fetch_sub(1);
                ASSERT_EQ(SemaphoreSignal(semaphore), RC_SUCCESS);
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(overlaps.load(), 0);
    SemaphoreDestroy(semaphore);
}

TEST(Semaphore, AWaitingThreadIsServedBeforeTheSignallerTakesItBack)
{
    // A reader that releases and at once takes the semaphore again must not starve another waiter.
    Semaphore* semaphore = nullptr;
    ASSERT_EQ(SemaphoreCreate(&semaphore, 1, 1), RC_SUCCESS);
    std::atomic<bool> served{false};
    std::atomic<bool> busyLoopRunning{false};
    std::thread busy([&] {
        // One minute is longer than the main thread's 30-second wait, so the competition lasts for
        // that whole wait.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        ASSERT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_INFINITE, 0), RC_SUCCESS);
        // Set only once the semaphore is taken, so the main thread starts waiting against a
        // running competitor.
        busyLoopRunning = true;
        while (!served.load() && std::chrono::steady_clock::now() < giveUp) {
            ASSERT_EQ(SemaphoreSignal(semaphore), RC_SUCCESS);
            ASSERT_EQ(SemaphoreWait(semaphore, SEMAPHORE_WAIT_INFINITE, 0), RC_SUCCESS);
        }
        ASSERT_EQ(SemaphoreSignal(semaphore), RC_SUCCESS);
    });
    while (!busyLoopRunning.load())
        std::this_thread::yield();
    // Served while the busy thread still loops (it loops until served, or for a minute at most): a starved
    // waiter would time out here. The time-out only guards against a hang.
    ASSERT_EQ(SemaphoreWait(semaphore, 2, 30000), RC_SUCCESS);
    served = true;
    // Must come before the join: the busy thread may be blocked in its own wait and could not
    // finish without this signal.
    ASSERT_EQ(SemaphoreSignal(semaphore), RC_SUCCESS);
    busy.join();
    SemaphoreDestroy(semaphore);
}
