// Public header, installed for host programs (include/plenwood/c).
// The structure-reference element kind: places an instance of another structure at the current position
// without owning it. It keeps the structure in the offset kind's data (c/elementoffset.h), so an offset and a
// structure reference turn into each other without losing it.
#ifndef PLENWOOD_ELEMENTSTRUCTREF_H
#define PLENWOOD_ELEMENTSTRUCTREF_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindStructRef;

RC StructureElementStructRefDestroy(ElementKindData* data);
RC StructureElementStructRefCopy(ElementKindData* target, const ElementKindData* source);
// 0 unless both hold a structure; then the comparison of the structures' names.
int StructureElementStructRefCompare(const ElementKindData* a, const ElementKindData* b,
                                     StructureElement* elementB);
RC StructureElementStructRefConvert(ElementKindData* data);
// Borrowed; the offset kind's referenced structure and its name.
RC StructureElementStructRefQueryStructure(StructureElement* element, Structure** structure);
RC StructureElementStructRefQueryStructureName(StructureElement* element, TarnString** name);
RC StructureElementStructRefSetStructure(StructureElement* element, Structure* structure);

#endif
