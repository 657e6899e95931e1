/*
 * Keeps a grammar structure alive, linked and answerable: it counts references, tears contents
 * down, walks inheritance for effective values and announces changes. Two counts rule its life:
 * handles keep the contents, uses keep only the memory, and settle decides after each release
 * whether to empty or to free. A value that a structure does not set is sought along parent links,
 * and for some values along enclosing links too, with a visited set where the two kinds mix. New
 * links pass a loop and depth check before they are stored. A change is announced beforehand, when
 * it can still be refused, and again afterwards.
 */
#include "c/structure.h"

#include "c/array.h"
#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/lock.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/repeatbound.h"
#include "c/scripts.h"
#include "c/structureimpl.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"
#include "c/value.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

ENGINE_SOURCE("c/structure");

// ---- Walking parent and enclosing links ----

namespace {
// The structures a query has met. Queries meet few, so a short list is searched first.
class VisitedSet {
public:
    // Returns true only on the first meeting. The first 16 distinct structures stay in the array
    // and the 17th goes to the hash set; since the array never shrinks, a structure sits in
    // exactly one of the two and short walks allocate no set nodes.
    bool insert(Structure* structure)
    {
        for (size_t i = 0; i < count_; i++)
            if (inline_[i] == structure)
                return false;
        if (count_ < kInline) {
            inline_[count_++] = structure;
            return true;
        }
        return more_.insert(structure).second;
    }

private:
    static const size_t kInline = 16;
    // Left uninitialised: only the first count_ slots hold structures.
    Structure* inline_[kInline];
    size_t count_ = 0;
    std::unordered_set<Structure*> more_;
};

// A stack of structures still to visit.
class WalkStack {
public:
    // Null links are dropped here, so walkers can push a parent or enclosing link without testing
    // it.
    void push(Structure* structure)
    {
        if (structure == nullptr)
            return;
        if (count_ < kInline)
            inline_[count_++] = structure;
        else
            more_.push_back(structure);
    }
    bool empty() const { return count_ == 0 && more_.empty(); }
    Structure* pop()
    {
        // more_ receives structures only while the array is full, and the array shrinks only once
        // more_ is empty. So whatever lies in more_ is newer than the whole array, and taking it
        // first keeps last in, first out.
        if (!more_.empty()) {
            Structure* top = more_.back();
            more_.pop_back();
            return top;
        }
        // The caller has to ask empty() first: with nothing stored, count_ would wrap below zero
        // and index outside the array.
        return inline_[--count_];
    }

private:
    static const size_t kInline = 32;
    Structure* inline_[kInline];
    size_t count_ = 0;
    std::vector<Structure*> more_;
};
} // namespace

// The name the structure is known by, its own or inherited; none for no structure.
TarnString* StructureKnownName(Structure* structure)
{
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->name != nullptr; });
    // The name is handed out without a count of its own, so it is good only as long as the
    // structure that owns it keeps it.
    return own != nullptr ? own->name : nullptr;
}

// The first structure that holds its own value, asking the parent and, only without one, the enclosing
// structure: a parent's answer ends in its own default and so hides the enclosing structure.
template <typename Own> static Structure* findInParentOrEnclosing(Structure* structure, Own own)
{
    VisitedSet visited;
    // Each link kind is checked for loops only along itself, so a mixed path may still close: A
    // inherits from B while B lies in A. The visited set ends such a walk with no answer.
    while (structure != nullptr && visited.insert(structure)) {
        if (own(structure))
            return structure;
        // With parent P and enclosing E, only P is asked and E is skipped. Should P have no
        // parent, the walk goes on to the structure that encloses P.
        structure = structure->parent != nullptr ? structure->parent : structure->enclosing;
    }
    return nullptr;
}

// The first structure that holds its own value, the parent's inheritance first, then the enclosing
// structure's. Each structure is asked once: one that had no answer has none the second time either.
template <typename Own> static Structure* findInParentThenEnclosing(Structure* structure, Own own)
{
    VisitedSet visited;
    WalkStack pending;
    pending.push(structure);
    while (!pending.empty()) {
        Structure* next = pending.pop();
        if (!visited.insert(next))
            continue;
        if (own(next))
            return next;
        // The parent is pushed last so that it is popped first. For S with parent P and enclosing
        // E the order is S, P, everything reachable from P, and only then E; swapping the two
        // pushes would let the enclosing structure override inheritance.
        pending.push(next->enclosing);
        pending.push(next->parent);
    }
    return nullptr;
}

// Whether `link` can become the next link after `structure` along `next`; a refusal is traced with its text.
template <typename Next>
static RC checkChain(Structure* structure, Structure* link, Next next, uint32_t below, const char* loopText,
                     const char* depthText)
{
    const RC problem = LinkChainCheck(structure, link, next, below);
    if (problem == RC_SUCCESS)
        return RC_SUCCESS;
    // RC_INVALID_PARAMETER is read as a loop and any other code as too deep a chain, so
    // LinkChainCheck has to keep these two apart.
    TraceMessage(nullptr, kEngineSource, __LINE__, "%s",
                 problem == RC_INVALID_PARAMETER ? loopText : depthText);
    return RC_FAIL(problem);
}

// Used by the chain check and by the early test in StructureCheckParent, so both refusals read the
// same.
const char kStructureOwnParentText[] = "Not allowed to set structure as its own parent";
static const char kOwnEnclosingText[] = "Structure can't be the same as its enclosing structure";

static RC checkParent(Structure* structure, Structure* parent)
{
    // The limit is not passed along; the texts here and in StructureCheckEnclosing only repeat its
    // number and have to follow when LinkChainCheck changes it.
    return checkChain(
        structure, parent, [](Structure* s) { return s->parent; }, structure->parentLinksBelow,
        kStructureOwnParentText, "Inheritance deeper than 1000 levels");
}

