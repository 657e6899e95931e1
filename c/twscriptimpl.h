// Private to the engine: not installed, not for host programs.
// The script engine record and the operations each language implements, shared by c/twscript.cpp (what
// all languages have in common), c/twscriptlua.cpp and c/twscriptpython.cpp. Not for other callers.
#ifndef PLENWOOD_TWSCRIPTIMPL_H
#define PLENWOOD_TWSCRIPTIMPL_H

#include "c/array.h"
#include "c/lock.h"
#include "c/log.h"
#include "c/record.h"
#include "c/twscript.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct lua_State;
typedef struct _object PyObject;
typedef struct _ts PyThreadState;
typedef struct _ByteView ByteView;
typedef struct _SortedCollection SortedCollection;
typedef struct _StructureMapper StructureMapper;
struct LuaChunkCache;
struct PythonNameCache;

enum : uint32_t {
    SCRIPT_OUTPUT_STDOUT = 0,
    SCRIPT_OUTPUT_STDERR = 1,
    SCRIPT_OUTPUT_DEBUG = 2,
    SCRIPT_OUTPUT_CHANNELS = 3,
};

// A channel is written out once it holds this much, line feed or not.
constexpr size_t SCRIPT_OUTPUT_FLUSH_SIZE = 64 * 1024;
// Memory one Lua state may take.
constexpr size_t LUA_MEMORY_LIMIT = 256u * 1024 * 1024;
// Memory the interpreter of one Python engine may take.
constexpr int64_t PYTHON_MEMORY_LIMIT = 256ll * 1024 * 1024;
// Most arguments a Python call takes.
constexpr uint32_t PYTHON_MAX_ARGUMENTS = 8;

// Module mode in which Python engines never get an interpreter of their own.
constexpr int32_t SCRIPT_MODULE_MODE_SHARED = 2;

struct _ScriptEngineModule {
    SCRIPT_LANGUAGE language;
    Mutex mutex; // serialises the engines of the language; recursive
    int32_t mode;
    PyObject* pythonModule;    // `tarnwick` of the main interpreter
    PyObject* extensionModule; // `_tarnwick`
    Script* driverScripts[2];  // binary templates: run in the inner engine at every load
};

struct _ScriptClassEntry {
    TarnString* name;
    const void* type; // the binding's type record
};

struct _ScriptArgumentList {
    GrowArray<ScriptArgument> entries;
};

struct _ScriptEngine {
    RecordHeader header;
    const char* languageName; // "Lua", "Python", "None"
    IDENTIFIER tag;           // tag of output lines; other messages use "SCR"
    HSCRIPTENGINE_MODULE module;
    LogSrc* log;
    SortedCollection* classes; // TarnString name -> ScriptClassEntry
    StringFactory* factory;
    SCRIPT_ENGINE_KIND kind;
    SCRIPT_LANGUAGE language;

    GrowArray<Value*> returnValues;
    ScriptValues returned;                          // view handed out by ScriptEngineConvertResult
    GrowArray<char> output[SCRIPT_OUTPUT_CHANNELS]; // NUL-terminated after count
    // The runner whose script's top level ran last here: its globals are the engine's until another script
    // is loaded or run. Borrowed; the runner clears it when it goes.
    const void* topLevelOwner;

    // Lua
    lua_State* lua;
    LuaChunkCache* chunks;
    int32_t luaReturnCount; // values of the last call, at the bottom of the stack
    bool luaCallFailed;     // the last call raised an error (logged, and answered with no values)
    bool chunkLoaded;       // the stack holds a loaded chunk and nothing else
    size_t luaMemory;

    // Python
    TarnString* pythonSource;
    PyObject* code;                     // current code object
    bool ownsCode;                      // engines in a borrowed interpreter keep their code themselves
    int32_t depth;                      // acquire nesting, touched by the entering thread only
    std::atomic<const void*> enteredBy; // identity of the thread that entered the engine; NULL when none
    PyObject* savedThisName;
    PyThreadState* ownThread;      // own sub-interpreter's thread state
    PyThreadState* previousThread; // current before the first acquire, restored at the last release
    int gilState;                  // PyGILState_STATE of the entry that took the interpreter lock
    bool tookGil;
    bool raisedThreadCount; // this entry added the engine to a thread record
    PyObject* globalsModule;
    PyObject* globals; // borrowed from globalsModule
    PyObject* stdoutModule;
    PyObject* stderrModule;
    PyObject* lastResult;
    PythonNameCache* names;         // Python strings of the names the engine is called with
    GrowArray<void*> compiledCodes; // code records this engine left in Scripts; cleared as it goes
    void* memoryAccount;            // what its own interpreter holds, against its limit

