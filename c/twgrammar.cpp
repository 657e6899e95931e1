#include "c/twgrammar.h"

#include "c/array.h"
#include "c/element.h"
#include "c/elementbinary.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/log.h"
#include "c/record.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <atomic>

ENGINE_SOURCE("c/twgrammar");

namespace {
struct ChangeCallback {
    FNGRAMMARCHANGE callback;
    void* context;
};
} // namespace

struct _Grammar {
    uint32_t tag;
    std::atomic<uint32_t> handles;
    // Held by the structures made in the grammar, and by a running GrammarFree, so that whichever lets go
    // last frees the record.
    std::atomic<uint32_t> structures;
    bool releasing;
    GrammarManager* manager;
    bool singleThreaded;
    std::atomic<uint32_t> idCounter;
    Structure* root;
    Structure* start;
    Log* log;
    LogSrc* logSrc;
    StringFactory* factory;
    int32_t disableCounter;
    uint32_t pendingKind;
    uint32_t pendingScope;
    uint32_t scopeMask;
    GrowArray<ChangeCallback> callbacks;
};

using StringHolder = ScopedRef<TarnString, StringDestroy>;
using ElementHolder = ScopedRef<StructureElement, StructureElementDestroy>;

static const RGBCOLOR kBlack = {0.0f, 0.0f, 0.0f};
static const RGBCOLOR kWhite = {1.0f, 1.0f, 1.0f};

static void freeRecord(Grammar* grammar)
{
    grammar->tag = RecordTag("FRED");
    grammar->~_Grammar();
    MemFree(grammar);
}

// Gives back one structure count; the last one, with no handle left, frees the record.
static void releaseStructureCount(Grammar* grammar)
{
    if (grammar->structures.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        grammar->handles.load(std::memory_order_acquire) == 0)
        freeRecord(grammar);
}

