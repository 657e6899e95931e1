// Python script engines: compiling and running scripts, calling their functions, setting their globals and
// converting what they return (see c/twscriptpython.cpp for the locking).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "c/twscriptpythonimpl.h"

#include "Generated/bindings.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/mem.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"

#include <string.h>

#include <new>
#include <string>

// Turns a Script's source into Python code, runs it and calls into it for one engine, then
// converts what came back into the engine's values. Loading picks or compiles the code that
// executing later evaluates in the engine's globals, so a load has to come before an execute. Runs
// and calls leave their result in the engine's lastResult, replaced each time, and conversion
// reads it from there. Python objects are touched inside PythonEntered, which holds the locks and
// thread state; failures are reported there, and the host gets a return code.
ENGINE_SOURCE("c/twscriptpythonrun");

namespace {

// The name compiled code carries in tracebacks. PyRun_StringFlags uses the same one, so a script
// run from its text reports itself no differently.
const char* const kFileName = "<string>";
constexpr uint32_t kCompiledCodeTag = RecordTag("PYCC");

} // namespace

// ---- Code ----

// Takes the module mutex from any thread: one that holds the GIL outside the engines (a script's own
// thread) gives it up while it waits, or the mutex's holder could never take it.
static RC lockModule(HSCRIPTENGINE_MODULE module)
{
    // A thread inside an engine keeps the GIL while it locks; only a script's own thread takes the
    // longer way below.
    if (PythonThreadInEngines() || !PythonHoldsGilOutsideEngines())
        return MutexLock(&module->mutex);
    PyThreadState* saved = PyEval_SaveThread();
    const RC rc = MutexLock(&module->mutex);
    // The GIL comes back even when the lock failed, as the caller goes on as a Python thread.
    // Taking it after the mutex keeps the order in which an engine is entered: mutex first, GIL
    // second.
    PyEval_RestoreThread(saved);
    return rc;
}

// Release callback of the record kept in a Script; it may run on any thread, before or after the
// engine is gone. The module mutex is held from reading the engine's pointer until the code is
// dropped, because an engine that goes away clears both fields under that mutex. With the engine
// gone there is no code left to drop, and just the record is freed.
static RC compiledCodeRelease(void* record)
{
    CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(record);
    if (compiled == nullptr)
        return RC_SUCCESS;
    RC_TRY(lockModule(compiled->module));
    FirstFailure failures;
    ScriptEngine* engine = compiled->engine;
    if (engine != nullptr) {
        GrowArray<void*>& codes = engine->compiledCodes;
        // Taken off the engine's list before the memory goes, or the list would keep a dangling
        // pointer. A record whose append failed is simply not found.
        for (uint32_t i = 0; i < codes.count; ++i)
            if (codes[i] == compiled) {
                codes.removeAt(i);
                break;
            }
        failures.keep(PythonEntered(engine, [compiled]() -> RC {
            Py_CLEAR(compiled->code);
            return RC_SUCCESS;
        }));
    }
    // The record names the mutex to unlock, so it can be freed only after this.
    failures.keep(MutexUnlock(&compiled->module->mutex));
    MemFree(compiled);
    return failures.result();
}

// The release of a record the compile still holds, as a scoped owner wants it.
static RC releaseCompiledCode(CompiledPythonCode* compiled)
{
    return compiledCodeRelease(compiled);
}

// Gives the stored record only when its tag says it was made here; NULL for an empty slot or a
// record of another kind, which callers treat as "not compiled".
static CompiledPythonCode* compiledCodeOf(void* stored)
{
    CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(stored);
    return compiled != nullptr && compiled->tag == kCompiledCodeTag ? compiled : nullptr;
}

