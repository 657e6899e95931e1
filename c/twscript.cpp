// Script engines: what every language shares (the record, its class cache, return values and output
// channels) and the dispatch to the Lua and Python halves in c/twscriptlua.cpp and c/twscriptpython.cpp.
#include "c/twscript.h"

#include "Generated/bindings.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/sortedcollection.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/trace.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

ENGINE_SOURCE("c/twscript");

namespace {

constexpr int32_t kEngineMessageNumber = 2000;

// An engine being made: released on every failure before it is handed out.
using EngineHolder = ScopedRef<ScriptEngine, ScriptEngineDestroy>;

// A channel's message number and severity as the log gets them; the channel's index into the table
// below selects the pair.
struct OutputChannel {
    int32_t number;
    int32_t severity;
};
// The order is the channel number itself: 0 is stdout, 1 stderr, 2 debug. Reordering the rows
// would send a script's errors out with another channel's number and severity.
constexpr OutputChannel kOutputChannels[SCRIPT_OUTPUT_CHANNELS] = {
    {4000, SEVERITY_INFO},  // stdout
    {2000, SEVERITY_ERROR}, // stderr
    {6000, SEVERITY_DEBUG}, // debug
};

// One language's module with the flag that guards its set-up. The slots have static storage, so a
// handle to the module inside stays valid after the query that returned it, and engines of one
// language share it.
struct ModuleSlot {
    std::once_flag once;
    _ScriptEngineModule module;
};

ModuleSlot gLuaModule;
ModuleSlot gPythonModule;
ModuleSlot gTemplateModule;

} // namespace

// Sets the slot up on the first call and returns the same address from then on. call_once makes
// threads that arrive together wait until the language, the mutex and the language's own set-up
// are complete, so none of them gets a half-made module.
static HSCRIPTENGINE_MODULE moduleOf(ModuleSlot& slot, SCRIPT_LANGUAGE language)
{
    std::call_once(slot.once, [&slot, language] {
        slot.module.language = language;
        MutexInit(&slot.module.mutex);
        // Lua needs nothing beyond the language and the mutex, so it has no branch here.
        if (language == SCRIPT_LANGUAGE_PYTHON)
            PythonModuleSetUp(&slot.module);
        else if (language == SCRIPT_LANGUAGE_BINARY_TEMPLATE)
            TemplateModuleSetUp(&slot.module);
    });
    return &slot.module;
}

// Hands out the shared module of a language, creating it on first use. The out value is cleared
// first, so a language without a module leaves NULL along with RC_NOT_IMPLEMENTED.
RC ScriptEngineModuleQuery(SCRIPT_LANGUAGE language, HSCRIPTENGINE_MODULE* module)
{
    RC_REQUIRE(module != nullptr);
    *module = nullptr;
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        *module = moduleOf(gLuaModule, language);
        return RC_SUCCESS;
    case SCRIPT_LANGUAGE_PYTHON:
        *module = moduleOf(gPythonModule, language);
        return RC_SUCCESS;
    // The Python slot has to exist before the template slot can take its two module pointers. They
    // are copied on each query rather than inside the once block, so a template query passes on
    // what the Python slot holds at that time.
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE: {
        // The template module runs its drivers in Python engines: both share the one interpreter.
        const HSCRIPTENGINE_MODULE python = moduleOf(gPythonModule, SCRIPT_LANGUAGE_PYTHON);
        *module = moduleOf(gTemplateModule, language);
        (*module)->pythonModule = python->pythonModule;
        (*module)->extensionModule = python->extensionModule;
        return RC_SUCCESS;
    }
    default:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
}

RC ScriptEngineModuleSetMode(HSCRIPTENGINE_MODULE module, int32_t mode)
{
    RC_REQUIRE(module != nullptr);
    // The mode lives in the shared module, not in an engine, so it applies to the engines of that
    // language that already hold the module as well as to later ones.
    module->mode = mode;
    return RC_SUCCESS;
}

// ---- Class cache ----

static int compareClassName(const void* searchKey, const void* entryKey, int)
{
    return StringCompareExact(static_cast<const TarnString*>(searchKey),
                              static_cast<const TarnString*>(entryKey));
}

// The key and the entry's name are the same string with one reference between them. It is released
// through the key alone; releasing classEntry->name too would drop it twice.
static RC destroyClassEntry(void* key, SORTED_ENTRY* entry)
{
    ScriptClassEntry* classEntry = static_cast<ScriptClassEntry*>(entry->value);
    const RC rc = StringDestroy(static_cast<TarnString*>(key));
    MemFree(classEntry);
    return rc;
}