    // Binary templates
    ScriptEngine* inner;
    TarnString* templateText;
    ByteView* currentByteView;
    StructureMapper* currentMapper; // the mapper whose results the driver adds to; it owns this engine
    int64_t templateStart;          // byte offset of the element running the template ("currentOffset")
    Script* drivers[2];             // this engine's copies of the module's driver scripts, with their code
};

// A script function an engine holds for repeated calls, so that a call neither looks it up by name nor
// finds another script's function of that name: a registry reference in Lua, the function in Python.
struct ScriptFunction {
    int luaRef = -2; // LUA_NOREF
    PyObject* python = nullptr;
    // The script objects of the last call's object arguments, by position: a next call with the same
    // records passes them again instead of wrapping each record anew.
    struct KeptObject {
        const void* type = nullptr;
        void* record = nullptr;
        int luaRef = -2;
        PyObject* python = nullptr;
    };
    KeptObject kept[PYTHON_MAX_ARGUMENTS];
};

// ---- Shared by the languages (c/twscript.cpp) ----

// Logs an engine message: tag "SCR", number 2000, severity 2.
void ScriptEngineLogError(ScriptEngine* engine, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Appends text to a channel's buffer; a buffer past SCRIPT_OUTPUT_FLUSH_SIZE is written out.
RC ScriptEngineAppendOutput(ScriptEngine* engine, uint32_t channel, const char* text, size_t length);
// A new Value appended to the return values (owned by the engine).
RC ScriptEngineAddValue(ScriptEngine* engine, Value** value);
// Drops the Values of the previous conversion.
void ScriptEngineClearValues(ScriptEngine* engine);
// A string of the engine's factory from UTF-8 bytes.
RC ScriptEngineMakeString(ScriptEngine* engine, TarnString** string, const char* text, size_t length);

// ---- Lua (c/twscriptlua.cpp) ----

RC LuaEngineCreate(ScriptEngine* engine);
void LuaEngineDestroy(ScriptEngine* engine);
RC LuaEngineLoad(ScriptEngine* engine, Script* script);
RC LuaEngineExecute(ScriptEngine* engine);
RC LuaEngineCall(ScriptEngine* engine, const TarnString* name, const ScriptArgumentList* arguments);
RC LuaEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                          const ScriptArgumentList* arguments, bool* preferredCalled);
RC LuaEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has);
RC LuaEngineRemoveGlobal(ScriptEngine* engine, const TarnString* name);
RC LuaEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function);
RC LuaEngineCallHeld(ScriptEngine* engine, ScriptFunction* function, const TarnString* name,
                     const ScriptArgumentList* arguments);
void LuaEngineDropFunction(ScriptEngine* engine, ScriptFunction* function);
RC LuaEngineConvertResult(ScriptEngine* engine);
RC LuaEngineSetGlobalLongLong(ScriptEngine* engine, const TarnString* name, int64_t value);
RC LuaEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                      const ScriptClassEntry* entry);

// ---- Python (c/twscriptpython*.cpp, see c/twscriptpythonimpl.h) ----

// Starts the interpreter once and fills the module's Python members; a failure leaves them NULL.
void PythonModuleSetUp(HSCRIPTENGINE_MODULE module);
RC PythonEngineCreate(ScriptEngine* engine);
RC PythonEngineDestroy(ScriptEngine* engine);
RC PythonEngineLoad(ScriptEngine* engine, Script* script);
RC PythonEngineExecute(ScriptEngine* engine);
RC PythonEngineCall(ScriptEngine* engine, void* target, const TarnString* name,
                    const ScriptArgumentList* arguments);
RC PythonEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                             const ScriptArgumentList* arguments, bool* preferredCalled);
RC PythonEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has);
RC PythonEngineDeleteMethod(ScriptEngine* engine, const TarnString* name);
RC PythonEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function);
RC PythonEngineCallHeld(ScriptEngine* engine, ScriptFunction* function, const TarnString* name,
                        const ScriptArgumentList* arguments);
