// Public header, installed for host programs (include/plenwood/c).
// Structure: one named structure of a grammar, an ordered list of elements with the properties that tell
// the mapper how to lay it over data. A structure may extend a parent structure and is defined inside an
// enclosing structure (the grammar's root structure for top-level ones); every property it does not set
// itself is taken from the parent and, for some, from the enclosing structure. Every setter announces its
// change before and after the store (StructureNotifyWillChange / StructureNotifyChanged).
//
// Lifetime: handles are held by users, uses by other structures (as parent, enclosing structure, floating
// structure, building block). The last handle (less the one an observer's user data stands for) empties the
// structure; the memory goes once neither handles nor uses are left. A structure lives while its own
// element (the element that stands for it in its enclosing structure) is held.
//
// Threads: the two counts are taken under the structure's mutex from any thread; everything else is
// changed by one thread at a time. Letting go of a structure's last handle empties it and reaches the
// structures linked to it (the entries its heirs are listed under): that release belongs to the thread
// that changes the grammar.
#ifndef PLENWOOD_STRUCTURE_H
#define PLENWOOD_STRUCTURE_H

#include "c/element.h"
#include "c/lengthdata.h"
#include "c/rc.h"
#include "c/strfactory.h"
#include "c/types.h"

#include <stdint.h>

typedef struct _Grammar Grammar;
typedef struct _Structure Structure;
typedef struct _StructureElement StructureElement;
typedef struct _TarnString TarnString;
typedef struct _Expression Expression;

// A numbered change of a structure or one of its elements.
typedef enum _STRUCTURE_CHANGE : uint32_t {
    STRUCTURE_CHANGE_FLOATING_ADDED = 1,
    STRUCTURE_CHANGE_BUILDING_BLOCK = 2,
    STRUCTURE_CHANGE_FLOATING = 3,
    STRUCTURE_CHANGE_ALIGNMENT = 4,
    STRUCTURE_CHANGE_INHERITED_ALIGNMENT = 5,
    STRUCTURE_CHANGE_COMMENT = 6,
    STRUCTURE_CHANGE_DEBUG = 7,
    STRUCTURE_CHANGE_UNUSED_8 = 8,
    STRUCTURE_CHANGE_ENCODING = 9,
    STRUCTURE_CHANGE_INHERITED_ENCODING = 10,
    STRUCTURE_CHANGE_ENDIANNESS = 11,
    STRUCTURE_CHANGE_INHERITED_ENDIANNESS = 12,
    STRUCTURE_CHANGE_SIGNED = 13,
    STRUCTURE_CHANGE_INHERITED_SIGNED = 14,
    STRUCTURE_CHANGE_DESCRIPTION = 15,
    STRUCTURE_CHANGE_DISABLED = 16,
    STRUCTURE_CHANGE_LENGTH = 17,
    STRUCTURE_CHANGE_INHERITED_LENGTH = 18,
    STRUCTURE_CHANGE_LENGTH_OFFSET = 19,
    STRUCTURE_CHANGE_INHERITED_LENGTH_OFFSET = 20,
    STRUCTURE_CHANGE_NAME = 21,
    STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT = 22,
    STRUCTURE_CHANGE_REPEAT_MIN = 23,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MIN = 24,
    STRUCTURE_CHANGE_REPEAT_MAX = 25,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MAX = 26,
    STRUCTURE_CHANGE_ORDER = 27,
    STRUCTURE_CHANGE_INHERITED_ORDER = 28,
    STRUCTURE_CHANGE_PARENT = 29,
    STRUCTURE_CHANGE_VALUE_EXPRESSION = 30,
    STRUCTURE_CHANGE_INHERITED_VALUE_EXPRESSION = 31,
    STRUCTURE_CHANGE_FILL_COLOR = 32,
    STRUCTURE_CHANGE_INHERITED_FILL_COLOR = 33,
    STRUCTURE_CHANGE_STROKE_COLOR = 34,
    STRUCTURE_CHANGE_INHERITED_STROKE_COLOR = 35,
    STRUCTURE_CHANGE_START_STRUCTURE = 36,
    STRUCTURE_CHANGE_ELEMENTS = 37,
    STRUCTURE_CHANGE_ELEMENT_COLOR = 38,
    STRUCTURE_CHANGE_ELEMENT_NAME = 39,
    STRUCTURE_CHANGE_ELEMENT = 40,
} STRUCTURE_CHANGE;