RC StructureCheckEnclosing(Structure* structure, Structure* enclosing)
{
    return checkChain(
        structure, enclosing, [](Structure* s) { return s->enclosing; }, structure->nestLinksBelow,
        kOwnEnclosingText, "Structures nested deeper than 1000 levels");
}

// ---- Texts ----

bool StructureSameText(const TarnString* a, const TarnString* b)
{
    // Two nulls are the same text, but a null and an empty string are not.
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return StringCompareUTF8Bytes(a, b) == 0;
}

const char* StructureTextOrUnknown(const TarnString* text)
{
    // The result is never null, so it can go straight into a "%s" format.
    const char* utf8 = text != nullptr ? StringGetUTF8String(text) : nullptr;
    return utf8 != nullptr ? utf8 : "unknown";
}

// Gives null once tear-down has let the grammar go. A failing query is not reported; the caller
// then gets whatever was stored, starting from null.
LogSrc* StructureLogSource(Structure* structure)
{
    LogSrc* source = nullptr;
    if (structure->grammar != nullptr)
        GrammarQueryLogSrc(structure->grammar, &source);
    return source;
}

StringFactory* StructureStringFactory(Structure* structure)
{
    StringFactory* factory = nullptr;
    if (structure->grammar != nullptr)
        GrammarQueryStringFactory(structure->grammar, &factory);
    return factory;
}

// ---- Life cycle ----

static std::atomic<uint64_t> listEpochs{0};

