// Python script engines: the embedded interpreter, sub-interpreters of their own for runner and grammar
// engines, the locking that enters an engine from any thread and from inside other scripts, and the
// conversions between engine data and Python objects.
//
// Locking: the module mutex serialises the engines of the language and is always taken before the GIL. A
// thread takes the GIL only when it holds none, which a per-thread count of entered engines tells (the
// current thread state is process-wide, so Python cannot tell it: a thread inside another interpreter
// would wait for its own GIL). An engine with its own sub-interpreter swaps its thread state in on entry
// and swaps back to exactly the state it found on the way out.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/twscriptimpl.h"

#include "Generated/bindings.h"
#include "c/env.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

ENGINE_SOURCE("c/twscriptpython");

// GCC names a sanitized build with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLENWOOD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLENWOOD_SANITIZED 1
#endif
#endif
#ifndef PLENWOOD_SANITIZED
#define PLENWOOD_SANITIZED 0
#endif

namespace {

// Key of the per-thread-state record in the thread state's dictionary, and the name of its capsule.
const char* const kThreadDataKey = "TarnThreadData";
// The key as an interned string of the main interpreter, made once: every entry of an engine looks it up.
PyObject* gThreadDataKey = nullptr;
const char* const kFileName = "<string>";

// The engines entered on one thread state, in the order they entered; while there is one, entry 0 is the
// engine whose sub-interpreter owns the thread state.
struct ThreadData {
    GrowArray<ScriptEngine*> engines;
};

// Code compiled by an engine with its own interpreter, kept in the Script. It names its engine without
// holding it: the engine's globals hold the element that holds the Script, and a held engine would close
// that ring and keep grammar and interpreter alive for good. The engine clears code and name as it goes;
// the module mutex guards both.
struct CompiledPythonCode {
    uint32_t tag;
    HSCRIPTENGINE_MODULE module;
    ScriptEngine* engine;
    PyObject* code;
};
constexpr uint32_t kCompiledCodeTag = RecordTag("PYCC");

// Modules of the main interpreter that every sub-interpreter shares: running the module text again would
// register the classes a second time in SWIG's process-wide type data, which dangles once that
// interpreter ends, and SWIG finds its type table through the runtime module.
const char* const kSharedModuleNames[] = {"tarnwick", "_tarnwick", "swig_runtime_data4"};
constexpr size_t kSharedModuleCount = sizeof(kSharedModuleNames) / sizeof(kSharedModuleNames[0]);
PyObject* gSharedModules[kSharedModuleCount];
// The names each shared module had once set up: any other name a script adds (a place to keep something
// across runs, it might seem) goes when an interpreter ends, with what it names.
PyObject* gSharedNames[kSharedModuleCount];

// A pending exception as the reports need it.
struct PythonError {
    bool pending = false;
    bool hasText = false;
    std::string text;
};

} // namespace

// Python engines entered by this thread: while it is above 0 the thread holds the GIL.
static thread_local int32_t tEnteredEngines = 0;
// gilState of an entry that took the GIL with the engine's own thread state, not through PyGILState.
constexpr int kGilByOwnThread = -1;
// Tests make the next sub-interpreter fail to start.
static std::atomic<bool> gFailNextInterpreter{false};

int32_t PythonQueryEnteredEngines(void)
{
    return tEnteredEngines;
}

bool PyRefuseScriptThread(void)
{
    if (tEnteredEngines > 0)
        return false;
    PyErr_SetString(PyExc_RuntimeError, "tarnwick can't be used from a thread a script started");
    return true;
}

namespace {

// A record a thread a script started let go of. Its release may enter an engine, whose lock the script
// that waits for that thread may hold: it is released by the next script run to end instead.
struct DeferredRelease {
    void* record;
    RC (*release)(void* record);
};
GrowArray<DeferredRelease> gDeferred;
std::atomic<int32_t> gDeferredCount{0};
std::mutex gDeferredMutex; // held only to add or take one entry

} // namespace

static thread_local bool tReleasingDeferred = false;

bool PyDeferRelease(void* record, RC (*release)(void* record))
{
    if (tEnteredEngines > 0)
        return false;
    const std::lock_guard<std::mutex> lock(gDeferredMutex);
    if (gDeferred.append({record, release}) != RC_SUCCESS) {
        // Kept for good rather than released here, where it could stop the process.
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Record of a script thread not released: out of memory");
        return true;
    }
    gDeferredCount.fetch_add(1, std::memory_order_release);
    return true;
}

// Releases what threads of scripts let go of (inside an engine); releases that let go of more run them too.
static void releaseDeferred()
{
    if (gDeferredCount.load(std::memory_order_acquire) == 0 || tReleasingDeferred)
        return;
    tReleasingDeferred = true;
    while (true) {
        DeferredRelease next{};
        {
            const std::lock_guard<std::mutex> lock(gDeferredMutex);
            if (gDeferred.count == 0)
                break;
            next = gDeferred[gDeferred.count - 1];
            gDeferred.removeAt(gDeferred.count - 1);
            gDeferredCount.fetch_sub(1, std::memory_order_release);
        }
        if (next.release(next.record) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "script object", "released for a script thread");
    }
    tReleasingDeferred = false;
}

void PythonFailNextInterpreter(void)
{
    gFailNextInterpreter = true;
}

// ---- Errors ----

// str() of an object as UTF-8; false when it has none.
static bool textOf(PyObject* object, std::string* text)
{
    if (object == nullptr)
        return false;
    PyObject* string = PyObject_Str(object);
    const char* bytes = nullptr;
    Py_ssize_t length = 0;
    if (string != nullptr)
        bytes = PyUnicode_AsUTF8AndSize(string, &length);
    if (bytes == nullptr) {
        PyErr_Clear();
        Py_XDECREF(string);
        return false;
    }
    text->assign(bytes, static_cast<size_t>(length));
    Py_DECREF(string);
    return true;
}

// Takes the pending exception, prints it to sys.stderr (the engine's stderr channel in its own
// interpreter) and clears it. Never PyErr_Print: it ends the process on SystemExit.
static PythonError takeError()
{
    PythonError error;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr)
        return error;
    error.pending = true;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr)
        PyException_SetTraceback(value, traceback);
    error.hasText = textOf(value, &error.text);
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    return error;
}

// Prints the pending exception and logs "<message> '<detail>': '<text>'".
static void reportError(ScriptEngine* engine, const char* message, const char* detail)
{
    const PythonError error = takeError();
    if (!error.pending)
        ScriptEngineLogError(engine, "%s '%s'", message, detail);
    else
        ScriptEngineLogError(engine, "%s '%s': '%s'", message, detail,
                             error.hasText ? error.text.c_str() : "unknown reason");
}

// ---- Thread records ----

static void destroyThreadData(PyObject* capsule)
{
    ThreadData* data = static_cast<ThreadData*>(PyCapsule_GetPointer(capsule, kThreadDataKey));
    if (data == nullptr) {
        PyErr_Clear();
        return;
    }
    data->~ThreadData();
    MemFree(data);
}