// An observer's callback, before (true) and after (false) every change; a non-zero result before a change
// vetoes it.
typedef RC (*FNSTRUCTURECHANGE)(Structure* structure, bool before, STRUCTURE_CHANGE change);
typedef RC (*FNSTRUCTURE_RELEASE_USERDATA)(void* userData);

// Most links a parent chain or a nesting may have.
enum { STRUCTURE_MAX_DEPTH = 1000 };
// Elements one derive, copy, take-over or re-derive may make, everything it does in turn counted:
// structures each holding two of the next would otherwise double them at every level.
enum { STRUCTURE_MAX_MADE = 65536 };

// ---- Life cycle ----

// A new structure of the grammar with one handle and the grammar's next id; not yet among the grammar's
// structures. The label is for diagnostics only.
RC StructureCreate(Structure** structure, Grammar* grammar, const char* label);
// A further handle, stored in out.
RC StructureCreateReference(Structure** out, Structure* structure, const char* label, const void* by);
// Drops a handle (see the lifetime above).
RC StructureDestroy(Structure* structure, const void* by);
// A use by another structure, stored in the slot.
RC StructureAddInternalReference(Structure** slot, Structure* structure, const char* label, const void* by);
RC StructureReleaseInternalReference(Structure* structure, const void* by);
// Release functions for arrays of structures.
RC StructureDestroyArrayItem(Structure* structure);
RC StructureReleaseInternalReferenceItem(Structure* structure);
// Installs an observer: the old release function runs with the old user data first. A structure with user
// data is emptied when its last handle but the one the observer holds goes.
RC StructureSetCallbackData(Structure* structure, void* userData, FNSTRUCTURE_RELEASE_USERDATA release,
                            FNSTRUCTURECHANGE callback);

// ---- Links and flags without notification ----

RC StructureSetRoot(Structure* structure);
RC StructureSetForwardDeclared(Structure* structure, bool forwardDeclared);
RC StructureQueryForwardDeclared(Structure* structure, bool* forwardDeclared);
// The id a grammar file gives the structure; announces nothing.
RC StructureSetId(Structure* structure, uint32_t id);
// The structure this one is defined in; a link that would close a loop gives RC_INVALID_PARAMETER,
// a nesting deeper than STRUCTURE_MAX_DEPTH RC_OUT_OF_RANGE.
RC StructureSetEnclosingStructure(Structure* structure, Structure* enclosing);
RC StructureQueryEnclosingStructure(Structure* structure, Structure** enclosing);
// The element that fills alignment gaps (or none); the structure keeps it whole while it holds it.
RC StructureSetAlignmentElement(Structure* structure, StructureElement* element);

// ---- Plain getters (borrowed, no inheritance) ----

RC StructureQueryComment(Structure* structure, TarnString** comment);
RC StructureQueryDescription(Structure* structure, TarnString** description);
RC StructureQueryDisabled(Structure* structure, bool* disabled);
RC StructureQueryFloating(Structure* structure, bool* floating);
RC StructureQueryFloatingStructureCount(Structure* structure, int32_t* count);
RC StructureQueryFloatingStructureByIndex(Structure* structure, int32_t index, Structure** floating);
RC StructureQueryBuildingBlock(Structure* structure, Structure** buildingBlock);
RC StructureQueryParent(Structure* structure, Structure** parent);
RC StructureQueryGrammar(Structure* structure, Grammar** grammar);
RC StructureQueryId(Structure* structure, uint32_t* id);
RC StructureQueryRoot(Structure* structure, bool* root);
// The structure's own length record, also that of its structure and structure-reference elements.
RC StructureQueryLengthData(Structure* structure, LENGTH_DATA** length);
// Out left unchanged when there is none.
RC StructureQueryRepeatCountElement(Structure* structure, StructureElement** element);
RC StructureQueryAlignmentIsSet(Structure* structure, bool* isSet);
// Whether the structure is enclosed by a root structure.
RC StructureQueryIsTopLevel(Structure* structure, bool* topLevel);
RC StructureQueryIsStartStructure(Structure* structure, bool* start);

// ---- Effective values: own, else inherited, else the default ----