static uint64_t nextListEpoch()
{
    // fetch_add returns the old value, so the first epoch is 1 and 0 marks no change at all. The
    // counter is shared by all structures, which keeps epochs distinct across them; relaxed order
    // is enough because only uniqueness is needed, not the visibility of other writes.
    return listEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The list changed at an index: what a take-over found below it still holds.
void StructureListChangedAt(Structure* structure, uint32_t at)
{
    structure->listEpoch = nextListEpoch();
    // The mark only goes down. With 10 entries aligned, a change at 4 leaves 4 and a change at 12
    // leaves 10, while the epoch is renewed in both cases.
    if (structure->takeOverAligned > at)
        structure->takeOverAligned = at;
}

void StructureForgetTakeOver(Structure* structure)
{
    if (structure == nullptr)
        return;
    structure->listEpoch = nextListEpoch();
    // Zero aligned entries means that nothing found by an earlier take-over is relied on.
    structure->takeOverAligned = 0;
}

static void freeRecord(Structure* structure)
{
    // Overwriting the tag makes a stale pointer to this record recognisable for as long as the
    // memory is not reused. The caller must have let go of the mutex, since it is destroyed here,
    // and must not touch the structure afterwards.
    structure->tag = RecordTag("FRED");
    MutexFinish(&structure->mutex);
    structure->~_Structure();
    MemFree(structure);
}

RC StructureCreate(Structure** structure, Grammar* grammar, const char* label)
{
    (void)label;
    RC_REQUIRE(structure != nullptr && grammar != nullptr);
    uint32_t id = 0;
    RC_TRY(GrammarCreateNodeId(grammar, &id));
    void* memory = MemAllocZero(sizeof(Structure));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // Members such as the containers need constructors, so the object is built in place in the
    // zeroed block. That is why it ends with an explicit destructor call and MemFree instead of
    // delete.
    Structure* created = new (memory) Structure();
    RC rc = MutexInit(&created->mutex);
    if (rc != RC_SUCCESS) {
        // freeRecord does not fit here: it would finish a mutex that was not initialised.
        created->~_Structure();
        MemFree(created);
        return RC_FAIL(rc);
    }
    created->tag = RecordTag("STRU");
    // This one handle belongs to the caller, who gives it back with StructureDestroy. The out
    // parameter is written only at the very end, so a failure leaves it as it was.
    created->handles = 1;
    created->id = id;
    // These are starting values, not settings. The queries go by the IsSet flags, so until an
    // alignment is set here or in a parent, StructureQueryAlignment answers 0 and not this 1.
    created->alignment = 1;
    created->order = ORDER_FIXED;
    created->fill = kWhite;
    created->stroke = kBlack;
    created->repeatMin = RepeatBoundUnset();
    created->repeatMax = RepeatBoundUnset();
    // A structure placed at the address of a freed one still gets an epoch that was not used
    // before.
    created->listEpoch = nextListEpoch();
    GrammarCreateInternalReference(&created->grammar, grammar);
    *structure = created;
    return RC_SUCCESS;
}

RC StructureCreateReference(Structure** out, Structure* structure, const char* label, const void* by)
{
    (void)label;
    (void)by;
    RC_REQUIRE(out != nullptr && structure != nullptr);
    MutexHolder lock(&structure->mutex);
    RC_TRY(lock.result());
    // A handle keeps the contents: emptying is decided only when handles are released, in settle.
    structure->handles++;
    *out = structure;
    return RC_SUCCESS;
}

RC StructureAddInternalReference(Structure** slot, Structure* structure, const char* label, const void* by)
{
    (void)label;
    (void)by;
    RC_REQUIRE(slot != nullptr && structure != nullptr);
    MutexHolder lock(&structure->mutex);
    RC_TRY(lock.result());
    // A use keeps the memory but not the contents. Once the handles are gone the structure is
    // emptied even with uses left, so the holder of a use may be pointing at an emptied structure;
    // StructureIsEmptied tells.
    structure->uses++;
    *slot = structure;
    return RC_SUCCESS;
}

// Releases a use held in a slot; a failure is traced and the slot cleared all the same.
void StructureReleaseUse(Structure** slot, Structure* by)
{
    // The slot is cleared before the release, because the release may start a tear-down, and
    // whatever runs then must not find the old pointer still in place.
    Structure* held = *slot;
    *slot = nullptr;
    if (held != nullptr && StructureReleaseInternalReference(held, by) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "structure use", "StructureReleaseInternalReference");
}

// Puts the heir at the front of its parent's list. heir->parent must be set already and the heir
// must not be in a list, as its old neighbours are overwritten. The list takes no counts, so an
// heir has to be unlinked before it is freed.
void StructureLinkHeir(Structure* heir)
{
    Structure* parent = heir->parent;
    heir->previousHeir = nullptr;
    heir->nextHeir = parent->firstHeir;
    if (parent->firstHeir != nullptr)
        parent->firstHeir->previousHeir = heir;
    parent->firstHeir = heir;
}

void StructureUnlinkHeir(Structure* heir)
{
    // A structure with a parent is taken to be in that parent's list. An heir without a previous
    // one is taken to be the first, so running this on an heir that was not linked would cut off
    // the whole list.
    if (heir->parent == nullptr)
        return;
    if (heir->previousHeir != nullptr)
        heir->previousHeir->nextHeir = heir->nextHeir;
    else
        heir->parent->firstHeir = heir->nextHeir;
    if (heir->nextHeir != nullptr)
        heir->nextHeir->previousHeir = heir->previousHeir;
    heir->nextHeir = heir->previousHeir = nullptr;
}

// An element leaves this structure's list: it lies here no longer, nor does a structure it stands for.
void StructureLeaveList(Structure* structure, StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    Structure* own = data->kind == ELEMENT_STRUCTURE ? data->structure.structure : nullptr;
    // An element may stand for a structure that lies somewhere else. If it stands for X and X is
    // enclosed by another structure, the element's enclosing link is left alone and only its place
    // in this list is cleared.
    if (own == nullptr || own->enclosing == structure)
        StructureElementSetEnclosingStructure(element, nullptr);
    StructureElementSetListedIn(element, nullptr);
}

// Empties the structure. Every step runs; the first failure is returned.
static RC teardown(Structure* structure)
{
    FirstFailure failures;
    if (structure->ownElement != nullptr) {
        StructureElement* own = structure->ownElement;
        // Cleared before the calls, so that code reached through the detaching element finds no
        // owner element here. Detaching comes before the release because the element may go with
        // that release.
        structure->ownElement = nullptr;
        failures.keep(StructureElementStructureDetachOwner(own));
        failures.keep(StructureElementReleaseInternalReference(own));
    }
    // The user data goes while name, links, elements and grammar are still in place, so the
    // release function can still read them. The function pointer is cleared first, which keeps it
    // from running twice.
    if (structure->releaseUserData != nullptr) {
        FNSTRUCTURE_RELEASE_USERDATA release = structure->releaseUserData;
        structure->releaseUserData = nullptr;
        failures.keep(release(structure->userData));
    }
    structure->userData = nullptr;
    structure->callback = nullptr;
    StringHolder passedOn;
    // Taken while the name and the parent link still exist, since either may supply it. Heirs
    // without a name were known by it, and StructureRenameHeirs needs it below, when both are
    // gone.
    failures.keep(StructureHoldEffectiveName(structure, &passedOn));
    StructureReleaseUse(&structure->enclosing, structure);
    StringReplaceHeld(&structure->name, nullptr);
    StringReplaceHeld(&structure->description, nullptr);
    StringReplaceHeld(&structure->valueExpression, nullptr);
    StringReplaceHeld(&structure->comment, nullptr);
    failures.keep(LengthDataRelease(&structure->length));
    RepeatBoundRelease(&structure->repeatMin);
    RepeatBoundRelease(&structure->repeatMax);
    // Has to come before the parent is released: unlinking the first heir writes to
    // parent->firstHeir and does nothing at all once the parent link is null.
    StructureUnlinkHeir(structure);
    StructureReleaseUse(&structure->parent, structure);
    // The structures that bore this one's name bear none now: their entries go with it.
    failures.keep(StructureRenameHeirs(structure, passedOn.get()));
    StructureReleaseUse(&structure->buildingBlock, structure);
    RC_RELEASE(StructureElementDestroy, structure->filler);
    // This element is given up as a referrer and not as a reference, unlike the filler above, so
    // the two releases are not interchangeable.
    RC_RELEASE(StructureElementRemoveReferrer, structure->repeatCountElement);
    structure->index.clear();
    structure->uniqueHints.clear();
    structure->cutHints.clear();
    GrowArray<StructureElement*> elements;
    // The list is moved out first, so code reached by the releases sees an empty structure and not
    // a half-released list. The floating structures below are handled the same way.
    elements.swap(structure->elements);
    for (StructureElement* element : elements) {
        // Other holders may keep the element alive after this list lets it go, so its callback
        // data and its links to this structure are cut before the list's own reference is dropped.
        failures.keep(StructureElementSetCallbackData(element, nullptr, nullptr, nullptr));
        StructureLeaveList(structure, element);
        failures.keep(StructureElementDestroyArrayItem(element));
    }
    GrowArray<Structure*> floating;
    floating.swap(structure->floatingStructures);
    for (Structure* held : floating)
        failures.keep(StructureReleaseInternalReference(held, structure));
    // Last: the grammar may go with this count, and the releases above may still reach it.
    if (structure->grammar != nullptr) {
        Grammar* grammar = structure->grammar;
        structure->grammar = nullptr;
        failures.keep(GrammarDestroyInternalReference(grammar));
    }
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

// Empties the structure, then frees it when neither handles nor uses are left meanwhile. Runs through
// RecordRunTeardown, so the structures it lets go are torn down after it, not inside it.
static RC finishStructure(void* record)
{
    Structure* structure = static_cast<Structure*>(record);
    const RC rc = teardown(structure);
    bool freeNow = false;
    {
        MutexHolder lock(&structure->mutex);
        // The counts are read only now, after the tear-down, because releases that happened during
        // it were merely counted. With uses left, the emptied record stays until the last
        // StructureReleaseInternalReference.
        freeNow = structure->end.emptiedNow(structure->handles == 0 && structure->uses == 0);
    }
    // Done outside the block above, as the mutex cannot be destroyed while the holder has it. Only
    // rc may be used from here on.
    if (freeNow)
        freeRecord(structure);
    return rc == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(rc);
}

// After a count went down: empties the structure when its handles reached the floor, frees it when
// neither handles nor uses are left. A release during the tear-down only counts; the tear-down frees.
static RC settle(Structure* structure, bool handleReleased)
{
    RecordEnd::Step step = RecordEnd::NOTHING;
    {
        MutexHolder lock(&structure->mutex);
        RC_TRY(lock.result());
        // With user data attached, one remaining handle no longer keeps the contents. Without it,
        // handles going from 1 to 0 empty the structure; with it, going from 2 to 1 already does,
        // and the memory waits for that last handle.
        const int32_t floor = structure->userData != nullptr ? 1 : 0;
        // Only a released handle can lead to emptying; a released use can at most free a
        // structure. The decision is made under the mutex, so that two threads releasing together
        // do not both act on it.
        step = structure->end.afterRelease(handleReleased && structure->handles <= floor,
                                           structure->handles == 0 && structure->uses == 0);
    }
    // The step is carried out after the mutex is let go: freeing destroys the mutex, and the
    // tear-down locks it again.
    if (step == RecordEnd::FREE)
        freeRecord(structure);
    if (step == RecordEnd::EMPTY)
        RC_TRY(RecordRunTeardown(finishStructure, structure));
    return RC_SUCCESS;
}

// Gives back one handle. The count goes down in its own locked block, which ends before settle
// because settle takes the same mutex and may free the record. After success the caller must treat
// the pointer as gone.
RC StructureDestroy(Structure* structure, const void* by)
{
    (void)by;
    RC_REQUIRE(structure != nullptr);
    {
        MutexHolder lock(&structure->mutex);
        RC_TRY(lock.result());
        // One release too many is refused with the count unchanged, so it cannot push the count
        // below zero and upset the tests in settle.
        if (structure->handles <= 0) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Structure ref count < 0");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        structure->handles--;
    }
    RC_TRY(settle(structure, true));
    return RC_SUCCESS;
}

// Gives back one use in the same two stages as StructureDestroy. It does not empty a structure; it
// frees one that is already emptied and has no handles or other uses.
RC StructureReleaseInternalReference(Structure* structure, const void* by)
{
    (void)by;
    RC_REQUIRE(structure != nullptr);
    {
        MutexHolder lock(&structure->mutex);
        RC_TRY(lock.result());
        if (structure->uses <= 0) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Structure use count < 0");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        structure->uses--;
    }
    RC_TRY(settle(structure, false));
    return RC_SUCCESS;
}

// Same as StructureDestroy, in a one-argument form that names no releaser.
RC StructureDestroyArrayItem(Structure* structure)
{
    RC_TRY(StructureDestroy(structure, nullptr));
    return RC_SUCCESS;
}

RC StructureReleaseInternalReferenceItem(Structure* structure)
{
    RC_TRY(StructureReleaseInternalReference(structure, nullptr));
    return RC_SUCCESS;
}

RC StructureSetCallbackData(Structure* structure, void* userData, FNSTRUCTURE_RELEASE_USERDATA release,
                            FNSTRUCTURECHANGE callback)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->releaseUserData != nullptr) {
        FNSTRUCTURE_RELEASE_USERDATA old = structure->releaseUserData;
        structure->releaseUserData = nullptr;
        // The old data is released outside the mutex, so its release function may call back into
        // this structure. When it fails the new data is not stored, and the caller still has to
        // dispose of it.
        RC_TRY(old(structure->userData));
    }
    MutexHolder lock(&structure->mutex);
    RC_TRY(lock.result());
    // Non-null user data also raises the floor in settle to 1, so attaching or removing it changes
    // which handle release empties the structure.
    structure->userData = userData;
    structure->releaseUserData = release;
    structure->callback = callback;
    return RC_SUCCESS;
}

