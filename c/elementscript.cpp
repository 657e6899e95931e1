#include "c/elementscript.h"

#include "c/error.h"
#include "c/scripts.h"

ENGINE_SOURCE("c/elementscript");

const ElementKindDescriptor ElementKindScript = {
    ELEMENT_SCRIPT,
    StructureElementScriptInit,
    StructureElementScriptDestroy,
    StructureElementScriptCopy,
    StructureElementScriptCompare,
    StructureElementScriptConvert,
    StructureElementDefaultIsEditable,
    nullptr,
};

using ScriptHolder = ScopedRef<Script, ScriptDestroy>;

RC StructureElementScriptInit(ElementKindData* data, StructureElement* element, bool defaults)
{
    RC_REQUIRE(data != nullptr && element != nullptr);
    if (!defaults)
        return RC_SUCCESS;
    Script* made = nullptr;
    if (data->script.script == nullptr) {
        RC_TRY(ScriptCreate(&made));
        RC_TRY(ScriptSetLanguage(made, SCRIPT_LANGUAGE_LUA));
    }
    ScriptHolder held(made);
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
    if (source->script.script == nullptr)
        return RC_SUCCESS;
    Script* copy = nullptr;
    RC_TRY(ScriptCreateCopy(&copy, source->script.script));
    RC_RELEASE(ScriptDestroy, target->script.script);
    target->script.script = copy;
    return RC_SUCCESS;
}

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
    RC_TRY(StructureElementDestroyKindData(data));
    data->kind = ELEMENT_SCRIPT;
    return RC_SUCCESS;
}

RC StructureElementScriptQueryScript(StructureElement* element, Script** script)
{
    RC_REQUIRE(script != nullptr);
    StructureElement* own = StructureElementKindFind(
        element, ELEMENT_SCRIPT, [](const ElementKindData& data) { return data.script.script != nullptr; });
    *script = own != nullptr ? StructureElementQueryKindData(own)->script.script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementScriptQueryScriptIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_SCRIPT);
    *inherited = data != nullptr && data->script.script == nullptr &&
                 StructureElementKindParent(element, ELEMENT_SCRIPT) != nullptr;
    return RC_SUCCESS;
}

RC StructureElementScriptSetScript(StructureElement* element, Script* script)
{
    RC_REQUIRE(element != nullptr);
    ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_SCRIPT);
    if (data == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (data->script.script == script)
        return RC_SUCCESS;
    Script* taken = nullptr;
    if (script != nullptr)
        RC_TRY(ScriptCreateReference(&taken, script));
    ScriptHolder held(taken);
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_SCRIPT, [&] {
        Script* old = data->script.script;
        data->script.script = held.release();
        RC_RELEASE(ScriptDestroy, old);
    }));
    return RC_SUCCESS;
}
