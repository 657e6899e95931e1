// The structure mapper record, its entry operations, the whole-file run and the text dump. The structure
// step lives in c/structuremapping.cpp, the element step in c/elementmapping.cpp.
#include "c/structuremapper.h"

#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/element.h"
#include "c/elementcustom.h"
#include "c/env.h"
#include "c/error.h"
#include "c/gio.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/mask.h"
#include "c/scriptrunner.h"
#include "c/statemachine.h"
#include "c/strfactory.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/testing.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/twgrammar.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <string>
#include <unordered_map>
#include <unordered_set>

ENGINE_SOURCE("c/structuremapper");

static const char* const kOwnerText = "Structure Mapper";
static const char* const kProgressText = "Mapping structures ...";

// What one outermost run shares with the mappers it nests: the result and memory budgets, the trace budget
// and the element plans.
struct MappingRun {
    uint64_t addedAtStart;
    uint64_t resultLimit;
    uint64_t memoryAtStart;
    uint64_t memoryLimit;
    uint64_t memoryCheckedAt; // the added count at the last look at the memory
    bool budgetReached;
    TraceLineBudget traceBudget{STRUCTURE_MAPPER_TRACE_LINES};
    // A plan is good while its stamp is planStamp; the stamp moves when a script of the run ends or the
    // grammar change count moves. Node-based: a plan stays where it is while the run lives.
    std::unordered_map<StructureElement*, ElementPlan> plans;
    // The same by structure and element index, so that the structure step finds them without a lookup.
    std::unordered_map<Structure*, std::unique_ptr<StructurePlan>> structures;
    uint64_t planStamp = 1;
    uint64_t planChanges = 0;
    // Where the latest element result of a variable's name is kept, by the expression's name handle. The
    // entry holds a reference on the handle and on the container, so that neither address can stand for
    // another string or container while it is kept; it is good while its stamp is planStamp.
    struct VariableSlot {
        TarnString* name;
        Results* results;
        Result* const* slot;
        uint64_t stamp;
    };
    std::unordered_map<const TarnString*, VariableSlot> variables;
    // The entries asked last, by a few bits of their handle's address: an expression asks the same few
    // names over and over. The table's entries stay where they are while the run lives.
    enum { RECENT_VARIABLES = 64 };
    VariableSlot* recentVariables[RECENT_VARIABLES] = {};

    MappingRun() = default;
    MappingRun(const MappingRun&) = delete;
    MappingRun& operator=(const MappingRun&) = delete;
    ~MappingRun()
    {
        for (auto& entry : variables) {
            RC_RELEASE(StringDestroy, entry.second.name);
            RC_RELEASE(ResultsDestroy, entry.second.results);
        }
    }
};

// ---- Messages ----

LOG_POS StructureMapperPosition(int64_t bits)
{
    LOG_POS position{};
    position.offset = bits < 0 ? 0 : static_cast<uint64_t>(bits) / 8;
    position.bitOffset = bits < 0 ? 0 : static_cast<uint64_t>(bits) % 8;
    return position;
}

// A mapper without a log of its own that continues a run reports into the log of the run.
static LogSrc* logOf(StructureMapper* mapper)
{
    for (StructureMapper* walk = mapper; walk != nullptr; walk = walk->caller)
        if (walk->log != nullptr)
            return walk->log;
    return nullptr;
}

enum {
    MESSAGE_TEXT_SIZE = 2048,
    MESSAGE_FORMAT_SIZE = 512,
    MESSAGE_STRING_BYTES = 256, // bytes of one text argument (a name, a value) shown in a message
};

// The format with a precision on every "%s" that has none, so that a huge name or value costs no more than
// its first MESSAGE_STRING_BYTES bytes; false when the format does not fit the buffer (it is used as it is).
static bool cutStrings(const char* format, char* cut, size_t size)
{
    static const char kPrecision[] = ".256"; // MESSAGE_STRING_BYTES
    size_t used = 0;
    const auto put = [&](const char* bytes, size_t count) {
        if (used + count >= size)
            return false;
        memcpy(cut + used, bytes, count);
        used += count;
        return true;
    };
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            if (!put(p++, 1))
                return false;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            if (!put(start, 2))
                return false;
            p++;
            continue;
        }
        while (*p != '\0' && strchr("-+ #0123456789*", *p) != nullptr)
            p++;
        const bool precise = *p == '.';
        while (*p != '\0' && strchr(".0123456789*hlLqjzt", *p) != nullptr)
            p++;
        if (*p == '\0')
            return false;
        const char conversion = *p++;
        if (conversion == 's' && !precise) {
            if (!put(start, static_cast<size_t>(p - 1 - start)) || !put(kPrecision, sizeof(kPrecision) - 1) ||
                !put("s", 1))
                return false;
        } else if (!put(start, static_cast<size_t>(p - start))) {
            return false;
        }
    }
    cut[used] = '\0';
    return true;
}

RC StructureMapperLog(StructureMapper* mapper, uint32_t flags, int64_t positionBits, const char* tag,
                      int32_t number, int32_t severity, const char* format, ...)
{
    LogSrc* log = mapper != nullptr ? logOf(mapper) : nullptr;
    if (log == nullptr)
        return RC_SUCCESS;
    const LOG_POS position = StructureMapperPosition(positionBits);
    // A message the log drops is not formatted; it still goes to the log, which keeps its own account
    // (a highlight asked for is granted even so).
    if (!LogSrcPasses(log, flags, severity))
        return LogSrcMessage(log, flags, &position, tag, number, severity, "%s", "");
    char cut[MESSAGE_FORMAT_SIZE];
    const char* used = cutStrings(format, cut, sizeof cut) ? cut : format;
    char text[MESSAGE_TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, used, arguments);
    va_end(arguments);
    return LogSrcMessage(log, flags, &position, tag, number, severity, "%s", text);
}

RC StructureMapperLogLengthExceeds(StructureMapper* mapper, StructureElement* element, int64_t positionBits,
                                   const char* tag, int64_t bits, int64_t remaining)
{
    return StructureMapperLog(
        mapper, LOG_MESSAGE_HIGHLIGHT, positionBits, tag, 1, SEVERITY_DEBUG,
        "Length '%lld' bits for element '%s' of structure '%s' exceeds remaining size of "
        "'%lld' bits",
        static_cast<long long>(bits), StructureElementMessageName(element),
        StructureMapperStructureNameOf(mapper, element), static_cast<long long>(remaining));
}

// ---- Creation and release ----

// Mappers made and not yet destroyed: a script object may outlive the mapper it stands for (kept in a
// module that other engines share), and is then refused instead of used.
static std::mutex& liveMappersMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
static std::unordered_set<const StructureMapper*>& liveMappers()
{
    static auto* live = new std::unordered_set<const StructureMapper*>;
    return *live;
}

