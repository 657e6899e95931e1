// Public header, installed for host programs (include/plenwood/c).
// The script element kind: a script decides how much data the element covers. Its kind data is
// ScriptKindData (c/elementkind.h): the script.
#ifndef PLENWOOD_ELEMENTSCRIPT_H
#define PLENWOOD_ELEMENTSCRIPT_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindScript;

// With defaults an element without script gets an empty Lua script.
RC StructureElementScriptInit(ElementKindData* data, StructureElement* element, bool defaults);
RC StructureElementScriptDestroy(ElementKindData* data);
// A copy of the source's script, when it has one.
RC StructureElementScriptCopy(ElementKindData* target, const ElementKindData* source);
int StructureElementScriptCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB);
// Another kind's block becomes a script block without script.
RC StructureElementScriptConvert(ElementKindData* data);
// Runs the element's script in the mapping's engine of its language with the element's place as globals:
// its first answer is a length in bytes (cut to what remains, logged) or, as a boolean, the exceeded flag.
// No value. A missing language or source is logged and reported as exceeded.
RC StructureElementScriptMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result);
// Borrowed: own script, else the nearest script parent element's; NULL when none.
RC StructureElementScriptQueryScript(StructureElement* element, Script** script);
RC StructureElementScriptQueryScriptIsInherited(StructureElement* element, bool* inherited);
// Keeps a reference on the script (or none). The same script: nothing.
RC StructureElementScriptSetScript(StructureElement* element, Script* script);

#endif
