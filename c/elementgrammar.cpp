#include "c/elementgrammar.h"

#include "c/bytearray.h"
#include "c/element.h"
#include "c/error.h"
#include "c/grammarmgr.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"

ENGINE_SOURCE("c/elementgrammar");

const ElementKindDescriptor ElementKindGrammarRef = {
    ELEMENT_GRAMMAR_REF,
    nullptr,
    StructureElementGrammarRefDestroy,
    StructureElementGrammarRefCopy,
    StructureElementGrammarRefCompare,
    StructureElementGrammarRefConvert,
    StructureElementDefaultIsEditable,
    StructureElementGrammarRefMap,
};

// ---- Kind operations ----

RC StructureElementGrammarRefDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    GrammarRefKindData& ref = data->grammarRef;
    RC_TRY_RELEASE(StringDestroy, ref.fileName);
    RC_TRY_RELEASE(StringDestroy, ref.uti);
    RC_TRY_RELEASE(StringDestroy, ref.fileExtension);
    RC_TRY(StructureElementGrammarRefReleaseGrammar(data));
    return RC_SUCCESS;
}

RC StructureElementGrammarRefCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    const GrammarRefKindData& from = source->grammarRef;
    GrammarRefKindData& to = target->grammarRef;
    if (from.fileName != nullptr)
        RC_TRY(StringHoldCopy(&to.fileName, from.fileName));
    if (from.uti != nullptr)
        RC_TRY(StringHoldCopy(&to.uti, from.uti));
    if (from.fileExtension != nullptr)
        RC_TRY(StringHoldCopy(&to.fileExtension, from.fileExtension));
    return RC_SUCCESS;
}

// The text that b answers: the element's effective one when the element given holds b, else b's own.
static TarnString* effectiveOf(const ElementKindData* b, StructureElement* elementB,
                               RC (*query)(StructureElement*, TarnString**), TarnString* own)
{
    if (StructureElementKindDataOf(elementB, ELEMENT_GRAMMAR_REF) != b)
        return own;
    TarnString* effective = nullptr;
    query(elementB, &effective);
    return effective;
}

int StructureElementGrammarRefCompare(const ElementKindData* a, const ElementKindData* b,
                                      StructureElement* elementB)
{
    const GrammarRefKindData& first = a->grammarRef;
    const GrammarRefKindData& second = b->grammarRef;
    if (first.fileName != nullptr)
        if (const int c = StringCompare(
                first.fileName,
                effectiveOf(b, elementB, StructureElementGrammarRefQueryFileName, second.fileName)))
            return c;
    if (first.uti != nullptr)
        if (const int c = StringCompare(
                first.uti, effectiveOf(b, elementB, StructureElementGrammarRefQueryUTI, second.uti)))
            return c;
    if (first.fileExtension != nullptr)
        if (const int c = StringCompare(
                first.fileExtension,
                effectiveOf(b, elementB, StructureElementGrammarRefQueryFileExtension, second.fileExtension)))
            return c;
    return 0;
}

RC StructureElementGrammarRefConvert(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    if (data->kind == ELEMENT_GRAMMAR_REF)
        return RC_SUCCESS;
    RC_TRY(StructureElementDestroyKindData(data));
    data->kind = ELEMENT_GRAMMAR_REF;
    return RC_SUCCESS;
}

// ---- Getters and setters ----

