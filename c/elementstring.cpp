#include "c/elementstring.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementstring");

// Placeholder until the kind is written: no operations.
const ElementKindDescriptor ElementKindString = {
    ELEMENT_STRING, nullptr, nullptr, nullptr, nullptr, nullptr, StructureElementDefaultIsEditable, nullptr,
};
