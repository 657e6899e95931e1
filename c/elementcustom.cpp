#include "c/elementcustom.h"

#include "c/error.h"
#include "c/scripts.h"

ENGINE_SOURCE("c/elementcustom");

// IsEditable runs the script and comes with mapping.
const ElementKindDescriptor ElementKindCustom = {
    ELEMENT_CUSTOM,
    nullptr,
    StructureElementCustomDestroy,
    StructureElementCustomCopy,
    StructureElementCustomCompare,
    nullptr,
    nullptr,
    nullptr,
};

RC StructureElementCustomDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    RC_TRY_RELEASE(ScriptDestroy, data->custom.script);
    RC_TRY(LengthDataRelease(&data->custom.length));
    return RC_SUCCESS;
}

RC StructureElementCustomCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    Script* copy = nullptr;
    if (source->custom.script != nullptr)
        RC_TRY(ScriptCreateCopy(&copy, source->custom.script));
    ScopedRef<Script, ScriptDestroy> held(copy);
    // The length goes with the script: without it a copy would hand its script everything that remains.
    RC_TRY(LengthDataCopy(&target->custom.length, &source->custom.length, nullptr));
    RC_RELEASE(ScriptDestroy, target->custom.script);
    target->custom.script = held.release();
    return RC_SUCCESS;
}

int StructureElementCustomCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    (void)elementB;
    if (a->custom.script == nullptr)
        return 0;
    return ScriptCompare(a->custom.script, b->custom.script);
}

RC StructureElementCustomQueryScript(StructureElement* element, Script** script)
{
    RC_REQUIRE(script != nullptr);
    StructureElement* own = StructureElementKindFind(
        element, ELEMENT_CUSTOM, [](const ElementKindData& data) { return data.custom.script != nullptr; });
    *script = own != nullptr ? StructureElementQueryKindData(own)->custom.script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementCustomSetScript(StructureElement* element, Script* script)
{
    RC_REQUIRE(element != nullptr);
    ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_CUSTOM);
    if (data == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (data->custom.script == script)
        return RC_SUCCESS;
    Script* taken = nullptr;
    if (script != nullptr)
        RC_TRY(ScriptCreateReference(&taken, script));
    ScopedRef<Script, ScriptDestroy> held(taken);
    RC_TRY(StructureElementChangeKindData(element, ELEMENT_CHANGE_SCRIPT, [&] {
        Script* old = data->custom.script;
        data->custom.script = held.release();
        // What the old script could do says nothing of the new one.
        data->custom.canFill = false;
        data->custom.scriptTime = 0;
        RC_RELEASE(ScriptDestroy, old);
    }));
    return RC_SUCCESS;
}