// Compiles the script's source and leaves the code in one of two places: an engine with its own
// interpreter wraps it in a record owned by the Script, one in a borrowed interpreter puts it in
// engine->code. A script without source compiles as an empty one. Every step that touches the
// Python object enters the engine again, as the GIL is not held in between.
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
    RC_TRY(PythonEntered(engine, [engine, text, &code]() -> RC {
        PyCompilerFlags flags = _PyCompilerFlags_INIT;
        // Py_file_input compiles the text as a whole module, so running it yields None rather than
        // a value. The -1 takes the interpreter's own optimization level.
        code = Py_CompileStringExFlags(text, kFileName, Py_file_input, &flags, -1);
        if (code == nullptr) {
            // Asked while the exception is still pending. Subclasses such as IndentationError
            // match too; what remains is, for instance, a MemoryError.
            const bool syntax = PyErr_ExceptionMatches(PyExc_SyntaxError);
            PythonReportError(
                engine, syntax ? "Error parsing Python script" : "Error compiling Python script", kFileName);
            return RC_FAIL(RC_COMPILE_PYTHON);
        }
        if (engine->ownThread == nullptr) {
            // An engine in a borrowed interpreter keeps its code itself: stored in the Script, the code
            // would keep the engine alive past the interpreter it borrows.
            Py_XSETREF(engine->code, code);
            engine->ownsCode = true;
            // The reference now belongs to the engine; the NULL tells the code after the entry
            // that no record is to be made.
            code = nullptr;
        }
        return RC_SUCCESS;
    }));
    if (code == nullptr)
        return RC_SUCCESS;
    CompiledPythonCode* compiled = static_cast<CompiledPythonCode*>(MemAllocZero(sizeof(CompiledPythonCode)));
    if (compiled == nullptr) {
        // Dropping the code needs the GIL, which was given back when the entry above ended.
        PythonEntered(engine, [&code]() -> RC {
            Py_CLEAR(code);
            return RC_SUCCESS;
        });
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    compiled->tag = kCompiledCodeTag;
    compiled->module = engine->module;
    compiled->code = code;
    compiled->engine = engine;
    // Until the Script takes the record, each early return below releases it through
    // compiledCodeRelease, which also takes it off the engine's list again.
    ScopedRef<CompiledPythonCode, releaseCompiledCode> held(compiled);
    // Appended inside an entry because the list is read and changed under the module mutex. The
    // list must know the record before the Script does, so that an engine going away can reach it.
    RC_TRY(
        PythonEntered(engine, [engine, compiled]() -> RC { return engine->compiledCodes.append(compiled); }));
    RC_TRY(ScriptSetCompiledCode(script, compiled, compiledCodeRelease));
    held.release();
    return RC_SUCCESS;
}

