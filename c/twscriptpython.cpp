// Python script engines: the embedded interpreter, sub-interpreters of their own for runner and grammar
// engines, the locking that enters an engine from any thread and from inside other scripts, and the
// conversions between engine data and Python objects. This file enters and leaves engines, keeps the thread
// records, reports errors and stops scripts; c/twscriptpythonimpl.h names the others.
//
// Locking: the module mutex serialises the engines of the language and is always taken before the GIL. A
// thread takes the GIL only when it holds none, which a per-thread count of entered engines tells (the
// current thread state is process-wide, so Python cannot tell it: a thread inside another interpreter
// would wait for its own GIL). An engine with its own sub-interpreter swaps its thread state in on entry
// and swaps back to exactly the state it found on the way out.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/twscriptpythonimpl.h"

#include "Generated/bindings.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/testing.h"
#include "c/trace.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>

ENGINE_SOURCE("c/twscriptpython");

namespace {

// Key of the per-thread-state record in the thread state's dictionary, and the name of its capsule.
const char* const kThreadDataKey = "TarnThreadData";
// The key as an interned string of the main interpreter, made once: every entry of an engine looks it up.
PyObject* gThreadDataKey = nullptr;

} // namespace

// Python engines entered by this thread: while it is above 0 the thread holds the GIL.
static thread_local int32_t tEnteredEngines = 0;

int32_t PythonQueryEnteredEngines(void)
{
    return tEnteredEngines;
}

bool PythonThreadInEngines(void)
{
    return tEnteredEngines > 0;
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
void PythonReleaseDeferred(void)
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

// ---- Errors ----

// str() of an object as UTF-8; false when it has none.
bool PythonTextOf(PyObject* object, std::string* text)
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
PythonError PythonTakeError(void)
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
    error.hasText = PythonTextOf(value, &error.text);
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    return error;
}

// Prints the pending exception and logs "<message> '<detail>': '<text>'".
void PythonReportError(ScriptEngine* engine, const char* message, const char* detail)
{
    const PythonError error = PythonTakeError();
    if (!error.pending)
        ScriptEngineLogError(engine, "%s '%s'", message, detail);
    else
        ScriptEngineLogError(engine, "%s '%s': '%s'", message, detail,
                             error.hasText ? error.text.c_str() : "unknown reason");
}

// ---- Thread records ----

bool PythonThreadDataSetUp(void)
{
    gThreadDataKey = PyUnicode_InternFromString(kThreadDataKey);
    return gThreadDataKey != nullptr;
}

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
ThreadData* PythonCurrentThreadData(void)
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
RC PythonAttachThreadData(ScriptEngine* engine)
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

void PythonDetachThreadData(void)
{
    PyObject* dict = PyThreadState_GetDict();
    if (dict != nullptr && PyDict_DelItemString(dict, kThreadDataKey) != 0)
        PyErr_Clear();
}

// ---- Entering and leaving ----

// Gives back what the engine's first acquire took, in reverse order: its "this" name (kept unless the
// engine is going away), the previous thread state, the GIL, the module mutex.
RC PythonEngineLeave(ScriptEngine* engine, bool keepThisName)
{
    if (keepThisName) {
        PyObject* name = nullptr;
        PyQueryThisName(&name);
        Py_XINCREF(name);
        Py_XSETREF(engine->savedThisName, name);
    }
    const bool ownGil = engine->tookGil && engine->gilState == PYTHON_GIL_BY_OWN_THREAD;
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
bool PythonHoldsGilOutsideEngines(void)
{
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

int32_t PythonQueryInterpreterCount(void)
{
    if (!Py_IsInitialized())
        return 0;
    const bool take = tEnteredEngines == 0 && !PythonHoldsGilOutsideEngines();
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
    const bool gilHeld = tEnteredEngines == 0 && PythonHoldsGilOutsideEngines();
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
        engine->gilState = PYTHON_GIL_BY_OWN_THREAD;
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
    ThreadData* data = PythonCurrentThreadData();
    if (data == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No thread data found attached to thread");
        rc = RC_INCONSISTENT_STATE;
    } else {
        rc = data->engines.append(engine);
        engine->raisedThreadCount = rc == RC_SUCCESS;
    }
    if (rc != RC_SUCCESS) {
        PythonEngineLeave(engine, true);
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
        PythonReleaseDeferred();
    if (--engine->depth > 0)
        return RC_SUCCESS;
    FirstFailure failures;
    if (engine->raisedThreadCount) {
        engine->raisedThreadCount = false;
        ThreadData* data = PythonCurrentThreadData();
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
    failures.keep(PythonEngineLeave(engine, true));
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
StopWatchScope::StopWatchScope() : scope_(ScriptStopScopeCurrent())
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

StopWatchScope::~StopWatchScope()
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
    if (tEnteredEngines > 0 || PythonHoldsGilOutsideEngines()) {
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
