// Script engines on their hot path and at their start.
//   call     100,000 calls of a data-type script's parseByteRange(element, view, a, b, results) through a
//            ScriptRunner (the three records wrapped as script objects, the result converted to a Value), in
//            Lua and in Python, against the bare call of the same script function with five integer
//            arguments in the same interpreter (lua_pcall, PyObject_CallFunction) and a plain C++ callback.
//            Aim: at most 3x the bare call. A Python call is one entry of the engine (mutex, interpreter
//            lock, thread state) around the hook's call and the conversion; the bare calls run inside one
//            entry.
//   threads  100 Python scripts, each run through its own runner (own sub-interpreter): on one thread,
//            and as 2 threads x 50. Aim: the two threads take at most 1.2x the one thread's time (the
//            interpreter lock serialises them; the aim is that the locking costs nothing on top).
//   create   engine creation: a Lua state, a Python sub-interpreter, beside starting `/usr/bin/python3 -I
//            -c pass` as a process.
//   stop     what being stoppable costs a script while no cancel is pending: a loop of 10,000,000 steps in
//            Lua and of 1,000,000 in Python, called inside a stop scope as a mapping calls it, against the
//            same call outside any scope. Aim: within 5%.
//   hook     a mapping of a Record of one 1-byte element repeated over 20,000 bytes: the element a custom
//            element whose data-type script's parseByteRange only returns 1 (Lua, then Python), against a
//            number element of one byte in the same run. Must: at most 3x (Lua) and 6x (Python) per element.
//            `bench_scripts hook lua|python|number [bytes]` maps once and prints nothing else, for callgrind
//            (--toggle-collect=StructureMapperProcessFile, instructions divided by the bytes).
// Times are medians of five runs. Without arguments all run; `bench_scripts call` runs one.
#include "bench/mapping_bench.h"
#include "c/byteview.h"
#include "c/element.h"
#include "c/results.h"
#include "c/scriptrunner.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/twscript.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include <Python.h>
#include <lauxlib.h>
#include <lua.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kCalls = 100000;
const int kRuns = 5;
const int kScripts = 100;
const int kCreations = 50;

void check(RC rc, const char* what)
{
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "%s failed: %d\n", what, rc);
        exit(1);
    }
}

// The records a mapping hands to the hook. The hook never touches them, but the script objects that wrap
// them take references on them, so they are real records (made once, kept for the process).
struct HookRecords {
    StructureElement* element = nullptr;
    ByteView* view = nullptr;
    Results* results = nullptr;
};

const HookRecords& hookRecords()
{
    static const HookRecords records = [] {
        HookRecords made;
        ByteArray* array = nullptr;
        check(ByteArrayCreate(&array), "ByteArrayCreate");
        check(ByteViewCreate(&made.view, array), "ByteViewCreate");
        check(ByteArrayDestroy(array), "ByteArrayDestroy"); // the view holds it
        check(StructureElementCreate(&made.element, ELEMENT_NUMBER, nullptr, true), "StructureElementCreate");
        check(ResultsCreate(&made.results), "ResultsCreate");
        return made;
    }();
    return records;
}

