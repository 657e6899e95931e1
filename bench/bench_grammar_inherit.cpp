// The costs of structures that extend other structures, each beside a reference measured in the same run:
//   reader   the grammar reader's pattern: S extends P of m binary elements, and each of S's n own elements
//            (names P does not have) is appended after StructureQueryElementInherited(S, name,
//            ELEMENT_BINARY), as the reader asks for an inherited element before it appends what it read.
//            m = 1,000 with n = 5,000 and 50,000 (aim: 50,000 at most 12x 5,000); n = 50,000 with m = 100
//            and 1,000 (aim: m = 1,000 at most 2x m = 100). Reference: the same calls on a structure
//            without parent.
//   derive   20 and 200 structures set to extend a parent of 1,000 binary elements with re-derive (aim: 200
//            at most 12x 20), and the heap bytes per derived element (aim: at most 1 KiB). Reference: as
//            many elements of the same names created and appended to structures without parent.
//   copy     StructureCopy, then StructureCompare of source and copy, for structures of 1,000 and 10,000
//            binary elements (aim: 10,000 at most 12x 1,000). Reference: creating and appending as many
//            elements.
// Without arguments all three run; `bench_grammar_inherit derive` runs one.
#include "bench/grammar_bench.h"
#include "c/element.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/trace.h"
#include "c/twgrammar.h"

#include <malloc.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace grammar_bench;

// Drops the structure's last handle and checks that this freed it: nothing the bench made keeps it.
void destroyLastHandle(Structure* structure, const char* what)
{
    MemSetFreeHook(noteFree);
    watchedFreed.store(false);
    watched.store(structure);
    requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    MemSetFreeHook(nullptr);
    watched.store(nullptr);
    require(watchedFreed.load(), what);
}

Structure* makeStructure(Grammar* grammar, const char* label)
{
    Structure* structure = nullptr;
    requireRc(StructureCreate(&structure, grammar, label), "StructureCreate");
    return structure;
}

// Borrowed.
TarnString* nameOf(StructureElement* element)
{
    TarnString* name = nullptr;
    requireRc(StructureElementQueryName(element, &name), "StructureElementQueryName");
    return name;
}

std::string textOf(StructureElement* element)
{
    const TarnString* name = nameOf(element);
    const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
    return text != nullptr ? text : "<none>";
}

StructureElement* elementAt(Structure* structure, int32_t index)
{
    StructureElement* element = nullptr;
    requireRc(StructureQueryElementByIndex(structure, index, &element), "StructureQueryElementByIndex");
    return element;
}

int32_t countOf(Structure* structure)
{
    int32_t count = 0;
    requireRc(StructureQueryElementCount(structure, &count), "StructureQueryElementCount");
    return count;
}

StructureElement* parentOf(StructureElement* element)
{
    StructureElement* parent = nullptr;
    requireRc(StructureElementQueryParent(element, &parent), "StructureElementQueryParent");
    return parent;
}

std::string numbered(const char* prefix, int32_t i)
{
    return std::string(prefix) + "-" + std::to_string(i);
}

// Strings "prefix-0", "prefix-1", ... of the grammar's factory; the caller releases them (dropStrings).
std::vector<TarnString*> makeNames(StringFactory* factory, const char* prefix, int32_t count)
{
    std::vector<TarnString*> names(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++)
        requireRc(
            StringCreateFromUtf8String(&names[static_cast<size_t>(i)], factory, numbered(prefix, i).c_str()),
            "StringCreateFromUtf8String");
    return names;
}

void dropStrings(const std::vector<TarnString*>& strings)
{
    for (TarnString* string : strings)
        requireRc(StringDestroy(string), "StringDestroy");
}

// Binary elements with the kind's defaults, one handle each, named "prefix-0", "prefix-1", ...
std::vector<StructureElement*> makeElements(StringFactory* factory, const char* prefix, int32_t count)
{
    const std::vector<TarnString*> names = makeNames(factory, prefix, count);
    std::vector<StructureElement*> elements(names.size());
    for (size_t i = 0; i < names.size(); i++)
        requireRc(StructureElementCreate(&elements[i], ELEMENT_BINARY, names[i], true),
                  "StructureElementCreate");
    dropStrings(names);
    return elements;
}

void dropHandles(const std::vector<StructureElement*>& elements)
{
    for (StructureElement* element : elements)
        requireRc(StructureElementDestroy(element), "StructureElementDestroy");
}