// The record of the current thread state, NULL when it has none. Only a thread inside an engine (or in a
// script's own Python thread) may look: others do not hold the GIL.
static ThreadData* currentThreadData()
{
    if (tEnteredEngines == 0)
        return nullptr;
    PyObject* dict = PyThreadState_GetDict();
    if (dict == nullptr)
        return nullptr;
    PyObject* capsule = PyDict_GetItemWithError(dict, gThreadDataKey);
    if (capsule == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    ThreadData* data = static_cast<ThreadData*>(PyCapsule_GetPointer(capsule, kThreadDataKey));
    if (data == nullptr)
        PyErr_Clear();
    return data;
}

// Attaches a new record holding the engine to the current thread state.
static RC attachThreadData(ScriptEngine* engine)
{
    void* memory = MemAllocZero(sizeof(ThreadData));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    ThreadData* data = new (memory) ThreadData();
    if (data->engines.append(engine) != RC_SUCCESS) {
        data->~ThreadData();
        MemFree(data);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    PyObject* capsule = PyCapsule_New(data, kThreadDataKey, destroyThreadData);
    if (capsule == nullptr) {
        data->~ThreadData();
        MemFree(data);
        PyErr_Clear();
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    PyObject* dict = PyThreadState_GetDict();
    const int failed = dict == nullptr ? -1 : PyDict_SetItemString(dict, kThreadDataKey, capsule);
    Py_DECREF(capsule);
    if (failed != 0) {
        PyErr_Clear();
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static void detachThreadData()
{
    PyObject* dict = PyThreadState_GetDict();
    if (dict != nullptr && PyDict_DelItemString(dict, kThreadDataKey) != 0)
        PyErr_Clear();
}

// ---- Entering and leaving ----

// Gives back what the engine's first acquire took, in reverse order: its "this" name (kept unless the
// engine is going away), the previous thread state, the GIL, the module mutex.
static RC leave(ScriptEngine* engine, bool keepThisName)
{
    if (keepThisName) {
        PyObject* name = nullptr;
        PyQueryThisName(&name);
        Py_XINCREF(name);
        Py_XSETREF(engine->savedThisName, name);
    }
    const bool ownGil = engine->tookGil && engine->gilState == kGilByOwnThread;
    if (engine->ownThread != nullptr && !ownGil)
        PyThreadState_Swap(engine->previousThread);
    engine->previousThread = nullptr;
    --tEnteredEngines;
    if (engine->tookGil) {
        engine->tookGil = false;
        if (ownGil)
            PyEval_SaveThread();
        else
            PyGILState_Release(static_cast<PyGILState_STATE>(engine->gilState));
    }
    engine->depth = 0;
    engine->enteredBy.store(nullptr, std::memory_order_relaxed);
    const RC rc = MutexUnlock(&engine->module->mutex);
    return rc != RC_SUCCESS ? RC_FAIL(rc) : RC_SUCCESS;
}

// True when this thread holds the GIL without being inside an engine: a Python thread that a script
// started, calling back into the engine.
static bool holdsGilOutsideEngines()
{
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

int32_t PythonQueryInterpreterCount(void)
{
    if (!Py_IsInitialized())
        return 0;
    const bool take = tEnteredEngines == 0 && !holdsGilOutsideEngines();
    PyGILState_STATE state = PyGILState_UNLOCKED;
    if (take)
        state = PyGILState_Ensure();
    int32_t count = 0;
    for (PyInterpreterState* interpreter = PyInterpreterState_Head(); interpreter != nullptr;
         interpreter = PyInterpreterState_Next(interpreter))
        ++count;
    if (take)
        PyGILState_Release(state);
    return count;
}

RC PythonEngineAcquire(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    // Only the thread that entered the engine nests; any other waits for the mutex.
    if (engine->enteredBy.load(std::memory_order_relaxed) == &tEnteredEngines) {
        ++engine->depth;
        return RC_SUCCESS;
    }
    RC rc = RC_SUCCESS;
    const bool gilHeld = tEnteredEngines == 0 && holdsGilOutsideEngines();
    if (gilHeld) {
        // Waiting for the mutex with the GIL held would stop its holder, who waits for the GIL.
        PyThreadState* saved = PyEval_SaveThread();
        rc = MutexLock(&engine->module->mutex);
        PyEval_RestoreThread(saved);
    } else {
        rc = MutexLock(&engine->module->mutex);
    }
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    engine->depth = 1;
    engine->enteredBy.store(&tEnteredEngines, std::memory_order_relaxed);
    const bool ownGil = tEnteredEngines == 0 && !gilHeld && engine->ownThread != nullptr;
    if (ownGil) {
        // Waiting with a thread state of the engine's interpreter: a waiter asks the holder's interpreter to
        // hand the lock over, and a thread of this engine's scripts spinning in Python only listens to its
        // own interpreter.
        PyEval_RestoreThread(engine->ownThread);
        engine->gilState = kGilByOwnThread;
        engine->tookGil = true;
    } else if (tEnteredEngines == 0) {
        engine->gilState = PyGILState_Ensure();
        engine->tookGil = true;
    }
    ++tEnteredEngines;
    PySetThisName(engine->savedThisName);
    // The recursion limit follows the stack of the thread now entering; an engine borrowing the running
    // script's thread state leaves that script's limit alone.
    if (engine->ownThread == nullptr) {
        if (engine->tookGil)
            PythonBoundRecursion();
        return RC_SUCCESS;
    }
    engine->previousThread = ownGil ? nullptr : PyThreadState_Swap(engine->ownThread);
    PythonBoundRecursion();
    ThreadData* data = currentThreadData();
    if (data == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No thread data found attached to thread");
        rc = RC_INCONSISTENT_STATE;
    } else {
        rc = data->engines.append(engine);
        engine->raisedThreadCount = rc == RC_SUCCESS;
    }
    if (rc != RC_SUCCESS) {
        leave(engine, true);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC PythonEngineRelease(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    if (engine->enteredBy.load(std::memory_order_relaxed) != &tEnteredEngines || engine->depth <= 0) {
        // This thread holds nothing of the engine: touching the interpreter now would be without its lock.
        TraceMessage(nullptr, kEngineSource, __LINE__, "Can't release python thread - not acquired");
        return RC_SUCCESS;
    }
    if (engine->depth == 1 && engine->ownThread != nullptr)
        releaseDeferred();
    if (--engine->depth > 0)
        return RC_SUCCESS;
    FirstFailure failures;
    if (engine->raisedThreadCount) {
        engine->raisedThreadCount = false;
        ThreadData* data = currentThreadData();
        if (data == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "No thread data found attached to thread");
            failures.keep(RC_FAIL(RC_INCONSISTENT_STATE));
        } else {
            uint32_t index = data->engines.count;
            while (index > 0 && data->engines[index - 1] != engine)
                --index;
            if (index == 0)
                TraceMessage(nullptr, kEngineSource, __LINE__, "Can't release python thread - not acquired");
            else
                data->engines.removeAt(index - 1);
        }
    }
    // The mutex and the GIL go back even after a failure: keeping them would stop every other thread.
    failures.keep(leave(engine, true));
    return failures.result();
}

// Runs an operation between acquire and release; the first failure is returned.
template <typename Operation> static RC entered(ScriptEngine* engine, Operation operation)
{
    RC_TRY(PythonEngineAcquire(engine));
    FirstFailure failures;
    failures.keep(operation());
    failures.keep(PythonEngineRelease(engine));
    return failures.result();
}

// ---- Stopping ----
//
// A stop reaches a running script through the trace function of its thread state, which only a thread
// holding the GIL may set. The stopping thread waits for the GIL as a thread of the script's own
// interpreter: a thread waiting as one of another interpreter asks that interpreter to drop the GIL, which
// a script spinning in a sub-interpreter never hears.

namespace {

// A Python run (a top level or a call) under a stop scope, on the thread state that runs it.
struct StopWatch {
    PyThreadState* state;
    const ScriptStopScope* scope;
    uint64_t serial; // tells this run from a later one on the same state and scope
    int32_t pins;    // stopping threads about to use the state; the run does not end before they are done
};

const char* const kStopText = "Script canceled";

// The runs a stop may reach, guarded by gStopMutex (taken after the GIL, never before it). The count lets a
// stop with no Python run under way return at once.
GrowArray<StopWatch> gStopWatches;
uint64_t gStopWatchSerial = 0;
std::atomic<int32_t> gStopWatchCount{0};
Mutex gStopMutex;
std::once_flag gStopMutexOnce;

Mutex* stopMutex()
{
    std::call_once(gStopMutexOnce, [] { MutexInit(&gStopMutex); });
    return &gStopMutex;
}

} // namespace

// The trace function of a stopped run: every call and line raises, so that a script catching the
// exception is refused again at its next step until it has returned.
static int refuseStep(PyObject*, PyFrameObject*, int what, PyObject*)
{
    if (what != PyTrace_CALL && what != PyTrace_LINE)
        return 0;
    PyErr_SetString(PyExc_KeyboardInterrupt, kStopText);
    return -1;
}

// Sets or removes the refusal on a thread state (GIL held), keeping the current thread's pending exception.
static void setStepTrace(PyThreadState* state, Py_tracefunc trace)
{
    if (state->c_tracefunc == trace)
        return;
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (_PyEval_SetTrace(state, trace, nullptr) != 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Python trace function not %s",
                     trace != nullptr ? "set" : "removed");
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

// Watches the Python run of this scope (GIL held) when the thread runs under a stop scope.
class StopWatchScope {
public:
    StopWatchScope() : scope_(ScriptStopScopeCurrent())
    {
        if (scope_ == nullptr)
            return;
        state_ = PyThreadState_Get();
        {
            const MutexHolder lock(stopMutex());
            serial_ = ++gStopWatchSerial;
            if (gStopWatches.append({state_, scope_, serial_, 0}) != RC_SUCCESS) {
                TraceMessage(nullptr, kEngineSource, __LINE__, "Python run not stoppable: out of memory");
                scope_ = nullptr;
                return;
            }
            gStopWatchCount.fetch_add(1);
        }
        // Pairs with the fence of a stop: either it sees this run, or this run sees the cancel.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (scope_->stopped(scope_->context))
            setStepTrace(state_, refuseStep);
    }
    ~StopWatchScope()
    {
        if (scope_ == nullptr)
            return;
        // A stopping thread that pinned this run waits for the GIL: it is let have it until it is done.
        PyThreadState* released = nullptr;
        while (true) {
            MutexLock(stopMutex());
            uint32_t index = gStopWatches.count;
            while (index > 0 && gStopWatches[index - 1].serial != serial_)
                --index;
            if (index == 0 || gStopWatches[index - 1].pins == 0) {
                if (index > 0) {
                    gStopWatches.removeAt(index - 1);
                    gStopWatchCount.fetch_sub(1);
                }
                MutexUnlock(stopMutex());
                break;
            }
            MutexUnlock(stopMutex());
            if (released == nullptr)
                released = PyEval_SaveThread();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (released != nullptr)
            PyEval_RestoreThread(released);
        const MutexHolder lock(stopMutex());
        bool others = false;
        for (uint32_t i = 0; i < gStopWatches.count; ++i)
            others = others || gStopWatches[i].state == state_;
        // An outer run on the same thread state keeps the refusal it may still need.
        if (!others && state_->c_tracefunc == refuseStep)
            setStepTrace(state_, nullptr);
    }
    StopWatchScope(const StopWatchScope&) = delete;
    StopWatchScope& operator=(const StopWatchScope&) = delete;

private:
    const ScriptStopScope* scope_;
    PyThreadState* state_ = nullptr;
    uint64_t serial_ = 0;
};

// Refuses the stopped runs (GIL and stop mutex held).
static void refuseStopped(void)
{
    for (uint32_t i = 0; i < gStopWatches.count; ++i) {
        const StopWatch& watch = gStopWatches[i];
        if (watch.scope->stopped(watch.scope->context))
            setStepTrace(watch.state, refuseStep);
    }
}

// Drops the pins this thread took (stop mutex held). Only its own: another stopping thread may still wait
// for the GIL as a thread of a run's interpreter, which that run must not leave before it is done.
static void unpin(const GrowArray<uint64_t>& pinned)
{
    for (uint32_t p = 0; p < pinned.count; ++p)
        for (uint32_t i = 0; i < gStopWatches.count; ++i)
            if (gStopWatches[i].serial == pinned[p]) {
                --gStopWatches[i].pins;
                break;
            }
}

void PythonStopScripts(void)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (gStopWatchCount.load() == 0)
        return;
    if (tEnteredEngines > 0 || holdsGilOutsideEngines()) {
        const MutexHolder lock(stopMutex());
        refuseStopped();
        return;
    }
    // The interpreter of the innermost stopped run (the latest, which holds the GIL while it spins); the
    // stopped runs stay (pinned) until this thread is done with them.
    PyInterpreterState* interpreter = nullptr;
    GrowArray<uint64_t> pinned;
    {
        const MutexHolder lock(stopMutex());
        for (uint32_t i = 0; i < gStopWatches.count; ++i) {
            StopWatch& watch = gStopWatches[i];
            if (!watch.scope->stopped(watch.scope->context))
                continue;
            if (pinned.append(watch.serial) != RC_SUCCESS)
                break; // the refusal below still reaches every stopped run; only these are kept for it
            ++watch.pins;
            interpreter = PyThreadState_GetInterpreter(watch.state);
        }
    }
    if (interpreter == nullptr)
        return;
    PyThreadState* waiting = PyThreadState_New(interpreter);
    if (waiting == nullptr) {
        const MutexHolder lock(stopMutex());
        unpin(pinned);
        TraceMessage(nullptr, kEngineSource, __LINE__, "Python scripts not stopped: out of memory");
        return;
    }
    PyEval_RestoreThread(waiting);
    {
        const MutexHolder lock(stopMutex());
        refuseStopped();
        unpin(pinned);
    }
    PyThreadState_Clear(waiting);
    PyThreadState_DeleteCurrent();
}

// ---- Output ----

// Appends in pieces that fill the channel just past its flush size, so that long output is logged in
// pieces of that size and the buffer never grows past it.
static RC appendOutput(ScriptEngine* engine, uint32_t channel, const char* text, size_t length)
{
    while (length > 0) {
        const size_t held = engine->output[channel].count;
        const size_t room = held < SCRIPT_OUTPUT_FLUSH_SIZE ? SCRIPT_OUTPUT_FLUSH_SIZE - held + 1 : 1;
        const size_t piece = length < room ? length : room;
        RC_TRY(ScriptEngineAppendOutput(engine, channel, text, piece));
        text += piece;
        length -= piece;
    }
    return RC_SUCCESS;
}

static PyObject* writeChannel(PyObject* arguments, uint32_t channel, const char* missing)
{
    const char* text = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(arguments, "s#", &text, &length)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "%s", missing);
        return nullptr;
    }
    ThreadData* data = currentThreadData();
    if (data == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No thread data found attached to thread");
        Py_RETURN_NONE;
    }
    ScriptEngine* engine = data->engines.count > 0 ? data->engines[0] : nullptr;
    if (engine == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No Python script engine set (message '%s')", text);
        Py_RETURN_NONE;
    }
    const size_t size = static_cast<size_t>(length);
    if (appendOutput(engine, channel, text, size) == RC_SUCCESS && size > 0 && text[size - 1] == '\n')
        ScriptEngineWriteOutput(engine, channel);
    Py_RETURN_NONE;
}

static PyObject* writeStdout(PyObject*, PyObject* arguments)
{
    return writeChannel(arguments, SCRIPT_OUTPUT_STDOUT, "No error message passed for stdout");
}

static PyObject* writeStderr(PyObject*, PyObject* arguments)
{
    return writeChannel(arguments, SCRIPT_OUTPUT_STDERR, "No error message passed for stderr");
}

// Every line is written out as it ends: there is nothing left to flush.
static PyObject* flushNothing(PyObject*, PyObject*)
{
    Py_RETURN_NONE;
}

static PyMethodDef kStdoutMethods[] = {
    {"write", writeStdout, METH_VARARGS, "Write to stdout."},
    {"flush", flushNothing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static PyMethodDef kStderrMethods[] = {
    {"write", writeStderr, METH_VARARGS, "Write to stderr."},
    {"flush", flushNothing, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef kStdoutModule = {
    PyModuleDef_HEAD_INIT, "StdoutModule", nullptr, -1, kStdoutMethods, nullptr, nullptr, nullptr, nullptr};
static PyModuleDef kStderrModule = {
    PyModuleDef_HEAD_INIT, "StderrModule", nullptr, -1, kStderrMethods, nullptr, nullptr, nullptr, nullptr};

static PyObject* exceptHook(PyObject*, PyObject* arguments)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    if (!PyArg_UnpackTuple(arguments, "he_excepthook", 3, 3, &type, &value, &traceback))
        return nullptr;
    Py_INCREF(type);
    Py_INCREF(value);
    Py_INCREF(traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    Py_RETURN_NONE;
}

static PyMethodDef kExceptHook = {"he_excepthook", exceptHook, METH_VARARGS, "Custom exception handler"};

ScriptEngine* PythonCurrentEngine(void)
{
    ThreadData* data = currentThreadData();
    return data != nullptr && data->engines.count > 0 ? data->engines[0] : nullptr;
}

RC PythonEngineWriteDebug(const char* text)
{
    ThreadData* data = currentThreadData();
    if (data == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No thread data found attached to thread");
        return RC_FAIL(RC_INCONSISTENT_STATE);
    }
    ScriptEngine* engine = data->engines.count > 0 ? data->engines[0] : nullptr;
    if (engine == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No script engine object available");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (text != nullptr)
        RC_TRY(appendOutput(engine, SCRIPT_OUTPUT_DEBUG, text, strlen(text)));
    return ScriptEngineWriteOutput(engine, SCRIPT_OUTPUT_DEBUG);
}

// ---- The module ----

// Folders of PLENWOOD_PYTHON_PATH (':'-separated), read once as Python starts; every interpreter the engines
// make finds modules there after its own.
static std::vector<std::string> gExtraPaths;

static void readExtraPaths()
{
    const char* value = getenv("PLENWOOD_PYTHON_PATH");
    for (const char* at = value; at != nullptr && *at != '\0';) {
        const char* end = strchr(at, ':');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        if (length > 0)
            gExtraPaths.emplace_back(at, length);
        at = end != nullptr ? end + 1 : nullptr;
    }
}

// Appends the folders to sys.path of the current interpreter; false with a Python error set on failure.
static bool appendExtraPaths()
{
    if (gExtraPaths.empty())
        return true;
    PyObject* path = PySys_GetObject("path");
    if (path == nullptr || !PyList_Check(path)) {
        PyErr_SetString(PyExc_RuntimeError, "sys.path is not a list");
        return false;
    }
    for (const std::string& folder : gExtraPaths) {
        PyObject* text =
            PyUnicode_DecodeFSDefaultAndSize(folder.data(), static_cast<Py_ssize_t>(folder.size()));
        const bool added = text != nullptr && PyList_Append(path, text) == 0;
        Py_XDECREF(text);
        if (!added)
            return false;
    }
    return true;
}

void PythonModuleSetUp(HSCRIPTENGINE_MODULE module)
{
    if (Py_IsInitialized()) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Python was started by someone else");
        return;
    }
    // Extension modules (Python's own, in lib-dynload) take the interpreter's symbols from the global scope,
    // where a host that loaded the engine privately has not put them. A failure is traced; Python still
    // starts, only such modules will not load.
    EnvShareLibrarySymbols(reinterpret_cast<const void*>(&Py_InitializeFromConfig));
    PythonMemoryInstall(PLENWOOD_SANITIZED);
    if (PyImport_AppendInittab("_tarnwick", PyInit__tarnwick) != 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error registering module '_tarnwick'");
        return;
    }
    PyPreConfig preConfig;
    PyPreConfig_InitIsolatedConfig(&preConfig);
    preConfig.utf8_mode = 1;
    // The allocators are set already (in a sanitized build on malloc, so that the sanitizers see every
    // block, which pymalloc's arenas would hide): a choice here would replace them.
    PyStatus status = Py_PreInitialize(&preConfig);
    if (PyStatus_Exception(status)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error pre-initializing Python: '%s'",
                     status.err_msg != nullptr ? status.err_msg : "");
        return;
    }
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0; // the host owns SIGINT
    // The standard library of the Python this was built against, not one found through PATH.
    status = PyConfig_SetBytesString(&config, &config.home, PLENWOOD_PYTHON_HOME);
    if (!PyStatus_Exception(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error initializing Python: '%s'",
                     status.err_msg != nullptr ? status.err_msg : "");
        return;
    }
    gThreadDataKey = PyUnicode_InternFromString(kThreadDataKey);
    PyObject* code = gThreadDataKey != nullptr
                         ? Py_CompileString(kTarnwickPythonText, "tarnwick.py", Py_file_input)
                         : nullptr;
    PyObject* tarnwick = code != nullptr ? PyImport_ExecCodeModule("tarnwick", code) : nullptr;
    Py_XDECREF(code);
    bool complete = tarnwick != nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    for (size_t i = 0; complete && i < kSharedModuleCount; ++i) {
        gSharedModules[i] = PyDict_GetItemString(modules, kSharedModuleNames[i]);
        Py_XINCREF(gSharedModules[i]);
        complete = gSharedModules[i] != nullptr;
        if (complete) {
            gSharedNames[i] = PyDict_Keys(PyModule_GetDict(gSharedModules[i]));
            PyObject* names = gSharedNames[i] != nullptr ? PyFrozenSet_New(gSharedNames[i]) : nullptr;
            Py_XSETREF(gSharedNames[i], names);
            complete = names != nullptr;
        }
    }
    if (complete) {
        module->pythonModule = gSharedModules[0];
        module->extensionModule = gSharedModules[1];
    } else {
        std::string text;
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        textOf(value, &text);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_Clear();
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error importing module 'tarnwick': '%s'",
                     text.c_str());
    }
    Py_XDECREF(tarnwick);
    if (complete && _InitPythonByteView() < 0) {
        PyErr_Clear();
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error readying type 'tarnwick.ByteView'");
    }
    if (complete && !PythonGuardsInstall()) {
        PyErr_Clear();
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error guarding the process against scripts");
    }
    readExtraPaths();
    if (!appendExtraPaths()) {
        PyErr_Clear();
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error extending 'sys.path'");
    }
    // The interpreter is never finalised; engines take the GIL as they enter.
    PyEval_SaveThread();
}

// ---- Creation ----

// `__builtins__` of the globals are this interpreter's, set before the merge, which would otherwise bring
// those of the module's own (main) interpreter.
static RC mergeApi(ScriptEngine* engine)
{
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins == nullptr || PyDict_SetItemString(engine->globals, "__builtins__", builtins) != 0 ||
        PyDict_Merge(engine->globals, PyModule_GetDict(engine->module->pythonModule), 0) != 0) {
        reportError(engine, "Error merging:", "global dict");
        return RC_FAIL(RC_ADD_PYTHON_OBJECT);
    }
    return RC_SUCCESS;
}

static RC useGlobalsModule(ScriptEngine* engine, PyObject* globalsModule)
{
    if (globalsModule == nullptr) {
        reportError(engine, "Error creating module", "__local__");
        return RC_FAIL(RC_ADD_PYTHON_MODULE);
    }
    engine->globalsModule = globalsModule;
    engine->globals = PyModule_GetDict(globalsModule);
    return mergeApi(engine);
}

// What a sub-interpreter of its own gets besides its globals: the shared modules, output to the engine's
// channels, the exception hook and an argv.
static RC setUpInterpreter(ScriptEngine* engine)
{
    PyObject* modules = PyImport_GetModuleDict();
    for (size_t i = 0; i < kSharedModuleCount; ++i)
        if (PyDict_SetItemString(modules, kSharedModuleNames[i], gSharedModules[i]) != 0) {
            reportError(engine, "Error adding module", kSharedModuleNames[i]);
            return RC_FAIL(RC_ADD_PYTHON_MODULE);
        }
    engine->stdoutModule = PyModule_Create(&kStdoutModule);
    engine->stderrModule = PyModule_Create(&kStderrModule);
    PyObject* hook = PyCFunction_New(&kExceptHook, nullptr);
    PyObject* argv = Py_BuildValue("[s]", "TarnwickScript");
    const bool made = engine->stdoutModule != nullptr && engine->stderrModule != nullptr && hook != nullptr &&
                      argv != nullptr && PySys_SetObject("stdout", engine->stdoutModule) == 0 &&
                      PySys_SetObject("stderr", engine->stderrModule) == 0 &&
                      PySys_SetObject("excepthook", hook) == 0 && PySys_SetObject("argv", argv) == 0;
    Py_XDECREF(hook);
    Py_XDECREF(argv);
    if (!made || !appendExtraPaths() || !PythonByteViewRegister() || !PythonGuardsInstall()) {
        reportError(engine, "Error setting up", "sys");
        return RC_FAIL(RC_ADD_PYTHON_OBJECT);
    }
    PyObject* local = PyImport_AddModule("__local__");
    Py_XINCREF(local);
    return useGlobalsModule(engine, local);
}

static RC createOwnInterpreter(ScriptEngine* engine)
{
    engine->previousThread = PyThreadState_Get();
    PyThreadState* made = nullptr;
    if (!gFailNextInterpreter.exchange(false))
        made = Py_NewInterpreter();
    if (made == nullptr) {
        engine->previousThread = nullptr;
        ScriptEngineLogError(engine, "Error creating Python interpreter");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    engine->ownThread = made;
    const RC rc = attachThreadData(engine);
    if (rc != RC_SUCCESS) {
        // Without its record the interpreter could not be entered again, not even to end it.
        Py_EndInterpreter(made);
        PyThreadState_Swap(engine->previousThread);
        engine->ownThread = nullptr;
        engine->previousThread = nullptr;
        return rc;
    }
    engine->raisedThreadCount = true;
    RC_TRY(PythonMemoryAttach(engine, PYTHON_MEMORY_LIMIT));
    return setUpInterpreter(engine);
}

static RC setUpEngine(ScriptEngine* engine)
{
    const bool shared = engine->module->mode == SCRIPT_MODULE_MODE_SHARED;
    const bool own = engine->kind == SCRIPT_ENGINE_KIND_OWN || engine->kind == SCRIPT_ENGINE_KIND_GRAMMAR;
    if (own && !shared)
        return createOwnInterpreter(engine);
    ThreadData* data = currentThreadData();
    if (shared) {
        if (data == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "No thread data found attached to thread");
            return RC_FAIL(RC_INCONSISTENT_STATE);
        }
        if (data->engines.count >= 2)
            return RC_SUCCESS;
        PyObject* local = PyImport_AddModule("__local__");
        Py_XINCREF(local);
        return useGlobalsModule(engine, local);
    }
    if (data == nullptr) {
        ScriptEngineLogError(engine, "No thread data found attached to thread");
        return RC_FAIL(RC_INCONSISTENT_STATE);
    }
    // Globals of its own in the calling script's interpreter: sharing that script's "__local__" would let
    // a nested mapper overwrite its globals.
    return useGlobalsModule(engine, PyModule_New("__local__"));
}

RC PythonEngineCreate(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    return entered(engine, [engine] { return setUpEngine(engine); });
}

// ---- Destruction ----

static bool runsFrames(PyThreadState* state)
{
    PyFrameObject* frame = PyThreadState_GetFrame(state);
    Py_XDECREF(frame);
    return frame != nullptr;
}

static bool hasOtherThreads(PyThreadState* own)
{
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(own));
         state != nullptr; state = PyThreadState_Next(state))
        if (state != own)
            return true;
    return false;
}

// Drops the names scripts added to the shared modules: what they name would outlive the interpreter that
// made it and never be freed.
static void dropAddedSharedNames()
{
    for (size_t i = 0; i < kSharedModuleCount; ++i) {
        if (gSharedModules[i] == nullptr || gSharedNames[i] == nullptr)
            continue;
        PyObject* dictionary = PyModule_GetDict(gSharedModules[i]);
        PyObject* names = PyDict_Keys(dictionary);
        if (names == nullptr) {
            PyErr_Clear();
            continue;
        }
        for (Py_ssize_t n = 0; n < PyList_GET_SIZE(names); ++n) {
            PyObject* name = PyList_GET_ITEM(names, n);
            const int known = PySet_Contains(gSharedNames[i], name);
            if (known == 0 && PyDict_DelItem(dictionary, name) != 0)
                PyErr_Clear();
            if (known < 0)
                PyErr_Clear();
        }
        Py_DECREF(names);
    }
}

// Takes the main interpreter's modules out of this interpreter's sys.modules: ending it clears the
// dictionary of every module still listed there and alive.
static void forgetSharedModules()
{
    dropAddedSharedNames();
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* names = PyList_New(0);
    if (names == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(modules, &position, &name, &value))
        for (PyObject* shared : gSharedModules)
            if (value == shared && PyList_Append(names, name) != 0)
                PyErr_Clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i)
        if (PyDict_DelItem(modules, PyList_GET_ITEM(names, i)) != 0)
            PyErr_Clear();
    Py_DECREF(names);
}

// How long an engine going away waits for the threads its scripts started.
constexpr std::chrono::milliseconds kScriptThreadsEndWait{150};

// Ends the threads the engine's scripts left running (the engine's thread state current, GIL held): each
// gets SystemExit at its next step in Python, again every round in case it caught one. A thread blocked in
// C (a sleep, a lock) hears it only when it returns to Python, hence the bound. The GIL is given up while
// waiting, with the engine's own thread state: a waiter of another interpreter would never get it back
// from a thread spinning in this one.
static void endScriptThreads(PyThreadState* own)
{
    const auto deadline = std::chrono::steady_clock::now() + kScriptThreadsEndWait;
    while (hasOtherThreads(own)) {
        GrowArray<unsigned long> ids;
        for (PyThreadState* state = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(own));
             state != nullptr; state = PyThreadState_Next(state))
            if (state != own && state->thread_id != own->thread_id &&
                ids.append(state->thread_id) != RC_SUCCESS)
                break;
        for (unsigned long id : ids)
            PyThreadState_SetAsyncExc(id, PyExc_SystemExit);
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        PyThreadState* saved = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(saved);
    }
}

// `threading` takes the thread that imported it for the interpreter's main thread, and ending the
// interpreter on another thread waits for that thread's lock, which only the end itself releases: the
// thread ending it becomes its main thread.
static void adoptMainThread()
{
    PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading");
    if (threading == nullptr)
        return;
    PyObject* mainThread = PyObject_GetAttrString(threading, "_main_thread");
    PyObject* adopted =
        mainThread != nullptr ? PyObject_CallMethod(mainThread, "_set_ident", nullptr) : nullptr;
    if (adopted == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Python main thread not adopted");
        PyErr_Clear();
    }
    Py_XDECREF(adopted);
    Py_XDECREF(mainThread);
}

// Ends the engine's own interpreter, or keeps it when ending it would abort or wait forever: a thread of
// its scripts still runs, or its own frames do (the engine was let go of from inside its own script).
static void endOwnInterpreter(ScriptEngine* engine, bool running)
{
    PyThreadState* own = engine->ownThread;
    if (running || hasOtherThreads(own)) {
        ScriptEngineLogError(engine, "Python interpreter not ended: %s",
                             running ? "its script is still running" : "a thread of its scripts still runs");
        PythonMemoryDetach(engine, false);
        return;
    }
    forgetSharedModules();
    adoptMainThread();
    PythonMemoryDetach(engine, true);
    Py_EndInterpreter(own);
}

static void clearNames(ScriptEngine* engine);

// The code this engine left in Scripts goes with its interpreter; the Scripts keep empty records, which
// their next engine replaces. The engine is entered.
static void forgetCompiledCodes(ScriptEngine* engine)
{
    for (void* stored : engine->compiledCodes) {
        CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(stored);
        Py_CLEAR(compiled->code);
        compiled->engine = nullptr;
    }
    engine->compiledCodes.release();
}

RC PythonEngineDestroy(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    RC_RELEASE(StringDestroy, engine->pythonSource);
    RC_TRY(PythonEngineAcquire(engine));
    if (engine->depth == 1 && engine->ownThread != nullptr)
        releaseDeferred();
    Py_CLEAR(engine->lastResult);
    clearNames(engine);
    Py_CLEAR(engine->code);
    forgetCompiledCodes(engine);
    Py_CLEAR(engine->savedThisName);
    Py_CLEAR(engine->stdoutModule);
    Py_CLEAR(engine->stderrModule);
    Py_CLEAR(engine->globalsModule);
    engine->globals = nullptr;
    if (engine->depth > 1) {
        // Still entered further out: the interpreter stays with the engine's last user.
        --engine->depth;
        return RC_SUCCESS;
    }
    engine->raisedThreadCount = false;
    if (engine->ownThread == nullptr)
        return leave(engine, false);
    detachThreadData();
    // The script threads end first, while this thread still waits for the lock as one of their interpreter:
    // waiting through PyGILState below (the main interpreter), it never got it back from one spinning here.
    const bool running = runsFrames(engine->ownThread);
    if (!running)
        endScriptThreads(engine->ownThread);
    if (engine->tookGil && engine->gilState == kGilByOwnThread) {
        // Ending the interpreter leaves no thread state to give the lock back with: the entry turns into one
        // through PyGILState, whose state stays.
        PyEval_SaveThread();
        engine->gilState = PyGILState_Ensure();
        engine->previousThread = PyThreadState_Swap(engine->ownThread);
    }
    endOwnInterpreter(engine, running);
    // Py_EndInterpreter leaves no thread state current; a kept interpreter is left as it is.
    PyThreadState_Swap(engine->previousThread);
    engine->ownThread = nullptr;
    return leave(engine, false);
}

// ---- Code ----

// Takes the module mutex from any thread: one that holds the GIL outside the engines (a script's own
// thread) gives it up while it waits, or the mutex's holder could never take it.
static RC lockModule(HSCRIPTENGINE_MODULE module)
{
    if (tEnteredEngines > 0 || !holdsGilOutsideEngines())
        return MutexLock(&module->mutex);
    PyThreadState* saved = PyEval_SaveThread();
    const RC rc = MutexLock(&module->mutex);
    PyEval_RestoreThread(saved);
    return rc;
}

static RC CompiledPythonCodeRelease(void* record)
{
    CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(record);
    if (compiled == nullptr)
        return RC_SUCCESS;
    RC_TRY(lockModule(compiled->module));
    FirstFailure failures;
    ScriptEngine* engine = compiled->engine;
    if (engine != nullptr) {
        GrowArray<void*>& codes = engine->compiledCodes;
        for (uint32_t i = 0; i < codes.count; ++i)
            if (codes[i] == compiled) {
                codes.removeAt(i);
                break;
            }
        failures.keep(entered(engine, [compiled]() -> RC {
            Py_CLEAR(compiled->code);
            return RC_SUCCESS;
        }));
    }
    failures.keep(MutexUnlock(&compiled->module->mutex));
    MemFree(compiled);
    return failures.result();
}

static CompiledPythonCode* compiledCodeOf(void* stored)
{
    CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(stored);
    return compiled != nullptr && compiled->tag == kCompiledCodeTag ? compiled : nullptr;
}

RC PythonEngineCompile(ScriptEngine* engine, Script* script)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && script != nullptr);
    TarnString* source = nullptr;
    RC_TRY(ScriptQuerySource(script, &source));
    const char* text = nullptr;
    if (source != nullptr)
        RC_TRY(StringQueryUTF8String(source, &text));
    if (text == nullptr)
        text = "";
    PyObject* code = nullptr;
    RC_TRY(entered(engine, [engine, text, &code]() -> RC {
        PyCompilerFlags flags = _PyCompilerFlags_INIT;
        code = Py_CompileStringExFlags(text, kFileName, Py_file_input, &flags, -1);
        if (code == nullptr) {
            const bool syntax = PyErr_ExceptionMatches(PyExc_SyntaxError);
            reportError(engine, syntax ? "Error parsing Python script" : "Error compiling Python script",
                        kFileName);
            return RC_FAIL(RC_COMPILE_PYTHON);
        }
        if (engine->ownThread == nullptr) {
            // An engine in a borrowed interpreter keeps its code itself: stored in the Script, the code
            // would keep the engine alive past the interpreter it borrows.
            Py_XSETREF(engine->code, code);
            engine->ownsCode = true;
            code = nullptr;
        }
        return RC_SUCCESS;
    }));
    if (code == nullptr)
        return RC_SUCCESS;
    CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(MemAllocZero(sizeof(CompiledPythonCode)));
    if (compiled == nullptr) {
        entered(engine, [&code]() -> RC {
            Py_CLEAR(code);
            return RC_SUCCESS;
        });
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    compiled->tag = kCompiledCodeTag;
    compiled->module = engine->module;
    compiled->code = code;
    compiled->engine = engine;
    RC rc = entered(engine, [engine, compiled]() -> RC { return engine->compiledCodes.append(compiled); });
    if (rc == RC_SUCCESS)
        rc = ScriptSetCompiledCode(script, compiled, CompiledPythonCodeRelease);
    if (rc != RC_SUCCESS) {
        CompiledPythonCodeRelease(compiled);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC PythonEngineLoad(ScriptEngine* engine, Script* script)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && script != nullptr);
    void* stored = nullptr;
    RC_TRY(ScriptQueryCompiledCode(script, &stored));
    CompiledPythonCode* compiled = compiledCodeOf(stored);
    // Code of another engine (or of one gone) came from another interpreter: this engine compiles its own.
    bool mine = false;
    RC_TRY(entered(engine, [engine, compiled, &mine]() -> RC {
        mine = compiled != nullptr && compiled->engine == engine && compiled->code != nullptr;
        return RC_SUCCESS;
    }));
    if (!mine) {
        RC_TRY(PythonEngineCompile(engine, script));
        RC_TRY(ScriptQueryCompiledCode(script, &stored));
        // An engine in a borrowed interpreter kept its code itself and left the Script's record alone.
        compiled = engine->ownsCode ? nullptr : compiledCodeOf(stored);
    }
    RC_RELEASE(StringDestroy, engine->pythonSource);
    if (compiled == nullptr && !(engine->ownsCode && engine->code != nullptr)) {
        TarnString* source = nullptr;
        RC_TRY(ScriptQuerySource(script, &source));
        if (source != nullptr)
            RC_TRY(StringHoldCopy(&engine->pythonSource, source));
    }
    return entered(engine, [engine, compiled]() -> RC {
        if (compiled != nullptr) {
            Py_INCREF(compiled->code);
            Py_XSETREF(engine->code, compiled->code);
            engine->ownsCode = false;
        } else if (engine->pythonSource != nullptr) {
            Py_CLEAR(engine->code);
            engine->ownsCode = false;
        }
        return RC_SUCCESS;
    });
}

// Python 3.11 would crash on missing globals where Python 2 raised.
static bool requireGlobals(ScriptEngine* engine)
{
    if (engine->globals != nullptr)
        return true;
    PyErr_SetString(PyExc_SystemError, "PyEval_EvalCodeEx: NULL globals");
    return false;
}

RC PythonEngineExecute(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    const char* text = nullptr;
    if (engine->code == nullptr) {
        if (engine->pythonSource == nullptr)
            return RC_FAIL(RC_INVALID_CONTEXT);
        RC_TRY(StringQueryUTF8String(engine->pythonSource, &text));
    }
    return entered(engine, [engine, text]() -> RC {
        PyObject* result = nullptr;
        if (requireGlobals(engine)) {
            const StopWatchScope watch;
            if (engine->code != nullptr) {
                result = PyEval_EvalCode(engine->code, engine->globals, engine->globals);
            } else {
                PyCompilerFlags flags = _PyCompilerFlags_INIT;
                result = PyRun_StringFlags(text, Py_file_input, engine->globals, engine->globals, &flags);
            }
        }
        Py_XSETREF(engine->lastResult, result);
        if (result == nullptr) {
            takeError();
            return RC_FAIL(RC_EXECUTE_PYTHON);
        }
        return RC_SUCCESS;
    });
}

// ---- Calls and globals ----

static PyObject* textObject(const TarnString* name)
{
    const char* text = nullptr;
    uint32_t length = 0;
    if (StringQueryUTF8Bytes(name, &text, &length) != RC_SUCCESS)
        return nullptr;
    // A string holds whatever bytes it was given: bytes that are not UTF-8 become U+FFFD, as a failed call
    // would end the whole mapping.
    return PyUnicode_DecodeUTF8(text, length, "replace");
}

// The few names an engine is called with (hooks, globals) are made once: a call would otherwise make and
// hash three strings.
struct PythonNameCache {
    static constexpr size_t kSize = 16;
    struct Entry {
        std::string text;
        PyObject* name = nullptr;
    };
    Entry entries[kSize];
    size_t next = 0;
};

static void clearNames(ScriptEngine* engine)
{
    if (engine->names == nullptr)
        return;
    for (PythonNameCache::Entry& entry : engine->names->entries)
        Py_CLEAR(entry.name);
    delete engine->names;
    engine->names = nullptr;
}

// A new reference to the name as a Python string.
static PyObject* nameObject(ScriptEngine* engine, const TarnString* name)
{
    const char* text = nullptr;
    uint32_t length = 0;
    if (StringQueryUTF8Bytes(name, &text, &length) != RC_SUCCESS)
        return nullptr;
    if (engine->names == nullptr)
        engine->names = new (std::nothrow) PythonNameCache();
    if (engine->names == nullptr)
        return PyUnicode_FromStringAndSize(text, length);
    for (PythonNameCache::Entry& entry : engine->names->entries) {
        if (entry.name != nullptr && entry.text.size() == length &&
            memcmp(entry.text.data(), text, length) == 0) {
            Py_INCREF(entry.name);
            return entry.name;
        }
    }
    PyObject* made = PyUnicode_FromStringAndSize(text, length);
    if (made == nullptr)
        return nullptr;
    PythonNameCache::Entry& slot = engine->names->entries[engine->names->next];
    engine->names->next = (engine->names->next + 1) % PythonNameCache::kSize;
    slot.text.assign(text, length);
    Py_INCREF(made);
    Py_XSETREF(slot.name, made);
    return made;
}

// One argument as a new Python object; a failure leaves *object NULL.
static RC argumentObject(const ScriptArgument& argument, uint32_t position, PyObject** object)
{
    *object = nullptr;
    switch (argument.kind) {
    case SCRIPT_ARGUMENT_OBJECT: {
        const ScriptClassEntry* entry = reinterpret_cast<const ScriptClassEntry*>(argument.value);
        if (entry == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "No script class specified for parameter '%d'",
                         static_cast<int>(position));
            return RC_FAIL(RC_CLASS_NOT_SET);
        }
        const RC rc = PyCreateObject(object, entry->type, reinterpret_cast<void*>(argument.extra));
        if (rc != RC_SUCCESS)
            *object = nullptr;
        break;
    }
    case SCRIPT_ARGUMENT_FLOAT: {
        double number = 0;
        memcpy(&number, &argument.value, sizeof(number));
        *object = PyLong_FromDouble(number);
        break;
    }
    case SCRIPT_ARGUMENT_SIGNED:
        *object = PyLong_FromLongLong(static_cast<long long>(argument.value));
        break;
    case SCRIPT_ARGUMENT_UNSIGNED:
        *object = PyLong_FromUnsignedLongLong(argument.value);
        break;
    case SCRIPT_ARGUMENT_STRING: {
        const TarnString* string = reinterpret_cast<const TarnString*>(argument.value);
        if (string == nullptr) {
            Py_INCREF(Py_None);
            *object = Py_None;
        } else {
            *object = textObject(string);
        }
        break;
    }
    case SCRIPT_ARGUMENT_BOOLEAN:
        *object = PyBool_FromLong(argument.value != 0);
        break;
    case SCRIPT_ARGUMENT_BYTE_VIEW:
        // A file object over the view, positioned at the extra value (a byte offset).
        *object = PythonByteViewCreate(reinterpret_cast<ByteView*>(argument.value), argument.extra);
        break;
    default:
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (*object == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating Python object for method call");
        PyErr_Clear();
        return RC_FAIL(RC_CREATE_PYTHON_OBJECT);
    }
    return RC_SUCCESS;
}

// Calls `function` (NULL: the attribute `method` of the target, with its AttributeError when missing) with
// the arguments, all made before anything is called; the result becomes the engine's last one.
// The argument at `position` (from 0) as a new reference; a held function's last object of the same record
// is passed again, and a new one kept for the next call.
static RC keptArgumentObject(ScriptFunction* held, const ScriptArgument& argument, uint32_t position,
                             PyObject** object)
{
    const bool keepable = held != nullptr && argument.kind == SCRIPT_ARGUMENT_OBJECT && argument.extra != 0 &&
                          argument.value != 0;
    if (!keepable)
        return argumentObject(argument, position + 1, object);
    ScriptFunction::KeptObject& kept = held->kept[position];
    const void* type = reinterpret_cast<const ScriptClassEntry*>(argument.value)->type;
    void* record = reinterpret_cast<void*>(argument.extra);
    if (kept.python != nullptr && kept.type == type && kept.record == record) {
        Py_INCREF(kept.python);
        *object = kept.python;
        return RC_SUCCESS;
    }
    RC_TRY(argumentObject(argument, position + 1, object));
    Py_INCREF(*object);
    Py_XSETREF(kept.python, *object);
    kept.type = type;
    kept.record = record;
    return RC_SUCCESS;
}

static RC invoke(ScriptEngine* engine, PyObject* function, PyObject* target, PyObject* method,
                 const char* nameText, const ScriptArgumentList* arguments, ScriptFunction* held = nullptr)
{
    // Slot 0 is the target, as vectorcall of a method wants it.
    PyObject* objects[1 + PYTHON_MAX_ARGUMENTS] = {};
    const uint32_t count = arguments != nullptr ? arguments->entries.count : 0;
    objects[0] = target;
    RC rc = RC_SUCCESS;
    for (uint32_t i = 0; rc == RC_SUCCESS && i < count; ++i)
        rc = keptArgumentObject(held, arguments->entries.data[i], i, &objects[1 + i]);
    if (rc == RC_SUCCESS) {
        Py_XINCREF(function); // the call may take it out of the globals
        PyObject* result = nullptr;
        {
            const StopWatchScope watch;
            result = function != nullptr
                         ? PyObject_Vectorcall(function, objects + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr)
                         : PyObject_VectorcallMethod(method, objects,
                                                     (1 + count) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
        Py_XDECREF(function);
        if (result == nullptr) {
            const PythonError error = takeError();
            if (error.hasText)
                ScriptEngineLogError(engine, "Error calling Python method '%s': '%s'", nameText,
                                     error.text.c_str());
            else
                ScriptEngineLogError(engine, "Error calling Python method '%s'", nameText);
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error calling python method '%s' - '%s'",
                         nameText, error.text.c_str());
            rc = RC_FAIL(RC_CALL_PYTHON_METHOD);
        }
        Py_XSETREF(engine->lastResult, result);
    }
    for (uint32_t i = 1; i <= count; ++i)
        Py_XDECREF(objects[i]);
    PyErr_Clear();
    return rc;
}

static const char* textOrEmpty(const TarnString* name)
{
    const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
    return text != nullptr ? text : "";
}

static RC callMethod(ScriptEngine* engine, PyObject* target, const TarnString* name,
                     const ScriptArgumentList* arguments)
{
    const char* nameText = textOrEmpty(name);
    if (target == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error calling python method '%s' - '%s'", nameText,
                     "no globals");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    PyObject* method = nameObject(engine, name);
    if (method == nullptr) {
        PyErr_Clear();
        return RC_FAIL(RC_CREATE_PYTHON_OBJECT);
    }
    // A function of the globals is called straight from their dictionary; anything else (another target, a
    // missing name with its AttributeError) goes through the attribute lookup.
    PyObject* function = target == engine->globalsModule && engine->globals != nullptr
                             ? PyDict_GetItemWithError(engine->globals, method)
                             : nullptr;
    PyErr_Clear();
    const RC rc = invoke(engine, function, target, method, nameText, arguments);
    Py_DECREF(method);
    return rc;
}

// A call takes at most PYTHON_MAX_ARGUMENTS arguments.
static RC checkArgumentCount(const ScriptArgumentList* arguments)
{
    const uint32_t count = arguments != nullptr ? arguments->entries.count : 0;
    if (count > PYTHON_MAX_ARGUMENTS) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Too many arguments for Python method call: '%d'",
                     static_cast<int>(count));
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    return RC_SUCCESS;
}

RC PythonEngineCall(ScriptEngine* engine, void* target, const TarnString* name,
                    const ScriptArgumentList* arguments)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr);
    RC_TRY(checkArgumentCount(arguments));
    return entered(engine, [engine, target, name, arguments]() -> RC {
        PyObject* object = target != nullptr ? static_cast<PyObject*>(target) : engine->globalsModule;
        return callMethod(engine, object, name, arguments);
    });
}

