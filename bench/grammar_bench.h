// What the grammar-model benches share: timing, checks that stop the program when a call fails, a count of
// trace lines, a watch on one record's memory being freed, a grammar of its own, and heap figures.
#ifndef PLENWOOD_BENCH_GRAMMAR_BENCH_H
#define PLENWOOD_BENCH_GRAMMAR_BENCH_H

#include "c/mem.h"
#include "c/rc.h"
#include "c/strfactory.h"
#include "c/twgrammar.h"

#include <errno.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace grammar_bench {

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

inline void require(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what);
        exit(1);
    }
}

inline void requireRc(RC rc, const char* what)
{
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "%s: %s failed with %d\n", program_invocation_short_name, what, rc);
        exit(1);
    }
}

// Trace lines mean some call failed on the way: they are counted and shown, not written to a file.
inline std::atomic<int> traceLines{0};

inline RC countTraceLine(void*, const char* format, va_list arguments)
{
    if (traceLines.fetch_add(1) < 5) {
        fprintf(stderr, "trace: ");
        vfprintf(stderr, format, arguments);
        fprintf(stderr, "\n");
    }
    return RC_SUCCESS;
}

// Watches for one record's memory being freed, so a bench can tell that the last release freed it.
inline std::atomic<void*> watched{nullptr};
inline std::atomic<bool> watchedFreed{false};

inline void noteFree(void* pointer)
{
    if (pointer != nullptr && pointer == watched.load())
        watchedFreed.store(true);
}

inline void watch(void* record)
{
    watchedFreed.store(false);
    watched.store(record);
}

// A grammar of its own for each section; its last release must succeed.
struct BenchGrammar {
    Grammar* grammar = nullptr;
    StringFactory* factory = nullptr;
    explicit BenchGrammar(bool singleThreaded = true)
    {
        static const int owner = 0;
        requireRc(GrammarCreate(&grammar, nullptr, singleThreaded, "bench", &owner), "GrammarCreate");
        requireRc(GrammarQueryStringFactory(grammar, &factory), "GrammarQueryStringFactory");
    }
    ~BenchGrammar()
    {
        static const int owner = 0;
        requireRc(GrammarDestroy(grammar, &owner), "GrammarDestroy");
    }
    BenchGrammar(const BenchGrammar&) = delete;
    BenchGrammar& operator=(const BenchGrammar&) = delete;
};

// A counter of a /proc/self file of "name: value" lines (VmRSS and VmHWM of status in KiB, rchar and
// read_bytes of io); -1 when absent. Not getrusage's ru_maxrss, which an exec carries over from the spawning
// process.
inline long long procCounter(const char* file, const char* field)
{
    FILE* stream = fopen(file, "r");
    require(stream != nullptr, file);
    char line[256];
    long long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, stream) != nullptr)
        if (strncmp(line, field, length) == 0 && line[length] == ':' &&
            sscanf(line + length + 1, "%lld", &value) == 1)
            break;
    fclose(stream);
    return value;
}

inline long statusKiB(const char* field)
{
    return static_cast<long>(procCounter("/proc/self/status", field));
}

// Heap bytes the allocator hands out, summed over its arenas.
inline size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Signed: under a sanitizer's allocator the figures are not glibc's and may even shrink.
inline double bytesEach(size_t before, size_t after, size_t count)
{
    return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(count);
}

} // namespace grammar_bench

#endif
