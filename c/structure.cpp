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

struct _Structure {
    uint32_t tag;
    int32_t handles;
    int32_t uses;
    uint32_t id;
    Mutex mutex;          // guards the two counts and the tear-down flags
    Structure* parent;    // a use
    Structure* enclosing; // a use
    // The longest chain of links hanging below this structure by parent and by nesting links. Raised as
    // links are made, never lowered: a limit checked against it may refuse early, never late.
    uint32_t parentLinksBelow;
    uint32_t nestLinksBelow;
    StructureElement* ownElement; // an internal reference; the element stands for this structure
    StructureElement* filler;     // a handle
    TarnString* comment;
    TarnString* description;
    TarnString* name;
    TarnString* valueExpression;
    bool valueExpressionIsSet;
    bool disabled;
    LENGTH_DATA length;
    uint64_t alignment;
    bool alignmentIsSet;
    uint32_t lengthOffset;
    bool lengthOffsetIsSet;
    bool forwardDeclared;
    RecordEnd end; // under the mutex
    bool debug;
    bool debugIsSet;
    StructureElement* repeatCountElement; // a referrer
    REPEAT_BOUND repeatMin;
    REPEAT_BOUND repeatMax;
    ORDER_TYPE order;
    bool orderIsSet;
    GrowArray<StructureElement*> elements; // a handle each
    // Element name (its UTF-8 bytes) to element. Hashed, so that a structure of many elements takes
    // each new one without moving the others.
    std::unordered_map<std::string, StructureElement*> index;
    bool root;
    bool floating;
    bool listBusy; // an insertion or removal is under way: the list takes no other change meanwhile
    GrowArray<Structure*> floatingStructures; // a use each
    Structure* buildingBlock;                 // a use
    RGBCOLOR stroke;
    bool strokeIsSet;
    RGBCOLOR fill;
    bool fillIsSet;
    ENDIAN_TYPE endianness;
    bool endiannessIsSet;
    SIGNED_TYPE signedType;
    bool signedIsSet;
    StringEncoding encoding;
    bool encodingIsSet;
    Grammar* grammar; // a structure count
    void* userData;
    FNSTRUCTURE_RELEASE_USERDATA releaseUserData;
    FNSTRUCTURECHANGE callback;
    // Per name asked for a unique variant: numbers below it are known to be taken, so appending many
    // elements of one name does not probe every number again.
    std::unordered_map<std::string, uint32_t> uniqueHints;
    // The same for names whose numbered forms are cut short, in order: a freed number written after a cut
    // base reaches every name that begins with that base.
    std::map<std::string, uint32_t> cutHints;
    // Raised (from one counter for all structures, so a value is never seen twice) by every change of the
    // element list, of a listed element's name, kind or parent link.
    uint64_t listEpoch;
    // What the last take-over found: the first takeOverAligned elements bear the names and kinds of
    // takeOverFrom's elements at their places and derive from them, as of takeOverFrom's list at
    // takeOverEpoch. No reference: only compared with the parent.
    Structure* takeOverFrom;
    uint64_t takeOverEpoch;
    uint32_t takeOverAligned;
    // The parent's element last reported as of another kind than asked for, so that the element the reader
    // then reads in its place is not reported again.
    StructureElement* takeOverReported;
    bool parentBusy;   // a parent change is under way: no other one meanwhile
    bool takeOverBusy; // a take-over is under way: no other one meanwhile
    // The structures whose parent this one is, linked through their own fields: a name this one passes on
    // reaches the entries they are listed under. Each leaves the list as its parent link goes.
    Structure* firstHeir;
    Structure* nextHeir;
    Structure* previousHeir;
};

using StringHolder = ScopedRef<TarnString, StringDestroy>;
using ExpressionHolder = ScopedRef<Expression, ExpressionDestroy>;
using ValueHolder = ScopedRef<Value, ValueDestroy>;

static const RGBCOLOR kWhite = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR kBlack = {0.0f, 0.0f, 0.0f};

// ---- Walking parent and enclosing links ----

namespace {
// The structures a query has met. Queries meet few, so a short list is searched first.
class VisitedSet {
public:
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
    Structure* inline_[kInline];
    size_t count_ = 0;
    std::unordered_set<Structure*> more_;
};

// A stack of structures still to visit.
class WalkStack {
public:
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
        if (!more_.empty()) {
            Structure* top = more_.back();
            more_.pop_back();
            return top;
        }
        return inline_[--count_];
    }

private:
    static const size_t kInline = 32;
    Structure* inline_[kInline];
    size_t count_ = 0;
    std::vector<Structure*> more_;
};
} // namespace

// The first structure up the parent chain that holds its own value.
template <typename Own> static Structure* findInParents(Structure* structure, Own own)
{
    LinkChainWalk steps("structure");
    for (; structure != nullptr && steps.goesOn(); structure = structure->parent)
        if (own(structure))
            return structure;
    return nullptr;
}

// The name the structure is known by, its own or inherited; none for no structure.
static TarnString* knownName(Structure* structure)
{
    Structure* own = findInParents(structure, [](Structure* s) { return s->name != nullptr; });
    return own != nullptr ? own->name : nullptr;
}

