// Script runners: a script bound to an engine and the hooks data-type scripts define.
#include "c/scriptrunner.h"

#include "c/error.h"
#include "c/log.h"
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
    ScopedRef<TarnString, StringDestroy> held(name);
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
    RC_RELEASE(ScriptEngineDestroy, runner->engine);
    for (TarnString*& hook : runner->hooks)
        RC_RELEASE(StringDestroy, hook);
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
        ScopedRef<TarnString, StringDestroy> held(name);
        RC_TRY(ScriptEngineRemoveGlobal(runner->engine, name));
    }
    return RC_SUCCESS;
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

    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_TRY(ScriptQueryType(runner->script, &type));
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
    RC rc = factory != nullptr ? RC_SUCCESS : StringFactoryQueryDefault(&factory);
    if (rc == RC_SUCCESS)
        rc = StringFactoryRetain(&runner->factory, factory);
    if (rc == RC_SUCCESS)
        rc = start(runner, engine);
    if (rc != RC_SUCCESS) {
        // The script's own error output is in the deferred messages: it must reach the log now.
        releaseRunner(runner);
        return rc;
    }
    *out = runner;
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
    // The bit hook when the script defines it, else the byte hook.
    RC_TRY(ScriptEngineCallPreferred(runner->engine, runner->hooks[HOOK_PARSE_BIT_RANGE],
                                     runner->hooks[HOOK_PARSE_BYTE_RANGE], &runner->arguments, bits));
    // A hook that mapped its own element ran this again in a nested mapping, which deleted the hook
    // already.
    const TarnString* hook = runner->hooks[*bits ? HOOK_PARSE_BIT_RANGE : HOOK_PARSE_BYTE_RANGE];
    bool defined = false;
    RC_TRY(ScriptEngineHasMethod(runner->engine, hook, &defined));
    return defined ? ScriptEngineDeleteMethod(runner->engine, hook) : RC_SUCCESS;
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