// Finds the binding type of a class in three steps: a text scan of the cache, a sorted lookup,
// then the language's type table, whose answer is cached. The entry is borrowed from the engine's
// cache and must not be freed by the caller. An unknown class is no error: it gives RC_SUCCESS
// with a NULL entry, which callers have to test.
RC ScriptEngineQueryClass(ScriptEngine* engine, const ScriptClassEntry** entry, const char* className)
{
    RC_REQUIRE(engine != nullptr && entry != nullptr && className != nullptr);
    *entry = nullptr;
    // Callers ask for a handful of classes again and again: find them by their text before making a string.
    int32_t count = 0;
    RC_TRY(SortedCollectionQueryCount(engine->classes, &count));
    for (int32_t i = 0; i < count; ++i) {
        void* cached = nullptr;
        RC_TRY(SortedCollectionQueryValueAtIndex(engine->classes, i, &cached));
        const char* cachedName = StringGetUTF8String(static_cast<ScriptClassEntry*>(cached)->name);
        if (cachedName != nullptr && strcmp(cachedName, className) == 0) {
            *entry = static_cast<ScriptClassEntry*>(cached);
            return RC_SUCCESS;
        }
    }
    TarnString* name = nullptr;
    RC_TRY(StringCreateFromUtf8String(&name, engine->factory, className));
    // Owns the new string on every path but the last: a cache hit, an unknown class or a failed
    // insert releases it here.
    StringHolder held(name);
    void* cached = nullptr;
    bool found = false;
    int32_t index = 0;
    // When the name is absent, the index is where it belongs in the sorted order. The insert below
    // uses it directly, so nothing may change the collection in between.
    RC_TRY(SortedCollectionFind(engine->classes, name, &cached, &index, &found));
    if (found) {
        *entry = static_cast<ScriptClassEntry*>(cached);
        return RC_SUCCESS;
    }
    const void* type = nullptr;
    switch (engine->language) {
    case SCRIPT_LANGUAGE_LUA:
        RC_TRY(LuaQuerySwigType(className, &type));
        break;
    case SCRIPT_LANGUAGE_PYTHON:
    // Templates run in Python engines, so their classes come from the Python type table.
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        RC_TRY(PyQuerySwigType(className, &type));
        break;
    default:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
    // An unknown class is not cached, so the next query for it asks the type table again.
    if (type == nullptr)
        return RC_SUCCESS;
    ScriptClassEntry* made = static_cast<ScriptClassEntry*>(MemAllocZero(sizeof(ScriptClassEntry)));
    if (made == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    made->name = name;
    made->type = type;
    const RC rc = SortedCollectionInsertAtIndex(engine->classes, index, name, made);
    if (rc != RC_SUCCESS) {
        MemFree(made);
        return RC_FAIL(rc);
    }
    // The collection now owns the string as its key and destroyClassEntry will release it, so the
    // holder must let go.
    held.release();
    *entry = made;
    return RC_SUCCESS;
}

// ---- Shared helpers ----

void ScriptEngineLogError(ScriptEngine* engine, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char* text = nullptr;
    // The text pointer is undefined after a failed vasprintf, so it is reset to NULL for the test
    // below instead of being passed on.
    if (vasprintf(&text, format, arguments) < 0)
        text = nullptr;
    va_end(arguments);
    if (text == nullptr)
        return;
    // The finished text goes through "%s" and not as the format itself, because a percent sign
    // from a script's error message would otherwise be read as a conversion. Without an engine or
    // a log the message goes to the trace.
    if (engine != nullptr && engine->log != nullptr)
        LogSrcMessage(engine->log, 0, nullptr, "SCR", kEngineMessageNumber, SEVERITY_ERROR, "%s", text);
    else
        TraceMessage(nullptr, kEngineSource, __LINE__, "%s", text);
    // vasprintf allocates with malloc, so this needs free and not MemFree.
    free(text);
}

// Sends a channel's collected text to the log as one message, or to standard output when the
// engine has no log, and then empties the buffer. The buffer is emptied even when the log reports
// a failure, so the same text is not sent twice.
RC ScriptEngineWriteOutput(ScriptEngine* engine, uint32_t channel)
{
    RC_REQUIRE(engine != nullptr);
    if (channel >= SCRIPT_OUTPUT_CHANNELS) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "No output channel selected");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    GrowArray<char>& buffer = engine->output[channel];
    uint32_t length = buffer.count;
    // An empty buffer may have no memory yet, so an empty literal stands in for its data.
    const char* text = length == 0 ? "" : buffer.data;
    RC rc = RC_SUCCESS;
    if (engine->log != nullptr) {
        // A log message is a line of its own, so one trailing newline is cut: "done\n" is logged
        // as 'done', and "a\n\n" keeps its first newline. The cut reaches the message because text
        // points into this same buffer. Standard output gets the text uncut.
        if (length > 0 && buffer.data[length - 1] == '\n')
            buffer.data[--length] = '\0';
        rc = LogSrcMessage(engine->log, 0, nullptr, engine->tag, kOutputChannels[channel].number,
                           kOutputChannels[channel].severity, "%s: '%s'", engine->languageName, text);
    } else {
        fputs(text, stdout);
    }
    buffer.count = 0;
    if (buffer.data != nullptr)
        buffer.data[0] = '\0';
    return rc;
}

// Collects output until a channel holds more than SCRIPT_OUTPUT_FLUSH_SIZE characters, then writes
// it out. The text is kept zero-terminated, and the count leaves the terminator out. Shorter
// output stays in the buffer until ScriptEngineWriteOutput is called for the channel.
RC ScriptEngineAppendOutput(ScriptEngine* engine, uint32_t channel, const char* text, size_t length)
{
    RC_REQUIRE(engine != nullptr && channel < SCRIPT_OUTPUT_CHANNELS && (text != nullptr || length == 0));
    GrowArray<char>& buffer = engine->output[channel];
    // Keeps count + length + 1 within 32 bits. The test subtracts on the right because adding on
    // the left could itself wrap: with a count of 10, the longest accepted length is UINT32_MAX -
    // 11.
    if (length > UINT32_MAX - 1 - buffer.count)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // Doubling: a script printing piece by piece must not cost a copy of the buffer per piece.
    const uint64_t needed = static_cast<uint64_t>(buffer.count) + length + 1;
    if (needed > buffer.capacity)
        buffer.growth =
            buffer.count > uint32_t{ARRAY_GROWTH_STEP} ? buffer.count : uint32_t{ARRAY_GROWTH_STEP};
    RC_TRY(buffer.reserve(needed));
    memcpy(buffer.data + buffer.count, text, length);
    buffer.count += static_cast<uint32_t>(length);
    buffer.data[buffer.count] = '\0';
    return buffer.count > SCRIPT_OUTPUT_FLUSH_SIZE ? ScriptEngineWriteOutput(engine, channel) : RC_SUCCESS;
}

// Drops the values of the last result and resets the list handed out for them. A ScriptValues
// pointer from ScriptEngineConvertResult and the values it led to must not be used after this.
void ScriptEngineClearValues(ScriptEngine* engine)
{
    for (Value* value : engine->returnValues)
        RC_RELEASE(ValueDestroy, value);
    engine->returnValues.clear();
    engine->returned.count = 0;
    engine->returned.values = nullptr;
}

// Appends a new value to the engine's result and lends it to the caller to fill in. The engine
// keeps the reference and drops it in ScriptEngineClearValues.
RC ScriptEngineAddValue(ScriptEngine* engine, Value** value)
{
    RC_REQUIRE(engine != nullptr && value != nullptr);
    // Room is made before the value exists, so the append after ValueCreate needs no more memory
    // and cannot strand a value that nobody owns.
    RC_TRY(engine->returnValues.reserve(static_cast<uint64_t>(engine->returnValues.count) + 1));
    Value* made = nullptr;
    RC_TRY(ValueCreate(&made));
    engine->returnValues.append(made);
    *value = made;
    return RC_SUCCESS;
}

// Makes a string from the engine's factory; the caller owns the reference. The out value is
// written only on success, and the holder releases the string when setting its text fails.
RC ScriptEngineMakeString(ScriptEngine* engine, TarnString** string, const char* text, size_t length)
{
    RC_REQUIRE(engine != nullptr && string != nullptr);
    TarnString* made = nullptr;
    RC_TRY(StringCreate(&made, engine->factory));
    StringHolder held(made);
    RC_TRY(StringSetUTF8String(made, text, length));
    *string = held.release();
    return RC_SUCCESS;
}

// ---- Life ----

static RC tearDown(ScriptEngine* engine)
{
    // Tear-down goes on after a failure so that the rest is still released; the collected result
    // is what the caller gets.
    FirstFailure failures;
    ScriptEngineClearValues(engine);
    engine->returnValues.release();
    // The language half goes first, while the log, the class cache and the string factory it may
    // use are still there.
    switch (engine->language) {
    case SCRIPT_LANGUAGE_LUA:
        LuaEngineDestroy(engine);
        break;
    case SCRIPT_LANGUAGE_PYTHON:
        // The module is set only once Python proved to be initialized, so a NULL here means that
        // PythonEngineCreate did not run and there is nothing for the Python half to take back.
        if (engine->module != nullptr)
            failures.keep(PythonEngineDestroy(engine));
        break;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        TemplateEngineDestroy(engine);
        break;
    default:
        break;
    }
    if (engine->log != nullptr) {
        // Deferred messages have to be delivered before the engine lets go of its log source.
        failures.keep(LogSrcDeliverDeferred(engine->log, true));
        RC_RELEASE(LogSrcDestroy, engine->log);
    }
    // The cache's keys are strings made by the factory, so they are released before it.
    RC_RELEASE(SortedCollectionDestroy, engine->classes);
    RC_RELEASE(StringFactoryDestroy, engine->factory);
    for (GrowArray<char>& buffer : engine->output)
        buffer.release();
    RecordFree(engine);
    return failures.result();
}

RC ScriptEngineDestroy(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr);
    // Drops one reference, the counterpart of ScriptEngineCreate and ScriptEngineRetain. The
    // tear-down, which also frees the record, is passed along for the last one.
    return RecordRelease(engine, [engine] { return tearDown(engine); });
}

