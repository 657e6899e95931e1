#include "c/element.h"

#include "c/array.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/lock.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/repeatbound.h"
#include "c/resultmodifier.h"
#include "c/scripts.h"
#include "c/sortedcollection.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include <atomic>
#include <new>
#include <utility>

ENGINE_SOURCE("c/element");

struct _StructureElement {
    uint32_t tag;
    int32_t handles;
    int32_t internals;
    int32_t referrers;
    uint32_t id;
    // Its last handle went while it stood for a live structure: it is emptied once that structure ends,
    // as any other element is when its last handle goes, though elements deriving from it hold it still.
    bool handlesGone;
    Mutex mutex;              // guards the counts, the parent link and the life flags
    StructureElement* parent; // an internal reference
    // The longest chain of parent links hanging below this element; raised as links are made, never
    // lowered, so the depth limit may refuse early, never late.
    uint32_t linksBelow;
    TarnString* comment;
    TarnString* description;
    Structure* enclosing; // no reference: the structure's list holds the element, not the reverse
    TarnString* name;
    bool disabled;
    bool unused;
    bool unusedIsSet;
    ElementKindData kindData;
    REPEAT_BOUND repeatMin;
    REPEAT_BOUND repeatMax;
    ResultModifier* resultModifier;
    bool mustMatch;
    bool mustMatchIsSet;
    Value* minValue;
    bool minValueIsSet;
    Value* maxValue;
    bool maxValueIsSet;
    RGBCOLOR stroke;
    bool strokeIsSet;
    RGBCOLOR fill;
    bool fillIsSet;
    Script* script; // the element's own copy
    bool scriptIsSet;
    GrowArray<Value*> fixedValues; // a reference each
    bool fixedValuesOwn;
    void* userData;
    FNSTRUCTUREELEMENT_RELEASE_USERDATA releaseUserData;
    FNSTRUCTUREELEMENTCHANGE callback;
    Structure* listedIn; // the structure whose list holds the element
    RecordEnd end;       // under the mutex
};

using StringHolder = ScopedRef<TarnString, StringDestroy>;
using ValueHolder = ScopedRef<Value, ValueDestroy>;

static const char kOwnParentText[] = "Not allowed to set element as its own parent";

// ---- Counts and life ----

// Handles other than referrers': only these keep the element whole, and the structure it stands for.
// Referrers (repeat counts, offsets) keep the record: an offset relative to the structure that holds it, to
// itself or to another offset relative to it would otherwise keep them all alive for ever. Under the
// element's mutex.
static int32_t ownHandles(const StructureElement* element)
{
    return element->handles - element->referrers;
}

// Whether the element stands for a live structure: it then stays whole and holds a handle on the
// structure while it is held itself. Under the element's mutex.
static bool standsForStructure(const StructureElement* element)
{
    return element->kindData.kind == ELEMENT_STRUCTURE && element->kindData.structure.standsFor &&
           element->kindData.structure.structure != nullptr;
}

static void freeRecord(StructureElement* element)
{
    element->tag = RecordTag("FRED");
    MutexFinish(&element->mutex);
    element->~_StructureElement();
    MemFree(element);
}

// Releases what the element holds. Every step runs; the first failure is returned.
static RC empty(StructureElement* element)
{
    FirstFailure failures;
    RepeatBoundRelease(&element->repeatMin);
    RepeatBoundRelease(&element->repeatMax);
    StringReplaceHeld(&element->description, nullptr);
    StringReplaceHeld(&element->name, nullptr);
    StringReplaceHeld(&element->comment, nullptr);
    StructureElement* parent = nullptr;
    {
        MutexHolder lock(&element->mutex);
        parent = element->parent;
        element->parent = nullptr;
    }
    if (parent != nullptr)
        failures.keep(StructureElementReleaseInternalReference(parent));
    if (element->resultModifier != nullptr) {
        failures.keep(ResultModifierRelease(element->resultModifier));
        element->resultModifier = nullptr;
    }
    RC_RELEASE(ValueDestroy, element->minValue);
    RC_RELEASE(ValueDestroy, element->maxValue);
    RC_RELEASE(ScriptDestroy, element->script);
    element->scriptIsSet = false;
    for (Value* value : element->fixedValues)
        failures.keep(ValueDestroyArrayItem(value));
    element->fixedValues.release();
    if (element->releaseUserData != nullptr) {
        FNSTRUCTUREELEMENT_RELEASE_USERDATA release = element->releaseUserData;
        element->releaseUserData = nullptr;
        failures.keep(release(element->userData));
    }
    element->userData = nullptr;
    element->callback = nullptr;
    failures.keep(StructureElementDestroyKindData(&element->kindData));
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

// Empties the element, then frees it when no count is left meanwhile. Runs through RecordRunTeardown, so
// the elements and structures it lets go are released after it, not inside it.
static RC finishElement(void* record)
{
    StructureElement* element = static_cast<StructureElement*>(record);
    const RC rc = empty(element);
    bool freeNow = false;
    {
        MutexHolder lock(&element->mutex);
        freeNow = element->end.emptiedNow(element->handles == 0 && element->internals == 0);
    }
    if (freeNow)
        freeRecord(element);
    return rc == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(rc);
}

// After a count went down: empties the element when its last handle went, or when no reference of any
// kind is left (an element made with an internal reference never had a handle to lose), unless it stands
// for a live structure; frees it once no reference is left.
static RC settle(StructureElement* element, bool handleDropped)
{
    RecordEnd::Step step = RecordEnd::NOTHING;
    {
        MutexHolder lock(&element->mutex);
        RC_TRY(lock.result());
        const bool unheld =
            ownHandles(element) == 0 && (handleDropped || element->handlesGone || element->internals == 0);
        step = element->end.afterRelease(unheld && !standsForStructure(element),
                                         element->handles == 0 && element->internals == 0);
    }
    if (step == RecordEnd::FREE)
        freeRecord(element);
    if (step == RecordEnd::EMPTY)
        RC_TRY(RecordRunTeardown(finishElement, element));
    return RC_SUCCESS;
}

// A new element; `shared` is a name to hold a further reference on (a derived element's, its parent's),
// `name` one to copy.
static RC createElement(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                        bool defaults, bool internal, TarnString* shared = nullptr)
{
    RC_REQUIRE(element != nullptr);
    const ElementKindDescriptor* descriptor = nullptr;
    RC_TRY(ElementKindLookup(kind, &descriptor));
    void* memory = MemAllocZero(sizeof(StructureElement));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    StructureElement* created = new (memory) StructureElement();
    RC rc = MutexInit(&created->mutex);
    if (rc != RC_SUCCESS) {
        created->~_StructureElement();
        MemFree(created);
        return RC_FAIL(rc);
    }
    created->tag = RecordTag("STEL");
    created->kindData.kind = kind;
    created->repeatMin = RepeatBoundUnset();
    created->repeatMax = RepeatBoundUnset();
    created->fill = {1.0f, 1.0f, 1.0f};
    if (internal)
        created->internals = 1;
    else
        created->handles = 1;
    if (shared != nullptr && kind != ELEMENT_STRUCTURE)
        rc = StringRetain(&created->name, shared);
    else if (name != nullptr && kind != ELEMENT_STRUCTURE)
        rc = StringCreateCopy(&created->name, name);
    if (rc == RC_SUCCESS)
        rc = StructureElementInitKindData(created, defaults);
    if (rc != RC_SUCCESS) {
        StringReplaceHeld(&created->name, nullptr);
        StructureElementDestroyKindData(&created->kindData);
        freeRecord(created);
        return RC_FAIL(rc);
    }
    *element = created;
    return RC_SUCCESS;
}

RC StructureElementCreate(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                          bool defaults)
{
    RC_TRY(createElement(element, kind, name, defaults, false));
    return RC_SUCCESS;
}

RC StructureElementCreateInternal(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind,
                                  const TarnString* name, bool defaults)
{
    RC_TRY(createElement(element, kind, name, defaults, true));
    return RC_SUCCESS;
}

// A handle more; the first one of an element that stands for a structure holds a handle on it.
static RC takeHandle(StructureElement* element, bool referrer)
{
    MutexHolder lock(&element->mutex);
    RC_TRY(lock.result());
    if (!referrer && ownHandles(element) == 0 && standsForStructure(element)) {
        Structure* held = nullptr;
        RC_TRY(
            StructureCreateReference(&held, element->kindData.structure.structure, "Own element", element));
    }
    element->handles++;
    if (referrer)
        element->referrers++;
    else
        element->handlesGone = false;
    return RC_SUCCESS;
}

// Drops a handle. `unheldBefore` gives back a trial handle of an element that had none before: it is left
// as it was held then, not emptied as by a last handle going.
static RC dropHandle(StructureElement* element, bool referrer,
                     const ElementTrialHandle* unheldBefore = nullptr)
{
    Structure* releaseStructure = nullptr;
    {
        MutexHolder lock(&element->mutex);
        RC_TRY(lock.result());
        if (element->handles <= 0 || (referrer ? element->referrers <= 0 : ownHandles(element) <= 0)) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Structure element ref count < 0");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        element->handles--;
        if (referrer)
            element->referrers--;
        if (element->handles == 0 && unheldBefore != nullptr)
            element->handlesGone = unheldBefore->handlesGone;
        if (!referrer && ownHandles(element) == 0) {
            if (standsForStructure(element)) {
                releaseStructure = element->kindData.structure.structure;
                if (unheldBefore == nullptr)
                    element->handlesGone = true;
            }
        }
    }
    if (releaseStructure != nullptr) {
        // The structure keeps the element whole; the element may go with the structure here, so it is not
        // touched again.
        RC_TRY(StructureDestroy(releaseStructure, element));
        return RC_SUCCESS;
    }
    RC_TRY(settle(element, unheldBefore == nullptr));
    return RC_SUCCESS;
}

RC StructureElementTakeTrialHandle(StructureElement* element, ElementTrialHandle* trial)
{
    RC_REQUIRE(element != nullptr && trial != nullptr && trial->element == nullptr);
    {
        MutexHolder lock(&element->mutex);
        RC_TRY(lock.result());
        trial->hadHandles = ownHandles(element) > 0;
        trial->handlesGone = element->handlesGone;
    }
    RC_TRY(takeHandle(element, false));
    trial->element = element;
    return RC_SUCCESS;
}

RC StructureElementReturnTrialHandle(ElementTrialHandle* trial)
{
    RC_REQUIRE(trial != nullptr && trial->element != nullptr);
    StructureElement* element = trial->element;
    trial->element = nullptr;
    RC_TRY(dropHandle(element, false, trial->hadHandles ? nullptr : trial));
    return RC_SUCCESS;
}

RC StructureElementCreateReference(StructureElement** out, StructureElement* element)
{
    RC_REQUIRE(out != nullptr && element != nullptr);
    RC_TRY(takeHandle(element, false));
    *out = element;
    return RC_SUCCESS;
}

RC StructureElementAddReferrer(StructureElement** out, StructureElement* element)
{
    RC_REQUIRE(out != nullptr && element != nullptr);
    RC_TRY(takeHandle(element, true));
    *out = element;
    return RC_SUCCESS;
}

RC StructureElementAddInternalReference(StructureElement** out, StructureElement* element)
{
    RC_REQUIRE(out != nullptr && element != nullptr);
    MutexHolder lock(&element->mutex);
    RC_TRY(lock.result());
    element->internals++;
    *out = element;
    return RC_SUCCESS;
}

RC StructureElementDestroy(StructureElement* element)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(dropHandle(element, false));
    return RC_SUCCESS;
}

