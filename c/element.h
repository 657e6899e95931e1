// Public header, installed for host programs (include/plenwood/c).
// StructureElement: one field of a grammar structure, of one of nine kinds. Common properties live here;
// the kind's own data is a block inside the record that the kind operations lay out (c/elementkind.h).
// Properties are own or inherited from the parent element; every setter announces its change to the
// element's observer and, through the enclosing structure, to the grammar.
//
// Lifetime: three counts. Handles are held by users and by the structure whose list holds the element
// (referrers are handles of repeat-count and offset references); internal references by child elements
// and by the structure an element stands for. The last handle empties the element, the memory goes when no
// internal reference is left either. An element that stands for a structure stays whole while its
// structure lives, and keeps the structure alive while it is held.
//
// Threads: the counts and the parent link change under the element's mutex from any thread; everything
// else is changed by one thread at a time.
#ifndef PLENWOOD_ELEMENT_H
#define PLENWOOD_ELEMENT_H

#include "c/lengthdata.h"
#include "c/rc.h"
#include "c/types.h"
#include "c/value.h"

#include <stdint.h>

typedef struct _Grammar Grammar;
typedef struct _Structure Structure;
typedef struct _StructureElement StructureElement;
typedef struct _TarnString TarnString;
typedef struct _Expression Expression;
typedef struct _Script Script;
typedef struct _StructureMapper StructureMapper;

typedef enum _STRUCTURE_ELEMENT_TYPE : uint32_t {
    ELEMENT_NONE = 0,
    ELEMENT_BINARY = 1,
    ELEMENT_CUSTOM = 2,
    ELEMENT_GRAMMAR_REF = 3,
    ELEMENT_NUMBER = 4,
    ELEMENT_OFFSET = 5,
    ELEMENT_SCRIPT = 6,
    ELEMENT_STRING = 7,
    ELEMENT_STRUCTURE = 8,
    ELEMENT_STRUCTURE_REF = 9,
} STRUCTURE_ELEMENT_TYPE;

// A number's kind of value.
typedef enum _NUMBER_TYPE : uint32_t {
    NUMBER_TYPE_NOT_SET = 0,
    NUMBER_INTEGER = 1,
    NUMBER_FLOAT = 2,
} NUMBER_TYPE;

// Where a number's digits go in a field wider than they are; kept for grammar files, not used in mapping.
typedef enum _BYTE_ALIGNMENT : uint32_t {
    BYTE_ALIGNMENT_NOT_SET = 0,
    BYTE_ALIGNMENT_LEFT = 2,
    BYTE_ALIGNMENT_RIGHT = 3,
} BYTE_ALIGNMENT;

// How a string's extent is found.
typedef enum _STRING_LENGTH_TYPE : uint32_t {
    STRING_LENGTH_NOT_SET = 0,
    STRING_LENGTH_FIXED = 1,
    STRING_LENGTH_ZERO_TERMINATED = 2,
    STRING_LENGTH_PASCAL = 3,
    STRING_LENGTH_DELIMITER_TERMINATED = 4,
} STRING_LENGTH_TYPE;

// String lengths with a meaning of their own: everything that remains, and the size found in the data.
enum { STRING_LENGTH_REMAINING = -1, STRING_LENGTH_ACTUAL = -2 };

// A numbered change of an element; the kinds add their own numbers.
typedef enum _STRUCTURE_ELEMENT_CHANGE : uint32_t {
    ELEMENT_CHANGE_COMMENT = 0,
    ELEMENT_CHANGE_DESCRIPTION = 1,
    ELEMENT_CHANGE_DISABLED = 2,
    ELEMENT_CHANGE_DISPLAY = 3,
    ELEMENT_CHANGE_ADDITIONAL_OFFSET = 5,
    ELEMENT_CHANGE_DELIMITER = 9,
    ELEMENT_CHANGE_ENCODING = 11,
    ELEMENT_CHANGE_ENDIANNESS = 13,
    ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE = 15,
    ELEMENT_CHANGE_LENGTH = 16,
    ELEMENT_CHANGE_NAME = 18,
    ELEMENT_CHANGE_NUMBER_TYPE = 19,
    ELEMENT_CHANGE_PARENT = 21,
    ELEMENT_CHANGE_MASK_ADDED = 22,
    ELEMENT_CHANGE_MUST_MATCH = 23,
    ELEMENT_CHANGE_MIN_VALUE = 24,
    ELEMENT_CHANGE_MAX_VALUE = 25,
    ELEMENT_CHANGE_FIXED_VALUE_ADDED = 26,
    ELEMENT_CHANGE_FIXED_VALUES_INHERITED = 28,
    ELEMENT_CHANGE_REPEAT_MIN = 30,
    ELEMENT_CHANGE_REPEAT_MAX = 31,
    ELEMENT_CHANGE_SIGNED = 32, // also the byte alignment
    ELEMENT_CHANGE_FILL_COLOR = 34,
    ELEMENT_CHANGE_SCRIPT = 36,
    ELEMENT_CHANGE_SCRIPT_KIND = 37, // a script element's defaults
    ELEMENT_CHANGE_STRING_TYPE = 38,
    ELEMENT_CHANGE_STROKE_COLOR = 39,
    ELEMENT_CHANGE_GRAMMAR_UTI = 40,
    ELEMENT_CHANGE_GRAMMAR_FILE_EXTENSION = 41,
    ELEMENT_CHANGE_GRAMMAR_FILE_NAME = 42,
    ELEMENT_CHANGE_REFERENCED_SIZE = 43,
    ELEMENT_CHANGE_REFERENCED_STRUCTURE = 44,
    ELEMENT_CHANGE_RELATIVE_TO = 45,
    ELEMENT_CHANGE_TYPE = 47,
    ELEMENT_CHANGE_UNUSED = 48,
    ELEMENT_CHANGE_VALUE_EXPRESSION = 49,
} STRUCTURE_ELEMENT_CHANGE;