RC PythonEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                             const ScriptArgumentList* arguments, bool* preferredCalled)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && preferred != nullptr &&
               fallback != nullptr && preferredCalled != nullptr);
    RC_TRY(checkArgumentCount(arguments));
    return entered(engine, [engine, preferred, fallback, arguments, preferredCalled]() -> RC {
        bool has = false;
        if (engine->globals != nullptr) {
            PyObject* key = nameObject(engine, preferred);
            has = key != nullptr && PyDict_GetItemWithError(engine->globals, key) != nullptr;
            Py_XDECREF(key);
            PyErr_Clear();
        }
        *preferredCalled = has;
        return callMethod(engine, engine->globalsModule, has ? preferred : fallback, arguments);
    });
}

RC PythonEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr && has != nullptr);
    *has = false;
    return entered(engine, [engine, name, has]() -> RC {
        if (engine->globals == nullptr)
            return RC_SUCCESS;
        PyObject* key = nameObject(engine, name);
        if (key == nullptr) {
            PyErr_Clear();
            return RC_FAIL(RC_CREATE_PYTHON_OBJECT);
        }
        *has = PyDict_GetItemWithError(engine->globals, key) != nullptr;
        Py_DECREF(key);
        PyErr_Clear();
        return RC_SUCCESS;
    });
}

