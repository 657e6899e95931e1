/*
 * Keeps one grammar: a root structure whose elements are the grammar's structures, an optional
 * start structure, descriptive texts, script lists by type and the observers of changes. The
 * setters and node calls announce a change before and after making it; both announcements end in
 * one function that calls the observers or, while callbacks are disabled, collects what happened.
 * Two counts govern the lifetime: when the handles run out the members are released, but the
 * record's memory stays until the structure count is zero as well. Ids come from the manager if
 * there is one, otherwise from the grammar's own counter. The queries lend pointers without adding
 * a reference.
 */
#include "c/holders.h"
#include "c/twgrammar.h"

#include "c/array.h"
#include "c/element.h"
#include "c/elementbinary.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/record.h"
#include "c/scripts.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <atomic>

ENGINE_SOURCE("c/twgrammar");

namespace {
struct ChangeCallback {
    // Callback and context together identify an observer when it is removed.
    FNGRAMMARCHANGE callback;
    void* context;
    // Rises with every pair added, so the array is ordered by it: a walk goes on after the last pair it
    // called, whatever the callbacks added or removed meanwhile.
    uint64_t serial;
};
} // namespace

// The script types that have a list, in the order the lists are walked.
static const SCRIPT_TYPE kListedScriptTypes[] = {SCRIPT_TYPE_GENERIC,   SCRIPT_TYPE_FILE,
                                                 SCRIPT_TYPE_GRAMMAR,   SCRIPT_TYPE_PROCESS_RESULTS,
                                                 SCRIPT_TYPE_DATA_TYPE, SCRIPT_TYPE_SELECTION};
// The lists are indexed directly by the type's number, so hasScriptList must approve a type before
// it is used as an index.
enum { SCRIPT_LIST_SLOTS = 8 }; // by type; 0 and 5 stay empty

// Built in place in zeroed memory from MemAllocZero, so it must end through freeRecord and not
// through delete.
struct _Grammar {
    // "GRAM" while the record is in use, changed to "FRED" just before its memory goes.
    uint32_t tag;
    // References of the grammar's users. At zero the members are released, though the record
    // itself may stay.
    std::atomic<uint32_t> handles;
    // Held by the structures made in the grammar, and by a running GrammarFree, so that whichever lets go
    // last frees the record.
    std::atomic<uint32_t> structures;
    // True while grammarFree runs; a GrammarDestroy arriving in that time returns at once.
    bool releasing;
    // Null for a grammar without a manager, and also while the root is being made. Held through an
    // internal reference.
    GrammarManager* manager;
    bool singleThreaded;
    // The last id drawn from this counter; zero means none yet.
    std::atomic<uint32_t> idCounter;
    Structure* root;
    // May be null. The grammar holds its own reference, apart from any the root has.
    Structure* start;
    Log* log;
    LogSrc* logSrc;
    StringFactory* factory;
    // Number of disables not yet matched by an enable; observers are called only at zero.
    int32_t disableCounter;
    // While disabled, the kind of the last change is kept here, and the scopes of the changes are
    // joined in pendingScope.
    uint32_t pendingKind;
    uint32_t pendingScope;
    // Bits set here are taken out of the scope that observers see.
    uint32_t scopeMask;
    GrowArray<ChangeCallback> callbacks;
    // Serial of the newest pair. It does not go down when a pair is removed, so no serial is used
    // twice.
    uint64_t lastSerial;
    TarnString* name;
    TarnString* fileExtension;
    TarnString* uti;
    TarnString* author;
    TarnString* email;
    TarnString* description;
    TarnString* fileName;
    bool complete;
    // A slot stays null until the first script of its type is added.
    ScriptList* scripts[SCRIPT_LIST_SLOTS];
};


static const RGBCOLOR kBlack = {0.0f, 0.0f, 0.0f};
static const RGBCOLOR kWhite = {1.0f, 1.0f, 1.0f};

static void freeRecord(Grammar* grammar)
{
    grammar->tag = RecordTag("FRED");
    // The object was made with placement new, so the destructor is called by hand before the
    // memory is freed.
    grammar->~_Grammar();
    MemFree(grammar);
}

// Gives back one structure count; the last one, with no handle left, frees the record.
static void releaseStructureCount(Grammar* grammar)
{
    // With handles left the count may drop to zero and rise again: the record is not freed then,
    // because grammarFree later adds a count of its own and ends the record by giving that back.
    if (grammar->structures.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        grammar->handles.load(std::memory_order_acquire) == 0)
        freeRecord(grammar);
}

static RC scriptChanged(void* context, Script* script);

// Lets go of the script lists. Scripts may outlive them (an element shares its script with the list): those
// that would still tell this grammar of their changes are told to tell nobody.
static RC releaseScripts(Grammar* grammar)
{
    FirstFailure failures;
    for (ScriptList*& list : grammar->scripts) {
        if (list == nullptr)
            continue;
        int32_t count = 0;
        // If the query fails the count stays 0, and the list is released without visiting its
        // scripts.
        ScriptListQueryScriptCount(list, &count);
        for (int32_t i = 0; i < count; i++) {
            Script* script = nullptr;
            void* context = nullptr;
            // The context is compared because a script may have been given to another grammar
            // since; that grammar's callback must stay in place.
            if (ScriptListQueryScriptByIndex(list, i, &script) == RC_SUCCESS &&
                ScriptQueryChangeContext(script, scriptChanged, &context) == RC_SUCCESS && context == grammar)
                failures.keep(ScriptSetChangeCallback(script, nullptr, nullptr));
        }
        failures.keep(ScriptListDestroy(list));
        list = nullptr;
    }
    return failures.result();
}

