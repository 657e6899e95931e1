// Private to the engine: not installed, not for host programs.
// What the element kinds' map operations and the mapper's own files share of the structure mapper.
#ifndef PLENWOOD_MAPPERIMPL_H
#define PLENWOOD_MAPPERIMPL_H

#include "c/array.h"
#include "c/element.h"
#include "c/elementkind.h"
#include "c/lengthdata.h"
#include "c/log.h"
#include "c/results.h"
#include "c/structuremapper.h"
#include "c/strutil.h"
#include "c/twscript.h"

#include <atomic>
#include <stdint.h>
#include <unordered_map>

typedef struct _StringFactory StringFactory;
typedef struct _ScriptRunner ScriptRunner;
typedef struct _ScriptRunnerCache ScriptRunnerCache;
typedef struct _StateMachine StateMachine;

// ---- For the element kinds ----

// Borrowed: where an evaluation leaves its result.
Value* StructureMapperQueryScratchValue(StructureMapper* mapper);
// Evaluates as a signed number (type 4) in the mapping's context and reads the scratch value.
RC StructureMapperEvaluateSigned(StructureMapper* mapper, Expression* expression, int64_t* value);
StringFactory* StructureMapperQueryStringFactory(StructureMapper* mapper);

// Every mapping message goes through here: tag, number and severity as LogSrcMessage, the position in bits.
// Without a log source nothing is formatted and 0 is returned.
RC StructureMapperLog(StructureMapper* mapper, uint32_t flags, int64_t positionBits, const char* tag,
                      int32_t number, int32_t severity, const char* format, ...)
    __attribute__((format(printf, 7, 8)));
// The highlighted debug message of an element whose length, `bits`, reaches past the `remaining` bits; the
// tag names the element's kind. Returns StructureMapperLog's code untraced.
RC StructureMapperLogLengthExceeds(StructureMapper* mapper, StructureElement* element, int64_t positionBits,
                                   const char* tag, int64_t bits, int64_t remaining);

// Between the two the mapper is the one running a script on this thread: a mapper that the script makes
// and runs continues its run, and a cancel of the run stops the script. Every script a mapping runs is
// called between them.
struct MapperScriptCall {
    StructureMapper* scriptMapper; // the mapper running a script on this thread before
    ScriptStopScope stop;          // the mapper's cancel stops the script
};
void StructureMapperEnterScriptCall(StructureMapper* mapper, MapperScriptCall* saved);
void StructureMapperLeaveScriptCall(MapperScriptCall* saved);

// What a script sees of the mapping while an element's script or hooks run: set before, restored after.
// The two also enter and leave the script call.
struct MapperScriptState {
    Structure* structure;
    StructureElement* element;
    int64_t offset;        // bits
    int64_t remainingSize; // bits
    MapperScriptCall call;
};
void StructureMapperEnterScript(StructureMapper* mapper, Structure* structure, StructureElement* element,
                                uint64_t positionBits, int64_t remainingBits, MapperScriptState* saved);
void StructureMapperLeaveScript(StructureMapper* mapper, MapperScriptState* saved);
// The two around a scope: a script's steps run as a sequence, and every exit leaves the script.
class MapperScriptScope {
public:
    MapperScriptScope(StructureMapper* mapper, Structure* structure, StructureElement* element,
                      uint64_t positionBits, int64_t remainingBits)
        : mapper_(mapper)
    {
        StructureMapperEnterScript(mapper, structure, element, positionBits, remainingBits, &saved_);
    }
    ~MapperScriptScope() { StructureMapperLeaveScript(mapper_, &saved_); }
    MapperScriptScope(const MapperScriptScope&) = delete;
    MapperScriptScope& operator=(const MapperScriptScope&) = delete;

private:
    StructureMapper* mapper_;
    MapperScriptState saved_;
};

// A mapper made for a grammar reference continues the calling mapper's run: its structures nest below the
// caller's current frame (levels and the already-mapped checks go on across both), it stops on the caller's
// cancel, and it counts against the caller's result budget.
RC StructureMapperContinueRun(StructureMapper* nested, StructureMapper* caller);

// Whether the run this mapper belongs to was cancelled (its own flag or the outermost run's).
bool StructureMapperIsCancelled(StructureMapper* mapper);

