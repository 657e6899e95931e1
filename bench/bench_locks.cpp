// Uncontended costs of the engine's locks beside std::mutex, in one run. Every byte read through a
// byte view waits on and signals its storage's semaphore, so these sit on the hottest path.
#include "c/lock.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

static void StdMutexLockUnlock(benchmark::State& state)
{
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(StdMutexLockUnlock);

static void EngineMutexLockUnlock(benchmark::State& state)
{
    Mutex* mutex = nullptr;
    MutexCreate(&mutex);
    for (auto _ : state) {
        MutexLock(mutex);
        MutexUnlock(mutex);
    }
    MutexDestroy(mutex);
}
BENCHMARK(EngineMutexLockUnlock);

static void EngineSemaphoreWaitSignal(benchmark::State& state)
{
    Semaphore* semaphore = nullptr;
    SemaphoreCreate(&semaphore, 1, 1);
    for (auto _ : state) {
        SemaphoreWait(semaphore, SEMAPHORE_WAIT_INFINITE, 0);
        SemaphoreSignal(semaphore);
    }
    SemaphoreDestroy(semaphore);
}
BENCHMARK(EngineSemaphoreWaitSignal);

// glibc drops the bus lock of its mutex while a process has a single thread; the program always
// runs pool threads, so the comparison is made with a second thread alive.
int main(int argc, char** argv)
{
    std::mutex parkLock;
    std::condition_variable park;
    bool done = false;
    std::thread idle([&] {
        std::unique_lock<std::mutex> hold(parkLock);
        park.wait(hold, [&] { return done; });
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    {
        std::lock_guard<std::mutex> hold(parkLock);
        done = true;
    }
    park.notify_one();
    idle.join();
    return 0;
}
