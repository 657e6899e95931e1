// Public header, installed for host programs (include/plenwood/c).
// The number element kind: an integer or floating-point field of 1 to 64 bits with its signedness, byte
// order, display form, an optional value expression computing the value instead of reading it, and masks
// naming bit fields of the value. Its kind data is NumberKindData (c/elementkind.h).
//
// Getters answer the element's own value when set, else the nearest number element up the parent chain
// that sets it; the chain ends at an element of another kind. A getter given no element, or an element of
// another kind, answers as at the end of the chain; setters give RC_INVALID_PARAMETER for no element and
// RC_INVALID_CONTEXT for another kind.
#ifndef PLENWOOD_ELEMENTNUMBER_H
#define PLENWOOD_ELEMENTNUMBER_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindNumber;

// Without defaults: length 1 byte (not set), nothing else set. With them: integer, decimal, length 1 byte.
RC StructureElementNumberInit(ElementKindData* data, StructureElement* element, bool defaults);
RC StructureElementNumberDestroy(ElementKindData* data);
// Signed, endianness, display and type with their is-set flags, the length and a copy of every mask; not
// the byte alignment nor the value expression.
RC StructureElementNumberCopy(ElementKindData* target, const ElementKindData* source);
int StructureElementNumberCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB);
// Another kind's block becomes a number's, keeping a length (limited to 1..8 bytes) and an offset's
// display and byte order.
RC StructureElementNumberConvert(ElementKindData* data);
// Yes exactly when the element has no value expression of its own.
RC StructureElementNumberIsEditable(ElementKindData* data, LogSrc* log, bool* editable);
// Reads the number at the position in its byte order (the mapper's for a dynamic one): a field longer than
// what remains is logged and exceeded, one of 0 bits skipped, one above 64 bits (or negative) read as 64.
RC StructureElementNumberMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result);

RC StructureElementNumberQueryType(StructureElement* element, NUMBER_TYPE* type);
RC StructureElementNumberSetType(StructureElement* element, NUMBER_TYPE type);
// Unset up the chain: the default of the structure enclosing the chain's last element, unsigned when none.
RC StructureElementNumberQuerySigned(StructureElement* element, SIGNED_TYPE* signedType);
RC StructureElementNumberQuerySignedIsInherited(StructureElement* element, bool* inherited);
RC StructureElementNumberSetSigned(StructureElement* element, SIGNED_TYPE signedType);
// Unset up the chain: the default of the structure enclosing the chain's last element, big when none.
RC StructureElementNumberQueryEndianess(StructureElement* element, ENDIAN_TYPE* endianness);
RC StructureElementNumberQueryEndianessIsInherited(StructureElement* element, bool* inherited);
RC StructureElementNumberSetEndianess(StructureElement* element, ENDIAN_TYPE endianness);
RC StructureElementNumberQueryDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE* display);
RC StructureElementNumberQueryDisplayIsInherited(StructureElement* element, bool* inherited);
RC StructureElementNumberSetDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE display);
RC StructureElementNumberQueryByteAlignment(StructureElement* element, BYTE_ALIGNMENT* alignment);
RC StructureElementNumberQueryByteAlignmentIsInherited(StructureElement* element, bool* inherited);
RC StructureElementNumberSetByteAlignment(StructureElement* element, BYTE_ALIGNMENT alignment);
// Borrowed; NULL when the value is read.
RC StructureElementNumberQueryValueExpression(StructureElement* element, Expression** expression);
RC StructureElementNumberQueryValueExpressionIsInherited(StructureElement* element, bool* inherited);
// An empty or absent text clears it. A text that does not parse traces "Error parsing expression '%s'" and
// keeps the previous expression; announced either way, RC_SUCCESS.
RC StructureElementNumberSetValueExpression(StructureElement* element, const TarnString* text);
// Normalised to 1..64 bits or 1..8 bytes (floats to 16, 32 or 64 bits), then StructureElementSetLength;
// masks follow the new length.
RC StructureElementNumberSetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit);
// The own masks when there are any, else the parent's.
RC StructureElementNumberQueryMaskCount(StructureElement* element, int32_t* count);
// Borrowed; RC_NOT_FOUND when the chain has no masks, RC_OUT_OF_RANGE for an index outside the count.
RC StructureElementNumberQueryMaskByIndex(StructureElement* element, int32_t index, Mask** mask);
// Appends a further reference on the mask, sized to the element's own length (8 bits for an expression).
RC StructureElementNumberAddMask(StructureElement* element, Mask* mask);

#endif