// Positions for LogSrcMessage: byte offset and the bit within it.
LOG_POS StructureMapperPosition(int64_t bits);

// The opening the kinds' map operations share: the arguments checked, the outputs cleared, whether the
// element is disabled, and its effective length and unit (`unit` may be NULL). Inline, as every element of
// the general path comes through here; the first failure is returned untraced, for the caller to trace.
inline RC StructureElementMapOpening(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, Value** value,
                                     int64_t* length, bool* exceeded, bool* result, bool* disabled,
                                     int64_t* stored, LENGTH_UNIT* unit)
{
    if (runtime == nullptr || element == nullptr || value == nullptr || length == nullptr || exceeded == nullptr)
        return RC_INVALID_PARAMETER;
    *value = nullptr;
    *length = 0;
    *exceeded = false;
    if (result != nullptr)
        *result = false;
    const RC rc = StructureElementQueryDisabled(element, disabled);
    if (rc != RC_SUCCESS)
        return rc;
    return StructureElementMapLength(runtime, element, stored, unit);
}

// ---- For the mapper's own files ----

// Sums and byte-to-bit conversions of positions and lengths saturate: past 2^63 - 1 bits is "more than
// remains", never a wrap.
inline int64_t MapperAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}
inline int64_t MapperBits(int64_t bytes)
{
    return LengthDataToBitsSaturated(bytes, LENGTH_BYTE);
}

// The UTF-8 text of a name for messages and the dump; "" for none.
inline const char* MapperText(const TarnString* text)
{
    const char* utf8 = text != nullptr ? StringGetUTF8String(text) : nullptr;
    return utf8 != nullptr ? utf8 : "";
}
inline const char* MapperElementName(StructureElement* element)
{
    TarnString* name = nullptr;
    StructureElementQueryName(element, &name);
    return MapperText(name);
}

// What a run resolved of one element through its inheritance chains, once. Pointers are borrowed from the
// grammar: a plan is good until a script ends (scripts may change the grammar) or the grammar counts a
// change; the mapper then resolves it again on its next use.
struct ElementPlan {
    StructureElement* element;
    uint64_t stamp; // the run's plan stamp it was resolved under
    STRUCTURE_ELEMENT_TYPE kind;
    bool disabled;
    bool mustMatch;
    bool hasLength; // a length above 0 or an expression: the element needs room at a structure's end
    int64_t repeatMin;
    Expression* repeatMinExpression;
    int64_t repeatMax;
    Expression* repeatMaxExpression;
    Script* script;
    Value* minValue;
    Value* maxValue;
    int32_t fixedValueCount;
    Expression* valueExpression;
    // Numbers: read from the plan without the kind's own map operation.
    NUMBER_TYPE numberType;
    int64_t lengthValue;
    LENGTH_UNIT lengthUnit;
    Expression* lengthExpression;
    ENDIAN_TYPE endianness; // the element's own, possibly ENDIAN_DYNAMIC
    SIGNED_TYPE signedType;
    int32_t maskCount;
    // A whole-byte integer of a fixed length (bits, 8 to 64) read without the general checks; 0 otherwise.
    int64_t wholeBits;
    // Such an integer with nothing to check or compute: no script, value expression, limits, fixed values
    // or masks. Its step reads it and adds its result.
    bool plainNumber;
    // Such a plain number mapped once (repeat bounds known, at most one): the structure step maps it alone.
    bool plainSingle;
    // A binary or string with nothing to check or compute: no script, value expression, limits or fixed
    // values. Its result may name its bytes without a value being made.
    bool plainRange;
};

// The element's plan for this run, resolved again when stale. The plan stays where it is for the run (a
// later resolution rewrites it in place). Outside a run, or while a script of the run is running, the plan
// is resolved on every call.
RC StructureMapperPlanElement(StructureMapper* mapper, StructureElement* element, const ElementPlan** plan);
// The plans of one structure's elements by index, kept by the run; none outside a run.
struct StructurePlan;
struct MappingFrame;
StructurePlan* StructureMapperPlanStructure(StructureMapper* mapper, Structure* structure, int32_t count);
// The plan of the element at `index` of the frame's structure: from the frame's structure plan when the
// element still stands there, else as StructureMapperPlanElement.
RC StructureMapperPlanElementAt(StructureMapper* mapper, MappingFrame* frame, int32_t index,
                                StructureElement* element, const ElementPlan** plan);