RC StructureElementDestroyArrayItem(StructureElement* element)
{
    RC_TRY(StructureElementDestroy(element));
    return RC_SUCCESS;
}

RC StructureElementRemoveReferrer(StructureElement* element)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(dropHandle(element, true));
    return RC_SUCCESS;
}

RC StructureElementReleaseInternalReference(StructureElement* element)
{
    RC_REQUIRE(element != nullptr);
    {
        MutexHolder lock(&element->mutex);
        RC_TRY(lock.result());
        if (element->internals <= 0) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Structure element ref count < 0");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        element->internals--;
    }
    RC_TRY(settle(element, false));
    return RC_SUCCESS;
}

RC StructureElementUnlock(StructureElement* element)
{
    if (element == nullptr)
        return RC_SUCCESS;
    RC_TRY(MutexUnlock(&element->mutex));
    return RC_SUCCESS;
}

RC StructureElementStructureSetOwner(StructureElement* element, Structure* structure)
{
    RC_REQUIRE(element != nullptr && structure != nullptr);
    MutexHolder lock(&element->mutex);
    RC_TRY(lock.result());
    if (element->kindData.kind != ELEMENT_STRUCTURE || element->kindData.structure.structure != nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (ownHandles(element) > 0) {
        Structure* held = nullptr;
        RC_TRY(StructureCreateReference(&held, structure, "Own element", element));
    }
    element->kindData.structure.structure = structure;
    element->kindData.structure.standsFor = true;
    return RC_SUCCESS;
}

RC StructureElementStructureDetachOwner(StructureElement* element)
{
    RC_REQUIRE(element != nullptr);
    MutexHolder lock(&element->mutex);
    RC_TRY(lock.result());
    if (!standsForStructure(element))
        return RC_SUCCESS;
    element->kindData.structure.standsFor = false;
    // Still held: the handle it took on the structure stays, and goes with the element's kind data.
    if (ownHandles(element) == 0)
        element->kindData.structure.structure = nullptr;
    return RC_SUCCESS;
}

Structure* StructureElementQueryListedIn(StructureElement* element)
{
    return element != nullptr ? element->listedIn : nullptr;
}

void StructureElementSetListedIn(StructureElement* element, Structure* structure)
{
    if (element != nullptr)
        element->listedIn = structure;
}

RC StructureElementSetCallbackData(StructureElement* element, void* userData,
                                   FNSTRUCTUREELEMENT_RELEASE_USERDATA release,
                                   FNSTRUCTUREELEMENTCHANGE callback)
{
    RC_REQUIRE(element != nullptr);
    if (element->releaseUserData != nullptr) {
        FNSTRUCTUREELEMENT_RELEASE_USERDATA old = element->releaseUserData;
        element->releaseUserData = nullptr;
        RC_TRY(old(element->userData));
    }
    element->userData = userData;
    element->releaseUserData = release;
    element->callback = callback;
    return RC_SUCCESS;
}

ElementKindData* StructureElementQueryKindData(StructureElement* element)
{
    return element != nullptr ? &element->kindData : nullptr;
}

// Offsets and structure references share their kind data.
static bool sharesKindData(STRUCTURE_ELEMENT_TYPE kind)
{
    return kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF;
}

bool StructureElementIsOfKind(const StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    if (element == nullptr)
        return false;
    const STRUCTURE_ELEMENT_TYPE own = element->kindData.kind;
    return own == kind || (sharesKindData(own) && sharesKindData(kind));
}

ElementKindData* StructureElementKindDataOf(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    return StructureElementIsOfKind(element, kind) ? &element->kindData : nullptr;
}

StructureElement* StructureElementKindParent(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    if (element == nullptr)
        return nullptr;
    return StructureElementIsOfKind(element->parent, kind) ? element->parent : nullptr;
}

StructureElement* StructureElementKindLast(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    if (!StructureElementIsOfKind(element, kind))
        return nullptr;
    LinkChainWalk steps("element");
    while (StructureElementIsOfKind(element->parent, kind) && steps.goesOn())
        element = element->parent;
    return element;
}

// ---- Getters ----

// The structure a structure element holds itself (not one it inherits), else none: only that one is
// renamed, moved or told through the element.
static Structure* structureOf(StructureElement* element)
{
    return element->kindData.kind == ELEMENT_STRUCTURE ? element->kindData.structure.structure : nullptr;
}

// The first element up the parent chain that holds its own value.
template <typename Own> static StructureElement* findInParents(StructureElement* element, Own own)
{
    LinkChainWalk steps("element");
    for (; element != nullptr && steps.goesOn(); element = element->parent)
        if (own(element))
            return element;
    return nullptr;
}

RC StructureElementQueryComment(StructureElement* element, TarnString** comment)
{
    RC_REQUIRE(element != nullptr && comment != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->comment != nullptr; });
    *comment = own != nullptr ? own->comment : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryDescription(StructureElement* element, TarnString** description)
{
    RC_REQUIRE(element != nullptr && description != nullptr);
    StructureElement* own =
        findInParents(element, [](StructureElement* e) { return e->description != nullptr; });
    *description = own != nullptr ? own->description : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryDisabled(StructureElement* element, bool* disabled)
{
    RC_REQUIRE(element != nullptr && disabled != nullptr);
    *disabled = findInParents(element, [](StructureElement* e) { return e->disabled; }) != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryUnused(StructureElement* element, bool* unused)
{
    RC_REQUIRE(unused != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->unusedIsSet; });
    *unused = own != nullptr && own->unused;
    return RC_SUCCESS;
}

RC StructureElementQueryName(StructureElement* element, TarnString** name)
{
    RC_REQUIRE(name != nullptr);
    *name = nullptr;
    // A structure element without a structure of its own answers as its parent element does.
    LinkChainWalk steps("element");
    for (; element != nullptr && steps.goesOn(); element = element->parent) {
        // Listed, it keeps the name it was listed under (its own from then on).
        if (element->kindData.kind == ELEMENT_STRUCTURE_REF && element->name == nullptr &&
            element->listedIn == nullptr) {
            RC_TRY(StructureElementStructRefQueryStructureName(element, name));
            return RC_SUCCESS;
        }
        if (element->kindData.kind != ELEMENT_STRUCTURE) {
            *name = element->name;
            return RC_SUCCESS;
        }
        Structure* structure = structureOf(element);
        if (structure != nullptr) {
            RC_TRY(StructureQueryName(structure, name));
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementQueryParent(StructureElement* element, StructureElement** parent)
{
    RC_REQUIRE(element != nullptr && parent != nullptr);
    *parent = element->parent;
    return RC_SUCCESS;
}

RC StructureElementQueryEnclosingStructure(StructureElement* element, Structure** structure)
{
    RC_REQUIRE(element != nullptr && structure != nullptr);
    // A structure element lies where its structure is defined.
    Structure* own = structureOf(element);
    if (own != nullptr) {
        RC_TRY(StructureQueryEnclosingStructure(own, structure));
        return RC_SUCCESS;
    }
    *structure = element->enclosing;
    return RC_SUCCESS;
}

RC StructureElementQueryType(StructureElement* element, STRUCTURE_ELEMENT_TYPE* kind)
{
    RC_REQUIRE(element != nullptr && kind != nullptr);
    *kind = element->kindData.kind;
    return RC_SUCCESS;
}

RC StructureElementQueryId(StructureElement* element, uint32_t* id)
{
    RC_REQUIRE(element != nullptr && id != nullptr);
    *id = element->id;
    return RC_SUCCESS;
}

RC StructureElementQueryReferrerCount(StructureElement* element, int32_t* count)
{
    RC_REQUIRE(element != nullptr && count != nullptr);
    MutexHolder lock(&element->mutex);
    RC_TRY(lock.result());
    *count = element->referrers;
    return RC_SUCCESS;
}

RC StructureElementQueryGrammar(StructureElement* element, Grammar** grammar)
{
    RC_REQUIRE(element != nullptr && grammar != nullptr);
    Structure* enclosing = nullptr;
    RC_TRY(StructureElementQueryEnclosingStructure(element, &enclosing));
    *grammar = nullptr;
    if (enclosing != nullptr)
        RC_TRY(StructureQueryGrammar(enclosing, grammar));
    return RC_SUCCESS;
}

RC StructureElementIsSameType(StructureElement* element, StructureElement* other, bool* same)
{
    RC_REQUIRE(element != nullptr && other != nullptr && same != nullptr);
    *same = element->kindData.kind == other->kindData.kind;
    return RC_SUCCESS;
}

const char* StructureElementTypeName(STRUCTURE_ELEMENT_TYPE kind, bool display)
{
    static const char* const kDisplay[] = {"Binary", "Custom", "Grammar Ref", "Number",       "Offset",
                                           "Script", "String", "Structure",   "Structure Ref"};
    static const char* const kFile[] = {"binary", "custom", "grammarref", "number",      "offset",
                                        "script", "string", "structure",  "structureref"};
    if (kind < ELEMENT_BINARY || kind > ELEMENT_STRUCTURE_REF)
        return display ? "<unknown>" : "unknown";
    return display ? kDisplay[kind - 1] : kFile[kind - 1];
}

VALUE_TYPE StructureElementTypeToValueType(STRUCTURE_ELEMENT_TYPE kind, SIGNED_TYPE signedType)
{
    switch (kind) {
    case ELEMENT_BINARY:
        return VALUE_BINARY;
    case ELEMENT_NUMBER:
        return signedType == SIGNED_TYPE_YES ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED;
    case ELEMENT_OFFSET:
        return VALUE_NUMBER_UNSIGNED;
    case ELEMENT_STRING:
        return VALUE_STRING;
    default:
        return VALUE_NONE;
    }
}

// ---- Change notification ----

// The structure change an element change is announced as; false for changes that have none.
static bool structureChangeOf(uint32_t change, STRUCTURE_CHANGE* mapped)
{
    switch (change) {
    case ELEMENT_CHANGE_COMMENT:
        *mapped = STRUCTURE_CHANGE_COMMENT;
        return true;
    case ELEMENT_CHANGE_SCRIPT:
        *mapped = STRUCTURE_CHANGE_ELEMENT;
        return true;
    case 1:
    case 3:
    case 4:
    case 18:
    case 27:
        *mapped = STRUCTURE_CHANGE_ELEMENT_NAME;
        return true;
    case 34:
    case 39:
        *mapped = STRUCTURE_CHANGE_ELEMENT_COLOR;
        return true;
    case 7:
    case 8:
    case 46:
        return false;
    default:
        if (change > 50)
            return false;
        *mapped = STRUCTURE_CHANGE_ELEMENT;
        return true;
    }
}

// The structure told of the element's changes; one that was emptied has nobody left to tell.
static Structure* notifiedStructure(StructureElement* element)
{
    Structure* structure = nullptr;
    StructureElementQueryEnclosingStructure(element, &structure);
    return structure != nullptr && !StructureIsEmptied(structure) ? structure : nullptr;
}

static std::atomic<uint64_t> grammarChanges{0};

uint64_t StructureElementQueryGrammarChangeCount(void)
{
    return grammarChanges.load(std::memory_order_acquire);
}

void StructureElementCountGrammarChange(void)
{
    grammarChanges.fetch_add(1, std::memory_order_acq_rel);
}

RC StructureElementNotifyWillChange(StructureElement* element, uint32_t change)
{
    RC_REQUIRE(element != nullptr);
    StructureElementCountGrammarChange();
    STRUCTURE_CHANGE mapped = STRUCTURE_CHANGE_ELEMENT;
    if (!structureChangeOf(change, &mapped))
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element change '%d' not handeled",
                     static_cast<int>(change));
    else if (Structure* structure = notifiedStructure(element))
        RC_TRY(StructureNotifyWillChange(structure, mapped));
    if (element->callback != nullptr)
        RC_TRY(element->callback(element, true, change));
    return RC_SUCCESS;
}

RC StructureElementNotifyChanged(StructureElement* element, uint32_t change)
{
    RC_REQUIRE(element != nullptr);
    StructureElementCountGrammarChange();
    if (element->callback != nullptr)
        RC_TRY(element->callback(element, false, change));
    STRUCTURE_CHANGE mapped = STRUCTURE_CHANGE_ELEMENT;
    if (!structureChangeOf(change, &mapped))
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element change '%d' not handeled",
                     static_cast<int>(change));
    else if (Structure* structure = notifiedStructure(element))
        RC_TRY(StructureNotifyChanged(structure, mapped));
    return RC_SUCCESS;
}

// Announces a change around the store; a veto before it stores nothing.
RC StructureElementHoldForChange(StructureElement* element, bool* internal)
{
    RC_REQUIRE(element != nullptr && internal != nullptr);
    MutexHolder lock(&element->mutex);
    RC_TRY(lock.result());
    *internal = ownHandles(element) == 0;
    if (*internal)
        element->internals++;
    else
        element->handles++;
    return RC_SUCCESS;
}

RC StructureElementKindChangedUnderChange(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    RC_REQUIRE(element != nullptr);
    if (element->kindData.kind == kind)
        return RC_SUCCESS;
    TraceMessage(nullptr, kEngineSource, __LINE__, "Element kind changed while its property was being set");
    return RC_FAIL(RC_INVALID_CONTEXT);
}

RC StructureElementReleaseChangeHold(StructureElement* element, bool internal)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(internal ? StructureElementReleaseInternalReference(element) : StructureElementDestroy(element));
    return RC_SUCCESS;
}

namespace {
// A reference held for the length of a change, so that an observer letting go of the element cannot empty
// it under the change: a handle while the element has handles, else an internal reference, which leaves an
// element held only internally as whole as it was.
class ElementHold {
public:
    ElementHold() = default;
    ElementHold(const ElementHold&) = delete;
    ElementHold& operator=(const ElementHold&) = delete;
    ~ElementHold()
    {
        if (element_ != nullptr && StructureElementReleaseChangeHold(element_, internal_) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "element", "ElementHold");
    }
    RC take(StructureElement* element)
    {
        RC_TRY(StructureElementHoldForChange(element, &internal_));
        element_ = element;
        return RC_SUCCESS;
    }

private:
    StructureElement* element_ = nullptr;
    bool internal_ = false;
};
} // namespace

template <typename Store> static RC changeProperty(StructureElement* element, uint32_t change, Store store)
{
    ElementHold hold;
    RC_TRY(hold.take(element));
    RC_TRY(StructureElementNotifyWillChange(element, change));
    store();
    RC_TRY(StructureElementNotifyChanged(element, change));
    return RC_SUCCESS;
}

// ---- Setters ----

// A copy of a text, none for none.
static RC copyText(const TarnString* text, StringHolder* copy)
{
    if (text == nullptr)
        return RC_SUCCESS;
    TarnString* made = nullptr;
    RC_TRY(StringCreateCopy(&made, text));
    copy->reset(made);
    return RC_SUCCESS;
}

RC StructureElementSetComment(StructureElement* element, const TarnString* comment)
{
    RC_REQUIRE(element != nullptr);
    StringHolder copy;
    RC_TRY(copyText(comment, &copy));
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_COMMENT,
                          [&] { StringReplaceHeld(&element->comment, copy.release()); }));
    return RC_SUCCESS;
}

