// Unique naming with long names: 20,000 binary elements all bearing one name appended to one structure,
// once with a 250-byte name (its numbered forms "-n" no longer fit in 255 bytes, so the name is cut short
// before the number) and once with a 200-byte name (never cut), the reference. Aim: the 250-byte run takes
// at most 2x the 200-byte one. The names must come out unique, and the 200-byte ones as "<name>-<n>".
// Without arguments both run (three rounds each, the median printed); `bench_unique_long_names 250` runs
// one length once, for counting instructions under callgrind or perf stat.
#include "bench/grammar_bench.h"
#include "c/element.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using namespace grammar_bench;

const int32_t kAppends = 20000;

std::string elementName(StructureElement* element)
{
    TarnString* name = nullptr;
    requireRc(StructureElementQueryName(element, &name), "StructureElementQueryName");
    const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
    return text != nullptr ? text : "<none>";
}

// Seconds for kAppends appends of elements named by `length` bytes of 'x'. The elements are made before and
// released after the timed loop; the names are checked untimed.
double appendRound(Grammar* grammar, size_t length)
{
    StringFactory* factory = nullptr;
    requireRc(GrammarQueryStringFactory(grammar, &factory), "GrammarQueryStringFactory");
    const std::string text(length, 'x');
    TarnString* name = nullptr;
    requireRc(StringCreateFromUtf8String(&name, factory, text.c_str()), "StringCreateFromUtf8String");
    Structure* structure = nullptr;
    requireRc(StructureCreate(&structure, grammar, "unique names bench"), "StructureCreate");
    std::vector<StructureElement*> elements(kAppends);
    for (StructureElement*& element : elements)
        requireRc(StructureElementCreate(&element, ELEMENT_BINARY, name, true), "StructureElementCreate");

    const auto start = std::chrono::steady_clock::now();
    for (StructureElement* element : elements)
        requireRc(StructureAppendElement(structure, element, nullptr), "StructureAppendElement");
    const double seconds = secondsSince(start);

    std::unordered_set<std::string> seen;
    for (int32_t i = 0; i < kAppends; i++) {
        const std::string got = elementName(elements[static_cast<size_t>(i)]);
        require(got.size() <= 255, "a unique name of at most 255 bytes");
        require(seen.insert(got).second, "unique names");
        if (length + 11 <= 255)
            require(got == (i == 0 ? text : text + "-" + std::to_string(i)), "the numbered names in order");
    }
    for (StructureElement* element : elements)
        requireRc(StructureElementDestroy(element), "StructureElementDestroy");
    requireRc(StructureDestroy(structure, nullptr), "StructureDestroy");
    requireRc(StringDestroy(name), "StringDestroy");
    return seconds;
}

double medianOf(Grammar* grammar, size_t length, int rounds)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; round++)
        times.push_back(appendRound(grammar, length));
    return median(times);
}

} // namespace

int main(int argc, char** argv)
{
    Grammar* grammar = nullptr;
    requireRc(GrammarCreate(&grammar, nullptr, false, "unique names bench", nullptr), "GrammarCreate");
    if (argc > 1) {
        const size_t length = static_cast<size_t>(strtoul(argv[1], nullptr, 10));
        require(length > 0 && length < 100000, "a name length in bytes");
        printf("%d appends of a %zu-byte name: %.3f s\n", kAppends, length, appendRound(grammar, length));
    } else {
        const double reference = medianOf(grammar, 200, 3);
        const double cut = medianOf(grammar, 250, 3);
        printf("%d appends of one name, median of 3 rounds\n", kAppends);
        printf("  200-byte name (reference): %8.3f s\n", reference);
        printf("  250-byte name (cut short): %8.3f s\n", cut);
        printf("  ratio 250/200: %.2f (aim: at most 2.00)\n", reference > 0 ? cut / reference : 0.0);
    }
    requireRc(GrammarDestroy(grammar, nullptr), "GrammarDestroy");
    return 0;
}