RC PythonEngineDeleteMethod(ScriptEngine* engine, const TarnString* name)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr);
    return entered(engine, [engine, name]() -> RC {
        PyObject* key = nameObject(engine, name);
        const char* text = StringGetUTF8String(name);
        if (key == nullptr || engine->globals == nullptr || PyDict_DelItem(engine->globals, key) != 0) {
            if (engine->globals == nullptr)
                PyErr_SetString(PyExc_SystemError, "no globals");
            Py_XDECREF(key);
            reportError(engine, "Error deleting method in Python interpreter:", text != nullptr ? text : "");
            return RC_FAIL(RC_SET_PYTHON_VARIABLE);
        }
        Py_DECREF(key);
        return RC_SUCCESS;
    });
}

RC PythonEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr && function != nullptr);
    return entered(engine, [engine, name, function]() -> RC {
        Py_CLEAR(function->python);
        if (engine->globals == nullptr)
            return RC_SUCCESS;
        PyObject* key = nameObject(engine, name);
        if (key == nullptr) {
            PyErr_Clear();
            return RC_FAIL(RC_CREATE_PYTHON_OBJECT);
        }
        PyObject* found = PyDict_GetItemWithError(engine->globals, key);
        Py_DECREF(key);
        PyErr_Clear();
        Py_XINCREF(found);
        function->python = found;
        return RC_SUCCESS;
    });
}

