// Binary-template engines: a thin engine around an inner Python engine. Loading a template runs the module's
// two driver scripts in the inner engine (the script API's names, then the driver); executing it calls the
// driver's parseBinaryTemplate with the template text and a `tarnwick.ByteView` over the mapped bytes.
#include "c/error.h"
#include "c/holders.h"
#include "c/results.h"
#include "c/scripts.h"
#include "c/structuremapper.h"
#include "c/strutil.h"
#include "c/templatedriver.h"
#include "c/trace.h"
#include "c/twscriptimpl.h"
#include "c/value.h"

#include <string.h>

ENGINE_SOURCE("c/twscripttemplate");

namespace {

// The first driver binds the script API from the module the main interpreter made; its text is not run again.
const char* const kApiDriver = "from tarnwick import *\n";

} // namespace

static RC makeDriver(Script** out, const char* name, const char* source)
{
    Script* script = nullptr;
    RC_TRY(ScriptCreate(&script));
    ScriptHolder held(script);
    TarnString* text = nullptr;
    RC_TRY(StringCreateFromUtf8String(&text, nullptr, name));
    StringHolder heldName(text);
    RC_TRY(ScriptSetName(script, text));
    RC_TRY(StringCreateFromUtf8String(&text, nullptr, source));
    StringHolder heldSource(text);
    RC_TRY(ScriptSetSource(script, text));
    RC_TRY(ScriptSetLanguage(script, SCRIPT_LANGUAGE_PYTHON));
    *out = held.release();
    return RC_SUCCESS;
}

void TemplateModuleSetUp(HSCRIPTENGINE_MODULE module)
{
    if (makeDriver(&module->driverScripts[0], "TarnwickApi", kApiDriver) != RC_SUCCESS ||
        makeDriver(&module->driverScripts[1], "BinaryTemplateDriver", kTemplateDriverText) != RC_SUCCESS)
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating the binary template driver scripts");
}

