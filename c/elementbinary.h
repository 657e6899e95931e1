// Public header, installed for host programs (include/plenwood/c).
// The binary element kind: a run of raw bytes or bits, shown as bytes. Its kind data is a length.
#ifndef PLENWOOD_ELEMENTBINARY_H
#define PLENWOOD_ELEMENTBINARY_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindBinary;

// A binary value keeps at most the first 1,024 bytes of its field; the length read covers the whole field.
enum { BINARY_VALUE_MAX_BITS = 8192 };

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
// Reads the field as a binary value: -1 is everything that remains; a length past what remains (or negative)
// is logged and reported exceeded, with no value.
RC StructureElementBinaryMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result);
// The grammar reader's entry: StructureElementSetLength.
RC StructureElementBinarySetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit);

#endif
