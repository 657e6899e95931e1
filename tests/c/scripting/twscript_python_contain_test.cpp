// What a Python script cannot do to its host: end the process, overflow the C stack, take unbounded
// memory, keep the host from the interpreter lock, leave threads behind its engine, or keep its grammar
// and interpreter alive once the mapping that ran it is gone.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/bytearray.h"
#include "c/mapperimpl.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/testing.h"

#include "tests/c/grammar_read_fixture.h"
#include "tests/c/log_fixture.h"
#include "python_engine_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PLENWOOD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLENWOOD_TEST_ASAN 1
#endif
#endif
#ifndef PLENWOOD_TEST_ASAN
#define PLENWOOD_TEST_ASAN 0
#endif
#if PLENWOOD_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace python_test;
using grammar_read_test::grammarDocument;
using grammar_read_test::readDocument;
using log_test::LogMessages;

using MapperPtr = Owned<StructureMapper, StructureMapperDestroy>;
using ResultsPtr = Owned<Results, ResultsDestroy>;
using ArrayPtr = Owned<ByteArray, ByteArrayDestroy>;

bool anyContains(const std::vector<std::string>& messages, const std::string& part)
{
    for (const std::string& message : messages)
        if (message.find(part) != std::string::npos)
            return true;
    return false;
}

std::string scriptElement(const char* name, const char* language, const char* source)
{
    return std::string("<scriptelement name=\"") + name + "\"><script name=\"" + name +
           "\" type=\"Element\"><source language=\"" + language + "\">" + source +
           "</source></script></scriptelement>";
}

// Reads a grammar with a Python and a Lua script element, maps four bytes with it and lets everything go.
void readMapDestroy(ByteArray* array)
{
    const std::string structures =
        "<structure name=\"S\"><number name=\"n\" type=\"integer\" length=\"1\"/>" +
        scriptElement("p", "Python", "x = len(currentElement.getName())") +
        scriptElement("l", "Lua", "return 1") + "</structure>";
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    ASSERT_EQ(readDocument(grammar.get(), grammarDocument(structures)), RC_SUCCESS);
    StructureMapper* mapper = nullptr;
    ASSERT_EQ(StructureMapperCreate(&mapper, 0, grammar.get(), array, nullptr), RC_SUCCESS);
    MapperPtr held(mapper);
    Results* results = nullptr;
    ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
    ResultsPtr resultsHeld(results);
    bool failed = true;
    ASSERT_EQ(StructureMapperProcessFile(mapper, results, &failed, nullptr), RC_SUCCESS);
    EXPECT_FALSE(failed);
}

ArrayPtr fourBytes()
{
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, bytes, sizeof bytes), RC_SUCCESS);
    return ArrayPtr(array);
}

} // namespace

// ---- Leaks ----

// Each cycle makes and ends a sub-interpreter: whatever of it outlives its end (a module of its own kept by
// a guard, with its types) stays in Python's heap for good.
TEST(PythonContainment, MappingCyclesKeepInterpretersAndPythonHeapFlat)
{
#if PLENWOOD_TEST_ASAN
    constexpr int kCycles = 20; // a cycle takes half a second here
#else
    constexpr int kCycles = 300;
#endif
    ArrayPtr array = fourBytes();
    readMapDestroy(array.get()); // the first cycle starts the module and fills its caches
    const int32_t before = PythonQueryInterpreterCount();
    const int64_t blocks = PythonMemoryQueryBlocks();
    ASSERT_GT(before, 0);
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i)
        readMapDestroy(array.get());
    EXPECT_EQ(PythonQueryInterpreterCount(), before);
    EXPECT_EQ(PythonMemoryQueryBlocks(), blocks);
}

// ---- The process ----

namespace {

// Runs the source in a new engine of its own; true when it failed as a refused script fails (logged, the
// error reported) and the log names the refusal.
bool refusedAndLogged(const std::string& source, const std::string& logged)
{
    LogMessages log;
    EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
    if (engine == nullptr)
        return false;
    const RC rc = runSource(engine.get(), source);
    engine.reset();
    return rc == RC_EXECUTE_PYTHON && anyContains(log.messages(), logged);
}

struct EndingCall {
    const char* name;
    const char* source;
    const char* logged;
};

} // namespace

