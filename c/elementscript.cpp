/*
 * Lets a script decide how many bits of the data an element covers. The descriptor gives the
 * shared element code this kind's lifecycle, compare and mapping functions, all working on a block
 * that holds one script pointer. A script is created, copied or referenced before the block
 * changes, so a failure on the way leaves the old one in place. Mapping finds the script through
 * the element's parents, publishes the element's place as engine globals, runs the script and
 * reads its first return value as a length or a flag.
 */
#include "c/elementscript.h"

#include "c/element.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/scripts.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twgrammar.h"
#include "c/value.h"

ENGINE_SOURCE("c/elementscript");

// The entries are positional, so their order has to follow the fields of ElementKindDescriptor.
const ElementKindDescriptor ElementKindScript = {
    ELEMENT_SCRIPT,
    StructureElementScriptInit,
    StructureElementScriptDestroy,
    StructureElementScriptCopy,
    StructureElementScriptCompare,
    StructureElementScriptConvert,
    StructureElementDefaultIsEditable,
    StructureElementScriptMap,
};


RC StructureElementScriptInit(ElementKindData* data, StructureElement* element, bool defaults)
{
    RC_REQUIRE(data != nullptr && element != nullptr);
    if (!defaults)
        return RC_SUCCESS;
    Script* made = nullptr;
    // An element that already has a script keeps it, so asking for defaults again does no harm to
    // it.
    if (data->script.script == nullptr) {
        RC_TRY(ScriptCreate(&made));
        RC_TRY(ScriptSetLanguage(made, SCRIPT_LANGUAGE_LUA));
    }
    // Owns the new script until the block takes it, and frees it when the change fails or the
    // callback does not use it.
    ScriptHolder held(made);
    // The block is tested again inside the callback because an observer of the change may have
    // given the element a script meanwhile; storing over that one would lose it.
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_SCRIPT_KIND, [&] {
        if (data->script.script == nullptr)
            data->script.script = held.release();
    }));
    return RC_SUCCESS;
}

RC StructureElementScriptDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    RC_TRY_RELEASE(ScriptDestroy, data->script.script);
    return RC_SUCCESS;
}

RC StructureElementScriptCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    // A source without script leaves the target's script as it is.
    if (source->script.script == nullptr)
        return RC_SUCCESS;
    Script* copy = nullptr;
    // The copy exists before the target's old script goes: a failed copy changes nothing, and a
    // block copied onto itself still has its script to read from.
    RC_TRY(ScriptCreateCopy(&copy, source->script.script));
    RC_RELEASE(ScriptDestroy, target->script.script);
    target->script.script = copy;
    return RC_SUCCESS;
}

// Compares the blocks' own scripts only; an inherited script does not count, so elementB, which
// could lead to it, is not used.
int StructureElementScriptCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    (void)elementB;
    return ScriptCompare(a->script.script, b->script.script);
}

RC StructureElementScriptConvert(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    if (data->kind == ELEMENT_SCRIPT)
        return RC_SUCCESS;
    // Must come before the new kind is set: the call gets only the block, whose kind tells what it
    // holds.
    RC_TRY(StructureElementDestroyKindData(data));
    data->kind = ELEMENT_SCRIPT;
    return RC_SUCCESS;
}

RC StructureElementScriptQueryScript(StructureElement* element, Script** script)
{
    RC_REQUIRE(script != nullptr);
    // The search passes over script elements with an empty block, so the element found, and the
    // block read from it, may belong to a parent.
    StructureElement* own = StructureElementKindFind(
        element, ELEMENT_SCRIPT, [](const ElementKindData& data) { return data.script.script != nullptr; });
    *script = own != nullptr ? StructureElementQueryKindData(own)->script.script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementScriptQueryScriptIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    // Only the existence of a script parent is tested, not whether it holds a script, so the
    // answer can be true while the script query gives null.
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_SCRIPT);
    *inherited = data != nullptr && data->script.script == nullptr &&
                 StructureElementKindParent(element, ELEMENT_SCRIPT) != nullptr;
    return RC_SUCCESS;
}

