// The grammar model's three costs, each beside a standard-library reference measured in the same run:
//   append   n binary elements all named "e" appended to one structure (n = 2,000 and 20,000), every third
//            deleted and n/3 more "e" appended; the names must stay the smallest free numbers. The time of
//            20,000 against 2,000 shows whether unique naming scales (aim: at most 12x), beside
//            std::map<std::string, int> doing the same inserts and erases of the same names.
//   refs     10 M handle take/release pairs on one element and on one structure of a grammar made for
//            several threads, spread over 1 and 4 threads, beside a std::mutex-guarded int and
//            std::shared_ptr copies with the same threads and pairs (aim: at most 3x the std::mutex
//            figure). The counts must end where they began: each record is freed by its last release.
//   memory   heap bytes per named binary element, its mutex included (aim: at most 1 KiB).
// Without arguments all three run; `bench_grammar_model refs` runs one.
#include "bench/grammar_bench.h"
#include "c/element.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace grammar_bench;

// The name the k-th of n appended elements named "e" gets: "e", "e-1", "e-2", ...
std::string numberedName(int32_t k)
{
    return k == 0 ? std::string("e") : "e-" + std::to_string(k);
}

std::string elementName(StructureElement* element)
{
    TarnString* name = nullptr;
    requireRc(StructureElementQueryName(element, &name), "StructureElementQueryName");
    const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
    return text != nullptr ? text : "<none>";
}

// ---- append ----

std::vector<StructureElement*> makeBinaryElements(const TarnString* name, size_t count)
{
    std::vector<StructureElement*> elements(count);
    for (StructureElement*& element : elements)
        requireRc(StructureElementCreate(&element, ELEMENT_BINARY, name, true), "StructureElementCreate");
    return elements;
}

void dropHandles(const std::vector<StructureElement*>& elements)
{
    for (StructureElement* element : elements)
        requireRc(StructureElementDestroy(element), "StructureElementDestroy");
}

// Seconds of the three phases of one round.
struct AppendRound {
    double append = 0;
    double erase = 0;
    double reappend = 0;
    double total() const { return append + erase + reappend; }
};

// Which of n appended elements every-third deletion takes: indexes 0, 3, 6, ...
int32_t deletedCount(int32_t n)
{
    return (n + 2) / 3;
}

// The elements are made before each phase and their creating handles dropped after it, so that the
// phases time the structure's work alone. The names are checked after each phase, untimed.
AppendRound appendRound(Grammar* grammar, const TarnString* e, int32_t n)
{
    Structure* structure = nullptr;
    requireRc(StructureCreate(&structure, grammar, "append bench"), "StructureCreate");
    AppendRound round;

    std::vector<StructureElement*> elements = makeBinaryElements(e, static_cast<size_t>(n));
    auto start = std::chrono::steady_clock::now();
    for (StructureElement* element : elements)
        requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    round.append = secondsSince(start);
    dropHandles(elements);
    for (int32_t i = 0; i < n; i++) {
        StructureElement* element = nullptr;
        requireRc(StructureQueryElementByIndex(structure, i, &element), "StructureQueryElementByIndex");
        if (elementName(element) != numberedName(i)) {
            fprintf(stderr, "bench_grammar_model: appended element %d is named \"%s\", expected \"%s\"\n", i,
                    elementName(element).c_str(), numberedName(i).c_str());
            exit(1);
        }
    }

    // From the back, so that the indexes still to delete keep their places.
    start = std::chrono::steady_clock::now();
    for (int32_t i = (n - 1) / 3 * 3; i >= 0; i -= 3)
        requireRc(StructureDeleteElementAtIndex(structure, i), "StructureDeleteElementAtIndex");
    round.erase = secondsSince(start);
    int32_t count = 0;
    requireRc(StructureQueryElementCount(structure, &count), "StructureQueryElementCount");
    require(count == n - deletedCount(n), "the count after deleting every third element");

    // The freed names are e, e-3, e-6, ...: the k-th new element takes e-3k, the smallest free number.
    elements = makeBinaryElements(e, static_cast<size_t>(n / 3));
    start = std::chrono::steady_clock::now();
    for (StructureElement* element : elements)
        requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    round.reappend = secondsSince(start);
    for (int32_t k = 0; k < n / 3; k++) {
        const std::string name = elementName(elements[static_cast<size_t>(k)]);
        if (name != numberedName(3 * k)) {
            fprintf(stderr,
                    "bench_grammar_model: element %d appended after the deletions is named \"%s\", expected "
                    "\"%s\" (the smallest free number)\n",
                    k, name.c_str(), numberedName(3 * k).c_str());
            exit(1);
        }
    }
    dropHandles(elements);

    MemSetFreeHook(noteFree);
    watch(structure);
    requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    require(watchedFreed.load(), "freeing the appended-to structure at its last handle");
    MemSetFreeHook(nullptr);
    return round;
}