// True once the tear-down has run. Setters ask this before taking new references, since nothing
// would release them again.
bool StructureIsEmptied(Structure* structure)
{
    MutexHolder lock(&structure->mutex);
    return structure->end.emptied();
}

// Keeps the structure from being emptied during an operation, for example while callbacks drop
// other handles. The caller has to look at the result: with a null structure or a failed lock
// nothing is held, and the destructor then releases nothing.
StructureHold::StructureHold(Structure* structure) : structure_(structure)
{
    Structure* held = nullptr;
    rc_ = StructureCreateReference(&held, structure, "Operation", structure);
}

StructureHold::~StructureHold()
{
    // This may be the last handle, so without a reference of its own the caller must not use the
    // structure after the hold ends. A destructor cannot return a code, so a failure is reported
    // instead.
    if (rc_ == RC_SUCCESS && StructureDestroy(structure_, structure_) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "structure", "StructureDestroy");
}

// ---- Links and flags without notification ----

RC StructureSetRoot(Structure* structure)
{
    RC_REQUIRE(structure != nullptr);
    // The flag matters for the structures lying directly inside this one: they count as top level
    // in StructureQueryIsTopLevel and when asking whether their defaults are inherited.
    structure->root = true;
    return RC_SUCCESS;
}

RC StructureSetForwardDeclared(Structure* structure, bool forwardDeclared)
{
    RC_REQUIRE(structure != nullptr);
    structure->forwardDeclared = forwardDeclared;
    return RC_SUCCESS;
}

RC StructureQueryForwardDeclared(Structure* structure, bool* forwardDeclared)
{
    RC_REQUIRE(structure != nullptr && forwardDeclared != nullptr);
    *forwardDeclared = structure->forwardDeclared;
    return RC_SUCCESS;
}

