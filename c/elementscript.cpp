#include "c/elementscript.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementscript");

const ElementKindDescriptor ElementKindScript = {
    ELEMENT_SCRIPT, nullptr, nullptr, nullptr, nullptr, nullptr, StructureElementDefaultIsEditable, nullptr,
};