// Makes engine->code the code of this script, or keeps a copy of the source when there is no code
// to use. The Script's record is reused only if this same engine compiled it; otherwise the script
// is compiled first. An engine in a borrowed interpreter makes no record, so it compiles on each
// load.
RC PythonEngineLoad(ScriptEngine* engine, Script* script)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && script != nullptr);
    void* stored = nullptr;
    RC_TRY(ScriptQueryCompiledCode(script, &stored));
    CompiledPythonCode* compiled = compiledCodeOf(stored);
    // Code of another engine (or of one gone) came from another interpreter: this engine compiles its own.
    bool mine = false;
    RC_TRY(PythonEntered(engine, [engine, compiled, &mine]() -> RC {
        // Read inside an entry, as an engine that goes away clears both fields of its records
        // under the module mutex. A record left by such an engine has a NULL engine and fails the
        // test.
        mine = compiled != nullptr && compiled->engine == engine && compiled->code != nullptr;
        return RC_SUCCESS;
    }));
    if (!mine) {
        RC_TRY(PythonEngineCompile(engine, script));
        // Compiling may have replaced the Script's record, so the pointer fetched before must not
        // be used any more.
        RC_TRY(ScriptQueryCompiledCode(script, &stored));
        // An engine in a borrowed interpreter kept its code itself and left the Script's record alone.
        compiled = engine->ownsCode ? nullptr : compiledCodeOf(stored);
    }
    // The source of the script loaded before goes first; if it stayed, the last step could take it
    // for this script's.
    RC_RELEASE(StringDestroy, engine->pythonSource);
    if (compiled == nullptr && !(engine->ownsCode && engine->code != nullptr)) {
        TarnString* source = nullptr;
        RC_TRY(ScriptQuerySource(script, &source));
        if (source != nullptr)
            RC_TRY(StringHoldCopy(&engine->pythonSource, source));
    }
    return PythonEntered(engine, [engine, compiled]() -> RC {
        // Three outcomes: a record gives the engine its own reference to the code, so the Script
        // may drop the record later; a kept source clears the code, which makes executing run the
        // text; with neither, compiling has already put the code into the engine and it stays as
        // it is.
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

// Runs the loaded code, or the kept source text when there is no code; with neither, nothing was
// loaded and the call fails before entering the engine.
RC PythonEngineExecute(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    const char* text = nullptr;
    if (engine->code == nullptr) {
        if (engine->pythonSource == nullptr)
            return RC_FAIL(RC_INVALID_CONTEXT);
        RC_TRY(StringQueryUTF8String(engine->pythonSource, &text));
    }
    return PythonEntered(engine, [engine, text]() -> RC {
        PyObject* result = nullptr;
        if (requireGlobals(engine)) {
            // Lives until the end of this block, so the watch covers the script's run but not the
            // replacing of the last result below.
            const StopWatchScope watch;
            if (engine->code != nullptr) {
                // Globals serve as locals too, so what the script defines at top level becomes a
                // global that later calls can find by name.
                result = PyEval_EvalCode(engine->code, engine->globals, engine->globals);
            } else {
                PyCompilerFlags flags = _PyCompilerFlags_INIT;
                result = PyRun_StringFlags(text, Py_file_input, engine->globals, engine->globals, &flags);
            }
        }
        // Also stores the NULL of a failed run: the result of an earlier run is dropped and cannot
        // be converted as if it were this one's.
        Py_XSETREF(engine->lastResult, result);
        if (result == nullptr) {
            // Prints and clears the exception, so none is pending when the engine is left. The
            // returned text is not needed here; the return code tells the host.
            PythonTakeError();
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
    // Sixteen slots filled in turn and searched from first to last. After slot 15, next becomes
    // (15 + 1) % 16 = 0, so a seventeenth name replaces the first; a hit does not move next, so
    // the oldest entry goes even if it is used often.
    static constexpr size_t kSize = 16;
    struct Entry {
        std::string text;
        PyObject* name = nullptr;
    };
    Entry entries[kSize];
    size_t next = 0;
};

void PythonClearNames(ScriptEngine* engine)
{
    if (engine->names == nullptr)
        return;
    // The entries hold plain pointers, so deleting the cache alone would leak the references. The
    // pointer is reset afterwards, and a later nameObject starts a new cache.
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
    // Without memory for the cache the name is still made, just not kept.
    if (engine->names == nullptr)
        return PyUnicode_FromStringAndSize(text, length);
    for (PythonNameCache::Entry& entry : engine->names->entries) {
        // The check for NULL matters for an empty name: an unused slot has empty text as well and
        // would match it.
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
    // Two references exist from here on: the caller's from the creation, and this one for the
    // slot. The one held by the name being replaced goes with the next step.
    Py_INCREF(made);
    Py_XSETREF(slot.name, made);
    return made;
}

// One argument as a new Python object; a failure leaves *object NULL.
static RC argumentObject(const ScriptArgument& argument, uint32_t position, PyObject** object)
{
    *object = nullptr;
    // The value is a 64-bit slot whose meaning depends on the kind: a pointer, an integer or the
    // bits of a double. Most cases only set the object and leave the check for NULL to the common
    // end below.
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
        // The slot holds the double's bit pattern, so it is copied byte for byte; a cast would
        // convert the integer instead.
        memcpy(&number, &argument.value, sizeof(number));
        *object = PyLong_FromDouble(number);
        break;
    }
    case SCRIPT_ARGUMENT_SIGNED:
        *object = PyLong_FromLongLong(static_cast<long long>(argument.value));
        break;
    // Kept apart from the signed case so that large values stay positive: all 64 bits set gives
    // 18446744073709551615 here and -1 there.
    case SCRIPT_ARGUMENT_UNSIGNED:
        *object = PyLong_FromUnsignedLongLong(argument.value);
        break;
    case SCRIPT_ARGUMENT_STRING: {
        const TarnString* string = reinterpret_cast<const TarnString*>(argument.value);
        // A missing string is passed as None, not as an empty string and not as an error.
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
        // The trace and the return code carry the failure; a pending exception would otherwise
        // disturb the next Python call.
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
    // Only an object argument with both a class and a record can be kept. A missing class goes to
    // argumentObject, which reports it.
    const bool keepable = held != nullptr && argument.kind == SCRIPT_ARGUMENT_OBJECT && argument.extra != 0 &&
                          argument.value != 0;
    // Positions count from 0 here and from 1 in argumentObject's message, hence the + 1.
    if (!keepable)
        return argumentObject(argument, position + 1, object);
    ScriptFunction::KeptObject& kept = held->kept[position];
    const void* type = reinterpret_cast<const ScriptClassEntry*>(argument.value)->type;
    void* record = reinterpret_cast<void*>(argument.extra);
    // Type and record must both match, by address: the same record passed under another class
    // needs another Python object.
    if (kept.python != nullptr && kept.type == type && kept.record == record) {
        Py_INCREF(kept.python);
        *object = kept.python;
        return RC_SUCCESS;
    }
    RC_TRY(argumentObject(argument, position + 1, object));
    // The reference made by argumentObject goes to the caller, this one stays with the held
    // function until another record replaces it or PythonEngineDropFunction clears it.
    Py_INCREF(*object);
    Py_XSETREF(kept.python, *object);
    kept.type = type;
    kept.record = record;
    return RC_SUCCESS;
}

namespace {

// The objects of one call, slot 0 the target as vectorcall of a method wants it: the arguments made for it
// go, with any error left pending, when the call is over, made in full or not. The GIL is held.
struct CallObjects {
    // Slot 0 is borrowed and is not released by the destructor. The array has no room beyond
    // PYTHON_MAX_ARGUMENTS, so checkArgumentCount has to run before a call gets here.
    PyObject* objects[1 + PYTHON_MAX_ARGUMENTS] = {};
    uint32_t count = 0;

    CallObjects() = default;
    CallObjects(const CallObjects&) = delete;
    CallObjects& operator=(const CallObjects&) = delete;
    ~CallObjects()
    {
        // The count is set before the arguments are made, so slots may still be NULL: if the third
        // of five fails, slots 1 and 2 are released and 3 to 5 are skipped.
        for (uint32_t i = 1; i <= count; ++i)
            Py_XDECREF(objects[i]);
        PyErr_Clear();
    }
};

} // namespace

// Makes the arguments, runs the call under a stop watch and stores the result as the engine's last
// one. With a function given, the method name is not used and may be NULL; without one, the method
// is looked up on the target. A held function lets its object arguments be reused between calls.
static RC invoke(ScriptEngine* engine, PyObject* function, PyObject* target, PyObject* method,
                 const char* nameText, const ScriptArgumentList* arguments, ScriptFunction* held = nullptr)
{
    CallObjects call;
    call.objects[0] = target;
    call.count = arguments != nullptr ? arguments->entries.count : 0;
    for (uint32_t i = 0; i < call.count; ++i)
        RC_TRY(keptArgumentObject(held, arguments->entries.data[i], i, &call.objects[1 + i]));
    Py_XINCREF(function); // the call may take it out of the globals
    PyObject* result = nullptr;
    {
        const StopWatchScope watch;
        // The offset flag lets Python overwrite the slot before the arguments for a moment, which
        // is why they start at slot 1. For two arguments the function path passes a count of 2,
        // while the method path starts at the target and passes 3.
        result = function != nullptr
                     ? PyObject_Vectorcall(function, call.objects + 1,
                                           call.count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                     : PyObject_VectorcallMethod(method, call.objects,
                                                 (1 + call.count) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }
    Py_XDECREF(function);
    RC rc = RC_SUCCESS;
    if (result == nullptr) {
        // Taken before anything else is called, as this clears the exception; its text then goes
        // to both the engine's log and the trace.
        const PythonError error = PythonTakeError();
        if (error.hasText)
            ScriptEngineLogError(engine, "Error calling Python method '%s': '%s'", nameText,
                                 error.text.c_str());
        else
            ScriptEngineLogError(engine, "Error calling Python method '%s'", nameText);
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error calling python method '%s' - '%s'", nameText,
                     error.text.c_str());
        rc = RC_FAIL(RC_CALL_PYTHON_METHOD);
    }
    // Hands the result's reference to the engine. After a failed call this stores NULL, so an
    // older result is not converted by mistake.
    Py_XSETREF(engine->lastResult, result);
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
    // A failed lookup counts as a missing name: the call then goes through the attribute lookup,
    // which raises the error that gets reported.
    PyErr_Clear();
    const RC rc = invoke(engine, function, target, method, nameText, arguments);
    Py_DECREF(method);
    return rc;
}

// A call takes at most PYTHON_MAX_ARGUMENTS arguments.
static RC checkArgumentCount(const ScriptArgumentList* arguments)
{
    // Checked before entering the engine, since CallObjects has a fixed number of slots.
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
    return PythonEntered(engine, [engine, target, name, arguments]() -> RC {
        // No target means the engine's own globals; callMethod reports the case where these are
        // missing too.
        PyObject* object = target != nullptr ? static_cast<PyObject*>(target) : engine->globalsModule;
        return callMethod(engine, object, name, arguments);
    });
}

// Calls the preferred name if the globals hold it and the fallback otherwise. Lookup and call
// share one entry, so no other host thread can change the globals in between. The choice is stored
// before the call and therefore stands even when the call fails.
RC PythonEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                             const ScriptArgumentList* arguments, bool* preferredCalled)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && preferred != nullptr &&
               fallback != nullptr && preferredCalled != nullptr);
    RC_TRY(checkArgumentCount(arguments));
    return PythonEntered(engine, [engine, preferred, fallback, arguments, preferredCalled]() -> RC {
        bool has = false;
        if (engine->globals != nullptr) {
            PyObject* key = nameObject(engine, preferred);
            // Only the presence of the name counts: a global that is not callable is still chosen,
            // and the call then fails without trying the fallback.
            has = key != nullptr && PyDict_GetItemWithError(engine->globals, key) != nullptr;
            Py_XDECREF(key);
            PyErr_Clear();
        }
        *preferredCalled = has;
        return callMethod(engine, engine->globalsModule, has ? preferred : fallback, arguments);
    });
}

// The global `name` of an engine with globals, borrowed; NULL when there is none.
static RC lookUpGlobal(ScriptEngine* engine, const TarnString* name, PyObject** found)
{
    // The engine's globals must not be NULL here; the callers test that first. The object found
    // belongs to the dictionary, so a caller that keeps it has to take its own reference.
    PyObject* key = nameObject(engine, name);
    if (key == nullptr) {
        PyErr_Clear();
        return RC_FAIL(RC_CREATE_PYTHON_OBJECT);
    }
    *found = PyDict_GetItemWithError(engine->globals, key);
    Py_DECREF(key);
    PyErr_Clear();
    return RC_SUCCESS;
}

RC PythonEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr && has != nullptr);
    *has = false;
    // Answers true for any global of that name, callable or not. An engine without globals answers
    // false and succeeds.
    return PythonEntered(engine, [engine, name, has]() -> RC {
        if (engine->globals == nullptr)
            return RC_SUCCESS;
        PyObject* found = nullptr;
        RC_TRY(lookUpGlobal(engine, name, &found));
        *has = found != nullptr;
        return RC_SUCCESS;
    });
}

RC PythonEngineDeleteMethod(ScriptEngine* engine, const TarnString* name)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr);
    return PythonEntered(engine, [engine, name]() -> RC {
        PyObject* key = nameObject(engine, name);
        const char* text = StringGetUTF8String(name);
        // Deleting a name that is not there is an error: the KeyError is reported and the call
        // fails.
        if (key == nullptr || engine->globals == nullptr || PyDict_DelItem(engine->globals, key) != 0) {
            if (engine->globals == nullptr)
                PyErr_SetString(PyExc_SystemError, "no globals");
            Py_XDECREF(key);
            PythonReportError(engine,
                              "Error deleting method in Python interpreter:", text != nullptr ? text : "");
            return RC_FAIL(RC_SET_PYTHON_VARIABLE);
        }
        Py_DECREF(key);
        return RC_SUCCESS;
    });
}