RC StructureElementSetDescription(StructureElement* element, const TarnString* description)
{
    RC_REQUIRE(element != nullptr);
    StringHolder copy;
    RC_TRY(copyText(description, &copy));
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_DESCRIPTION,
                          [&] { StringReplaceHeld(&element->description, copy.release()); }));
    return RC_SUCCESS;
}

RC StructureElementSetDisabled(StructureElement* element, bool disabled)
{
    RC_REQUIRE(element != nullptr);
    if (element->disabled == disabled)
        return RC_SUCCESS;
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_DISABLED, [&] { element->disabled = disabled; }));
    return RC_SUCCESS;
}

RC StructureElementSetUnused(StructureElement* element, bool unused)
{
    RC_REQUIRE(element != nullptr);
    if (element->unusedIsSet && element->unused == unused)
        return RC_SUCCESS;
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_UNUSED, [&] {
        element->unused = unused;
        element->unusedIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureElementSetName(StructureElement* element, const TarnString* name)
{
    RC_REQUIRE(element != nullptr);
    if (element->kindData.kind == ELEMENT_STRUCTURE) {
        // Its name is its structure's; one without a structure of its own has none to change.
        Structure* structure = structureOf(element);
        if (structure == nullptr)
            return RC_FAIL(RC_INVALID_CONTEXT);
        RC_TRY(StructureSetName(structure, name));
        return RC_SUCCESS;
    }
    Structure* enclosing = element->enclosing;
    if (enclosing != nullptr && name != nullptr) {
        StructureElement* holder = nullptr;
        bool found = false;
        RC_TRY(StructureQueryElementByName(enclosing, name, &holder, &found));
        if (found && holder == element)
            return RC_SUCCESS;
        if (found) {
            TraceMessageHigh(nullptr, kEngineSource, __LINE__,
                             "Element of that name exists already in structure");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
    }
    StringHolder copy;
    RC_TRY(copyText(name, &copy));
    ElementHold hold;
    RC_TRY(hold.take(element));
    RC_TRY(StructureElementNotifyWillChange(element, ELEMENT_CHANGE_NAME));
    TarnString* oldName = element->name;
    element->name = copy.release();
    StringHolder oldHolder(oldName);
    if (enclosing != nullptr && element->listedIn == enclosing)
        RC_TRY(StructureRenameIndexEntry(enclosing, element, oldName, element->name));
    RC_TRY(StructureElementNotifyChanged(element, ELEMENT_CHANGE_NAME));
    return RC_SUCCESS;
}

void LinkChainTraceCut(const char* records)
{
    TraceMessage(nullptr, kEngineSource, __LINE__,
                 "Parent chain of %s longer than %d links, a loop: not followed further", records,
                 static_cast<int>(STRUCTURE_MAX_DEPTH));
}

// Whether `parent` can become the element's parent without closing a loop or making a chain too deep.
static RC checkParent(StructureElement* element, StructureElement* parent)
{
    const RC problem = LinkChainCheck(
        element, parent, [](StructureElement* e) { return e->parent; }, element->linksBelow);
    if (problem == RC_SUCCESS)
        return RC_SUCCESS;
    TraceMessage(nullptr, kEngineSource, __LINE__, "%s",
                 problem == RC_INVALID_PARAMETER ? kOwnParentText : "Inheritance deeper than 1000 levels");
    return RC_FAIL(problem);
}

// The structure's parent change failed after the element was linked to `*taken`. When the structure took its
// new parent before failing (its re-derive failed), that stays, as the structure's does, and so does the
// element's new link. Otherwise the old link comes back, unless a link made meanwhile against the new one
// now leads back to the element: a loop would make every walk up the chain spin, so the element is left
// without a parent instead. On return `*taken` holds the handle that is no longer wanted.
static void keepLinkAfterFailure(StructureElement* element, Structure* structure, Structure* parentStructure,
                                 StructureElement** old, StructureElement** taken)
{
    Structure* now = nullptr;
    if (StructureQueryParent(structure, &now) == RC_SUCCESS && now == parentStructure) {
        std::swap(*old, *taken);
        return;
    }
    StructureElement* restored = *old;
    if (restored != nullptr && LinkChainCheck(
                                   element, restored, [](StructureElement* e) { return e->parent; },
                                   element->linksBelow) != RC_SUCCESS) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Parent element not restored after a failed parent change: it would close a loop");
        restored = nullptr;
    }
    {
        MutexHolder lock(&element->mutex);
        element->parent = restored;
    }
    if (restored == nullptr && *old != nullptr) {
        // The old link is gone as well: its handle goes with it.
        RC_RELEASE(StructureElementReleaseInternalReference, *old);
    }
    *old = nullptr;
}

RC StructureElementSetParent(StructureElement* element, StructureElement* parent, bool rederive)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(checkParent(element, parent));
    // A structure element's structure extends the parent's structure: that link is checked first too.
    Structure* structure = structureOf(element);
    Structure* parentStructure = nullptr;
    if (structure != nullptr && parent != nullptr)
        RC_TRY(StructureElementStructureQueryStructure(parent, &parentStructure));
    if (structure != nullptr)
        RC_TRY(StructureCheckParent(structure, parentStructure));
    ElementHold hold;
    RC_TRY(hold.take(element));
    RC_TRY(StructureElementNotifyWillChange(element, ELEMENT_CHANGE_PARENT));
    // The parent element is taken first: the structure's re-derive may remove it from the only list
    // holding it (the structure held an element deriving from the new parent's).
    StructureElement* taken = nullptr;
    RC rc = RC_SUCCESS;
    if (parent != nullptr)
        rc = StructureElementAddInternalReference(&taken, parent);
    if (rc != RC_SUCCESS) {
        const RC after = StructureElementNotifyChanged(element, ELEMENT_CHANGE_PARENT);
        (void)after; // the failure is what the caller hears of
        return RC_FAIL(rc);
    }
    // The link is made before the structure re-derives, as a structure's parent link is before its
    // take-over: the links the re-derive makes in turn are checked against it, so none closes a loop.
    StructureElement* old = nullptr;
    {
        MutexHolder lock(&element->mutex);
        old = element->parent;
        element->parent = taken;
    }
    LinkChainRaise(
        taken, element->linksBelow, [](StructureElement* e) { return e->parent; },
        [](StructureElement* e) -> uint32_t& { return e->linksBelow; });
    if (structure != nullptr)
        rc = StructureSetParent(structure, parentStructure, rederive);
    if (rc != RC_SUCCESS) {
        keepLinkAfterFailure(element, structure, parentStructure, &old, &taken);
        RC_RELEASE(StructureElementReleaseInternalReference, taken);
        // The link may have changed after all: what the list remembers of its take-over is stale.
        if (element->listedIn != nullptr)
            StructureForgetTakeOver(element->listedIn);
        const RC after = StructureElementNotifyChanged(element, ELEMENT_CHANGE_PARENT);
        (void)after; // the failure is what the caller hears of
        return RC_FAIL(rc);
    }
    RC_RELEASE(StructureElementReleaseInternalReference, old);
    if (element->listedIn != nullptr)
        StructureForgetTakeOver(element->listedIn);
    RC_TRY(StructureElementNotifyChanged(element, ELEMENT_CHANGE_PARENT));
    return RC_SUCCESS;
}

RC StructureElementSetEnclosingStructure(StructureElement* element, Structure* structure)
{
    RC_REQUIRE(element != nullptr);
    Structure* own = structureOf(element);
    if (own != nullptr) {
        RC_TRY(StructureSetEnclosingStructure(own, structure));
        return RC_SUCCESS;
    }
    element->enclosing = structure;
    return RC_SUCCESS;
}

RC StructureElementSetId(StructureElement* element, uint32_t id)
{
    RC_REQUIRE(element != nullptr);
    element->id = id;
    return RC_SUCCESS;
}

// ---- Properties taken from the parent element ----

LogSrc* StructureElementQueryLogSrc(StructureElement* element)
{
    Grammar* grammar = nullptr;
    LogSrc* source = nullptr;
    if (StructureElementQueryGrammar(element, &grammar) == RC_SUCCESS && grammar != nullptr)
        GrammarQueryLogSrc(grammar, &source);
    return source;
}

static const RGBCOLOR kWhite = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR kBlack = {0.0f, 0.0f, 0.0f};

RC StructureElementQueryMustMatch(StructureElement* element, bool* mustMatch)
{
    RC_REQUIRE(mustMatch != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->mustMatchIsSet; });
    *mustMatch = own != nullptr && own->mustMatch;
    return RC_SUCCESS;
}