// Releases the members; the record stays until no structure holds it.
static RC grammarFree(Grammar* grammar)
{
    // Keeps the record while its structures go. With no handle left and two structures holding it,
    // the count goes from 2 to 3, falls to 1 as they are destroyed, and reaches 0 at the end of
    // this function. Without this count the second structure would free the record in mid-release.
    grammar->structures.fetch_add(1, std::memory_order_relaxed);
    // Anything destroyed below may call GrammarDestroy on this grammar; the flag keeps that from
    // lowering a handle count already at zero.
    grammar->releasing = true;
    // Changes announced during the release now go to the observers at once and are not collected
    // for an enable that will not come.
    grammar->disableCounter = 0;
    // Remembers a failure but lets the remaining steps run, so one member that fails to go does
    // not keep the others.
    FirstFailure failures;
    if (grammar->start != nullptr) {
        Structure* start = grammar->start;
        // The member is cleared before the structure is destroyed, so code called from there finds
        // no start instead of one that is going away.
        grammar->start = nullptr;
        failures.keep(StructureDestroy(start, grammar));
    }
    if (grammar->root != nullptr) {
        Structure* root = grammar->root;
        grammar->root = nullptr;
        failures.keep(StructureDestroy(root, grammar));
    }
    if (grammar->factory != nullptr)
        failures.keep(StringFactoryDestroy(grammar->factory));
    grammar->factory = nullptr;
    if (grammar->logSrc != nullptr)
        failures.keep(LogSrcDestroy(grammar->logSrc));
    grammar->logSrc = nullptr;
    if (grammar->log != nullptr)
        failures.keep(LogDestroy(grammar->log));
    grammar->log = nullptr;
    for (TarnString** text : {&grammar->name, &grammar->fileExtension, &grammar->uti, &grammar->author,
                              &grammar->email, &grammar->description, &grammar->fileName})
        StringReplaceHeld(text, nullptr);
    failures.keep(releaseScripts(grammar));
    // Comes after the structures and scripts, so observers are still registered while those are
    // released.
    grammar->callbacks.release();
    // Last: the manager's record may go with this use.
    if (grammar->manager != nullptr) {
        GrammarManager* manager = grammar->manager;
        grammar->manager = nullptr;
        failures.keep(GrammarManagerDestroyInternalReference(manager));
    }
    grammar->releasing = false;
    // May free the record, so the grammar must not be touched after this line; the return uses
    // just the local result.
    releaseStructureCount(grammar);
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

static RC makeRoot(Grammar* grammar)
{
    Structure* root = nullptr;
    RC_TRY(StructureCreate(&root, grammar, "Root structure of Grammar"));
    // Stored at once, so that a failure in a later step leaves the root for grammarFree to
    // release.
    grammar->root = root;
    RC_TRY(StructureSetRoot(root));
    TarnString* name = nullptr;
    RC_TRY(StringCreateFromCodepageString(&name, grammar->factory, StringEncodingDefault, "Root node"));
    StringHolder nameHolder(name);
    RC_TRY(StructureSetName(root, name));
    RC_TRY(StructureSetStrokeColor(root, &kBlack));
    RC_TRY(StructureSetFillColor(root, &kWhite));

    TarnString* fillerName = nullptr;
    RC_TRY(StringCreateFromCodepageString(&fillerName, grammar->factory, StringEncodingDefault, "Alignment"));
    // The holders give up the local references on success and on failure alike.
    StringHolder fillerNameHolder(fillerName);
    StructureElement* filler = nullptr;
    RC_TRY(StructureElementCreate(&filler, ELEMENT_BINARY, fillerName, true));
    ElementHolder fillerHolder(filler);
    RC_TRY(StructureSetAlignmentElement(root, filler));
    return RC_SUCCESS;
}

// What a new grammar holds: its string factory, its root, its log source and its place in the manager.
static RC initGrammar(Grammar* created, GrammarManager* manager, bool singleThreaded)
{
    // The factory comes first because makeRoot creates its strings with it. A single-threaded
    // grammar adds the flag that gives up thread safety in the factory.
    RC_TRY(StringFactoryCreate(&created->factory, nullptr,
                               STRING_FACTORY_POOL | (singleThreaded ? STRING_FACTORY_NOT_THREAD_SAFE : 0)));
    RC_TRY(makeRoot(created));
    RC_TRY(LogSrcCreate(&created->logSrc));
    // After the root, which draws id 1 from the grammar's own counter; registering raises the manager's
    // counter past it.
    if (manager != nullptr) {
        RC_TRY(GrammarManagerCreateInternalReference(&created->manager, manager));
        RC_TRY(GrammarManagerRegisterGrammar(manager, nullptr, created));
    }
    return RC_SUCCESS;
}

// The caller receives a grammar with one handle. The label and the owner are accepted but not
// used.
RC GrammarCreate(Grammar** grammar, GrammarManager* manager, bool singleThreaded, const char* label,
                 const void* owner)
{
    (void)label;
    (void)owner;
    RC_REQUIRE(grammar != nullptr);
    void* memory = MemAllocZero(sizeof(Grammar));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    Grammar* created = new (memory) Grammar();
    created->tag = RecordTag("GRAM");
    created->handles.store(1, std::memory_order_relaxed);
    created->singleThreaded = singleThreaded;
    const RC rc = initGrammar(created, manager, singleThreaded);
    if (rc != RC_SUCCESS) {
        // With the handle taken back, the last step of grammarFree finds both counts at zero and
        // frees the record; with it left at 1 the record would leak.
        created->handles.store(0, std::memory_order_relaxed);
        // Its result is ignored so that the caller gets the code of the step that failed.
        grammarFree(created);
        return RC_FAIL(rc);
    }
    *grammar = created;
    return RC_SUCCESS;
}

// A handle keeps the members alive, unlike an internal reference, which keeps just the record.
RC GrammarCreateReference(Grammar** out, Grammar* grammar, const char* label, const void* owner)
{
    (void)label;
    (void)owner;
    RC_REQUIRE(out != nullptr && grammar != nullptr);
    // Relaxed order is enough, because the caller already holds a reference and nothing is
    // published by the increment.
    grammar->handles.fetch_add(1, std::memory_order_relaxed);
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarDestroy(Grammar* grammar, const void* owner)
{
    (void)owner;
    RC_REQUIRE(grammar != nullptr);
    if (grammar->releasing)
        return RC_SUCCESS;
    // fetch_sub answers the count before the subtraction: 2 means another handle remains, while 1
    // means this was the last and the members go.
    if (grammar->handles.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return RC_SUCCESS;
    RC_TRY(grammarFree(grammar));
    return RC_SUCCESS;
}

// For holders that need the record's memory but must not keep the grammar in use. Once the handles
// are gone they may find the members null.
RC GrammarCreateInternalReference(Grammar** out, Grammar* grammar)
{
    RC_REQUIRE(out != nullptr && grammar != nullptr);
    grammar->structures.fetch_add(1, std::memory_order_relaxed);
    *out = grammar;
    return RC_SUCCESS;
}

RC GrammarDestroyInternalReference(Grammar* grammar)
{
    RC_REQUIRE(grammar != nullptr);
    releaseStructureCount(grammar);
    return RC_SUCCESS;
}

// Without a manager the first id is 1, since fetch_add answers the old value 0 and one is added.
// Zero thus remains free to mean "no id", as GrammarAddScript reads it.
RC GrammarCreateNodeId(Grammar* grammar, uint32_t* id)
{
    RC_REQUIRE(grammar != nullptr && id != nullptr);
    if (grammar->manager != nullptr) {
        RC_TRY(GrammarManagerCreateUniqueId(grammar->manager, id));
        return RC_SUCCESS;
    }
    *id = grammar->idCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    return RC_SUCCESS;
}

// Moves the counter up and never down: at 5, an id of 9 makes it 9, while an id of 3 changes
// nothing.
RC GrammarRaiseIdCounter(Grammar* grammar, uint32_t id)
{
    RC_REQUIRE(grammar != nullptr);
    if (grammar->manager != nullptr) {
        RC_TRY(GrammarManagerRaiseIdCounter(grammar->manager, id));
        return RC_SUCCESS;
    }
    uint32_t current = grammar->idCounter.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, so the loop also ends when another thread has meanwhile
    // raised the counter far enough.
    while (current < id && !grammar->idCounter.compare_exchange_weak(current, id, std::memory_order_relaxed))
        ;
    return RC_SUCCESS;
}

// Answers the last id given out, not the next one. The own counter is compared with the manager's
// because the root drew its id before the manager was attached.
RC GrammarQueryIdCounter(Grammar* grammar, uint32_t* id)
{
    RC_REQUIRE(grammar != nullptr && id != nullptr);
    uint32_t last = grammar->idCounter.load(std::memory_order_relaxed);
    if (grammar->manager != nullptr) {
        uint32_t shared = 0;
        RC_TRY(GrammarManagerQueryIdCounter(grammar->manager, &shared));
        if (shared > last)
            last = shared;
    }
    *id = last;
    return RC_SUCCESS;
}

RC GrammarQueryRootNode(Grammar* grammar, Structure** root)
{
    RC_REQUIRE(grammar != nullptr && root != nullptr);
    *root = grammar->root;
    return RC_SUCCESS;
}

RC GrammarQueryStartNode(Grammar* grammar, Structure** start)
{
    RC_REQUIRE(grammar != nullptr && start != nullptr);
    *start = grammar->start;
    return RC_SUCCESS;
}

// Adapts StructureDestroy, which also wants an owner, to the one-argument form ScopedRef calls.
static RC releaseHeld(Structure* structure)
{
    return StructureDestroy(structure, nullptr);
}

// The announcements are nested: the grammar's "will change" comes first, then the old start is
// told before and after, then the new one, and the grammar's "changed" comes last. Setting the
// present start again announces nothing; null leaves the grammar without a start.
RC GrammarSetStartNode(Grammar* grammar, Structure* start)
{
    RC_REQUIRE(grammar != nullptr);
    if (grammar->start == start)
        return RC_SUCCESS;
    // The new start may live only by the old one: it is held before the old one goes.
    Structure* held = nullptr;
    if (start != nullptr)
        RC_TRY(StructureCreateReference(&held, start, "Start Structure of grammar", grammar));
    // Gives the new reference back if an announcement fails before the grammar has taken it over.
    ScopedRef<Structure, releaseHeld> keep(held);
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_START_STRUCTURE, GRAMMAR_SCOPE_MAPPING));
    if (grammar->start != nullptr) {
        Structure* old = grammar->start;
        RC_TRY(StructureNotifyWillChange(old, STRUCTURE_CHANGE_START_STRUCTURE));
        // Cleared before the old structure's "changed" goes out, so its observers already see that
        // it is no longer the start.
        grammar->start = nullptr;
        const RC rc = StructureNotifyChanged(old, STRUCTURE_CHANGE_START_STRUCTURE);
        // The old reference is given back before the announcement's result is looked at; otherwise
        // a failing observer would leak it.
        if (StructureDestroy(old, grammar) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "start structure", "StructureDestroy");
        RC_TRY(rc);
    }
    if (start != nullptr) {
        RC_TRY(StructureNotifyWillChange(start, STRUCTURE_CHANGE_START_STRUCTURE));
        grammar->start = keep.release();
        RC_TRY(StructureNotifyChanged(start, STRUCTURE_CHANGE_START_STRUCTURE));
    }
    RC_TRY(GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_START_STRUCTURE, GRAMMAR_SCOPE_MAPPING));
    return RC_SUCCESS;
}