double seconds(const std::function<void()>& work)
{
    const auto begin = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double median(const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i)
        times.push_back(seconds(work));
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

Script* makeScript(SCRIPT_LANGUAGE language, SCRIPT_TYPE type, const char* source)
{
    Script* script = nullptr;
    TarnString* text = nullptr;
    if (ScriptCreate(&script) != RC_SUCCESS || ScriptSetLanguage(script, language) != RC_SUCCESS ||
        ScriptSetType(script, type) != RC_SUCCESS ||
        StringCreateFromUtf8String(&text, nullptr, source) != RC_SUCCESS ||
        ScriptSetSource(script, text) != RC_SUCCESS) {
        fprintf(stderr, "cannot make a script\n");
        exit(1);
    }
    StringDestroy(text);
    return script;
}

// The sum the script computes, read back from the converted result.
int64_t firstValue(ScriptRunner* runner)
{
    ScriptValues* values = nullptr;
    check(ScriptRunnerConvertResult(runner, &values), "ScriptRunnerConvertResult");
    if (values == nullptr || values->count == 0)
        return -1;
    int64_t number = 0;
    ValueQueryNumberSigned(values->values[0], &number);
    return number;
}

double runnerCalls(ScriptRunner* runner, int64_t* sink)
{
    const HookRecords& records = hookRecords();
    return median([runner, sink, &records] {
        bool bits = false;
        for (int i = 0; i < kCalls; ++i) {
            const uint64_t range[2] = {static_cast<uint64_t>(i), static_cast<uint64_t>(i) + 4};
            check(
                ScriptRunnerParseRange(runner, records.element, range, records.view, records.results, &bits),
                "ScriptRunnerParseRange");
            *sink += firstValue(runner);
        }
    });
}

__attribute__((noinline)) int64_t parseByteRangeInCpp(void*, void*, uint64_t a, uint64_t b, void*)
{
    return static_cast<int64_t>(b - a);
}

void benchCalls()
{
    printf("Calls: %d calls of parseByteRange(element, view, a, b, results) returning b - a\n", kCalls);
    int64_t sink = 0;
    int64_t (*volatile callback)(void*, void*, uint64_t, uint64_t, void*) = parseByteRangeInCpp;
    const double cpp = median([&] {
        for (int i = 0; i < kCalls; ++i)
            sink +=
                callback(nullptr, nullptr, static_cast<uint64_t>(i), static_cast<uint64_t>(i) + 4, nullptr);
    });

    // Lua: a runner's call, and the bare call of the same global through the same state.
    Script* lua = makeScript(SCRIPT_LANGUAGE_LUA, SCRIPT_TYPE_DATA_TYPE,
                             "function parseByteRange(e, v, a, b, r) return b - a end\n"
                             "function bare(a, b) return b - a end\n");
    ScriptRunner* luaRunner = nullptr;
    check(ScriptRunnerCreate(&luaRunner, lua, nullptr, nullptr), "ScriptRunnerCreate (Lua)");
    const double luaRunnerTime = runnerCalls(luaRunner, &sink);
    ScriptEngine* engine = nullptr;
    Script* luaBare = makeScript(SCRIPT_LANGUAGE_LUA, SCRIPT_TYPE_GENERIC,
                                 "function bare(e, v, a, b, r) return b - a end\n");
    check(ScriptEngineCreateForScript(&engine, SCRIPT_ENGINE_KIND_OWN, 0, luaBare, nullptr, nullptr),
          "engine");
    check(ScriptEngineExecute(engine), "execute");
    lua_State* state = engine->lua;
    const double luaBareTime = median([&] {
        for (int i = 0; i < kCalls; ++i) {
            lua_settop(state, 0);
            lua_getglobal(state, "bare");
            lua_pushinteger(state, 1);
            lua_pushinteger(state, 2);
            lua_pushinteger(state, i);
            lua_pushinteger(state, i + 4);
            lua_pushinteger(state, 3);
            lua_pcall(state, 5, LUA_MULTRET, 0);
            sink += static_cast<int64_t>(lua_tonumber(state, -1));
        }
        lua_settop(state, 0);
    });
    ScriptEngineDestroy(engine);

    // Python: the same, the bare call inside one entry of the engine.
    Script* python = makeScript(SCRIPT_LANGUAGE_PYTHON, SCRIPT_TYPE_DATA_TYPE,
                                "def parseByteRange(e, v, a, b, r):\n    return b - a\n");
    // A runner removes the hook from the globals after each call (custom elements make a runner per
    // mapping): the loop puts it back, which the runner's time includes.
    double pythonRunnerTime = 0;
    {
        ScriptEngine* shared = nullptr;
        check(
            ScriptEngineCreate(&shared, SCRIPT_ENGINE_KIND_OWN, 0, SCRIPT_LANGUAGE_PYTHON, nullptr, nullptr),
            "engine");
        Script* hook = makeScript(SCRIPT_LANGUAGE_PYTHON, SCRIPT_TYPE_DATA_TYPE,
                                  "def parseByteRange(e, v, a, b, r):\n    return b - a\n"
                                  "hook = parseByteRange\n");
        ScriptRunner* runner = nullptr;
        check(ScriptRunnerCreateWithEngine(&runner, hook, nullptr, nullptr, shared), "runner");
        const HookRecords& records = hookRecords();
        pythonRunnerTime = median([&] {
            bool bits = false;
            for (int i = 0; i < kCalls; ++i) {
                // One entry of the engine per call, as a mapper holds it around one element's work; the
                // hook the runner removed after its call is put back inside it.
                ScriptEngineAcquire(shared);
                const uint64_t range[2] = {static_cast<uint64_t>(i), static_cast<uint64_t>(i) + 4};
                check(ScriptRunnerParseRange(runner, records.element, range, records.view, records.results,
                                             &bits),
                      "parse");
                sink += firstValue(runner);
                PyDict_SetItemString(shared->globals, "parseByteRange",
                                     PyDict_GetItemString(shared->globals, "hook"));
                ScriptEngineRelease(shared);
            }
        });
        ScriptRunnerDestroy(runner);
        ScriptDestroy(hook);
        ScriptEngineDestroy(shared);
    }
    ScriptEngine* pythonEngine = nullptr;
    check(ScriptEngineCreateForScript(&pythonEngine, SCRIPT_ENGINE_KIND_OWN, 0, python, nullptr, nullptr),
          "engine");
    check(ScriptEngineExecute(pythonEngine), "execute");
    check(ScriptEngineAcquire(pythonEngine), "acquire");
    PyObject* function = PyDict_GetItemString(pythonEngine->globals, "parseByteRange");
    const double pythonBareTime = median([&] {
        for (int i = 0; i < kCalls; ++i) {
            PyObject* result =
                PyObject_CallFunction(function, "OOKKO", Py_None, Py_None, static_cast<unsigned long long>(i),
                                      static_cast<unsigned long long>(i) + 4, Py_None);
            sink += PyLong_AsLongLong(result);
            Py_DECREF(result);
        }
    });
    check(ScriptEngineRelease(pythonEngine), "release");
    ScriptEngineDestroy(pythonEngine);
    ScriptRunnerDestroy(luaRunner);
    ScriptDestroy(lua);
    ScriptDestroy(luaBare);
    ScriptDestroy(python);

    printf("  C++ callback      %8.1f ns per call\n", cpp * 1e9 / kCalls);
    printf(
        "  Lua    runner     %8.1f ns per call   bare lua_pcall         %8.1f ns   ratio %.2f (aim <= 3)\n",
        luaRunnerTime * 1e9 / kCalls, luaBareTime * 1e9 / kCalls, luaRunnerTime / luaBareTime);
    printf("  Python runner     %8.1f ns per call   bare PyObject_CallFunction %5.1f ns   ratio %.2f (aim <= "
           "3)\n",
           pythonRunnerTime * 1e9 / kCalls, pythonBareTime * 1e9 / kCalls, pythonRunnerTime / pythonBareTime);
    printf("  (checksum %lld)\n", static_cast<long long>(sink));
}

void runScripts(int first, int count)
{
    for (int i = first; i < first + count; ++i) {
        char source[128];
        snprintf(source, sizeof(source), "x = sum(range(%d))\n", 1000 + i);
        Script* script = makeScript(SCRIPT_LANGUAGE_PYTHON, SCRIPT_TYPE_GENERIC, source);
        ScriptRunner* runner = nullptr;
        check(ScriptRunnerCreate(&runner, script, nullptr, nullptr), "ScriptRunnerCreate");
        ScriptRunnerDestroy(runner);
        ScriptDestroy(script);
    }
}

void benchThreads()
{
    printf("\nThreads: %d Python scripts, each through its own runner and sub-interpreter\n", kScripts);
    const double one = median([] { runScripts(0, kScripts); });
    const double two = median([] {
        std::thread a(runScripts, 0, kScripts / 2);
        std::thread b(runScripts, kScripts / 2, kScripts / 2);
        a.join();
        b.join();
    });
    printf("  one thread        %8.1f ms (%.2f ms per script)\n", one * 1e3, one * 1e3 / kScripts);
    printf("  two threads x %d  %8.1f ms   ratio %.2f (aim <= 1.2)\n", kScripts / 2, two * 1e3, two / one);
}

void benchCreate()
{
    printf("\nCreate: %d engines of each language\n", kCreations);
    auto create = [](SCRIPT_LANGUAGE language) {
        return median([language] {
            for (int i = 0; i < kCreations; ++i) {
                ScriptEngine* engine = nullptr;
                check(ScriptEngineCreate(&engine, SCRIPT_ENGINE_KIND_OWN, 0, language, nullptr, nullptr),
                      "create");
                ScriptEngineDestroy(engine);
            }
        });
    };
    const double lua = create(SCRIPT_LANGUAGE_LUA);
    const double python = create(SCRIPT_LANGUAGE_PYTHON);
    const double process = median([] {
        for (int i = 0; i < 5; ++i) {
            if (system("/usr/bin/python3 -I -c pass") != 0) {
                fprintf(stderr, "python3 failed\n");
                exit(1);
            }
        }
    });
    printf("  Lua state         %8.3f ms each (created and closed)\n", lua * 1e3 / kCreations);
    printf("  Python interpreter%8.3f ms each (sub-interpreter made and ended)\n", python * 1e3 / kCreations);
    printf("  python3 -I -c pass%8.3f ms each (a process)\n", process * 1e3 / 5);
}

const int kLuaLoopSteps = 10000000;
const int kPythonLoopSteps = 1000000;

bool neverStopped(void*)
{
    static std::atomic<bool> stopped{false};
    return stopped.load(std::memory_order_relaxed);
}

// What the measure returns, taken inside a stop scope or outside any.
template <typename Measure> double inScope(bool scoped, Measure measure)
{
    ScriptStopScope scope;
    if (scoped)
        ScriptStopScopeEnter(&scope, neverStopped, nullptr);
    const double time = measure();
    if (scoped)
        ScriptStopScopeLeave(&scope);
    return time;
}

void benchStop()
{
    printf("Stop: loops called inside a stop scope (no cancel pending) and outside any\n");
    const struct {
        const char* name;
        SCRIPT_LANGUAGE language;
        std::string source;
        int steps;
    } loops[] = {
        {"Lua", SCRIPT_LANGUAGE_LUA,
         "function loop() local s = 0 for i = 1, " + std::to_string(kLuaLoopSteps) +
             " do s = s + i end return s end\n",
         kLuaLoopSteps},
        {"Python", SCRIPT_LANGUAGE_PYTHON,
         "def loop():\n    s = 0\n    for i in range(" + std::to_string(kPythonLoopSteps) +
             "):\n        s += i\n    return s\n",
         kPythonLoopSteps},
    };
    for (const auto& loop : loops) {
        Script* script = makeScript(loop.language, SCRIPT_TYPE_GENERIC, loop.source.c_str());
        ScriptEngine* engine = nullptr;
        check(ScriptEngineCreateForScript(&engine, SCRIPT_ENGINE_KIND_OWN, 0, script, nullptr, nullptr),
              "engine");
        check(ScriptEngineExecute(engine), "execute");
        TarnString* name = nullptr;
        check(StringCreateFromUtf8String(&name, nullptr, "loop"), "name");
        const auto run = [&] { check(ScriptEngineCallMethod(engine, nullptr, name, nullptr), "loop"); };
        const double outside = inScope(false, [&] { return median(run); });
        const double inside = inScope(true, [&] { return median(run); });
        StringDestroy(name);
        ScriptEngineDestroy(engine);
        ScriptDestroy(script);

        printf("  %-6s loop   %8.2f ns per step in a scope, %8.2f outside   ratio %.3f\n", loop.name,
               inside * 1e9 / loop.steps, outside * 1e9 / loop.steps, inside / outside);
    }
}

const uint64_t kHookBytes = 20000;

// A Record of the one element repeated over everything; the scripts a custom element may name.
std::string hookGrammar(const char* element)
{
    return mapping_bench::grammarDocument(std::string(R"(
<scripts>
    <script name="OneLua" type="DataType" language="Lua" id="1">
        <source language="Lua">function parseByteRange(e, v, a, b, r) return 1 end</source>
    </script>
    <script name="OnePython" type="DataType" language="Python" id="2">
        <source language="Python">def parseByteRange(e, v, a, b, r):
    return 1
</source>
    </script>
</scripts>
<structure name="S" length="remaining">
    <structure name="Record" repeatmax="unlimited">
        )") + element + R"(
    </structure>
</structure>)");
}

struct HookKind {
    const char* name;
    const char* element;
};
const HookKind kHookKinds[] = {
    {"number", R"(<number name="n" type="integer" length="1"/>)"},
    {"lua", R"(<custom name="c" length="1" script="id:1"/>)"},
    {"python", R"(<custom name="c" length="1" script="id:2"/>)"},
    // A Lua script element answering 1 byte: its script runs whole for every element by design.
    {"lua-element", R"(<scriptelement name="x"><script name="X" type="Element">)"
                    R"(<source language="Lua">return 1</source></script></scriptelement>)"},
};

// Seconds of one whole mapping of the kind's grammar over the bytes; the results are checked: one Record per
// byte.
double mapHooks(const HookKind& kind, uint64_t bytes)
{
    Grammar* grammar = mapping_bench::grammarOf(hookGrammar(kind.element));
    ByteArray* array = nullptr;
    check(ByteArrayCreate(&array), "ByteArrayCreate");
    const std::vector<uint8_t> data(bytes, 7);
    check(ByteArrayInsertBytes(array, 0, data.data(), data.size()), "ByteArrayInsertBytes");
    Results* results = nullptr;
    check(ResultsCreate(&results), "ResultsCreate");
    // As the application maps: a mapper of its own (environment 0), whose Python engine is a sub-interpreter.
    StructureMapper* mapper = nullptr;
    check(StructureMapperCreate(&mapper, 0, grammar, array, nullptr), "StructureMapperCreate");
    mapping_bench::Run run;
    bool failed = false;
    const auto started = std::chrono::steady_clock::now();
    check(StructureMapperProcessFile(mapper, results, &failed, nullptr), "StructureMapperProcessFile");
    run.seconds = bytes_bench::secondsSince(started);
    check(ResultsQueryAddedCount(results, &run.added), "ResultsQueryAddedCount");
    check(StructureMapperDestroy(mapper), "StructureMapperDestroy");
    // Each record adds its own result, and a number element one besides (a custom one leaves adding to its
    // hook).
    const uint64_t perRecord = strcmp(kind.name, "number") == 0 ? 2 : 1;
    if (run.added < bytes * perRecord) {
        fprintf(stderr, "%s: %llu results for %llu bytes\n", kind.name,
                static_cast<unsigned long long>(run.added), static_cast<unsigned long long>(bytes));
        exit(1);
    }
    ResultsDestroy(results);
    ByteArrayDestroy(array);
    mapping_bench::releaseGrammar(grammar);
    return run.seconds;
}

void benchHooks(const char* only, uint64_t bytes)
{
    if (only != nullptr) {
        for (const HookKind& kind : kHookKinds)
            if (strcmp(kind.name, only) == 0) {
                mapHooks(kind, bytes);
                return;
            }
        fprintf(stderr, "no hook kind %s\n", only);
        exit(2);
    }
    printf("\nHooks: Record { one 1-byte element } over %llu bytes: a custom element whose parseByteRange "
           "returns 1, against a number element\n",
           static_cast<unsigned long long>(bytes));
    const size_t kinds = sizeof(kHookKinds) / sizeof(kHookKinds[0]);
    double times[kinds] = {};
    for (size_t i = 0; i < kinds; ++i)
        times[i] = median([&] { mapHooks(kHookKinds[i], bytes); });
    const double number = times[0] * 1e9 / static_cast<double>(bytes);
    printf("  number element    %8.1f ns per element\n", number);
    const double musts[] = {0, 3, 6};
    for (size_t i = 1; i < kinds; ++i) {
        const double each = times[i] * 1e9 / static_cast<double>(bytes);
        if (i < 3)
            printf("  %-6s hook       %8.1f ns per element   ratio %.2f (must <= %.0f)\n", kHookKinds[i].name,
                   each, each / number, musts[i]);
        else
            printf("  %-14s    %8.1f ns per element   ratio %.2f\n", kHookKinds[i].name, each, each / number);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    const TraceSettings settings = {nullptr, TRACE_LEVEL_LOW, grammar_bench::countTraceLine, nullptr};
    TraceCreate(nullptr, &settings);
    if (only.empty() || only == "call")
        benchCalls();
    if (only.empty() || only == "threads")
        benchThreads();
    if (only.empty() || only == "create")
        benchCreate();
    if (only.empty() || only == "stop")
        benchStop();
    if (only.empty() || only == "hook")
        benchHooks(argc > 2 ? argv[2] : nullptr, argc > 3 ? strtoull(argv[3], nullptr, 10) : kHookBytes);
    return 0;
}