RC StructureElementQueryMinValue(StructureElement* element, Value** value)
{
    RC_REQUIRE(value != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->minValueIsSet; });
    *value = own != nullptr ? own->minValue : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryMaxValue(StructureElement* element, Value** value)
{
    RC_REQUIRE(value != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->maxValueIsSet; });
    *value = own != nullptr ? own->maxValue : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMin(StructureElement* element, int64_t* value, TarnString** text,
                                  Expression** expression)
{
    // A structure element repeats as its structure does unless it says otherwise itself.
    LinkChainWalk steps("element");
    for (; element != nullptr && steps.goesOn(); element = element->parent) {
        if (element->repeatMin.isSet) {
            RepeatBoundAnswer(&element->repeatMin, value, text, expression);
            return RC_SUCCESS;
        }
        if (Structure* structure = structureOf(element)) {
            RC_TRY(StructureQueryRepeatMin(structure, value, text, expression));
            return RC_SUCCESS;
        }
    }
    RepeatBoundAnswer(nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMax(StructureElement* element, int64_t* value, TarnString** text,
                                  Expression** expression)
{
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->repeatMax.isSet; });
    RepeatBoundAnswer(own != nullptr ? &own->repeatMax : nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureElementQueryFillColor(StructureElement* element, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->fillIsSet; });
    *color = own != nullptr ? &own->fill : &kWhite;
    return RC_SUCCESS;
}