RC GrammarQueryGrammarManager(Grammar* grammar, GrammarManager** manager)
{
    RC_REQUIRE(grammar != nullptr && manager != nullptr);
    *manager = grammar->manager;
    return RC_SUCCESS;
}

// Becomes true when the last handle goes, which those still holding an internal reference can use
// to tell that the members are gone or going.
RC GrammarQueryReleased(Grammar* grammar, bool* released)
{
    RC_REQUIRE(grammar != nullptr && released != nullptr);
    *released = grammar->handles.load(std::memory_order_acquire) == 0;
    return RC_SUCCESS;
}

RC GrammarQueryStringFactory(Grammar* grammar, StringFactory** factory)
{
    RC_REQUIRE(grammar != nullptr && factory != nullptr);
    *factory = grammar->factory;
    return RC_SUCCESS;
}

RC GrammarQueryLogSrc(Grammar* grammar, LogSrc** source)
{
    RC_REQUIRE(grammar != nullptr && source != nullptr);
    *source = grammar->logSrc;
    return RC_SUCCESS;
}

// The new log is retained and the source attached before the old log is touched, so a failure in
// either leaves the old one in place. A null log just clears the member.
RC GrammarSetLog(Grammar* grammar, Log* log)
{
    RC_REQUIRE(grammar != nullptr);
    ScopedRef<Log, LogDestroy> held;
    if (log != nullptr) {
        Log* kept = nullptr;
        RC_TRY(LogRetain(&kept, log));
        held.reset(kept);
        RC_TRY(LogAttachSrc(log, grammar->logSrc));
    }
    Log* old = grammar->log;
    grammar->log = held.release();
    RC_RELEASE(LogDestroy, old);
    return RC_SUCCESS;
}