bool StructureMapperIsLive(const StructureMapper* mapper)
{
    std::lock_guard<std::mutex> hold(liveMappersMutex());
    return mapper != nullptr && liveMappers().count(mapper) != 0;
}

static void releaseMapper(StructureMapper* mapper)
{
    const auto trace = [](const char* object) {
        ErrorReportDestroy(kEngineSource, __LINE__, object, "Destroy");
    };
    // The engines go first: a thread their scripts left running ends with them, or is kept from the mapper,
    // and must not see the grammar, view or log freed before that.
    StructureElementCustomEndRun(mapper);
    RC_RELEASE(ScriptEngineDestroy, mapper->lua);
    RC_RELEASE(ScriptEngineDestroy, mapper->python);
    RC_RELEASE(ScriptEngineDestroy, mapper->binaryTemplate);
    RC_RELEASE(ScriptRunnerDestroy, mapper->runner);
    if (mapper->stateMachine != nullptr && StateMachineDestroy(mapper->stateMachine) != RC_SUCCESS)
        trace("state machine");
    if (mapper->grammar != nullptr && GrammarDestroy(mapper->grammar, mapper) != RC_SUCCESS)
        trace("grammar");
    RC_RELEASE(ByteViewDestroy, mapper->byteView);
    RC_RELEASE(ByteArrayDestroy, mapper->byteArray);
    RC_RELEASE(LogSrcDestroy, mapper->log);
    RC_RELEASE(StringFactoryDestroy, mapper->factory);
    RC_RELEASE(ValueDestroy, mapper->scratch);
    RC_RELEASE(ValueDestroy, mapper->numberValue);
    RC_RELEASE(ResultsDestroy, mapper->results);
    delete mapper;
}

// Releases a mapper StructureMapperCreate could not finish making.
struct MapperRelease {
    void operator()(StructureMapper* mapper) const { releaseMapper(mapper); }
};

RC StructureMapperCreate(StructureMapper** out, STRUCTURE_MAPPER_ENVIRONMENT environment, Grammar* grammar,
                         ByteArray* byteArray, LogSrc* log)
{
    RC_REQUIRE(out != nullptr && grammar != nullptr && byteArray != nullptr);
    *out = nullptr;
    std::unique_ptr<StructureMapper, MapperRelease> mapper(new (std::nothrow) StructureMapper());
    if (mapper == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    mapper->topLevel = true;
    mapper->root = mapper.get();
    mapper->engineKind = environment <= 3 ? environment + 1 : 0;
    uint32_t mask = LOG_MASK_ALL_SEVERITIES;
    if (log != nullptr) {
        RC_TRY(LogSrcRetain(&mapper->log, log));
        RC_TRY(LogSrcQuerySeverityMask(log, &mask));
    }
    if ((mask & (1u << (SEVERITY_DEBUG - 1))) != 0)
        mapper->verbose = (mask & LOG_MASK_ALL_MESSAGES) != 0 ? 2 : 1;
    StringFactory* factory = nullptr;
    RC_TRY(GrammarQueryStringFactory(grammar, &factory));
    if (factory != nullptr)
        RC_TRY(StringFactoryRetain(&mapper->factory, factory));
    RC_TRY(GrammarCreateReference(&mapper->grammar, grammar, kOwnerText, mapper.get()));
    RC_TRY(ByteArrayRetain(&mapper->byteArray, byteArray));
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteArrayQueryLength(byteArray, &length));
    mapper->dataLength = length;
    RC_TRY(ByteViewCreate(&mapper->byteView, byteArray));
    RC_TRY(ValueCreate(&mapper->scratch));
    RC_TRY(ValueCreate(&mapper->numberValue));
    {
        std::lock_guard<std::mutex> hold(liveMappersMutex());
        try {
            liveMappers().insert(mapper.get());
        } catch (const std::bad_alloc&) {
            return RC_FAIL(RC_OUT_OF_MEMORY);
        }
    }
    *out = mapper.release();
    return RC_SUCCESS;
}

RC StructureMapperDestroy(StructureMapper* mapper)
{
    RC_REQUIRE(mapper != nullptr);
    {
        std::lock_guard<std::mutex> hold(liveMappersMutex());
        liveMappers().erase(mapper);
    }
    releaseMapper(mapper);
    return RC_SUCCESS;
}

// ---- Engines ----

static std::atomic<bool> scriptsAllowed{true};

void StructureMapperAllowScripts(bool allowed)
{
    scriptsAllowed.store(allowed);
}

RC StructureMapperQueryScriptEngine(StructureMapper* mapper, SCRIPT_LANGUAGE language, ScriptEngine** engine)
{
    RC_REQUIRE(mapper != nullptr);
    ScriptEngine** slot = language == SCRIPT_LANGUAGE_LUA               ? &mapper->lua
                          : language == SCRIPT_LANGUAGE_PYTHON          ? &mapper->python
                          : language == SCRIPT_LANGUAGE_BINARY_TEMPLATE ? &mapper->binaryTemplate
                                                                        : nullptr;
    if (engine != nullptr)
        *engine = nullptr;
    if (slot == nullptr)
        return RC_SUCCESS;
    if (!scriptsAllowed.load(std::memory_order_relaxed))
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (*slot == nullptr) {
        ScriptEngine* made = nullptr;
        RC_TRY(ScriptEngineCreate(&made, mapper->engineKind, 0, language, mapper->log, mapper->factory));
        ScopedRef<ScriptEngine, ScriptEngineDestroy> held(made);
        RC_TRY(ScriptEngineSetGlobalObject(made, "currentByteView", "ByteView", mapper->byteView));
        RC_TRY(ScriptEngineSetGlobalObject(made, "currentMapper", "StructureMapper", mapper));
        *slot = held.release();
    }
    if (engine != nullptr)
        *engine = *slot;
    return RC_SUCCESS;
}

// ---- Small queries and setters ----

Value* StructureMapperQueryScratchValue(StructureMapper* mapper)
{
    return mapper->scratch;
}
StringFactory* StructureMapperQueryStringFactory(StructureMapper* mapper)
{
    return mapper->factory;
}

RC StructureMapperCancel(StructureMapper* mapper)
{
    RC_REQUIRE(mapper != nullptr);
    mapper->cancel.store(true, std::memory_order_seq_cst);
    // A Lua script sees the cancel at its next look; a running Python script must be told.
    ScriptEngineStopScripts();
    return RC_SUCCESS;
}

// A stop that a script's own mapping step hands back: the script hears it from the step and may still
// answer; only the steps after it end the run.
static void markStopped(StructureMapper* mapper)
{
    mapper->cancel.store(true, std::memory_order_seq_cst);
}

