#include "c/elementstructref.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementstructref");

// Placeholder until the kind is written: no operations.
const ElementKindDescriptor ElementKindStructRef = {
    ELEMENT_STRUCTURE_REF,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    StructureElementDefaultIsEditable,
    nullptr,
};

RC StructureElementStructRefQueryStructureName(StructureElement* element, TarnString** name)
{
    (void)element;
    RC_REQUIRE(name != nullptr);
    *name = nullptr;
    return RC_SUCCESS;
}