RC StructureSetEnclosingStructure(Structure* structure, Structure* enclosing)
{
    RC_REQUIRE(structure != nullptr);
    if (structure == enclosing) {
        TraceMessage(nullptr, kEngineSource, __LINE__, kOwnEnclosingText);
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (structure->enclosing == enclosing)
        return RC_SUCCESS;
    // An emptied structure may still lose its link but not gain one: the tear-down that releases
    // the link has already run, so the new use would keep the enclosing record for ever.
    if (enclosing != nullptr && StructureIsEmptied(structure))
        return RC_FAIL(RC_INVALID_CONTEXT);
    RC_TRY(StructureCheckEnclosing(structure, enclosing));
    Structure* taken = nullptr;
    // The new use is taken before the old one is released, so a failure here leaves the earlier
    // link in place. A null enclosing structure skips this and just removes the link.
    if (enclosing != nullptr)
        RC_TRY(StructureAddInternalReference(&taken, enclosing, "Enclosing structure", structure));
    StructureReleaseUse(&structure->enclosing, structure);
    structure->enclosing = taken;
    // StructureCheckEnclosing hands nestLinksBelow to the depth check, so the structures above
    // have to take this one and everything below it into account before the next link is made.
    LinkChainRaise(
        taken, structure->nestLinksBelow, [](Structure* s) { return s->enclosing; },
        [](Structure* s) -> uint32_t& { return s->nestLinksBelow; });
    return RC_SUCCESS;
}

RC StructureQueryEnclosingStructure(Structure* structure, Structure** enclosing)
{
    RC_REQUIRE(structure != nullptr && enclosing != nullptr);
    *enclosing = structure->enclosing;
    return RC_SUCCESS;
}

// A structure element held by `structure` (as filler or repeat-count element) may not stand for
// `structure` or a structure it lies in: the handles would hold each other for ever.
RC StructureCheckHeldElement(Structure* structure, StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    if (data == nullptr || data->kind != ELEMENT_STRUCTURE || data->structure.structure == nullptr)
        return RC_SUCCESS;
    // If A lies in B and B in C, an element held by A may stand for none of the three. Elements of
    // other kinds hold no structure and have passed above.
    if (StructureIsWithin(structure, data->structure.structure)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structure element refers to a structure holding it");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    return RC_SUCCESS;
}

RC StructureCheckParent(Structure* structure, Structure* parent)
{
    // Only answers whether the parent could be set and changes nothing, so a setter can call it
    // before its first step. A null parent asks whether the present one may be removed.
    RC_REQUIRE(structure != nullptr);
    if (parent == structure) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "%s", kStructureOwnParentText);
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (parent == structure->parent)
        return RC_SUCCESS; // the same parent again changes nothing
    RC_TRY(checkParent(structure, parent));
    // Without a name of its own the structure would be known by the parent's, and so would its heirs.
    if (structure->name == nullptr) {
        // A structure with a name of its own keeps it under any parent, and its heirs go on
        // finding that name first. Only a nameless one changes its known name with the parent, and
        // nameless heirs change with it, so both are checked for clashes.
        RC_TRY(StructureCheckNameFree(structure, StructureKnownName(parent)));
        RC_TRY(StructureCheckHeirNamesFree(structure, StructureKnownName(structure),
                                           StructureKnownName(parent)));
    }
    return RC_SUCCESS;
}

bool StructureIsWithin(Structure* structure, Structure* outer)
{
    // A structure counts as lying within itself, and a null outer gives false. The walk needs no
    // visited set because StructureCheckEnclosing refuses enclosing loops.
    for (Structure* walk = structure; walk != nullptr; walk = walk->enclosing)
        if (walk == outer)
            return true;
    return false;
}

RC StructureSetAlignmentElement(Structure* structure, StructureElement* element)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->filler == element)
        return RC_SUCCESS;
    if (element != nullptr) {
        if (StructureIsEmptied(structure))
            return RC_FAIL(RC_INVALID_CONTEXT);
        RC_TRY(StructureCheckHeldElement(structure, element));
    }
    StructureElement* taken = nullptr;
    // Taking the new reference first means that a failure leaves the old filler untouched.
    if (element != nullptr)
        RC_TRY(StructureElementCreateReference(&taken, element));
    StructureElement* old = structure->filler;
    structure->filler = taken;
    // The old filler goes last, when the structure already points at the new one, because
    // releasing it may run further tear-downs that look at this structure.
    RC_RELEASE(StructureElementDestroy, old);
    return RC_SUCCESS;
}

// ---- Plain getters ----

RC StructureQueryComment(Structure* structure, TarnString** comment)
{
    // The pointer getters of this section hand out what the structure holds without taking a
    // count. A caller that keeps the pointer longer than the structure keeps its own must take a
    // reference.
    RC_REQUIRE(structure != nullptr && comment != nullptr);
    *comment = structure->comment;
    return RC_SUCCESS;
}

RC StructureQueryDescription(Structure* structure, TarnString** description)
{
    RC_REQUIRE(structure != nullptr && description != nullptr);
    *description = structure->description;
    return RC_SUCCESS;
}

RC StructureQueryDisabled(Structure* structure, bool* disabled)
{
    RC_REQUIRE(structure != nullptr && disabled != nullptr);
    *disabled = structure->disabled;
    return RC_SUCCESS;
}

RC StructureQueryFloating(Structure* structure, bool* floating)
{
    RC_REQUIRE(structure != nullptr && floating != nullptr);
    *floating = structure->floating;
    return RC_SUCCESS;
}

RC StructureQueryFloatingStructureCount(Structure* structure, int32_t* count)
{
    RC_REQUIRE(structure != nullptr && count != nullptr);
    *count = static_cast<int32_t>(structure->floatingStructures.count);
    return RC_SUCCESS;
}