// The effective text of one of the three fields: own, else the nearest grammar-reference element's up the
// chain.
template <typename Field> static RC queryText(StructureElement* element, TarnString** text, Field field)
{
    RC_REQUIRE(text != nullptr);
    StructureElement* found =
        StructureElementKindFind(element, ELEMENT_GRAMMAR_REF,
                                 [&](ElementKindData& data) { return field(data.grammarRef) != nullptr; });
    *text = found != nullptr ? field(StructureElementQueryKindData(found)->grammarRef) : nullptr;
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryFileName(StructureElement* element, TarnString** fileName)
{
    RC_TRY(
        queryText(element, fileName, [](GrammarRefKindData& ref) -> TarnString*& { return ref.fileName; }));
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryUTI(StructureElement* element, TarnString** uti)
{
    RC_TRY(queryText(element, uti, [](GrammarRefKindData& ref) -> TarnString*& { return ref.uti; }));
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryFileExtension(StructureElement* element, TarnString** fileExtension)
{
    RC_TRY(queryText(element, fileExtension,
                     [](GrammarRefKindData& ref) -> TarnString*& { return ref.fileExtension; }));
    return RC_SUCCESS;
}

// Stores a copy of the text (none clears) in one field and drops the grammar found: what names it changed.
template <typename Field>
static RC setText(StructureElement* element, const TarnString* text, uint32_t change, Field field)
{
    RC_REQUIRE(element != nullptr);
    ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_GRAMMAR_REF);
    if (data == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    TarnString* copy = nullptr;
    if (text != nullptr)
        RC_TRY(StringCreateCopy(&copy, text));
    ScopedRef<TarnString, StringDestroy> held(copy);
    RC released = RC_SUCCESS;
    RC_TRY(StructureElementChangeKindData(element, change, [&]() {
        StringReplaceHeld(&field(data->grammarRef), held.release());
        released = StructureElementGrammarRefReleaseGrammar(data);
    }));
    RC_TRY(released);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefSetFileName(StructureElement* element, const TarnString* fileName)
{
    RC_TRY(setText(element, fileName, ELEMENT_CHANGE_GRAMMAR_FILE_NAME,
                   [](GrammarRefKindData& ref) -> TarnString*& { return ref.fileName; }));
    return RC_SUCCESS;
}

RC StructureElementGrammarRefSetUTI(StructureElement* element, const TarnString* uti)
{
    RC_TRY(setText(element, uti, ELEMENT_CHANGE_GRAMMAR_UTI,
                   [](GrammarRefKindData& ref) -> TarnString*& { return ref.uti; }));
    return RC_SUCCESS;
}

RC StructureElementGrammarRefSetFileExtension(StructureElement* element, const TarnString* fileExtension)
{
    RC_TRY(setText(element, fileExtension, ELEMENT_CHANGE_GRAMMAR_FILE_EXTENSION,
                   [](GrammarRefKindData& ref) -> TarnString*& { return ref.fileExtension; }));
    return RC_SUCCESS;
}

RC StructureElementGrammarRefQueryGrammar(StructureElement* element, Grammar** grammar)
{
    RC_REQUIRE(grammar != nullptr);
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_GRAMMAR_REF);
    *grammar = data != nullptr ? data->grammarRef.grammar : nullptr;
    return RC_SUCCESS;
}

// ---- The grammar found ----

RC StructureElementGrammarRefReleaseGrammar(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    GrammarRefKindData& ref = data->grammarRef;
    if (ref.grammar == nullptr)
        return RC_SUCCESS;
    RC_TRY(GrammarRemoveChangeCallback(ref.grammar, StructureElementGrammarRefForwardChange,
                                       ref.forwardContext));
    // Kept on failure, for a later release to finish (the pair is already gone, and removing it again is no
    // error).
    RC_TRY(GrammarDestroyInternalReference(ref.grammar));
    ref.grammar = nullptr;
    if (ref.forwardContext != nullptr) {
        Grammar* holding = ref.forwardContext;
        ref.forwardContext = nullptr;
        RC_TRY(GrammarDestroyInternalReference(holding));
    }
    return RC_SUCCESS;
}

// ---- Mapping ----

// The grammar the element names: the one held when its handles are still there, else the manager's for the
// element's effective file name, UTI or file extension, in that order; NULL when none is found.
static RC findGrammar(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, ElementKindData* data,
                      Grammar** found)
{
    *found = nullptr;
    if (data->grammarRef.grammar != nullptr) {
        bool released = false;
        RC_TRY(GrammarQueryReleased(data->grammarRef.grammar, &released));
        if (!released) {
            *found = data->grammarRef.grammar;
            return RC_SUCCESS;
        }
        // Its owners let go of it: what the element names now may be another grammar.
        RC_TRY(StructureElementGrammarRefReleaseGrammar(data));
    }
    Grammar* mapped = nullptr;
    RC_TRY(StructureMapperQueryCurrentGrammar(runtime, &mapped));
    GrammarManager* manager = nullptr;
    if (mapped != nullptr)
        RC_TRY(GrammarQueryGrammarManager(mapped, &manager));
    if (manager == nullptr)
        return RC_SUCCESS;
    TarnString* fileName = nullptr;
    TarnString* uti = nullptr;
    TarnString* fileExtension = nullptr;
    RC_TRY(StructureElementGrammarRefQueryFileName(element, &fileName));
    RC_TRY(StructureElementGrammarRefQueryUTI(element, &uti));
    RC_TRY(StructureElementGrammarRefQueryFileExtension(element, &fileExtension));
    if (fileName != nullptr) {
        Grammar* holding = nullptr;
        TarnString* referring = nullptr;
        RC_TRY(StructureElementQueryGrammar(element, &holding));
        if (holding != nullptr)
            RC_TRY(GrammarQueryFileName(holding, &referring));
        RC_TRY(GrammarManagerQueryGrammarByFileName(manager, fileName, referring, found));
    }
    if (*found == nullptr && uti != nullptr)
        RC_TRY(GrammarManagerQueryGrammarByUTI(manager, uti, found));
    if (*found == nullptr && fileExtension != nullptr)
        RC_TRY(GrammarManagerQueryGrammarByFileExtension(manager, fileExtension, found));
    return RC_SUCCESS;
}

// Keeps a use of the grammar found and passes its changes on to the grammar holding the element.
static RC holdGrammar(StructureElement* element, ElementKindData* data, Grammar* found)
{
    Grammar* holding = nullptr;
    RC_TRY(StructureElementQueryGrammar(element, &holding));
    // The element may outlive the grammar holding it (a handle taken on it): the callback's context is a
    // use of that grammar, which keeps its record, not its contents, so grammars referring to each other
    // still go.
    if (holding != nullptr)
        RC_TRY(GrammarCreateInternalReference(&holding, holding));
    ScopedRef<Grammar, GrammarDestroyInternalReference> heldHolding(holding);
    RC_TRY(GrammarAddChangeCallback(found, StructureElementGrammarRefForwardChange, holding));
    Grammar* use = nullptr;
    const RC rc = GrammarCreateInternalReference(&use, found);
    if (rc != RC_SUCCESS) {
        GrammarRemoveChangeCallback(found, StructureElementGrammarRefForwardChange, holding);
        return RC_FAIL(rc);
    }
    data->grammarRef.grammar = use;
    data->grammarRef.forwardContext = heldHolding.release();
    return RC_SUCCESS;
}

static const char* textOf(StructureElement* element, RC (*query)(StructureElement*, TarnString**))
{
    TarnString* text = nullptr;
    if (query(element, &text) != RC_SUCCESS || text == nullptr)
        return "";
    const char* utf8 = StringGetUTF8String(text);
    return utf8 != nullptr ? utf8 : "";
}

// Maps the found grammar's structures from the position over what remains, into the caller's results.
static RC mapNested(MAPPING_RUNTIME_DATA* runtime, Grammar* grammar, uint64_t position, int64_t remaining,
                    int64_t* mapped, bool* failed, bool* reported)
{
    ByteArray* array = nullptr;
    LogSrc* log = nullptr;
    Results* results = nullptr;
    RC_TRY(StructureMapperQueryCurrentByteArray(runtime, &array));
    RC_TRY(StructureMapperQueryCurrentLogSrc(runtime, &log));
    RC_TRY(StructureMapperQueryCurrentResults(runtime, &results));
    StructureMapper* nested = nullptr;
    RC_TRY(StructureMapperCreate(&nested, 3, grammar, array, log));
    ScopedRef<StructureMapper, StructureMapperDestroy> held(nested);
    RC_TRY(StructureMapperSetTopLevel(nested, false));
    RC_TRY(StructureMapperContinueRun(nested, runtime));
    const uint64_t range[2] = {position / 8, remaining > 0 ? static_cast<uint64_t>(remaining) / 8 : 0};
    RC_TRY(ByteArrayPushStartPosition(array, position));
    const RC rc = StructureMapperMapStructures(nested, results, range, mapped, failed, reported);
    const RC popped = ByteArrayPopStartPosition(array);
    RC_TRY(rc);
    RC_TRY(popped);
    return RC_SUCCESS;
}

RC StructureElementGrammarRefMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                                 int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                 bool* result)
{
    RC_REQUIRE(runtime != nullptr && element != nullptr && value != nullptr && length != nullptr &&
               exceeded != nullptr);
    ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_GRAMMAR_REF);
    if (data == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    bool disabled = false;
    RC_TRY(StructureElementQueryDisabled(element, &disabled));
    Grammar* found = nullptr;
    RC_TRY(findGrammar(runtime, element, data, &found));
    *value = nullptr;
    if (found == nullptr) {
        RC_TRY(StructureMapperLog(
            runtime, 0, static_cast<int64_t>(position), "EGR", 2000, SEVERITY_ERROR,
            "No grammar found with file name '%s' / for UTI '%s' / for file extension '%s'",
            textOf(element, StructureElementGrammarRefQueryFileName),
            textOf(element, StructureElementGrammarRefQueryUTI),
            textOf(element, StructureElementGrammarRefQueryFileExtension)));
        *length = 0;
        *exceeded = false;
        if (result != nullptr)
            *result = false;
        return RC_SUCCESS;
    }
    if (data->grammarRef.grammar == nullptr)
        RC_TRY(holdGrammar(element, data, found));
    int64_t mapped = 0;
    bool failed = false;
    bool reported = false;
    RC_TRY(mapNested(runtime, found, position, remaining, &mapped, &failed, &reported));
    *length = mapped;
    *exceeded = failed;
    // The nested mapping made its results; the element adds one only when that mapping asks for it.
    if (result != nullptr)
        *result = reported && !disabled;
    return RC_SUCCESS;
}

namespace {
// The grammars a notification is being forwarded through on this thread, innermost first: the grammar it
// started in and each grammar it was passed on to. A notification is not passed to a grammar already on
// the way, so grammars that refer to themselves or to each other tell each grammar once.
struct ForwardStep {
    const Grammar* grammar;
    const ForwardStep* outer;
};

thread_local const ForwardStep* forwarding = nullptr;
thread_local uint32_t forwardingDepth = 0;
// Forwards made for the outermost notification: grammars reached along several ways hear it once per way,
// which a ladder of such diamonds would multiply without end.
thread_local uint32_t forwardsMade = 0;
constexpr uint32_t kMaxForwards = 65536;

bool onTheWay(const Grammar* grammar)
{
    for (const ForwardStep* step = forwarding; step != nullptr; step = step->outer)
        if (step->grammar == grammar)
            return true;
    return false;
}

// One grammar on the way for the length of a scope; none when `grammar` is NULL.
class ForwardingThrough {
public:
    explicit ForwardingThrough(const Grammar* grammar) : step_{grammar, forwarding}
    {
        if (grammar == nullptr)
            return;
        forwarding = &step_;
        forwardingDepth++;
    }
    ~ForwardingThrough()
    {
        if (step_.grammar == nullptr)
            return;
        forwarding = step_.outer;
        forwardingDepth--;
    }
    ForwardingThrough(const ForwardingThrough&) = delete;
    ForwardingThrough& operator=(const ForwardingThrough&) = delete;

private:
    ForwardStep step_;
};
} // namespace

RC StructureElementGrammarRefForwardChange(Grammar* grammar, const GRAMMAR_CHANGE_DATA* change, void* context)
{
    RC_REQUIRE(change != nullptr);
    Grammar* holding = static_cast<Grammar*>(context);
    if (holding == nullptr || holding == grammar || onTheWay(holding))
        return RC_SUCCESS;
    // A holder whose owners let go has nobody left to tell.
    bool released = false;
    RC_TRY(GrammarQueryReleased(holding, &released));
    if (released)
        return RC_SUCCESS;
    // A notification that starts here puts its own grammar on the way first.
    const bool starts = !onTheWay(grammar);
    // A chain of references through more grammars than structures may nest is refused, not followed.
    if (forwardingDepth + (starts ? 2 : 1) > STRUCTURE_MAX_DEPTH) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Grammar change forwarded through more than 1000 grammars");
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    if (forwarding == nullptr)
        forwardsMade = 0;
    if (++forwardsMade > kMaxForwards) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "More than 65536 grammar changes forwarded at once");
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    ForwardingThrough source(starts ? grammar : nullptr);
    ForwardingThrough target(holding);
    if (change->before)
        RC_TRY(GrammarNotifyWillChange(holding, change->change, change->scope));
    else
        RC_TRY(GrammarNotifyChanged(holding, change->change, change->scope));
    return RC_SUCCESS;
}