RC ScriptEngineRetain(ScriptEngine** out, ScriptEngine* engine)
{
    RC_REQUIRE(out != nullptr && engine != nullptr);
    RecordRetain(engine);
    *out = engine;
    return RC_SUCCESS;
}

// The name is kept as a pointer, so it must outlive the engine, as the literals passed below do.
// The tag is copied and cut to the size of its array.
static void setIdentity(ScriptEngine* engine, const char* name, const char* tag)
{
    engine->languageName = name;
    snprintf(engine->tag, sizeof(engine->tag), "%s", tag);
}

// Sets the engine up for its language; on failure the caller frees it.
static RC setUpLanguage(ScriptEngine* engine, uint64_t reserved)
{
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        setIdentity(engine, "None", "SCR");
        return RC_FAIL(RC_INVALID_PARAMETER);
    case SCRIPT_LANGUAGE_LUA:
        RC_TRY(ScriptEngineModuleQuery(SCRIPT_LANGUAGE_LUA, &engine->module));
        setIdentity(engine, "Lua", "LUA");
        return LuaEngineCreate(engine);
    case SCRIPT_LANGUAGE_PYTHON: {
        HSCRIPTENGINE_MODULE module = nullptr;
        RC_TRY(ScriptEngineModuleQuery(SCRIPT_LANGUAGE_PYTHON, &module));
        setIdentity(engine, "Python", "PYT");
        // The slot exists as soon as it is queried, but its pythonModule may still be unset. The
        // engine's module stays NULL in that case, which is how tearDown knows to leave the Python
        // half alone.
        if (module->pythonModule == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Python script engine module not initialized");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        engine->module = module;
        return PythonEngineCreate(engine);
    }
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        RC_TRY(ScriptEngineModuleQuery(SCRIPT_LANGUAGE_BINARY_TEMPLATE, &engine->module));
        // A template engine logs under Python's name and tag, since its drivers are Python code.
        setIdentity(engine, "Python", "PYT");
        return TemplateEngineCreate(engine, reserved);
    default:
        return RC_SUCCESS; // a language without an interpreter
    }
}