// Each call would end the process: the script runs in a child, which exits with 0 only when the call was
// refused, the refusal logged, and the host ran on.
TEST(PythonContainment, CallsThatWouldEndTheProcessAreRefusedAndLogged)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EndingCall calls[] = {
        {"os._exit", "import os\nos._exit(7)\n", "refused: 'os._exit'"},
        {"os.abort", "import os\nos.abort()\n", "refused: 'os.abort'"},
        {"os.kill", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n", "refused: 'os.kill'"},
        {"signal.raise_signal", "import signal\nsignal.raise_signal(signal.SIGTERM)\n",
         "refused: 'signal.raise_signal'"},
        {"os.execv", "import os\nos.execv('/bin/true', ['true'])\n", "refused: 'os.execv'"},
        {"sys.exit", "import sys\nsys.exit(3)\n", "'sys.exit' ends its run only"},
        // A thread's refusal is traced (the log is the host's, for one thread at a time); the script runs on.
        {"sys.exit in a thread",
         "import sys, threading\nt = threading.Thread(target=sys.exit, args=(3,))\nt.start()\nt.join()\n"
         "raise RuntimeError('after the thread')\n",
         "after the thread"},
    };
    for (const EndingCall& call : calls) {
        SCOPED_TRACE(call.name);
        EXPECT_EXIT(_exit(refusedAndLogged(call.source, call.logged) ? 0 : 1), testing::ExitedWithCode(0),
                    "");
    }
}

TEST(PythonContainment, SignalsForOtherProcessesStillGo)
{
    LogMessages log;
    EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
    ASSERT_NE(engine, nullptr);
    // Signal 0 to this process asks only whether it exists; a child is another process.
    EXPECT_EQ(runSource(engine.get(), "import os, signal, subprocess\n"
                                      "os.kill(os.getpid(), 0)\n"
                                      "p = subprocess.Popen(['sleep', '5'])\n"
                                      "os.kill(p.pid, signal.SIGTERM)\n"
                                      "code = p.wait()\n"),
              RC_SUCCESS);
    EXPECT_EQ(runSource(engine.get(), "import signal\nassert code == -signal.SIGTERM, code\n"), RC_SUCCESS);
}

// ---- The stack ----

namespace {

const char* const kDeepRepr = "import sys\n"
                              "sys.setrecursionlimit(10**7)\n"
                              "deep = []\n"
                              "for i in range(200000):\n"
                              "    deep = [deep]\n"
                              "try:\n"
                              "    repr(deep)\n"
                              "except RecursionError:\n"
                              "    caught = True\n";

// Runs the deep repr on a thread of the given stack size; true when the engine caught a RecursionError.
bool deepReprCaughtOn(size_t stackSize, const char* source)
{
    struct Work {
        const char* source;
        bool caught = false;
    } work{source};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        Work* work = static_cast<Work*>(argument);
        EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, nullptr);
        if (engine != nullptr && runSource(engine.get(), work->source) == RC_SUCCESS) {
            bool has = false;
            work->caught =
                ScriptEngineHasMethod(engine.get(), text("caught").get(), &has) == RC_SUCCESS && has;
        }
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attributes, body, &work) == 0;
    pthread_attr_destroy(&attributes);
    if (started)
        pthread_join(thread, nullptr);
    return work.caught;
}

} // namespace

TEST(PythonContainment, TheRecursionLimitFollowsTheStackOfTheThreadRunningTheScript)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        size_t stack;
        const char* source;
    } cases[] = {
        {"host thread, 8 MiB", 8u << 20, kDeepRepr},
        {"host thread, 512 KiB", 512u << 10, kDeepRepr},
        {"thread of the script", 8u << 20,
         "import sys, threading\n"
         "sys.setrecursionlimit(10**7)\n"
         "deep = []\n"
         "for i in range(200000):\n"
         "    deep = [deep]\n"
         "def show():\n"
         "    global caught\n"
         "    try:\n"
         "        repr(deep)\n"
         "    except RecursionError:\n"
         "        caught = True\n"
         "t = threading.Thread(target=show)\n"
         "t.start()\n"
         "t.join()\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(_exit(deepReprCaughtOn(c.stack, c.source) ? 0 : 1), testing::ExitedWithCode(0), "");
    }
}

// ---- Memory ----

