// Whether grammars with script elements give back what a mapping took.
//   cycles  1,000 x read a grammar, map four bytes with it, destroy mapper and grammar; the grammar holds a
//           Python and a Lua script element. Reported: resident memory and heap in use per cycle over the
//           last 900 cycles (the first 100 warm the allocator and the interpreter's caches), and the
//           interpreters alive before and after. Reference: the same cycles with a Lua script element only.
//           Aim: both flat (a few hundred bytes per cycle at most), interpreters unchanged.
#include "bench/grammar_bench.h"
#include "bench/mapping_bench.h"
#include "c/bytearray.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/testing.h"
#include "c/twscriptimpl.h"

#include <stdio.h>

#include <string>

namespace {

using grammar_bench::requireRc;

constexpr int kCycles = 1000;
constexpr int kWarmUp = 100;

std::string scriptElement(const char* name, const char* language, const char* source)
{
    return std::string("<scriptelement name=\"") + name + "\"><script name=\"" + name +
           "\" type=\"Element\"><source language=\"" + language + "\">" + source +
           "</source></script></scriptelement>";
}

void cycle(const std::string& document, ByteArray* array)
{
    Grammar* grammar = mapping_bench::grammarOf(document);
    Results* results = nullptr;
    requireRc(ResultsCreate(&results), "ResultsCreate");
    StructureMapper* mapper = nullptr;
    requireRc(StructureMapperCreate(&mapper, 0, grammar, array, nullptr), "StructureMapperCreate");
    bool failed = true;
    requireRc(StructureMapperProcessFile(mapper, results, &failed, nullptr), "StructureMapperProcessFile");
    grammar_bench::require(!failed, "the mapping succeeds");
    requireRc(StructureMapperDestroy(mapper), "StructureMapperDestroy");
    requireRc(ResultsDestroy(results), "ResultsDestroy");
    mapping_bench::releaseGrammar(grammar);
}

void report(const char* name, const std::string& document, ByteArray* array)
{
    for (int i = 0; i < kWarmUp; ++i)
        cycle(document, array);
    const int32_t interpreters = PythonQueryInterpreterCount();
    const long rss = grammar_bench::statusKiB("VmRSS");
    const size_t heap = grammar_bench::heapInUse();
    for (int i = kWarmUp; i < kCycles; ++i)
        cycle(document, array);
    const long rssAfter = grammar_bench::statusKiB("VmRSS");
    const size_t heapAfter = grammar_bench::heapInUse();
    const size_t measured = static_cast<size_t>(kCycles - kWarmUp);
    printf("%-22s  RSS %8.1f B/cycle  heap %8.1f B/cycle  interpreters %d -> %d\n", name,
           grammar_bench::bytesEach(static_cast<size_t>(rss) * 1024, static_cast<size_t>(rssAfter) * 1024,
                                    measured),
           grammar_bench::bytesEach(heap, heapAfter, measured), interpreters, PythonQueryInterpreterCount());
}

} // namespace

int main()
{
    ByteArray* array = nullptr;
    requireRc(ByteArrayCreate(&array), "ByteArrayCreate");
    const uint8_t bytes[4] = {1, 2, 3, 4};
    requireRc(ByteArrayInsertBytes(array, 0, bytes, sizeof bytes), "ByteArrayInsertBytes");
    const std::string number = "<number name=\"n\" type=\"integer\" length=\"1\"/>";
    const std::string both = mapping_bench::grammarDocument(
        "<structure name=\"S\">" + number + scriptElement("p", "Python", "x = len(currentElement.getName())") +
        scriptElement("l", "Lua", "return 1") + "</structure>");
    const std::string luaOnly = mapping_bench::grammarDocument("<structure name=\"S\">" + number +
                                                               scriptElement("l", "Lua", "return 1") +
                                                               "</structure>");
    printf("%d read-map-destroy cycles each, measured over the last %d:\n", kCycles, kCycles - kWarmUp);
    report("Python and Lua", both, array);
    report("Lua only (reference)", luaOnly, array);
    requireRc(ByteArrayDestroy(array), "ByteArrayDestroy");
    return 0;
}