// Creates an engine with one reference, owned by the caller. The log and the factory are optional,
// and the engine takes its own references on them. An unknown language fails, while one without an
// interpreter gets an engine whose load and execute succeed without doing anything.
RC ScriptEngineCreate(ScriptEngine** out, SCRIPT_ENGINE_KIND kind, uint64_t reserved,
                      SCRIPT_LANGUAGE language, LogSrc* log, StringFactory* factory)
{
    RC_REQUIRE(out != nullptr);
    *out = nullptr;
    ScriptEngine* engine = RecordCreate<ScriptEngine>(RecordTag("SENG"));
    if (engine == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    engine->kind = kind;
    engine->language = language;
    if (factory != nullptr)
        StringFactoryRetain(&engine->factory, factory);
    if (log != nullptr)
        LogSrcRetain(&engine->log, log);
    // The language half leaves nothing behind on failure that the engine's destroy would not take back.
    EngineHolder held(engine);
    // From here a failure runs the whole tearDown. If the cache cannot be made, LuaEngineDestroy
    // or TemplateEngineDestroy runs on an engine whose language set-up never began, so both have
    // to cope with that.
    RC_TRY(SortedCollectionCreate(&engine->classes, compareClassName, destroyClassEntry, nullptr));
    RC_TRY(setUpLanguage(engine, reserved));
    *out = held.release();
    return RC_SUCCESS;
}

// Creates an engine for the script's own language and loads the script into it. A script without a
// source still gives an engine, with nothing loaded. If loading fails, the holder destroys the
// engine and the out value stays NULL.
RC ScriptEngineCreateForScript(ScriptEngine** out, SCRIPT_ENGINE_KIND kind, uint64_t reserved, Script* script,
                               LogSrc* log, StringFactory* factory)
{
    RC_REQUIRE(out != nullptr && script != nullptr);
    *out = nullptr;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
    RC_TRY(ScriptQueryLanguage(script, &language));
    ScriptEngine* engine = nullptr;
    RC_TRY(ScriptEngineCreate(&engine, kind, reserved, language, log, factory));
    EngineHolder held(engine);
    TarnString* source = nullptr;
    RC_TRY(ScriptQuerySource(script, &source));
    if (source != nullptr)
        RC_TRY(ScriptEngineLoadScript(engine, script));
    *out = held.release();
    return RC_SUCCESS;
}

// ---- Running scripts ----

RC ScriptEngineLoadScript(ScriptEngine* engine, Script* script)
{
    RC_REQUIRE(engine != nullptr && script != nullptr);
    // Loading and executing both clear the owner first, so that one left from an earlier run is
    // not taken for the owner of this one.
    engine->topLevelOwner = nullptr;
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineLoad(engine, script);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineLoad(engine, script);
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return TemplateEngineLoad(engine, script);
    default:
        return RC_SUCCESS;
    }
}

