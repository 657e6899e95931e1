// The binary element kind: a run of raw bytes or bits, shown as bytes. Its kind data is a length.
#ifndef PLENWOOD_ELEMENTBINARY_H
#define PLENWOOD_ELEMENTBINARY_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindBinary;

// With defaults the length becomes -1 (everything that remains) in bytes, announced as a length change.
RC StructureElementBinaryInit(ElementKindData* data, StructureElement* element, bool defaults);
RC StructureElementBinaryDestroy(ElementKindData* data);
// The source's length record, with an expression of its own.
RC StructureElementBinaryCopy(ElementKindData* target, const ElementKindData* source);
// 0 when a's length is not set, else the length comparison.
int StructureElementBinaryCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB);
// Another kind's block becomes a binary one; a number's, offset's, string's or structure reference's length
// value and is-set stay, counted in bytes.
RC StructureElementBinaryConvert(ElementKindData* data);
// The grammar reader's entry: StructureElementSetLength.
RC StructureElementBinarySetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit);

#endif
