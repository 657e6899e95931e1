// Public header, installed for host programs (include/plenwood/c).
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
// Whether the script can write a value back (defines a fill hook): asked of the script by running it, once
// per change of the script; false without a script.
RC StructureElementCustomIsEditable(ElementKindData* data, LogSrc* log, bool* editable);
// Runs the data-type script over the element's range, which the script maps itself: no value, the length
// the script answered (the element's range when it answered nothing). A range beyond what remains, or an
// answer beyond it, is logged and reported as exceeded.
RC StructureElementCustomMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result);
// Borrowed: own script, else the nearest custom parent element's; NULL when none.
RC StructureElementCustomQueryScript(StructureElement* element, Script** script);
// Keeps a reference on the script (or none). The same script: nothing.
RC StructureElementCustomSetScript(StructureElement* element, Script* script);
// Terminates and lets go of the runners the mapper's run kept for its custom elements' scripts; the first
// failure is returned. The mapper calls it when its run ends.
RC StructureElementCustomEndRun(MAPPING_RUNTIME_DATA* mapper);

#endif
