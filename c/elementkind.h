// Public header, installed for host programs (include/plenwood/c).
// The element kinds' data blocks and operations, and the table the element layer dispatches through. For
// the grammar model's own files: the kinds lay out their data here, callers outside use c/element.h.
#ifndef PLENWOOD_ELEMENTKIND_H
#define PLENWOOD_ELEMENTKIND_H

#include "c/array.h"
#include "c/element.h"
#include "c/lengthdata.h"
#include "c/rc.h"
#include "c/strfactory.h"
#include "c/structure.h"

#include <stdint.h>

typedef struct _Expression Expression;
typedef struct _Grammar Grammar;
typedef struct _LogSrc LogSrc;
typedef struct _Mask Mask;
typedef struct _Script Script;
typedef struct _StructureMapper StructureMapper;
typedef struct _Value Value;

// The mapper that maps, as the kinds' map operations receive it.
typedef StructureMapper MAPPING_RUNTIME_DATA;

// Every kind's block starts with the kind code.
typedef struct _BinaryKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    LENGTH_DATA length;
} BinaryKindData;

typedef struct _StructureKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    // A handle on the structure, except while standsFor is set: then the element is the structure's own
    // element, the link is not counted while the element has no handle, and holds one handle while it has.
    Structure* structure;
    bool standsFor;
} StructureKindData;

typedef struct _CustomKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    Script* script;          // a reference, or none: the parent element's applies
    bool canFill;            // whether the script can write values back, as last asked
    int64_t scriptTime;      // the script's modification time when canFill was asked; 0 at first
    uint64_t scriptRevision; // the script's revision then: changes within the same second count too
    LENGTH_DATA length;
} CustomKindData;

typedef struct _GrammarRefKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    TarnString* fileName;
    TarnString* uti;
    TarnString* fileExtension;
    // A use of the grammar found by mapping, none before: a handle would keep grammars that refer to
    // themselves or to each other alive for ever.
    Grammar* grammar;
    // The grammar holding the element, which the found grammar's changes reach; a use (internal reference),
    // so that an element outliving its grammar never leaves the found grammar calling into a freed one.
    Grammar* forwardContext;
} GrammarRefKindData;

typedef struct _NumberKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    LENGTH_DATA length;
    SIGNED_TYPE signedType;
    bool signedIsSet;
    ENDIAN_TYPE endianness;
    bool endiannessIsSet;
    NUMBER_DISPLAY_TYPE display;
    bool displayIsSet;
    NUMBER_TYPE type;
    bool typeIsSet;
    BYTE_ALIGNMENT alignment;
    bool alignmentIsSet;
    Expression* valueExpression; // owned, none when the value is read
    GrowArray<Mask*>* masks;     // a reference each; made with the first mask
} NumberKindData;

// Also the structure-reference kind's data, of which only the referenced structure and its name count.
typedef struct _OffsetKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    LENGTH_DATA length;
    LENGTH_DATA additional; // its expression is kept with its text while it names variables
    NUMBER_DISPLAY_TYPE display;
    bool displayIsSet;
    bool followNull;
    bool followNullIsSet;
    ENDIAN_TYPE endianness;
    bool endiannessIsSet;
    TarnString* structureName; // the referenced structure's name while none is linked
    Expression* valueExpression;
    bool valueExpressionPresent;
    // A use, not a handle (StructureAddInternalReference): structures pointing at each other, or at
    // themselves, must not keep each other alive once their grammar lets go of them.
    Structure* structure;
    StructureElement* relativeTo;     // a referrer reference
    StructureElement* referencedSize; // a referrer reference
} OffsetKindData;

typedef struct _ScriptKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    Script* script; // a reference, or none: the parent element's applies
} ScriptKindData;

typedef struct _StringKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    LENGTH_DATA length; // bytes; STRING_LENGTH_REMAINING or STRING_LENGTH_ACTUAL as well
    STRING_LENGTH_TYPE type;
    bool typeIsSet;
    uint64_t bytesPerChar;
    bool bytesPerCharIsSet;
    StringEncoding encoding; // interned by the element's factory; none when not set
    bool encodingIsSet;
    StringFactory* factory;        // a reference, resolving encoding names; none: the grammar's
    GrowArray<uint8_t>* delimiter; // made with the first delimiter
    bool delimiterIsSet;
} StringKindData;