RC StructureElementScriptSetScript(StructureElement* element, Script* script)
{
    ScriptKindData* block = nullptr;
    RC_TRY(StructureElementKindBlockToChange(element, ELEMENT_SCRIPT, &ElementKindData::script, &block));
    // Compares pointers and returns before any change is announced; an equal script in another
    // object still counts as a change.
    if (block->script == script)
        return RC_SUCCESS;
    Script* taken = nullptr;
    if (script != nullptr)
        RC_TRY(ScriptCreateReference(&taken, script));
    // Holds the new reference until the callback stores it, so a refused change gives it back.
    ScriptHolder held(taken);
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_SCRIPT, [&] {
        // The new script is stored before the old one is released, so the block never points to a
        // script already given up.
        Script* old = block->script;
        block->script = held.release();
        RC_RELEASE(ScriptDestroy, old);
    }));
    return RC_SUCCESS;
}

// The engine globals a script element's script reads its place from.
static RC setGlobals(MAPPING_RUNTIME_DATA* runtime, ScriptEngine* engine, Structure* structure,
                     StructureElement* element, uint64_t position, int64_t available)
{
    RC_TRY(ScriptEngineSetGlobalObject(engine, "currentStructure", "Structure", structure));
    RC_TRY(ScriptEngineSetGlobalObject(engine, "currentElement", "Element", element));
    // Positions and sizes come in bits, and the byte globals round down: position 20 with 100 bits
    // available gives offset 2 and remaining size 12.
    const struct {
        const char* name;
        int64_t value;
    } numbers[] = {
        {"currentOffset", static_cast<int64_t>(position / 8)},
        {"currentOffsetBits", static_cast<int64_t>(position)},
        {"remainingSize", available / 8},
        {"remainingSizeBits", available},
    };
    StringFactory* factory = StructureMapperQueryStringFactory(runtime);
    for (const auto& number : numbers) {
        TarnString* name = nullptr;
        RC_TRY(StringCreateFromUtf8String(&name, factory, number.name));
        // Frees the name at the end of each round, also when setting the global fails.
        ScopedRef<TarnString, StringDestroy> held(name);
        RC_TRY(ScriptEngineSetGlobalLongLong(engine, nullptr, name, number.value));
    }
    return RC_SUCCESS;
}

// Loads and runs the script with the grammar's change callbacks held back: what the script changes in the
// grammar while it maps is no edit of the grammar's user.
static RC runScript(ScriptEngine* engine, Script* script, Grammar* grammar)
{
    RC_TRY(ScriptEngineLoadScript(engine, script));
    if (grammar != nullptr)
        RC_TRY(GrammarDisableChangeCallback(grammar));
    // The result is kept instead of returned at once, so that the callbacks are enabled again
    // after a failing script too.
    const RC rc = ScriptEngineExecute(engine);
    const RC enabled = grammar != nullptr ? GrammarEnableChangeCallback(grammar, false) : RC_SUCCESS;
    // The script's own error takes precedence over one from enabling the callbacks.
    RC_TRY(rc);
    RC_TRY(enabled);
    return RC_SUCCESS;
}

// The script's first return value as a length in bits, or as the exceeded flag when it is a boolean.
static RC scriptAnswer(ScriptEngine* engine, int64_t* length, bool* exceeded)
{
    ScriptValues* values = nullptr;
    RC_TRY(ScriptEngineConvertResult(engine, &values));
    // A script that returns nothing, or a value neither boolean nor number, leaves both outputs as
    // the caller set them: length 0, not exceeded.
    if (values == nullptr || values->count == 0)
        return RC_SUCCESS;
    Value* first = values->values[0];
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(ValueQueryType(first, &type));
    if (type == VALUE_BOOLEAN) {
        RC_TRY(ValueQueryBoolean(first, exceeded));
    } else if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT) {
        uint64_t bytes = 0;
        // The number counts bytes: 3 becomes 24 bits. From 2^60 bytes on, the product would pass
        // INT64_MAX.
        RC_TRY(ValueQueryNumberUnsigned(first, &bytes));
        // Saturated: an answer past the signed range is still more than any data holds.
        *length = bytes > static_cast<uint64_t>(INT64_MAX / 8) ? INT64_MAX : static_cast<int64_t>(bytes * 8);
    }
    return RC_SUCCESS;
}