RC GrammarAddChangeCallback(Grammar* grammar, FNGRAMMARCHANGE callback, void* context)
{
    RC_REQUIRE(grammar != nullptr && callback != nullptr);
    // The serial is counted up only after the append, so a failed one uses up no number. The same
    // pair may be added twice; it is then called twice and must be removed twice.
    RC_TRY(grammar->callbacks.append({callback, context, grammar->lastSerial + 1}));
    grammar->lastSerial++;
    return RC_SUCCESS;
}

// Takes out the first matching pair, and answers success when there is none. The removal must keep
// the order of the rest, because fire searches the array by serial.
RC GrammarRemoveChangeCallback(Grammar* grammar, FNGRAMMARCHANGE callback, void* context)
{
    RC_REQUIRE(grammar != nullptr);
    GrowArray<ChangeCallback>& callbacks = grammar->callbacks;
    for (uint32_t i = 0; i < callbacks.count; i++) {
        if (callbacks[i].callback == callback && callbacks[i].context == context) {
            callbacks.removeAt(i);
            break;
        }
    }
    return RC_SUCCESS;
}

// Disables nest: two of them need two enables before observers are called again.
RC GrammarDisableChangeCallback(Grammar* grammar)
{
    RC_REQUIRE(grammar != nullptr);
    grammar->disableCounter++;
    grammar->pendingKind = 0;
    grammar->pendingScope = 0;
    return RC_SUCCESS;
}