// An observer's callback, before (true) and after (false) every change; a non-zero result before a change
// vetoes it.
typedef RC (*FNSTRUCTUREELEMENTCHANGE)(StructureElement* element, bool before, uint32_t change);
typedef RC (*FNSTRUCTUREELEMENT_RELEASE_USERDATA)(void* userData);

// ---- Life cycle ----

// A new element of the kind with one handle and its kind data (the kind's defaults when asked). It keeps a
// copy of the name, except a structure element, which goes by its structure's name. RC_NOT_FOUND for a kind
// that is not built.
RC StructureElementCreate(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                          bool defaults);
// The same with one internal reference and no handle.
RC StructureElementCreateInternal(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind,
                                  const TarnString* name, bool defaults);
RC StructureElementCreateReference(StructureElement** out, StructureElement* element);
RC StructureElementAddInternalReference(StructureElement** out, StructureElement* element);
// A handle counted as a referrer, for repeat-count and offset references.
RC StructureElementAddReferrer(StructureElement** out, StructureElement* element);
// Drops a handle; the last one empties the element.
RC StructureElementDestroy(StructureElement* element);
// A handle taken for an attempt that may fail, such as a listing an observer can veto. Kept, it is an
// ordinary handle; given back, it leaves an element that had no handle before held as it was (internally,
// whole) instead of emptying it as a last handle going does.
struct ElementTrialHandle {
    StructureElement* element = nullptr;
    bool hadHandles = false;
    bool handlesGone = false;
};
RC StructureElementTakeTrialHandle(StructureElement* element, ElementTrialHandle* trial);
RC StructureElementReturnTrialHandle(ElementTrialHandle* trial);
RC StructureElementDestroyArrayItem(StructureElement* element);
RC StructureElementReleaseInternalReference(StructureElement* element);
RC StructureElementRemoveReferrer(StructureElement* element);
// A new element derived from the parent element: of its kind and name, linked to it, and taking from it
// every property it does not set. For a structure element, a new structure is made in the parent
// structure's grammar; it extends the parent element's structure and holds its elements as derived
// elements. The element handed out is the new structure's own element, which keeps the structure alive
// while it is held.
RC StructureElementCreateDerived(StructureElement** element, StructureElement* parent);
// A new element of the source's kind and name with the kind's data, the description the source answers
// and the properties it sets itself (unused, repeat counts, must match, limits, colours, fixed values).
// Comment, disabled flag, script, parent and enclosing structure are not copied. A structure element's
// copy holds a copy of its structure, as that structure's own element.
RC StructureElementCopy(StructureElement** element, StructureElement* source);
// Appends copies of the source's own fixed values to the target's own list; none when the source
// inherits them.
RC StructureElementCopyFixedValues(StructureElement* target, StructureElement* source);
// 0 when a counts as equal to b, else the first difference: description, name, colours, kind (then the
// kind's own data), repeat counts, must match, limits and fixed values, each where a sets it. Comment,
// disabled flag and script are not compared. 0 when either is missing.
int StructureElementCompare(StructureElement* a, StructureElement* b);
// Makes the properties it takes from its parent element its own: repeat counts, must match, limits,
// colours, then length, description, unused flag and fixed values. No parent: nothing.
RC StructureElementApplyParent(StructureElement* element);
// Releases the element's mutex when the calling thread holds it; no element: nothing.
RC StructureElementUnlock(StructureElement* element);
// Installs an observer: the old release function runs with the old user data first. No notification.
RC StructureElementSetCallbackData(StructureElement* element, void* userData,
                                   FNSTRUCTUREELEMENT_RELEASE_USERDATA release,
                                   FNSTRUCTUREELEMENTCHANGE callback);