// Names the engine for the trace message only; any language but Lua and Python gets the template
// engine's name.
static const char* engineName(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return "Lua script engine";
    case SCRIPT_LANGUAGE_PYTHON:
        return "Python script engine";
    default:
        return "Binary template engine";
    }
}

// The outputs are written together at the end, so a failing return leaves them untouched.
RC StructureElementScriptMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result)
{
    RC_REQUIRE(runtime != nullptr && element != nullptr && value != nullptr && length != nullptr &&
               exceeded != nullptr);
    bool disabled = false;
    RC_TRY(StructureElementQueryDisabled(element, &disabled));
    Script* script = nullptr;
    RC_TRY(StructureElementScriptQueryScript(element, &script));
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
    TarnString* source = nullptr;
    if (script != nullptr) {
        RC_TRY(ScriptQueryLanguage(script, &language));
        RC_TRY(ScriptQuerySource(script, &source));
    }
    const char* text = source != nullptr ? StringGetUTF8String(source) : nullptr;
    int64_t mapped = 0;
    bool over = false;
    // An element with only its default script has a language but no source and ends here. This is
    // logged, not returned as an error.
    if (language == SCRIPT_LANGUAGE_UNKNOWN || text == nullptr || text[0] == '\0') {
        RC_TRY(StructureMapperLog(
            runtime, LOG_MESSAGE_HIGHLIGHT, static_cast<int64_t>(position), "SCR", 2000, SEVERITY_ERROR,
            language == SCRIPT_LANGUAGE_UNKNOWN
                ? "Scripting language of element '%s' of structure '%s' not set"
                : "Script of element '%s' of structure '%s' not set",
            StructureElementMessageName(element), StructureMapperStructureNameOf(runtime, element)));
        over = true;
    } else {
        ScriptEngine* engine = nullptr;
        RC_TRY(StructureMapperQueryScriptEngine(runtime, language, &engine));
        // Unlike a missing script, a missing engine fails the call.
        if (engine == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "%s not initialized", engineName(language));
            return RC_FAIL(RC_LUA_NOT_INITIALIZED);
        }
        Structure* structure = nullptr;
        RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));
        Grammar* grammar = nullptr;
        RC_TRY(StructureMapperQueryCurrentGrammar(runtime, &grammar));

        {
            // Made before the globals are set and kept until the answer is read, so it spans the
            // whole run.
            const MapperScriptScope scope(runtime, structure, element, position, remaining);
            RC_TRY(setGlobals(runtime, engine, structure, element, position, remaining));
            RC_TRY(runScript(engine, script, grammar));
            RC_TRY(scriptAnswer(engine, &mapped, &over));
        }

        // With 100 bits remaining, an answer of 20 bytes is 160 bits: it is logged and cut to 100,
        // and the exceeded flag stays false.
        if (mapped > remaining) {
            RC_TRY(StructureMapperLog(
                runtime, 0, static_cast<int64_t>(position), "SCR", 2000, SEVERITY_ERROR,
                "Scripting element returned length '%lld' bits but only %lld bits available",
                static_cast<long long>(mapped), static_cast<long long>(remaining)));
            mapped = remaining;
        }
    }
    *value = nullptr;
    *length = mapped;
    *exceeded = over;
    // A disabled element still runs its script and reports its length; only this flag differs.
    if (result != nullptr)
        *result = !disabled;
    return RC_SUCCESS;
}