void PythonEngineDropFunction(ScriptEngine* engine, ScriptFunction* function);
RC PythonEngineConvertResult(ScriptEngine* engine);
RC PythonEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value);
RC PythonEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                         const ScriptClassEntry* entry);
RC PythonEngineCompile(ScriptEngine* engine, Script* script);
RC PythonEngineAcquire(ScriptEngine* engine);
RC PythonEngineRelease(ScriptEngine* engine);
RC PythonEngineWriteDebug(const char* text);
// Refuses every further step of the running Python scripts whose stop scope says stop (any thread).
void PythonStopScripts(void);
// The engine the calling thread entered first, NULL when it entered none.
ScriptEngine* PythonCurrentEngine(void);

// ---- Python containment (c/twscriptpythonguard.cpp) ----

// Puts the accounting allocators under every Python domain, before Python starts; with plainMalloc every
// domain uses malloc (the sanitizers then see each block).
void PythonMemoryInstall(bool plainMalloc);
// Holds the current interpreter (the engine's own, just made) to the limit. The GIL is held.
RC PythonMemoryAttach(ScriptEngine* engine, int64_t limit);
// Lets go of the engine's account; an interpreter that ends no longer allocates. The GIL is held.
void PythonMemoryDetach(ScriptEngine* engine, bool interpreterEnds);
// Blocks of Python's object and memory domains alive in all interpreters.
int64_t PythonMemoryQueryBlocks(void);
// The highest recursion limit the calling thread's stack carries.
int PythonRecursionBound(void);
// Holds the current thread state's recursion limit to the calling thread's stack. The GIL is held.
void PythonBoundRecursion(void);
// Replaces the calls that would end the process in the current interpreter by guards; false with a
// Python error set. The GIL is held.
bool PythonGuardsInstall(void);

// Readies the `tarnwick.ByteView` type and a module "tarnwick" holding it (kept out of sys.modules); below 0
// when the type cannot be readied. The GIL is held.
extern "C" int _InitPythonByteView(void);
// A new `tarnwick.ByteView` with its own reference on the view (none for NULL), positioned at `position`
// capped at the view's length; NULL with a Python error set. The GIL is held.
PyObject* PythonByteViewCreate(ByteView* view, uint64_t position);
// Makes the current sub-interpreter's io.RawIOBase know the type; false with a Python error set.
bool PythonByteViewRegister(void);

// ---- Binary templates (c/twscripttemplate.cpp) ----

// Makes the module's two driver scripts: the script API's names, then the driver.
void TemplateModuleSetUp(HSCRIPTENGINE_MODULE module);
RC TemplateEngineCreate(ScriptEngine* engine, uint64_t reserved);
void TemplateEngineDestroy(ScriptEngine* engine);
RC TemplateEngineLoad(ScriptEngine* engine, Script* script);
RC TemplateEngineExecute(ScriptEngine* engine);
// One unsigned value: the bytes the template consumed, rounded up; none after a failed template.
RC TemplateEngineConvertResult(ScriptEngine* engine);
RC TemplateEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value);
RC TemplateEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                           const ScriptClassEntry* entry);

// ---- Engine-internal, used by the runner and by tests ----

// Calls `preferred` when the scripts define it as a function, else `fallback`, in one entry of the engine;
// preferredCalled tells which (a runner's bit and byte hooks).
RC ScriptEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                             const ScriptArgumentList* arguments, bool* preferredCalled);
// Takes hold of the global function `name` (none held when the scripts do not define it).
RC ScriptEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function);
// Whether a function is held.
bool ScriptFunctionIsHeld(const ScriptFunction* function);
// Calls a held function (the global `name` when none is held) in one entry of the engine; its values are
// converted as any call's. A Python function leaves the globals after the call when it is still there.
RC ScriptEngineCallHeld(ScriptEngine* engine, ScriptFunction* function, const TarnString* name,
                        const ScriptArgumentList* arguments);
// Lets go of a held function.
void ScriptEngineDropFunction(ScriptEngine* engine, ScriptFunction* function);
// Removes a global of either language (nothing when it is not there).
RC ScriptEngineRemoveGlobal(ScriptEngine* engine, const TarnString* name);

#endif
