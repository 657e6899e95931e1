// Public header, installed for host programs (include/plenwood/c).
// The offset element kind: a number of 1 to 8 bytes in the data that points elsewhere, adjusted by an
// additional offset and taken relative to another element, at which an instance of the referenced structure
// lies. Its kind data is OffsetKindData (c/elementkind.h), which structure references share: offset getters
// and setters take elements of both kinds.
//
// Getters answer the element's own value when set, else the nearest offset or structure-reference element up
// the parent chain that sets it; the chain ends at an element of another kind. A getter given no element, or
// an element of another kind, answers as at the end of the chain; setters and inherited tests give
// RC_INVALID_PARAMETER for no element, setters RC_INVALID_CONTEXT for another kind, for which inherited tests
// answer false.
#ifndef PLENWOOD_ELEMENTOFFSET_H
#define PLENWOOD_ELEMENTOFFSET_H

#include "c/elementkind.h"

extern const ElementKindDescriptor ElementKindOffset;

// Without defaults: length 1, hex, follows null references, nothing set. With them: length 1 byte, hex and
// following null references, set.
RC StructureElementOffsetInit(ElementKindData* data, StructureElement* element, bool defaults);
RC StructureElementOffsetDestroy(ElementKindData* data);
// Endianness, length, additional offset and the referenced structure; not the rest.
RC StructureElementOffsetCopy(ElementKindData* target, const ElementKindData* source);
int StructureElementOffsetCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB);
RC StructureElementOffsetConvert(ElementKindData* data);
// Another kind's data made the shared data of `kind` (offset or structure reference), keeping a binary's,
// number's or string's length and a number's display; between the two kinds only the kind changes.
RC StructureElementOffsetConvertTo(ElementKindData* data, STRUCTURE_ELEMENT_TYPE kind);
// Yes exactly when the element holds no value expression.
RC StructureElementOffsetIsEditable(ElementKindData* data, LogSrc* log, bool* editable);

RC StructureElementOffsetQueryDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE* display);
RC StructureElementOffsetQueryDisplayIsInherited(StructureElement* element, bool* inherited);
RC StructureElementOffsetSetDisplay(StructureElement* element, NUMBER_DISPLAY_TYPE display);
// Unset up the chain: the default of the structure enclosing the chain's last element, big when none.
RC StructureElementOffsetQueryEndianess(StructureElement* element, ENDIAN_TYPE* endianness);
RC StructureElementOffsetQueryEndianessIsInherited(StructureElement* element, bool* inherited);
RC StructureElementOffsetSetEndianess(StructureElement* element, ENDIAN_TYPE endianness);
// True at the end of the chain.
RC StructureElementOffsetQueryFollowNullReference(StructureElement* element, bool* follow);
RC StructureElementOffsetQueryFollowNullReferenceIsInherited(StructureElement* element, bool* inherited);
RC StructureElementOffsetSetFollowNullReference(StructureElement* element, bool follow);
// Borrowed: the own record; with followParent and the own one not set, the parent's. The empty record at
// the end of the chain.
RC StructureElementOffsetQueryAdditionalOffset(StructureElement* element, const LENGTH_DATA** additional,
                                               bool followParent);
// A value, or an expression text: a constant one is evaluated at once, one naming variables kept. A text
// that fails announces and changes nothing.
RC StructureElementOffsetSetAdditionalOffset(StructureElement* element, int64_t value, const TarnString* text,
                                             LENGTH_UNIT unit);
// Borrowed elements and structure; NULL when none up the chain.
RC StructureElementOffsetQueryReferencedSize(StructureElement* element, StructureElement** referencedSize);
RC StructureElementOffsetSetReferencedSize(StructureElement* element, StructureElement* referencedSize);
RC StructureElementOffsetQueryRelativeTo(StructureElement* element, StructureElement** relativeTo);
RC StructureElementOffsetSetRelativeTo(StructureElement* element, StructureElement* relativeTo);
RC StructureElementOffsetQueryReferencedStructure(StructureElement* element, Structure** structure);
// The linked structure's name, else the stored name, else the parent's. Borrowed.
RC StructureElementOffsetQueryReferencedStructureName(StructureElement* element, TarnString** name);
RC StructureElementOffsetSetReferencedStructure(StructureElement* element, Structure* structure);
// Borrowed; NULL when the offset is read.
RC StructureElementOffsetQueryValueExpression(StructureElement* element, Expression** expression);
RC StructureElementOffsetQueryValueExpressionIsInherited(StructureElement* element, bool* inherited);
// An empty or absent text clears it; one that does not parse is returned with nothing announced or changed.
RC StructureElementOffsetSetValueExpression(StructureElement* element, const TarnString* text);
// Limited to 1..8 whatever the unit, then StructureElementSetLength.
RC StructureElementOffsetSetLength(StructureElement* element, int64_t value, const TarnString* text,
                                   LENGTH_UNIT unit);
// The effective length with its expression object; outs may be NULL.
RC StructureElementOffsetQueryLength(StructureElement* element, int64_t* value, TarnString** text,
                                     Expression** expression, LENGTH_UNIT* unit);

#endif
