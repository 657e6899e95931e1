// The custom element kind: a field whose meaning a data-type script supplies. Its kind data is
// CustomKindData (c/elementkind.h): the script and a length.
#ifndef PLENWOOD_ELEMENTCUSTOM_H
#define PLENWOOD_ELEMENTCUSTOM_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindCustom;

RC StructureElementCustomDestroy(ElementKindData* data);
// A copy of the source's script and its length.
RC StructureElementCustomCopy(ElementKindData* target, const ElementKindData* source);
// 0 when a has no script, else ScriptCompare.
int StructureElementCustomCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB);
// Borrowed: own script, else the nearest custom parent element's; NULL when none.
RC StructureElementCustomQueryScript(StructureElement* element, Script** script);
// Keeps a reference on the script (or none). The same script: nothing.
RC StructureElementCustomSetScript(StructureElement* element, Script* script);

#endif
