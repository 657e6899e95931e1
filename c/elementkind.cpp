#include "c/elementkind.h"

#include "c/elementbinary.h"
#include "c/elementcustom.h"
#include "c/elementgrammar.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementscript.h"
#include "c/elementstring.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <string.h>

ENGINE_SOURCE("c/elementkind");

const ElementKindDescriptor* const ElementKindTable[ELEMENT_KIND_COUNT] = {
    &ElementKindBinary, &ElementKindCustom, &ElementKindGrammarRef, &ElementKindNumber,    &ElementKindOffset,
    &ElementKindScript, &ElementKindString, &ElementKindStructure,  &ElementKindStructRef,
};

RC ElementKindLookup(uint32_t kind, const ElementKindDescriptor** descriptor)
{
    RC_REQUIRE(descriptor != nullptr);
    for (const ElementKindDescriptor* entry : ElementKindTable) {
        if (entry != nullptr && entry->kind == kind) {
            *descriptor = entry;
            return RC_SUCCESS;
        }
    }
    TraceMessage(nullptr, kEngineSource, __LINE__, "Invalid element type '%d'", static_cast<int>(kind));
    return RC_FAIL(RC_NOT_FOUND);
}

RC StructureElementDefaultIsEditable(ElementKindData* data, LogSrc* log, bool* editable)
{
    (void)data;
    (void)log;
    RC_REQUIRE(editable != nullptr);
    *editable = true;
    return RC_SUCCESS;
}

const char* StructureElementMessageName(StructureElement* element)
{
    TarnString* name = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || name == nullptr)
        return "unnamed";
    const char* text = StringGetUTF8String(name);
    return text != nullptr ? text : "unnamed";
}

RC StructureElementDestroyKindData(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    const ElementKindDescriptor* descriptor = nullptr;
    RC_TRY(ElementKindLookup(data->kind, &descriptor));
    if (descriptor->destroy != nullptr)
        RC_TRY(descriptor->destroy(data));
    memset(static_cast<void*>(data), 0, sizeof *data);
    return RC_SUCCESS;
}

static thread_local uint32_t nestingDepth = 0;

StructureNesting::StructureNesting() : result_(RC_SUCCESS)
{
    // A chain of STRUCTURE_MAX_DEPTH links has one structure more than links.
    if (nestingDepth > STRUCTURE_MAX_DEPTH) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structures nested deeper than 1000 levels");
        result_ = RC_FAIL(RC_OUT_OF_RANGE);
        return;
    }
    nestingDepth++;
}

StructureNesting::~StructureNesting()
{
    if (result_ == RC_SUCCESS)
        nestingDepth--;
}

static thread_local uint32_t openOperations[OPERATION_KINDS] = {};
static thread_local uint32_t spentOnOperation[OPERATION_KINDS] = {};

template <OperationKind kind> OperationBudget<kind>::OperationBudget()
{
    if (openOperations[kind]++ == 0)
        spentOnOperation[kind] = 0;
}

template <OperationKind kind> OperationBudget<kind>::~OperationBudget()
{
    openOperations[kind]--;
}

template <OperationKind kind> RC OperationBudget<kind>::charge()
{
    static const char* const overspent[OPERATION_KINDS] = {
        "More than 65536 elements derived or copied at once",
        "More than 65536 structures compared at once",
    };
    if (spentOnOperation[kind] >= STRUCTURE_MAX_MADE) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "%s", overspent[kind]);
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    spentOnOperation[kind]++;
    return RC_SUCCESS;
}

template class OperationBudget<OPERATION_MAKE_ELEMENTS>;
template class OperationBudget<OPERATION_COMPARE_STRUCTURES>;