// A structure holding `count` binary elements named "prefix-0", "prefix-1", ...
Structure* makeFilledStructure(BenchGrammar& grammar, const char* label, const char* prefix, int32_t count)
{
    Structure* structure = makeStructure(grammar.grammar, label);
    const std::vector<StructureElement*> elements = makeElements(grammar.factory, prefix, count);
    for (StructureElement* element : elements)
        requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    dropHandles(elements);
    return structure;
}

// Sorts out the chunks the previous phase freed before the next phase is timed: otherwise the first phase
// after a large release pays for merging and sorting hundreds of thousands of small free chunks, and
// whichever phase comes next looks slow. A request above the small sizes makes the allocator do it; the
// memory stays with the process (keepHeap), so that no phase pays for pages the one before gave back.
void* volatile settlingBlock = nullptr; // volatile: the request must reach the allocator

void settleHeap()
{
    settlingBlock = malloc(64 * 1024);
    free(settlingBlock);
    settlingBlock = nullptr;
}

void keepHeap()
{
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Rounds alternate between the sizes so that a change in the machine's load touches all alike; a slow
// (quadratic) build stops after the round that passes the budget.
template <typename Round> int runRounds(int most, double budgetSeconds, Round round)
{
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    while (rounds < most && (rounds == 0 || secondsSince(start) < budgetSeconds)) {
        round();
        rounds++;
    }
    return rounds;
}

// ---- reader ----

// One structure as the reader fills it: n own elements, each appended after asking for the inherited
// element of its name. The structure extends the parent (none for the reference). Returns the seconds of
// the queries and appends; the elements are made before and checked after, untimed.
double readerRound(BenchGrammar& grammar, Structure* parent, int32_t n)
{
    Structure* structure = makeStructure(grammar.grammar, "reader bench");
    if (parent != nullptr)
        requireRc(StructureSetParent(structure, parent, false), "StructureSetParent");
    const std::vector<StructureElement*> elements = makeElements(grammar.factory, "own", n);
    std::vector<TarnString*> names(elements.size());
    std::transform(elements.begin(), elements.end(), names.begin(), nameOf);

    int32_t answered = 0;
    settleHeap();
    const auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < elements.size(); k++) {
        StructureElement* inherited = nullptr;
        requireRc(StructureQueryElementInherited(structure, names[k], ELEMENT_BINARY, &inherited),
                  "StructureQueryElementInherited");
        if (inherited != nullptr)
            answered++;
        requireRc(StructureAppendElement(structure, elements[k], nullptr), "StructureAppendElement");
    }
    const double seconds = secondsSince(start);
    dropHandles(elements);
    require(answered == 0, "answering none for names the parent does not have");

    // The parent's elements come first, derived from the parent's at the same place, then the own ones.
    const int32_t m = parent != nullptr ? countOf(parent) : 0;
    require(countOf(structure) == m + n, "the element count after the take-over and the appends");
    for (int32_t i = 0; i < m; i++) {
        StructureElement* derived = elementAt(structure, i);
        StructureElement* source = elementAt(parent, i);
        if (parentOf(derived) != source || textOf(derived) != textOf(source)) {
            fprintf(stderr,
                    "bench_grammar_inherit: element %d is \"%s\" %s the parent's \"%s\" at the same place\n",
                    i, textOf(derived).c_str(),
                    parentOf(derived) == source ? "derived from" : "not derived from",
                    textOf(source).c_str());
            exit(1);
        }
    }
    for (int32_t k = 0; k < n; k++) {
        StructureElement* own = elementAt(structure, m + k);
        require(textOf(own) == numbered("own", k) && parentOf(own) == nullptr, "an own element's place");
    }
    destroyLastHandle(structure, "freeing the read structure at its last handle");
    return seconds;
}

struct ReaderCase {
    int32_t m; // 0: no parent
    int32_t n;
    std::vector<double> seconds;
};

void printReaderLine(const ReaderCase& c)
{
    const double seconds = median(c.seconds);
    if (c.m > 0)
        printf("  extends P, m = %5d, n = %6d: %10.3f ms  %9.1f ns per own element\n", c.m, c.n,
               seconds * 1e3, seconds * 1e9 / c.n);
    else
        printf("  no parent,            n = %6d: %10.3f ms  %9.1f ns per own element\n", c.n, seconds * 1e3,
               seconds * 1e9 / c.n);
}