RC PythonEngineCallHeld(ScriptEngine* engine, ScriptFunction* function, const TarnString* name,
                        const ScriptArgumentList* arguments)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && function != nullptr && name != nullptr);
    RC_TRY(checkArgumentCount(arguments));
    return entered(engine, [engine, function, name, arguments]() -> RC {
        if (function->python == nullptr || engine->globalsModule == nullptr)
            return callMethod(engine, engine->globalsModule, name, arguments);
        const RC rc = invoke(engine, function->python, engine->globalsModule, nullptr, textOrEmpty(name),
                             arguments, function);
        // The hook leaves the globals after its call, as a hook looked up by name does: the next script of
        // a shared engine must not find it.
        if (engine->globals != nullptr) {
            PyObject* key = nameObject(engine, name);
            if (key != nullptr && PyDict_GetItemWithError(engine->globals, key) == function->python &&
                PyDict_DelItem(engine->globals, key) != 0)
                reportError(engine, "Error deleting method in Python interpreter:", textOrEmpty(name));
            Py_XDECREF(key);
            PyErr_Clear();
        }
        return rc;
    });
}

void PythonEngineDropFunction(ScriptEngine* engine, ScriptFunction* function)
{
    if (engine == nullptr || engine->module == nullptr || function == nullptr)
        return;
    bool holds = function->python != nullptr;
    for (const ScriptFunction::KeptObject& kept : function->kept)
        holds = holds || kept.python != nullptr;
    if (!holds)
        return;
    entered(engine, [function]() -> RC {
        Py_CLEAR(function->python);
        for (ScriptFunction::KeptObject& kept : function->kept) {
            Py_CLEAR(kept.python);
            kept.type = nullptr;
            kept.record = nullptr;
        }
        return RC_SUCCESS;
    });
}