// The reference: the same names formatted and inserted into a map, every third erased, inserted again.
AppendRound mapRound(int32_t n)
{
    std::map<std::string, int> names;
    AppendRound round;
    auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < n; i++)
        names.emplace(numberedName(i), i);
    round.append = secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int32_t i = (n - 1) / 3 * 3; i >= 0; i -= 3)
        names.erase(numberedName(i));
    round.erase = secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int32_t k = 0; k < n / 3; k++)
        names.emplace(numberedName(3 * k), k);
    round.reappend = secondsSince(start);
    require(names.size() == static_cast<size_t>(n - deletedCount(n) + n / 3), "the map's size");
    return round;
}

struct AppendFigures {
    std::vector<double> append, erase, reappend, total;
    void add(const AppendRound& round)
    {
        append.push_back(round.append);
        erase.push_back(round.erase);
        reappend.push_back(round.reappend);
        total.push_back(round.total());
    }
};

void printAppendLine(const char* what, int32_t n, const AppendFigures& figures)
{
    printf("  %-32s n = %6d: append %9.3f  delete %9.3f  re-append %9.3f  total %9.3f ms\n", what, n,
           median(figures.append) * 1e3, median(figures.erase) * 1e3, median(figures.reappend) * 1e3,
           median(figures.total) * 1e3);
}

void printScaling(const char* what, const AppendFigures& small, const AppendFigures& big)
{
    printf("  %-32s 20,000 / 2,000: append %6.2fx  delete %6.2fx  re-append %6.2fx  total %6.2fx\n", what,
           median(big.append) / median(small.append), median(big.erase) / median(small.erase),
           median(big.reappend) / median(small.reappend), median(big.total) / median(small.total));
}

void benchAppend()
{
    BenchGrammar grammar(true);
    TarnString* e = nullptr;
    requireRc(StringCreateFromUtf8String(&e, grammar.factory, "e"), "StringCreateFromUtf8String");

    const int32_t small = 2000;
    const int32_t big = 20000;
    AppendFigures ours[2], reference[2];
    // Rounds alternate between the sizes so that a change in the machine's load touches both alike; a
    // slow (quadratic) build stops after the round that passes a minute.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 7 && (round == 0 || secondsSince(start) < 60); round++) {
        ours[0].add(appendRound(grammar.grammar, e, small));
        reference[0].add(mapRound(small));
        ours[1].add(appendRound(grammar.grammar, e, big));
        reference[1].add(mapRound(big));
    }
    requireRc(StringDestroy(e), "StringDestroy");

    printf(
        "Appending elements named \"e\", deleting every third, appending n/3 more (median of %zu rounds)\n",
        ours[0].total.size());
    printAppendLine("StructureAppendElement", small, ours[0]);
    printAppendLine("StructureAppendElement", big, ours[1]);
    printAppendLine("std::map<std::string, int>", small, reference[0]);
    printAppendLine("std::map<std::string, int>", big, reference[1]);
    printScaling("StructureAppendElement", ours[0], ours[1]);
    printScaling("std::map<std::string, int>", reference[0], reference[1]);
    printf("  ratio ours / std::map, total: n = 2,000 %.1fx, n = 20,000 %.1fx (aim: 20,000 / 2,000 at most "
           "12x)\n",
           median(ours[0].total) / median(reference[0].total),
           median(ours[1].total) / median(reference[1].total));
}

