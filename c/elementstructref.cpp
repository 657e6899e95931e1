/*
 * Implements the structure-reference kind as a thin layer over the offset kind: destroying,
 * copying, converting and the accessors all forward to the offset functions. Only the comparison
 * has logic of its own, and it reads the structure straight from the offset member of the kind
 * data.
 */
#include "c/elementstructref.h"

#include "c/elementoffset.h"
#include "c/error.h"
#include "c/strutil.h"

ENGINE_SOURCE("c/elementstructref");

// The initialisers are positional, so their order must follow the fields of ElementKindDescriptor;
// the null slots are those this kind supplies nothing for.
const ElementKindDescriptor ElementKindStructRef = {
    ELEMENT_STRUCTURE_REF,
    nullptr,
    StructureElementStructRefDestroy,
    StructureElementStructRefCopy,
    StructureElementStructRefCompare,
    StructureElementStructRefConvert,
    StructureElementDefaultIsEditable,
    nullptr,
};

RC StructureElementStructRefDestroy(ElementKindData* data)
{
    RC_TRY(StructureElementOffsetDestroy(data));
    return RC_SUCCESS;
}

RC StructureElementStructRefCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_TRY(StructureElementOffsetCopy(target, source));
    return RC_SUCCESS;
}

int StructureElementStructRefCompare(const ElementKindData* a, const ElementKindData* b,
                                     StructureElement* elementB)
{
    (void)elementB;
    // The kind is not checked here, so both blocks must already keep their data in the offset
    // member.
    Structure* first = a->offset.structure;
    Structure* second = b->offset.structure;
    if (first == nullptr || second == nullptr)
        return 0;
    // By name: references to equally named structures of two grammars describe the same data.
    TarnString* firstName = nullptr;
    TarnString* secondName = nullptr;
    // A failed name lookup also gives 0, as an int result cannot carry an RC; 0 therefore does not
    // prove that the names are equal.
    if (StructureQueryName(first, &firstName) != RC_SUCCESS ||
        StructureQueryName(second, &secondName) != RC_SUCCESS)
        return 0;
    return StringCompare(firstName, secondName);
}

RC StructureElementStructRefConvert(ElementKindData* data)
{
    RC_TRY(StructureElementOffsetConvertTo(data, ELEMENT_STRUCTURE_REF));
    return RC_SUCCESS;
}

RC StructureElementStructRefQueryStructure(StructureElement* element, Structure** structure)
{
    RC_TRY(StructureElementOffsetQueryReferencedStructure(element, structure));
    return RC_SUCCESS;
}

RC StructureElementStructRefQueryStructureName(StructureElement* element, TarnString** name)
{
    RC_TRY(StructureElementOffsetQueryReferencedStructureName(element, name));
    return RC_SUCCESS;
}

RC StructureElementStructRefSetStructure(StructureElement* element, Structure* structure)
{
    RC_TRY(StructureElementOffsetSetReferencedStructure(element, structure));
    return RC_SUCCESS;
}