// Resolves every field of a plan from the grammar.
RC ElementPlanResolve(StructureElement* element, ElementPlan* plan);
// The number map operation on a resolved plan: as the kind's own, without resolving anything again.
// With `into`, the number is read into it (and *value is `into`) instead of a value of its own.
RC StructureElementNumberMapPlanned(StructureMapper* mapper, const ElementPlan* plan, uint64_t position,
                                    int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                    Value* into = nullptr);

// ValueSetSmallPayload for a signed or unsigned integer, short for a value holding no string or bytes (in
// c/value.cpp, next to it; the mapper's number step sets one per field).
RC ValueSetWholeNumber(Value* value, VALUE_TYPE type, uint64_t payload, uint32_t bitSize);

// A whole-byte integer of `count` (1..8) bytes at `byte` read into `into` (its bit size set) from the
// mapper's window, and its type and payload into *type and *payload when asked; `read` false, and nothing
// changed, when the window cannot serve the bytes.
RC StructureMapperReadWholeNumber(StructureMapper* mapper, uint64_t byte, uint32_t count, ENDIAN_TYPE order,
                                  SIGNED_TYPE signedType, Value* into, bool* read, VALUE_TYPE* type = nullptr,
                                  uint64_t* payload = nullptr);

struct OffsetReference {
    Structure* structure; // a handle
    ElementTrialHandle element;
    ElementTrialHandle sizeElement; // none: element NULL
    uint64_t target;                // bytes
    uint64_t size;                  // bytes
};

struct LengthVariable {
    bool previous; // resolved from earlier results
    bool found;
    Value* value;
};

// The state of one structure being mapped; lives in the structure step's own storage. Scripts run by the
// step may change or delete what the grammar holds: the frame keeps references on the structure and on the
// texts and expression it reads across them, so a change takes effect from the next step.
struct MappingFrame {
    StructureMapper* mapper;
    MappingFrame* parent; // the enclosing frame, across mappers of one run
    Structure* structure; // a handle while the frame is installed
    int32_t level;
    int64_t start;         // bits, absolute
    uint64_t offset;       // bits consumed by finished iterations
    int64_t size;          // bits available from start
    uint64_t alignment;    // bytes
    uint64_t skippedTotal; // bits skipped for alignment
    TarnString* name;      // a reference while set
    ORDER_TYPE order;
    Expression* lengthExpression; // a reference while set
    bool lengthPending;
    GrowArray<LengthVariable> lengthVariables;
    const GrowArray<TarnString*>* variableNames; // lent by lengthExpression
    TarnString* lengthText;                      // a reference while set
    const char* lengthName;                      // UTF-8, without a leading "this."; within lengthText
    int64_t lengthOffset;                        // bytes
    int64_t repeatMin;
    int64_t repeatMax; // -1 unlimited
    uint64_t repeatCount;
    bool repeatCountSet;
    int32_t elementCount;
    uint32_t logFlags;
    bool verbose;
    bool notMatched;
    bool stop;
    bool done;
    bool lengthInvalid;
    bool noTrailingSkip;
    bool lengthResolved;
    bool lengthFixed;
    int64_t iteration;
    int64_t length;   // bytes
    int64_t endLimit; // bits
    uint64_t iterationBits;
    uint64_t iterationSkip;
    int64_t matched; // -1 before the first iteration
    Result* openStart;
    GrowArray<OffsetReference> offsetReferences; // each holds its structure and elements
    uint64_t elementBits;
    int64_t elementRepeatMin;
    int64_t elementRepeatMax;
    int64_t elementRepeatCount;
    StructureElement* element; // the element being mapped, for messages; none between elements
    StructurePlan* plans;       // the run's plans of the structure's elements; none outside a run
};

// What one outermost run shares with every mapper it nests.
struct MappingRun;