// Releases the members; the record stays until no structure holds it.
static RC grammarFree(Grammar* grammar)
{
    grammar->structures.fetch_add(1, std::memory_order_relaxed);
    grammar->releasing = true;
    grammar->disableCounter = 0;
    FirstFailure failures;
    if (grammar->start != nullptr) {
        Structure* start = grammar->start;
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
    grammar->callbacks.release();
    grammar->releasing = false;
    releaseStructureCount(grammar);
    return failures.result() == RC_SUCCESS ? RC_SUCCESS : RC_FAIL(failures.result());
}

static RC makeRoot(Grammar* grammar)
{
    Structure* root = nullptr;
    RC_TRY(StructureCreate(&root, grammar, "Root structure of Grammar"));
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
    StringHolder fillerNameHolder(fillerName);
    StructureElement* filler = nullptr;
    RC_TRY(StructureElementCreate(&filler, ELEMENT_BINARY, fillerName, true));
    ElementHolder fillerHolder(filler);
    RC_TRY(StructureSetAlignmentElement(root, filler));
    return RC_SUCCESS;
}

RC GrammarCreate(Grammar** grammar, GrammarManager* manager, bool singleThreaded, const char* label,
                 const void* owner)
{
    (void)label;
    (void)owner;
    RC_REQUIRE(grammar != nullptr);
    // Grammars belong to a manager only once grammar files are read.
    RC_REQUIRE(manager == nullptr);
    void* memory = MemAllocZero(sizeof(Grammar));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    Grammar* created = new (memory) Grammar();
    created->tag = RecordTag("GRAM");
    created->handles.store(1, std::memory_order_relaxed);
    created->singleThreaded = singleThreaded;
    RC rc = StringFactoryCreate(&created->factory, nullptr,
                                STRING_FACTORY_POOL | (singleThreaded ? STRING_FACTORY_NOT_THREAD_SAFE : 0));
    if (rc == RC_SUCCESS)
        rc = makeRoot(created);
    if (rc == RC_SUCCESS)
        rc = LogSrcCreate(&created->logSrc);
    if (rc != RC_SUCCESS) {
        created->handles.store(0, std::memory_order_relaxed);
        grammarFree(created);
        return RC_FAIL(rc);
    }
    *grammar = created;
    return RC_SUCCESS;
}

RC GrammarCreateReference(Grammar** out, Grammar* grammar, const char* label, const void* owner)
{
    (void)label;
    (void)owner;
    RC_REQUIRE(out != nullptr && grammar != nullptr);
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
    if (grammar->handles.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return RC_SUCCESS;
    RC_TRY(grammarFree(grammar));
    return RC_SUCCESS;
}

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

RC GrammarCreateNodeId(Grammar* grammar, uint32_t* id)
{
    RC_REQUIRE(grammar != nullptr && id != nullptr);
    *id = grammar->idCounter.fetch_add(1, std::memory_order_relaxed) + 1;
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

static RC releaseHeld(Structure* structure)
{
    return StructureDestroy(structure, nullptr);
}

RC GrammarSetStartNode(Grammar* grammar, Structure* start)
{
    RC_REQUIRE(grammar != nullptr);
    if (grammar->start == start)
        return RC_SUCCESS;
    // The new start may live only by the old one: it is held before the old one goes.
    Structure* held = nullptr;
    if (start != nullptr)
        RC_TRY(StructureCreateReference(&held, start, "Start Structure of grammar", grammar));
    ScopedRef<Structure, releaseHeld> keep(held);
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_START_STRUCTURE, GRAMMAR_SCOPE_MAPPING));
    if (grammar->start != nullptr) {
        Structure* old = grammar->start;
        RC_TRY(StructureNotifyWillChange(old, STRUCTURE_CHANGE_START_STRUCTURE));
        grammar->start = nullptr;
        const RC rc = StructureNotifyChanged(old, STRUCTURE_CHANGE_START_STRUCTURE);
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

RC GrammarSetLog(Grammar* grammar, Log* log)
{
    RC_REQUIRE(grammar != nullptr);
    Log* kept = nullptr;
    if (log != nullptr) {
        RC_TRY(LogRetain(&kept, log));
        const RC rc = LogAttachSrc(log, grammar->logSrc);
        if (rc != RC_SUCCESS) {
            RC_RELEASE(LogDestroy, kept);
            return RC_FAIL(rc);
        }
    }
    Log* old = grammar->log;
    grammar->log = kept;
    RC_RELEASE(LogDestroy, old);
    return RC_SUCCESS;
}

RC GrammarAddChangeCallback(Grammar* grammar, FNGRAMMARCHANGE callback, void* context)
{
    RC_REQUIRE(grammar != nullptr && callback != nullptr);
    RC_TRY(grammar->callbacks.append({callback, context}));
    return RC_SUCCESS;
}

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
    const GRAMMAR_CHANGE_DATA data = {static_cast<uint8_t>(before ? 1 : 0), change,
                                      scope & ~grammar->scopeMask, 0};
    if (grammar->disableCounter > 0) {
        if (!before) {
            grammar->pendingKind = change;
            grammar->pendingScope |= data.scope;
        }
        return RC_SUCCESS;
    }
    // By index: a callback may add or remove callbacks.
    for (uint32_t i = 0; i < grammar->callbacks.count; i++) {
        const ChangeCallback entry = grammar->callbacks[i];
        RC_TRY(entry.callback(grammar, &data, entry.context));
    }
    return RC_SUCCESS;
}

RC GrammarEnableChangeCallback(Grammar* grammar, bool fireChange)
{
    RC_REQUIRE(grammar != nullptr);
    if (grammar->disableCounter < 1) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Change callback more often enabled than disabled");
        return RC_SUCCESS;
    }
    if (--grammar->disableCounter > 0)
        return RC_SUCCESS;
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
    grammar->scopeMask = mask;
    return RC_SUCCESS;
}

RC GrammarQueryChangeScopeMask(Grammar* grammar, uint32_t* mask)
{
    RC_REQUIRE(grammar != nullptr && mask != nullptr);
    *mask = grammar->scopeMask;
    return RC_SUCCESS;
}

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
    RC_TRY(GrammarNotifyWillChange(grammar, GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING));
    const RC rc = change();
    const RC after = GrammarNotifyChanged(grammar, GRAMMAR_CHANGE_ELEMENTS, GRAMMAR_SCOPE_MAPPING);
    RC_TRY(rc);
    RC_TRY(after);
    return RC_SUCCESS;
}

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
    RC_TRY(StructureQueryOwnElement(structure, &own));
    RC_TRY(changeNodes(grammar, [&] { return StructureAppendElement(grammar->root, own, nullptr); }));
    return RC_SUCCESS;
}

RC GrammarInsertNodeAtIndex(Grammar* grammar, Structure* structure, int32_t index)
{
    RC_REQUIRE(grammar != nullptr && structure != nullptr);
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
    RC_TRY(StructureQueryElementByIndex(grammar->root, index, &element));
    RC_TRY(StructureElementStructureQueryStructure(element, structure));
    return RC_SUCCESS;
}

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