// Out left unchanged when neither the structure nor a parent has a name.
RC StructureQueryName(Structure* structure, TarnString** name);
RC StructureQueryAlignment(Structure* structure, uint64_t* alignment);
RC StructureQueryAlignmentElement(Structure* structure, StructureElement** element);
// Each out may be NULL.
RC StructureQueryLength(Structure* structure, int64_t* value, TarnString** text, Expression** expression,
                        LENGTH_UNIT* unit);
RC StructureQueryLengthOffset(Structure* structure, uint32_t* offset);
RC StructureQueryRepeatMin(Structure* structure, int64_t* value, TarnString** text, Expression** expression);
RC StructureQueryRepeatMax(Structure* structure, int64_t* value, TarnString** text, Expression** expression);
RC StructureQueryOrder(Structure* structure, ORDER_TYPE* order);
RC StructureQueryValueExpression(Structure* structure, TarnString** expression);
RC StructureQueryDebug(Structure* structure, bool* debug);
RC StructureQueryDefaultEncoding(Structure* structure, StringEncoding* encoding);
RC StructureQueryDefaultEndianness(Structure* structure, ENDIAN_TYPE* endianness);
RC StructureQueryDefaultSigned(Structure* structure, SIGNED_TYPE* signedType);
// NULL for no colour.
RC StructureQueryStrokeColor(Structure* structure, const RGBCOLOR** color);
RC StructureQueryFillColor(Structure* structure, const RGBCOLOR** color);

// Whether an attribute is inherited, so that a writer leaves it out.
RC StructureQueryDefaultEncodingInherited(Structure* structure, bool* inherited);
RC StructureQueryDefaultEndiannessInherited(Structure* structure, bool* inherited);
RC StructureQueryDefaultSignedInherited(Structure* structure, bool* inherited);
RC StructureQueryStrokeColorInherited(Structure* structure, bool* inherited);
RC StructureQueryFillColorInherited(Structure* structure, bool* inherited);
RC StructureQueryRepeatMinInherited(Structure* structure, bool* inherited);
RC StructureQueryRepeatMaxInherited(Structure* structure, bool* inherited);
RC StructureQueryValueExpressionInherited(Structure* structure, bool* inherited);
RC StructureQueryDebugInherited(Structure* structure, bool* inherited);
RC StructureQueryOrderInherited(Structure* structure, bool* inherited);
RC StructureQueryLengthOffsetInherited(Structure* structure, bool* inherited);

// ---- Setters: each announces its change unless the value counts as unchanged ----

RC StructureSetAlignment(Structure* structure, uint64_t alignment);
RC StructureSetBuildingBlock(Structure* structure, Structure* buildingBlock);
RC StructureSetComment(Structure* structure, const TarnString* comment);
RC StructureSetDebug(Structure* structure, bool debug);
RC StructureSetDefaultEncoding(Structure* structure, StringEncoding encoding);
RC StructureSetDefaultEndianness(Structure* structure, ENDIAN_TYPE endianness);
RC StructureSetDefaultSigned(Structure* structure, SIGNED_TYPE signedType);
RC StructureSetDescription(Structure* structure, TarnString* description);
RC StructureSetDisabled(Structure* structure, bool disabled);
// A text is parsed over the grammar's log: one naming variables is kept (value 0), a constant one is
// evaluated at once, a negative result logged and stored as 0, a text that does not parse logged and kept.
RC StructureSetLength(Structure* structure, int64_t value, const TarnString* text, LENGTH_UNIT unit);
RC StructureSetLengthOffset(Structure* structure, uint32_t offset);
// RC_INVALID_CONTEXT when a sibling in the enclosing structure has the name.
RC StructureSetName(Structure* structure, const TarnString* name);
RC StructureSetRepeatCountElement(Structure* structure, StructureElement* element);
// A text naming variables is kept; a constant one is evaluated at once. A text that fails changes nothing.
RC StructureSetRepeatMin(Structure* structure, int64_t value, const TarnString* text);
RC StructureSetRepeatMax(Structure* structure, int64_t value, const TarnString* text);
RC StructureSetOrder(Structure* structure, ORDER_TYPE order);
RC StructureSetValueExpression(Structure* structure, TarnString* expression);
// NULL takes the own colour away (the field goes back to white for fill, black for stroke).
RC StructureSetFillColor(Structure* structure, const RGBCOLOR* color);
RC StructureSetStrokeColor(Structure* structure, const RGBCOLOR* color);
RC StructureSetFloating(Structure* structure, bool floating);
// A link that would close a loop gives RC_INVALID_PARAMETER, a chain deeper than STRUCTURE_MAX_DEPTH
// RC_OUT_OF_RANGE. With rederive the elements follow: those still equal to the old parent's element at
// their place go; without a new parent the structure makes what it inherits its own
// (StructureApplyParent); with one it takes over the new parent's elements.
RC StructureSetParent(Structure* structure, Structure* parent, bool rederive);
// Makes the properties the structure takes from its parent its own (StructureApplyParentProperties) and,
// with detach, has every element make its parent element's properties its own and let go of it.
RC StructureApplyParent(Structure* structure, bool detach);
// Sets what the structure does not hold itself from the parent's values: name, length, alignment, length
// offset, repeat counts, order, default encoding, endianness and signedness, stroke and fill colour.
RC StructureApplyParentProperties(Structure* structure, Structure* parent);

