// Ascending inserts into a sorted collection beside std::vector push_back + std::sort, at 1 M and
// 10 M entries. Growth by a fixed step must not turn the fill quadratic: 10 M should cost about
// ten times 1 M.
#include "c/sortedcollection.h"

#include <algorithm>
#include <chrono>
#include <stdint.h>
#include <stdio.h>
#include <vector>

// The keys are integers carried in the pointer values themselves, so nothing is dereferenced.
// Comparing instead of subtracting avoids squeezing a 64-bit difference into an int: 1 against 2
// gives -1, equal keys give 0.
static int compareNumbers(const void* a, const void* b, int)
{
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

static double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static double fillCollection(uintptr_t n)
{
    SortedCollection* collection = nullptr;
    SortedCollectionCreate(&collection, compareNumbers, nullptr, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Counting from 1 keeps a null pointer from being passed as an entry.
    for (uintptr_t i = 1; i <= n; i++)
        SortedCollectionInsert(collection, reinterpret_cast<void*>(i), nullptr, nullptr);
    // Read before the destroy, so the time covers the inserts alone.
    const double seconds = secondsSince(start);
    SortedCollectionDestroy(collection);
    return seconds;
}

static double fillVector(uintptr_t n)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<uintptr_t, void*>> entries;
    for (uintptr_t i = 1; i <= n; i++)
        entries.emplace_back(i, nullptr);
    // The input is already ascending, as in the collection's fill; pairs order by number first.
    std::sort(entries.begin(), entries.end());
    const double seconds = secondsSince(start);
    if (entries.size() != n)
        fprintf(stderr, "vector lost entries\n");
    return seconds;
}

int main()
{
    printf("%-12s %14s %14s %8s\n", "entries", "collection s", "vector+sort s", "ratio");
    double previous = 0;
    // The smaller size must run first, because its time is the divisor for the larger one.
    for (uintptr_t n : {1000000u, 10000000u}) {
        const double collection = fillCollection(n);
        const double vector = fillVector(n);
        printf("%-12lu %14.3f %14.3f %8.2f\n", static_cast<unsigned long>(n), collection, vector,
               collection / vector);
        // Skipped in the first round, where previous is still 0. Linear growth gives about 10,
        // quadratic about 100.
        if (previous > 0)
            printf("10 M / 1 M collection time: %.2f\n", collection / previous);
        previous = collection;
    }
    return 0;
}