double ratio(const ReaderCase& a, const ReaderCase& b)
{
    return median(a.seconds) / median(b.seconds);
}

void benchReader()
{
    BenchGrammar grammar;
    Structure* parents[2] = {makeFilledStructure(grammar, "parent of 100", "field", 100),
                             makeFilledStructure(grammar, "parent of 1000", "field", 1000)};
    // 0: m 1,000 n 5,000; 1: m 1,000 n 50,000; 2: m 100 n 50,000; 3, 4: no parent, n 5,000 and 50,000.
    ReaderCase cases[5] = {
        {1000, 5000, {}}, {1000, 50000, {}}, {100, 50000, {}}, {0, 5000, {}}, {0, 50000, {}}};
    const int rounds = runRounds(5, 90, [&] {
        for (ReaderCase& c : cases)
            c.seconds.push_back(readerRound(grammar, c.m == 0 ? nullptr : parents[c.m == 100 ? 0 : 1], c.n));
    });
    destroyLastHandle(parents[0], "freeing the parent of 100 at its last handle");
    destroyLastHandle(parents[1], "freeing the parent of 1000 at its last handle");

    printf(
        "The reader's take-over: each own element appended after StructureQueryElementInherited (median of "
        "%d rounds)\n",
        rounds);
    for (const ReaderCase& c : cases)
        printReaderLine(c);
    printf("  n = 50,000 / n = 5,000 (m = 1,000): extends P %6.2fx, no parent %6.2fx  (aim: at most 12x)\n",
           ratio(cases[1], cases[0]), ratio(cases[4], cases[3]));
    printf("  m = 1,000 / m = 100 (n = 50,000):   extends P %6.2fx                    (aim: at most 2x)\n",
           ratio(cases[1], cases[2]));
    printf(
        "  extends P / no parent: m = 1,000 n = 5,000 %.1fx, m = 1,000 n = 50,000 %.1fx, m = 100 n = 50,000 "
        "%.1fx\n",
        ratio(cases[0], cases[3]), ratio(cases[1], cases[4]), ratio(cases[2], cases[4]));
}

// ---- derive ----

struct DeriveRound {
    double seconds = 0;
    double bytesPerElement = 0;
    int64_t sharedNames = 0; // derived elements holding their parent element's name string itself
};

// Each phase runs in a grammar of its own: a grammar's string factory keeps released strings for reuse, so
// names a phase released would make the next phase's copies of names look free.

// Sets each of `count` new structures to extend a parent of m elements with re-derive; the structures are
// made before the clock starts and checked and released after it stops.
DeriveRound deriveRound(int32_t m, int32_t count)
{
    BenchGrammar grammar;
    Structure* parent = makeFilledStructure(grammar, "derive parent", "field", m);
    std::vector<Structure*> structures(static_cast<size_t>(count));
    for (Structure*& structure : structures)
        structure = makeStructure(grammar.grammar, "derive bench");

    DeriveRound round;
    settleHeap();
    const size_t before = heapInUse();
    const auto start = std::chrono::steady_clock::now();
    for (Structure* structure : structures)
        requireRc(StructureSetParent(structure, parent, true), "StructureSetParent");
    round.seconds = secondsSince(start);
    round.bytesPerElement =
        bytesEach(before, heapInUse(), static_cast<size_t>(count) * static_cast<size_t>(m));

    for (Structure* structure : structures) {
        require(countOf(structure) == m, "taking every element of the parent over");
        for (int32_t i = 0; i < m; i++) {
            StructureElement* derived = elementAt(structure, i);
            StructureElement* source = elementAt(parent, i);
            require(parentOf(derived) == source, "deriving each element from the parent's at its place");
            require(textOf(derived) == textOf(source), "a derived element's name");
            if (nameOf(derived) == nameOf(source))
                round.sharedNames++;
        }
        destroyLastHandle(structure, "freeing a derived structure at its last handle");
    }
    destroyLastHandle(parent, "freeing the parent at its last handle");
    return round;
}