RC PythonEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr && name != nullptr && function != nullptr);
    return PythonEntered(engine, [engine, name, function]() -> RC {
        // The function held before goes first, so after a failure or a missing name nothing is
        // held, and PythonEngineCallHeld looks the name up at call time.
        Py_CLEAR(function->python);
        if (engine->globals == nullptr)
            return RC_SUCCESS;
        PyObject* found = nullptr;
        RC_TRY(lookUpGlobal(engine, name, &found));
        // A reference of its own keeps the function callable after its name is deleted from the
        // globals or bound to something else.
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
    return PythonEntered(engine, [engine, function, name, arguments]() -> RC {
        // With nothing held the call goes by name, so a missing function is reported with its
        // AttributeError like any other call.
        if (function->python == nullptr || engine->globalsModule == nullptr)
            return callMethod(engine, engine->globalsModule, name, arguments);
        const RC rc = invoke(engine, function->python, engine->globalsModule, nullptr, textOrEmpty(name),
                             arguments, function);
        // The hook leaves the globals after its call, as a hook looked up by name does: the next script of
        // a shared engine must not find it.
        if (engine->globals != nullptr) {
            PyObject* key = nameObject(engine, name);
            // Deleted only while the name still stands for the held function; if the script bound
            // it to something else during the call, that stays. The held reference is untouched,
            // so the next held call works without the name. A failure here is reported but leaves
            // the call's own return code.
            if (key != nullptr && PyDict_GetItemWithError(engine->globals, key) == function->python &&
                PyDict_DelItem(engine->globals, key) != 0)
                PythonReportError(engine, "Error deleting method in Python interpreter:", textOrEmpty(name));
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
    // Looks at bare pointers only, so a function that holds nothing is dropped without entering
    // the engine.
    bool holds = function->python != nullptr;
    for (const ScriptFunction::KeptObject& kept : function->kept)
        holds = holds || kept.python != nullptr;
    if (!holds)
        return;
    PythonEntered(engine, [function]() -> RC {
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
    return PythonEntered(engine, [engine, target, name, value]() -> RC {
        PyObject* object = target != nullptr ? static_cast<PyObject*>(target) : engine->globalsModule;
        PyObject* key = nameObject(engine, name);
        PyObject* number = PyLong_FromLongLong(value);
        // The chain stops at the first thing missing, and one failure path serves them all.
        // Setting the attribute takes its own references, so both temporaries are released either
        // way.
        const bool set = object != nullptr && key != nullptr && number != nullptr &&
                         PyObject_SetAttr(object, key, number) == 0;
        Py_XDECREF(key);
        Py_XDECREF(number);
        if (!set) {
            if (object == nullptr)
                PyErr_SetString(PyExc_SystemError, "no globals");
            const char* text = StringGetUTF8String(name);
            PythonReportError(engine, "Error setting global long long value in Python interpreter:",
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
    return PythonEntered(engine, [engine, name, record, entry]() -> RC {
        if (engine->globalsModule == nullptr)
            return RC_FAIL(RC_INVALID_CONTEXT);
        const RC rc = PySetObjectVariable(engine->globalsModule, entry->type, name, record);
        if (rc != RC_SUCCESS) {
            // The return code alone tells the host; the exception must not stay pending after the
            // entry.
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
        // Holds the string until the value exists; if adding the value fails, the string is
        // released and not leaked.
        StringHolder held(string);
        RC_TRY(ScriptEngineAddValue(engine, &value));
        return ValueSetStringRef(value, held.release());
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
        // -1 is also a valid number, so only a pending exception marks the failure. 2**63 does not
        // fit into 64 signed bits and is skipped with a log line.
        if (number == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            ScriptEngineLogError(engine, "Unhandled script return value");
            return RC_SUCCESS;
        }
        RC_TRY(ScriptEngineAddValue(engine, &value));
        return ValueSetNumberSigned(value, number);
    }
    // Nested containers end here too: [(1, 2), 3] gives one log line and the single value 3.
    ScriptEngineLogError(engine, "Unhandled script return value");
    return RC_SUCCESS;
}

// Converts the last result without clearing it. A tuple or list gives one value per item, in order
// and one level deep; anything else gives at most one value. If an item fails, the values added
// before it stay.
RC PythonEngineConvertResult(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr && engine->module != nullptr);
    return PythonEntered(engine, [engine]() -> RC {
        PyObject* result = engine->lastResult;
        if (result == nullptr || result == Py_None)
            return RC_SUCCESS;
        if (PyTuple_Check(result) || PyList_Check(result)) {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(result); ++i)
                RC_TRY(addItem(engine, PySequence_Fast_GET_ITEM(result, i)));
            return RC_SUCCESS;
        }
        // Iterators, generators among them, and ranges are traced and give no values, yet the
        // conversion succeeds; a script has to return list(...) to pass their items on.
        if (PyIter_Check(result) || PyRange_Check(result)) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Non-implemented Python script return type");
            return RC_SUCCESS;
        }
        return addItem(engine, result);
    });
}