// The first structure that holds its own value, asking the parent and, only without one, the enclosing
// structure: a parent's answer ends in its own default and so hides the enclosing structure.
template <typename Own> static Structure* findInParentOrEnclosing(Structure* structure, Own own)
{
    VisitedSet visited;
    while (structure != nullptr && visited.insert(structure)) {
        if (own(structure))
            return structure;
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
    TraceMessage(nullptr, kEngineSource, __LINE__, "%s",
                 problem == RC_INVALID_PARAMETER ? loopText : depthText);
    return RC_FAIL(problem);
}

static const char kOwnParentText[] = "Not allowed to set structure as its own parent";
static const char kOwnEnclosingText[] = "Structure can't be the same as its enclosing structure";

static RC checkParent(Structure* structure, Structure* parent)
{
    return checkChain(
        structure, parent, [](Structure* s) { return s->parent; }, structure->parentLinksBelow,
        kOwnParentText, "Inheritance deeper than 1000 levels");
}

static RC checkEnclosing(Structure* structure, Structure* enclosing)
{
    return checkChain(
        structure, enclosing, [](Structure* s) { return s->enclosing; }, structure->nestLinksBelow,
        kOwnEnclosingText, "Structures nested deeper than 1000 levels");
}

// ---- Texts ----

static bool sameText(const TarnString* a, const TarnString* b)
{
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    return StringCompareUTF8Bytes(a, b) == 0;
}

static const char* utf8OrUnknown(const TarnString* text)
{
    const char* utf8 = text != nullptr ? StringGetUTF8String(text) : nullptr;
    return utf8 != nullptr ? utf8 : "unknown";
}

static LogSrc* logOf(Structure* structure)
{
    LogSrc* source = nullptr;
    if (structure->grammar != nullptr)
        GrammarQueryLogSrc(structure->grammar, &source);
    return source;
}

static StringFactory* factoryOf(Structure* structure)
{
    StringFactory* factory = nullptr;
    if (structure->grammar != nullptr)
        GrammarQueryStringFactory(structure->grammar, &factory);
    return factory;
}

// ---- Name index ----

// The index key of a name: its UTF-8 bytes.
static bool nameKey(const TarnString* name, std::string* key)
{
    const char* utf8 = nullptr;
    uint32_t length = 0;
    if (name == nullptr || StringQueryUTF8Bytes(name, &utf8, &length) != RC_SUCCESS)
        return false;
    key->assign(utf8 != nullptr ? utf8 : "", length);
    return true;
}

// Unique names are at most this many bytes; a name cut to fit loses up to 3 more bytes, so as not to cut a
// character in two.
enum { UNIQUE_NAME_MAX = 255 };
static const size_t kUtf8CutSlack = 3;

// A name ending in "-<n>" (bracketed "<...-n>") written as the unique naming writes it: the hint of its
// base goes back to n, since n is free again.
static void freeUniqueNumber(Structure* structure, const std::string& name)
{
    if (structure->uniqueHints.empty() && structure->cutHints.empty())
        return;
    std::string text = name;
    std::string key = "n";
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
        text = text.substr(1, text.size() - 2);
        key = "b";
    }
    const size_t dash = text.rfind('-');
    if (dash == std::string::npos || dash + 1 >= text.size() || text.size() - dash - 1 > 10 ||
        text[dash + 1] == '0')
        return;
    uint64_t number = 0;
    for (size_t i = dash + 1; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return;
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    const std::string base = key + text.substr(0, dash);
    auto hint = structure->uniqueHints.find(base);
    if (hint != structure->uniqueHints.end() && number < hint->second)
        hint->second = static_cast<uint32_t>(number);
    // A name as long as a cut one may have been made from any longer name that begins with its base.
    if (name.size() + kUtf8CutSlack < UNIQUE_NAME_MAX) {
        auto exact = structure->cutHints.find(base);
        if (exact != structure->cutHints.end() && number < exact->second)
            exact->second = static_cast<uint32_t>(number);
        return;
    }
    for (auto cut = structure->cutHints.lower_bound(base);
         cut != structure->cutHints.end() && cut->first.compare(0, base.size(), base) == 0; ++cut)
        if (number < cut->second)
            cut->second = static_cast<uint32_t>(number);
}

// Puts a name into the index. A name already there keeps its element.
static RC indexInsert(Structure* structure, const TarnString* name, StructureElement* element)
{
    std::string key;
    if (!nameKey(name, &key))
        return RC_FAIL(RC_INVALID_PARAMETER);
    try {
        const auto placed = structure->index.emplace(std::move(key), element);
        if (!placed.second && placed.first->second != element) {
            TraceMessage(nullptr, kEngineSource, __LINE__,
                         "Element of that name exists already in structure");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Takes the element's entry out of the index: found by its name when the entry under it is the element's,
// else by the element.
static RC indexRemove(Structure* structure, StructureElement* element, const TarnString* name)
{
    std::string key;
    if (!nameKey(name, &key))
        return RC_SUCCESS; // nameless elements are not in the index
    auto entry = structure->index.find(key);
    if (entry == structure->index.end() || entry->second != element) {
        entry = structure->index.begin();
        while (entry != structure->index.end() && entry->second != element)
            ++entry;
    }
    if (entry == structure->index.end())
        return RC_SUCCESS;
    freeUniqueNumber(structure, entry->first);
    structure->index.erase(entry);
    return RC_SUCCESS;
}

RC StructureRenameIndexEntry(Structure* structure, StructureElement* element, const TarnString* oldName,
                             const TarnString* newName)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    // A name another element bears is refused before the old entry goes.
    std::string key;
    if (nameKey(newName, &key)) {
        const auto entry = structure->index.find(key);
        if (entry != structure->index.end() && entry->second != element) {
            TraceMessage(nullptr, kEngineSource, __LINE__,
                         "Element of that name exists already in structure");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
    }
    StructureForgetTakeOver(structure);
    RC_TRY(indexRemove(structure, element, oldName));
    if (newName != nullptr)
        RC_TRY(indexInsert(structure, newName, element));
    return RC_SUCCESS;
}

// ---- Life cycle ----

static std::atomic<uint64_t> listEpochs{0};

static uint64_t nextListEpoch()
{
    return listEpochs.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The list changed at an index: what a take-over found below it still holds.
static void listChangedAt(Structure* structure, uint32_t at)
{
    structure->listEpoch = nextListEpoch();
    if (structure->takeOverAligned > at)
        structure->takeOverAligned = at;
}

void StructureForgetTakeOver(Structure* structure)
{
    if (structure == nullptr)
        return;
    structure->listEpoch = nextListEpoch();
    structure->takeOverAligned = 0;
}

static void freeRecord(Structure* structure)
{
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
    Structure* created = new (memory) Structure();
    RC rc = MutexInit(&created->mutex);
    if (rc != RC_SUCCESS) {
        created->~_Structure();
        MemFree(created);
        return RC_FAIL(rc);
    }
    created->tag = RecordTag("STRU");
    created->handles = 1;
    created->id = id;
    created->alignment = 1;
    created->order = ORDER_FIXED;
    created->fill = kWhite;
    created->stroke = kBlack;
    created->repeatMin = RepeatBoundUnset();
    created->repeatMax = RepeatBoundUnset();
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
    structure->uses++;
    *slot = structure;
    return RC_SUCCESS;
}

// Releases a use held in a slot; a failure is traced and the slot cleared all the same.
static void releaseUse(Structure** slot, Structure* by)
{
    Structure* held = *slot;
    *slot = nullptr;
    if (held != nullptr && StructureReleaseInternalReference(held, by) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "structure use", "StructureReleaseInternalReference");
}

static void linkHeir(Structure* heir)
{
    Structure* parent = heir->parent;
    heir->previousHeir = nullptr;
    heir->nextHeir = parent->firstHeir;
    if (parent->firstHeir != nullptr)
        parent->firstHeir->previousHeir = heir;
    parent->firstHeir = heir;
}

static void unlinkHeir(Structure* heir)
{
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

// The structures that bear this one's name for want of their own, directly or through each other: visits
// each of them (none more than once, the parent links make a tree) until the visit fails.
template <typename Visit> static RC forEachNamelessHeir(Structure* structure, Visit visit)
{
    Structure* heir = structure->firstHeir;
    while (heir != nullptr) {
        bool down = false;
        if (heir->name == nullptr) {
            RC_TRY(visit(heir));
            down = heir->firstHeir != nullptr;
        }
        if (down) {
            heir = heir->firstHeir;
            continue;
        }
        while (heir != structure && heir->nextHeir == nullptr)
            heir = heir->parent;
        heir = heir == structure ? nullptr : heir->nextHeir;
    }
    return RC_SUCCESS;
}

// An element leaves this structure's list: it lies here no longer, nor does a structure it stands for.
static void leaveList(Structure* structure, StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    Structure* own = data->kind == ELEMENT_STRUCTURE ? data->structure.structure : nullptr;
    if (own == nullptr || own->enclosing == structure)
        StructureElementSetEnclosingStructure(element, nullptr);
    StructureElementSetListedIn(element, nullptr);
}

static RC holdEffectiveName(Structure* structure, StringHolder* held);
static RC renameHeirs(Structure* structure, const TarnString* oldName);

// Empties the structure. Every step runs; the first failure is returned.
static RC teardown(Structure* structure)
{
    FirstFailure failures;
    if (structure->ownElement != nullptr) {
        StructureElement* own = structure->ownElement;
        structure->ownElement = nullptr;
        failures.keep(StructureElementStructureDetachOwner(own));
        failures.keep(StructureElementReleaseInternalReference(own));
    }
    if (structure->releaseUserData != nullptr) {
        FNSTRUCTURE_RELEASE_USERDATA release = structure->releaseUserData;
        structure->releaseUserData = nullptr;
        failures.keep(release(structure->userData));
    }
    structure->userData = nullptr;
    structure->callback = nullptr;
    StringHolder passedOn;
    failures.keep(holdEffectiveName(structure, &passedOn));
    releaseUse(&structure->enclosing, structure);
    StringReplaceHeld(&structure->name, nullptr);
    StringReplaceHeld(&structure->description, nullptr);
    StringReplaceHeld(&structure->valueExpression, nullptr);
    StringReplaceHeld(&structure->comment, nullptr);
    failures.keep(LengthDataRelease(&structure->length));
    RepeatBoundRelease(&structure->repeatMin);
    RepeatBoundRelease(&structure->repeatMax);
    unlinkHeir(structure);
    releaseUse(&structure->parent, structure);
    // The structures that bore this one's name bear none now: their entries go with it.
    failures.keep(renameHeirs(structure, passedOn.get()));
    releaseUse(&structure->buildingBlock, structure);
    RC_RELEASE(StructureElementDestroy, structure->filler);
    RC_RELEASE(StructureElementRemoveReferrer, structure->repeatCountElement);
    structure->index.clear();
    structure->uniqueHints.clear();
    structure->cutHints.clear();
    GrowArray<StructureElement*> elements;
    elements.swap(structure->elements);
    for (StructureElement* element : elements) {
        failures.keep(StructureElementSetCallbackData(element, nullptr, nullptr, nullptr));
        leaveList(structure, element);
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
        freeNow = structure->end.emptiedNow(structure->handles == 0 && structure->uses == 0);
    }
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
        const int32_t floor = structure->userData != nullptr ? 1 : 0;
        step = structure->end.afterRelease(handleReleased && structure->handles <= floor,
                                           structure->handles == 0 && structure->uses == 0);
    }
    if (step == RecordEnd::FREE)
        freeRecord(structure);
    if (step == RecordEnd::EMPTY)
        RC_TRY(RecordRunTeardown(finishStructure, structure));
    return RC_SUCCESS;
}

RC StructureDestroy(Structure* structure, const void* by)
{
    (void)by;
    RC_REQUIRE(structure != nullptr);
    {
        MutexHolder lock(&structure->mutex);
        RC_TRY(lock.result());
        if (structure->handles <= 0) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Structure ref count < 0");
            return RC_FAIL(RC_INVALID_CONTEXT);
        }
        structure->handles--;
    }
    RC_TRY(settle(structure, true));
    return RC_SUCCESS;
}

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
        RC_TRY(old(structure->userData));
    }
    MutexHolder lock(&structure->mutex);
    RC_TRY(lock.result());
    structure->userData = userData;
    structure->releaseUserData = release;
    structure->callback = callback;
    return RC_SUCCESS;
}

bool StructureIsEmptied(Structure* structure)
{
    MutexHolder lock(&structure->mutex);
    return structure->end.emptied();
}

namespace {
// A handle held for the length of an operation that calls out to observers, so that an observer letting go
// of the structure cannot empty it under the operation.
class StructureHold {
public:
    explicit StructureHold(Structure* structure) : structure_(structure)
    {
        Structure* held = nullptr;
        rc_ = StructureCreateReference(&held, structure, "Operation", structure);
    }
    ~StructureHold()
    {
        if (rc_ == RC_SUCCESS && StructureDestroy(structure_, structure_) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "structure", "StructureDestroy");
    }
    StructureHold(const StructureHold&) = delete;
    StructureHold& operator=(const StructureHold&) = delete;
    RC result() const { return rc_; }

private:
    Structure* structure_;
    RC rc_;
};
} // namespace

// ---- Links and flags without notification ----

RC StructureSetRoot(Structure* structure)
{
    RC_REQUIRE(structure != nullptr);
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
    if (enclosing != nullptr && StructureIsEmptied(structure))
        return RC_FAIL(RC_INVALID_CONTEXT);
    RC_TRY(checkEnclosing(structure, enclosing));
    Structure* taken = nullptr;
    if (enclosing != nullptr)
        RC_TRY(StructureAddInternalReference(&taken, enclosing, "Enclosing structure", structure));
    releaseUse(&structure->enclosing, structure);
    structure->enclosing = taken;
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
static RC checkHeldElement(Structure* structure, StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    if (data == nullptr || data->kind != ELEMENT_STRUCTURE || data->structure.structure == nullptr)
        return RC_SUCCESS;
    if (StructureIsWithin(structure, data->structure.structure)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structure element refers to a structure holding it");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    return RC_SUCCESS;
}

static RC checkNameFree(Structure* structure, const TarnString* name);
static RC checkHeirNamesFree(Structure* structure, const TarnString* oldName, const TarnString* newName);

RC StructureCheckParent(Structure* structure, Structure* parent)
{
    RC_REQUIRE(structure != nullptr);
    if (parent == structure) {
        TraceMessage(nullptr, kEngineSource, __LINE__, kOwnParentText);
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (parent == structure->parent)
        return RC_SUCCESS; // the same parent again changes nothing
    RC_TRY(checkParent(structure, parent));
    // Without a name of its own the structure would be known by the parent's, and so would its heirs.
    if (structure->name == nullptr) {
        RC_TRY(checkNameFree(structure, knownName(parent)));
        RC_TRY(checkHeirNamesFree(structure, knownName(structure), knownName(parent)));
    }
    return RC_SUCCESS;
}

bool StructureIsWithin(Structure* structure, Structure* outer)
{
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
        RC_TRY(checkHeldElement(structure, element));
    }
    StructureElement* taken = nullptr;
    if (element != nullptr)
        RC_TRY(StructureElementCreateReference(&taken, element));
    StructureElement* old = structure->filler;
    structure->filler = taken;
    RC_RELEASE(StructureElementDestroy, old);
    return RC_SUCCESS;
}

// ---- Plain getters ----

RC StructureQueryComment(Structure* structure, TarnString** comment)
{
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
    RC_REQUIRE(structure != nullptr && length != nullptr);
    *length = &structure->length;
    return RC_SUCCESS;
}

RC StructureQueryRepeatCountElement(Structure* structure, StructureElement** element)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    if (structure->repeatCountElement != nullptr)
        *element = structure->repeatCountElement;
    return RC_SUCCESS;
}

RC StructureQueryAlignmentIsSet(Structure* structure, bool* isSet)
{
    RC_REQUIRE(structure != nullptr && isSet != nullptr);
    *isSet = structure->alignmentIsSet;
    return RC_SUCCESS;
}

RC StructureQueryIsTopLevel(Structure* structure, bool* topLevel)
{
    RC_REQUIRE(structure != nullptr && topLevel != nullptr);
    *topLevel = structure->enclosing != nullptr && structure->enclosing->root;
    return RC_SUCCESS;
}

RC StructureQueryIsStartStructure(Structure* structure, bool* start)
{
    RC_REQUIRE(structure != nullptr && start != nullptr);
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
    if (TarnString* known = knownName(structure))
        *name = known;
    return RC_SUCCESS;
}

RC StructureQueryAlignment(Structure* structure, uint64_t* alignment)
{
    RC_REQUIRE(alignment != nullptr);
    Structure* own = findInParents(structure, [](Structure* s) { return s->alignmentIsSet; });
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
    Structure* own = findInParents(structure, [](Structure* s) { return s->length.isSet; });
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
    Structure* own = findInParents(structure, [](Structure* s) { return s->lengthOffsetIsSet; });
    *offset = own != nullptr ? own->lengthOffset : 0;
    return RC_SUCCESS;
}

RC StructureQueryRepeatMin(Structure* structure, int64_t* value, TarnString** text, Expression** expression)
{
    Structure* own = findInParents(structure, [](Structure* s) { return s->repeatMin.isSet; });
    RepeatBoundAnswer(own != nullptr ? &own->repeatMin : nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureQueryRepeatMax(Structure* structure, int64_t* value, TarnString** text, Expression** expression)
{
    Structure* own = findInParents(structure, [](Structure* s) { return s->repeatMax.isSet; });
    RepeatBoundAnswer(own != nullptr ? &own->repeatMax : nullptr, value, text, expression);
    return RC_SUCCESS;
}

RC StructureQueryOrder(Structure* structure, ORDER_TYPE* order)
{
    if (order == nullptr)
        return RC_SUCCESS;
    Structure* own = findInParents(structure, [](Structure* s) { return s->orderIsSet; });
    *order = own != nullptr ? own->order : ORDER_FIXED;
    return RC_SUCCESS;
}

RC StructureQueryValueExpression(Structure* structure, TarnString** expression)
{
    RC_REQUIRE(expression != nullptr);
    Structure* own = findInParents(structure, [](Structure* s) { return s->valueExpressionIsSet; });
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
    if (own != nullptr && own->encoding != nullptr) {
        *encoding = own->encoding;
        return RC_SUCCESS;
    }
    StringEncoding fallback = nullptr;
    StringFactory* factory = structure != nullptr ? factoryOf(structure) : nullptr;
    RC_TRY(StringFactoryQueryEncodingName(factory, &fallback, "ISO_8859-1:1987"));
    *encoding = fallback;
    return RC_SUCCESS;
}

RC StructureQueryDefaultEndianness(Structure* structure, ENDIAN_TYPE* endianness)
{
    RC_REQUIRE(endianness != nullptr);
    Structure* own = findInParentOrEnclosing(
        structure, [](Structure* s) { return s->endiannessIsSet && s->endianness != ENDIAN_UNDEFINED; });
    *endianness = own != nullptr ? own->endianness : ENDIAN_BIG;
    return RC_SUCCESS;
}

RC StructureQueryDefaultSigned(Structure* structure, SIGNED_TYPE* signedType)
{
    RC_REQUIRE(signedType != nullptr);
    Structure* own = findInParentOrEnclosing(
        structure, [](Structure* s) { return s->signedIsSet && s->signedType != SIGNED_TYPE_NOT_SET; });
    *signedType = own != nullptr ? own->signedType : SIGNED_TYPE_NO;
    return RC_SUCCESS;
}

RC StructureQueryStrokeColor(Structure* structure, const RGBCOLOR** color)
{
    RC_REQUIRE(color != nullptr);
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
    const bool topLevelOwn =
        structure->parent == nullptr && structure->enclosing != nullptr && structure->enclosing->root;
    *inherited = !isSet && !topLevelOwn;
    return RC_SUCCESS;
}

RC StructureQueryDefaultEncodingInherited(Structure* structure, bool* inherited)
{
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

// ---- Setters ----

// Announces a change around the store; a veto before it stores nothing.
template <typename Store> static RC changeProperty(Structure* structure, STRUCTURE_CHANGE change, Store store)
{
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, change));
    store();
    RC_TRY(StructureNotifyChanged(structure, change));
    return RC_SUCCESS;
}

// Sends the after-step of a change whose before-step was accepted, whatever happened in between, so that
// observers see every change they were told of end; the first failure is returned.
static RC finishChange(Structure* structure, STRUCTURE_CHANGE change, RC rc)
{
    const RC after = StructureNotifyChanged(structure, change);
    return rc != RC_SUCCESS ? rc : after;
}

RC StructureSetAlignment(Structure* structure, uint64_t alignment)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->alignmentIsSet && structure->alignment == alignment)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ALIGNMENT, [&] {
        structure->alignment = alignment;
        structure->alignmentIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetBuildingBlock(Structure* structure, Structure* buildingBlock)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->buildingBlock == buildingBlock)
        return RC_SUCCESS;
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_BUILDING_BLOCK));
    Structure* taken = nullptr;
    RC rc = RC_SUCCESS;
    if (buildingBlock != nullptr)
        rc = StructureAddInternalReference(&taken, buildingBlock, "Building Block Structure", structure);
    if (rc == RC_SUCCESS) {
        releaseUse(&structure->buildingBlock, structure);
        structure->buildingBlock = taken;
    }
    RC_TRY(finishChange(structure, STRUCTURE_CHANGE_BUILDING_BLOCK, rc));
    return RC_SUCCESS;
}