RC ScriptEngineExecute(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr);
    engine->topLevelOwner = nullptr;
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineExecute(engine);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineExecute(engine);
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return TemplateEngineExecute(engine);
    default:
        return RC_SUCCESS;
    }
}

// Calls a function by name. Only Python takes the target. Template engines fall to the default
// here: the call returns RC_SUCCESS and nothing runs, so success alone does not prove that a
// function was called.
RC ScriptEngineCallMethod(ScriptEngine* engine, void* target, const TarnString* name,
                          const ScriptArgumentList* arguments)
{
    RC_REQUIRE(engine != nullptr && name != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineCall(engine, name, arguments);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineCall(engine, target, name, arguments);
    default:
        return RC_SUCCESS;
    }
}

// Leaves the choice between the two names to the language half, which reports it through
// preferredCalled. The flag is cleared first, so it is also false after a failure here and for
// languages that call nothing.
RC ScriptEngineCallPreferred(ScriptEngine* engine, const TarnString* preferred, const TarnString* fallback,
                             const ScriptArgumentList* arguments, bool* preferredCalled)
{
    RC_REQUIRE(engine != nullptr && preferred != nullptr && fallback != nullptr &&
               preferredCalled != nullptr);
    *preferredCalled = false;
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineCallPreferred(engine, preferred, fallback, arguments, preferredCalled);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineCallPreferred(engine, preferred, fallback, arguments, preferredCalled);
    default:
        return RC_SUCCESS;
    }
}