bool StructureMapperIsCancelled(StructureMapper* mapper)
{
    return mapper->cancel.load(std::memory_order_relaxed) ||
           mapper->root->cancel.load(std::memory_order_relaxed);
}

// Whether the run has spent its result or memory budget; the first look that finds it spent logs why.
static bool budgetSpent(StructureMapper* mapper, MappingRun* run)
{
    uint64_t added = 0;
    if (ResultsQueryAddedCount(mapper->results, &added) != RC_SUCCESS)
        return false;
    if (added - run->addedAtStart > run->resultLimit) {
        StructureMapperLog(mapper, 0, 0, "MAP", 0, SEVERITY_ERROR,
                           "Mapping stopped: result budget of '%llu' reached",
                           static_cast<unsigned long long>(run->resultLimit));
        return true;
    }
    // The count is cheap but not free: looked at once per batch of results.
    if (added - run->memoryCheckedAt < STRUCTURE_MAPPER_MEMORY_CHECK_EVERY)
        return false;
    run->memoryCheckedAt = added;
    uint64_t bytes = 0;
    if (ResultsQueryMemoryUsage(mapper->results, &bytes) != RC_SUCCESS || bytes <= run->memoryAtStart ||
        bytes - run->memoryAtStart <= run->memoryLimit)
        return false;
    StructureMapperLog(mapper, 0, 0, "MAP", 0, SEVERITY_ERROR,
                       "Mapping stopped: memory budget of '%llu' bytes reached",
                       static_cast<unsigned long long>(run->memoryLimit));
    return true;
}

bool StructureMapperBudgetReached(StructureMapper* mapper)
{
    mapper->budgetCountdown = kBudgetCheckEvery;
    MappingRun* run = mapper->run;
    if (run == nullptr || mapper->results == nullptr)
        return false;
    if (!run->budgetReached && !budgetSpent(mapper, run))
        return false;
    run->budgetReached = true;
    // Spent stays spent: every check from now on looks.
    mapper->budgetCountdown = 0;
    return true;
}

// Without a word from the system the default assumes a small machine.
static const uint64_t kFallbackPhysicalMemory = uint64_t{4} << 30;

static uint64_t physicalMemory()
{
    uint64_t bytes = 0;
    return EnvQueryPhysicalMemory(&bytes) == RC_SUCCESS && bytes > 0 ? bytes : kFallbackPhysicalMemory;
}

static uint64_t memoryBudgetOf(const StructureMapper* mapper)
{
    const uint64_t physical = physicalMemory();
    if (mapper->memoryBudget == 0)
        return physical / STRUCTURE_MAPPER_MEMORY_SHARE;
    return mapper->memoryBudget < physical ? mapper->memoryBudget : physical;
}

RC StructureMapperSetMemoryBudget(StructureMapper* mapper, uint64_t bytes)
{
    RC_REQUIRE(mapper != nullptr);
    mapper->memoryBudget = bytes;
    return RC_SUCCESS;
}

RC StructureMapperQueryMemoryBudget(StructureMapper* mapper, uint64_t* bytes)
{
    RC_REQUIRE(mapper != nullptr && bytes != nullptr);
    *bytes = memoryBudgetOf(mapper);
    return RC_SUCCESS;
}

RC StructureMapperSetTopLevel(StructureMapper* mapper, bool topLevel)
{
    RC_REQUIRE(mapper != nullptr);
    mapper->topLevel = topLevel;
    return RC_SUCCESS;
}

RC StructureMapperSetProgressCallback(StructureMapper* mapper, FNPROGRESS callback, void* context)
{
    RC_REQUIRE(mapper != nullptr);
    mapper->progress = callback;
    mapper->progressContext = context;
    return RC_SUCCESS;
}

RC StructureMapperSetCurrentOffset(StructureMapper* mapper, int64_t offset)
{
    RC_REQUIRE(mapper != nullptr);
    if (offset >= 0 && static_cast<uint64_t>(offset) < mapper->dataLength) {
        mapper->currentOffset = offset * 8;
        return RC_SUCCESS;
    }
    StructureMapperLog(mapper, 0, mapper->currentOffset, "MAP", 0, SEVERITY_ERROR,
                       "Can't set current offset '%lld' - length is only '%lld'",
                       static_cast<long long>(offset), static_cast<long long>(mapper->dataLength));
    return RC_FAIL(RC_OUT_OF_RANGE);
}