RC StructureElementQueryStrokeColor(StructureElement* element, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->strokeIsSet; });
    *color = own != nullptr ? &own->stroke : &kBlack;
    return RC_SUCCESS;
}

// The element whose list of fixed values applies, NULL when none does.
static StructureElement* fixedValuesHolder(StructureElement* element)
{
    return findInParents(element, [](StructureElement* e) { return e->fixedValuesOwn; });
}

RC StructureElementQueryFixedValueCount(StructureElement* element, int32_t* count)
{
    RC_REQUIRE(count != nullptr);
    StructureElement* holder = fixedValuesHolder(element);
    *count = holder != nullptr ? static_cast<int32_t>(holder->fixedValues.count) : 0;
    return RC_SUCCESS;
}

RC StructureElementQueryFixedValueByIndex(StructureElement* element, int32_t index, Value** value)
{
    RC_REQUIRE(value != nullptr);
    StructureElement* holder = fixedValuesHolder(element);
    if (holder == nullptr || index < 0 || static_cast<uint32_t>(index) >= holder->fixedValues.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *value = holder->fixedValues[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

// Whether a property the element does not hold itself comes from a parent element.
static RC answerInherited(StructureElement* element, bool own, bool* inherited)
{
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    *inherited = !own && element->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryFixedValuesInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->fixedValuesOwn, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryMinValueInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->minValueIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryMaxValueInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->maxValueIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryMustMatchInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->mustMatchIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMinInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->repeatMin.isSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryRepeatMaxInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->repeatMax.isSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryFillColorInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->fillIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementQueryStrokeColorInherited(StructureElement* element, bool* inherited)
{
    RC_TRY(answerInherited(element, element != nullptr && element->strokeIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureElementSetMustMatch(StructureElement* element, bool mustMatch)
{
    RC_REQUIRE(element != nullptr);
    if (element->mustMatchIsSet && element->mustMatch == mustMatch)
        return RC_SUCCESS;
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_MUST_MATCH, [&] {
        element->mustMatch = mustMatch;
        element->mustMatchIsSet = true;
    }));
    return RC_SUCCESS;
}

// Stores a value the caller handed over; a refused change releases it, as the caller let go of it.
static RC setLimit(StructureElement* element, Value** field, bool* isSet, uint32_t change, Value* value)
{
    ValueHolder handed(value);
    RC_REQUIRE(element != nullptr);
    RC_TRY(changeProperty(element, change, [&] {
        Value* old = *field;
        *field = handed.release();
        *isSet = true;
        RC_RELEASE(ValueDestroy, old);
    }));
    return RC_SUCCESS;
}

RC StructureElementSetMinValue(StructureElement* element, Value* value)
{
    RC_TRY(setLimit(element, element != nullptr ? &element->minValue : nullptr,
                    element != nullptr ? &element->minValueIsSet : nullptr, ELEMENT_CHANGE_MIN_VALUE, value));
    return RC_SUCCESS;
}

RC StructureElementSetMaxValue(StructureElement* element, Value* value)
{
    RC_TRY(setLimit(element, element != nullptr ? &element->maxValue : nullptr,
                    element != nullptr ? &element->maxValueIsSet : nullptr, ELEMENT_CHANGE_MAX_VALUE, value));
    return RC_SUCCESS;
}

RC StructureElementAddFixedValue(StructureElement* element, Value* value)
{
    RC_REQUIRE(element != nullptr && value != nullptr);
    // Room first: once announced, the value goes in.
    RC_TRY(element->fixedValues.reserve(static_cast<uint64_t>(element->fixedValues.count) + 1));
    Value* taken = nullptr;
    RC_TRY(ValueCreateReference(&taken, value));
    ValueHolder held(taken);
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_FIXED_VALUE_ADDED, [&] {
        element->fixedValues.append(held.release()); // room was reserved: cannot fail
        element->fixedValuesOwn = true;
    }));
    return RC_SUCCESS;
}

RC StructureElementSetFixedValuesInherited(StructureElement* element, bool inherited)
{
    RC_REQUIRE(element != nullptr);
    if (element->fixedValuesOwn == !inherited)
        return RC_SUCCESS;
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_FIXED_VALUES_INHERITED,
                          [&] { element->fixedValuesOwn = !inherited; }));
    return RC_SUCCESS;
}

static RC setRepeat(StructureElement* element, REPEAT_BOUND* bound, uint32_t change, int64_t value,
                    const TarnString* text)
{
    RC_TRY(RepeatBoundSet(bound, StructureElementQueryLogSrc(element), value, text,
                          [&](auto store) { return changeProperty(element, change, store); }));
    return RC_SUCCESS;
}

RC StructureElementSetRepeatMin(StructureElement* element, int64_t value, const TarnString* text)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(setRepeat(element, &element->repeatMin, ELEMENT_CHANGE_REPEAT_MIN, value, text));
    return RC_SUCCESS;
}

RC StructureElementSetRepeatMax(StructureElement* element, int64_t value, const TarnString* text)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(setRepeat(element, &element->repeatMax, ELEMENT_CHANGE_REPEAT_MAX, value, text));
    return RC_SUCCESS;
}

static RC setColor(StructureElement* element, RGBCOLOR* field, bool* isSet, const RGBCOLOR& reset,
                   uint32_t change, const RGBCOLOR* color)
{
    if (color == nullptr && !*isSet)
        return RC_SUCCESS;
    if (color != nullptr && *isSet && RgbColorCompare(color, field) == 0)
        return RC_SUCCESS;
    const RGBCOLOR next = color != nullptr ? *color : reset;
    RC_TRY(changeProperty(element, change, [&] {
        *field = next;
        *isSet = color != nullptr;
    }));
    return RC_SUCCESS;
}

RC StructureElementSetFillColor(StructureElement* element, const RGBCOLOR* color)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(setColor(element, &element->fill, &element->fillIsSet, kWhite, ELEMENT_CHANGE_FILL_COLOR, color));
    return RC_SUCCESS;
}