TEST(PythonContainment, EachEngineIsHeldToItsOwnMemoryLimit)
{
    LogMessages log;
    EnginePtr first = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
    EnginePtr second = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const int64_t start = PythonMemoryQueryHeld(first.get());
    ASSERT_GE(start, 0);
    // Together more than one engine may take: each holds its own.
    const std::string take = "block = bytearray(" + std::to_string(PYTHON_MEMORY_LIMIT * 5 / 8) + ")\n";
    ASSERT_EQ(runSource(first.get(), take), RC_SUCCESS);
    EXPECT_GE(PythonMemoryQueryHeld(first.get()), start + PYTHON_MEMORY_LIMIT * 5 / 8);
    ASSERT_EQ(runSource(second.get(), take), RC_SUCCESS);
    EXPECT_LT(PythonMemoryQueryHeld(second.get()), PYTHON_MEMORY_LIMIT);
    // One more such block is past the first engine's limit, one bigger object or many small ones.
    EXPECT_EQ(runSource(first.get(), "try:\n"
                                     "    more = bytearray(len(block))\n"
                                     "except MemoryError:\n"
                                     "    refusedOne = True\n"
                                     "pieces = []\n"
                                     "try:\n"
                                     "    while True:\n"
                                     "        pieces.append(b'x' * 65536)\n"
                                     "except MemoryError:\n"
                                     "    refusedMany = len(pieces)\n"
                                     "pieces = None\n"),
              RC_SUCCESS);
    for (const char* name : {"refusedOne", "refusedMany"}) {
        bool has = false;
        EXPECT_EQ(ScriptEngineHasMethod(first.get(), text(name).get(), &has), RC_SUCCESS);
        EXPECT_TRUE(has) << name;
    }
    // What is let go of is given back to the engine that took it.
    EXPECT_EQ(runSource(first.get(), "block = None\nagain = bytearray(" +
                                         std::to_string(PYTHON_MEMORY_LIMIT * 5 / 8) + ")\nagain = None\n"),
              RC_SUCCESS);
    EXPECT_LT(PythonMemoryQueryHeld(first.get()), start + PYTHON_MEMORY_LIMIT / 8);
    EXPECT_EQ(runSource(second.get(), "block = None\n"), RC_SUCCESS);
}

// An empty block is a block: the pointer handed out lies inside what was allocated, or the leak check at
// exit finds nothing pointing at the block and reports it.
TEST(PythonContainment, EmptyPythonBlocksPointIntoTheirAllocation)
{
#if !PLENWOOD_TEST_ASAN
    GTEST_SKIP() << "needs AddressSanitizer to see which bytes were allocated";
#else
    LogMessages log;
    EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(ScriptEngineAcquire(engine.get()), RC_SUCCESS);
    struct Case {
        const char* name;
        void* (*make)();
        void (*drop)(void*);
    };
    const Case cases[] = {
        {"raw", [] { return PyMem_RawMalloc(0); }, PyMem_RawFree},
        {"mem", [] { return PyMem_Malloc(0); }, PyMem_Free},
        {"object", [] { return PyObject_Malloc(0); }, PyObject_Free},
        {"calloc", [] { return PyMem_Calloc(0, 8); }, PyMem_Free},
        {"realloc", [] { return PyMem_Realloc(PyMem_Malloc(32), 0); }, PyMem_Free},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* first = c.make();
        void* second = c.make();
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(first, second);
        EXPECT_EQ(__asan_address_is_poisoned(first), 0);
        EXPECT_EQ(__asan_address_is_poisoned(second), 0);
        c.drop(first);
        c.drop(second);
    }
    ASSERT_EQ(ScriptEngineRelease(engine.get()), RC_SUCCESS);
#endif
}

// ---- Threads of scripts ----

namespace {

// The thread spins in Python until told to stop; the test stops it, as nothing else would.
const char* const kSpinner = "import threading\n"
                             "spinning = True\n"
                             "def spin():\n"
                             "    while spinning:\n"
                             "        pass\n"
                             "spinner = threading.Thread(target=spin, daemon=True)\n"
                             "spinner.start()\n"
                             "def answer():\n"
                             "    return 42\n"
                             "def stop():\n"
                             "    global spinning\n"
                             "    spinning = False\n"
                             "    spinner.join()\n";

} // namespace

TEST(PythonContainment, AThreadSpinningInPythonLetsTheHostBackIn)
{
    LogMessages log;
    EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(runSource(engine.get(), kSpinner), RC_SUCCESS);
    // Each entry must win the lock from the spinner; before, one in a few runs never did.
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(20), [&engine] {
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(callFunction(engine.get(), "answer"), RC_SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }));
    // Another host thread gets in just as well.
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(20), [&engine] {
        EXPECT_EQ(callFunction(engine.get(), "answer"), RC_SUCCESS);
        EXPECT_EQ(returned(engine.get()), std::vector<std::string>{"signed 42"});
    }));
    EXPECT_TRUE(finishesWithin(std::chrono::seconds(20),
                               [&engine] { EXPECT_EQ(callFunction(engine.get(), "stop"), RC_SUCCESS); }));
}

