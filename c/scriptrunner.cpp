// Script runners: a script bound to an engine and the hooks data-type scripts define.
#include "c/scriptrunner.h"

#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/results.h"
#include "c/scripts.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/twscriptimpl.h"

ENGINE_SOURCE("c/scriptrunner");

namespace {

enum Hook : uint32_t {
    HOOK_PROCESS_RESULT,
    HOOK_PARSE_BYTE_RANGE,
    HOOK_PARSE_BIT_RANGE,
    HOOK_FILL_BYTE_RANGE,
    HOOK_FILL_BIT_RANGE,
    HOOK_COUNT,
};

const char* const kHookNames[HOOK_COUNT] = {"processResult", "parseByteRange", "parseBitRange",
                                            "fillByteRange", "fillBitRange"};

// The classes of the hooks' arguments, found once when a data-type script starts.
enum ArgumentClass : uint32_t {
    CLASS_ELEMENT,
    CLASS_BYTE_VIEW,
    CLASS_RESULTS,
    CLASS_VALUE,
    CLASS_BYTE_ARRAY,
    CLASS_COUNT,
};

const char* const kClassNames[CLASS_COUNT] = {"Element", "ByteView", "Results", "Value", "ByteArray"};

// Every hook a script may define: a shared engine must not hand one script's hooks to the next.
const char* const kAllHooks[] = {"init",          "terminate",     "processResult", "parseByteRange",
                                 "parseBitRange", "fillByteRange", "fillBitRange"};

} // namespace

struct _ScriptRunner {
    RecordHeader header;
    bool initCalled;
    bool terminateCalled;
    ScriptEngine* engine;
    Script* script;
    LogSrc* log;
    StringFactory* factory;
    ScriptArgumentList prepared; // ProcessResults: the "Result" argument
    ScriptArgumentList arguments;
    TarnString* hooks[HOOK_COUNT];
    const ScriptClassEntry* classes[CLASS_COUNT];
    SCRIPT_TYPE type;
    // The parse hooks this script's top level defined, held so that a call neither looks them up by name
    // nor finds another script's; bit hook first.
    ScriptFunction parseHooks[2];
    // "terminate" as the top level and "init" left it: in a shared engine a later script removes the global.
    ScriptFunction terminateHook;
    TarnString* terminateName;
};

static RC makeName(ScriptRunner* runner, TarnString** name, const char* text)
{
    return StringCreateFromDefaultCodepageString(name, runner->factory, text);
}

// Calls a function of the script without arguments when it defines it; called tells whether it did.
static RC callIfDefined(ScriptRunner* runner, const char* function, bool* called)
{
    *called = false;
    TarnString* name = nullptr;
    RC_TRY(makeName(runner, &name, function));
    StringHolder held(name);
    bool has = false;
    RC_TRY(ScriptEngineHasMethod(runner->engine, name, &has));
    if (!has)
        return RC_SUCCESS;
    RC_TRY(ScriptEngineCallMethod(runner->engine, nullptr, name, nullptr));
    *called = true;
    return RC_SUCCESS;
}

// Frees what the runner holds (terminate already done); the first failure is returned.
static RC releaseRunner(ScriptRunner* runner)
{
    FirstFailure failures;
    runner->prepared.entries.release();
    runner->arguments.entries.release();
    if (runner->engine != nullptr) {
        for (ScriptFunction& hook : runner->parseHooks)
            ScriptEngineDropFunction(runner->engine, &hook);
        ScriptEngineDropFunction(runner->engine, &runner->terminateHook);
        if (runner->engine->topLevelOwner == runner)
            runner->engine->topLevelOwner = nullptr;
    }
    RC_RELEASE(ScriptEngineDestroy, runner->engine);
    for (TarnString*& hook : runner->hooks)
        RC_RELEASE(StringDestroy, hook);
    RC_RELEASE(StringDestroy, runner->terminateName);
    RC_RELEASE(ScriptDestroy, runner->script);
    RC_RELEASE(StringFactoryDestroy, runner->factory);
    if (runner->log != nullptr) {
        failures.keep(LogSrcDeliverDeferred(runner->log, true));
        RC_RELEASE(LogSrcDestroy, runner->log);
    }
    RecordFree(runner);
    return failures.result();
}

static RC removeHooks(ScriptRunner* runner)
{
    for (const char* hook : kAllHooks) {
        TarnString* name = nullptr;
        RC_TRY(makeName(runner, &name, hook));
        StringHolder held(name);
        RC_TRY(ScriptEngineRemoveGlobal(runner->engine, name));
    }
    return RC_SUCCESS;
}