static RC fire(Grammar* grammar, bool before, uint32_t change, uint32_t scope)
{
    // Masked bits are removed here for both announcements: scope 6 under mask 2 is reported as 4.
    // The kind of change is passed on even if no scope remains.
    const GRAMMAR_CHANGE_DATA data = {static_cast<uint8_t>(before ? 1 : 0), change,
                                      scope & ~grammar->scopeMask, 0};
    if (grammar->disableCounter > 0) {
        // Just the after-announcement is noted, so a change counts once and one that did not
        // happen does not count. Kind A with scope 1 followed by kind B with scope 4 leaves kind B
        // with scope 5.
        if (!before) {
            grammar->pendingKind = change;
            grammar->pendingScope |= data.scope;
        }
        return RC_SUCCESS;
    }
    if (grammar->callbacks.count == 0)
        return RC_SUCCESS;
    // A callback may add or remove callbacks, or let go of the grammar: each pair present now is called at
    // most once, one removed meanwhile not at all, one added not yet; the record stays while the walk runs.
    Grammar* held = nullptr;
    RC_TRY(GrammarCreateInternalReference(&held, grammar));
    // Pairs added from inside a callback get higher serials than this, and so wait for the next
    // announcement.
    const uint64_t lastAtStart = grammar->lastSerial;
    // Serials start at 1, so 0 lies before the first pair.
    uint64_t called = 0;
    RC rc = RC_SUCCESS;
    while (rc == RC_SUCCESS) {
        // Read afresh in each round. If a callback let go of the last handle, grammarFree has
        // emptied the array and the search below ends the walk.
        const GrowArray<ChangeCallback>& callbacks = grammar->callbacks;
        // The first pair after the last one called: the array is ordered by serial.
        uint32_t low = 0;
        uint32_t high = callbacks.count;
        // Finds the first serial above `called`. With serials 2, 5, 9 and called 5, the middle is
        // index 1, so low becomes 2; then 9 is above 5, high becomes 2 and the search ends at the
        // pair with serial 9.
        while (low < high) {
            const uint32_t middle = low + (high - low) / 2;
            if (callbacks.data[middle].serial <= called)
                low = middle + 1;
            else
                high = middle;
        }
        if (low == callbacks.count || callbacks.data[low].serial > lastAtStart)
            break;
        // Copied, because the callback may remove this very pair or make the array move.
        const ChangeCallback entry = callbacks.data[low];
        called = entry.serial;
        // A failure ends the walk, so later observers are not called, and the code goes back to
        // whoever announced. From a before-announcement this lets an observer stop the change.
        rc = entry.callback(grammar, &data, entry.context);
    }
    // May free the record if a callback let go of the last handle, so from here on only the local
    // result is used.
    releaseStructureCount(held);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC GrammarEnableChangeCallback(Grammar* grammar, bool fireChange)
{
    RC_REQUIRE(grammar != nullptr);
    // One enable too many is traced and otherwise ignored; the counter never goes below zero.
    if (grammar->disableCounter < 1) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Change callback more often enabled than disabled");
        return RC_SUCCESS;
    }
    if (--grammar->disableCounter > 0)
        return RC_SUCCESS;
    // The collected changes go out as one pair of announcements. Both come after the fact, so here
    // even the "before" one finds the grammar already changed.
    if (fireChange && grammar->pendingKind != 0) {
        RC_TRY(fire(grammar, true, grammar->pendingKind, grammar->pendingScope));
        RC_TRY(fire(grammar, false, grammar->pendingKind, grammar->pendingScope));
    }
    grammar->pendingKind = 0;
    grammar->pendingScope = 0;
    return RC_SUCCESS;
}

RC GrammarQueryChangeCallbackEnabled(Grammar* grammar, bool* enabled)
{
    RC_REQUIRE(grammar != nullptr && enabled != nullptr);
    *enabled = grammar->disableCounter == 0;
    return RC_SUCCESS;
}

RC GrammarSetChangeScopeMask(Grammar* grammar, uint32_t mask)
{
    RC_REQUIRE(grammar != nullptr);
    // Affects announcements from now on; scopes already collected while disabled are masked once
    // more when they are sent.
    grammar->scopeMask = mask;
    return RC_SUCCESS;
}

RC GrammarQueryChangeScopeMask(Grammar* grammar, uint32_t* mask)
{
    RC_REQUIRE(grammar != nullptr && mask != nullptr);
    *mask = grammar->scopeMask;
    return RC_SUCCESS;
}

// Callers must give up the change when this fails, since an observer may have refused it.
RC GrammarNotifyWillChange(Grammar* grammar, uint32_t change, uint32_t scope)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(fire(grammar, true, change, scope));
    return RC_SUCCESS;
}

RC GrammarNotifyChanged(Grammar* grammar, uint32_t change, uint32_t scope)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(fire(grammar, false, change, scope));
    return RC_SUCCESS;
}

// ---- The grammar's structures ----

// A change of the grammar's structures between its two announcements; the after-one is sent whatever the
// change did, so that observers see every change they were told of end.
template <typename Change> static RC changeNodes(Grammar* grammar, Change change)
{
    // If this announcement fails the change is not run at all.
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING));
    const RC rc = change();
    const RC after = GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING);
    // The failure of the change itself is reported before one of an observer.
    RC_TRY(rc);
    RC_TRY(after);
    return RC_SUCCESS;
}

// A failed query counts as no nodes, so index checks built on it then refuse deletion and allow
// insertion only at 0.
static int32_t nodeCount(Grammar* grammar)
{
    int32_t count = 0;
    StructureQueryElementCount(grammar->root, &count);
    return count;
}

