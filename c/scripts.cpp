#include "c/scripts.h"

#include "c/array.h"
#include "c/error.h"
#include "c/record.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <time.h>

ENGINE_SOURCE("c/scripts");

struct _Script {
    RecordHeader header;
    uint32_t id;
    TarnString* name;
    SCRIPT_LANGUAGE language;
    TarnString* source;
    TarnString* description;
    SCRIPT_TYPE type;
    void* code;
    FNSCRIPT_RELEASE_CODE releaseCode;
    int64_t modified; // seconds since 1970
    FNSCRIPTCHANGE callback;
    void* context;
    bool changed;
};

struct _ScriptList {
    RecordHeader header;
    SCRIPT_TYPE type;
    GrowArray<Script*> scripts; // a reference each
};

using StringHolder = ScopedRef<TarnString, StringDestroy>;
using ScriptHolder = ScopedRef<Script, ScriptDestroy>;

static int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

static void dropCode(Script* script)
{
    void* code = script->code;
    FNSCRIPT_RELEASE_CODE release = script->releaseCode;
    script->code = nullptr;
    script->releaseCode = nullptr;
    if (code != nullptr && release != nullptr && release(code) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "compiled code", "release");
}

RC ScriptCreate(Script** script)
{
    RC_REQUIRE(script != nullptr);
    Script* created = RecordCreate<Script>(RecordTag("SCRP"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->language = SCRIPT_LANGUAGE_LUA;
    created->modified = now();
    const RC rc = StringCreate(&created->source, nullptr);
    if (rc != RC_SUCCESS) {
        RecordFree(created);
        return RC_FAIL(rc);
    }
    *script = created;
    return RC_SUCCESS;
}

RC ScriptCreateCopy(Script** script, const Script* source)
{
    RC_REQUIRE(script != nullptr && source != nullptr);
    Script* created = nullptr;
    RC_TRY(ScriptCreate(&created));
    ScriptHolder copy(created);
    RC_TRY(ScriptSetDescription(created, source->description));
    RC_TRY(ScriptSetLanguage(created, source->language));
    RC_TRY(ScriptSetName(created, source->name));
    RC_TRY(ScriptSetSource(created, source->source));
    RC_TRY(ScriptSetType(created, source->type));
    *script = copy.release();
    return RC_SUCCESS;
}

RC ScriptCreateReference(Script** out, Script* script)
{
    RC_REQUIRE(out != nullptr && script != nullptr);
    RecordRetain(script);
    *out = script;
    return RC_SUCCESS;
}

static RC teardown(Script* script)
{
    dropCode(script);
    StringReplaceHeld(&script->name, nullptr);
    StringReplaceHeld(&script->source, nullptr);
    StringReplaceHeld(&script->description, nullptr);
    script->header.tag = RecordTag("FRED");
    RecordFree(script);
    return RC_SUCCESS;
}

RC ScriptDestroy(Script* script)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(RecordRelease(script, [script] { return teardown(script); }));
    return RC_SUCCESS;
}

RC ScriptDestroyArrayItem(Script* script)
{
    RC_TRY(ScriptDestroy(script));
    return RC_SUCCESS;
}

// Tells the callback of a stored change; the time is stamped only when it agrees.
static RC announce(Script* script)
{
    script->changed = true;
    if (script->callback != nullptr) {
        const RC rc = script->callback(script->context, script);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    script->modified = now();
    return RC_SUCCESS;
}

// Replaces a text by a copy of the new one; an equal text (or none for none) changes nothing.
static RC setText(Script* script, TarnString** slot, const TarnString* text, bool dropsCode)
{
    if (StringCompare(*slot, text) == 0 && (*slot == nullptr) == (text == nullptr))
        return RC_SUCCESS;
    TarnString* copy = nullptr;
    if (text != nullptr)
        RC_TRY(StringCreateCopy(&copy, text));
    StringReplaceHeld(slot, copy);
    if (dropsCode)
        dropCode(script);
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetName(Script* script, const TarnString* name)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(setText(script, &script->name, name, false));
    return RC_SUCCESS;
}

RC ScriptSetDescription(Script* script, const TarnString* description)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(setText(script, &script->description, description, false));
    return RC_SUCCESS;
}

RC ScriptSetSource(Script* script, const TarnString* source)
{
    RC_REQUIRE(script != nullptr);
    RC_TRY(setText(script, &script->source, source, true));
    return RC_SUCCESS;
}

RC ScriptSetLanguage(Script* script, SCRIPT_LANGUAGE language)
{
    RC_REQUIRE(script != nullptr);
    script->language = language;
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetType(Script* script, SCRIPT_TYPE type)
{
    RC_REQUIRE(script != nullptr);
    script->type = type;
    dropCode(script);
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetId(Script* script, uint32_t id)
{
    RC_REQUIRE(script != nullptr);
    script->id = id;
    RC_TRY(announce(script));
    return RC_SUCCESS;
}

RC ScriptSetChangeCallback(Script* script, FNSCRIPTCHANGE callback, void* context)
{
    RC_REQUIRE(script != nullptr);
    script->callback = callback;
    script->context = context;
    return RC_SUCCESS;
}

RC ScriptSetCompiledCode(Script* script, void* code, FNSCRIPT_RELEASE_CODE release)
{
    RC_REQUIRE(script != nullptr);
    dropCode(script);
    if (code != nullptr) {
        script->code = code;
        script->releaseCode = release;
    }
    return RC_SUCCESS;
}

RC ScriptQueryId(const Script* script, uint32_t* id)
{
    RC_REQUIRE(script != nullptr && id != nullptr);
    *id = script->id;
    return RC_SUCCESS;
}

RC ScriptQueryName(const Script* script, TarnString** name)
{
    RC_REQUIRE(script != nullptr && name != nullptr);
    *name = script->name;
    return RC_SUCCESS;
}

RC ScriptQueryDescription(const Script* script, TarnString** description)
{
    RC_REQUIRE(script != nullptr && description != nullptr);
    *description = script->description;
    return RC_SUCCESS;
}

RC ScriptQueryLanguage(const Script* script, SCRIPT_LANGUAGE* language)
{
    RC_REQUIRE(script != nullptr && language != nullptr);
    *language = script->language;
    return RC_SUCCESS;
}

RC ScriptQuerySource(const Script* script, TarnString** source)
{
    RC_REQUIRE(script != nullptr && source != nullptr);
    *source = script->source;
    return RC_SUCCESS;
}

RC ScriptQueryType(const Script* script, SCRIPT_TYPE* type)
{
    RC_REQUIRE(script != nullptr && type != nullptr);
    *type = script->type;
    return RC_SUCCESS;
}

RC ScriptQueryModificationTime(const Script* script, int64_t* time)
{
    RC_REQUIRE(script != nullptr && time != nullptr);
    *time = script->modified;
    return RC_SUCCESS;
}

RC ScriptQueryCompiledCode(const Script* script, void** code)
{
    RC_REQUIRE(script != nullptr && code != nullptr);
    *code = script->code;
    return RC_SUCCESS;
}

RC ScriptQueryModified(const Script* script, bool* modified)
{
    RC_REQUIRE(script != nullptr && modified != nullptr);
    *modified = script->changed;
    return RC_SUCCESS;
}

RC ScriptQueryChangeContext(const Script* script, FNSCRIPTCHANGE callback, void** context)
{
    RC_REQUIRE(script != nullptr && context != nullptr);
    *context = script->callback == callback ? script->context : nullptr;
    return RC_SUCCESS;
}

static int signOf(uint32_t a, uint32_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

int ScriptCompare(const Script* a, const Script* b)
{
    if (a == b)
        return 0;
    if (const int c =
            StringCompare(a != nullptr ? a->description : nullptr, b != nullptr ? b->description : nullptr))
        return c;
    if (const int c = signOf(a != nullptr ? static_cast<uint32_t>(a->language) : 0u,
                             b != nullptr ? static_cast<uint32_t>(b->language) : 0u))
        return c;
    if (const int c = StringCompare(a != nullptr ? a->name : nullptr, b != nullptr ? b->name : nullptr))
        return c;
    if (const int c = StringCompare(a != nullptr ? a->source : nullptr, b != nullptr ? b->source : nullptr))
        return c;
    return signOf(a != nullptr ? static_cast<uint32_t>(a->type) : 0u,
                  b != nullptr ? static_cast<uint32_t>(b->type) : 0u);
}

const char* ScriptLanguageName(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return "Lua";
    case SCRIPT_LANGUAGE_PYTHON:
        return "Python";
    case SCRIPT_LANGUAGE_BINARY_TEMPLATE:
        return "BinaryTemplate";
    default:
        return "unknown";
    }
}

const char* ScriptTypeName(SCRIPT_TYPE type)
{
    static const char* const kNames[] = {"Generic", "Grammar",  "File",     "ProcessResults",
                                         "Element", "DataType", "Selection"};
    if (type < SCRIPT_TYPE_GENERIC || type > SCRIPT_TYPE_SELECTION)
        return nullptr;
    return kNames[type - 1];
}

// ---- Lists ----

RC ScriptListCreate(ScriptList** list)
{
    RC_REQUIRE(list != nullptr);
    ScriptList* created = RecordCreate<ScriptList>(RecordTag("SCRL"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *list = created;
    return RC_SUCCESS;
}

RC ScriptListCreateReference(ScriptList** out, ScriptList* list)
{
    RC_REQUIRE(out != nullptr && list != nullptr);
    RecordRetain(list);
    *out = list;
    return RC_SUCCESS;
}

static RC teardownList(ScriptList* list)
{
    FirstFailure failures;
    while (list->scripts.count > 0) {
        Script* script = list->scripts[list->scripts.count - 1];
        list->scripts.count--;
        failures.keep(ScriptDestroyArrayItem(script));
    }
    list->scripts.release();
    list->header.tag = RecordTag("FRED");
    RecordFree(list);
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

RC ScriptListDestroy(ScriptList* list)
{
    RC_REQUIRE(list != nullptr);
    RC_TRY(RecordRelease(list, [list] { return teardownList(list); }));
    return RC_SUCCESS;
}

RC ScriptListAddScript(ScriptList* list, Script* script)
{
    RC_REQUIRE(list != nullptr && script != nullptr);
    RC_TRY(list->scripts.reserve(static_cast<uint64_t>(list->scripts.count) + 1));
    Script* taken = nullptr;
    RC_TRY(ScriptCreateReference(&taken, script));
    list->scripts.append(taken); // room was reserved: cannot fail
    return RC_SUCCESS;
}

RC ScriptListQueryScriptCount(const ScriptList* list, int32_t* count)
{
    RC_REQUIRE(list != nullptr && count != nullptr);
    *count = static_cast<int32_t>(list->scripts.count);
    return RC_SUCCESS;
}

RC ScriptListQueryScriptByIndex(const ScriptList* list, int32_t index, Script** script)
{
    RC_REQUIRE(list != nullptr && script != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= list->scripts.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *script = list->scripts[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

RC ScriptListSetType(ScriptList* list, SCRIPT_TYPE type)
{
    RC_REQUIRE(list != nullptr);
    list->type = type;
    return RC_SUCCESS;
}

RC ScriptListQueryType(const ScriptList* list, SCRIPT_TYPE* type)
{
    RC_REQUIRE(list != nullptr && type != nullptr);
    *type = list->type;
    return RC_SUCCESS;
}
