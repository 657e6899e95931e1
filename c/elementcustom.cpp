#include "c/elementcustom.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementcustom");

const ElementKindDescriptor ElementKindCustom = {
    ELEMENT_CUSTOM, nullptr, nullptr, nullptr, nullptr, nullptr, StructureElementDefaultIsEditable, nullptr,
};