RC GrammarAddNode(Grammar* grammar, Structure* structure)
{
    RC_REQUIRE(grammar != nullptr && structure != nullptr);
    StructureElement* own = nullptr;
    // The root's list holds elements, so what goes in is the element that stands for the structure
    // itself.
    RC_TRY(StructureQueryOwnElement(structure, &own));
    RC_TRY(changeNodes(grammar, [&] { return StructureAppendElement(grammar->root, own, nullptr); }));
    return RC_SUCCESS;
}

RC GrammarInsertNodeAtIndex(Grammar* grammar, Structure* structure, int32_t index)
{
    RC_REQUIRE(grammar != nullptr && structure != nullptr);
    // An index equal to the count is allowed and puts the node at the end: with three nodes, 0 to
    // 3 are valid.
    if (index < 0 || index > nodeCount(grammar))
        return RC_FAIL(RC_OUT_OF_RANGE);
    StructureElement* own = nullptr;
    RC_TRY(StructureQueryOwnElement(structure, &own));
    RC_TRY(changeNodes(grammar, [&] { return StructureInsertElementAtIndex(grammar->root, own, index); }));
    return RC_SUCCESS;
}

RC GrammarDeleteNodeAtIndex(Grammar* grammar, int32_t index)
{
    RC_REQUIRE(grammar != nullptr);
    // Here the count itself is out of range: with three nodes, 0 to 2 are valid. The check comes
    // before the announcement, so a refused index is not announced.
    if (index < 0 || index >= nodeCount(grammar))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(changeNodes(grammar, [&] { return StructureDeleteElementAtIndex(grammar->root, index); }));
    return RC_SUCCESS;
}

RC GrammarQueryNodeCount(Grammar* grammar, int32_t* count)
{
    RC_REQUIRE(grammar != nullptr && count != nullptr);
    RC_TRY(StructureQueryElementCount(grammar->root, count));
    return RC_SUCCESS;
}

RC GrammarQueryNodeByIndex(Grammar* grammar, int32_t index, Structure** structure)
{
    RC_REQUIRE(grammar != nullptr && structure != nullptr);
    StructureElement* element = nullptr;
    // The range check is left to the structure's query; no announcement depends on it here.
    RC_TRY(StructureQueryElementByIndex(grammar->root, index, &element));
    RC_TRY(StructureElementStructureQueryStructure(element, structure));
    return RC_SUCCESS;
}

// A name that is not there is no failure: the call succeeds with found false and a null structure.
// Either output may be null if the caller does not need it.
RC GrammarQueryNodeByName(Grammar* grammar, const TarnString* name, Structure** structure, bool* found)
{
    RC_REQUIRE(grammar != nullptr);
    StructureElement* element = nullptr;
    bool present = false;
    const RC rc = StructureQueryElementByName(grammar->root, name, &element, &present);
    if (rc != RC_SUCCESS) {
        const char* text = name != nullptr ? StringGetUTF8String(name) : nullptr;
        LogSrcMessage(grammar->logSrc, 0, nullptr, "GRM", 0, SEVERITY_ERROR, "Error querying structure '%s'",
                      text != nullptr ? text : "");
        return RC_FAIL(rc);
    }
    Structure* held = nullptr;
    if (present)
        RC_TRY(StructureElementStructureQueryStructure(element, &held));
    if (structure != nullptr)
        *structure = held;
    if (found != nullptr)
        *found = present;
    return RC_SUCCESS;
}

// ---- Attributes ----

// Stores a further reference on the text (none leaves it absent) between the two announcements.
// `emptyIsAbsent`: an empty text and an absent one count as the same.
static RC setText(Grammar* grammar, TarnString** slot, TarnString* text, uint32_t change, bool emptyIsAbsent)
{
    // Equal contents count as no change: nothing is announced and the slot keeps the string object
    // it has.
    if (*slot != nullptr && text != nullptr && StringCompare(*slot, text) == 0)
        return RC_SUCCESS;
    if (*slot == nullptr && text == nullptr)
        return RC_SUCCESS;
    if (emptyIsAbsent) {
        // Both start as true so that an absent text counts as empty. Going from absent to ""
        // therefore returns early, while going from "A" to "" is announced and stored.
        bool emptyOld = true;
        bool emptyNew = true;
        if (*slot != nullptr)
            RC_TRY(StringQueryEmpty(*slot, &emptyOld));
        if (text != nullptr)
            RC_TRY(StringQueryEmpty(text, &emptyNew));
        if (emptyOld && emptyNew)
            return RC_SUCCESS;
    }
    TarnString* taken = nullptr;
    // Taken before the announcement, so that a failed retain happens before observers have been
    // told anything and an observer letting go of the text cannot end it.
    if (text != nullptr)
        RC_TRY(StringRetain(&taken, text));
    StringHolder held(taken);
    // If an observer refuses, the slot stays unchanged and the holder gives the new reference
    // back.
    RC_TRY(GrammarNotifyWillChange(grammar, change, 0));
    StringReplaceHeld(slot, held.release());
    RC_TRY(GrammarNotifyChanged(grammar, change, 0));
    return RC_SUCCESS;
}

RC GrammarSetName(Grammar* grammar, TarnString* name)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(setText(grammar, &grammar->name, name, GRAMMAR_CHANGE_NAME, true));
    return RC_SUCCESS;
}