// The reference: as many binary elements of the same m names created and appended to structures without
// parent, each creating handle dropped as the take-over drops it.
DeriveRound plainRound(int32_t m, int32_t count)
{
    BenchGrammar grammar;
    const std::vector<TarnString*> names = makeNames(grammar.factory, "field", m);
    std::vector<Structure*> structures(static_cast<size_t>(count));
    for (Structure*& structure : structures)
        structure = makeStructure(grammar.grammar, "plain bench");

    DeriveRound round;
    settleHeap();
    const size_t before = heapInUse();
    const auto start = std::chrono::steady_clock::now();
    for (Structure* structure : structures)
        for (const TarnString* name : names) {
            StructureElement* element = nullptr;
            requireRc(StructureElementCreate(&element, ELEMENT_BINARY, name, true), "StructureElementCreate");
            requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
            requireRc(StructureElementDestroy(element), "StructureElementDestroy");
        }
    round.seconds = secondsSince(start);
    round.bytesPerElement = bytesEach(before, heapInUse(), static_cast<size_t>(count) * names.size());

    for (Structure* structure : structures) {
        require(countOf(structure) == static_cast<int32_t>(names.size()), "the plain structure's count");
        destroyLastHandle(structure, "freeing a plain structure at its last handle");
    }
    dropStrings(names);
    return round;
}

struct DeriveFigures {
    std::vector<double> seconds, bytes;
    int64_t sharedNames = 0;
    void add(const DeriveRound& round)
    {
        seconds.push_back(round.seconds);
        bytes.push_back(round.bytesPerElement);
        sharedNames = round.sharedNames;
    }
};

void printDeriveLine(const char* what, int32_t count, int32_t m, const DeriveFigures& figures)
{
    const double seconds = median(figures.seconds);
    printf("  %-40s %3d x %d: %10.3f ms  %7.1f ns  %7.1f heap bytes per element\n", what, count, m,
           seconds * 1e3, seconds * 1e9 / (static_cast<double>(count) * m), median(figures.bytes));
}

void benchDerive()
{
    const int32_t m = 1000;
    const int32_t counts[2] = {20, 200};
    DeriveFigures ours[2], reference[2];
    const int rounds = runRounds(5, 60, [&] {
        for (int k = 0; k < 2; k++) {
            ours[k].add(deriveRound(m, counts[k]));
            reference[k].add(plainRound(m, counts[k]));
        }
    });

    printf("Structures set to extend a parent of %d binary elements with re-derive (median of %d rounds)\n",
           m, rounds);
    for (int k = 0; k < 2; k++)
        printDeriveLine("StructureSetParent(s, P, true)", counts[k], m, ours[k]);
    for (int k = 0; k < 2; k++)
        printDeriveLine("StructureElementCreate + Append, no parent", counts[k], m, reference[k]);
    printf("  200 / 20: StructureSetParent %6.2fx, reference %6.2fx  (aim: at most 12x)\n",
           median(ours[1].seconds) / median(ours[0].seconds),
           median(reference[1].seconds) / median(reference[0].seconds));
    printf("  StructureSetParent / reference: 20 %.2fx, 200 %.2fx\n",
           median(ours[0].seconds) / median(reference[0].seconds),
           median(ours[1].seconds) / median(reference[1].seconds));
    if (heapInUse() == 0)
        printf("  the allocator gives no heap figures (a sanitizer's build)\n");
    else
        printf("  heap bytes per derived element %.1f (reference %.1f; aim: at most 1024)\n",
               median(ours[1].bytes), median(reference[1].bytes));
    printf("  derived elements sharing their parent element's name string: %lld of %lld\n",
           static_cast<long long>(ours[1].sharedNames), static_cast<long long>(counts[1]) * m);
}

// ---- copy ----

struct CopyRound {
    double build = 0;
    double copy = 0;
    double compare = 0;
};