RC StructureSetComment(Structure* structure, const TarnString* comment)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->comment == comment)
        return RC_SUCCESS;
    TarnString* copy = nullptr;
    if (comment != nullptr)
        RC_TRY(StringCreateCopy(&copy, comment));
    StringHolder holder(copy);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_COMMENT,
                          [&] { StringReplaceHeld(&structure->comment, holder.release()); }));
    return RC_SUCCESS;
}

RC StructureSetDebug(Structure* structure, bool debug)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->debug == debug)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_DEBUG, [&] {
        structure->debug = debug;
        structure->debugIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDefaultEncoding(Structure* structure, StringEncoding encoding)
{
    RC_REQUIRE(structure != nullptr && encoding != nullptr);
    StringEncoding resolved = nullptr;
    RC_TRY(StringFactoryQueryEncodingName(nullptr, &resolved, encoding));
    if (structure->encoding == resolved)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ENCODING, [&] {
        structure->encoding = resolved;
        structure->encodingIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDefaultEndianness(Structure* structure, ENDIAN_TYPE endianness)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->endianness == endianness)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ENDIANNESS, [&] {
        structure->endianness = endianness;
        structure->endiannessIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDefaultSigned(Structure* structure, SIGNED_TYPE signedType)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->signedType == signedType)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_SIGNED, [&] {
        structure->signedType = signedType;
        structure->signedIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetDescription(Structure* structure, TarnString* description)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->description == description)
        return RC_SUCCESS;
    TarnString* reference = nullptr;
    if (description != nullptr)
        RC_TRY(StringRetain(&reference, description));
    StringHolder holder(reference);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_DESCRIPTION,
                          [&] { StringReplaceHeld(&structure->description, holder.release()); }));
    return RC_SUCCESS;
}

RC StructureSetDisabled(Structure* structure, bool disabled)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->disabled == disabled)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_DISABLED, [&] { structure->disabled = disabled; }));
    return RC_SUCCESS;
}

// A length worked out from a text: kept with its expression when it names variables, else evaluated.
static RC lengthFromText(Structure* structure, const TarnString* text, int64_t* value, StringHolder* keptText,
                         ExpressionHolder* keptExpression)
{
    LogSrc* log = logOf(structure);
    Expression* created = nullptr;
    RC_TRY(ExpressionCreate(&created, log));
    ExpressionHolder expression(created);
    TarnString* name = nullptr;
    StructureQueryName(structure, &name);
    *value = 0;
    if (ExpressionParse(created, text) != RC_SUCCESS) {
        LogSrcMessage(log, 0, nullptr, "STR", 1, SEVERITY_ERROR,
                      "Error evaluating length '%s' of structure '%s'", utf8OrUnknown(text),
                      utf8OrUnknown(name));
        TarnString* copy = nullptr;
        RC_TRY(StringCreateCopy(&copy, text));
        keptText->reset(copy);
        return RC_SUCCESS;
    }
    bool hasVariables = false;
    RC_TRY(ExpressionQueryHasVariables(created, &hasVariables));
    if (hasVariables) {
        TarnString* copy = nullptr;
        RC_TRY(StringCreateCopy(&copy, text));
        keptText->reset(copy);
        *keptExpression = std::move(expression);
        return RC_SUCCESS;
    }
    Value* result = nullptr;
    RC_TRY(ValueCreate(&result));
    ValueHolder resultHolder(result);
    RC_TRY(ExpressionEvaluate(created, nullptr, nullptr, nullptr, result, VALUE_NUMBER_SIGNED));
    int64_t length = 0;
    RC_TRY(ValueQueryNumberSigned(result, &length));
    if (length < 0) {
        LogSrcMessage(log, 0, nullptr, "STR", 2000, SEVERITY_ERROR,
                      "Length '%ld' not allowed as structure size ('%s')", static_cast<long>(length),
                      utf8OrUnknown(name));
        length = 0;
    }
    *value = length;
    return RC_SUCCESS;
}

RC StructureSetLength(Structure* structure, int64_t value, const TarnString* text, LENGTH_UNIT unit)
{
    RC_REQUIRE(structure != nullptr && unit <= LENGTH_UNSPECIFIED);
    LENGTH_DATA& length = structure->length;
    const bool sameUnit = unit == LENGTH_UNSPECIFIED || unit == length.unit;
    if (length.isSet && sameUnit && value == length.value && sameText(text, length.expressionText))
        return RC_SUCCESS;
    int64_t newValue = value;
    StringHolder newText;
    ExpressionHolder newExpression;
    if (text != nullptr)
        RC_TRY(lengthFromText(structure, text, &newValue, &newText, &newExpression));
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_LENGTH, [&] {
        Expression* oldExpression = length.expression;
        length.expression = newExpression.release();
        RC_RELEASE(ExpressionDestroy, oldExpression);
        StringReplaceHeld(&length.expressionText, newText.release());
        length.value = newValue;
        if (unit != LENGTH_UNSPECIFIED)
            length.unit = unit;
        length.isSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetLengthOffset(Structure* structure, uint32_t offset)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->lengthOffsetIsSet && structure->lengthOffset == offset)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_LENGTH_OFFSET, [&] {
        structure->lengthOffset = offset;
        structure->lengthOffsetIsSet = true;
    }));
    return RC_SUCCESS;
}

static StructureElement* listingElement(Structure* structure, const TarnString* name);

// Whether the structure can be known by the name in its enclosing structure: no other element bears it.
static RC checkNameFree(Structure* structure, const TarnString* name)
{
    if (structure->enclosing == nullptr || name == nullptr)
        return RC_SUCCESS;
    StructureElement* holder = nullptr;
    bool found = false;
    RC_TRY(StructureQueryElementByName(structure->enclosing, name, &holder, &found));
    if (found && holder != structure->ownElement && listingElement(structure, name) != holder) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element of that name exists already in structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    return RC_SUCCESS;
}

// Whether the structure's own element is in its enclosing structure's list.
static bool listedInEnclosing(Structure* structure)
{
    return structure->enclosing != nullptr && structure->ownElement != nullptr &&
           StructureElementQueryListedIn(structure->ownElement) == structure->enclosing;
}

// Moves the own element's entry in the enclosing index from the old name to the name the structure has now.
// The element that lists the structure in its enclosing structure under the name: its own element, or an
// element holding it.
static StructureElement* listingElement(Structure* structure, const TarnString* name)
{
    if (listedInEnclosing(structure))
        return structure->ownElement;
    if (structure->enclosing == nullptr)
        return nullptr;
    const auto holds = [structure](StructureElement* element) {
        const ElementKindData* data = StructureElementQueryKindData(element);
        return data->kind == ELEMENT_STRUCTURE && data->structure.structure == structure;
    };
    // Nameless, it is in no entry: found by a walk of the list.
    if (name == nullptr) {
        for (StructureElement* element : structure->enclosing->elements)
            if (holds(element))
                return element;
        return nullptr;
    }
    StructureElement* element = nullptr;
    if (StructureQueryElementByName(structure->enclosing, name, &element, nullptr) != RC_SUCCESS ||
        element == nullptr)
        return nullptr;
    return holds(element) ? element : nullptr;
}

// Whether the structure and those bearing its name for want of their own can all be listed under the new
// name they would bear instead of the old: taken by no other element, nor claimed twice in one structure.
static RC checkHeirNamesFree(Structure* structure, const TarnString* oldName, const TarnString* newName)
{
    if (newName == nullptr || structure->firstHeir == nullptr || sameText(oldName, newName))
        return RC_SUCCESS;
    std::vector<Structure*> claimed;
    try {
        if (listingElement(structure, oldName) != nullptr)
            claimed.push_back(structure->enclosing);
        return forEachNamelessHeir(structure, [&](Structure* heir) -> RC {
            StructureElement* listing = listingElement(heir, oldName);
            if (listing == nullptr)
                return RC_SUCCESS;
            StructureElement* holder = nullptr;
            bool found = false;
            RC_TRY(StructureQueryElementByName(heir->enclosing, newName, &holder, &found));
            if ((found && holder != listing) ||
                std::find(claimed.begin(), claimed.end(), heir->enclosing) != claimed.end()) {
                TraceMessage(nullptr, kEngineSource, __LINE__,
                             "Element of that name exists already in structure");
                return RC_FAIL(RC_INVALID_CONTEXT);
            }
            claimed.push_back(heir->enclosing);
            return RC_SUCCESS;
        });
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
}

// Whether a structure bearing this one's name for want of its own is listed in the list.
static bool heirListedIn(Structure* structure, Structure* list)
{
    TarnString* name = knownName(structure);
    const RC found = forEachNamelessHeir(structure, [&](Structure* heir) -> RC {
        return heir->enclosing == list && listingElement(heir, name) != nullptr ? RC_INVALID_CONTEXT
                                                                                : RC_SUCCESS;
    });
    return found != RC_SUCCESS;
}

// The structures bearing this one's name for want of their own move to the name it is known by now.
static RC renameHeirs(Structure* structure, const TarnString* oldName)
{
    TarnString* newName = knownName(structure);
    if (sameText(oldName, newName))
        return RC_SUCCESS;
    return forEachNamelessHeir(structure, [&](Structure* heir) -> RC {
        StructureElement* listing = listingElement(heir, oldName);
        if (listing == nullptr)
            return RC_SUCCESS;
        RC_TRY(StructureRenameIndexEntry(heir->enclosing, listing, oldName, newName));
        return RC_SUCCESS;
    });
}

static RC rekeyOwnElement(Structure* structure, const TarnString* oldName)
{
    StructureElement* listing = listingElement(structure, oldName);
    if (listing == nullptr)
        return RC_SUCCESS;
    RC_TRY(StructureRenameIndexEntry(structure->enclosing, listing, oldName, knownName(structure)));
    return RC_SUCCESS;
}

// A further reference on the name the structure is known by now, none when it has none.
static RC holdEffectiveName(Structure* structure, StringHolder* held)
{
    TarnString* effective = knownName(structure);
    if (effective == nullptr)
        return RC_SUCCESS;
    TarnString* retained = nullptr;
    RC_TRY(StringRetain(&retained, effective));
    held->reset(retained);
    return RC_SUCCESS;
}

RC StructureSetName(Structure* structure, const TarnString* name)
{
    RC_REQUIRE(structure != nullptr);
    if (sameText(structure->name, name))
        return RC_SUCCESS;
    if (structure->name == nullptr && structure->parent != nullptr && name != nullptr) {
        if (sameText(knownName(structure->parent), name)) {
            StringHolder oldKey;
            RC_TRY(holdEffectiveName(structure, &oldKey));
            RC_TRY(StringHoldCopy(&structure->name, name));
            const RC rc = rekeyOwnElement(structure, oldKey.get());
            if (rc != RC_SUCCESS) {
                // Refused: the structure goes on bearing whatever name its parent has.
                StringReplaceHeld(&structure->name, nullptr);
                return RC_FAIL(rc);
            }
            return RC_SUCCESS;
        }
    }
    // Without an own name the parent's becomes the name the structure is known by.
    const TarnString* becomes = name != nullptr ? name : knownName(structure->parent);
    RC_TRY(checkNameFree(structure, becomes));
    RC_TRY(checkHeirNamesFree(structure, knownName(structure), becomes));
    StructureHold hold(structure);
    RC_TRY(hold.result());
    TarnString* copy = nullptr;
    if (name != nullptr)
        RC_TRY(StringCreateCopy(&copy, name));
    StringHolder newName(copy);
    StringHolder oldKey;
    RC_TRY(holdEffectiveName(structure, &oldKey));
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_NAME));
    StringReplaceHeld(&structure->name, newName.release());
    // The entry that holds the own element moves to the new name; a structure not listed there has none.
    RC rc = rekeyOwnElement(structure, oldKey.get());
    if (rc == RC_SUCCESS)
        rc = renameHeirs(structure, oldKey.get());
    RC_TRY(finishChange(structure, STRUCTURE_CHANGE_NAME, rc));
    return RC_SUCCESS;
}