// ---- Elements ----

RC StructureQueryElementCount(Structure* structure, int32_t* count);
// Borrowed. RC_OUT_OF_RANGE for a missing structure or an index outside 0..count-1.
RC StructureQueryElementByIndex(Structure* structure, int32_t index, StructureElement** element);
// Borrowed; either out may be NULL. Not found: NULL and false.
RC StructureQueryElementByName(Structure* structure, const TarnString* name, StructureElement** element,
                               bool* found);
// Takes a handle on the element, gives it an id and a name unique in the structure, and appends it.
RC StructureAppendElement(Structure* structure, StructureElement* element, int32_t* index);
// The same before the element at the index (0..count); RC_OUT_OF_RANGE outside.
RC StructureInsertElementAtIndex(Structure* structure, StructureElement* element, int32_t index);
// Removes the element at the index (0..count-1), merging a fixed length into unused neighbours.
RC StructureDeleteElementAtIndex(Structure* structure, int32_t index);
// Borrowed: the structure-kind element that stands for this structure, made on first request.
RC StructureQueryOwnElement(Structure* structure, StructureElement** element);
RC StructureAddFloatingStructure(Structure* structure, Structure* floating);
// Takes the parent's elements over into the structure as derived elements, in the parent's order, up to
// the one of that name: elements the structure has at the parent's places are linked to the parent's, the
// others inserted; after the structure's last element the rest is appended. Answers (borrowed) the parent's
// element of that name when it is of that kind, else NULL; without a name all are taken over. A same-named
// element of another kind is logged and left alone. No parent: NULL.
RC StructureQueryElementInherited(Structure* structure, const TarnString* name, STRUCTURE_ELEMENT_TYPE kind,
                                  StructureElement** element);
// A name not yet in the structure: the name itself, else "name-1", "name-2", ... (bracketed: "<name>",
// "<name-1>", ...), cut to 255 bytes at a character boundary. The caller releases the string.
RC StructureMakeUniqueElementName(Structure* structure, const char* name, bool bracketed,
                                  TarnString** unique);

// ---- Copy and comparison ----

// A new structure of the source's grammar (one handle) with the source's properties as its own, the same
// parent and copies of its elements. Comment, debug and disabled flags, repeat-count element, enclosing
// structure and observer are not copied. A failure while copying the elements still hands out the copy,
// with the failure's code.
RC StructureCopy(Structure** copy, Structure* source, const char* label);
// 0 when a counts as equal to b, else the first difference: description, name, order, length, repeat texts,
// value expression, repeat-count elements, then each of a's elements against b's of the same name (b may
// have more). Comment, debug and disabled flags are not compared. 0 when either is missing.
int StructureCompare(Structure* a, Structure* b);

// ---- Change notification ----

RC StructureNotifyWillChange(Structure* structure, STRUCTURE_CHANGE change);
RC StructureNotifyChanged(Structure* structure, STRUCTURE_CHANGE change);
// The grammar change kind and scope of a structure change; RC_OUT_OF_RANGE for a number without one.
RC StructureMapChangeEvent(uint32_t change, uint32_t* kind, uint32_t* scope);

#endif