RC StructureMapperSetDynamicEndianness(StructureMapper* mapper, ENDIAN_TYPE endianness)
{
    RC_REQUIRE(mapper != nullptr);
    mapper->dynamicEndianness = endianness;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentOffset(StructureMapper* mapper, int64_t* offset)
{
    RC_REQUIRE(mapper != nullptr);
    if (offset != nullptr)
        *offset = mapper->currentOffset / 8;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentRemainingSize(StructureMapper* mapper, int64_t* size)
{
    RC_REQUIRE(mapper != nullptr);
    if (size != nullptr)
        *size = mapper->remainingSize / 8;
    return RC_SUCCESS;
}

template <typename T> static RC queryField(StructureMapper* mapper, T** out, T* StructureMapper::*field)
{
    RC_REQUIRE(mapper != nullptr);
    if (out != nullptr)
        *out = mapper->*field;
    return RC_SUCCESS;
}

RC StructureMapperQueryCurrentByteArray(StructureMapper* mapper, ByteArray** out)
{
    return queryField(mapper, out, &StructureMapper::byteArray);
}
RC StructureMapperQueryCurrentByteView(StructureMapper* mapper, ByteView** out)
{
    return queryField(mapper, out, &StructureMapper::byteView);
}
RC StructureMapperQueryCurrentGrammar(StructureMapper* mapper, Grammar** out)
{
    return queryField(mapper, out, &StructureMapper::grammar);
}
RC StructureMapperQueryCurrentLogSrc(StructureMapper* mapper, LogSrc** out)
{
    return queryField(mapper, out, &StructureMapper::log);
}
RC StructureMapperQueryCurrentResults(StructureMapper* mapper, Results** out)
{
    return queryField(mapper, out, &StructureMapper::results);
}
RC StructureMapperQueryCurrentStructure(StructureMapper* mapper, Structure** out)
{
    return queryField(mapper, out, &StructureMapper::currentStructure);
}
RC StructureMapperQueryCurrentStructureElement(StructureMapper* mapper, StructureElement** out)
{
    return queryField(mapper, out, &StructureMapper::currentElement);
}

RC StructureMapperQueryDynamicEndianness(StructureMapper* mapper, ENDIAN_TYPE* endianness)
{
    RC_REQUIRE(mapper != nullptr && endianness != nullptr);
    if (mapper->dynamicEndianness != ENDIAN_UNDEFINED) {
        *endianness = mapper->dynamicEndianness;
        return RC_SUCCESS;
    }
    *endianness = ENDIAN_UNDEFINED;
    if (mapper->currentStructure != nullptr)
        RC_TRY(StructureQueryDefaultEndianness(mapper->currentStructure, endianness));
    return RC_SUCCESS;
}

RC StructureMapperQueryEndianness(StructureMapper* mapper, ENDIAN_TYPE* endianness)
{
    return StructureMapperQueryDynamicEndianness(mapper, endianness);
}

// ---- Expressions ----

// Where a message about the mapping's current element stands and what it names.
static int64_t evaluationContext(StructureMapper* mapper, std::string* where)
{
    const MappingFrame* frame = StructureMapperEnclosingFrame(mapper);
    if (frame == nullptr)
        return 0;
    *where = " - ";
    if (frame->element != nullptr)
        *where += std::string("element '") + MapperElementName(frame->element) + "' of ";
    *where += std::string("structure '") + MapperText(frame->name) + "'";
    return MapperAdd(MapperAdd(frame->start, static_cast<int64_t>(frame->offset)),
                     static_cast<int64_t>(frame->iterationBits));
}

void StructureMapperLogVariableNotFound(StructureMapper* mapper, const char* name)
{
    std::string where;
    const int64_t position = evaluationContext(mapper, &where);
    StructureMapperLog(mapper, 0, position, "EXP", 0, SEVERITY_ERROR, "Variable '%s' not found%s", name,
                       where.c_str());
}

RC StructureMapperEvaluateWith(StructureMapper* mapper, Expression* expression, MapperVariables* variables,
                               VALUE_TYPE type)
{
    RC_REQUIRE(expression != nullptr && mapper != nullptr && variables != nullptr);
    variables->mapper = mapper;
    variables->logMissing = true;
    // The evaluator does not know where the mapping stands: its messages are written here instead.
    const RC rc = ExpressionEvaluate(expression, nullptr, StructureMapperLookupVariable, variables,
                                     mapper->scratch, type);
    if (rc != RC_SUCCESS) {
        std::string where;
        const int64_t position = evaluationContext(mapper, &where);
        TarnString* text = nullptr;
        ExpressionQueryText(expression, &text);
        const char* reason = nullptr;
        ErrorQueryText(rc, &reason);
        StructureMapperLog(mapper, 0, position, "EXP", 0, SEVERITY_ERROR,
                           "Expression parser error: '%s': '%s'%s", reason != nullptr ? reason : "",
                           MapperText(text), where.c_str());
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureMapperEvaluateExpression(Expression* expression, void* names, void* data, StructureMapper* mapper,
                                     VALUE_TYPE type)
{
    RC_REQUIRE(expression != nullptr && mapper != nullptr);
    MapperVariables variables{};
    variables.names = static_cast<const GrowArray<TarnString*>*>(names);
    variables.variables = static_cast<LengthVariable*>(data);
    RC_TRY(StructureMapperEvaluateWith(mapper, expression, &variables, type));
    return RC_SUCCESS;
}

RC StructureMapperEvaluateSigned(StructureMapper* mapper, Expression* expression, int64_t* value)
{
    RC_TRY(StructureMapperEvaluateExpression(expression, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED));
    RC_TRY(ValueQueryNumberSigned(mapper->scratch, value));
    return RC_SUCCESS;
}

// ---- Scripts inside a mapping ----

// The mapper whose script runs on this thread now, innermost first.
static thread_local StructureMapper* tScriptMapper = nullptr;

static bool scriptStopped(void* context)
{
    return StructureMapperIsCancelled(static_cast<StructureMapper*>(context));
}

void StructureMapperEnterScriptCall(StructureMapper* mapper, MapperScriptCall* saved)
{
    saved->scriptMapper = tScriptMapper;
    tScriptMapper = mapper;
    ScriptStopScopeEnter(&saved->stop, scriptStopped, mapper);
}

void StructureMapperLeaveScriptCall(MapperScriptCall* saved)
{
    // The script may have changed the grammar: what the run resolved of it is resolved again.
    if (tScriptMapper != nullptr && tScriptMapper->run != nullptr)
        tScriptMapper->run->planStamp++;
    ScriptStopScopeLeave(&saved->stop);
    tScriptMapper = saved->scriptMapper;
}

void StructureMapperEnterScript(StructureMapper* mapper, Structure* structure, StructureElement* element,
                                uint64_t positionBits, int64_t remainingBits, MapperScriptState* saved)
{
    StructureMapperEnterScriptCall(mapper, &saved->call);
    saved->structure = mapper->currentStructure;
    saved->element = mapper->currentElement;
    saved->offset = mapper->currentOffset;
    saved->remainingSize = mapper->remainingSize;
    mapper->currentStructure = structure;
    mapper->currentElement = element;
    mapper->currentOffset = static_cast<int64_t>(positionBits);
    mapper->remainingSize = remainingBits;
}

void StructureMapperLeaveScript(StructureMapper* mapper, MapperScriptState* saved)
{
    StructureMapperLeaveScriptCall(&saved->call);
    mapper->currentStructure = saved->structure;
    mapper->currentElement = saved->element;
    mapper->currentOffset = saved->offset;
    mapper->remainingSize = saved->remainingSize;
}

RC StructureMapperContinueRun(StructureMapper* nested, StructureMapper* caller)
{
    RC_REQUIRE(nested != nullptr && caller != nullptr && nested != caller);
    nested->caller = caller;
    nested->root = caller->root;
    nested->scriptCaller = false;
    return RC_SUCCESS;
}

// While a mapper runs for a script of another mapper's run on this thread, it continues that run: its
// levels go on below the script's frame (so a script that maps its own grammar again ends at the level
// limit) and the run's cancel stops it. A mapper that already continues a run, or one the script's run
// passes through, is left as it is.
class ScriptCallerLink {
public:
    explicit ScriptCallerLink(StructureMapper* mapper)
    {
        StructureMapper* active = tScriptMapper;
        if (mapper->caller != nullptr || active == nullptr)
            return;
        for (StructureMapper* walk = active; walk != nullptr; walk = walk->caller)
            if (walk == mapper)
                return;
        mapper_ = mapper;
        mapper->caller = active;
        mapper->root = active->root;
        mapper->scriptCaller = true;
    }
    ~ScriptCallerLink()
    {
        if (mapper_ == nullptr)
            return;
        mapper_->caller = nullptr;
        mapper_->root = mapper_;
        mapper_->scriptCaller = false;
    }
    ScriptCallerLink(const ScriptCallerLink&) = delete;
    ScriptCallerLink& operator=(const ScriptCallerLink&) = delete;

private:
    StructureMapper* mapper_ = nullptr;
};

RC StructureMapperPlanElement(StructureMapper* mapper, StructureElement* element, const ElementPlan** plan)
{
    RC_REQUIRE(mapper != nullptr && element != nullptr && plan != nullptr);
    MappingRun* run = mapper->run;
    // While a script runs it may change the grammar between any two steps it asks for: resolved every time,
    // and stale for the run after it.
    if (run == nullptr || tScriptMapper != nullptr) {
        ElementPlan& entry = run != nullptr ? run->plans[element] : mapper->loosePlans[element];
        entry.stamp = 0;
        RC_TRY(ElementPlanResolve(element, &entry));
        *plan = &entry;
        return RC_SUCCESS;
    }
    const uint64_t changes = StructureElementQueryGrammarChangeCount();
    if (changes != run->planChanges) {
        run->planChanges = changes;
        run->planStamp++;
    }
    ElementPlan& entry = run->plans[element];
    if (entry.stamp != run->planStamp || entry.element != element) {
        entry.stamp = run->planStamp;
        const RC rc = ElementPlanResolve(element, &entry);
        if (rc != RC_SUCCESS) {
            entry.stamp = 0;
            return RC_FAIL(rc);
        }
    }
    *plan = &entry;
    return RC_SUCCESS;
}

// A slot is taken by the first element resolved at its index and then serves only that element; the array
// keeps the size it was made with, so a plan stays where it is while the run lives.
struct StructurePlan {
    int32_t count;
    std::unique_ptr<ElementPlan[]> elements;
};

StructurePlan* StructureMapperPlanStructure(StructureMapper* mapper, Structure* structure, int32_t count)
{
    MappingRun* run = mapper->run;
    if (run == nullptr || structure == nullptr || count <= 0)
        return nullptr;
    try {
        std::unique_ptr<StructurePlan>& entry = run->structures[structure];
        if (entry == nullptr) {
            std::unique_ptr<StructurePlan> made(new StructurePlan());
            made->count = count;
            made->elements.reset(new ElementPlan[static_cast<size_t>(count)]());
            entry = std::move(made);
        }
        return entry.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

RC StructureMapperPlanElementAt(StructureMapper* mapper, MappingFrame* frame, int32_t index,
                                StructureElement* element, const ElementPlan** plan)
{
    RC_REQUIRE(mapper != nullptr && frame != nullptr && element != nullptr && plan != nullptr);
    MappingRun* run = mapper->run;
    StructurePlan* plans = frame->plans;
    if (run == nullptr || plans == nullptr || index < 0 || index >= plans->count || tScriptMapper != nullptr)
        return StructureMapperPlanElement(mapper, element, plan);
    const uint64_t changes = StructureElementQueryGrammarChangeCount();
    if (changes != run->planChanges) {
        run->planChanges = changes;
        run->planStamp++;
    }
    ElementPlan& entry = plans->elements[index];
    if (entry.element == element && entry.stamp == run->planStamp) {
        *plan = &entry;
        return RC_SUCCESS;
    }
    if (entry.element != nullptr && entry.element != element)
        return StructureMapperPlanElement(mapper, element, plan);
    entry.stamp = run->planStamp;
    const RC rc = ElementPlanResolve(element, &entry);
    if (rc != RC_SUCCESS) {
        entry.stamp = 0;
        return RC_FAIL(rc);
    }
    *plan = &entry;
    return RC_SUCCESS;
}

// The name's slot in the results' element-name table, found once per plan stamp; NULL (and nothing kept)
// while no element of the name has a result yet, outside a run and while a script runs.
static RC variableSlot(StructureMapper* mapper, Results* results, TarnString* name, Result* const** slot)
{
    *slot = nullptr;
    MappingRun* run = mapper->run;
    const char* text = nullptr;
    uint32_t length = 0;
    if (run == nullptr || tScriptMapper != nullptr) {
        RC_TRY(StringQueryUTF8Bytes(name, &text, &length));
        RC_TRY(ResultsQueryNameSlot(results, text, length, slot));
        return RC_SUCCESS;
    }
    const uint64_t changes = StructureElementQueryGrammarChangeCount();
    if (changes != run->planChanges) {
        run->planChanges = changes;
        run->planStamp++;
    }
    MappingRun::VariableSlot*& recent =
        run->recentVariables[(reinterpret_cast<uintptr_t>(name) >> 4) % MappingRun::RECENT_VARIABLES];
    if (recent != nullptr && recent->name == name && recent->results == results &&
        recent->stamp == run->planStamp) {
        *slot = recent->slot;
        return RC_SUCCESS;
    }
    try {
        auto found = run->variables.find(name);
        if (found != run->variables.end() && found->second.results == results &&
            found->second.stamp == run->planStamp) {
            *slot = found->second.slot;
            recent = &found->second;
            return RC_SUCCESS;
        }
        RC_TRY(StringQueryUTF8Bytes(name, &text, &length));
        RC_TRY(ResultsQueryNameSlot(results, text, length, slot));
        if (*slot == nullptr)
            return RC_SUCCESS;
        MappingRun::VariableSlot& entry =
            found != run->variables.end() ? found->second : run->variables[name];
        if (entry.results != results) {
            Results* held = nullptr;
            RC_TRY(ResultsRetain(&held, results));
            RC_RELEASE(ResultsDestroy, entry.results);
            entry.results = held;
        }
        if (entry.name == nullptr)
            RC_TRY(StringRetain(&entry.name, name));
        entry.slot = *slot;
        entry.stamp = run->planStamp;
        recent = &entry;
    } catch (const std::bad_alloc&) {
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureMapperFindVariable(StructureMapper* mapper, TarnString* name, Value* value, bool* found)
{
    RC_REQUIRE(mapper != nullptr && name != nullptr && found != nullptr);
    *found = false;
    Results* results = mapper->results;
    if (results == nullptr)
        return RC_SUCCESS;
    Result* const* slot = nullptr;
    RC_TRY(variableSlot(mapper, results, name, &slot));
    // A small value is copied from the result without making it a record of the result's.
    if (slot != nullptr && *slot != nullptr)
        RC_TRY(ResultCopyValue(*slot, value, found));
    return RC_SUCCESS;
}

// The innermost frame of the run, across the mappers it nests.
MappingFrame* StructureMapperEnclosingFrame(StructureMapper* mapper)
{
    for (StructureMapper* walk = mapper; walk != nullptr; walk = walk->caller)
        if (walk->currentFrame != nullptr)
            return walk->currentFrame;
    return nullptr;
}

const char* StructureMapperStructureNameOf(StructureMapper* mapper, StructureElement* element)
{
    const MappingFrame* frame = StructureMapperEnclosingFrame(mapper);
    if (frame != nullptr)
        return MapperText(frame->name);
    // Outside a run the element's own structure is the best answer.
    Structure* structure = nullptr;
    TarnString* name = nullptr;
    if (element != nullptr && StructureElementQueryEnclosingStructure(element, &structure) == RC_SUCCESS &&
        structure != nullptr)
        StructureQueryName(structure, &name);
    return MapperText(name);
}

int32_t StructureMapperNextLevel(StructureMapper* mapper, int32_t outside)
{
    const MappingFrame* frame = StructureMapperEnclosingFrame(mapper);
    return frame != nullptr ? frame->level + 1 : outside;
}

RC StructureMapperReportProgress(StructureMapper* mapper, MappingFrame* frame)
{
    if (mapper->progress == nullptr)
        return RC_SUCCESS;
    const uint64_t done =
        static_cast<uint64_t>(frame->start) + frame->offset + static_cast<uint64_t>(frame->lengthOffset) * 8;
    const double total = static_cast<double>(mapper->dataLength) * 8.0;
    bool cancel = false;
    const RC rc = mapper->progress(mapper->progressContext, mapper, kProgressText,
                                   total > 0 ? static_cast<double>(done) * 100.0 / total : 100.0, &cancel);
    if (cancel)
        frame->stop = true;
    return rc;
}

// ---- Runs ----

// Opens the run's shared state when this mapper starts an outermost run; nested runs use their caller's.
class RunScope {
public:
    explicit RunScope(StructureMapper* mapper) : mapper_(mapper)
    {
        if (mapper->run != nullptr)
            return;
        if (mapper->caller != nullptr && !mapper->scriptCaller && mapper->caller->run != nullptr) {
            mapper->run = mapper->caller->run;
            borrowed_ = true;
            return;
        }
        own_ = new (std::nothrow) MappingRun();
        if (own_ == nullptr)
            return;
        own_->resultLimit = mapper->dataLength > (std::numeric_limits<uint64_t>::max() - 1000000) / 16
                                ? std::numeric_limits<uint64_t>::max()
                                : mapper->dataLength * 16 + 1000000;
        own_->memoryLimit = memoryBudgetOf(mapper);
        mapper->run = own_;
    }
    ~RunScope()
    {
        // The scripts the run started end with it, while the run is still there for what they do.
        if (borrowed_ || own_ != nullptr)
            StructureElementCustomEndRun(mapper_);
        if (borrowed_)
            mapper_->run = nullptr;
        if (own_ == nullptr)
            return;
        mapper_->run = nullptr;
        const uint64_t leftOut = own_->traceBudget.leftOut();
        delete own_;
        if (leftOut > 0)
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Trace lines left out while mapping: '%llu'",
                             static_cast<unsigned long long>(leftOut));
    }
    bool ok() const { return mapper_->run != nullptr; }
    // Counts from the results the run fills.
    void start(Results* results)
    {
        if (own_ == nullptr)
            return;
        ResultsQueryAddedCount(results, &own_->addedAtStart);
        own_->memoryCheckedAt = own_->addedAtStart;
        ResultsQueryMemoryUsage(results, &own_->memoryAtStart);
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    StructureMapper* mapper_;
    MappingRun* own_ = nullptr;
    bool borrowed_ = false;
};

// Makes `results` the mapper's current results, holding a reference until the next run, the dump or the end.
static RC holdResults(StructureMapper* mapper, Results* results)
{
    if (mapper->results == results)
        return RC_SUCCESS;
    Results* held = nullptr;
    if (results != nullptr)
        RC_TRY(ResultsRetain(&held, results));
    RC_RELEASE(ResultsDestroy, mapper->results);
    mapper->results = held;
    return RC_SUCCESS;
}

// The mapping loop: the start structure over a range (bytes; NULL: the whole array as it is now).
static RC processWithCancel(StructureMapper* mapper, Structure* start, const uint64_t* range,
                            int64_t* mappedBits, bool* failed, bool* zero)
{
    uint64_t begin = 0;
    uint64_t length = 0;
    if (range != nullptr) {
        begin = range[0];
        length = range[1];
    } else {
        BYTEARRAYLENGTH current = 0;
        RC_TRY(ByteArrayQueryLength(mapper->byteArray, &current));
        length = current;
    }
    const uint64_t bitLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 8;
    if (begin > bitLimit || length > bitLimit - begin)
        return RC_FAIL(RC_OUT_OF_RANGE);
    int64_t bits = 0;
    bool notFailed = false;
    bool stop = false;
    const MappingEntry entry =
        mapper->caller != nullptr && !mapper->scriptCaller ? MAPPING_ENTRY_NESTED : MAPPING_ENTRY_RUN;
    const RC rc = StructureMapperMapStructureElements(
        mapper, start, nullptr, mapper->topLevel, true, static_cast<int64_t>(begin * 8),
        static_cast<int64_t>(length * 8), StructureMapperNextLevel(mapper, 0), entry, &bits, &notFailed,
        &stop);
    // A script stopped by the cancel fails its step: the run still ends as cancelled.
    if (rc != RC_SUCCESS && !StructureMapperIsCancelled(mapper))
        return RC_FAIL(rc);
    if (stop || StructureMapperIsCancelled(mapper)) {
        StructureMapperLog(mapper, 0, 0, "MAP", 0, SEVERITY_INFO, "Structure mapping canceled");
        return RC_SUCCESS;
    }
    if (mapper->postPass != nullptr)
        RC_TRY(ResultsIterate(mapper->results, mapper->postPass, mapper->postPassContext, true));
    if (mappedBits != nullptr)
        *mappedBits = bits;
    if (failed != nullptr)
        *failed = !notFailed;
    if (zero != nullptr)
        *zero = false;
    return RC_SUCCESS;
}

// Holds the log's messages back for the run and delivers them at its end.
class DeferredLog {
public:
    explicit DeferredLog(LogSrc* log) : log_(log)
    {
        if (log_ != nullptr && LogSrcSetDeferred(log_, true) != RC_SUCCESS)
            log_ = nullptr;
    }
    RC finish(bool all)
    {
        if (log_ == nullptr)
            return RC_SUCCESS;
        FirstFailure failure;
        failure.keep(LogSrcDeliverDeferred(log_, all));
        failure.keep(LogSrcSetDeferred(log_, false));
        log_ = nullptr;
        return failure.result();
    }
    ~DeferredLog() { finish(true); }
    DeferredLog(const DeferredLog&) = delete;
    DeferredLog& operator=(const DeferredLog&) = delete;

private:
    LogSrc* log_;
};

static RC mapStructuresKeepingCallback(StructureMapper* mapper, Structure* start, const uint64_t* range,
                                       int64_t* mappedBits, bool* failed, bool* zero)
{
    const ScriptCallerLink link(mapper);
    RunScope run(mapper);
    if (!run.ok())
        return RC_FAIL(RC_OUT_OF_MEMORY);
    run.start(mapper->results);
    if (mapper->progress != nullptr) {
        bool cancel = false;
        RC_TRY(mapper->progress(mapper->progressContext, mapper, kProgressText, 0.0, &cancel));
        if (cancel) {
            StructureMapperCancel(mapper);
            return RC_SUCCESS;
        }
    }
    DeferredLog deferred(mapper->log);
    StructureMapperLog(mapper, 0, 0, "MAP", 0, SEVERITY_INFO, "Started Structure Mapping");
    bool runFailed = false;
    const RC rc = processWithCancel(mapper, start, range, mappedBits, &runFailed, zero);
    if (rc == RC_SUCCESS)
        StructureMapperLog(mapper, 0, 0, "MAP", 0, SEVERITY_INFO, "Ended Structure Mapping");
    if (failed != nullptr)
        *failed = runFailed;
    const RC delivered = deferred.finish(rc != RC_SUCCESS || runFailed);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    RC_TRY(delivered);
    return RC_SUCCESS;
}

RC StructureMapperMapStructures(StructureMapper* mapper, Results* results, const uint64_t range[2],
                                int64_t* mappedBits, bool* failed, bool* zero)
{
    RC_REQUIRE(mapper != nullptr && results != nullptr);
    // A whole run from a script inside this mapper's own run would take the results from under it.
    if (mapper->run != nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    Structure* start = nullptr;
    RC_TRY(GrammarQueryStartNode(mapper->grammar, &start));
    if (start == nullptr) {
        if (failed != nullptr)
            *failed = true;
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    RC_TRY(holdResults(mapper, results));
    mapper->postPass = nullptr;
    mapper->postPassContext = nullptr;
    RC_TRY(mapStructuresKeepingCallback(mapper, start, range, mappedBits, failed, zero));
    return RC_SUCCESS;
}

RC StructureMapperProcessFile(StructureMapper* mapper, Results* results, bool* failed, bool* zero)
{
    RC_REQUIRE(mapper != nullptr);
    ScopedRef<Results, ResultsDestroy> own;
    if (results == nullptr) {
        Results* made = nullptr;
        RC_TRY(ResultsCreate(&made));
        own.reset(made);
        results = made;
    }
    RC_TRY(ResultsSetByteArray(results, mapper->byteArray));
    const uint64_t range[2] = {0, mapper->dataLength};
    bool runFailed = false;
    RC_TRY(StructureMapperMapStructures(mapper, results, range, nullptr, &runFailed, zero));
    if (runFailed)
        StructureMapperLog(mapper, 0, 0, "MAP", 0, SEVERITY_ERROR, "Failed to map structures");
    if (failed != nullptr)
        *failed = runFailed;
    return RC_SUCCESS;
}

// Adds a mapped length to the current offset and takes it from the remaining size, saturating.
static void advanceCurrentOffset(StructureMapper* mapper, int64_t bits)
{
    mapper->currentOffset = MapperAdd(mapper->currentOffset, bits);
    mapper->remainingSize = mapper->remainingSize - bits < 0 ? 0 : mapper->remainingSize - bits;
}

// Whether the current offset and remaining size lie within the data.
static bool currentRangeFits(StructureMapper* mapper)
{
    const uint64_t dataBits = static_cast<uint64_t>(MapperBits(
        static_cast<int64_t>(std::min<uint64_t>(mapper->dataLength, static_cast<uint64_t>(INT64_MAX)))));
    return mapper->currentOffset >= 0 && mapper->remainingSize >= 0 &&
           static_cast<uint64_t>(mapper->currentOffset) <= dataBits &&
           static_cast<uint64_t>(mapper->remainingSize) <=
               dataBits - static_cast<uint64_t>(mapper->currentOffset);
}

// The outputs of a structure mapped for a script: its length in bytes and its stop, which also stops the run.
static void handOutStructure(StructureMapper* mapper, int64_t bits, bool stopped, int64_t* length, bool* zero,
                             bool* stop, bool* zero2)
{
    if (stopped)
        markStopped(mapper);
    if (length != nullptr)
        *length = bits / 8;
    if (zero != nullptr)
        *zero = false;
    if (stop != nullptr)
        *stop = stopped;
    if (zero2 != nullptr)
        *zero2 = false;
}

RC StructureMapperProcessStructure(StructureMapper* mapper, Structure* structure, int64_t* length, bool* zero,
                                   bool* stop, bool* zero2)
{
    RC_REQUIRE(mapper != nullptr && structure != nullptr);
    MappingFrame* frame = mapper->currentFrame;
    if (frame == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (!currentRangeFits(mapper))
        return RC_FAIL(RC_OUT_OF_RANGE);
    int64_t bits = 0;
    bool notFailed = false;
    bool stopped = false;
    RC_TRY(StructureMapperMapStructureElements(mapper, structure, nullptr, false, true, mapper->currentOffset,
                                               mapper->remainingSize, frame->level + 1, MAPPING_ENTRY_NESTED,
                                               &bits, &notFailed, &stopped));
    advanceCurrentOffset(mapper, bits);
    frame->iterationBits += static_cast<uint64_t>(bits);
    frame->elementBits += static_cast<uint64_t>(bits);
    handOutStructure(mapper, bits, stopped, length, zero, stop, zero2);
    return RC_SUCCESS;
}

RC StructureMapperProcessStructureAtPosition(StructureMapper* mapper, Structure* structure,
                                             const uint64_t range[2], int64_t* length, bool* zero, bool* stop,
                                             bool* zero2)
{
    RC_REQUIRE(mapper != nullptr && structure != nullptr && range != nullptr);
    const uint64_t position = range[0];
    const uint64_t size = range[1];
    if (position > mapper->dataLength || size > mapper->dataLength - position) {
        const uint32_t flags =
            LOG_MESSAGE_HIGHLIGHT | (mapper->currentFrame != nullptr ? mapper->currentFrame->logFlags : 0);
        StructureMapperLog(
            mapper, flags,
            MapperBits(static_cast<int64_t>(std::min<uint64_t>(position, static_cast<uint64_t>(INT64_MAX)))),
            "MAP", 0, SEVERITY_ERROR,
            "Trying to map structure at position '%llu' with length '%llu' - exceeds file length '%llu'",
            static_cast<unsigned long long>(position), static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(mapper->dataLength));
        return RC_FAIL(RC_OUT_OF_RANGE);
    }
    const ScriptCallerLink link(mapper);
    RunScope run(mapper);
    if (!run.ok())
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (mapper->results == nullptr) {
        Results* made = nullptr;
        RC_TRY(ResultsCreate(&made));
        const ScopedRef<Results, ResultsDestroy> own(made);
        RC_TRY(holdResults(mapper, made));
    }
    run.start(mapper->results);
    int64_t bits = 0;
    bool notFailed = false;
    bool stopped = false;
    RC_TRY(StructureMapperMapStructureElements(
        mapper, structure, nullptr, false, false, static_cast<int64_t>(position * 8),
        static_cast<int64_t>(size * 8), StructureMapperNextLevel(mapper, 1), MAPPING_ENTRY_NESTED, &bits,
        &notFailed, &stopped));
    handOutStructure(mapper, bits, stopped, length, zero, stop, zero2);
    return RC_SUCCESS;
}

RC StructureMapperProcessElementWithSizeBits(StructureMapper* mapper, StructureElement* element,
                                             int64_t sizeBits, int64_t* lengthBits, bool* notMatched)
{
    RC_REQUIRE(mapper != nullptr && element != nullptr);
    MappingFrame* frame = mapper->currentFrame;
    if (frame == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (!currentRangeFits(mapper))
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(StructureMapperMapElement(mapper, frame, element, sizeBits));
    const int64_t bits = static_cast<int64_t>(frame->elementBits);
    advanceCurrentOffset(mapper, bits);
    if (lengthBits != nullptr)
        *lengthBits = bits;
    if (notMatched != nullptr)
        *notMatched = frame->notMatched;
    return RC_SUCCESS;
}

RC StructureMapperProcessElementWithSize(StructureMapper* mapper, StructureElement* element, int64_t size,
                                         int64_t* length, bool* notMatched)
{
    const int64_t sizeBits = MapperBits(size);
    int64_t bits = 0;
    RC_TRY(StructureMapperProcessElementWithSizeBits(mapper, element, sizeBits, &bits, notMatched));
    if (length != nullptr)
        *length = bits / 8;
    return RC_SUCCESS;
}

// ---- Dump ----

struct DumpContext {
    GioStream* stream;
    int32_t depth;
};

static RC dumpWrite(DumpContext* dump, const std::string& text)
{
    RC_TRY(GioWrite(dump->stream, text.data(), text.size()));
    return RC_SUCCESS;
}

static std::string indentFor(int32_t level)
{
    const int32_t width = level <= 0 ? 1 : level * 4;
    return std::string(static_cast<size_t>(width - 1), ' ') + " ";
}

static RC dumpResult(Result* result, void* context)
{
    DumpContext* dump = static_cast<DumpContext*>(context);
    int32_t level = 0;
    if (result != nullptr)
        RC_TRY(ResultQueryLevel(result, &level));
    for (; dump->depth > level; dump->depth--)
        RC_TRY(dumpWrite(dump, indentFor(dump->depth - 1) + "}\n"));
    if (result == nullptr)
        return RC_SUCCESS;
    uint32_t type = 0;
    RC_TRY(ResultQueryType(result, &type));
    const std::string indent = indentFor(level);
    int32_t children = 0;
    RC_TRY(ResultQueryChildCount(result, &children));
    std::string line;
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE: {
        Structure* structure = nullptr;
        int32_t iteration = 0;
        RC_TRY(ResultQueryStructure(result, &structure, &iteration));
        TarnString* name = nullptr;
        if (structure != nullptr)
            RC_TRY(StructureQueryName(structure, &name));
        int64_t start = 0;
        RC_TRY(ResultQueryStartBits(result, &start));
        line = indent + (structure != nullptr ? MapperText(name) : "Root") + " [" +
               std::to_string(iteration) + "] (" + std::to_string(start / 8);
        if (start % 8 != 0)
            line += ":" + std::to_string(start % 8);
        line += ")\n";
        if (children > 0)
            line += indent + "{\n";
        break;
    }
    case RESULT_STRUCTURE_END_TYPE:
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE: {
        StructureElement* element = nullptr;
        int32_t iteration = 0;
        RC_TRY(ResultQueryStructureElement(result, &element, nullptr, &iteration));
        TarnString* name = nullptr;
        RC_TRY(StructureElementQueryName(element, &name));
        TarnString* text = nullptr;
        RC_TRY(StringCreate(&text, nullptr));
        const StringHolder own(text);
        TarnString* fixedName = nullptr;
        RC_TRY(ResultQueryStringRepresentation(result, text, true, &fixedName));
        line = indent + MapperText(name) + ": " + MapperText(text) + " [" + std::to_string(iteration) + "]\n";
        if (children > 0)
            line += indent + "{\n";
        break;
    }
    case RESULT_MASK_TYPE: {
        Mask* mask = nullptr;
        RC_TRY(ResultQueryMask(result, &mask));
        TarnString* name = nullptr;
        RC_TRY(MaskQueryName(mask, &name));
        uint64_t maskValue = 0;
        RC_TRY(MaskQueryValue(mask, &maskValue));
        Value* value = nullptr;
        RC_TRY(ResultQueryValue(result, &value));
        TarnString* text = nullptr;
        RC_TRY(StringCreate(&text, nullptr));
        const StringHolder own(text);
        if (value != nullptr)
            RC_TRY(ValueQueryStringRepresentation(value, text, NUMBER_DISPLAY_HEX));
        TarnString* valueName = nullptr;
        if (value != nullptr)
            ValueQueryName(value, &valueName);
        char hex[32];
        snprintf(hex, sizeof hex, " (0x%llX): ", static_cast<unsigned long long>(maskValue));
        line = indent + MapperText(name) + hex + MapperText(text);
        if (valueName != nullptr)
            line += std::string(": ") + MapperText(valueName);
        line += "\n";
        break;
    }
    default:
        TraceMessageHigh(nullptr, kEngineSource, __LINE__, "Invalid result type '%d'",
                         static_cast<int>(type));
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (!line.empty())
        RC_TRY(dumpWrite(dump, line));
    dump->depth = level;
    return RC_SUCCESS;
}

RC StructureMapperDumpFile(StructureMapper* mapper, GioStream* stream)
{
    RC_REQUIRE(mapper != nullptr && stream != nullptr);
    if (mapper->run != nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    {
        Results* results = nullptr;
        RC_TRY(ResultsCreate(&results));
        const ScopedRef<Results, ResultsDestroy> own(results);
        RC_TRY(holdResults(mapper, results));
    }
    // The mapper lets go of the results whatever the run did: the first failure is returned.
    Structure* start = nullptr;
    RC rc = GrammarQueryStartNode(mapper->grammar, &start);
    if (rc == RC_SUCCESS && start == nullptr)
        rc = RC_INVALID_PARAMETER;
    DumpContext dump{stream, 0};
    if (rc == RC_SUCCESS) {
        mapper->postPass = dumpResult;
        mapper->postPassContext = &dump;
        rc = mapStructuresKeepingCallback(mapper, start, nullptr, nullptr, nullptr, nullptr);
        mapper->postPass = nullptr;
        mapper->postPassContext = nullptr;
    }
    FirstFailure failure;
    failure.keep(rc);
    failure.keep(holdResults(mapper, nullptr));
    RC_TRY(failure.result());
    return RC_SUCCESS;
}