RC PythonEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr);
    return entered(engine, [engine, target, name, value]() -> RC {
        PyObject* object = target != nullptr ? static_cast<PyObject*>(target) : engine->globalsModule;
        PyObject* key = nameObject(engine, name);
        PyObject* number = PyLong_FromLongLong(value);
        const bool set = object != nullptr && key != nullptr && number != nullptr &&
                         PyObject_SetAttr(object, key, number) == 0;
        Py_XDECREF(key);
        Py_XDECREF(number);
        if (!set) {
            if (object == nullptr)
                PyErr_SetString(PyExc_SystemError, "no globals");
            const char* text = StringGetUTF8String(name);
            reportError(engine, "Error setting global long long value in Python interpreter:",
                        text != nullptr ? text : "");
            return RC_FAIL(RC_SET_PYTHON_VARIABLE);
        }
        return RC_SUCCESS;
    });
}

RC PythonEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                         const ScriptClassEntry* entry)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr);
    if (entry == nullptr)
        return RC_FAIL(RC_CLASS_NOT_SET);
    return entered(engine, [engine, name, record, entry]() -> RC {
        if (engine->globalsModule == nullptr)
            return RC_FAIL(RC_INVALID_CONTEXT);
        const RC rc = PySetObjectVariable(engine->globalsModule, entry->type, name, record);
        if (rc != RC_SUCCESS) {
            PyErr_Clear();
            return RC_FAIL(rc);
        }
        return RC_SUCCESS;
    });
}

