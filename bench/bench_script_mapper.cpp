// Mappers and results as Python scripts use them.
//   create  1,000 x `StructureMapper(g, a, None)` made and dropped from a Python script over a grammar
//           without scripts, against 1,000 x `ByteView(a)` made and dropped in the same interpreter. Aim: at
//           most 5x. Engines are made lazily, so none may be made by these mappers: checked before timing.
//           Then 1,000 x made and `process()`ed once over a grammar with one Lua script element, against the
//           same over a grammar without it: the extra per mapper is the Lua engine made for that mapping.
//   walk    results walked with `getPrevResult` from the last, against iterating a Python list of as many
//           tuples, at 10,000 and 100,000 results: the cost per result must stay flat.
#include "bench/mapping_bench.h"
#include "bench/ratio_reporter.h"
#include "bench/script_bench.h"
#include "c/mapperimpl.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/twscript.h"
#include "c/value.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

using grammar_bench::requireRc;

const char* const kPlain = R"(<structure name="S"><number name="n" type="integer" length="1"/></structure>)";
const char* const kScripted =
    R"(<structure name="S"><number name="n" type="integer" length="1"/>)"
    R"(<scriptelement name="x"><script name="X" type="Element">)"
    R"(<source language="Lua">return 1</source></script></scriptelement></structure>)";

// The Python engine the scripts run in, with the grammars "g" and "gs" (scripted), the byte array "a" and the
// functions the benchmarks call.
struct Bench {
    ScriptEngine* engine = nullptr;
    Grammar* plain = nullptr;
    Grammar* scripted = nullptr;
    ByteArray* array = nullptr;

    Bench()
    {
        plain = mapping_bench::grammarOf(mapping_bench::grammarDocument(kPlain));
        scripted = mapping_bench::grammarOf(mapping_bench::grammarDocument(kScripted));
        requireRc(ByteArrayCreate(&array), "ByteArrayCreate");
        const uint8_t bytes[4] = {1, 2, 3, 4};
        requireRc(ByteArrayInsertBytes(array, 0, bytes, sizeof bytes), "ByteArrayInsertBytes");
        requireRc(
            ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_PYTHON, nullptr, nullptr),
            "ScriptEngineCreate");
        requireRc(ScriptEngineSetGlobalObject(engine, "g", "Grammar", plain), "g");
        requireRc(ScriptEngineSetGlobalObject(engine, "gs", "Grammar", scripted), "gs");
        requireRc(ScriptEngineSetGlobalObject(engine, "a", "ByteArray", array), "a");
        Structure* start = nullptr;
        StructureElement* element = nullptr;
        requireRc(GrammarQueryStartNode(plain, &start), "GrammarQueryStartNode");
        requireRc(StructureQueryElementByIndex(start, 0, &element), "StructureQueryElementByIndex");
        requireRc(ScriptEngineSetGlobalObject(engine, "e", "Element", element), "e");
        load("def mappers():\n"
             "    for i in range(1000):\n"
             "        StructureMapper(g, a, None)\n"
             "def views():\n"
             "    for i in range(1000):\n"
             "        ByteView(a)\n"
             "def processPlain():\n"
             "    for i in range(1000):\n"
             "        StructureMapper(g, a, None).process()\n"
             "def processScripted():\n"
             "    for i in range(1000):\n"
             "        StructureMapper(gs, a, None).process()\n"
             "def oneMapper():\n"
             "    global kept\n"
             "    kept = StructureMapper(g, a, None)\n"
             "    return int(kept.this)\n"
             "def build(count):\n"
             "    global results, tuples\n"
             "    results = Results()\n"
             "    for i in range(count):\n"
             "        results.addElementBits(e, 8, 0, None)\n"
             "    tuples = [(i, 0, 'r') for i in range(count)]\n"
             "def walk():\n"
             "    r = results.getPrevResult(None)\n"
             "    n = 0\n"
             "    while r is not None:\n"
             "        r = results.getPrevResult(r)\n"
             "        n += 1\n"
             "    return n\n"
             "def iterate():\n"
             "    n = 0\n"
             "    for t in tuples:\n"
             "        n += 1\n"
             "    return n\n");
    }

    void load(const char* source) { script_bench::run(engine, SCRIPT_LANGUAGE_PYTHON, source); }

    // Calls a function of the script; its first return value as a number (0 without one).
    uint64_t call(const char* name, const char* argument = nullptr)
    {
        if (argument != nullptr) {
            const std::string source =
                std::string("def _call():\n    return ") + name + "(" + argument + ")\n";
            load(source.c_str());
            name = "_call";
        }
        Value* value = script_bench::call(engine, name);
        uint64_t number = 0;
        if (value != nullptr)
            ValueQueryNumberUnsigned(value, &number);
        return number;
    }
};

Bench& bench()
{
    static Bench* shared = new Bench();
    return *shared;
}

void MapperCreate1000(benchmark::State& state)
{
    for (auto _ : state)
        bench().call("mappers");
}
void ViewCreate1000(benchmark::State& state)
{
    for (auto _ : state)
        bench().call("views");
}
void MapperProcess1000(benchmark::State& state)
{
    for (auto _ : state)
        bench().call("processPlain");
}
void MapperProcessLuaScript1000(benchmark::State& state)
{
    for (auto _ : state)
        bench().call("processScripted");
}

void WalkPrevResult(benchmark::State& state)
{
    bench().call("build", std::to_string(state.range(0)).c_str());
    for (auto _ : state)
        // The root comes before the results added.
        grammar_bench::require(bench().call("walk") == static_cast<uint64_t>(state.range(0)) + 1, "walk");
    state.counters["ns/result"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void IterateTuples(benchmark::State& state)
{
    bench().call("build", std::to_string(state.range(0)).c_str());
    for (auto _ : state)
        grammar_bench::require(bench().call("iterate") == static_cast<uint64_t>(state.range(0)), "iterate");
    state.counters["ns/result"] =
        benchmark::Counter(static_cast<double>(state.range(0)),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(MapperCreate1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(ViewCreate1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(MapperProcess1000)->Unit(benchmark::kMillisecond);
BENCHMARK(MapperProcessLuaScript1000)->Unit(benchmark::kMillisecond);
BENCHMARK(WalkPrevResult)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(IterateTuples)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // A mapper made by a script has no engine until a mapping asks for one.
    const StructureMapper* mapper = reinterpret_cast<const StructureMapper*>(bench().call("oneMapper"));
    grammar_bench::require(mapper != nullptr && mapper->lua == nullptr && mapper->python == nullptr &&
                               mapper->binaryTemplate == nullptr,
                           "a new mapper made no engine");
    printf("A mapper made by a script holds no engine: checked.\n");
    benchmark::Initialize(&argc, argv);
    bytes_bench::RatioReporter reporter(34, 28);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nRatio engine / reference (time per iteration):\n");
    reporter.printRatio("MapperCreate1000", "ViewCreate1000");
    reporter.printRatio("MapperProcessLuaScript1000", "MapperProcess1000");
    reporter.printRatio("WalkPrevResult/10000", "IterateTuples/10000");
    reporter.printRatio("WalkPrevResult/100000", "IterateTuples/100000");
    reporter.printRatio("WalkPrevResult/100000", "WalkPrevResult/10000");
    benchmark::Shutdown();
    return 0;
}