typedef union _ElementKindData {
    STRUCTURE_ELEMENT_TYPE kind;
    BinaryKindData binary;
    CustomKindData custom;
    GrammarRefKindData grammarRef;
    NumberKindData number;
    OffsetKindData offset;
    ScriptKindData script;
    StringKindData string;
    StructureKindData structure;
} ElementKindData;

typedef RC (*FN_ELEMENT_KIND_INIT)(ElementKindData* data, StructureElement* element, bool defaults);
typedef RC (*FN_ELEMENT_KIND_DESTROY)(ElementKindData* data);
typedef RC (*FN_ELEMENT_KIND_COPY)(ElementKindData* target, const ElementKindData* source);
typedef int (*FN_ELEMENT_KIND_COMPARE)(const ElementKindData* a, const ElementKindData* b,
                                       StructureElement* elementB);
typedef RC (*FN_ELEMENT_KIND_CONVERT)(ElementKindData* data);
typedef RC (*FN_ELEMENT_KIND_IS_EDITABLE)(ElementKindData* data, LogSrc* log, bool* editable);
// Reads an element at a bit position with the given bits remaining: the value (the caller's), the length
// read in bits, whether the data fell short, and whether a result is to be made.
typedef RC (*FN_STRUCTURE_ELEMENT_READ_VALUE)(MAPPING_RUNTIME_DATA* runtime, StructureElement* element,
                                              uint64_t position, int64_t remaining, Value** value,
                                              int64_t* length, bool* exceeded, bool* result);

// A kind's operations in table order; an absent one is NULL.
typedef struct _ElementKindDescriptor {
    STRUCTURE_ELEMENT_TYPE kind;
    FN_ELEMENT_KIND_INIT init;
    FN_ELEMENT_KIND_DESTROY destroy;
    FN_ELEMENT_KIND_COPY copy;
    FN_ELEMENT_KIND_COMPARE compare;
    FN_ELEMENT_KIND_CONVERT convert;
    FN_ELEMENT_KIND_IS_EDITABLE isEditable;
    FN_STRUCTURE_ELEMENT_READ_VALUE map;
} ElementKindDescriptor;

enum { ELEMENT_KIND_COUNT = 9 };

// Kinds 1 to 9 in order; a kind not built yet is NULL.
extern const ElementKindDescriptor* const ElementKindTable[ELEMENT_KIND_COUNT];

// The descriptor of a kind; RC_NOT_FOUND when the table has none.
RC ElementKindLookup(uint32_t kind, const ElementKindDescriptor** descriptor);
// The shared IsEditable: yes.
RC StructureElementDefaultIsEditable(ElementKindData* data, LogSrc* log, bool* editable);
// Runs the kind's Destroy and zeroes the block.
RC StructureElementDestroyKindData(ElementKindData* data);
// Borrowed: the element's kind block.
ElementKindData* StructureElementQueryKindData(StructureElement* element);

// A walk up a chain of parents counts its steps. The links are checked as they are made, so no chain holds
// more than STRUCTURE_MAX_DEPTH + 1 records; a walk that gets further has met a loop a failure left behind,
// and stops there rather than spin (traced, naming the kind of chain).
void LinkChainTraceCut(const char* records);
class LinkChainWalk {
public:
    explicit LinkChainWalk(const char* records) : records_(records) {}
    // Whether the walk may visit one more record.
    bool goesOn()
    {
        if (++visited_ <= STRUCTURE_MAX_DEPTH + 1)
            return true;
        if (visited_ == STRUCTURE_MAX_DEPTH + 2)
            LinkChainTraceCut(records_);
        return false;
    }

private:
    const char* records_;
    uint32_t visited_ = 0;
};