// ---- Getters ----

// Borrowed; own, else the parent's; NULL at the end of the chain.
RC StructureElementQueryComment(StructureElement* element, TarnString** comment);
RC StructureElementQueryDescription(StructureElement* element, TarnString** description);
// True when the element or any parent element is disabled.
RC StructureElementQueryDisabled(StructureElement* element, bool* disabled);
// Own when set, else the parent's; false at the end of the chain and for no element.
RC StructureElementQueryUnused(StructureElement* element, bool* unused);
// Own when set, else the parent's; false at the end of the chain.
RC StructureElementQueryMustMatch(StructureElement* element, bool* mustMatch);
// Borrowed; own when set, else the parent's; NULL at the end of the chain.
RC StructureElementQueryMinValue(StructureElement* element, Value** value);
RC StructureElementQueryMaxValue(StructureElement* element, Value** value);
// Borrowed text and expression. Own when set; else a structure element answers its structure's repeat
// minimum, any other element its parent's; {1, none, none} at the end of the chain. Outs may be NULL.
RC StructureElementQueryRepeatMin(StructureElement* element, int64_t* value, TarnString** text,
                                  Expression** expression);
// The same, from the parent element for every kind.
RC StructureElementQueryRepeatMax(StructureElement* element, int64_t* value, TarnString** text,
                                  Expression** expression);
// Borrowed; own when set, else the parent's; white (fill) and black (stroke) at the end of the chain.
RC StructureElementQueryFillColor(StructureElement* element, const RGBCOLOR** color);
RC StructureElementQueryStrokeColor(StructureElement* element, const RGBCOLOR** color);
// Own list when the element has one, else the parent's; 0 and RC_OUT_OF_RANGE (index outside
// 0..count-1) at the end of the chain. The value is borrowed.
RC StructureElementQueryFixedValueCount(StructureElement* element, int32_t* count);
RC StructureElementQueryFixedValueByIndex(StructureElement* element, int32_t index, Value** value);
// True when the property is not the element's own and it has a parent element to take it from.
RC StructureElementQueryFixedValuesInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryMinValueInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryMaxValueInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryMustMatchInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryRepeatMinInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryRepeatMaxInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryFillColorInherited(StructureElement* element, bool* inherited);
RC StructureElementQueryStrokeColorInherited(StructureElement* element, bool* inherited);
// Borrowed. A structure element answers its structure's name; NULL when there is none.
RC StructureElementQueryName(StructureElement* element, TarnString** name);
RC StructureElementQueryParent(StructureElement* element, StructureElement** parent);
RC StructureElementQueryEnclosingStructure(StructureElement* element, Structure** structure);
RC StructureElementQueryType(StructureElement* element, STRUCTURE_ELEMENT_TYPE* kind);
RC StructureElementQueryId(StructureElement* element, uint32_t* id);
RC StructureElementQueryReferrerCount(StructureElement* element, int32_t* count);
// The grammar of the enclosing structure; NULL without one.
RC StructureElementQueryGrammar(StructureElement* element, Grammar** grammar);
// Borrowed: the own script when set, else the parent's; NULL at the end of the chain.
RC StructureElementQueryScript(StructureElement* element, Script** script);
// Borrowed: a number's or an offset's value expression (own or inherited); NULL for other kinds.
RC StructureElementQueryValueExpression(StructureElement* element, Expression** expression);
// RC_INVALID_PARAMETER when either element is missing.
RC StructureElementIsSameType(StructureElement* element, StructureElement* other, bool* same);
// "Binary", "Custom", ... for display, "binary", "custom", ... as files spell them; "<unknown>" or
// "unknown" for other numbers. Static text.
const char* StructureElementTypeName(STRUCTURE_ELEMENT_TYPE kind, bool display);
// The value type of a kind's fixed values: binary, unsigned (signed for a signed number), string or none.
VALUE_TYPE StructureElementTypeToValueType(STRUCTURE_ELEMENT_TYPE kind, SIGNED_TYPE signedType);

// ---- Setters ----