RC TemplateEngineCreate(ScriptEngine* engine, uint64_t reserved)
{
    RC_TRY(ScriptEngineCreate(&engine->inner, engine->kind, reserved, SCRIPT_LANGUAGE_PYTHON, engine->log,
                              engine->factory));
    // Copies of its own: compiled code kept in a script holds the engine that compiled it, and the module's
    // scripts outlive every engine.
    for (size_t i = 0; i < 2; ++i) {
        Script* driver = engine->module->driverScripts[i];
        if (driver == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Binary template driver script missing");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        RC_TRY(ScriptCreateCopy(&engine->drivers[i], driver));
    }
    return RC_SUCCESS;
}

void TemplateEngineDestroy(ScriptEngine* engine)
{
    RC_RELEASE(StringDestroy, engine->templateText);
    RC_RELEASE(ScriptEngineDestroy, engine->inner);
    // The drivers' code holds the last references on the inner engine.
    for (Script*& driver : engine->drivers)
        RC_RELEASE(ScriptDestroy, driver);
}

RC TemplateEngineLoad(ScriptEngine* engine, Script* script)
{
    TarnString* source = nullptr;
    RC_TRY(ScriptQuerySource(script, &source));
    RC_TRY(StringHoldCopy(&engine->templateText, source));
    for (Script* driver : engine->drivers) {
        RC_TRY(ScriptEngineLoadScript(engine->inner, driver));
        RC_TRY(ScriptEngineExecute(engine->inner));
    }
    return RC_SUCCESS;
}

// Where the mapping's current results stand before a template: their last result and how many were added
// so far. No results without a mapping.
struct ResultsMark {
    Results* results = nullptr;
    Result* last = nullptr;
    uint64_t added = 0;
};

static RC markResults(ScriptEngine* engine, ResultsMark* mark)
{
    if (engine->currentMapper == nullptr)
        return RC_SUCCESS;
    RC_TRY(StructureMapperQueryCurrentResults(engine->currentMapper, &mark->results));
    if (mark->results == nullptr)
        return RC_SUCCESS;
    bool found = false;
    RC_TRY(ResultsQueryPrev(mark->results, nullptr, &mark->last, &found));
    return ResultsQueryAddedCount(mark->results, &mark->added);
}

// Drops what a failed template added after the mark: half a tree with structures left open would take in
// the results of the elements that follow. Results the template cut itself are left as they are.
static RC cutBack(const ResultsMark& mark)
{
    if (mark.results == nullptr)
        return RC_SUCCESS;
    uint64_t added = 0;
    RC_TRY(ResultsQueryAddedCount(mark.results, &added));
    uint64_t newer = added - mark.added;
    Result* first = nullptr;
    Result* walk = nullptr;
    bool found = false;
    RC_TRY(ResultsQueryPrev(mark.results, nullptr, &walk, &found));
    while (found && walk != nullptr && walk != mark.last) {
        if (newer-- == 0)
            return RC_SUCCESS;
        first = walk;
        RC_TRY(ResultsQueryPrev(mark.results, walk, &walk, &found));
    }
    return first != nullptr ? ResultsCut(mark.results, first) : RC_SUCCESS;
}

RC TemplateEngineExecute(ScriptEngine* engine)
{
    ScriptArgumentList arguments;
    RC_TRY(arguments.entries.reserve(2));
    arguments.entries.append({SCRIPT_ARGUMENT_STRING, reinterpret_cast<uint64_t>(engine->templateText), 0});
    arguments.entries.append({SCRIPT_ARGUMENT_BYTE_VIEW, reinterpret_cast<uint64_t>(engine->currentByteView),
                              static_cast<uint64_t>(engine->templateStart > 0 ? engine->templateStart : 0)});
    TarnString* name = nullptr;
    RC_TRY(StringCreateFromUtf8String(&name, engine->factory, "parseBinaryTemplate"));
    StringHolder held(name);
    ResultsMark mark;
    RC_TRY(markResults(engine, &mark));
    const RC rc = ScriptEngineCallMethod(engine->inner, nullptr, name, &arguments);
    if (rc != RC_CALL_PYTHON_METHOD)
        return rc;
    // What the driver raised is logged and leaves no result to convert: the element covers nothing and the
    // mapping goes on.
    return cutBack(mark);
}

RC TemplateEngineConvertResult(ScriptEngine* engine)
{
    ScriptValues* values = nullptr;
    RC_TRY(ScriptEngineConvertResult(engine->inner, &values));
    if (values == nullptr || values->count == 0)
        return RC_SUCCESS;
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(ValueQueryType(values->values[0], &type));
    if (type != VALUE_NUMBER_SIGNED && type != VALUE_NUMBER_UNSIGNED)
        return RC_SUCCESS;
    int64_t bits = 0;
    RC_TRY(ValueQueryNumberSigned(values->values[0], &bits));
    if (bits < 0)
        return RC_SUCCESS;
    // The script element reads its first value as bytes.
    const uint64_t bytes = static_cast<uint64_t>(bits) / 8 + (bits % 8 != 0 ? 1 : 0);
    Value* value = nullptr;
    RC_TRY(ScriptEngineAddValue(engine, &value));
    return ValueSetNumberUnsigned(value, bytes);
}

static bool named(const TarnString* name, const char* text)
{
    const char* own = name != nullptr ? StringGetUTF8String(name) : nullptr;
    return own != nullptr && strcmp(own, text) == 0;
}

RC TemplateEngineSetGlobalLongLong(ScriptEngine* engine, void* target, const TarnString* name, int64_t value)
{
    if (named(name, "currentOffset"))
        engine->templateStart = value;
    return ScriptEngineSetGlobalLongLong(engine->inner, target, name, value);
}

RC TemplateEngineSetObject(ScriptEngine* engine, const TarnString* name, void* record,
                           const ScriptClassEntry* entry)
{
    if (named(name, "currentByteView")) {
        engine->currentByteView = static_cast<ByteView*>(record);
        return RC_SUCCESS;
    }
    if (named(name, "currentMapper"))
        engine->currentMapper = static_cast<StructureMapper*>(record);
    return ScriptEngineSetObjectVariable(engine->inner, name, record, entry);
}