struct _StructureMapper {
    Grammar* grammar;
    ByteArray* byteArray;
    ByteView* byteView;
    Value* scratch;
    // The value a number without a script is read into: its result copies it. Lent to one number at a
    // time; a number read while it is lent gets a value of its own.
    Value* numberValue;
    bool numberValueLent;
    uint64_t dataLength; // bytes
    StringFactory* factory;
    Results* results; // a reference while set
    LogSrc* log;
    ScriptEngine* lua;
    ScriptEngine* python;
    ScriptEngine* binaryTemplate;
    SCRIPT_ENGINE_KIND engineKind;
    uint32_t verbose;
    std::atomic<bool> cancel;
    Structure* currentStructure;
    StructureElement* currentElement;
    int64_t currentOffset; // bits
    int64_t remainingSize; // bits
    ENDIAN_TYPE dynamicEndianness;
    MappingFrame* currentFrame;
    bool topLevel;
    StateMachine* stateMachine;
    FNRESULTCALLBACK postPass;
    void* postPassContext;
    ScriptRunner* runner;
    ScriptRunnerCache* runners; // custom elements' runners while a run lasts
    FNPROGRESS progress;
    void* progressContext;
    StructureMapper* caller; // the mapper whose run this one continues; none for an outermost run
    bool scriptCaller;       // the caller runs the script that runs this mapper: levels and cancel go on,
                             // the results and their budget are this mapper's own
    StructureMapper* root;   // the outermost mapper of the run: this one without a caller
    MappingRun* run;         // the outermost run's shared state while one runs
    // A copy of the bytes ahead of the last whole-byte field read, so that the fields after it are read
    // without the view: good while the byte array's change counter stays windowCounter.
    uint64_t windowStart; // bytes
    uint64_t windowLength;
    uint64_t windowCounter;
    uint8_t window[4096];
    uint32_t budgetCountdown; // stop checks left before the next look at the budgets
    // The plans of elements mapped outside a run; resolved on every use. Node-based: a plan stays where it
    // is while the mapper lives.
    std::unordered_map<StructureElement*, ElementPlan> loosePlans;
    uint64_t memoryBudget; // bytes the host set; 0: the default
};

// How a structure step was reached: a reference from an enclosing frame (structure element, structure
// reference, floating structure, grammar reference, a script) stops when an enclosing frame maps the same
// structure at the same bit; an offset target is checked by the offset processing itself.
enum MappingEntry { MAPPING_ENTRY_RUN, MAPPING_ENTRY_NESTED, MAPPING_ENTRY_OFFSET };

// The structure step: maps `structure` over {start, size} bits at `level`. `mappedBits`, `notFailed` and
// `stop` may not be NULL.
RC StructureMapperMapStructureElements(StructureMapper* mapper, Structure* structure, TarnString* displayName,
                                       bool topLevel, bool addSizeToEnclosing, int64_t start, int64_t size,
                                       int32_t level, MappingEntry entry, int64_t* mappedBits,
                                       bool* notFailed, bool* stop);
// Whether the run's budgets are spent (logged once); resets the mapper's countdown to the next look.
bool StructureMapperBudgetReached(StructureMapper* mapper);
// How many stop checks pass between two looks at the budgets: a run may go that many steps past one.
const uint32_t kBudgetCheckEvery = 32;
// Whether the run must end now: a cancel at once, the budgets every kBudgetCheckEvery checks (and on every
// check once spent).
inline bool StructureMapperShouldStop(StructureMapper* mapper)
{
    if (mapper->cancel.load(std::memory_order_relaxed) ||
        mapper->root->cancel.load(std::memory_order_relaxed))
        return true;
    if (mapper->budgetCountdown > 1) {
        mapper->budgetCountdown--;
        return false;
    }
    return StructureMapperBudgetReached(mapper);
}
// The innermost frame of the run, across the mappers it nests; NULL outside a mapping.
MappingFrame* StructureMapperEnclosingFrame(StructureMapper* mapper);
// The name of the structure the run is in, for messages about its element: outside a run, the
// element's own structure ("" without one).
const char* StructureMapperStructureNameOf(StructureMapper* mapper, StructureElement* element);
// Reports progress after a structure, when a callback is installed.
RC StructureMapperReportProgress(StructureMapper* mapper, MappingFrame* frame);
// The level of a structure mapped below the current frame: one below it, or `outside` without one.
int32_t StructureMapperNextLevel(StructureMapper* mapper, int32_t outside);
// The element step on a frame with a size in bits; `plan`, when given, is the element's current plan.
RC StructureMapperMapElement(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                             int64_t size, const ElementPlan* plan = nullptr);
// The element step of a plan's plain single number when it needs nothing the general step does (it fits
// at a byte position, nothing logged, no length pending): `done` false, with nothing changed, otherwise.
RC StructureMapperMapPlainSingle(StructureMapper* mapper, MappingFrame* frame, const ElementPlan& plan,
                                 bool* done);
