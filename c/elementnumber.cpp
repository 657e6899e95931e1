#include "c/elementnumber.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementnumber");

// Placeholder until the kind is written: no operations.
const ElementKindDescriptor ElementKindNumber = {
    ELEMENT_NUMBER, nullptr, nullptr, nullptr, nullptr, nullptr, StructureElementDefaultIsEditable, nullptr,
};

RC StructureElementNumberQueryValueExpression(StructureElement* element, Expression** expression)
{
    (void)element;
    RC_REQUIRE(expression != nullptr);
    *expression = nullptr;
    return RC_SUCCESS;
}