// Takes hold of the parse hooks the script's top level just defined; the engine's globals are this
// script's from now until another script runs in the engine.
static RC holdParseHooks(ScriptRunner* runner)
{
    RC_TRY(ScriptEngineHoldFunction(runner->engine, runner->hooks[HOOK_PARSE_BIT_RANGE],
                                    &runner->parseHooks[0]));
    RC_TRY(ScriptEngineHoldFunction(runner->engine, runner->hooks[HOOK_PARSE_BYTE_RANGE],
                                    &runner->parseHooks[1]));
    runner->engine->topLevelOwner = runner;
    return RC_SUCCESS;
}

// Runs the script's top level again in a shared engine where another script ran since ("init" is not called
// again): its hooks then see their own script's globals, as on the first call.
static RC reloadTopLevel(ScriptRunner* runner)
{
    RC_TRY(removeHooks(runner));
    RC_TRY(ScriptEngineLoadScript(runner->engine, runner->script));
    RC_TRY(ScriptEngineExecute(runner->engine));
    return holdParseHooks(runner);
}

static RC start(ScriptRunner* runner, ScriptEngine* engine)
{
    if (engine != nullptr) {
        RC_TRY(ScriptEngineRetain(&runner->engine, engine));
        RC_TRY(removeHooks(runner));
        TarnString* source = nullptr;
        RC_TRY(ScriptQuerySource(runner->script, &source));
        if (source != nullptr)
            RC_TRY(ScriptEngineLoadScript(runner->engine, runner->script));
    } else {
        RC_TRY(ScriptEngineCreateForScript(&runner->engine, SCRIPT_ENGINE_KIND_OWN, 0, runner->script,
                                           runner->log, runner->factory));
    }
    RC_TRY(ScriptEngineExecute(runner->engine));
    RC_TRY(callIfDefined(runner, "init", &runner->initCalled));
    if (runner->initCalled) {
        RC_TRY(makeName(runner, &runner->terminateName, "terminate"));
        RC_TRY(ScriptEngineHoldFunction(runner->engine, runner->terminateName, &runner->terminateHook));
    }

    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_TRY(ScriptQueryType(runner->script, &type));
    runner->type = type;
    if (type == SCRIPT_TYPE_PROCESS_RESULTS) {
        RC_TRY(makeName(runner, &runner->hooks[HOOK_PROCESS_RESULT], kHookNames[HOOK_PROCESS_RESULT]));
        const ScriptClassEntry* entry = nullptr;
        RC_TRY(ScriptEngineQueryClass(runner->engine, &entry, "Result"));
        RC_TRY(ScriptArgumentListAdd(&runner->prepared, SCRIPT_ARGUMENT_OBJECT,
                                     reinterpret_cast<uint64_t>(entry), 0));
    } else if (type == SCRIPT_TYPE_DATA_TYPE) {
        for (uint32_t hook = HOOK_PARSE_BYTE_RANGE; hook < HOOK_COUNT; ++hook)
            RC_TRY(makeName(runner, &runner->hooks[hook], kHookNames[hook]));
        for (uint32_t index = 0; index < CLASS_COUNT; ++index) {
            RC_TRY(ScriptEngineQueryClass(runner->engine, &runner->classes[index], kClassNames[index]));
            if (runner->classes[index] == nullptr)
                return RC_FAIL(RC_CLASS_NOT_FOUND);
        }
        RC_TRY(holdParseHooks(runner));
    }
    return RC_SUCCESS;
}