RC StructureElementSetStrokeColor(StructureElement* element, const RGBCOLOR* color)
{
    RC_REQUIRE(element != nullptr);
    RC_TRY(setColor(element, &element->stroke, &element->strokeIsSet, kBlack, ELEMENT_CHANGE_STROKE_COLOR,
                    color));
    return RC_SUCCESS;
}

RC StructureElementQueryScript(StructureElement* element, Script** script)
{
    RC_REQUIRE(script != nullptr);
    StructureElement* own = findInParents(element, [](StructureElement* e) { return e->scriptIsSet; });
    *script = own != nullptr ? own->script : nullptr;
    return RC_SUCCESS;
}

RC StructureElementSetScript(StructureElement* element, const Script* script)
{
    RC_REQUIRE(element != nullptr);
    Script* copy = nullptr;
    if (script != nullptr)
        RC_TRY(ScriptCreateCopy(&copy, script));
    ScopedRef<Script, ScriptDestroy> held(copy);
    RC_TRY(changeProperty(element, ELEMENT_CHANGE_SCRIPT, [&] {
        Script* old = element->script;
        element->script = held.release();
        element->scriptIsSet = element->script != nullptr;
        RC_RELEASE(ScriptDestroy, old);
    }));
    return RC_SUCCESS;
}

RC StructureElementQueryValueExpression(StructureElement* element, Expression** expression)
{
    RC_REQUIRE(element != nullptr && expression != nullptr);
    *expression = nullptr;
    if (element->kindData.kind == ELEMENT_NUMBER)
        RC_TRY(StructureElementNumberQueryValueExpression(element, expression));
    else if (element->kindData.kind == ELEMENT_OFFSET)
        RC_TRY(StructureElementOffsetQueryValueExpression(element, expression));
    return RC_SUCCESS;
}

RC StructureElementParseValueExpression(StructureElement* element, const TarnString* text,
                                        Expression** expression)
{
    RC_REQUIRE(element != nullptr && expression != nullptr);
    *expression = nullptr;
    bool empty = true;
    if (text != nullptr)
        RC_TRY(StringQueryEmpty(text, &empty));
    if (empty)
        return RC_SUCCESS;
    Expression* made = nullptr;
    RC_TRY(StructureElementParseExpression(element, &made));
    ScopedRef<Expression, ExpressionDestroy> held(made);
    RC_TRY(ExpressionParse(made, text));
    *expression = held.release();
    return RC_SUCCESS;
}

// ---- Changing the kind ----

RC StructureElementQueryListedName(StructureElement* element, TarnString** name)
{
    RC_REQUIRE(element != nullptr && name != nullptr);
    *name = nullptr;
    if (element->kindData.kind == ELEMENT_STRUCTURE) {
        if (Structure* structure = structureOf(element))
            RC_TRY(StructureQueryName(structure, name));
        return RC_SUCCESS;
    }
    RC_TRY(StructureElementQueryName(element, name));
    return RC_SUCCESS;
}

RC StructureElementKeepListedName(StructureElement* element, const TarnString* name)
{
    RC_REQUIRE(element != nullptr);
    if (element->kindData.kind != ELEMENT_STRUCTURE_REF || element->name != nullptr || name == nullptr)
        return RC_SUCCESS;
    RC_TRY(StringCreateCopy(&element->name, name));
    return RC_SUCCESS;
}

RC StructureElementSetType(StructureElement* element, STRUCTURE_ELEMENT_TYPE kind)
{
    RC_REQUIRE(element != nullptr);
    if (element->kindData.kind == kind)
        return RC_SUCCESS;
    // The element that stands for a structure is that structure's for good.
    if (standsForStructure(element)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element stands for a structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    const ElementKindDescriptor* descriptor = nullptr;
    RC_TRY(ElementKindLookup(kind, &descriptor));
    // A listed element stays listed under the name it answers: one another element bears refuses the change
    // before it is announced.
    Structure* listedIn = element->listedIn;
    TarnString* oldName = nullptr;
    // Converted, a structure element holds no structure: it is listed under no name.
    TarnString* newName = kind == ELEMENT_STRUCTURE ? nullptr : element->name;
    RC_TRY(StructureElementQueryListedName(element, &oldName));
    StringHolder oldHeld;
    if (listedIn != nullptr && StringCompare(oldName, newName) != 0) {
        if (newName != nullptr) {
            StructureElement* holder = nullptr;
            bool found = false;
            RC_TRY(StructureQueryElementByName(listedIn, newName, &holder, &found));
            if (found && holder != element) {
                TraceMessageHigh(nullptr, kEngineSource, __LINE__,
                                 "Element of that name exists already in structure");
                return RC_FAIL(RC_INVALID_CONTEXT);
            }
        }
        if (oldName != nullptr) {
            TarnString* retained = nullptr;
            RC_TRY(StringRetain(&retained, oldName));
            oldHeld.reset(retained);
        }
    } else {
        listedIn = nullptr;
    }
    ElementHold hold;
    RC_TRY(hold.take(element));
    RC_TRY(StructureElementNotifyWillChange(element, ELEMENT_CHANGE_TYPE));
    if (descriptor->convert != nullptr) {
        RC_TRY(descriptor->convert(&element->kindData));
    } else {
        // A kind that keeps nothing of another's starts empty.
        RC_TRY(StructureElementDestroyKindData(&element->kindData));
        element->kindData.kind = kind;
    }
    if (element->listedIn != nullptr)
        StructureForgetTakeOver(element->listedIn);
    if (listedIn != nullptr) {
        TarnString* listed = nullptr;
        RC_TRY(StructureElementQueryListedName(element, &listed));
        RC_TRY(StructureRenameIndexEntry(listedIn, element, oldHeld.get(), listed));
    }
    RC_TRY(StructureElementNotifyChanged(element, ELEMENT_CHANGE_TYPE));
    return RC_SUCCESS;
}

// ---- Length ----

LENGTH_DATA* StructureElementQueryOwnLengthData(StructureElement* element)
{
    if (element == nullptr)
        return nullptr;
    Structure* structure = nullptr;
    switch (element->kindData.kind) {
    case ELEMENT_BINARY:
        return &element->kindData.binary.length;
    case ELEMENT_CUSTOM:
        return &element->kindData.custom.length;
    case ELEMENT_NUMBER:
        return &element->kindData.number.length;
    case ELEMENT_OFFSET:
        return &element->kindData.offset.length;
    case ELEMENT_STRING:
        return &element->kindData.string.length;
    case ELEMENT_STRUCTURE:
        structure = element->kindData.structure.structure;
        break;
    case ELEMENT_STRUCTURE_REF:
        structure = element->kindData.offset.structure;
        break;
    default:
        return nullptr;
    }
    LENGTH_DATA* length = nullptr;
    if (structure != nullptr)
        StructureQueryLengthData(structure, &length);
    return length;
}

RC StructureElementSetLength(StructureElement* element, int64_t value, const TarnString* text,
                             LENGTH_UNIT unit)
{
    RC_REQUIRE(element != nullptr && unit <= LENGTH_UNSPECIFIED);
    LENGTH_DATA* own = StructureElementQueryOwnLengthData(element);
    if (own == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error getting length data of element");
        return RC_SUCCESS;
    }
    // Worked out on the side first: a text that fails announces and changes nothing.
    LENGTH_DATA next = {};
    next.unit = own->unit;
    RC_TRY(LengthDataSet(&next, StructureElementQueryLogSrc(element), value, text, unit,
                         element->kindData.kind == ELEMENT_CUSTOM));
    ElementHold hold;
    RC rc = hold.take(element);
    const STRUCTURE_ELEMENT_TYPE kind = element->kindData.kind;
    if (rc == RC_SUCCESS)
        rc = StructureElementNotifyWillChange(element, ELEMENT_CHANGE_LENGTH);
    if (rc != RC_SUCCESS) {
        LengthDataRelease(&next);
        return RC_FAIL(rc);
    }
    // An observer may have changed the kind, or the structure a structure reference's length is, and with
    // it where the length lies.
    RC moved = StructureElementKindChangedUnderChange(element, kind);
    if (moved == RC_SUCCESS && StructureElementQueryOwnLengthData(element) != own) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element length moved while it was being set");
        moved = RC_FAIL(RC_INVALID_CONTEXT);
    }
    if (moved == RC_SUCCESS) {
        LENGTH_DATA old = *own;
        *own = next;
        LengthDataRelease(&old);
    } else {
        LengthDataRelease(&next);
    }
    RC_TRY(StructureElementNotifyChanged(element, ELEMENT_CHANGE_LENGTH));
    RC_TRY(moved);
    return RC_SUCCESS;
}