RC StructureElementSetComment(StructureElement* element, const TarnString* comment);
RC StructureElementSetDescription(StructureElement* element, const TarnString* description);
RC StructureElementSetDisabled(StructureElement* element, bool disabled);
RC StructureElementSetUnused(StructureElement* element, bool unused);
// A structure element renames its structure. RC_INVALID_CONTEXT when a sibling has the name.
RC StructureElementSetName(StructureElement* element, const TarnString* name);
// Links the element to a parent element (or none), which it takes its unset properties from; a structure
// element also gives its structure the parent's structure as parent. A link that would close a loop gives
// RC_INVALID_PARAMETER, a chain deeper than STRUCTURE_MAX_DEPTH RC_OUT_OF_RANGE.
RC StructureElementSetParent(StructureElement* element, StructureElement* parent, bool rederive);
// Own from now on; setting the value the element already holds as its own announces nothing.
RC StructureElementSetMustMatch(StructureElement* element, bool mustMatch);
// The element takes over the caller's reference on the value, also when the change is refused (none
// clears it, still own).
RC StructureElementSetMinValue(StructureElement* element, Value* value);
RC StructureElementSetMaxValue(StructureElement* element, Value* value);
// Appends a further reference on the value to the element's own list, which the element then uses.
RC StructureElementAddFixedValue(StructureElement* element, Value* value);
// True: the parent's list applies again (the own list stays, unused); false: the own list applies.
RC StructureElementSetFixedValuesInherited(StructureElement* element, bool inherited);
// From a value, or from an expression text: one naming variables is kept (value 1), a constant one
// evaluated at once. A text that fails to parse or evaluate announces and changes nothing. Setting what is
// already own (the same text, or no text and the same value) announces nothing.
RC StructureElementSetRepeatMin(StructureElement* element, int64_t value, const TarnString* text);
RC StructureElementSetRepeatMax(StructureElement* element, int64_t value, const TarnString* text);
// A colour makes it own; none takes the parent's again (nothing to announce while not own).
RC StructureElementSetFillColor(StructureElement* element, const RGBCOLOR* color);
RC StructureElementSetStrokeColor(StructureElement* element, const RGBCOLOR* color);
// Keeps a copy of the script (none clears), announced as ELEMENT_CHANGE_SCRIPT.
RC StructureElementSetScript(StructureElement* element, const Script* script);
// Changes the element's kind, keeping what the new kind takes over of the old kind's data (each kind's
// Convert); a kind that takes nothing over (custom) starts empty. The same kind: nothing. A structure
// element keeps its kind (RC_INVALID_CONTEXT), and so does a listed element that, as the new kind, would
// answer to the name of another element of its structure.
RC StructureElementSetType(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind);
// The structure that holds the element; no reference. A structure element sets its structure's enclosing
// structure instead.
RC StructureElementSetEnclosingStructure(StructureElement* element, Structure* structure);
// The id the grammar handed out; set by the structure that takes the element in.
RC StructureElementSetId(StructureElement* element, uint32_t id);

// ---- Length ----

// Sets the element's own length from a value, or from an expression text parsed over the grammar's log:
// one naming variables is kept (value 0), a constant one evaluated at once; 0 stands for -1 (everything
// that remains) except for custom elements. A kind without a length of its own: nothing, RC_SUCCESS.
RC StructureElementSetLength(StructureElement* element, int64_t value, const TarnString* text,
                             LENGTH_UNIT unit);
// Own when set, else the parent element's; value 0, no text, bytes at the end of the chain. Outs may be NULL.
RC StructureElementQueryLengthData(StructureElement* element, int64_t* value, TarnString** text,
                                   LENGTH_UNIT* unit);
RC StructureElementQueryLengthExpression(StructureElement* element, Expression** expression);
// Borrowed: without inherit the element's own record; with it the first set one up the parent chain. The
// static empty record when there is none, also for no element.
RC StructureElementQueryEffectiveLengthData(StructureElement* element, const LENGTH_DATA** length,
                                            bool inherit);
// Borrowed: the element's own record by kind (its structure's for structure and structure-reference
// elements); NULL for kinds without one.
LENGTH_DATA* StructureElementQueryOwnLengthData(StructureElement* element);
// A new expression over the log of the grammar that holds the element; the caller releases it.
RC StructureElementParseExpression(StructureElement* element, Expression** expression);

// ---- Kind data ----

// Runs the kind's initialisation, with its defaults when asked.
RC StructureElementInitKindData(StructureElement* element, bool defaults);
// The kind's defaults, for an element that derives from no parent element.
RC StructureElementSetDefaults(StructureElement* element);

// ---- Mapping ----

// Reads the element at a bit position with `remaining` bits available, for the mapper that maps it: the
// kind's map operation, or the offset field itself for an offset element. Outputs: the value (the caller's;
// none when nothing was read), the length read in bits, whether the data fell short (logged, not an error)
// and, when asked, whether a result is to be made. Structures and structure references are the mapper's:
// for them nothing is read and RC_SUCCESS returned.
RC StructureElementMap(StructureMapper* mapper, StructureElement* element, uint64_t position,
                       int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result);

// ---- Change notification ----

// A process-wide count of grammar changes (announced element and structure changes, and the silent first
// stores), for whoever keeps what it resolved of a grammar: a changed count means resolve again.
uint64_t StructureElementQueryGrammarChangeCount(void);
void StructureElementCountGrammarChange(void);
RC StructureElementNotifyWillChange(StructureElement* element, uint32_t change);
RC StructureElementNotifyChanged(StructureElement* element, uint32_t change);

#endif
