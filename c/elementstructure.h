// Public header, installed for host programs (include/plenwood/c).
// The structure element kind: the element that stands for a whole structure inside another. Its kind data
// is the structure.
#ifndef PLENWOOD_ELEMENTSTRUCTURE_H
#define PLENWOOD_ELEMENTSTRUCTURE_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindStructure;

RC StructureElementStructureDestroy(ElementKindData* data);
// A handle on a new copy of the source's structure (StructureCopy), not on the same one.
RC StructureElementStructureCopy(ElementKindData* target, const ElementKindData* source);
// StructureCompare of the two structures.
int StructureElementStructureCompare(const ElementKindData* a, const ElementKindData* b,
                                     StructureElement* elementB);
// Another kind's block becomes a structure element's without a structure.
RC StructureElementStructureConvert(ElementKindData* data);
// Borrowed: the element's structure, else its parent element's; NULL (RC_SUCCESS) for no element.
RC StructureElementStructureQueryStructure(StructureElement* element, Structure** structure);
// Holds a handle on the structure (which must be given) in place of the one held before. No notification.
RC StructureElementStructureSetStructure(StructureElement* element, Structure* structure);

#endif