RC StructureQueryFloatingStructureByIndex(Structure* structure, int32_t index, Structure** floating)
{
    RC_REQUIRE(structure != nullptr && floating != nullptr);
    // Valid indexes run from 0 to count - 1; otherwise the answer is left as it was. Testing the
    // sign first keeps a negative index from turning into a large unsigned one.
    if (index < 0 || static_cast<uint32_t>(index) >= structure->floatingStructures.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *floating = structure->floatingStructures[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

RC StructureQueryBuildingBlock(Structure* structure, Structure** buildingBlock)
{
    RC_REQUIRE(structure != nullptr && buildingBlock != nullptr);
    *buildingBlock = structure->buildingBlock;
    return RC_SUCCESS;
}

RC StructureQueryParent(Structure* structure, Structure** parent)
{
    RC_REQUIRE(structure != nullptr && parent != nullptr);
    *parent = structure->parent;
    return RC_SUCCESS;
}

RC StructureQueryGrammar(Structure* structure, Grammar** grammar)
{
    RC_REQUIRE(structure != nullptr && grammar != nullptr);
    *grammar = structure->grammar;
    return RC_SUCCESS;
}

RC StructureQueryId(Structure* structure, uint32_t* id)
{
    RC_REQUIRE(structure != nullptr && id != nullptr);
    *id = structure->id;
    return RC_SUCCESS;
}

RC StructureSetId(Structure* structure, uint32_t id)
{
    RC_REQUIRE(structure != nullptr);
    structure->id = id;
    return RC_SUCCESS;
}

RC StructureQueryRoot(Structure* structure, bool* root)
{
    RC_REQUIRE(structure != nullptr && root != nullptr);
    *root = structure->root;
    return RC_SUCCESS;
}

RC StructureQueryLengthData(Structure* structure, LENGTH_DATA** length)
{
    // This is the structure's live data and not a copy: writing through it changes the structure
    // with no notice sent, and it is good only while the structure exists.
    RC_REQUIRE(structure != nullptr && length != nullptr);
    *length = &structure->length;
    return RC_SUCCESS;
}

RC StructureQueryRepeatCountElement(Structure* structure, StructureElement** element)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    // Without such an element the answer is left as it was, so callers have to preset it.
    if (structure->repeatCountElement != nullptr)
        *element = structure->repeatCountElement;
    return RC_SUCCESS;
}

RC StructureQueryAlignmentIsSet(Structure* structure, bool* isSet)
{
    // Tells only about the structure's own setting: an alignment inherited from a parent gives
    // false here although StructureQueryAlignment answers it.
    RC_REQUIRE(structure != nullptr && isSet != nullptr);
    *isSet = structure->alignmentIsSet;
    return RC_SUCCESS;
}

RC StructureQueryIsTopLevel(Structure* structure, bool* topLevel)
{
    // Only structures directly inside a root are top level; one nested a step deeper, or lying in
    // nothing, is not.
    RC_REQUIRE(structure != nullptr && topLevel != nullptr);
    *topLevel = structure->enclosing != nullptr && structure->enclosing->root;
    return RC_SUCCESS;
}

RC StructureQueryIsStartStructure(Structure* structure, bool* start)
{
    RC_REQUIRE(structure != nullptr && start != nullptr);
    // Stays null without a grammar, and as the structure is not null the answer is then false.
    Structure* startStructure = nullptr;
    if (structure->grammar != nullptr)
        RC_TRY(GrammarQueryStartNode(structure->grammar, &startStructure));
    *start = startStructure == structure;
    return RC_SUCCESS;
}

// ---- Effective values ----

RC StructureQueryName(Structure* structure, TarnString** name)
{
    RC_REQUIRE(structure != nullptr && name != nullptr);
    // Without a name the answer is left as it was.
    if (TarnString* known = StructureKnownName(structure))
        *name = known;
    return RC_SUCCESS;
}

RC StructureQueryAlignment(Structure* structure, uint64_t* alignment)
{
    RC_REQUIRE(alignment != nullptr);
    // Only parents are asked. The answer 0 tells the caller that no alignment is set anywhere on
    // the chain, which differs from a set alignment of 1.
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->alignmentIsSet; });
    *alignment = own != nullptr ? own->alignment : 0;
    return RC_SUCCESS;
}

RC StructureQueryAlignmentElement(Structure* structure, StructureElement** element)
{
    RC_REQUIRE(element != nullptr);
    Structure* own = findInParentThenEnclosing(structure, [](Structure* s) { return s->filler != nullptr; });
    *element = own != nullptr ? own->filler : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryLength(Structure* structure, int64_t* value, TarnString** text, Expression** expression,
                        LENGTH_UNIT* unit)
{
    // All four parts come from the same structure, so a length set here hides the parent's value,
    // text, expression and unit together. Each out pointer may be null when the caller does not
    // need that part.
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->length.isSet; });
    const LENGTH_DATA& length = own != nullptr ? own->length : kLengthDataEmpty;
    if (value != nullptr)
        *value = length.value;
    if (text != nullptr)
        *text = length.expressionText;
    if (expression != nullptr)
        *expression = length.expression;
    if (unit != nullptr)
        *unit = length.unit;
    return RC_SUCCESS;
}

RC StructureQueryLengthOffset(Structure* structure, uint32_t* offset)
{
    RC_REQUIRE(offset != nullptr);
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->lengthOffsetIsSet; });
    *offset = own != nullptr ? own->lengthOffset : 0;
    return RC_SUCCESS;
}

RC StructureQueryRepeatMin(Structure* structure, int64_t* value, TarnString** text, Expression** expression)
{
    // The two bounds are inherited separately: a structure that sets only its maximum still takes
    // its minimum from the parent.
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->repeatMin.isSet; });
    RepeatBoundAnswer(own != nullptr ? &own->repeatMin : nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureQueryRepeatMax(Structure* structure, int64_t* value, TarnString** text, Expression** expression)
{
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->repeatMax.isSet; });
    RepeatBoundAnswer(own != nullptr ? &own->repeatMax : nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureQueryOrder(Structure* structure, ORDER_TYPE* order)
{
    // Unlike in most queries here, a null out pointer is accepted and simply gives no answer.
    if (order == nullptr)
        return RC_SUCCESS;
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->orderIsSet; });
    *order = own != nullptr ? own->order : ORDER_FIXED;
    return RC_SUCCESS;
}