// ---- Results ----

static RC addItem(ScriptEngine* engine, PyObject* item)
{
    if (item == Py_None)
        return RC_SUCCESS;
    Value* value = nullptr;
    if (PyUnicode_Check(item)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &length);
        if (text == nullptr) {
            PyErr_Clear();
            ScriptEngineLogError(engine, "Unhandled script return value");
            return RC_SUCCESS;
        }
        TarnString* string = nullptr;
        RC_TRY(ScriptEngineMakeString(engine, &string, text, static_cast<size_t>(length)));
        RC rc = ScriptEngineAddValue(engine, &value);
        if (rc == RC_SUCCESS)
            return ValueSetStringRef(value, string);
        StringDestroy(string);
        return RC_FAIL(rc);
    }
    // bool before int: True is an int too.
    if (PyBool_Check(item)) {
        RC_TRY(ScriptEngineAddValue(engine, &value));
        return ValueSetBoolean(value, item == Py_True);
    }
    if (PyFloat_Check(item)) {
        RC_TRY(ScriptEngineAddValue(engine, &value));
        return ValueSetNumberFloat(value, PyFloat_AsDouble(item));
    }
    if (PyLong_Check(item)) {
        const long long number = PyLong_AsLongLong(item);
        if (number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            ScriptEngineLogError(engine, "Unhandled script return value");
            return RC_SUCCESS;
        }
        RC_TRY(ScriptEngineAddValue(engine, &value));
        return ValueSetNumberSigned(value, number);
    }
    ScriptEngineLogError(engine, "Unhandled script return value");
    return RC_SUCCESS;
}

RC PythonEngineConvertResult(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    return entered(engine, [engine]() -> RC {
        PyObject* result = engine->lastResult;
        if (result == nullptr || result == Py_None)
            return RC_SUCCESS;
        if (PyTuple_Check(result) || PyList_Check(result)) {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(result); ++i)
                RC_TRY(addItem(engine, PySequence_Fast_GET_ITEM(result, i)));
            return RC_SUCCESS;
        }
        if (PyIter_Check(result) || PyRange_Check(result)) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Non-implemented Python script return type");
            return RC_SUCCESS;
        }
        return addItem(engine, result);
    });
}