// `threading` takes the thread that imported it for its interpreter's main thread, and an interpreter
// ending on another thread waited for good for that thread's lock, with or without threads of its own.
TEST(PythonContainment, AnEngineEndsOnAnotherThreadThanItsScriptsRanOn)
{
    const char* const sources[] = {"import threading\n",
                                   "import threading\nt = threading.Thread(target=len, args=((),))\n"
                                   "t.start()\nt.join()\n"};
    for (const char* source : sources) {
        SCOPED_TRACE(source);
        LogMessages log;
        EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(finishesWithin(std::chrono::seconds(20), [&engine, source] {
            EXPECT_EQ(runSource(engine.get(), source), RC_SUCCESS);
        }));
        const int32_t before = PythonQueryInterpreterCount();
        ScriptEngine* ending = engine.release();
        EXPECT_TRUE(finishesWithin(std::chrono::seconds(20),
                                   [ending] { EXPECT_EQ(ScriptEngineDestroy(ending), RC_SUCCESS); }));
        EXPECT_EQ(PythonQueryInterpreterCount(), before - 1);
    }
}

namespace {

const char* const kNotEnded = "SCR Python interpreter not ended: a thread of its scripts still runs";

} // namespace

// Threads that return to Python now and then end with their engine, however they loop; the interpreter
// goes with them.
TEST(PythonContainment, ThreadsAScriptLeavesRunningEndWithItsEngine)
{
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"spinning", "    while True:\n        pass\n"},
        {"short sleeps", "    while True:\n        time.sleep(0.002)\n"},
        {"waiting on an event", "    while not threading.Event().wait(0.005):\n        pass\n"},
        {"catching one exit", "    try:\n        while True:\n            pass\n"
                              "    except SystemExit:\n        pass\n    while True:\n        pass\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogMessages log;
        EnginePtr engine = pythonEngine(SCRIPT_ENGINE_KIND_OWN, log.source());
        ASSERT_NE(engine, nullptr);
        const int32_t before = PythonQueryInterpreterCount();
        ASSERT_EQ(runSource(engine.get(), std::string("import threading, time\ndef run():\n") + c.body +
                                              "for i in range(3):\n"
                                              "    threading.Thread(target=run, daemon=i > 0).start()\n"),
                  RC_SUCCESS);
        // Ended, not left behind: no message that it was kept, one interpreter fewer.
        EXPECT_EQ(ScriptEngineDestroy(engine.release()), RC_SUCCESS);
        EXPECT_FALSE(anyContains(log.messages(), kNotEnded));
        EXPECT_EQ(PythonQueryInterpreterCount(), before - 1);
    }
}

// A thread a grammar's script leaves running calls on the mapper, its view and its results while the
// mapping that started it is let go of: the mapper's engines, and the thread with them, end before the
// grammar, view and log the thread could reach.
TEST(PythonContainment, AScriptThreadDoesNotOutliveItsMapper)
{
    ArrayPtr array = fourBytes();
    readMapDestroy(array.get()); // the first cycle starts the module
    const int32_t before = PythonQueryInterpreterCount();
    const std::string source = "import threading\n"
                               "def hammer():\n"
                               "    while True:\n"
                               "        try:\n"
                               "            currentMapper.getCurrentGrammar()\n"
                               "            currentMapper.getCurrentResults()\n"
                               "            currentByteView.getLength()\n"
                               "        except Exception:\n"
                               "            pass\n"
                               "threading.Thread(target=hammer, daemon=True).start()\n";
    const std::string structures =
        "<structure name=\"S\"><number name=\"n\" type=\"integer\" length=\"1\"/>" +
        scriptElement("p", "Python", source.c_str()) + "</structure>";
    LogMessages log;
    for (int i = 0; i < 3; ++i) {
        grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
        ASSERT_EQ(readDocument(grammar.get(), grammarDocument(structures)), RC_SUCCESS);
        StructureMapper* mapper = nullptr;
        ASSERT_EQ(StructureMapperCreate(&mapper, 0, grammar.get(), array.get(), log.source()), RC_SUCCESS);
        Results* results = nullptr;
        ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
        ResultsPtr resultsHeld(results);
        bool failed = true;
        EXPECT_EQ(StructureMapperProcessFile(mapper, results, &failed, nullptr), RC_SUCCESS);
        grammar.reset();
        EXPECT_EQ(StructureMapperDestroy(mapper), RC_SUCCESS);
    }
    EXPECT_FALSE(anyContains(log.messages(), kNotEnded));
    EXPECT_EQ(PythonQueryInterpreterCount(), before);
}