RC StructureSetRepeatCountElement(Structure* structure, StructureElement* element)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->repeatCountElement == element)
        return RC_SUCCESS;
    if (element != nullptr)
        RC_TRY(checkHeldElement(structure, element));
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT));
    StructureElement* taken = nullptr;
    RC rc = RC_SUCCESS;
    if (element != nullptr)
        rc = StructureElementAddReferrer(&taken, element);
    if (rc == RC_SUCCESS) {
        StructureElement* old = structure->repeatCountElement;
        structure->repeatCountElement = taken;
        RC_RELEASE(StructureElementRemoveReferrer, old);
    }
    RC_TRY(finishChange(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT, rc));
    return RC_SUCCESS;
}

static RC setRepeat(Structure* structure, REPEAT_BOUND* bound, STRUCTURE_CHANGE change, int64_t value,
                    const TarnString* text)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(RepeatBoundSet(bound, logOf(structure), value, text,
                          [&](auto store) { return changeProperty(structure, change, store); }));
    return RC_SUCCESS;
}

RC StructureSetRepeatMin(Structure* structure, int64_t value, const TarnString* text)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setRepeat(structure, &structure->repeatMin, STRUCTURE_CHANGE_REPEAT_MIN, value, text));
    return RC_SUCCESS;
}

RC StructureSetRepeatMax(Structure* structure, int64_t value, const TarnString* text)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setRepeat(structure, &structure->repeatMax, STRUCTURE_CHANGE_REPEAT_MAX, value, text));
    return RC_SUCCESS;
}

RC StructureSetOrder(Structure* structure, ORDER_TYPE order)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_ORDER, [&] {
        structure->order = order;
        structure->orderIsSet = true;
    }));
    return RC_SUCCESS;
}

RC StructureSetValueExpression(Structure* structure, TarnString* expression)
{
    RC_REQUIRE(structure != nullptr);
    if (sameText(structure->valueExpression, expression))
        return RC_SUCCESS;
    TarnString* reference = nullptr;
    if (expression != nullptr)
        RC_TRY(StringRetain(&reference, expression));
    StringHolder holder(reference);
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION, [&] {
        StringReplaceHeld(&structure->valueExpression, holder.release());
        if (expression != nullptr)
            structure->valueExpressionIsSet = true;
    }));
    return RC_SUCCESS;
}

static bool sameColor(const RGBCOLOR& a, const RGBCOLOR& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

static RC setColor(Structure* structure, RGBCOLOR* field, bool* isSet, const RGBCOLOR& reset,
                   STRUCTURE_CHANGE change, const RGBCOLOR* color)
{
    if (color == nullptr && !*isSet)
        return RC_SUCCESS;
    if (color != nullptr && *isSet && sameColor(*color, *field))
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, change, [&] {
        *field = color != nullptr ? *color : reset;
        *isSet = color != nullptr;
    }));
    return RC_SUCCESS;
}

RC StructureSetFillColor(Structure* structure, const RGBCOLOR* color)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setColor(structure, &structure->fill, &structure->fillIsSet, kWhite, STRUCTURE_CHANGE_FILL_COLOR,
                    color));
    return RC_SUCCESS;
}

RC StructureSetStrokeColor(Structure* structure, const RGBCOLOR* color)
{
    RC_REQUIRE(structure != nullptr);
    RC_TRY(setColor(structure, &structure->stroke, &structure->strokeIsSet, kBlack,
                    STRUCTURE_CHANGE_STROKE_COLOR, color));
    return RC_SUCCESS;
}

RC StructureSetFloating(Structure* structure, bool floating)
{
    RC_REQUIRE(structure != nullptr);
    if (structure->floating == floating)
        return RC_SUCCESS;
    RC_TRY(changeProperty(structure, STRUCTURE_CHANGE_FLOATING, [&] { structure->floating = floating; }));
    return RC_SUCCESS;
}

static const STRUCTURE_CHANGE kParentWillChanges[] = {
    STRUCTURE_CHANGE_ALIGNMENT,
    STRUCTURE_CHANGE_INHERITED_ALIGNMENT,
    STRUCTURE_CHANGE_ORDER,
    STRUCTURE_CHANGE_INHERITED_ORDER,
    STRUCTURE_CHANGE_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_INHERITED_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_ELEMENTS,
    STRUCTURE_CHANGE_ENCODING,
    STRUCTURE_CHANGE_INHERITED_ENCODING,
    STRUCTURE_CHANGE_ENDIANNESS,
    STRUCTURE_CHANGE_INHERITED_ENDIANNESS,
    STRUCTURE_CHANGE_SIGNED,
    STRUCTURE_CHANGE_INHERITED_SIGNED,
    STRUCTURE_CHANGE_LENGTH,
    STRUCTURE_CHANGE_INHERITED_LENGTH,
    STRUCTURE_CHANGE_LENGTH_OFFSET,
    STRUCTURE_CHANGE_INHERITED_LENGTH_OFFSET,
    STRUCTURE_CHANGE_REPEAT_MIN,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MIN,
    STRUCTURE_CHANGE_REPEAT_MAX,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MAX,
    STRUCTURE_CHANGE_FILL_COLOR,
    STRUCTURE_CHANGE_INHERITED_FILL_COLOR,
    STRUCTURE_CHANGE_STROKE_COLOR,
    STRUCTURE_CHANGE_INHERITED_STROKE_COLOR,
};

static const STRUCTURE_CHANGE kParentDidChanges[] = {
    STRUCTURE_CHANGE_ENCODING,
    STRUCTURE_CHANGE_INHERITED_ENCODING,
    STRUCTURE_CHANGE_ENDIANNESS,
    STRUCTURE_CHANGE_INHERITED_ENDIANNESS,
    STRUCTURE_CHANGE_SIGNED,
    STRUCTURE_CHANGE_INHERITED_SIGNED,
    STRUCTURE_CHANGE_LENGTH,
    STRUCTURE_CHANGE_INHERITED_LENGTH,
    STRUCTURE_CHANGE_LENGTH_OFFSET,
    STRUCTURE_CHANGE_INHERITED_LENGTH_OFFSET,
    STRUCTURE_CHANGE_REPEAT_MIN,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MIN,
    STRUCTURE_CHANGE_REPEAT_MAX,
    STRUCTURE_CHANGE_INHERITED_REPEAT_MAX,
    STRUCTURE_CHANGE_FILL_COLOR,
    STRUCTURE_CHANGE_INHERITED_FILL_COLOR,
    STRUCTURE_CHANGE_STROKE_COLOR,
    STRUCTURE_CHANGE_INHERITED_STROKE_COLOR,
    STRUCTURE_CHANGE_ELEMENTS,
    STRUCTURE_CHANGE_INHERITED_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_VALUE_EXPRESSION,
    STRUCTURE_CHANGE_INHERITED_ORDER,
    STRUCTURE_CHANGE_ORDER,
    STRUCTURE_CHANGE_INHERITED_ALIGNMENT,
    STRUCTURE_CHANGE_ALIGNMENT,
};

// The link change of a parent change inside the notifications of the inherited properties. Every
// before-step that was accepted gets its after-step, also when a later one vetoes.
static RC removeEqualToParent(Structure* structure, Structure* oldParent, Structure* newParent);

static RC changeParent(Structure* structure, Structure* parent, bool rederive)
{
    bool accepted[STRUCTURE_CHANGE_ELEMENT + 1] = {};
    RC rc = RC_SUCCESS;
    for (STRUCTURE_CHANGE change : kParentWillChanges) {
        rc = StructureNotifyWillChange(structure, change);
        if (rc != RC_SUCCESS)
            break;
        accepted[change] = true;
    }
    // An observer may have changed the list or the links meanwhile: the link is checked again.
    if (rc == RC_SUCCESS)
        rc = StructureCheckParent(structure, parent);
    Structure* oldParent = structure->parent;
    if (rc == RC_SUCCESS && rederive && oldParent != nullptr) {
        rc = removeEqualToParent(structure, oldParent, parent);
        if (rc == RC_SUCCESS && parent == nullptr)
            rc = StructureApplyParent(structure, true);
    }
    StringHolder oldName;
    if (rc == RC_SUCCESS)
        rc = holdEffectiveName(structure, &oldName);
    Structure* taken = nullptr;
    if (rc == RC_SUCCESS && parent != nullptr)
        rc = StructureAddInternalReference(&taken, parent, "Parent structure", structure);
    if (rc == RC_SUCCESS) {
        unlinkHeir(structure);
        releaseUse(&structure->parent, structure);
        structure->parent = taken;
        if (taken != nullptr)
            linkHeir(structure);
        LinkChainRaise(
            taken, structure->parentLinksBelow, [](Structure* s) { return s->parent; },
            [](Structure* s) -> uint32_t& { return s->parentLinksBelow; });
        // A listed structure without a name of its own takes its new parent's as its own, the name it is
        // listed under from now on.
        if (structure->name == nullptr && listedInEnclosing(structure)) {
            TarnString* inherited = knownName(structure);
            if (inherited != nullptr)
                rc = StringHoldCopy(&structure->name, inherited);
            if (rc == RC_SUCCESS)
                rc = rekeyOwnElement(structure, oldName.get());
            if (rc != RC_SUCCESS)
                StringReplaceHeld(&structure->name, nullptr);
        } else if (structure->name == nullptr) {
            // Listed through an element holding it, it moves to the parent's name in that list.
            rc = rekeyOwnElement(structure, oldName.get());
        }
        if (rc == RC_SUCCESS)
            rc = renameHeirs(structure, oldName.get());
    }
    if (rc == RC_SUCCESS && rederive && parent != nullptr)
        rc = StructureQueryElementInherited(structure, nullptr, ELEMENT_NONE, nullptr);
    for (STRUCTURE_CHANGE change : kParentDidChanges) {
        if (!accepted[change])
            continue;
        const RC after = StructureNotifyChanged(structure, change);
        if (rc == RC_SUCCESS)
            rc = after;
    }
    return rc;
}