// Kind-specific properties belong to their kinds: a setter on an element of another kind gives
// RC_INVALID_CONTEXT, a getter answers as for no element, and a parent chain ends at an element of another
// kind. Offsets and structure references share their data, so each answers for the other.
bool StructureElementIsOfKind(const StructureElement* element, STRUCTURE_ELEMENT_TYPE kind);
// The element's kind block when it is of the kind (as above), else NULL.
ElementKindData* StructureElementKindDataOf(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind);
// The kind's block a setter changes: RC_INVALID_PARAMETER without element, RC_INVALID_CONTEXT for an element
// of another kind. The code is returned untraced, for the caller to trace.
template <typename Block>
RC StructureElementKindBlockToChange(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                                     Block ElementKindData::*member, Block** block)
{
    if (element == nullptr)
        return RC_INVALID_PARAMETER;
    ElementKindData* data = StructureElementKindDataOf(element, kind);
    if (data == nullptr)
        return RC_INVALID_CONTEXT;
    *block = &(data->*member);
    return RC_SUCCESS;
}
// The parent element when it is of the kind, else NULL: the end of the chain for kind properties.
StructureElement* StructureElementKindParent(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind);
// The first element from `element` up its chain of the kind whose block holds the property; NULL when none.
template <typename Own>
StructureElement* StructureElementKindFind(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind, Own own)
{
    LinkChainWalk steps("element");
    for (StructureElement* walk = StructureElementIsOfKind(element, kind) ? element : nullptr;
         walk != nullptr && steps.goesOn(); walk = StructureElementKindParent(walk, kind))
        if (own(*StructureElementQueryKindData(walk)))
            return walk;
    return nullptr;
}
// The last element of the element's chain of the kind (the element itself when its parent is of another
// kind); NULL when the element is not of the kind.
StructureElement* StructureElementKindLast(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind);

// A kind setter's change: held for its length, announced before and after the work; a veto before it does
// nothing. An observer that changed the element's kind before the work leaves the work undone (it would
// write into another kind's data): the change is announced as ended and RC_INVALID_CONTEXT returned. A
// failure of the work ends the change after the announcement before it; a failure after the work is returned
// with the change kept.
RC StructureElementHoldForChange(StructureElement* element, bool* internal);
RC StructureElementReleaseChangeHold(StructureElement* element, bool internal);
RC StructureElementKindChangedUnderChange(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind);
template <typename Work>
RC StructureElementChangeKindDataChecked(StructureElement* element, uint32_t change, Work work)
{
    bool internal = false;
    RC rc = StructureElementHoldForChange(element, &internal);
    if (rc != RC_SUCCESS)
        return rc;
    const STRUCTURE_ELEMENT_TYPE kind = StructureElementQueryKindData(element)->kind;
    rc = StructureElementNotifyWillChange(element, change);
    if (rc == RC_SUCCESS) {
        const RC moved = StructureElementKindChangedUnderChange(element, kind);
        rc = moved == RC_SUCCESS ? work() : RC_SUCCESS;
        if (rc == RC_SUCCESS)
            rc = StructureElementNotifyChanged(element, change);
        if (rc == RC_SUCCESS)
            rc = moved;
    }
    const RC released = StructureElementReleaseChangeHold(element, internal);
    return rc != RC_SUCCESS ? rc : released;
}
// The same for a store that cannot fail.
template <typename Store>
RC StructureElementChangeKindData(StructureElement* element, uint32_t change, Store store)
{
    return StructureElementChangeKindDataChecked(element, change, [&] {
        store();
        return RC_SUCCESS;
    });
}

// The element's name in UTF-8 for a message, "unnamed" without one; valid while the name is unchanged.
const char* StructureElementMessageName(StructureElement* element);

// For the kinds' map operations: the element's effective length, evaluated in the mapping when it is an
// expression, and its unit.
RC StructureElementMapLength(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, int64_t* length,
                             LENGTH_UNIT* unit);
// The byte order a field of `bits` is read in: big for a byte or less, else `own`, the mapping's current
// order when `own` is dynamic.
RC StructureElementMapByteOrder(MAPPING_RUNTIME_DATA* runtime, ENDIAN_TYPE own, int64_t bits,
                                ENDIAN_TYPE* order);
// A new value holding the number of `bits` (1..64) at the bit position, read in the byte order.
RC StructureElementMapReadNumber(MAPPING_RUNTIME_DATA* runtime, uint64_t position, int64_t bits, bool isFloat,
                                 ENDIAN_TYPE order, SIGNED_TYPE signedType, Value** value);

// Borrowed: the log source of the grammar holding the element, NULL without one.
LogSrc* StructureElementQueryLogSrc(StructureElement* element);

// The element's expression object for a value expression parsed from the text; NULL for an absent or
// empty text. The parse failure is returned with nothing made.
RC StructureElementParseValueExpression(StructureElement* element, const TarnString* text,
                                        Expression** expression);

// For c/structure: makes an element stand for the structure (its own element) and, at the structure's
// end, lets it go again; an element still held then keeps a handle on the emptied structure.
RC StructureElementStructureSetOwner(StructureElement* element, Structure* structure);
RC StructureElementStructureDetachOwner(StructureElement* element);

