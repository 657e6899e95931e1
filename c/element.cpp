#include "c/element.h"

#include "c/array.h"
#include "c/elementimpl.h"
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

// The name and the kind's data of a new element (a structure element is named by its structure).
static RC initNamed(StructureElement* created, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                    bool defaults, TarnString* shared)
{
    if (shared != nullptr && kind != ELEMENT_STRUCTURE)
        RC_TRY(StringRetain(&created->name, shared));
    else if (name != nullptr && kind != ELEMENT_STRUCTURE)
        RC_TRY(StringCreateCopy(&created->name, name));
    RC_TRY(StructureElementInitKindData(created, defaults));
    return RC_SUCCESS;
}

// A new element; `shared` is a name to hold a further reference on (a derived element's, its parent's),
// `name` one to copy.
RC StructureElementMake(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind, const TarnString* name,
                        bool defaults, bool internal, TarnString* shared)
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
    rc = initNamed(created, kind, name, defaults, shared);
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
    RC_TRY(StructureElementMake(element, kind, name, defaults, false));
    return RC_SUCCESS;
}

RC StructureElementCreateInternal(StructureElement** element, STRUCTURE_ELEMENT_TYPE kind,
                                  const TarnString* name, bool defaults)
{
    RC_TRY(StructureElementMake(element, kind, name, defaults, true));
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
Structure* StructureElementOwnStructure(StructureElement* element)
{
    return element->kindData.kind == ELEMENT_STRUCTURE ? element->kindData.structure.structure : nullptr;
}

RC StructureElementQueryComment(StructureElement* element, TarnString** comment)
{
    RC_REQUIRE(element != nullptr && comment != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->comment != nullptr; });
    *comment = own != nullptr ? own->comment : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryDescription(StructureElement* element, TarnString** description)
{
    RC_REQUIRE(element != nullptr && description != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->description != nullptr; });
    *description = own != nullptr ? own->description : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryDisabled(StructureElement* element, bool* disabled)
{
    RC_REQUIRE(element != nullptr && disabled != nullptr);
    *disabled =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->disabled; }) != nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryUnused(StructureElement* element, bool* unused)
{
    RC_REQUIRE(unused != nullptr);
    StructureElement* own =
        StructureElementFindInParents(element, [](StructureElement* e) { return e->unusedIsSet; });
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
        Structure* structure = StructureElementOwnStructure(element);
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
    Structure* own = StructureElementOwnStructure(element);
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

RC StructureElementRunChange(StructureElement* element, uint32_t change, void (*store)(void*), void* context)
{
    ElementHold hold;
    RC_TRY(hold.take(element));
    RC_TRY(StructureElementNotifyWillChange(element, change));
    store(context);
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
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_COMMENT,
                                          [&] { StringReplaceHeld(&element->comment, copy.release()); }));
    return RC_SUCCESS;
}

RC StructureElementSetDescription(StructureElement* element, const TarnString* description)
{
    RC_REQUIRE(element != nullptr);
    StringHolder copy;
    RC_TRY(copyText(description, &copy));
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_DESCRIPTION,
                                          [&] { StringReplaceHeld(&element->description, copy.release()); }));
    return RC_SUCCESS;
}

RC StructureElementSetDisabled(StructureElement* element, bool disabled)
{
    RC_REQUIRE(element != nullptr);
    if (element->disabled == disabled)
        return RC_SUCCESS;
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_DISABLED,
                                          [&] { element->disabled = disabled; }));
    return RC_SUCCESS;
}

RC StructureElementSetUnused(StructureElement* element, bool unused)
{
    RC_REQUIRE(element != nullptr);
    if (element->unusedIsSet && element->unused == unused)
        return RC_SUCCESS;
    RC_TRY(StructureElementChangeProperty(element, ELEMENT_CHANGE_UNUSED, [&] {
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
        Structure* structure = StructureElementOwnStructure(element);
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
    Structure* structure = StructureElementOwnStructure(element);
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
    Structure* own = StructureElementOwnStructure(element);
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

// ---- Changing the kind ----

RC StructureElementQueryListedName(StructureElement* element, TarnString** name)
{
    RC_REQUIRE(element != nullptr && name != nullptr);
    *name = nullptr;
    if (element->kindData.kind == ELEMENT_STRUCTURE) {
        if (Structure* structure = StructureElementOwnStructure(element))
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

// Holds the element for a change and announces it.
static RC beginHeldChange(ElementHold* hold, StructureElement* element, STRUCTURE_ELEMENT_CHANGE change)
{
    RC_TRY(hold->take(element));
    RC_TRY(StructureElementNotifyWillChange(element, change));
    return RC_SUCCESS;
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
    const STRUCTURE_ELEMENT_TYPE kind = element->kindData.kind;
    const RC rc = beginHeldChange(&hold, element, ELEMENT_CHANGE_LENGTH);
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
const LENGTH_DATA* StructureElementInheritedLength(StructureElement* element)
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
    const LENGTH_DATA* length = StructureElementInheritedLength(element);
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
    const LENGTH_DATA* length = StructureElementInheritedLength(element);
    *expression = length != nullptr ? length->expression : nullptr;
    return RC_SUCCESS;
}

RC StructureElementQueryEffectiveLengthData(StructureElement* element, const LENGTH_DATA** length,
                                            bool inherit)
{
    RC_REQUIRE(length != nullptr);
    const LENGTH_DATA* found = nullptr;
    if (inherit) {
        found = StructureElementInheritedLength(element);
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