// Follows the offsets collected in the frame's last iteration.
RC StructureMapperProcessOffsetElement(StructureMapper* mapper, MappingFrame* frame);
// Lets go of what a collected offset holds.
void StructureMapperReleaseOffsetReference(OffsetReference* reference);
// The variable lookup of every evaluation the mapper starts; `context` is a MapperVariables.
RC StructureMapperLookupVariable(Expression* expression, TarnString* name, Value* value, void* context,
                                 bool* found);

struct MapperVariables {
    const GrowArray<TarnString*>* names; // NULL: results only
    LengthVariable* variables;           // one per name; or
    Value* single;                       // the single binding of a value expression (first name)
    const char* singleName;
    StructureMapper* mapper;
    bool logMissing; // the lookup logs a variable it cannot find, as the evaluator was given no log
};
// Evaluates in the mapping's context into the scratch value. Its messages (a variable not found, a failed
// evaluation) name the element and structure being mapped and stand at their position.
RC StructureMapperEvaluateWith(StructureMapper* mapper, Expression* expression, MapperVariables* variables,
                               VALUE_TYPE type);
// The value of the latest element result named `name` in the mapper's results, copied into `value` (may be
// NULL); as StructureMapperFindResultByName, with the name's place in the results found once per plan stamp.
RC StructureMapperFindVariable(StructureMapper* mapper, TarnString* name, Value* value, bool* found);
// The entry of the results' element-name table for a name, or NULL when no element of that name was filed;
// the entry's value is the latest element result of the name. It stays where it is until the container goes.
RC ResultsQueryNameSlot(Results* results, const char* utf8Name, size_t length, Result* const** slot);
// What a plain string or binary stands for when no value is made of it: the first `count` bytes of the byte
// view at its start, as a binary or as text of the default code page (`factory`; NULL for an empty text).
struct RangeRead {
    bool valid;   // set by the map operation instead of a value
    uint8_t kind; // VALUE_BYTES_BINARY or VALUE_BYTES_TEXT
    uint64_t count;
    StringFactory* factory;
};
// The binary and string map operations in full: given a `range` (may be NULL), at a byte position and where
// the value would be just those bytes, they fill it and make no value (*value stays NULL); without one, or
// otherwise, as StructureElementBinaryMap / StringMap, which call them without one.
RC StructureElementBinaryMapRange(StructureMapper* mapper, StructureElement* element, uint64_t position,
                                  int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                  bool* result, RangeRead* range);
RC StructureElementStringMapRange(StructureMapper* mapper, StructureElement* element, uint64_t position,
                                  int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                  bool* result, RangeRead* range);
// Adds an element result whose value is the range's bytes at its start, as ResultsAddElementValueCopyAt
// adds one whose value it finds to be those bytes. *result stays NULL (and nothing is added) when the
// container has no room for another byte source.
RC ResultsAddElementBytesAt(Results* results, ByteView* byteView, StructureElement* element,
                            int64_t startBits, int64_t lengthBits, int32_t iteration, uint8_t kind,
                            uint64_t count, StringFactory* factory, Result** result);
// Adds an element result of a whole number read in `byteOrder` (a small value's type, payload and bit size,
// as c/value.h keeps them), as ResultsAddElementValueCopyAt and ResultSetByteOrder would with a value of it.
RC ResultsAddNumberAt(Results* results, ByteView* byteView, StructureElement* element, int64_t startBits,
                      int64_t lengthBits, int32_t iteration, VALUE_TYPE type, uint64_t payload, uint32_t bitSize,
                      ENDIAN_TYPE byteOrder, Result** result);
// The message of a variable that a mapping's evaluation cannot find.
void StructureMapperLogVariableNotFound(StructureMapper* mapper, const char* name);

#endif