// ---- refs ----

const int64_t kPairs = 10000000;

// Wall seconds for `pairs` calls of pair(), spread evenly over `threads` threads that start together.
template <typename Pair> double pairSeconds(int threads, int64_t pairs, Pair pair)
{
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            const int64_t mine = pairs / threads + (t < pairs % threads ? 1 : 0);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int64_t i = 0; i < mine; i++)
                pair();
        });
    while (ready.load() < threads)
        std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& worker : workers)
        worker.join();
    return secondsSince(start);
}

// Failures inside the timed loops are counted and checked after them.
std::atomic<int64_t> pairFailures{0};

void benchReferences()
{
    BenchGrammar grammar(false);
    Structure* structure = nullptr;
    requireRc(StructureCreate(&structure, grammar.grammar, "reference bench"), "StructureCreate");
    TarnString* name = nullptr;
    requireRc(StringCreateFromUtf8String(&name, grammar.factory, "counted"), "StringCreateFromUtf8String");
    StructureElement* element = nullptr;
    requireRc(StructureElementCreate(&element, ELEMENT_BINARY, name, true), "StructureElementCreate");
    requireRc(StringDestroy(name), "StringDestroy");
    // Held by the structure's list as well as by this bench, as an element of a read grammar is.
    requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");

    auto elementPair = [element] {
        StructureElement* held = nullptr;
        if (StructureElementCreateReference(&held, element) != RC_SUCCESS || held != element ||
            StructureElementDestroy(held) != RC_SUCCESS)
            pairFailures.fetch_add(1, std::memory_order_relaxed);
    };
    static const int by = 0;
    auto structurePair = [structure] {
        Structure* held = nullptr;
        if (StructureCreateReference(&held, structure, "bench", &by) != RC_SUCCESS || held != structure ||
            StructureDestroy(held, &by) != RC_SUCCESS)
            pairFailures.fetch_add(1, std::memory_order_relaxed);
    };
    std::mutex mutex;
    int counter = 0;
    auto mutexPair = [&mutex, &counter] {
        {
            std::lock_guard<std::mutex> hold(mutex);
            counter++;
        }
        {
            std::lock_guard<std::mutex> hold(mutex);
            counter--;
        }
    };
    const std::shared_ptr<int> shared = std::make_shared<int>(0);
    auto sharedPair = [&shared] {
        std::shared_ptr<int> copy = shared;
        benchmark::DoNotOptimize(copy);
    };

    printf(
        "%lld take/release pairs spread over the threads, wall ns per pair (grammar for several threads)\n",
        static_cast<long long>(kPairs));
    for (const int threads : {1, 4}) {
        const double elementNs = pairSeconds(threads, kPairs, elementPair) * 1e9 / kPairs;
        const double structureNs = pairSeconds(threads, kPairs, structurePair) * 1e9 / kPairs;
        const double mutexNs = pairSeconds(threads, kPairs, mutexPair) * 1e9 / kPairs;
        const double sharedNs = pairSeconds(threads, kPairs, sharedPair) * 1e9 / kPairs;
        require(pairFailures.load() == 0, "a take/release pair");
        require(counter == 0 && shared.use_count() == 1, "the references' own counts");
        printf("  %d thread%s\n", threads, threads == 1 ? "" : "s");
        printf("    StructureElementCreateReference + StructureElementDestroy %8.1f  (%.2fx std::mutex)\n",
               elementNs, elementNs / mutexNs);
        printf("    StructureCreateReference + StructureDestroy               %8.1f  (%.2fx std::mutex)\n",
               structureNs, structureNs / mutexNs);
        printf("    std::mutex lock/++/unlock + lock/--/unlock                %8.1f\n", mutexNs);
        printf("    std::shared_ptr copy + release                            %8.1f\n", sharedNs);
    }
    printf("  (aim: at most 3x the std::mutex figure)\n");

    // The counts ended where they began: the element outlives its removal from the list, and the last
    // handle of each record frees it, neither earlier nor later.
    MemSetFreeHook(noteFree);
    StructureElement* first = nullptr;
    requireRc(StructureQueryElementByIndex(structure, 0, &first), "StructureQueryElementByIndex");
    require(first == element, "the element's place in its structure");
    watch(element);
    requireRc(StructureDeleteElementAtIndex(structure, 0), "StructureDeleteElementAtIndex");
    require(!watchedFreed.load(), "keeping the element while this bench holds it");
    require(elementName(element) == "counted", "the element's name after the pairs");
    requireRc(StructureElementDestroy(element), "StructureElementDestroy");
    require(watchedFreed.load(), "freeing the element at its last handle");
    watch(structure);
    requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    require(watchedFreed.load(), "freeing the structure at its last handle");
    MemSetFreeHook(nullptr);
    watch(nullptr);
    printf("  counts back where they began: element and structure freed by their last release\n");
}

