// Python script engines: the channels scripts write to, starting the embedded interpreter once, and making
// and ending an engine's globals and sub-interpreter (see c/twscriptpython.cpp for the locking).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/twscriptpythonimpl.h"

#include "Generated/bindings.h"
#include "c/env.h"
#include "c/error.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/trace.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

ENGINE_SOURCE("c/twscriptpythonsetup");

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

// Modules of the main interpreter that every sub-interpreter shares: running the module text again would
// register the classes a second time in SWIG's process-wide type data, which dangles once that
// interpreter ends, and SWIG finds its type table through the runtime module.
const char* const kSharedModuleNames[] = {"tarnwick", "_tarnwick", "swig_runtime_data4"};
constexpr size_t kSharedModuleCount = sizeof(kSharedModuleNames) / sizeof(kSharedModuleNames[0]);
PyObject* gSharedModules[kSharedModuleCount];
// The names each shared module had once set up: any other name a script adds (a place to keep something
// across runs, it might seem) goes when an interpreter ends, with what it names.
PyObject* gSharedNames[kSharedModuleCount];

} // namespace

// Tests make the next sub-interpreter fail to start.
static std::atomic<bool> gFailNextInterpreter{false};

void PythonFailNextInterpreter(void)
{
    gFailNextInterpreter = true;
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
    ThreadData* data = PythonCurrentThreadData();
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
    ThreadData* data = PythonCurrentThreadData();
    return data != nullptr && data->engines.count > 0 ? data->engines[0] : nullptr;
}

RC PythonEngineWriteDebug(const char* text)
{
    ThreadData* data = PythonCurrentThreadData();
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
    PyObject* code = PythonThreadDataSetUp()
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
        PythonTextOf(value, &text);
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
        PythonReportError(engine, "Error merging:", "global dict");
        return RC_FAIL(RC_ADD_PYTHON_OBJECT);
    }
    return RC_SUCCESS;
}

static RC useGlobalsModule(ScriptEngine* engine, PyObject* globalsModule)
{
    if (globalsModule == nullptr) {
        PythonReportError(engine, "Error creating module", "__local__");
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
            PythonReportError(engine, "Error adding module", kSharedModuleNames[i]);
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
        PythonReportError(engine, "Error setting up", "sys");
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
    const RC rc = PythonAttachThreadData(engine);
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
    ThreadData* data = PythonCurrentThreadData();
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
    return PythonEntered(engine, [engine] { return setUpEngine(engine); });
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
        PythonReleaseDeferred();
    Py_CLEAR(engine->lastResult);
    PythonClearNames(engine);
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
        return PythonEngineLeave(engine, false);
    PythonDetachThreadData();
    // The script threads end first, while this thread still waits for the lock as one of their interpreter:
    // waiting through PyGILState below (the main interpreter), it never got it back from one spinning here.
    const bool running = runsFrames(engine->ownThread);
    if (!running)
        endScriptThreads(engine->ownThread);
    if (engine->tookGil && engine->gilState == PYTHON_GIL_BY_OWN_THREAD) {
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
    return PythonEngineLeave(engine, false);
}