RC GrammarSetFileExtension(Grammar* grammar, TarnString* fileExtension)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(setText(grammar, &grammar->fileExtension, fileExtension, GRAMMAR_CHANGE_FILE_EXTENSION, true));
    return RC_SUCCESS;
}

RC GrammarSetUTI(Grammar* grammar, TarnString* uti)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(setText(grammar, &grammar->uti, uti, GRAMMAR_CHANGE_UTI, true));
    return RC_SUCCESS;
}

RC GrammarSetAuthor(Grammar* grammar, TarnString* author)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(setText(grammar, &grammar->author, author, GRAMMAR_CHANGE_AUTHOR, true));
    return RC_SUCCESS;
}

RC GrammarSetEmail(Grammar* grammar, TarnString* email)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(setText(grammar, &grammar->email, email, GRAMMAR_CHANGE_EMAIL, true));
    return RC_SUCCESS;
}

RC GrammarSetDescription(Grammar* grammar, TarnString* description)
{
    RC_REQUIRE(grammar != nullptr);
    RC_TRY(setText(grammar, &grammar->description, description, GRAMMAR_CHANGE_DESCRIPTION, true));
    return RC_SUCCESS;
}

RC GrammarSetFileName(Grammar* grammar, TarnString* fileName)
{
    RC_REQUIRE(grammar != nullptr);
    // Unlike the other texts, an empty file name differs from an absent one, so a switch between
    // the two is announced.
    RC_TRY(setText(grammar, &grammar->fileName, fileName, GRAMMAR_CHANGE_FILE_NAME, false));
    return RC_SUCCESS;
}

RC GrammarSetComplete(Grammar* grammar, bool complete)
{
    RC_REQUIRE(grammar != nullptr);
    if (grammar->complete == complete)
        return RC_SUCCESS;
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_COMPLETE, 0));
    grammar->complete = complete;
    RC_TRY(GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_COMPLETE, 0));
    return RC_SUCCESS;
}

// The slot is null just when the grammar is, and the check stands before the slot is read. Callers
// choose the slot with a conditional so that no member address is formed from a null grammar. An
// absent text is answered as null with success.
static RC answerText(Grammar* grammar, TarnString* const* slot, TarnString** text)
{
    RC_REQUIRE(grammar != nullptr && text != nullptr);
    *text = *slot;
    return RC_SUCCESS;
}

RC GrammarQueryName(Grammar* grammar, TarnString** name)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->name : nullptr, name));
    return RC_SUCCESS;
}

RC GrammarQueryFileExtension(Grammar* grammar, TarnString** fileExtension)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->fileExtension : nullptr, fileExtension));
    return RC_SUCCESS;
}

RC GrammarQueryUTI(Grammar* grammar, TarnString** uti)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->uti : nullptr, uti));
    return RC_SUCCESS;
}

RC GrammarQueryAuthor(Grammar* grammar, TarnString** author)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->author : nullptr, author));
    return RC_SUCCESS;
}

RC GrammarQueryEmail(Grammar* grammar, TarnString** email)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->email : nullptr, email));
    return RC_SUCCESS;
}

RC GrammarQueryDescription(Grammar* grammar, TarnString** description)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->description : nullptr, description));
    return RC_SUCCESS;
}

RC GrammarQueryFileName(Grammar* grammar, TarnString** fileName)
{
    RC_TRY(answerText(grammar, grammar != nullptr ? &grammar->fileName : nullptr, fileName));
    return RC_SUCCESS;
}

RC GrammarQueryComplete(Grammar* grammar, bool* complete)
{
    RC_REQUIRE(grammar != nullptr && complete != nullptr);
    *complete = grammar->complete;
    return RC_SUCCESS;
}

// ---- Scripts ----

static bool hasScriptList(SCRIPT_TYPE type)
{
    for (const SCRIPT_TYPE listed : kListedScriptTypes)
        if (listed == type)
            return true;
    return false;
}

// Serves as the scripts' change callback with the grammar as context. releaseScripts also
// recognises by this function and context which scripts still report to this grammar.
static RC scriptChanged(void* context, Script* script)
{
    RC_TRY(GrammarScriptChanged(static_cast<Grammar*>(context), script));
    return RC_SUCCESS;
}

// Sends both announcements one after the other, since the script has already changed when it
// reports.
RC GrammarScriptChanged(Grammar* grammar, Script* script)
{
    RC_REQUIRE(grammar != nullptr && script != nullptr);
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_TRY(ScriptQueryType(script, &type));
    // Changes to element and data type scripts are reported as touching the text; for other types
    // the scope is empty.
    const uint32_t scope =
        type == SCRIPT_TYPE_ELEMENT || type == SCRIPT_TYPE_DATA_TYPE ? GRAMMAR_SCOPE_TEXT : 0;
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_SCRIPT, scope));
    RC_TRY(GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_SCRIPT, scope));
    return RC_SUCCESS;
}

