// Private to the engine: not installed, not for host programs.
// What the Python engine's files share besides c/twscriptimpl.h:
//   c/twscriptpython.cpp       entering and leaving an engine, thread records, errors, stopping scripts
//   c/twscriptpythonsetup.cpp  output channels, starting Python, making and ending an engine's interpreter
//   c/twscriptpythonrun.cpp    compiling and running code, calls and globals, converting results
// Every function here wants the GIL held unless it says otherwise.
#ifndef PLENWOOD_TWSCRIPTPYTHONIMPL_H
#define PLENWOOD_TWSCRIPTPYTHONIMPL_H

#include "c/error.h"
#include "c/twscriptimpl.h"

#include <stdint.h>

#include <string>

// gilState of an entry that took the GIL with the engine's own thread state, not through PyGILState.
constexpr int PYTHON_GIL_BY_OWN_THREAD = -1;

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

// A pending exception as the reports need it.
struct PythonError {
    bool pending = false;
    bool hasText = false;
    std::string text;
};

// ---- Entering and leaving (c/twscriptpython.cpp) ----

// Whether this thread is inside a Python engine (and so holds the GIL); no GIL needed.
bool PythonThreadInEngines(void);
// True when this thread holds the GIL without being inside an engine: a Python thread that a script
// started, calling back into the engine. No GIL needed.
bool PythonHoldsGilOutsideEngines(void);
// Gives back what the engine's first acquire took, in reverse order: its "this" name (kept unless the
// engine is going away), the previous thread state, the GIL, the module mutex.
RC PythonEngineLeave(ScriptEngine* engine, bool keepThisName);
// Releases what threads of scripts let go of (inside an engine); releases that let go of more run them too.
void PythonReleaseDeferred(void);

// Runs an operation between acquire and release; the first failure is returned.
template <typename Operation> RC PythonEntered(ScriptEngine* engine, Operation operation)
{
    const RC acquired = PythonEngineAcquire(engine);
    if (acquired != RC_SUCCESS)
        return ErrorReport("c/twscriptpythonimpl", __LINE__, acquired);
    FirstFailure failures;
    failures.keep(operation());
    failures.keep(PythonEngineRelease(engine));
    return failures.result();
}

// ---- Thread records (c/twscriptpython.cpp) ----

// Interns the key of the thread records in the main interpreter, once as Python starts; false on failure.
bool PythonThreadDataSetUp(void);
// The record of the current thread state, NULL when it has none. Only a thread inside an engine (or in a
// script's own Python thread) may look: others do not hold the GIL.
ThreadData* PythonCurrentThreadData(void);
// Attaches a new record holding the engine to the current thread state.
RC PythonAttachThreadData(ScriptEngine* engine);
void PythonDetachThreadData(void);

// ---- Errors (c/twscriptpython.cpp) ----

// str() of an object as UTF-8; false when it has none.
bool PythonTextOf(PyObject* object, std::string* text);
// Takes the pending exception, prints it to sys.stderr (the engine's stderr channel in its own
// interpreter) and clears it. Never PyErr_Print: it ends the process on SystemExit.
PythonError PythonTakeError(void);
// Prints the pending exception and logs "<message> '<detail>': '<text>'".
void PythonReportError(ScriptEngine* engine, const char* message, const char* detail);

// ---- Stopping (c/twscriptpython.cpp) ----

// Watches the Python run of this scope (GIL held) when the thread runs under a stop scope.
class StopWatchScope {
public:
    StopWatchScope();
    ~StopWatchScope();
    StopWatchScope(const StopWatchScope&) = delete;
    StopWatchScope& operator=(const StopWatchScope&) = delete;

private:
    const ScriptStopScope* scope_;
    PyThreadState* state_ = nullptr;
    uint64_t serial_ = 0;
};

// ---- Calls and globals (c/twscriptpythonrun.cpp) ----

// Lets go of the names the engine was called with. The engine is entered.
void PythonClearNames(ScriptEngine* engine);

#endif