// The first element up the parent chain whose own length is set.
static const LENGTH_DATA* inheritedLength(StructureElement* element)
{
    LinkChainWalk steps("element");
    for (; element != nullptr && steps.goesOn(); element = element->parent) {
        const LENGTH_DATA* own = StructureElementQueryOwnLengthData(element);
        if (own != nullptr && own->isSet)
            return own;
    }
    return nullptr;
}

RC StructureElementQueryLengthData(StructureElement* element, int64_t* value, TarnString** text,
                                   LENGTH_UNIT* unit)
{
    const LENGTH_DATA* length = inheritedLength(element);
    if (length == nullptr)
        length = &kLengthDataEmpty;
    if (value != nullptr)
        *value = length->value;
    if (text != nullptr)
        *text = length->expressionText;
    if (unit != nullptr)
        *unit = length->unit;
    return RC_SUCCESS;
}

RC StructureElementQueryLengthExpression(StructureElement* element, Expression** expression)
{
    RC_REQUIRE(expression != nullptr);
    const LENGTH_DATA* length = inheritedLength(element);
    *expression = length != nullptr ? length->expression : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryEffectiveLengthData(StructureElement* element, const LENGTH_DATA** length,
                                            bool inherit)
{
    RC_REQUIRE(length != nullptr);
    const LENGTH_DATA* found = nullptr;
    if (inherit) {
        found = inheritedLength(element);
    } else {
        found = StructureElementQueryOwnLengthData(element);
    }
    *length = found != nullptr ? found : &kLengthDataEmpty;
    return RC_SUCCESS;
}

RC StructureElementParseExpression(StructureElement* element, Expression** expression)
{
    RC_REQUIRE(element != nullptr && expression != nullptr);
    RC_TRY(ExpressionCreate(expression, StructureElementQueryLogSrc(element)));
    return RC_SUCCESS;
}

// ---- Kind data ----

RC StructureElementInitKindData(StructureElement* element, bool defaults)
{
    RC_REQUIRE(element != nullptr);
    const ElementKindDescriptor* descriptor = nullptr;
    RC_TRY(ElementKindLookup(element->kindData.kind, &descriptor));
    if (descriptor->init != nullptr)
        RC_TRY(descriptor->init(&element->kindData, element, defaults));
    return RC_SUCCESS;
}

RC StructureElementSetDefaults(StructureElement* element)
{
    RC_TRY(StructureElementInitKindData(element, true));
    return RC_SUCCESS;
}

// ---- Deriving, copying and comparing ----

using ElementHolder = ScopedRef<StructureElement, StructureElementDestroy>;
using StructureHolder = ScopedRef<Structure, StructureDestroyArrayItem>;

// A derived structure element: a new structure extending the parent element's, holding its elements as
// derived elements, handed out as the structure's own element with one handle.
static RC deriveStructureElement(StructureElement** element, StructureElement* parent)
{
    Structure* parentStructure = nullptr;
    RC_TRY(StructureElementStructureQueryStructure(parent, &parentStructure));
    if (parentStructure == nullptr) {
        RC_TRY(createElement(element, ELEMENT_STRUCTURE, nullptr, false, false));
        return RC_SUCCESS;
    }
    // The nesting guard is the parent change's: re-deriving recurses through it.
    Grammar* grammar = nullptr;
    RC_TRY(StructureQueryGrammar(parentStructure, &grammar));
    Structure* created = nullptr;
    RC_TRY(StructureCreate(&created, grammar, "Derived structure"));
    StructureHolder structure(created);
    RC_TRY(StructureSetParent(created, parentStructure, true));
    StructureElement* own = nullptr;
    RC_TRY(StructureQueryOwnElement(created, &own));
    // The element's handle holds the structure from here on.
    RC_TRY(StructureElementCreateReference(element, own));
    return RC_SUCCESS;
}

RC StructureElementCreateDerived(StructureElement** element, StructureElement* parent)
{
    RC_REQUIRE(element != nullptr && parent != nullptr);
    MadeElements operation;
    RC_TRY(MadeElements::charge());
    StructureElement* created = nullptr;
    if (parent->kindData.kind == ELEMENT_STRUCTURE)
        RC_TRY(deriveStructureElement(&created, parent));
    else
        RC_TRY(createElement(&created, parent->kindData.kind, nullptr, false, false, parent->name));
    ElementHolder held(created);
    RC_TRY(StructureElementSetParent(created, parent, true));
    *element = held.release();
    return RC_SUCCESS;
}

// A structure element's copy stands for its copied structure: it becomes that structure's own element.
static RC adoptCopiedStructure(ElementHolder* copy)
{
    StructureKindData& data = copy->get()->kindData.structure;
    if (data.kind != ELEMENT_STRUCTURE || data.structure == nullptr || data.standsFor)
        return RC_SUCCESS;
    StructureElement* own = nullptr;
    RC_TRY(StructureQueryOwnElement(data.structure, &own));
    StructureElement* handle = nullptr;
    RC_TRY(StructureElementCreateReference(&handle, own));
    copy->reset(handle); // the copy's handle on the structure goes; the own element's keeps it
    return RC_SUCCESS;
}

// A new value copied from the given one (none for none).
static RC copyValue(const Value* value, Value** copy)
{
    *copy = nullptr;
    if (value != nullptr)
        RC_TRY(ValueCreateCopy(copy, value));
    return RC_SUCCESS;
}

RC StructureElementCopy(StructureElement** element, StructureElement* source)
{
    RC_REQUIRE(element != nullptr && source != nullptr);
    MadeElements operation;
    RC_TRY(MadeElements::charge());
    const ElementKindDescriptor* descriptor = nullptr;
    RC_TRY(ElementKindLookup(source->kindData.kind, &descriptor));
    StructureElement* created = nullptr;
    RC_TRY(createElement(&created, source->kindData.kind, source->name, true, false));
    ElementHolder copy(created);
    if (descriptor->copy != nullptr)
        RC_TRY(descriptor->copy(&created->kindData, &source->kindData));
    RC_TRY(adoptCopiedStructure(&copy));
    StructureElement* target = copy.get();
    TarnString* description = nullptr;
    RC_TRY(StructureElementQueryDescription(source, &description));
    if (description != nullptr)
        RC_TRY(StructureElementSetDescription(target, description));
    if (source->unusedIsSet)
        RC_TRY(StructureElementSetUnused(target, source->unused));
    if (source->repeatMin.isSet)
        RC_TRY(StructureElementSetRepeatMin(target, source->repeatMin.value, source->repeatMin.text));
    if (source->repeatMax.isSet)
        RC_TRY(StructureElementSetRepeatMax(target, source->repeatMax.value, source->repeatMax.text));
    if (source->mustMatchIsSet)
        RC_TRY(StructureElementSetMustMatch(target, source->mustMatch));
    Value* limit = nullptr;
    if (source->minValueIsSet) {
        RC_TRY(copyValue(source->minValue, &limit));
        RC_TRY(StructureElementSetMinValue(target, limit));
    }
    if (source->maxValueIsSet) {
        RC_TRY(copyValue(source->maxValue, &limit));
        RC_TRY(StructureElementSetMaxValue(target, limit));
    }
    if (source->strokeIsSet)
        RC_TRY(StructureElementSetStrokeColor(target, &source->stroke));
    if (source->fillIsSet)
        RC_TRY(StructureElementSetFillColor(target, &source->fill));
    RC_TRY(StructureElementCopyFixedValues(target, source));
    *element = copy.release();
    return RC_SUCCESS;
}

// Lets go of the element's fixed values from the index on.
static void dropFixedValuesFrom(StructureElement* element, uint32_t from)
{
    while (element->fixedValues.count > from) {
        Value* value = element->fixedValues[element->fixedValues.count - 1];
        element->fixedValues.count--;
        RC_RELEASE(ValueDestroyArrayItem, value);
    }
}

RC StructureElementCopyFixedValues(StructureElement* target, StructureElement* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (!source->fixedValuesOwn)
        return RC_SUCCESS;
    // An own list stays own when empty: it stands against a parent's list.
    const bool wasOwn = target->fixedValuesOwn;
    const uint32_t before = target->fixedValues.count;
    RC_TRY(StructureElementSetFixedValuesInherited(target, false));
    RC rc = RC_SUCCESS;
    for (uint32_t i = 0; rc == RC_SUCCESS && i < source->fixedValues.count; i++) {
        Value* copy = nullptr;
        rc = ValueCreateCopy(&copy, source->fixedValues[i]);
        ValueHolder held(copy);
        if (rc == RC_SUCCESS)
            rc = StructureElementAddFixedValue(target, copy);
    }
    // A copy refused on the way: the target answers its parent's list again, as before, and the copies
    // added so far go with the list set aside.
    if (rc != RC_SUCCESS && !wasOwn && StructureElementSetFixedValuesInherited(target, true) == RC_SUCCESS)
        dropFixedValuesFrom(target, before);
    RC_TRY(rc);
    return RC_SUCCESS;
}

// -1, 0 or 1 as a is smaller, equal or greater; never overflows.
static int signOf(int64_t a, int64_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

static int compareRepeat(const REPEAT_BOUND& a, StructureElement* b, bool minimum)
{
    int64_t value = 1;
    TarnString* text = nullptr;
    if (minimum)
        StructureElementQueryRepeatMin(b, &value, &text, nullptr);
    else
        StructureElementQueryRepeatMax(b, &value, &text, nullptr);
    if (a.text == nullptr && text == nullptr)
        return signOf(a.value, value);
    return StringCompare(a.text, text);
}

static int compareLimit(StructureElement* a, StructureElement* b, RC (*query)(StructureElement*, Value**))
{
    Value* first = nullptr;
    Value* second = nullptr;
    query(a, &first);
    if (first == nullptr)
        return 0;
    query(b, &second);
    return second == nullptr ? 1 : ValueCompare(first, second);
}

int StructureElementCompare(StructureElement* a, StructureElement* b)
{
    if (a == nullptr || b == nullptr) {
        RC_FAIL(RC_INVALID_PARAMETER);
        return 0;
    }
    if (a == b)
        return 0;
    TarnString* first = nullptr;
    TarnString* second = nullptr;
    StructureElementQueryDescription(a, &first);
    if (first != nullptr) {
        StructureElementQueryDescription(b, &second);
        if (second == nullptr)
            return 1;
        if (const int c = StringCompare(first, second))
            return c;
    }
    StructureElementQueryName(a, &first);
    StructureElementQueryName(b, &second);
    if (first != nullptr && second != nullptr)
        if (const int c = StringCompare(first, second))
            return c;
    // Colours as the elements answer them: an element deriving its colours equals its parent.
    const RGBCOLOR* colorA = nullptr;
    const RGBCOLOR* colorB = nullptr;
    StructureElementQueryFillColor(a, &colorA);
    StructureElementQueryFillColor(b, &colorB);
    if (const int c = RgbColorCompare(colorA, colorB))
        return c;
    StructureElementQueryStrokeColor(a, &colorA);
    StructureElementQueryStrokeColor(b, &colorB);
    if (const int c = RgbColorCompare(colorA, colorB))
        return c;
    if (a->kindData.kind != b->kindData.kind)
        return static_cast<int>(a->kindData.kind) - static_cast<int>(b->kindData.kind);
    const ElementKindDescriptor* descriptor = nullptr;
    if (ElementKindLookup(a->kindData.kind, &descriptor) == RC_SUCCESS && descriptor->compare != nullptr)
        if (const int c = descriptor->compare(&a->kindData, &b->kindData, b))
            return c;
    if (a->repeatMin.isSet)
        if (const int c = compareRepeat(a->repeatMin, b, true))
            return c;
    if (a->repeatMax.isSet)
        if (const int c = compareRepeat(a->repeatMax, b, false))
            return c;
    if (a->mustMatchIsSet) {
        bool mustMatch = false;
        StructureElementQueryMustMatch(b, &mustMatch);
        if (mustMatch != a->mustMatch)
            return 1;
    }
    // Limits a holds itself, as a copy holds only those.
    if (a->minValueIsSet)
        if (const int c = compareLimit(a, b, StructureElementQueryMinValue))
            return c;
    if (a->maxValueIsSet)
        if (const int c = compareLimit(a, b, StructureElementQueryMaxValue))
            return c;
    if (a->fixedValuesOwn && a->fixedValues.count > 0) {
        int32_t count = 0;
        StructureElementQueryFixedValueCount(b, &count);
        // Both counts lie in 0..INT32_MAX: the difference fits.
        if (static_cast<int64_t>(a->fixedValues.count) != count)
            return static_cast<int>(a->fixedValues.count) - count;
        for (uint32_t i = 0; i < a->fixedValues.count; i++) {
            Value* other = nullptr;
            StructureElementQueryFixedValueByIndex(b, static_cast<int32_t>(i), &other);
            if (const int c = ValueCompare(a->fixedValues[i], other))
                return c;
        }
    }
    return 0;
}

RC StructureElementApplyParent(StructureElement* element)
{
    RC_REQUIRE(element != nullptr);
    StructureElement* parent = element->parent;
    if (parent == nullptr)
        return RC_SUCCESS;
    int64_t value = 0;
    TarnString* text = nullptr;
    if (!element->repeatMin.isSet) {
        RC_TRY(StructureElementQueryRepeatMin(parent, &value, &text, nullptr));
        RC_TRY(StructureElementSetRepeatMin(element, value, text));
    }
    if (!element->repeatMax.isSet) {
        RC_TRY(StructureElementQueryRepeatMax(parent, &value, &text, nullptr));
        RC_TRY(StructureElementSetRepeatMax(element, value, text));
    }
    if (!element->mustMatchIsSet) {
        bool mustMatch = false;
        RC_TRY(StructureElementQueryMustMatch(parent, &mustMatch));
        RC_TRY(StructureElementSetMustMatch(element, mustMatch));
    }
    Value* limit = nullptr;
    if (!element->minValueIsSet) {
        RC_TRY(StructureElementQueryMinValue(parent, &limit));
        if (limit != nullptr) {
            RC_TRY(copyValue(limit, &limit));
            RC_TRY(StructureElementSetMinValue(element, limit));
        }
    }
    if (!element->maxValueIsSet) {
        RC_TRY(StructureElementQueryMaxValue(parent, &limit));
        if (limit != nullptr) {
            RC_TRY(copyValue(limit, &limit));
            RC_TRY(StructureElementSetMaxValue(element, limit));
        }
    }
    const RGBCOLOR* color = nullptr;
    if (!element->fillIsSet) {
        RC_TRY(StructureElementQueryFillColor(parent, &color));
        const RGBCOLOR fill = *color;
        RC_TRY(StructureElementSetFillColor(element, &fill));
    }
    if (!element->strokeIsSet) {
        RC_TRY(StructureElementQueryStrokeColor(parent, &color));
        const RGBCOLOR stroke = *color;
        RC_TRY(StructureElementSetStrokeColor(element, &stroke));
    }
    // What else the element takes from its parent, so that letting go of the parent changes nothing it
    // answers. A structure element's length is its structure's, which follows its own parent.
    LENGTH_DATA* own = StructureElementQueryOwnLengthData(element);
    const LENGTH_DATA* inherited = inheritedLength(parent);
    if (element->kindData.kind != ELEMENT_STRUCTURE && own != nullptr && !own->isSet &&
        inherited != nullptr) {
        // Copied as it stands: through the setter a custom element's length of 0 would become everything
        // that remains.
        LENGTH_DATA copy = {};
        RC_TRY(LengthDataCopy(&copy, inherited, StructureElementQueryLogSrc(element)));
        const RC rc = StructureElementNotifyWillChange(element, ELEMENT_CHANGE_LENGTH);
        if (rc != RC_SUCCESS) {
            LengthDataRelease(&copy);
            return RC_FAIL(rc);
        }
        LENGTH_DATA old = *own;
        *own = copy;
        LengthDataRelease(&old);
        RC_TRY(StructureElementNotifyChanged(element, ELEMENT_CHANGE_LENGTH));
    }
    if (element->description == nullptr) {
        RC_TRY(StructureElementQueryDescription(parent, &text));
        if (text != nullptr)
            RC_TRY(StructureElementSetDescription(element, text));
    }
    if (!element->unusedIsSet) {
        bool unused = false;
        RC_TRY(StructureElementQueryUnused(parent, &unused));
        RC_TRY(StructureElementSetUnused(element, unused));
    }
    if (!element->fixedValuesOwn) {
        StructureElement* holder = fixedValuesHolder(parent);
        if (holder != nullptr) {
            // An own list set aside is not what the element answers: the parent's takes its place.
            dropFixedValuesFrom(element, 0);
            RC_TRY(StructureElementCopyFixedValues(element, holder));
        }
    }
    return RC_SUCCESS;
}