RC GrammarAddScript(Grammar* grammar, Script* script)
{
    RC_REQUIRE(grammar != nullptr && script != nullptr);
    // A list made now would outlive the grammar's members, and the script would tell a grammar that goes.
    if (grammar->handles.load(std::memory_order_acquire) == 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Grammar was released");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC_TRY(ScriptQueryType(script, &type));
    // The grammar keeps no list for element scripts nor for numbers outside the types.
    if (!hasScriptList(type)) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Script type '%d' has no script list",
                     static_cast<int>(type));
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    // Comes after the checks, so a script that is refused is never announced.
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_SCRIPT_ADDED, 0));
    uint32_t id = 0;
    RC_TRY(ScriptQueryId(script, &id));
    // Ids name a grammar's scripts: one another script of the grammar bears (a script from elsewhere) is
    // replaced, and the counter moves past one brought in, so that it hands out no id twice.
    Script* bearer = nullptr;
    // Zero means the script has no id yet, so there is nothing to look up.
    if (id != 0)
        RC_TRY(GrammarQueryScriptById(grammar, id, &bearer));
    // Say the counter stands at 4. A script without an id, or with an id 3 that another script
    // bears, gets 5. One that brings in an unused 9 keeps it and raises the counter to 9, so the
    // next id is 10. A script already in the grammar keeps its id.
    if (id == 0 || (bearer != nullptr && bearer != script)) {
        RC_TRY(GrammarCreateNodeId(grammar, &id));
        RC_TRY(ScriptSetId(script, id));
    } else {
        RC_TRY(GrammarRaiseIdCounter(grammar, id));
    }
    // A reference to the slot itself, so assigning to it below stores the new list in the grammar.
    ScriptList*& list = grammar->scripts[type];
    if (list == nullptr) {
        ScriptList* made = nullptr;
        RC_TRY(ScriptListCreate(&made));
        // Stored before its type is set, so that a failure there leaves the list to be released
        // with the grammar.
        list = made;
        RC_TRY(ScriptListSetType(list, type));
    }
    RC_TRY(ScriptSetChangeCallback(script, scriptChanged, grammar));
    RC_TRY(ScriptListAddScript(list, script));
    RC_TRY(GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_SCRIPT_ADDED, 0));
    return RC_SUCCESS;
}

// Null with success has two meanings: the type has no list at all, or no script of it was added
// yet. The type is checked before it is used as an index.
RC GrammarQueryScriptList(Grammar* grammar, SCRIPT_TYPE type, ScriptList** list)
{
    RC_REQUIRE(grammar != nullptr && list != nullptr);
    *list = hasScriptList(type) ? grammar->scripts[type] : nullptr;
    return RC_SUCCESS;
}

// Calls visit(script) for every script in walking order until it answers true.
template <typename Visit> static void walkScripts(Grammar* grammar, Visit visit)
{
    for (const SCRIPT_TYPE type : kListedScriptTypes) {
        ScriptList* list = grammar->scripts[type];
        if (list == nullptr)
            continue;
        int32_t count = 0;
        // Read once per list, so a visitor must not add or remove scripts during the walk. A
        // failed query leaves 0 and the list is passed over.
        ScriptListQueryScriptCount(list, &count);
        for (int32_t i = 0; i < count; i++) {
            Script* script = nullptr;
            // A script that cannot be fetched is skipped without a report, so counts and indexes
            // cover just those that were visited.
            if (ScriptListQueryScriptByIndex(list, i, &script) == RC_SUCCESS && visit(script))
                return;
        }
    }
}

RC GrammarQueryScriptCount(Grammar* grammar, int32_t* count)
{
    RC_REQUIRE(grammar != nullptr && count != nullptr);
    int32_t total = 0;
    walkScripts(grammar, [&](Script*) {
        total++;
        // Answering false keeps the walk going to the end.
        return false;
    });
    *count = total;
    return RC_SUCCESS;
}

// The index runs on across the lists: with two generic scripts and three file scripts, index 3 is
// the second file script. The walk starts from the front each time, so fetching many scripts is
// better done with GrammarQueryAllScripts.
RC GrammarQueryScriptByIndex(Grammar* grammar, int32_t index, Script** script)
{
    RC_REQUIRE(grammar != nullptr && script != nullptr);
    Script* found = nullptr;
    int32_t at = 0;
    walkScripts(grammar, [&](Script* each) {
        // `at` moves on for every script visited. It starts at 0, so a negative index matches
        // none.
        if (at++ != index)
            return false;
        found = each;
        return true;
    });
    if (index < 0 || found == nullptr)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *script = found;
    return RC_SUCCESS;
}

// Appends to what the array already holds, without clearing it and without adding references. If
// an append fails, the scripts added before it stay in the array.
RC GrammarQueryAllScripts(Grammar* grammar, GrowArray<Script*>* scripts)
{
    RC_REQUIRE(grammar != nullptr && scripts != nullptr);
    RC rc = RC_SUCCESS;
    walkScripts(grammar, [&](Script* each) {
        rc = scripts->append(each);
        return rc != RC_SUCCESS;
    });
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// An unknown id gives null and success, unlike an index out of range; GrammarAddScript depends on
// this to find out whether an id is free.
RC GrammarQueryScriptById(Grammar* grammar, uint32_t id, Script** script)
{
    RC_REQUIRE(grammar != nullptr && script != nullptr);
    Script* found = nullptr;
    walkScripts(grammar, [&](Script* each) {
        uint32_t eachId = 0;
        // A script whose id cannot be read is treated as not matching, and the walk goes on.
        if (ScriptQueryId(each, &eachId) != RC_SUCCESS || eachId != id)
            return false;
        found = each;
        return true;
    });
    *script = found;
    return RC_SUCCESS;
}