RC StructureSetParent(Structure* structure, Structure* parent, bool rederive)
{
    RC_REQUIRE(structure != nullptr);
    if (parent == structure) {
        TraceMessage(nullptr, kEngineSource, __LINE__, kOwnParentText);
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (parent == structure->parent)
        return RC_SUCCESS;
    RC_TRY(StructureCheckParent(structure, parent));
    if (structure->parentBusy) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Parent of structure is being changed");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    // Re-deriving recurses through the structures the elements hold, which need not be nested in this one.
    std::optional<StructureNesting> level;
    if (rederive) {
        level.emplace();
        RC_TRY(level->result());
    }
    StructureHold hold(structure);
    RC_TRY(hold.result());
    MadeElements operation;
    // Removing the elements equal to the old parent's may let go of the new parent's only holder (the
    // structure a derived element of this one stands for): it is held until it is linked.
    std::optional<StructureHold> parentHold;
    if (parent != nullptr) {
        parentHold.emplace(parent);
        RC_TRY(parentHold->result());
    }
    structure->parentBusy = true;
    RC rc = StructureNotifyWillChange(structure, STRUCTURE_CHANGE_PARENT);
    if (rc != RC_SUCCESS) {
        structure->parentBusy = false;
        return RC_FAIL(rc);
    }
    // Parent changes nest (a derived structure element's structure takes its parent inside the take-over):
    // the mask goes back to what the enclosing change had.
    Grammar* grammar = structure->grammar;
    uint32_t mask = 0;
    if (grammar != nullptr)
        rc = GrammarQueryChangeScopeMask(grammar, &mask);
    if (rc == RC_SUCCESS && grammar != nullptr)
        rc = GrammarSetChangeScopeMask(grammar, GRAMMAR_SCOPE_MAPPING);
    if (rc == RC_SUCCESS) {
        rc = changeParent(structure, parent, rederive);
        if (grammar != nullptr)
            GrammarSetChangeScopeMask(grammar, mask);
    }
    structure->parentBusy = false;
    RC_TRY(finishChange(structure, STRUCTURE_CHANGE_PARENT, rc));
    return RC_SUCCESS;
}

// ---- Elements ----

RC StructureQueryElementCount(Structure* structure, int32_t* count)
{
    RC_REQUIRE(structure != nullptr && count != nullptr);
    *count = static_cast<int32_t>(structure->elements.count);
    return RC_SUCCESS;
}

RC StructureQueryElementByIndex(Structure* structure, int32_t index, StructureElement** element)
{
    if (structure == nullptr || index < 0 || static_cast<uint32_t>(index) >= structure->elements.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_REQUIRE(element != nullptr);
    *element = structure->elements[static_cast<uint32_t>(index)];
    return RC_SUCCESS;
}

RC StructureQueryElementByName(Structure* structure, const TarnString* name, StructureElement** element,
                               bool* found)
{
    RC_REQUIRE(structure != nullptr && name != nullptr);
    std::string key;
    auto entry = structure->index.end();
    if (nameKey(name, &key))
        entry = structure->index.find(key);
    const bool present = entry != structure->index.end();
    if (element != nullptr)
        *element = present ? entry->second : nullptr;
    if (found != nullptr)
        *found = present;
    return RC_SUCCESS;
}

// The first `limit` bytes of a UTF-8 text, not cutting a character in two.
static std::string cutUtf8(const char* text, size_t limit)
{
    size_t length = strlen(text);
    if (length <= limit)
        return std::string(text, length);
    length = limit;
    while (length > 0 && StringIsUTF8ContinuationByte(static_cast<uint8_t>(text[length])))
        length--;
    return std::string(text, length);
}

// The candidate for number n (0: the name itself), at most UNIQUE_NAME_MAX bytes.
static std::string uniqueCandidate(const char* name, bool bracketed, uint32_t n)
{
    char suffix[16] = "";
    if (n > 0)
        snprintf(suffix, sizeof suffix, "-%u", n);
    const size_t room = UNIQUE_NAME_MAX - strlen(suffix) - (bracketed ? 2 : 0);
    std::string candidate = cutUtf8(name, room) + suffix;
    return bracketed ? "<" + candidate + ">" : candidate;
}

// The first number that may be free for a name (1 when none was asked for yet).
template <typename Hints> static uint32_t hintOf(const Hints& hints, const std::string& key)
{
    auto hint = hints.find(key);
    return hint != hints.end() ? hint->second : 1;
}

RC StructureMakeUniqueElementName(Structure* structure, const char* name, bool bracketed, TarnString** unique)
{
    RC_REQUIRE(structure != nullptr && name != nullptr && unique != nullptr);
    std::string candidate = uniqueCandidate(name, bracketed, 0);
    if (structure->index.count(candidate) == 0) {
        RC_TRY(StringCreateFromUtf8String(unique, factoryOf(structure), candidate.c_str()));
        return RC_SUCCESS;
    }
    // Each name keeps a hint of the first number that may be free; names whose numbered forms are cut
    // short keep theirs apart, where a freed cut form finds them.
    const bool cut = strlen(name) + 11 + (bracketed ? 2 : 0) > UNIQUE_NAME_MAX;
    const std::string key = (bracketed ? "b" : "n") + std::string(name);
    uint32_t n = cut ? hintOf(structure->cutHints, key) : hintOf(structure->uniqueHints, key);
    for (; n < UINT32_MAX; n++) {
        candidate = uniqueCandidate(name, bracketed, n);
        if (structure->index.count(candidate) == 0) {
            RC_TRY(StringCreateFromUtf8String(unique, factoryOf(structure), candidate.c_str()));
            try {
                if (cut)
                    structure->cutHints[key] = n;
                else
                    structure->uniqueHints[key] = n;
            } catch (const std::bad_alloc&) {
                // Without the hint the next search only starts lower.
            }
            return RC_SUCCESS;
        }
    }
    return RC_FAIL(RC_OUT_OF_RANGE);
}

// The name an element is listed under: a structure element's own structure's name (none without one), any
// other element's own name.
static RC listedName(StructureElement* element, TarnString** name)
{
    RC_TRY(StructureElementQueryListedName(element, name));
    return RC_SUCCESS;
}

// Enters the element in the name index, renamed to a unique variant when the name is taken.
static RC indexUnderFreeName(Structure* structure, StructureElement* element, TarnString** name)
{
    // One walk of the index when the name is free, as it mostly is.
    std::string key;
    if (!nameKey(*name, &key))
        return RC_FAIL(RC_INVALID_PARAMETER);
    try {
        const auto placed = structure->index.emplace(std::move(key), element);
        if (placed.second || placed.first->second == element)
            return RC_SUCCESS;
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // A structure renamed to a unique name takes its nameless heirs along: one listed here would bear the
    // same name beside it, so the listing is refused before anything is renamed.
    const ElementKindData* data = StructureElementQueryKindData(element);
    if (data->kind == ELEMENT_STRUCTURE && data->structure.structure != nullptr &&
        heirListedIn(data->structure.structure, structure)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element of that name exists already in structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    TarnString* unique = nullptr;
    RC_TRY(StructureMakeUniqueElementName(structure, StringGetUTF8String(*name), false, &unique));
    StringHolder uniqueHolder(unique);
    RC_TRY(StructureElementSetName(element, unique));
    RC_TRY(listedName(element, name));
    RC_TRY(indexInsert(structure, *name, element));
    return RC_SUCCESS;
}

// The steps of taking an element in, after its handle was taken: an id, a unique name, the index entry,
// the enclosing structure and its place in the list. A failure leaves no index entry behind.
// A custom element's own script becomes one of the grammar's scripts unless the grammar has it already.
// A structure that outlived its grammar's members has no grammar to share it with.
static RC shareCustomScript(Structure* structure, StructureElement* element)
{
    Script* script = StructureElementQueryKindData(element)->custom.script;
    if (script == nullptr || structure->grammar == nullptr)
        return RC_SUCCESS;
    bool released = false;
    RC_TRY(GrammarQueryReleased(structure->grammar, &released));
    if (released)
        return RC_SUCCESS;
    uint32_t id = 0;
    RC_TRY(ScriptQueryId(script, &id));
    Script* known = nullptr;
    if (id != 0)
        RC_TRY(GrammarQueryScriptById(structure->grammar, id, &known));
    // Another script bearing its id is not it: the grammar gives this one an id of its own.
    if (known != script)
        RC_TRY(GrammarAddScript(structure->grammar, script));
    return RC_SUCCESS;
}

static RC takeIn(Structure* structure, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind, uint32_t at)
{
    uint32_t id = 0;
    RC_TRY(StructureElementQueryId(element, &id));
    if (id == 0 && structure->grammar != nullptr) {
        RC_TRY(GrammarCreateNodeId(structure->grammar, &id));
        RC_TRY(StructureElementSetId(element, id));
    }
    Structure* own =
        kind == ELEMENT_STRUCTURE ? StructureElementQueryKindData(element)->structure.structure : nullptr;
    if (kind == ELEMENT_STRUCTURE)
        RC_TRY(StructureElementSetEnclosingStructure(element, nullptr));
    TarnString* name = nullptr;
    RC_TRY(listedName(element, &name));
    // A listed structure keeps the name it is listed under, whatever its parent is called later; a
    // refused listing leaves it bearing its parent's.
    TarnString* adopted = nullptr;
    if (own != nullptr && own->name == nullptr && name != nullptr) {
        RC_TRY(StringHoldCopy(&own->name, name));
        adopted = own->name;
    }
    // Room first: once the grammar took a custom element's script, the element goes in.
    RC rc = structure->elements.reserve(static_cast<uint64_t>(structure->elements.count) + 1);
    if (rc == RC_SUCCESS && name != nullptr)
        rc = indexUnderFreeName(structure, element, &name);
    const bool indexed = rc == RC_SUCCESS;
    if (rc == RC_SUCCESS && kind == ELEMENT_STRUCTURE_REF)
        rc = StructureElementKeepListedName(element, name);
    if (rc == RC_SUCCESS && kind == ELEMENT_CUSTOM)
        rc = shareCustomScript(structure, element);
    if (rc == RC_SUCCESS)
        rc = StructureElementSetEnclosingStructure(element, structure);
    if (rc == RC_SUCCESS)
        rc = structure->elements.insertAt(at, &element, 1);
    if (rc != RC_SUCCESS) {
        if (indexed && name != nullptr)
            indexRemove(structure, element, name);
        // A structure of its own goes back where it was defined: the caller puts it there.
        if (indexed && own == nullptr)
            StructureElementSetEnclosingStructure(element, nullptr);
        // An adopted name goes again; one given since by an announced rename stays.
        if (adopted != nullptr && own->name == adopted)
            StringReplaceHeld(&own->name, nullptr);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Starts an insertion or removal: the will-change, and no other list change until it ends.
static RC beginListChange(Structure* structure)
{
    if (structure->listBusy) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Elements of structure are being changed");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    structure->listBusy = true;
    const RC rc = StructureNotifyWillChange(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc != RC_SUCCESS) {
        structure->listBusy = false;
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Ends it with the did-change, which observers get whether or not the change succeeded.
static RC endListChange(Structure* structure, RC rc)
{
    structure->listBusy = false;
    return finishChange(structure, STRUCTURE_CHANGE_ELEMENTS, rc);
}

// Puts an element into the list at an index. A refusal or failure leaves neither handle nor index entry
// behind, and a structure element's structure where it was defined before.
static RC insertElement(Structure* structure, StructureElement* element, uint32_t at)
{
    if (StructureElementQueryListedIn(element) != nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Element is already in a structure");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_TRY(StructureElementQueryType(element, &kind));
    Structure* elementStructure =
        kind == ELEMENT_STRUCTURE ? StructureElementQueryKindData(element)->structure.structure : nullptr;
    if (elementStructure != nullptr)
        RC_TRY(checkEnclosing(elementStructure, structure));
    RC_TRY(beginListChange(structure));
    // A refused listing leaves an element held only internally as whole as it came.
    ElementTrialHandle trial;
    RC rc = StructureElementTakeTrialHandle(element, &trial);
    // A use of the old enclosing structure, so that a failure can put the structure back into it.
    Structure* oldEnclosing = nullptr;
    if (rc == RC_SUCCESS && elementStructure != nullptr && elementStructure->enclosing != nullptr)
        rc = StructureAddInternalReference(&oldEnclosing, elementStructure->enclosing, "Enclosing structure",
                                           structure);
    if (rc == RC_SUCCESS && at > structure->elements.count)
        rc = RC_OUT_OF_RANGE;
    if (rc == RC_SUCCESS)
        rc = takeIn(structure, element, kind, at);
    if (rc != RC_SUCCESS && elementStructure != nullptr && elementStructure->enclosing != oldEnclosing)
        StructureSetEnclosingStructure(elementStructure, oldEnclosing);
    releaseUse(&oldEnclosing, structure);
    if (rc == RC_SUCCESS) {
        StructureElementSetListedIn(element, structure);
        listChangedAt(structure, at);
    }
    // Listed, the handle is the list's, even when an observer of the did-change fails.
    const bool listed = rc == RC_SUCCESS;
    rc = endListChange(structure, rc);
    if (!listed && trial.element != nullptr && StructureElementReturnTrialHandle(&trial) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "element", "insertElement");
    RC_TRY(rc);
    return RC_SUCCESS;
}

RC StructureAppendElement(Structure* structure, StructureElement* element, int32_t* index)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    if (structure->elements.count >= INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint32_t at = structure->elements.count;
    RC_TRY(insertElement(structure, element, at));
    if (index != nullptr)
        *index = static_cast<int32_t>(at);
    return RC_SUCCESS;
}

RC StructureInsertElementAtIndex(Structure* structure, StructureElement* element, int32_t index)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    if (index < 0 || static_cast<uint32_t>(index) > structure->elements.count ||
        structure->elements.count >= INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(insertElement(structure, element, static_cast<uint32_t>(index)));
    return RC_SUCCESS;
}

// Takes the element at the index out of the list, its name out of the index, and drops the list's handle.
static RC removeAt(Structure* structure, uint32_t at)
{
    StructureElement* element = structure->elements[at];
    TarnString* name = nullptr;
    RC_TRY(listedName(element, &name));
    RC_TRY(indexRemove(structure, element, name));
    leaveList(structure, element);
    structure->elements.removeAt(at);
    listChangedAt(structure, at);
    RC_TRY(StructureElementDestroyArrayItem(element));
    return RC_SUCCESS;
}

// A fixed length that can take part in merging: no text, not "remaining" or any other negative marker.
static bool fixedLength(StructureElement* element, int64_t* value, LENGTH_UNIT* unit)
{
    const LENGTH_DATA* length = nullptr;
    StructureElementQueryEffectiveLengthData(element, &length, true);
    if (!length->isSet || length->expressionText != nullptr || length->expression != nullptr ||
        length->value < 0)
        return false;
    *value = length->value;
    *unit = length->unit;
    return true;
}

// An unused neighbour with a fixed length of its own to grow.
static bool freeNeighbour(StructureElement* element, int64_t* value, LENGTH_UNIT* unit)
{
    bool unused = false;
    StructureElementQueryUnused(element, &unused);
    return unused && StructureElementQueryOwnLengthData(element) != nullptr &&
           fixedLength(element, value, unit);
}

// Adds lengths in a common unit (bits when they differ); false when the sum does not fit.
static bool addLengths(int64_t a, LENGTH_UNIT unitA, int64_t b, LENGTH_UNIT unitB, int64_t* sum,
                       LENGTH_UNIT* unit)
{
    if (unitA != unitB) {
        if (unitA == LENGTH_BYTE && LengthDataToBits(a, unitA, &a) != RC_SUCCESS)
            return false;
        if (unitB == LENGTH_BYTE && LengthDataToBits(b, unitB, &b) != RC_SUCCESS)
            return false;
        unitA = LENGTH_BIT;
    }
    if (a > INT64_MAX - b)
        return false;
    *sum = a + b;
    *unit = unitA;
    return true;
}

// Removes the element at the index and gives its fixed length to the unused neighbours around it.
static RC removeWithMerge(Structure* structure, uint32_t at)
{
    StructureElement* element = structure->elements[at];
    int64_t length = 0;
    LENGTH_UNIT unit = LENGTH_BYTE;
    if (!fixedLength(element, &length, &unit))
        return removeAt(structure, at);
    const uint32_t count = structure->elements.count;
    StructureElement* previous = at > 0 ? structure->elements[at - 1] : nullptr;
    StructureElement* next = at + 1 < count ? structure->elements[at + 1] : nullptr;
    int64_t previousLength = 0, nextLength = 0;
    LENGTH_UNIT previousUnit = LENGTH_BYTE, nextUnit = LENGTH_BYTE;
    const bool previousFree = previous != nullptr && freeNeighbour(previous, &previousLength, &previousUnit);
    const bool nextFree = next != nullptr && freeNeighbour(next, &nextLength, &nextUnit);
    int64_t sum = 0;
    LENGTH_UNIT sumUnit = LENGTH_BYTE;
    if (previousFree && nextFree) {
        if (addLengths(previousLength, previousUnit, length, unit, &sum, &sumUnit) &&
            addLengths(sum, sumUnit, nextLength, nextUnit, &sum, &sumUnit)) {
            RC_TRY(StructureElementSetLength(previous, sum, nullptr, sumUnit));
            RC_TRY(removeAt(structure, at + 1));
        }
    } else if (previousFree && next == nullptr) {
        RC_TRY(removeAt(structure, at));
        RC_TRY(removeAt(structure, at - 1));
        return RC_SUCCESS;
    } else if (previousFree) {
        if (addLengths(previousLength, previousUnit, length, unit, &sum, &sumUnit))
            RC_TRY(StructureElementSetLength(previous, sum, nullptr, sumUnit));
    } else if (nextFree) {
        if (addLengths(length, unit, nextLength, nextUnit, &sum, &sumUnit))
            RC_TRY(StructureElementSetLength(next, sum, nullptr, sumUnit));
    }
    RC_TRY(removeAt(structure, at));
    return RC_SUCCESS;
}

RC StructureDeleteElementAtIndex(Structure* structure, int32_t index)
{
    RC_REQUIRE(structure != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= structure->elements.count)
        return RC_FAIL(RC_OUT_OF_RANGE);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(beginListChange(structure));
    Grammar* grammar = structure->grammar;
    RC rc = RC_SUCCESS;
    if (grammar != nullptr)
        rc = GrammarDisableChangeCallback(grammar);
    if (rc == RC_SUCCESS) {
        rc = removeWithMerge(structure, static_cast<uint32_t>(index));
        if (grammar != nullptr)
            GrammarEnableChangeCallback(grammar, false);
    }
    RC_TRY(endListChange(structure, rc));
    return RC_SUCCESS;
}

RC StructureQueryOwnElement(Structure* structure, StructureElement** element)
{
    RC_REQUIRE(structure != nullptr && element != nullptr);
    if (structure->ownElement == nullptr) {
        if (StructureIsEmptied(structure))
            return RC_FAIL(RC_INVALID_CONTEXT);
        StructureElement* created = nullptr;
        RC_TRY(StructureElementCreateInternal(&created, ELEMENT_STRUCTURE, nullptr, false));
        const RC rc = StructureElementStructureSetOwner(created, structure);
        if (rc != RC_SUCCESS) {
            RC_RELEASE(StructureElementReleaseInternalReference, created);
            return RC_FAIL(rc);
        }
        structure->ownElement = created;
    }
    *element = structure->ownElement;
    return RC_SUCCESS;
}

RC StructureAddFloatingStructure(Structure* structure, Structure* floating)
{
    RC_REQUIRE(structure != nullptr && floating != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    RC_TRY(StructureNotifyWillChange(structure, STRUCTURE_CHANGE_FLOATING_ADDED));
    GrowArray<Structure*>& floatingStructures = structure->floatingStructures;
    RC rc = floatingStructures.reserve(static_cast<uint64_t>(floatingStructures.count) + 1);
    Structure* taken = nullptr;
    if (rc == RC_SUCCESS)
        rc = StructureAddInternalReference(&taken, floating, "Reference to floating structure", structure);
    if (rc == RC_SUCCESS)
        floatingStructures.append(taken); // room was reserved: cannot fail
    RC_TRY(finishChange(structure, STRUCTURE_CHANGE_FLOATING_ADDED, rc));
    return RC_SUCCESS;
}

// ---- Inheritance of elements ----

using ElementHandle = ScopedRef<StructureElement, StructureElementDestroy>;

// Whether the structure's element stands at the parent's element's place as the take-over leaves it: the
// same name, and derived from it unless its kind differs (which the take-over reports once and leaves).
static bool takenOver(StructureElement* element, StructureElement* parentElement)
{
    TarnString* name = nullptr;
    TarnString* parentName = nullptr;
    if (listedName(element, &name) != RC_SUCCESS ||
        StructureElementQueryName(parentElement, &parentName) != RC_SUCCESS || name == nullptr ||
        !sameText(name, parentName))
        return false;
    StructureElement* linked = nullptr;
    bool same = false;
    return StructureElementIsSameType(element, parentElement, &same) == RC_SUCCESS &&
           (!same ||
            (StructureElementQueryParent(element, &linked) == RC_SUCCESS && linked == parentElement));
}

// How many leading elements are known to stand as the last take-over from this parent left them.
static uint32_t rememberedAligned(Structure* structure, Structure* parent)
{
    if (structure->takeOverFrom != parent || structure->takeOverEpoch != parent->listEpoch)
        return 0;
    return std::min({structure->takeOverAligned, structure->elements.count, parent->elements.count});
}

// After a walk: a complete one leaves every element it passed standing as the take-over leaves it, so the
// count extends over them; after a failure, or a parent changed meanwhile, only what was known before.
static void rememberTakeOver(Structure* structure, Structure* parent, uint32_t known, bool complete)
{
    uint32_t aligned = complete ? std::min(known, structure->takeOverAligned) : 0;
    if (complete) {
        const uint32_t limit = std::min(structure->elements.count, parent->elements.count);
        while (aligned < limit && takenOver(structure->elements[aligned], parent->elements[aligned]))
            aligned++;
    }
    structure->takeOverAligned = aligned;
    structure->takeOverFrom = parent;
    structure->takeOverEpoch = parent->listEpoch;
}

// A derived element of the parent's element into the structure at the index; the list's handle is the
// only one left.
static RC insertDerived(Structure* structure, StructureElement* parentElement, uint32_t at)
{
    StructureElement* derived = nullptr;
    RC_TRY(StructureElementCreateDerived(&derived, parentElement));
    ElementHandle held(derived);
    RC_TRY(StructureInsertElementAtIndex(structure, derived, static_cast<int32_t>(at)));
    return RC_SUCCESS;
}

// Whether the structure has an element of that name already, at another place: the parent's element of
// that name is overridden there, and a derived one would only come in again as "name-1".
static bool nameTaken(Structure* structure, const TarnString* name)
{
    bool found = false;
    return name != nullptr && StructureQueryElementByName(structure, name, nullptr, &found) == RC_SUCCESS &&
           found;
}

static void reportOtherKind(Structure* structure, const TarnString* name)
{
    LogSrcMessage(logOf(structure), 0, nullptr, "STR", 1, SEVERITY_ERROR,
                  "Element '%s' in structure '%s' has different type than parent", utf8OrUnknown(name),
                  utf8OrUnknown(knownName(structure)));
}

static bool alreadyReported(Structure* structure, StructureElement* parentElement)
{
    Structure* parent = structure->parent;
    return structure->takeOverReported == parentElement && structure->takeOverFrom == parent &&
           parent != nullptr && structure->takeOverEpoch == parent->listEpoch;
}

// One step of lining the structure's element at i up with the parent's element: `placed` tells whether
// an element of the structure now stands for the parent's there (one was there or came in), so the next
// step looks at the one after it; a parent element whose name the structure holds elsewhere is passed over.
static RC alignElement(Structure* structure, StructureElement* parentElement, TarnString* parentName,
                       uint32_t i, bool* placed)
{
    *placed = true;
    StructureElement* element = structure->elements[i];
    TarnString* name = nullptr;
    RC_TRY(listedName(element, &name));
    if (!sameText(name, parentName)) {
        if (!nameTaken(structure, parentName))
            RC_TRY(insertDerived(structure, parentElement, i));
        else
            *placed = false;
        return RC_SUCCESS;
    }
    bool same = false;
    RC_TRY(StructureElementIsSameType(element, parentElement, &same));
    if (same) {
        StructureElement* linked = nullptr;
        RC_TRY(StructureElementQueryParent(element, &linked));
        // Linking again would change nothing but send two notifications.
        if (linked != parentElement)
            RC_TRY(StructureElementSetParent(element, parentElement, true));
        return RC_SUCCESS;
    }
    if (!alreadyReported(structure, parentElement))
        reportOtherKind(structure, name);
    return RC_SUCCESS;
}

static RC takeOver(Structure* structure, Structure* parent, const TarnString* name,
                   STRUCTURE_ELEMENT_TYPE kind, StructureElement** element);

enum { kTakeOverPasses = 4 };

// The take-overs under way on this thread, innermost first. A take-over from a parent whose take-over is
// under way further out could only end at the nesting limit: the parent holds an element whose derived
// structure extends the parent again (an element answering the parent's own structure), and each derived
// structure would take that element over once more.
struct TakeOverFrame {
    explicit TakeOverFrame(Structure* from) : parent(from), outer(innermost) { innermost = this; }
    ~TakeOverFrame() { innermost = outer; }
    TakeOverFrame(const TakeOverFrame&) = delete;
    TakeOverFrame& operator=(const TakeOverFrame&) = delete;

    bool repeats() const
    {
        for (const TakeOverFrame* frame = outer; frame != nullptr; frame = frame->outer)
            if (frame->parent == parent)
                return true;
        return false;
    }

    Structure* parent;
    TakeOverFrame* outer;
    static thread_local TakeOverFrame* innermost;
};

thread_local TakeOverFrame* TakeOverFrame::innermost = nullptr;

RC StructureQueryElementInherited(Structure* structure, const TarnString* name, STRUCTURE_ELEMENT_TYPE kind,
                                  StructureElement** element)
{
    RC_REQUIRE(structure != nullptr);
    if (element != nullptr)
        *element = nullptr;
    if (structure->parent == nullptr)
        return RC_SUCCESS;
    if (structure->takeOverBusy) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Elements of structure are being taken over");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    StructureHold hold(structure);
    RC_TRY(hold.result());
    TakeOverFrame frame(structure->parent);
    if (frame.repeats()) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Structure derives from itself through its elements");
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    MadeElements operation;
    Structure* parent = nullptr;
    RC_TRY(StructureAddInternalReference(&parent, structure->parent, "Parent structure", structure));
    structure->takeOverBusy = true;
    // Lining an element up may change the parent's list in front of the walk (the element stands for a
    // structure that lists the parent, or is listed in it, and re-derives it): the walk runs again over
    // the list as it is now, a few times at most, since links once made change nothing when made again.
    RC rc = RC_SUCCESS;
    for (int pass = 0; pass < kTakeOverPasses; pass++) {
        const uint64_t before = parent->listEpoch;
        // An answer of an earlier pass may have gone with the parent's change since.
        if (element != nullptr)
            *element = nullptr;
        rc = takeOver(structure, parent, name, kind, element);
        if (rc != RC_SUCCESS || parent->listEpoch == before || StructureIsEmptied(parent))
            break;
    }
    structure->takeOverBusy = false;
    RC_RELEASE(StructureReleaseInternalReferenceItem, parent);
    RC_TRY(rc);
    return RC_SUCCESS;
}

static uint32_t placeIn(Structure* structure, StructureElement* element)
{
    uint32_t at = 0;
    while (at < structure->elements.count && structure->elements[at] != element)
        at++;
    return at;
}

// The walk of the take-over, over the parent's elements up to its last one at the start: an observer
// adding to the parent meanwhile does not keep it going. A step may change the parent's list (linking an
// element that stands for the parent re-derives the parent): the walk then goes on after the element it
// was at, wherever that stands now, and stops when that element has gone.
static RC takeOver(Structure* structure, Structure* parent, const TarnString* name,
                   STRUCTURE_ELEMENT_TYPE kind, StructureElement** element)
{
    const uint32_t atEntry = structure->elements.count;
    uint32_t parentCount = parent->elements.count;
    bool appending = atEntry == 0;
    // Leading elements already lined up with the parent's are passed over: each step there would change
    // nothing.
    const uint32_t known = appending ? 0 : rememberedAligned(structure, parent);
    const uint64_t parentEpoch = parent->listEpoch;
    uint32_t i = appending ? 0 : known;
    // The place in the structure's list the parent's element at i lines up with: behind i by the parent's
    // elements passed over.
    uint32_t at = i;
    // The structure's own elements lie below `mine`: each derived element inserted before one moves it up,
    // so that every one of them is lined up with the parent's (the count at entry alone would leave the
    // last ones unmatched, and the parent's elements after them never taken over).
    uint32_t mine = atEntry;
    StructureElement* reported = nullptr;
    RC rc = RC_SUCCESS;
    ElementHandle lastOfParent;
    if (parentCount > i) {
        StructureElement* last = nullptr;
        RC_TRY(StructureElementCreateReference(&last, parent->elements[parentCount - 1]));
        lastOfParent.reset(last);
    }
    ElementHandle parentElement;
    uint64_t seenEpoch = parentEpoch;
    for (; rc == RC_SUCCESS; i++) {
        if (parent->listEpoch != seenEpoch && parentElement != nullptr) {
            seenEpoch = parent->listEpoch;
            const uint32_t was = placeIn(parent, parentElement.get());
            if (was == parent->elements.count)
                break;
            i = was + 1;
            parentCount = std::min(placeIn(parent, lastOfParent.get()) + 1, parent->elements.count);
        }
        if (i >= std::min(parentCount, parent->elements.count))
            break;
        // Past the structure's own elements, all lined up, the parent's further ones are appended. (A
        // nameless last element is no sign of that: each call appended the parent's nameless ones again.)
        if (at >= mine)
            appending = true;
        StructureElement* taken = nullptr;
        rc = StructureElementCreateReference(&taken, parent->elements[i]);
        if (rc != RC_SUCCESS)
            break;
        parentElement.reset(taken);
        // By the name it answers: a structure element without a structure of its own is listed under none,
        // while the element derived from it is listed under the name it answers.
        TarnString* parentName = nullptr;
        rc = StructureElementQueryName(taken, &parentName);
        if (rc != RC_SUCCESS)
            break;
        if (!appending) {
            if (at < mine && at < structure->elements.count) {
                const uint32_t before = structure->elements.count;
                bool placed = true;
                rc = alignElement(structure, taken, parentName, at, &placed);
                if (structure->elements.count > before)
                    mine += structure->elements.count - before;
                if (placed)
                    at++;
            }
            continue;
        }
        if (name != nullptr && sameText(parentName, name)) {
            STRUCTURE_ELEMENT_TYPE parentKind = ELEMENT_NONE;
            rc = StructureElementQueryType(taken, &parentKind);
            if (rc == RC_SUCCESS && parentKind == kind && element != nullptr)
                *element = taken;
            if (rc == RC_SUCCESS && parentKind != kind) {
                reportOtherKind(structure, name);
                reported = taken;
            }
            break;
        }
        if (!nameTaken(structure, parentName))
            rc = insertDerived(structure, taken, structure->elements.count);
    }
    rememberTakeOver(structure, parent, known, rc == RC_SUCCESS && parent->listEpoch == parentEpoch);
    if (reported != nullptr)
        structure->takeOverReported = reported;
    RC_TRY(rc);
    return RC_SUCCESS;
}

// The structure an element stands for or holds as its own, whose parent follows the element's.
static Structure* heldStructure(StructureElement* element)
{
    const ElementKindData* data = StructureElementQueryKindData(element);
    return data->kind == ELEMENT_STRUCTURE ? data->structure.structure : nullptr;
}

// Removes the elements that equal the old parent's element at their place. Decided first, removed after:
// each removal moves the later elements, and merging may already have taken one of them.
static RC removeEqualToParent(Structure* structure, Structure* oldParent, Structure* newParent)
{
    std::vector<std::pair<StructureElement*, uint32_t>> doomed;
    std::vector<ElementHandle> held;
    const uint32_t shorter = std::min(structure->elements.count, oldParent->elements.count);
    try {
        for (uint32_t i = 0; i < shorter; i++) {
            StructureElement* element = structure->elements[i];
            // An element standing for the new parent stays: it may be all that holds it.
            if (StructureElementCompare(element, oldParent->elements[i]) != 0 ||
                (newParent != nullptr && heldStructure(element) == newParent))
                continue;
            StructureElement* handle = nullptr;
            RC_TRY(StructureElementCreateReference(&handle, element));
            held.emplace_back(handle);
            doomed.emplace_back(element, i);
        }
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    const uint32_t before = structure->elements.count;
    for (const auto& entry : doomed) {
        StructureElement* element = entry.first;
        if (StructureElementQueryListedIn(element) != structure)
            continue;
        // Everything removed so far stood before it.
        uint32_t at = entry.second - std::min(entry.second, before - structure->elements.count);
        if (at >= structure->elements.count || structure->elements[at] != element) {
            at = 0;
            while (at < structure->elements.count && structure->elements[at] != element)
                at++;
            if (at == structure->elements.count)
                continue;
        }
        RC_TRY(StructureDeleteElementAtIndex(structure, static_cast<int32_t>(at)));
    }
    return RC_SUCCESS;
}

RC StructureApplyParent(Structure* structure, bool detach)
{
    RC_REQUIRE(structure != nullptr);
    StructureHold hold(structure);
    RC_TRY(hold.result());
    if (structure->parent != nullptr)
        RC_TRY(StructureApplyParentProperties(structure, structure->parent));
    if (!detach)
        return RC_SUCCESS;
    StructureNesting level;
    RC_TRY(level.result());
    for (uint32_t i = 0; i < structure->elements.count; i++) {
        StructureElement* taken = nullptr;
        RC_TRY(StructureElementCreateReference(&taken, structure->elements[i]));
        ElementHandle element(taken);
        RC_TRY(StructureElementApplyParent(taken));
        StructureElement* parentElement = nullptr;
        RC_TRY(StructureElementQueryParent(taken, &parentElement));
        if (parentElement == nullptr)
            continue;
        // A nested structure derived with the element keeps the elements it derived, as its own.
        Structure* nested = heldStructure(taken);
        if (nested != nullptr && nested->parent != nullptr)
            RC_TRY(StructureApplyParent(nested, true));
        RC_TRY(StructureElementSetParent(taken, nullptr, false));
    }
    return RC_SUCCESS;
}

RC StructureApplyParentProperties(Structure* structure, Structure* parent)
{
    RC_REQUIRE(structure != nullptr);
    if (parent == nullptr)
        return RC_SUCCESS;
    if (structure->name == nullptr) {
        TarnString* name = nullptr;
        RC_TRY(StructureQueryName(parent, &name));
        if (name != nullptr)
            RC_TRY(StructureSetName(structure, name));
    }
    if (!structure->length.isSet) {
        int64_t value = 0;
        TarnString* text = nullptr;
        LENGTH_UNIT unit = LENGTH_BYTE;
        RC_TRY(StructureQueryLength(parent, &value, &text, nullptr, &unit));
        RC_TRY(StructureSetLength(structure, value, text, unit));
    }
    if (!structure->alignmentIsSet) {
        uint64_t alignment = 0;
        RC_TRY(StructureQueryAlignment(parent, &alignment));
        RC_TRY(StructureSetAlignment(structure, alignment));
    }
    if (!structure->lengthOffsetIsSet) {
        uint32_t offset = 0;
        RC_TRY(StructureQueryLengthOffset(parent, &offset));
        RC_TRY(StructureSetLengthOffset(structure, offset));
    }
    int64_t count = 0;
    TarnString* text = nullptr;
    if (!structure->repeatMin.isSet) {
        RC_TRY(StructureQueryRepeatMin(parent, &count, &text, nullptr));
        RC_TRY(StructureSetRepeatMin(structure, count, text));
    }
    if (!structure->repeatMax.isSet) {
        RC_TRY(StructureQueryRepeatMax(parent, &count, &text, nullptr));
        RC_TRY(StructureSetRepeatMax(structure, count, text));
    }
    if (!structure->orderIsSet) {
        ORDER_TYPE order = ORDER_FIXED;
        RC_TRY(StructureQueryOrder(parent, &order));
        RC_TRY(StructureSetOrder(structure, order));
    }
    bool inherited = false;
    RC_TRY(StructureQueryDefaultEncodingInherited(structure, &inherited));
    if (inherited) {
        StringEncoding encoding = nullptr;
        RC_TRY(StructureQueryDefaultEncoding(parent, &encoding));
        RC_TRY(StructureSetDefaultEncoding(structure, encoding));
    }
    RC_TRY(StructureQueryDefaultEndiannessInherited(structure, &inherited));
    if (inherited) {
        ENDIAN_TYPE endianness = ENDIAN_BIG;
        RC_TRY(StructureQueryDefaultEndianness(parent, &endianness));
        RC_TRY(StructureSetDefaultEndianness(structure, endianness));
    }
    RC_TRY(StructureQueryDefaultSignedInherited(structure, &inherited));
    if (inherited) {
        SIGNED_TYPE signedType = SIGNED_TYPE_NO;
        RC_TRY(StructureQueryDefaultSigned(parent, &signedType));
        RC_TRY(StructureSetDefaultSigned(structure, signedType));
    }
    const RGBCOLOR* color = nullptr;
    if (!structure->strokeIsSet) {
        RC_TRY(StructureQueryStrokeColor(parent, &color));
        if (color != nullptr) {
            const RGBCOLOR stroke = *color;
            RC_TRY(StructureSetStrokeColor(structure, &stroke));
        }
    }
    if (!structure->fillIsSet) {
        RC_TRY(StructureQueryFillColor(parent, &color));
        if (color != nullptr) {
            const RGBCOLOR fill = *color;
            RC_TRY(StructureSetFillColor(structure, &fill));
        }
    }
    return RC_SUCCESS;
}

// ---- Copy and comparison ----

using StructureHandle = ScopedRef<Structure, StructureDestroyArrayItem>;

// The copy's properties, each through its setter so that the copy holds it as its own.
static RC copyProperties(Structure* copy, Structure* source)
{
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(source, &name));
    if (name != nullptr)
        RC_TRY(StructureSetName(copy, name));
    TarnString* expression = nullptr;
    RC_TRY(StructureQueryValueExpression(source, &expression));
    if (expression != nullptr)
        RC_TRY(StructureSetValueExpression(copy, expression));
    if (source->description != nullptr)
        RC_TRY(StructureSetDescription(copy, source->description));
    // Values the source takes from its parent become the copy's own; what nobody sets stays unset.
    if (Structure* own = findInParents(source, [](Structure* s) { return s->length.isSet; }))
        RC_TRY(StructureSetLength(copy, own->length.value, own->length.expressionText, own->length.unit));
    uint64_t alignment = 0;
    RC_TRY(StructureQueryAlignment(source, &alignment));
    RC_TRY(StructureSetAlignment(copy, alignment));
    uint32_t offset = 0;
    RC_TRY(StructureQueryLengthOffset(source, &offset));
    RC_TRY(StructureSetLengthOffset(copy, offset));
    if (Structure* own = findInParents(source, [](Structure* s) { return s->repeatMin.isSet; }))
        RC_TRY(StructureSetRepeatMin(copy, own->repeatMin.value, own->repeatMin.text));
    if (Structure* own = findInParents(source, [](Structure* s) { return s->repeatMax.isSet; }))
        RC_TRY(StructureSetRepeatMax(copy, own->repeatMax.value, own->repeatMax.text));
    ORDER_TYPE order = ORDER_FIXED;
    RC_TRY(StructureQueryOrder(source, &order));
    RC_TRY(StructureSetOrder(copy, order));
    RC_TRY(StructureSetBuildingBlock(copy, source->buildingBlock));
    RC_TRY(StructureSetParent(copy, source->parent, false));
    bool inherited = false;
    RC_TRY(StructureQueryDefaultEncodingInherited(source, &inherited));
    if (!inherited) {
        StringEncoding encoding = nullptr;
        RC_TRY(StructureQueryDefaultEncoding(source, &encoding));
        RC_TRY(StructureSetDefaultEncoding(copy, encoding));
    }
    RC_TRY(StructureQueryDefaultEndiannessInherited(source, &inherited));
    if (!inherited) {
        ENDIAN_TYPE endianness = ENDIAN_BIG;
        RC_TRY(StructureQueryDefaultEndianness(source, &endianness));
        RC_TRY(StructureSetDefaultEndianness(copy, endianness));
    }
    RC_TRY(StructureQueryDefaultSignedInherited(source, &inherited));
    if (!inherited) {
        SIGNED_TYPE signedType = SIGNED_TYPE_NO;
        RC_TRY(StructureQueryDefaultSigned(source, &signedType));
        RC_TRY(StructureSetDefaultSigned(copy, signedType));
    }
    const RGBCOLOR* color = nullptr;
    RC_TRY(StructureQueryStrokeColorInherited(source, &inherited));
    RC_TRY(StructureQueryStrokeColor(source, &color));
    if (!inherited && color != nullptr) {
        const RGBCOLOR stroke = *color;
        RC_TRY(StructureSetStrokeColor(copy, &stroke));
    }
    RC_TRY(StructureQueryFillColorInherited(source, &inherited));
    RC_TRY(StructureQueryFillColor(source, &color));
    if (!inherited && color != nullptr) {
        const RGBCOLOR fill = *color;
        RC_TRY(StructureSetFillColor(copy, &fill));
    }
    RC_TRY(StructureSetFloating(copy, source->floating));
    for (uint32_t i = 0; i < source->floatingStructures.count; i++)
        if (StructureAddFloatingStructure(copy, source->floatingStructures[i]) != RC_SUCCESS)
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error copying floating structure");
    return RC_SUCCESS;
}

// Copies of the source's elements, appended in order. A copied element of a derived one derives from the
// same parent element, so that the copy answers as the source does.
static RC copyElements(Structure* copy, Structure* source)
{
    for (uint32_t i = 0; i < source->elements.count; i++) {
        StructureElement* original = source->elements[i];
        StructureElement* made = nullptr;
        RC_TRY(StructureElementCopy(&made, original));
        ElementHandle held(made);
        StructureElement* parentElement = nullptr;
        RC_TRY(StructureElementQueryParent(original, &parentElement));
        if (parentElement != nullptr)
            RC_TRY(StructureElementSetParent(made, parentElement, false));
        RC_TRY(StructureAppendElement(copy, made, nullptr));
    }
    return RC_SUCCESS;
}

RC StructureCopy(Structure** copy, Structure* source, const char* label)
{
    RC_REQUIRE(copy != nullptr && source != nullptr);
    StructureNesting level;
    RC_TRY(level.result());
    MadeElements operation;
    RC_TRY(MadeElements::charge());
    StructureHold hold(source);
    RC_TRY(hold.result());
    Structure* created = nullptr;
    RC_TRY(StructureCreate(&created, source->grammar, label));
    StructureHandle made(created);
    RC_TRY(copyProperties(created, source));
    const RC rc = copyElements(created, source);
    *copy = made.release();
    RC_TRY(rc);
    return RC_SUCCESS;
}

static int compareRepeatTexts(const REPEAT_BOUND& a, const REPEAT_BOUND& b)
{
    return a.isSet ? StringCompare(a.text, b.text) : 0;
}

int StructureCompare(Structure* a, Structure* b)
{
    if (a == nullptr || b == nullptr || a == b)
        return 0;
    StructureNesting level;
    if (level.result() != RC_SUCCESS)
        return 1;
    ComparedStructures comparison;
    if (ComparedStructures::charge() != RC_SUCCESS)
        return 1;
    if (a->description != nullptr) {
        if (b->description == nullptr)
            return 1;
        if (const int c = StringCompare(a->description, b->description))
            return c;
    }
    TarnString* nameA = knownName(a);
    TarnString* nameB = knownName(b);
    if (nameA != nullptr && nameB != nullptr)
        if (const int c = StringCompare(nameA, nameB))
            return c;
    if (a->orderIsSet && a->order != b->order)
        return a->order < b->order ? -1 : 1;
    if (a->length.isSet)
        if (const int c = LengthDataCompare(&a->length, &b->length))
            return c;
    if (const int c = compareRepeatTexts(a->repeatMin, b->repeatMin))
        return c;
    if (const int c = compareRepeatTexts(a->repeatMax, b->repeatMax))
        return c;
    if (a->valueExpressionIsSet)
        if (const int c = StringCompare(a->valueExpression, b->valueExpression))
            return c;
    if (a->repeatCountElement != nullptr && b->repeatCountElement != nullptr) {
        uint32_t idA = 0, idB = 0;
        StructureElementQueryId(a->repeatCountElement, &idA);
        StructureElementQueryId(b->repeatCountElement, &idB);
        if (idA != idB)
            return idA < idB ? -1 : 1;
        if (const int c = StructureElementCompare(a->repeatCountElement, b->repeatCountElement))
            return c;
    }
    for (uint32_t i = 0; i < a->elements.count; i++) {
        StructureElement* element = a->elements[i];
        TarnString* name = nullptr;
        listedName(element, &name);
        StructureElement* other = nullptr;
        bool found = false;
        // Copies and derived structures mostly hold the element of that name at the same place; a nameless
        // element can only be paired by its place.
        TarnString* otherName = nullptr;
        if (i < b->elements.count && listedName(b->elements[i], &otherName) == RC_SUCCESS &&
            sameText(name, otherName)) {
            other = b->elements[i];
            found = true;
        } else if (name != nullptr && StructureQueryElementByName(b, name, &other, &found) != RC_SUCCESS) {
            return 0;
        }
        if (!found)
            return 1;
        if (const int c = StructureElementCompare(element, other))
            return c;
    }
    return 0;
}

// ---- Change notification ----

RC StructureMapChangeEvent(uint32_t change, uint32_t* kind, uint32_t* scope)
{
    RC_REQUIRE(kind != nullptr && scope != nullptr);
    uint32_t mappedKind = GRAMMAR_CHANGE_PROPERTY;
    uint32_t mappedScope = GRAMMAR_SCOPE_MAPPING;
    switch (change) {
    case STRUCTURE_CHANGE_COMMENT:
        mappedKind = GRAMMAR_CHANGE_STRUCTURE_COMMENT;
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
    StructureElementCountGrammarChange();
    if (StructureIsEmptied(structure))
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (structure->grammar != nullptr) {
        bool enabled = false;
        RC_TRY(GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled));
        if (enabled) {
            uint32_t kind = 0, scope = 0;
            RC_TRY(StructureMapChangeEvent(change, &kind, &scope));
            RC_TRY(GrammarNotifyWillChange(structure->grammar, kind, scope));
        }
    }
    if (structure->callback != nullptr)
        RC_TRY(structure->callback(structure, true, change));
    return RC_SUCCESS;
}

RC StructureNotifyChanged(Structure* structure, STRUCTURE_CHANGE change)
{
    RC_REQUIRE(structure != nullptr);
    StructureElementCountGrammarChange();
    if (structure->grammar != nullptr && structure->callback != nullptr) {
        bool enabled = false;
        RC_TRY(GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled));
        if (enabled)
            RC_TRY(structure->callback(structure, false, change));
    }
    uint32_t kind = 0, scope = 0;
    RC_TRY(StructureMapChangeEvent(change, &kind, &scope));
    if (structure->grammar != nullptr)
        RC_TRY(GrammarNotifyChanged(structure->grammar, kind, scope));
    return RC_SUCCESS;
}
