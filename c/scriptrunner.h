// Private to the engine: not installed, not for host programs.
// Script runners: a script bound to an engine, its top level run once and its "init" called, then the hooks
// of data-type scripts: "parseBitRange" / "parseByteRange" to map a custom element, "fillBitRange" /
// "fillByteRange" to write a changed value back. "terminate" is called once at the end when "init" was.
//
// Threads: a runner is used by one thread at a time; the engine operations it calls take their own locks.
#ifndef PLENWOOD_SCRIPTRUNNER_H
#define PLENWOOD_SCRIPTRUNNER_H

#include "c/rc.h"
#include "c/twscript.h"

#include <stdint.h>

typedef struct _ScriptRunner ScriptRunner;
typedef struct _ScriptRunnerCache ScriptRunnerCache;
typedef struct _StructureElement StructureElement;
typedef struct _ByteView ByteView;
typedef struct _BYTEARRAY ByteArray;
typedef struct _Results Results;
typedef struct _Result Result;

// A started runner on the given engine (shared, globals included) or, for NULL, on a private engine of
// kind 1. Without a string factory the engine's strings come from the default one. On failure nothing is
// kept and the log source's deferred messages are delivered at once.
RC ScriptRunnerCreateWithEngine(ScriptRunner** runner, Script* script, LogSrc* log, StringFactory* factory,
                                ScriptEngine* engine);
RC ScriptRunnerCreate(ScriptRunner** runner, Script* script, LogSrc* log, StringFactory* factory);
// Drops a reference; the last one terminates, releases everything and returns the first failure.
RC ScriptRunnerDestroy(ScriptRunner* runner);
// Calls "terminate" once, only when "init" was called.
RC ScriptRunnerTerminate(ScriptRunner* runner);
// Calls the parse hook of a data-type script with the element, byte view, range and results; bits tells
// whether the bit hook answered (its first return value is then a length in bits, else in bytes).
RC ScriptRunnerParseRange(ScriptRunner* runner, StructureElement* element, const uint64_t range[2],
                          ByteView* byteView, Results* results, bool* bits);
// Calls the fill hook of a data-type script with the value, the byte array and the result's bit range.
RC ScriptRunnerFillRange(ScriptRunner* runner, Result* result, Value* value, ByteArray* byteArray);
// Whether a data-type script defines a fill hook.
RC ScriptRunnerQueryCanFill(ScriptRunner* runner, bool* canFill);
// The last hook call's return values (NULL when none), owned by the engine.
RC ScriptRunnerConvertResult(ScriptRunner* runner, ScriptValues** values);

// Runners kept for one mapping run, one per script and engine, so that a custom element's script starts (top
// level, "init") once per run and not once per element; each is terminated when the cache goes.

// The cache's runner for the script on the engine, started on first use (the cache made on first use too);
// borrowed, valid until the cache is destroyed. A script changed since its runner started gets a new runner
// (the old one is kept, and terminated with the others). A runner that fails to start is not kept: the next
// use tries again.
RC ScriptRunnerCacheQuery(ScriptRunnerCache** cache, Script* script, LogSrc* log, StringFactory* factory,
                          ScriptEngine* engine, ScriptRunner** runner);
// Terminates and releases every runner in the order they started, then the cache; the first failure is
// returned.
RC ScriptRunnerCacheDestroy(ScriptRunnerCache* cache);

#endif