// Builds a structure of n binary elements (the reference's time), gives them lengths of 1 to 16 bytes so
// that the compare has lengths to compare, then copies it and compares source and copy.
CopyRound copyRound(BenchGrammar& grammar, int32_t n)
{
    CopyRound round;
    Structure* source = makeStructure(grammar.grammar, "copy source");
    const std::vector<TarnString*> names = makeNames(grammar.factory, "e", n);
    settleHeap();
    auto start = std::chrono::steady_clock::now();
    for (const TarnString* name : names) {
        StructureElement* element = nullptr;
        requireRc(StructureElementCreate(&element, ELEMENT_BINARY, name, true), "StructureElementCreate");
        requireRc(StructureAppendElement(source, element, nullptr), "StructureAppendElement");
        requireRc(StructureElementDestroy(element), "StructureElementDestroy");
    }
    round.build = secondsSince(start);
    dropStrings(names);
    for (int32_t i = 0; i < n; i++)
        requireRc(StructureElementSetLength(elementAt(source, i), 1 + i % 16, nullptr, LENGTH_BYTE),
                  "StructureElementSetLength");

    Structure* copy = nullptr;
    settleHeap();
    start = std::chrono::steady_clock::now();
    requireRc(StructureCopy(&copy, source, "copy bench"), "StructureCopy");
    round.copy = secondsSince(start);
    start = std::chrono::steady_clock::now();
    const int difference = StructureCompare(source, copy);
    round.compare = secondsSince(start);

    require(difference == 0, "comparing a structure with its copy");
    require(StructureCompare(copy, source) == 0, "comparing a copy with its source");
    require(countOf(copy) == n, "the copy's element count");
    for (int32_t i = 0; i < n; i++) {
        StructureElement* copied = elementAt(copy, i);
        require(copied != elementAt(source, i) && textOf(copied) == numbered("e", i),
                "a copied element's name and place");
    }
    // The compare looks at every element: a different length at the end tells.
    requireRc(StructureElementSetLength(elementAt(copy, n - 1), 17, nullptr, LENGTH_BYTE),
              "StructureElementSetLength");
    require(StructureCompare(source, copy) != 0, "telling a different last element");

    destroyLastHandle(copy, "freeing the copy at its last handle");
    destroyLastHandle(source, "freeing the source at its last handle");
    return round;
}

struct CopyFigures {
    std::vector<double> build, copy, compare, total;
    void add(const CopyRound& round)
    {
        build.push_back(round.build);
        copy.push_back(round.copy);
        compare.push_back(round.compare);
        total.push_back(round.copy + round.compare);
    }
};

void benchCopy()
{
    const int32_t sizes[2] = {1000, 10000};
    BenchGrammar grammar;
    CopyFigures figures[2];
    const int rounds = runRounds(7, 60, [&] {
        for (int k = 0; k < 2; k++)
            figures[k].add(copyRound(grammar, sizes[k]));
    });

    printf("StructureCopy, then StructureCompare of source and copy, binary elements (median of %d rounds)\n",
           rounds);
    for (int k = 0; k < 2; k++) {
        const CopyFigures& f = figures[k];
        const double perElement = 1e9 / sizes[k];
        printf("  n = %6d: copy %9.3f ms  compare %9.3f ms  together %9.3f ms (%7.1f ns per element)\n",
               sizes[k], median(f.copy) * 1e3, median(f.compare) * 1e3, median(f.total) * 1e3,
               median(f.total) * perElement);
        printf("  n = %6d: reference StructureElementCreate + StructureAppendElement %9.3f ms (%7.1f ns per "
               "element)\n",
               sizes[k], median(f.build) * 1e3, median(f.build) * perElement);
    }
    printf("  10,000 / 1,000: copy %6.2fx  compare %6.2fx  together %6.2fx  reference %6.2fx  (aim: at most "
           "12x)\n",
           median(figures[1].copy) / median(figures[0].copy),
           median(figures[1].compare) / median(figures[0].compare),
           median(figures[1].total) / median(figures[0].total),
           median(figures[1].build) / median(figures[0].build));
    printf("  copy and compare / reference: n = 1,000 %.2fx, n = 10,000 %.2fx\n",
           median(figures[0].total) / median(figures[0].build),
           median(figures[1].total) / median(figures[1].build));
}

} // namespace

int main(int argc, char** argv)
{
    const TraceSettings settings = {nullptr, TRACE_LEVEL_INFO, countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    keepHeap();

    const char* only = argc > 1 ? argv[1] : nullptr;
    const auto wanted = [only](const char* section) { return only == nullptr || strcmp(only, section) == 0; };
    if (only != nullptr && !wanted("reader") && !wanted("derive") && !wanted("copy")) {
        fprintf(stderr, "usage: bench_grammar_inherit [reader|derive|copy]\n");
        return 2;
    }
    if (wanted("reader"))
        benchReader();
    if (wanted("derive"))
        benchDerive();
    if (wanted("copy"))
        benchCopy();

    TraceDestroy(nullptr);
    if (traceLines.load() != 0) {
        fprintf(stderr, "bench_grammar_inherit: %d trace lines: something failed on the way\n",
                traceLines.load());
        return 1;
    }
    return 0;
}