// Resolves a function once so that ScriptEngineCallHeld can call it again;
// ScriptEngineDropFunction gives it back. Other languages get RC_NOT_IMPLEMENTED and not a silent
// success, because the caller would otherwise go on with a function that is not held.
RC ScriptEngineHoldFunction(ScriptEngine* engine, const TarnString* name, ScriptFunction* function)
{
    RC_REQUIRE(engine != nullptr && name != nullptr && function != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineHoldFunction(engine, name, function);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineHoldFunction(engine, name, function);
    default:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
}

// A Lua function counts as held when its reference differs from that of a default-made
// ScriptFunction, so the "none" value is defined in one place only.
bool ScriptFunctionIsHeld(const ScriptFunction* function)
{
    return function != nullptr &&
           (function->luaRef != ScriptFunction().luaRef || function->python != nullptr);
}

RC ScriptEngineCallHeld(ScriptEngine* engine, ScriptFunction* function, const TarnString* name,
                        const ScriptArgumentList* arguments)
{
    RC_REQUIRE(engine != nullptr && function != nullptr && name != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineCallHeld(engine, function, name, arguments);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineCallHeld(engine, function, name, arguments);
    default:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
}

void ScriptEngineDropFunction(ScriptEngine* engine, ScriptFunction* function)
{
    if (engine == nullptr || function == nullptr)
        return;
    if (engine->language == SCRIPT_LANGUAGE_LUA)
        LuaEngineDropFunction(engine, function);
    else if (engine->language == SCRIPT_LANGUAGE_PYTHON)
        PythonEngineDropFunction(engine, function);
}

RC ScriptEngineHasMethod(ScriptEngine* engine, const TarnString* name, bool* has)
{
    RC_REQUIRE(engine != nullptr && name != nullptr && has != nullptr);
    *has = false;
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineHasMethod(engine, name, has);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineHasMethod(engine, name, has);
    default:
        return RC_SUCCESS;
    }
}

RC ScriptEngineDeleteMethod(ScriptEngine* engine, const TarnString* name)
{
    RC_REQUIRE(engine != nullptr && name != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineDeleteMethod(engine, name);
    default:
        return RC_SUCCESS;
    }
}

// Removes a global whether or not it exists. For Python the name is looked up first, so an absent
// one gives RC_SUCCESS without reaching PythonEngineDeleteMethod.
RC ScriptEngineRemoveGlobal(ScriptEngine* engine, const TarnString* name)
{
    RC_REQUIRE(engine != nullptr && name != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineRemoveGlobal(engine, name);
    case SCRIPT_LANGUAGE_PYTHON: {
        bool has = false;
        RC_TRY(PythonEngineHasMethod(engine, name, &has));
        return has ? PythonEngineDeleteMethod(engine, name) : RC_SUCCESS;
    }
    default:
        return RC_SUCCESS;
    }
}

// Turns the last result into values, replacing those of the previous conversion. The list is
// borrowed and lasts until the next conversion, a clear or the engine's end. No values give
// RC_SUCCESS with a NULL list, so callers must test the pointer before reading a count.
RC ScriptEngineConvertResult(ScriptEngine* engine, ScriptValues** values)
{
    RC_REQUIRE(engine != nullptr && values != nullptr);
    *values = nullptr;
    ScriptEngineClearValues(engine);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        RC_TRY(LuaEngineConvertResult(engine));
        break;
    case SCRIPT_LANGUAGE_PYTHON:
        RC_TRY(PythonEngineConvertResult(engine));
        break;
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        RC_TRY(TemplateEngineConvertResult(engine));
        break;
    default:
        break;
    }
    if (engine->returnValues.count > 0) {
        engine->returned.count = engine->returnValues.count;
        // The list points straight into the engine's array without a copy. Adding a value later
        // may move that array, so this is set only after the language half has added its last one.
        engine->returned.values = engine->returnValues.data;
        *values = &engine->returned;
    }
    return RC_SUCCESS;
}

RC ScriptEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value)
{
    RC_REQUIRE(engine != nullptr && name != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineSetGlobalLongLong(engine, name, value);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineSetGlobalLongLong(engine, target, name, value);
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return TemplateEngineSetGlobalLongLong(engine, target, name, value);
    default:
        return RC_SUCCESS;
    }
}

RC ScriptEngineSetObjectVariable(ScriptEngine* engine, const TarnString* name, void* record,
                                 const ScriptClassEntry* entry)
{
    RC_REQUIRE(engine != nullptr);
    switch (engine->language) {
    case SCRIPT_LANGUAGE_UNKNOWN:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    case SCRIPT_LANGUAGE_LUA:
        return LuaEngineSetObject(engine, name, record, entry);
    case SCRIPT_LANGUAGE_PYTHON:
        return PythonEngineSetObject(engine, name, record, entry);
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return TemplateEngineSetObject(engine, name, record, entry);
    default:
        return RC_SUCCESS;
    }
}

