// Private to the engine: not installed, not for host programs.
// Script engines: one Lua state or Python interpreter in which the scripts of a grammar run. An engine
// loads a script, runs its top level, calls the functions it defines with engine records and numbers as
// arguments, turns what they returned into Values and sends what they print to its log source.
//
// Every engine belongs to the module of its language, set up once per process at the first engine of that
// language. Python engines are entered between ScriptEngineAcquire and ScriptEngineRelease (every
// operation here does so itself); entries nest, on one thread and across engines, and any thread may use
// any engine, one thread at a time per language. Lua engines take no lock and are used by one thread at
// a time.
#ifndef PLENWOOD_TWSCRIPT_H
#define PLENWOOD_TWSCRIPT_H

#include "c/rc.h"
#include "c/scripts.h"

#include <stdint.h>

typedef struct _ScriptEngine ScriptEngine;
typedef struct _ScriptEngineModule* HSCRIPTENGINE_MODULE;
typedef struct _ScriptClassEntry ScriptClassEntry;
typedef struct _StringFactory StringFactory;
typedef struct _TarnString TarnString;
typedef struct _LogSrc LogSrc;
typedef struct _Value Value;

// Where an engine was made; says whether a Python engine gets an interpreter of its own.
typedef uint32_t SCRIPT_ENGINE_KIND;
enum {
    SCRIPT_ENGINE_KIND_OWN = 1,      // script runner, mapper of environment 0: own sub-interpreter
    SCRIPT_ENGINE_KIND_SCRIPT = 2,   // mapper made by a script: runs in the calling script's interpreter
    SCRIPT_ENGINE_KIND_BORROWED = 3, // mapper of environment 2: the calling script's interpreter
    SCRIPT_ENGINE_KIND_GRAMMAR = 4,  // mapper of a grammar reference: own sub-interpreter
};

typedef enum _SCRIPT_ARGUMENT_KIND : uint32_t {
    SCRIPT_ARGUMENT_OBJECT = 0,    // value: class entry, extra: the record
    SCRIPT_ARGUMENT_FLOAT = 1,     // value: the double's bits
    SCRIPT_ARGUMENT_SIGNED = 2,    // value: int64_t
    SCRIPT_ARGUMENT_UNSIGNED = 3,  // value: uint64_t
    SCRIPT_ARGUMENT_STRING = 4,    // value: TarnString*
    SCRIPT_ARGUMENT_BOOLEAN = 5,   // value: 0 or 1
    SCRIPT_ARGUMENT_BYTE_VIEW = 6, // value: ByteView*; Python only, Lua passes nil in its place
} SCRIPT_ARGUMENT_KIND;

typedef struct _ScriptArgument {
    SCRIPT_ARGUMENT_KIND kind;
    uint64_t value;
    uint64_t extra;
} ScriptArgument;

// Arguments of one call; the list lends its entries' records and strings, it owns none.
typedef struct _ScriptArgumentList ScriptArgumentList;

// The return values of the last call: `values[0..count-1]`, owned by the engine until its next conversion.
typedef struct _ScriptValues {
    uint32_t count;
    Value** values;
} ScriptValues;

// The module of a language, set up at the first call (thread-safe). A Python module whose interpreter
// could not start has no Python module object: its engines then fail with RC_INVALID_CONTEXT.
RC ScriptEngineModuleQuery(SCRIPT_LANGUAGE language, HSCRIPTENGINE_MODULE* module);

RC ScriptEngineCreate(ScriptEngine** engine, SCRIPT_ENGINE_KIND kind, uint64_t reserved,
                      SCRIPT_LANGUAGE language, LogSrc* log, StringFactory* factory);
// An engine for the script's language with the script loaded when it has a source; nothing is kept on
// failure.
RC ScriptEngineCreateForScript(ScriptEngine** engine, SCRIPT_ENGINE_KIND kind, uint64_t reserved,
                               Script* script, LogSrc* log, StringFactory* factory);