// For c/structure: the name a structure lists the element under: a structure element's structure's name (none
// without a structure), any other element's name.
RC StructureElementQueryListedName(StructureElement* element, TarnString** name);
// For c/structure: a structure reference without a name of its own keeps the name it is listed under, so
// that it goes on answering it whatever becomes of the structure it refers to. No notification.
RC StructureElementKeepListedName(StructureElement* element, const TarnString* name);

// For c/structure: the structure whose element list holds the element, NULL when none does.
Structure* StructureElementQueryListedIn(StructureElement* element);
void StructureElementSetListedIn(StructureElement* element, Structure* structure);

// Chains of links (a structure's parent or enclosing structure, an element's parent) are checked and counted
// alike. Whether `link` can become the next link after `record` along `next`: RC_INVALID_PARAMETER when the
// chain leads back to `record`, RC_OUT_OF_RANGE when it, with the `below` links hanging below `record`,
// would be deeper than STRUCTURE_MAX_DEPTH. The caller traces and reports.
template <typename Record, typename Next>
RC LinkChainCheck(const Record* record, Record* link, Next next, uint32_t below)
{
    uint32_t links = below;
    for (Record* walk = link; walk != nullptr; walk = next(walk)) {
        if (walk == record)
            return RC_INVALID_PARAMETER;
        if (++links > STRUCTURE_MAX_DEPTH)
            return RC_OUT_OF_RANGE;
    }
    return RC_SUCCESS;
}

// After a record with `below` links hanging below it was linked below `link`: the records up the chain have
// `below` + 1, + 2, ... links below them. Raised, never lowered, so a limit may refuse early, never late.
template <typename Record, typename Next, typename Field>
void LinkChainRaise(Record* link, uint32_t below, Next next, Field field)
{
    // Counts past the limit only refuse, as the limit does: the walk stops there, so no chain is walked
    // for longer than the limit, whatever it is.
    uint32_t links = below + 1;
    for (Record* walk = link; walk != nullptr && field(walk) < links && links <= STRUCTURE_MAX_DEPTH + 1;
         walk = next(walk), links++)
        field(walk) = links;
}

// Whether the structure may extend `parent`: not itself, no loop, no chain too deep.
RC StructureCheckParent(Structure* structure, Structure* parent);

// Whether the structure is `outer` or lies within it, by nesting.
bool StructureIsWithin(Structure* structure, Structure* outer);

// Whether the structure was emptied (or is being emptied): it takes no more changes and tells nobody.
bool StructureIsEmptied(Structure* structure);

// Deriving, copying, comparing and re-deriving recurse through nested structures, and a structure can
// come to hold itself through its elements. One guard per level: past STRUCTURE_MAX_DEPTH levels on the
// thread, result() is RC_OUT_OF_RANGE (traced once, "Structures nested deeper than 1000 levels").
class StructureNesting {
public:
    StructureNesting();
    ~StructureNesting();
    StructureNesting(const StructureNesting&) = delete;
    StructureNesting& operator=(const StructureNesting&) = delete;
    RC result() const { return result_; }

private:
    RC result_;
};

// The work one operation may do, open while it runs: operations it calls in turn count against the
// outermost one of the same kind. charge() counts one unit; past STRUCTURE_MAX_MADE it is RC_OUT_OF_RANGE,
// traced: "More than 65536 elements derived or copied at once" for elements made by a derive, copy,
// take-over or re-derive; "More than 65536 structures compared at once" for a comparison (structures
// holding two of the next would otherwise be made or walked along every path).
enum OperationKind { OPERATION_MAKE_ELEMENTS, OPERATION_COMPARE_STRUCTURES, OPERATION_KINDS };

template <OperationKind kind> class OperationBudget {
public:
    OperationBudget();
    ~OperationBudget();
    OperationBudget(const OperationBudget&) = delete;
    OperationBudget& operator=(const OperationBudget&) = delete;
    static RC charge();
};

using MadeElements = OperationBudget<OPERATION_MAKE_ELEMENTS>;
using ComparedStructures = OperationBudget<OPERATION_COMPARE_STRUCTURES>;

// For c/element: an element of the structure's list was linked to another parent element or changed kind,
// so what the structure knows of its elements' match with its parent's is to be worked out again.
void StructureForgetTakeOver(Structure* structure);

// For c/element: moves an element's entry in its structure's name index from the old name to the new one.
RC StructureRenameIndexEntry(Structure* structure, StructureElement* element, const TarnString* oldName,
                             const TarnString* newName);

#endif