RC StructureQueryValueExpression(Structure* structure, TarnString** expression)
{
    RC_REQUIRE(expression != nullptr);
    // The flag decides, not the text: a structure whose expression is set to null ends the search
    // and hides the parent's expression.
    Structure* own = StructureFindInParents(structure, [](Structure* s) { return s->valueExpressionIsSet; });
    *expression = own != nullptr ? own->valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryDebug(Structure* structure, bool* debug)
{
    RC_REQUIRE(debug != nullptr);
    // True when a structure reached through unset ones, by parent or enclosing links, says true; a set
    // flag ends its branch. Each structure is asked once.
    VisitedSet visited;
    WalkStack pending;
    pending.push(structure);
    *debug = false;
    while (!pending.empty()) {
        Structure* next = pending.pop();
        if (!visited.insert(next))
            continue;
        // If S is unset, its parent says false and its enclosing structure says true, the answer
        // is true: the parent ends only its own branch. findInParentThenEnclosing would stop at
        // the parent and give false, so it cannot stand in for this loop.
        if (next->debugIsSet) {
            if (next->debug) {
                *debug = true;
                return RC_SUCCESS;
            }
            continue;
        }
        pending.push(next->enclosing);
        pending.push(next->parent);
    }
    return RC_SUCCESS;
}

RC StructureQueryDefaultEncoding(Structure* structure, StringEncoding* encoding)
{
    RC_REQUIRE(encoding != nullptr);
    Structure* own = findInParentOrEnclosing(structure, [](Structure* s) { return s->encodingIsSet; });
    // A structure with the flag set but no encoding also ends the search and leads to the
    // fallback; structures further up are not asked.
    if (own != nullptr && own->encoding != nullptr) {
        *encoding = own->encoding;
        return RC_SUCCESS;
    }
    StringEncoding fallback = nullptr;
    StringFactory* factory = structure != nullptr ? StructureStringFactory(structure) : nullptr;
    // The fallback is interned in the grammar's own factory because encoding handles are compared
    // by address within one factory. If this fails the caller's answer stays untouched.
    RC_TRY(StringFactoryQueryEncodingName(factory, &fallback, "ISO_8859-1:1987"));
    *encoding = fallback;
    return RC_SUCCESS;
}

RC StructureQueryDefaultEndianness(Structure* structure, ENDIAN_TYPE* endianness)
{
    RC_REQUIRE(endianness != nullptr);
    // A flag set together with ENDIAN_UNDEFINED counts as unset, so the walk goes on past it; only
    // when nobody decides is the answer big endian.
    Structure* own = findInParentOrEnclosing(
        structure, [](Structure* s) { return s->endiannessIsSet && s->endianness != ENDIAN_UNDEFINED; });
    *endianness = own != nullptr ? own->endianness : ENDIAN_BIG;
    return RC_SUCCESS;
}

RC StructureQueryDefaultSigned(Structure* structure, SIGNED_TYPE* signedType)
{
    RC_REQUIRE(signedType != nullptr);
    // As with endianness, a set flag holding SIGNED_TYPE_NOT_SET does not end the walk.
    Structure* own = findInParentOrEnclosing(
        structure, [](Structure* s) { return s->signedIsSet && s->signedType != SIGNED_TYPE_NOT_SET; });
    *signedType = own != nullptr ? own->signedType : SIGNED_TYPE_NO;
    return RC_SUCCESS;
}

RC StructureQueryStrokeColor(Structure* structure, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
    // The answer points into the structure that owns the colour, which may be a parent or an
    // enclosing one, so it changes and ends with that structure. Null means that none is set; the
    // black and white stored at creation are not offered.
    Structure* own = findInParentThenEnclosing(structure, [](Structure* s) { return s->strokeIsSet; });
    *color = own != nullptr ? &own->stroke : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryFillColor(Structure* structure, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
    Structure* own = findInParentThenEnclosing(structure, [](Structure* s) { return s->fillIsSet; });
    *color = own != nullptr ? &own->fill : nullptr;
    return RC_SUCCESS;
}

// A default that a top-level structure without parent states of its own, even when it is not set.
static RC queryDefaultInherited(Structure* structure, bool isSet, bool* inherited)
{
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    // Unset and without a parent, a structure directly in the root gives false, while one nested
    // deeper gives true. With a parent, only the flag counts.
    const bool topLevelOwn =
        structure->parent == nullptr && structure->enclosing != nullptr && structure->enclosing->root;
    *inherited = !isSet && !topLevelOwn;
    return RC_SUCCESS;
}

RC StructureQueryDefaultEncodingInherited(Structure* structure, bool* inherited)
{
    // The null test here only guards the read of the flag; queryDefaultInherited then refuses the
    // null structure.
    RC_TRY(queryDefaultInherited(structure, structure != nullptr && structure->encodingIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureQueryDefaultEndiannessInherited(Structure* structure, bool* inherited)
{
    RC_TRY(queryDefaultInherited(structure, structure != nullptr && structure->endiannessIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureQueryDefaultSignedInherited(Structure* structure, bool* inherited)
{
    RC_TRY(queryDefaultInherited(structure, structure != nullptr && structure->signedIsSet, inherited));
    return RC_SUCCESS;
}

RC StructureQueryStrokeColorInherited(Structure* structure, bool* inherited)
{
    // An unset colour counts as inherited only if there is a parent or enclosing structure to take
    // it from, matching the links StructureQueryStrokeColor walks.
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->strokeIsSet && (structure->parent != nullptr || structure->enclosing != nullptr);
    return RC_SUCCESS;
}

RC StructureQueryFillColorInherited(Structure* structure, bool* inherited)
{
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->fillIsSet && (structure->parent != nullptr || structure->enclosing != nullptr);
    return RC_SUCCESS;
}

RC StructureQueryRepeatMinInherited(Structure* structure, bool* inherited)
{
    // Repeat bounds come from parents alone, so an enclosing structure makes no difference here.
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->repeatMin.isSet && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureQueryRepeatMaxInherited(Structure* structure, bool* inherited)
{
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->repeatMax.isSet && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureQueryValueExpressionInherited(Structure* structure, bool* inherited)
{
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->valueExpressionIsSet && structure->parent != nullptr;
    return RC_SUCCESS;
}

RC StructureQueryDebugInherited(Structure* structure, bool* inherited)
{
    // Unset is enough here, even with no structure to inherit from; order and length offset below
    // follow the same rule.
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->debugIsSet;
    return RC_SUCCESS;
}

RC StructureQueryOrderInherited(Structure* structure, bool* inherited)
{
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->orderIsSet;
    return RC_SUCCESS;
}

RC StructureQueryLengthOffsetInherited(Structure* structure, bool* inherited)
{
    RC_REQUIRE(structure != nullptr && inherited != nullptr);
    *inherited = !structure->lengthOffsetIsSet;
    return RC_SUCCESS;
}

// ---- Change notification ----

RC StructureMapChangeEvent(uint32_t change, uint32_t* kind, uint32_t* scope)
{
    RC_REQUIRE(kind != nullptr && scope != nullptr);
    // These two stand for every change in the accepted range that has no case of its own.
    // STRUCTURE_CHANGE_ELEMENTS replaces only the kind and keeps the mapping scope.
    uint32_t mappedKind = GRAMMAR_CHANGE_PROPERTY;
    uint32_t mappedScope = GRAMMAR_SCOPE_MAPPING;
    switch (change) {
    case STRUCTURE_CHANGE_COMMENT:
        mappedKind = GRAMMAR_CHANGE_STRUCTURE_COMMENT;
        // A comment touches neither mapping, text, name nor colour, so it carries no scope.
        mappedScope = 0;
        break;
    case STRUCTURE_CHANGE_DESCRIPTION:
    case STRUCTURE_CHANGE_ELEMENT_NAME:
        mappedKind = GRAMMAR_CHANGE_TEXT;
        mappedScope = GRAMMAR_SCOPE_TEXT;
        break;
    case STRUCTURE_CHANGE_NAME:
        mappedKind = GRAMMAR_CHANGE_STRUCTURE_NAME;
        mappedScope = GRAMMAR_SCOPE_TEXT | GRAMMAR_SCOPE_NAME;
        break;
    case STRUCTURE_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_CHANGE_INHERITED_VALUE_EXPRESSION:
        mappedKind = GRAMMAR_CHANGE_TEXT;
        // Shares the kind of a description change but adds the name scope, so the two cannot be
        // merged into one case.
        mappedScope = GRAMMAR_SCOPE_TEXT | GRAMMAR_SCOPE_NAME;
        break;
    case STRUCTURE_CHANGE_FILL_COLOR:
    case STRUCTURE_CHANGE_INHERITED_FILL_COLOR:
    case STRUCTURE_CHANGE_STROKE_COLOR:
    case STRUCTURE_CHANGE_INHERITED_STROKE_COLOR:
    case STRUCTURE_CHANGE_ELEMENT_COLOR:
        mappedKind = GRAMMAR_CHANGE_COLOR;
        mappedScope = GRAMMAR_SCOPE_COLOR;
        break;
    case STRUCTURE_CHANGE_ELEMENTS:
        mappedKind = GRAMMAR_CHANGE_ELEMENTS;
        break;
    default:
        // The test relies on the order of the enumeration: a new change without its own case has
        // to lie between these two values or it is refused. On refusal neither answer is written.
        if (change < STRUCTURE_CHANGE_FLOATING_ADDED || change > STRUCTURE_CHANGE_ELEMENT) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Unhandled structure change event: '%d'",
                         static_cast<int>(change));
            return RC_FAIL(RC_OUT_OF_RANGE);
        }
        break;
    }
    *kind = mappedKind;
    *scope = mappedScope;
    return RC_SUCCESS;
}

RC StructureNotifyWillChange(Structure* structure, STRUCTURE_CHANGE change)
{
    RC_REQUIRE(structure != nullptr);
    // Counted before any test, so the count moves even when the change is refused afterwards.
    StructureElementCountGrammarChange();
    if (StructureIsEmptied(structure))
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (structure->grammar != nullptr) {
        bool enabled = false;
        RC_TRY(GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled));
        // With callbacks switched off only the grammar is passed over; the structure's own
        // callback below still runs.
        if (enabled) {
            uint32_t kind = 0, scope = 0;
            RC_TRY(StructureMapChangeEvent(change, &kind, &scope));
            RC_TRY(GrammarNotifyWillChange(structure->grammar, kind, scope));
        }
    }
    // Runs before the change is made, with true as its second argument, so a failing code from
    // here reaches the setter in time to give up the change.
    if (structure->callback != nullptr)
        RC_TRY(structure->callback(structure, true, change));
    return RC_SUCCESS;
}

RC StructureNotifyChanged(Structure* structure, STRUCTURE_CHANGE change)
{
    RC_REQUIRE(structure != nullptr);
    StructureElementCountGrammarChange();
    // The order is the reverse of the first notice: the structure's callback comes first, then the
    // grammar. This callback runs only with a grammar whose callbacks are switched on.
    if (structure->grammar != nullptr && structure->callback != nullptr) {
        bool enabled = false;
        RC_TRY(GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled));
        if (enabled)
            RC_TRY(structure->callback(structure, false, change));
    }
    // The grammar is told whether or not its callbacks are enabled. A change that cannot be mapped
    // fails here, after the structure's callback has already run.
    uint32_t kind = 0, scope = 0;
    RC_TRY(StructureMapChangeEvent(change, &kind, &scope));
    if (structure->grammar != nullptr)
        RC_TRY(GrammarNotifyChanged(structure->grammar, kind, scope));
    return RC_SUCCESS;
}