RC ScriptEngineRetain(ScriptEngine** out, ScriptEngine* engine);
// Drops a reference; the last one ends the interpreter and delivers the log source's deferred messages.
RC ScriptEngineDestroy(ScriptEngine* engine);

// Makes the script's code the one Execute runs (Lua: its chunk, compiled once per script and source text).
RC ScriptEngineLoadScript(ScriptEngine* engine, Script* script);
// Runs the loaded code's top level once. RC_EXECUTE_LUA / RC_EXECUTE_PYTHON when it fails (logged).
RC ScriptEngineExecute(ScriptEngine* engine);
// Calls a function of the scripts (target NULL: the engine's globals) with the arguments (may be NULL).
RC ScriptEngineCallMethod(ScriptEngine* engine, void* target, const TarnString* name,
                          const ScriptArgumentList* arguments);
RC ScriptEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has);
// Python: removes the name from the globals; other languages: nothing.
RC ScriptEngineDeleteMethod(ScriptEngine* engine, const TarnString* name);
// The last call's return values as Values (NULL when there are none), owned by the engine.
RC ScriptEngineConvertResult(ScriptEngine* engine, ScriptValues** values);
RC ScriptEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value);
// A global holding a record as an object of the class (not owned by the script); NULL sets nil / None.
RC ScriptEngineSetGlobalObject(ScriptEngine* engine, const char* name, const char* className, void* record);
RC ScriptEngineSetObjectVariable(ScriptEngine* engine, const TarnString* name, void* record,
                                 const ScriptClassEntry* entry);
// The class entry of a script class, cached; NULL without error for a class the bindings do not know.
RC ScriptEngineQueryClass(ScriptEngine* engine, const ScriptClassEntry** entry, const char* className);
RC ScriptEngineCompilePython(ScriptEngine* engine, Script* script);
// Logs the buffered output of a channel (0 stdout, 1 stderr, 2 debug) and empties it.
RC ScriptEngineWriteOutput(ScriptEngine* engine, uint32_t channel);
// Python's debugLog: the text goes to the debug channel of the engine whose interpreter runs this thread.
RC ScriptEngineWriteDebug(const char* text);

// What tells the scripts running on this thread to stop: whoever runs scripts for a longer task (a
// mapping) opens a scope around them whose check says whether that task was cancelled. Scopes nest on a
// thread; the innermost answers. A Lua script is stopped at its next check (every few thousand
// instructions); a Python script once ScriptEngineStopScripts was called after its check turned true.
// From then on the script is refused at every step until it returns, so that it cannot catch the stop.
typedef bool (*FNSCRIPTSTOP)(void* context);
typedef struct _ScriptStopScope {
    FNSCRIPTSTOP stopped;
    void* context;
    struct _ScriptStopScope* previous;
} ScriptStopScope;
// Opens the scope on this thread; the scope lives on the caller's stack until it is left.
void ScriptStopScopeEnter(ScriptStopScope* scope, FNSCRIPTSTOP stopped, void* context);
// Leaves the innermost scope of this thread, which must be `scope`.
void ScriptStopScopeLeave(ScriptStopScope* scope);
// The innermost scope of this thread; NULL outside any.
ScriptStopScope* ScriptStopScopeCurrent(void);
// Whether the innermost scope of this thread says stop; false outside any.
bool ScriptStopRequested(void);
// Any thread: the Python scripts now running whose scope says stop are refused from their next step on. It
// waits for the interpreter lock when Python scripts run, never for the scripts to end.
void ScriptEngineStopScripts(void);

RC ScriptEngineAcquire(ScriptEngine* engine);
RC ScriptEngineRelease(ScriptEngine* engine);

RC ScriptArgumentListCreate(ScriptArgumentList** list);
RC ScriptArgumentListDestroy(ScriptArgumentList* list);
RC ScriptArgumentListAdd(ScriptArgumentList* list, SCRIPT_ARGUMENT_KIND kind, uint64_t value, uint64_t extra);

#endif
