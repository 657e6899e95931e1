#include "c/elementoffset.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementoffset");

// Placeholder until the kind is written: no operations.
const ElementKindDescriptor ElementKindOffset = {
    ELEMENT_OFFSET, nullptr, nullptr, nullptr, nullptr, nullptr, StructureElementDefaultIsEditable, nullptr,
};

RC StructureElementOffsetQueryValueExpression(StructureElement* element, Expression** expression)
{
    (void)element;
    RC_REQUIRE(expression != nullptr);
    *expression = nullptr;
    return RC_SUCCESS;
}