// ---- memory ----

void benchMemory()
{
    const size_t n = 100000;
    BenchGrammar grammar(false);
    TarnString* name = nullptr;
    requireRc(StringCreate(&name, grammar.factory), "StringCreate");
    requireRc(StringSetUTF8String(name, "element-000000", 14), "StringSetUTF8String");
    std::vector<StructureElement*> elements(n);

    // Alone: the element record, its mutex, its kind data and its copy of the name.
    char text[32];
    size_t before = heapInUse();
    for (size_t i = 0; i < n; i++) {
        const int length = snprintf(text, sizeof text, "element-%06zu", i);
        requireRc(StringSetUTF8String(name, text, static_cast<uint64_t>(length)), "StringSetUTF8String");
        requireRc(StructureElementCreate(&elements[i], ELEMENT_BINARY, name, true), "StructureElementCreate");
    }
    const double alone = bytesEach(before, heapInUse(), n);

    // In a structure: the list's slot and the name index's entry besides.
    Structure* structure = nullptr;
    requireRc(StructureCreate(&structure, grammar.grammar, "memory bench"), "StructureCreate");
    before = heapInUse();
    for (StructureElement* element : elements)
        requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    const double listed = bytesEach(before, heapInUse(), n);
    require(elementName(elements[n - 1]) == "element-099999", "the last element's name");

    dropHandles(elements);
    requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    requireRc(StringDestroy(name), "StringDestroy");

    printf("Heap bytes per named binary element (%zu elements, grammar for several threads)\n", n);
    if (heapInUse() == 0) {
        printf("  the allocator gives no figures (a sanitizer's build)\n");
        return;
    }
    printf("  created                          %8.1f\n", alone);
    printf("  appended to a structure, besides %8.1f\n", listed);
    printf("  together                         %8.1f  (aim: at most 1024)\n", alone + listed);
}

} // namespace

int main(int argc, char** argv)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_INFO, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);

    const char* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const char* section) { return only == nullptr || strcmp(only, section) == 0; };
    if (only != nullptr && !wanted("append") && !wanted("refs") && !wanted("memory")) {
        fprintf(stderr, "usage: bench_grammar_model [append|refs|memory]\n");
        return 2;
    }
    if (wanted("append"))
        benchAppend();
    if (wanted("refs"))
        benchReferences();
    if (wanted("memory"))
        benchMemory();

    TraceDestroy(nullptr);
    if (traceLines.load() != 0) {
        fprintf(stderr, "bench_grammar_model: %d trace lines: something failed on the way\n",
                traceLines.load());
        return 1;
    }
    return 0;
}