// Publishes a record to scripts as a global of the named class. Unlike ScriptEngineQueryClass, it
// treats an unknown class as an error, since without a type the record cannot be wrapped.
RC ScriptEngineSetGlobalObject(ScriptEngine* engine, const char* name, const char* className, void* record)
{
    RC_REQUIRE(engine != nullptr && name != nullptr && className != nullptr);
    if (engine->language == SCRIPT_LANGUAGE_UNKNOWN)
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    const ScriptClassEntry* entry = nullptr;
    RC_TRY(ScriptEngineQueryClass(engine, &entry, className));
    if (entry == nullptr)
        return RC_FAIL(RC_CLASS_NOT_FOUND);
    TarnString* text = nullptr;
    RC_TRY(StringCreateFromUtf8String(&text, engine->factory, name));
    StringHolder held(text);
    return ScriptEngineSetObjectVariable(engine, text, record, entry);
}

RC ScriptEngineCompilePython(ScriptEngine* engine, Script* script)
{
    RC_REQUIRE(engine != nullptr && script != nullptr);
    // Goes to the Python half whatever the engine's language is; there is no dispatch here.
    return PythonEngineCompile(engine, script);
}

RC ScriptEngineWriteDebug(const char* text)
{
    return PythonEngineWriteDebug(text);
}

// ---- Stopping running scripts ----

// The innermost stop scope of this thread.
static thread_local ScriptStopScope* tStopScope = nullptr;

// Pushes a scope onto this thread's stack, which is linked through the scopes themselves. The
// caller owns the memory and has to keep it alive until the matching leave. Entering A and then B
// makes B current with B.previous = A; leaving B makes A current again.
void ScriptStopScopeEnter(ScriptStopScope* scope, FNSCRIPTSTOP stopped, void* context)
{
    scope->stopped = stopped;
    scope->context = context;
    scope->previous = tStopScope;
    tStopScope = scope;
}

void ScriptStopScopeLeave(ScriptStopScope* scope)
{
    // Only the innermost scope can be taken off. Leaving A while B is current changes nothing and
    // is traced, because unlinking A here would also drop B.
    if (tStopScope == scope)
        tStopScope = scope->previous;
    else
        TraceMessage(nullptr, kEngineSource, __LINE__, "Script stop scope left out of order");
}

ScriptStopScope* ScriptStopScopeCurrent(void)
{
    return tStopScope;
}

// Asks the innermost scope of the calling thread only. An inner scope without a callback therefore
// answers false even when an outer one would ask for a stop. The callback runs on the thread that
// asks.
bool ScriptStopRequested(void)
{
    const ScriptStopScope* scope = tStopScope;
    return scope != nullptr && scope->stopped != nullptr && scope->stopped(scope->context);
}

void ScriptEngineStopScripts(void)
{
    PythonStopScripts();
}

// Only Python engines have something to acquire; for other languages this and ScriptEngineRelease
// succeed at once, so callers can pair them without checking the language.
RC ScriptEngineAcquire(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr);
    return engine->language == SCRIPT_LANGUAGE_PYTHON ? PythonEngineAcquire(engine) : RC_SUCCESS;
}

RC ScriptEngineRelease(ScriptEngine* engine)
{
    RC_REQUIRE(engine != nullptr);
    return engine->language == SCRIPT_LANGUAGE_PYTHON ? PythonEngineRelease(engine) : RC_SUCCESS;
}

// ---- Argument lists ----

RC ScriptArgumentListCreate(ScriptArgumentList** list)
{
    RC_REQUIRE(list != nullptr);
    // The list is constructed in memory from MemAllocZero, so delete must not be used on it:
    // ScriptArgumentListDestroy runs the destructor, which lets the entries go, and then hands the
    // memory to MemFree.
    void* memory = MemAllocZero(sizeof(ScriptArgumentList));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *list = new (memory) ScriptArgumentList();
    return RC_SUCCESS;
}

RC ScriptArgumentListDestroy(ScriptArgumentList* list)
{
    RC_REQUIRE(list != nullptr);
    list->~ScriptArgumentList();
    MemFree(list);
    return RC_SUCCESS;
}

RC ScriptArgumentListAdd(ScriptArgumentList* list, SCRIPT_ARGUMENT_KIND kind, uint64_t value, uint64_t extra)
{
    RC_REQUIRE(list != nullptr);
    RC_TRY(list->entries.append({kind, value, extra}));
    return RC_SUCCESS;
}