RC ScriptRunnerCreateWithEngine(ScriptRunner** out, Script* script, LogSrc* log, StringFactory* factory,
                                ScriptEngine* engine)
{
    RC_REQUIRE(out != nullptr && script != nullptr);
    *out = nullptr;
    ScriptRunner* runner = RecordCreate<ScriptRunner>(RecordTag("SRUN"));
    if (runner == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    ScriptCreateReference(&runner->script, script);
    if (log != nullptr)
        LogSrcRetain(&runner->log, log);
    // On failure the script's own error output is in the deferred messages: it must reach the log now.
    ScopedRef<ScriptRunner, releaseRunner> held(runner);
    if (factory == nullptr)
        RC_TRY(StringFactoryQueryDefault(&factory));
    RC_TRY(StringFactoryRetain(&runner->factory, factory));
    RC_TRY(start(runner, engine));
    *out = held.release();
    return RC_SUCCESS;
}

RC ScriptRunnerCreate(ScriptRunner** runner, Script* script, LogSrc* log, StringFactory* factory)
{
    return ScriptRunnerCreateWithEngine(runner, script, log, factory, nullptr);
}

RC ScriptRunnerTerminate(ScriptRunner* runner)
{
    RC_REQUIRE(runner != nullptr);
    if (!runner->initCalled || runner->terminateCalled)
        return RC_SUCCESS;
    if (ScriptFunctionIsHeld(&runner->terminateHook)) {
        RC_TRY(ScriptEngineCallHeld(runner->engine, &runner->terminateHook, runner->terminateName, nullptr));
        runner->terminateCalled = true;
        return RC_SUCCESS;
    }
    // Defined after "init", if at all: only this script's globals can say so.
    if (runner->engine->topLevelOwner != runner && runner->engine->topLevelOwner != nullptr)
        return RC_SUCCESS;
    bool called = false;
    RC_TRY(callIfDefined(runner, "terminate", &called));
    runner->terminateCalled = called;
    return RC_SUCCESS;
}

RC ScriptRunnerDestroy(ScriptRunner* runner)
{
    RC_REQUIRE(runner != nullptr);
    // Everything is let go even when "terminate" fails; its code is what the caller hears.
    FirstFailure failures;
    RecordRelease(runner, [runner, &failures] {
        failures.keep(ScriptRunnerTerminate(runner));
        failures.keep(releaseRunner(runner));
        return RC_SUCCESS;
    });
    return failures.result();
}

static RC requireDataType(ScriptRunner* runner)
{
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_TRY(ScriptQueryType(runner->script, &type));
    if (type != SCRIPT_TYPE_DATA_TYPE)
        return RC_FAIL(RC_INVALID_CONTEXT);
    return RC_SUCCESS;
}

static RC addObject(ScriptRunner* runner, ArgumentClass argumentClass, void* record)
{
    return ScriptArgumentListAdd(&runner->arguments, SCRIPT_ARGUMENT_OBJECT,
                                 reinterpret_cast<uint64_t>(runner->classes[argumentClass]),
                                 reinterpret_cast<uint64_t>(record));
}

// Holds a Python engine entered for a hook's few steps, so that they do not enter and leave one by one.
class EngineEntry {
public:
    explicit EngineEntry(ScriptEngine* engine) : engine_(engine), rc_(ScriptEngineAcquire(engine)) {}
    ~EngineEntry()
    {
        if (rc_ == RC_SUCCESS)
            ScriptEngineRelease(engine_);
    }
    EngineEntry(const EngineEntry&) = delete;
    EngineEntry& operator=(const EngineEntry&) = delete;
    RC result() const { return rc_; }

private:
    ScriptEngine* engine_;
    RC rc_;
};

RC ScriptRunnerParseRange(ScriptRunner* runner, StructureElement* element, const uint64_t range[2],
                          ByteView* byteView, Results* results, bool* bits)
{
    RC_REQUIRE(runner != nullptr && range != nullptr && bits != nullptr);
    RC_TRY(requireDataType(runner));
    runner->arguments.entries.clear();
    RC_TRY(addObject(runner, CLASS_ELEMENT, element));
    RC_TRY(addObject(runner, CLASS_BYTE_VIEW, byteView));
    RC_TRY(ScriptArgumentListAdd(&runner->arguments, SCRIPT_ARGUMENT_UNSIGNED, range[0], 0));
    RC_TRY(ScriptArgumentListAdd(&runner->arguments, SCRIPT_ARGUMENT_UNSIGNED, range[1], 0));
    RC_TRY(addObject(runner, CLASS_RESULTS, results));
    const EngineEntry entry(runner->engine);
    RC_TRY(entry.result());
    if (runner->engine->topLevelOwner != runner)
        RC_TRY(reloadTopLevel(runner));
    // The bit hook when the script defines it, else the byte hook (by name when neither is defined, which
    // fails as a call of a missing function does).
    *bits = ScriptFunctionIsHeld(&runner->parseHooks[0]);
    const uint32_t hook = *bits ? HOOK_PARSE_BIT_RANGE : HOOK_PARSE_BYTE_RANGE;
    return ScriptEngineCallHeld(runner->engine, &runner->parseHooks[*bits ? 0 : 1], runner->hooks[hook],
                                &runner->arguments);
}

RC ScriptRunnerFillRange(ScriptRunner* runner, Result* result, Value* value, ByteArray* byteArray)
{
    RC_REQUIRE(runner != nullptr);
    RC_TRY(requireDataType(runner));
    int64_t start = 0;
    int64_t length = 0;
    RC_TRY(ResultQueryStartBits(result, &start));
    RC_TRY(ResultQueryLengthBits(result, &length));
    runner->arguments.entries.clear();
    RC_TRY(addObject(runner, CLASS_VALUE, value));
    RC_TRY(addObject(runner, CLASS_BYTE_ARRAY, byteArray));
    RC_TRY(
        ScriptArgumentListAdd(&runner->arguments, SCRIPT_ARGUMENT_UNSIGNED, static_cast<uint64_t>(start), 0));
    RC_TRY(ScriptArgumentListAdd(&runner->arguments, SCRIPT_ARGUMENT_UNSIGNED, static_cast<uint64_t>(length),
                                 0));
    bool bits = false;
    runner->engine->luaCallFailed = false;
    RC_TRY(ScriptEngineCallPreferred(runner->engine, runner->hooks[HOOK_FILL_BIT_RANGE],
                                     runner->hooks[HOOK_FILL_BYTE_RANGE], &runner->arguments, &bits));
    // A fill that raised wrote nothing the caller may count on: the new value must not be taken.
    if (runner->engine->luaCallFailed)
        return RC_FAIL(RC_EXECUTE_LUA);
    return RC_SUCCESS;
}

RC ScriptRunnerQueryCanFill(ScriptRunner* runner, bool* canFill)
{
    RC_REQUIRE(runner != nullptr && canFill != nullptr);
    RC_TRY(requireDataType(runner));
    RC_TRY(ScriptEngineHasMethod(runner->engine, runner->hooks[HOOK_FILL_BYTE_RANGE], canFill));
    if (!*canFill)
        RC_TRY(ScriptEngineHasMethod(runner->engine, runner->hooks[HOOK_FILL_BIT_RANGE], canFill));
    return RC_SUCCESS;
}

RC ScriptRunnerConvertResult(ScriptRunner* runner, ScriptValues** values)
{
    RC_REQUIRE(runner != nullptr && values != nullptr);
    return ScriptEngineConvertResult(runner->engine, values);
}

// ---- Runners of a mapping run ----

struct _ScriptRunnerCache {
    struct Entry {
        Script* script; // NULL once its runner was replaced
        ScriptEngine* engine;
        uint64_t revision;
        ScriptRunner* runner;
    };
    GrowArray<Entry> entries;
};

RC ScriptRunnerCacheQuery(ScriptRunnerCache** cache, Script* script, LogSrc* log, StringFactory* factory,
                          ScriptEngine* engine, ScriptRunner** runner)
{
    RC_REQUIRE(cache != nullptr && script != nullptr && engine != nullptr && runner != nullptr);
    *runner = nullptr;
    uint64_t revision = 0;
    RC_TRY(ScriptQueryRevision(script, &revision));
    if (*cache != nullptr) {
        for (_ScriptRunnerCache::Entry& entry : (*cache)->entries) {
            if (entry.script != script || entry.engine != engine)
                continue;
            if (entry.revision == revision) {
                *runner = entry.runner;
                return RC_SUCCESS;
            }
            // A hook running now may be this runner's: it goes with the cache.
            entry.script = nullptr;
        }
    } else {
        void* memory = MemAllocZero(sizeof(ScriptRunnerCache));
        if (memory == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        *cache = new (memory) ScriptRunnerCache();
    }
    RC_TRY((*cache)->entries.reserve(static_cast<uint64_t>((*cache)->entries.count) + 1));
    ScriptRunner* made = nullptr;
    RC_TRY(ScriptRunnerCreateWithEngine(&made, script, log, factory, engine));
    (*cache)->entries.append({script, engine, revision, made});
    *runner = made;
    return RC_SUCCESS;
}

RC ScriptRunnerCacheDestroy(ScriptRunnerCache* cache)
{
    RC_REQUIRE(cache != nullptr);
    FirstFailure failures;
    // A terminate that maps again may ask the cache for a runner: each entry leaves it before it goes.
    for (uint32_t i = 0; i < cache->entries.count; ++i) {
        ScriptRunner* runner = cache->entries.data[i].runner;
        cache->entries.data[i].runner = nullptr;
        cache->entries.data[i].script = nullptr;
        if (runner != nullptr)
            failures.keep(ScriptRunnerDestroy(runner));
    }
    cache->entries.release();
    cache->~ScriptRunnerCache();
    MemFree(cache);
    return failures.result();
}
