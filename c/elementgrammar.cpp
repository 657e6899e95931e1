#include "c/elementgrammar.h"

#include "c/error.h"

ENGINE_SOURCE("c/elementgrammar");

// Placeholder until the kind is written: no operations.
const ElementKindDescriptor ElementKindGrammarRef = {
    ELEMENT_GRAMMAR_REF,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    StructureElementDefaultIsEditable,
    nullptr,
};
