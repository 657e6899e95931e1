// The element step: one element of a structure mapped at the frame's position as often as its repeat limits
// allow, its value checked and turned into results; offsets followed after each iteration; the variable
// lookup through which expressions reach earlier values.
#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/element.h"
#include "c/elementkind.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstructref.h"
#include "c/elementstructure.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/mask.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/value.h"
#include "c/valuebytes.h"

#include <algorithm>
#include <limits>
#include <string.h>
#include <string>

// StructureMapperMapElement puts an element's plan and repeat limits into the frame and hands over
// to mapRepetitions, where one pass reads the element by its kind, files a result, counts the bits
// and then runs the element's script. StructureMapperMapPlainSingle is a shortcut for plain
// numbers: it either completes the step or leaves it to the general path. The steps share the
// MappingFrame, whose notMatched reports a mismatch while the RC is kept for failures. Offsets are
// only collected in the frame during an iteration; StructureMapperProcessOffsetElement maps their
// targets afterwards. The mapper's one number value is lent through numberValueLent and has to be
// given back before another number can borrow it.
ENGINE_SOURCE("c/elementmapping");

// Returns a pointer into the text it was given, so the result lives only as long as that text. One
// prefix is removed, with case counting: "this.size" gives "size", "this.this.size" gives
// "this.size".
static const char* stripThis(const char* name)
{
    return strncmp(name, "this.", 5) == 0 ? name + 5 : name;
}

// Where the frame's current iteration has got to, in bits.
static int64_t iterationPosition(const MappingFrame* frame)
{
    // All three parts are bits. A start of 800, an offset of 64 and 16 iteration bits give 880,
    // which is byte 110. Whoever needs a byte address divides by 8 and has to check the alignment
    // first.
    return MapperAdd(MapperAdd(frame->start, static_cast<int64_t>(frame->offset)),
                     static_cast<int64_t>(frame->iterationBits));
}

static bool isVerbose(const MappingFrame* frame)
{
    // The log is tested as well as the flag, so a true answer means that message texts are worth
    // building. Several callers convert values to text, or leave out a shortcut, on this answer
    // alone.
    return frame->verbose && frame->mapper->log != nullptr;
}

// The position is given in bits, and the frame's own log flags are always combined with the extra
// ones. Arguments are evaluated whether or not the log wants the message, so costly ones belong
// behind isVerbose.
#define ELEMENT_LOG(frame, position, extraFlags, severity, ...)                                              \
    StructureMapperLog((frame)->mapper, (frame)->logFlags | (extraFlags), (position), "MAP", 0, (severity),  \
                       __VA_ARGS__)

// ---- Finding earlier results ----

static RC findLatest(Results* results, const char* name, bool withMasks, Result** found)
{
    *found = nullptr;
    // Without a result list nothing can be found, which is an answer and not a failure: `*found`
    // stays null and RC_SUCCESS is returned.
    if (results == nullptr)
        return RC_SUCCESS;
    RC_TRY(ResultsQueryLatestByName(results, name, strlen(name), withMasks, found));
    return RC_SUCCESS;
}

// The value of the latest result of the name (elements only, or elements and masks), copied.
static RC findValue(Results* results, const char* name, bool withMasks, Value* value, bool* found)
{
    *found = false;
    Result* result = nullptr;
    // When no result has the name, `value` is left untouched and `*found` stays false, so callers
    // must look at `found` before using the value.
    RC_TRY(findLatest(results, name, withMasks, &result));
    // A small value is copied from the result without making it a record of the result's.
    if (result != nullptr)
        RC_TRY(ResultCopyValue(result, value, found));
    return RC_SUCCESS;
}

// Asks element results only, while StructureMapperFindValueByName lets masks answer too. An
// unknown name is RC_SUCCESS with `*found` false; RC_REQUIRE guards the name and `found`, but not
// `results`, which may be null.
RC StructureMapperFindResultByName(Results* results, const TarnString* name, Value* value, bool* found)
{
    RC_REQUIRE(name != nullptr && found != nullptr);
    RC_TRY(findValue(results, MapperText(name), false, value, found));
    return RC_SUCCESS;
}

RC StructureMapperFindValueByName(Results* results, const char* name, Value* value, bool* found)
{
    RC_REQUIRE(name != nullptr && found != nullptr);
    RC_TRY(findValue(results, name, true, value, found));
    return RC_SUCCESS;
}

// Resolves a name in a fixed order: the variables bound for this evaluation, then the single bound
// value, then what the mapper itself finds. `context` has to be a MapperVariables. `value` may be
// null when the caller only wants to know whether the name resolves.
RC StructureMapperLookupVariable(Expression* expression, TarnString* name, Value* value, void* context,
                                 bool* found)
{
    (void)expression;
    RC_REQUIRE(name != nullptr && context != nullptr && found != nullptr);
    const MapperVariables* variables = static_cast<const MapperVariables*>(context);
    *found = false;
    // The text is needed only for the bindings of this evaluation; the results are asked by the handle.
    const bool bound = (variables->names != nullptr && variables->variables != nullptr) ||
                       (variables->single != nullptr && variables->singleName != nullptr);
    // `bare` is compared only inside the two branches below, and each of them requires the same
    // conditions that make `bound` true.
    const char* bare = bound ? stripThis(MapperText(name)) : "";
    if (variables->names != nullptr && variables->variables != nullptr) {
        // `names` and `variables` are parallel arrays: entry i of one describes entry i of the
        // other, so both have to be built and changed together.
        for (uint32_t i = 0; i < variables->names->count; i++) {
            if (strcmp(stripThis(MapperText(variables->names->data[i])), bare) != 0)
                continue;
            const LengthVariable& variable = variables->variables[i];
            // A listed name ends the lookup even when its variable has no value yet. `*found` is
            // then false, no older result of the same name steps in, and nothing is logged as
            // missing.
            if (variable.found && value != nullptr)
                RC_TRY(ValueCopy(value, variable.value));
            *found = variable.found;
            return RC_SUCCESS;
        }
    }
    if (variables->single != nullptr && variables->singleName != nullptr &&
        strcmp(variables->singleName, bare) == 0) {
        if (value != nullptr)
            RC_TRY(ValueCopy(value, variables->single));
        *found = true;
        return RC_SUCCESS;
    }
    // The mapper gets the name as it was written, with any "this." still on it; only the
    // comparisons with the bound names above use the stripped form.
    RC_TRY(StructureMapperFindVariable(variables->mapper, name, value, found));
    if (!*found && variables->logMissing)
        StructureMapperLogVariableNotFound(variables->mapper, MapperText(name));
    return RC_SUCCESS;
}

// ---- Values of binary, number and string elements ----

static RC evaluateValueExpression(StructureMapper* mapper, Expression* expression, StructureElement* element,
                                  Value* value, Value** replaced)
{
    MapperVariables variables{};
    variables.single = value;
    // The element's own name stands for the value just read. For an element "size" that read 5,
    // the expression "size * 2" gives 10. The binding is needed because this value has no result
    // yet, and a lookup by name could only reach an earlier one.
    variables.singleName = stripThis(MapperElementName(element));
    RC_TRY(StructureMapperEvaluateWith(mapper, expression, &variables, VALUE_NUMBER_SIGNED));
    // The evaluation leaves its outcome in the mapper's scratch value, which later evaluations
    // write again. The caller therefore gets a copy of its own and has to destroy it.
    RC_TRY(ValueCreateCopy(replaced, mapper->scratch));
    return RC_SUCCESS;
}

static RC valueText(Value* value, NUMBER_DISPLAY_TYPE display, std::string* text)
{
    TarnString* string = nullptr;
    RC_TRY(StringCreate(&string, nullptr));
    // The holder frees the string on every way out, so the text is copied into `text` before the
    // function returns.
    const StringHolder own(string);
    RC_TRY(ValueQueryStringRepresentation(value, string, display));
    *text = MapperText(string);
    return RC_SUCCESS;
}

// Checks the value against its limits and fixed values; false when a must-match check fails.
static RC checkValue(MappingFrame* frame, const ElementPlan& plan, Value* value, int64_t position,
                     bool mustMatch, uint32_t flags, bool* matches)
{
    *matches = true;
    StructureElement* element = plan.element;
    Value* limit = plan.minValue;
    // The limit itself is allowed: with a minimum of 10 the value 10 passes and 9 fails. Unless
    // the element must match, a failure is only logged and the value is still filed.
    if (limit != nullptr && ValueCompare(limit, value) > 0) {
        if (isVerbose(frame))
            ELEMENT_LOG(frame, position, flags, SEVERITY_DEBUG,
                        "Min value failed for element '%s' of structure '%s'", MapperElementName(element),
                        MapperText(frame->name));
        if (mustMatch)
            *matches = false;
    }
    limit = plan.maxValue;
    // The maximum is inclusive as well. This test runs even after the minimum has failed, so
    // neither check hides the other's log message.
    if (limit != nullptr && ValueCompare(limit, value) < 0) {
        if (isVerbose(frame))
            ELEMENT_LOG(frame, position, flags, SEVERITY_DEBUG,
                        "Max value failed for element '%s' of structure '%s'", MapperElementName(element),
                        MapperText(frame->name));
        if (mustMatch)
            *matches = false;
    }
    const int32_t count = plan.fixedValueCount;
    // Without fixed values the limits alone have decided, and `*matches` goes back as they left
    // it.
    if (count <= 0)
        return RC_SUCCESS;
    for (int32_t i = 0; i < count; i++) {
        Value* fixed = nullptr;
        RC_TRY(StructureElementQueryFixedValueByIndex(element, i, &fixed));
        // Equality with one fixed value is enough. The early return leaves `*matches` alone, so a
        // hit does not undo a failed limit: with must-match, a minimum of 10 and a fixed value 5,
        // reading 5 still fails.
        if (fixed != nullptr && ValueCompare(fixed, value) == 0)
            return RC_SUCCESS;
    }
    if (isVerbose(frame)) {
        std::string text;
        RC_TRY(valueText(value, NUMBER_DISPLAY_DECIMAL, &text));
        ELEMENT_LOG(frame, position, flags, SEVERITY_DEBUG,
                    "No fixed value for element '%s' of structure '%s' / value '%s' at position '%lld' found "
                    "(must match: '%s')",
                    MapperElementName(element), MapperText(frame->name), text.c_str(),
                    static_cast<long long>(position / 8), mustMatch ? "yes" : "no");
    }
    if (mustMatch)
        *matches = false;
    return RC_SUCCESS;
}

// A number element supplies the pending length of its structure.
static RC supplyPendingLength(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                              Value* value, int64_t position, bool* matches)
{
    // The length is found in one of two ways: from an expression over several variables, or from
    // one element whose name is `lengthName`. An element that plays no part in either leaves the
    // frame unchanged and `*matches` true.
    const char* name = stripThis(MapperElementName(element));
    bool resolved = false;
    int64_t length = 0;
    if (frame->lengthExpression != nullptr) {
        bool all = true;
        for (uint32_t i = 0; i < frame->lengthVariables.count; i++) {
            LengthVariable& variable = frame->lengthVariables.data[i];
            // Variables marked `previous` keep the value they already have; an element read now
            // with the same name must not overwrite it. The loop goes on after a hit, since it
            // also works out whether every variable is known.
            if (!variable.previous &&
                strcmp(stripThis(MapperText(frame->variableNames->data[i])), name) == 0) {
                RC_TRY(ValueCopy(variable.value, value));
                variable.found = true;
            }
            all = all && variable.found;
        }
        // For "a + b" the step that reads `a` stops here and leaves the length pending. The step
        // that reads `b` finds both present and goes on to evaluate.
        if (!all)
            return RC_SUCCESS;
        RC_TRY(StructureMapperEvaluateExpression(frame->lengthExpression,
                                                 const_cast<GrowArray<TarnString*>*>(frame->variableNames),
                                                 frame->lengthVariables.data, mapper, VALUE_NUMBER_SIGNED));
        // Read straight after the evaluation, because the scratch value holds this outcome only
        // until the next one.
        RC_TRY(ValueQueryNumberSigned(mapper->scratch, &length));
        resolved = true;
    } else if (frame->lengthName != nullptr && strcmp(frame->lengthName, name) == 0) {
        RC_TRY(ValueQueryNumberSigned(value, &length));
        resolved = true;
    }
    if (!resolved)
        return RC_SUCCESS;
    // Both terms are bytes and the total is bits: a length offset of 4 and a value of 12 make 16
    // bytes, so 128 bits.
    const int64_t bits = MapperBits(MapperAdd(frame->lengthOffset, length));
    // Tested on the value itself, before the total is looked at: -2 with a length offset of 4
    // would make a harmless-looking 16 bits. This case, a total beyond the frame's size and a
    // total of zero all end in the mismatch at the bottom.
    if (length < 0) {
        ELEMENT_LOG(frame, position, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                    "Structure length using value of element '%s' of structure '%s' evaluated to a negative "
                    "result",
                    MapperElementName(element), MapperText(frame->name));
    } else if (frame->size < bits) {
        ELEMENT_LOG(frame, position, LOG_MESSAGE_HIGHLIGHT, SEVERITY_INFO,
                    "Length field with value '%lld' exceeds remaining structure size '%lld'",
                    static_cast<long long>(length), static_cast<long long>(frame->size / 8));
    } else {
        // From here on `endLimit` caps the iteration: repetitionRoom measures against it and
        // mapRepetitions stops when the iteration's bits reach it. `lengthResolved` keeps later
        // numbers from supplying the length a second time.
        frame->length = length;
        frame->endLimit = bits;
        frame->lengthFixed = true;
        frame->lengthResolved = true;
        // Only a total above zero leaves the function as a success. A length of zero cannot be
        // right for a structure that already holds this field, so it falls through to the mismatch
        // although the frame has taken it.
        if (bits != 0)
            return RC_SUCCESS;
        ELEMENT_LOG(frame, position, LOG_MESSAGE_HIGHLIGHT, SEVERITY_INFO,
                    "Length field with value '%lld' contains size '%lld'", static_cast<long long>(length),
                    static_cast<long long>(frame->size / 8));
    }
    *matches = false;
    // The caller turns the mismatch into `notMatched` whether or not the element is a must-match
    // one; `lengthInvalid` additionally records that the length was the cause.
    frame->lengthInvalid = true;
    return RC_SUCCESS;
}

// The byte order a number or offset was read in.
// The byte order a number or offset was read in, kept with its result for writing it back.
static RC byteOrderOf(StructureMapper* mapper, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                      int64_t bits, ENDIAN_TYPE* order)
{
    // Any kind but a number is asked as an offset, so only these two kinds may be passed.
    ENDIAN_TYPE own = ENDIAN_BIG;
    if (kind == ELEMENT_NUMBER)
        RC_TRY(StructureElementNumberQueryEndianess(element, &own));
    else
        RC_TRY(StructureElementOffsetQueryEndianess(element, &own));
    // Settles the order actually used: a dynamic order becomes the mapping's current one, and a
    // field of 8 bits or less counts as big-endian whatever the element says.
    RC_TRY(StructureElementMapByteOrder(mapper, own, bits, order));
    return RC_SUCCESS;
}

// A plain number's step: its value read into the mapper's number value and its result added, in `order`.
// `done` false, with nothing done, when the window cannot serve its bytes.
static RC mapPlainNumber(StructureMapper* mapper, MappingFrame* frame, const ElementPlan& plan,
                         int64_t position, Value* into, int64_t* length, bool* done)
{
    // Precondition: `position` lies on a byte boundary, since it is divided by 8 below. Both
    // callers check this, and also that `wholeBits` fits into the room left.
    const int64_t whole = plan.wholeBits;
    ENDIAN_TYPE order = ENDIAN_BIG;
    // Byte order means something only from two bytes up. A one-byte number keeps ENDIAN_BIG and
    // saves the question to the mapper.
    if (whole > 8) {
        order = plan.endianness;
        if (order == ENDIAN_DYNAMIC)
            RC_TRY(StructureMapperQueryEndianness(mapper, &order));
    }
    VALUE_TYPE type = VALUE_NONE;
    uint64_t payload = 0;
    RC_TRY(StructureMapperReadWholeNumber(mapper, static_cast<uint64_t>(position) / 8,
                                          static_cast<uint32_t>(whole / 8), order, plan.signedType, into, done,
                                          &type, &payload));
    // Nothing has been added to the results yet, so the caller can take the general path from the
    // same position without undoing anything.
    if (!*done)
        return RC_SUCCESS;
    *length = whole;
    Result* result = nullptr;
    // The result is made from the type and payload of the read and is not handed the Value `into`,
    // so that value is free again as soon as this returns.
    RC_TRY(ResultsAddNumberAt(mapper->results, mapper->byteView, plan.element, position, whole,
                              static_cast<int32_t>(frame->elementRepeatCount), type, payload,
                              static_cast<uint32_t>(whole), order, &result));
    return RC_SUCCESS;
}

static RC addElementResult(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                           STRUCTURE_ELEMENT_TYPE kind, int64_t position, int64_t length, Value* value,
                           const ElementPlan* plan = nullptr)
{
    // A number's, string's or binary's result keeps a copy of it (or the range it was read from) unless the
    // element's script gets the value and may change it.
    Script* script = nullptr;
    const bool copied = kind == ELEMENT_NUMBER || kind == ELEMENT_STRING || kind == ELEMENT_BINARY;
    // The plan's script counts only when the plan describes this very element; otherwise the
    // element itself is asked. For an offset `script` stays null, but `copied` is false, so its
    // value goes to the result without the copying call.
    if (copied && plan != nullptr && plan->element == element)
        script = plan->script;
    else if (copied)
        RC_TRY(StructureElementQueryScript(element, &script));
    Result* result = nullptr;
    if (copied && script == nullptr)
        RC_TRY(ResultsAddElementValueCopyAt(mapper->results, mapper->byteView, element, position, length,
                                            static_cast<int32_t>(frame->elementRepeatCount), value, &result));
    else
        RC_TRY(ResultsAddStructureElementAt(mapper->results, mapper->byteView, element, position, length,
                                            static_cast<int32_t>(frame->elementRepeatCount), value, &result));
    // An add can succeed without giving a result back, and then there is nothing to keep the byte
    // order on. Strings and binaries have no order to keep.
    if (result != nullptr && (kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET)) {
        ENDIAN_TYPE order = ENDIAN_BIG;
        // `length` is the field's width in bits here. A 16-bit number keeps its resolved order, an
        // 8-bit one is recorded as big-endian.
        if (plan != nullptr && kind == ELEMENT_NUMBER)
            RC_TRY(StructureElementMapByteOrder(mapper, plan->endianness, length, &order));
        else
            RC_TRY(byteOrderOf(mapper, element, kind, length, &order));
        RC_TRY(ResultSetByteOrder(result, order));
    }
    return RC_SUCCESS;
}

static RC addMasks(StructureMapper* mapper, const ElementPlan& plan, Value* value)
{
    // The plan's count is only a cheap way out for numbers without masks; the loop below runs over
    // the count the element itself reports.
    if (plan.maskCount <= 0)
        return RC_SUCCESS;
    StructureElement* element = plan.element;
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(ValueQueryType(value, &type));
    // Masks apply to unsigned numbers only. A number read as signed or as floating point gets its
    // own result but no mask results.
    if (type != VALUE_NUMBER_UNSIGNED)
        return RC_SUCCESS;
    int32_t count = 0;
    RC_TRY(StructureElementNumberQueryMaskCount(element, &count));
    uint64_t number = 0;
    if (count > 0)
        RC_TRY(ValueQueryNumberUnsigned(value, &number));
    for (int32_t i = 0; i < count; i++) {
        Mask* mask = nullptr;
        RC_TRY(StructureElementNumberQueryMaskByIndex(element, i, &mask));
        uint64_t bits = 0;
        RC_TRY(MaskQueryValue(mask, &bits));
        // The masked bits stay in place and are not shifted down. Mask 0xF0 on 0xA5 gives 0xA0, so
        // a fixed value of the mask has to be 0xA0 to match; 0x0A would not.
        const uint64_t masked = bits & number;
        int32_t fixedCount = 0;
        RC_TRY(MaskQueryFixedValueCount(mask, &fixedCount));
        Value* chosen = nullptr;
        // The first fixed value equal to the masked bits wins. One that cannot be read as an
        // unsigned number is passed over and does not fail the step.
        for (int32_t f = 0; f < fixedCount && chosen == nullptr; f++) {
            Value* fixed = nullptr;
            uint64_t fixedNumber = 0;
            RC_TRY(MaskQueryFixedValueByIndex(mask, f, &fixed));
            if (fixed != nullptr && ValueQueryNumberUnsigned(fixed, &fixedNumber) == RC_SUCCESS &&
                fixedNumber == masked)
                chosen = fixed;
        }
        // On a match the mask's own fixed value is filed. Otherwise a new value with the masked
        // bits is made, so a mask gets its result either way.
        if (chosen != nullptr) {
            RC_TRY(ResultsAddMask(mapper->results, mapper->byteView, mask, chosen));
            continue;
        }
        Value* made = nullptr;
        RC_TRY(ValueCreate(&made));
        // Lets go of `made` at the end of each pass, and also when one of the two calls below
        // fails.
        const ValueHolder own(made);
        RC_TRY(ValueSetNumberUnsigned(made, masked));
        RC_TRY(ResultsAddMask(mapper->results, mapper->byteView, mask, made));
    }
    return RC_SUCCESS;
}

// The value an element stands for: the one read, or its value expression's result (then held in
// `computed`); logged when verbose. A failing expression makes the element not match (`computable` false).
static RC computeValue(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                       Expression* expression, int64_t position, NUMBER_DISPLAY_TYPE display, Value** value,
                       ValueHolder* computed, bool* computable)
{
    *computable = true;
    if (expression != nullptr) {
        Value* replaced = nullptr;
        // The evaluation's failure code stops here. It is logged and becomes a mismatch with
        // RC_SUCCESS, so the caller has to look at `computable` before it uses the value.
        if (evaluateValueExpression(mapper, expression, element, *value, &replaced) != RC_SUCCESS) {
            ELEMENT_LOG(frame, position, 0, SEVERITY_ERROR,
                        "Error computing value of element '%s' of structure '%s'", MapperElementName(element),
                        MapperText(frame->name));
            frame->notMatched = true;
            *computable = false;
            return RC_SUCCESS;
        }
        // `computed` takes ownership at once, so the later conversion to text can fail without
        // losing the value. `*value` only borrows it.
        computed->reset(replaced);
        *value = replaced;
    }
    if (isVerbose(frame)) {
        std::string text;
        // A display type of 0 means that none was chosen, and the value is logged in decimal.
        RC_TRY(valueText(*value, display == 0 ? NUMBER_DISPLAY_DECIMAL : display, &text));
        ELEMENT_LOG(frame, position, 0, SEVERITY_DEBUG, "Read value for element '%s' of structure '%s': '%s'",
                    MapperElementName(element), MapperText(frame->name), text.c_str());
    }
    return RC_SUCCESS;
}

// Lets go of a value read for the element step: the mapper's number value is given back, any other
// destroyed.
static void releaseRead(StructureMapper* mapper, Value** read)
{
    // Told apart by identity: the number value belongs to the mapper and serves one number after
    // another, so destroying it here would leave the mapper with a dead pointer. Clearing `*read`
    // makes a second release harmless.
    if (*read != nullptr && *read == mapper->numberValue) {
        mapper->numberValueLent = false;
        *read = nullptr;
        return;
    }
    RC_RELEASE(ValueDestroy, *read);
}

// The element's value replaces the one read, so that its script sees what its result holds.
static void keepComputed(StructureMapper* mapper, Value** read, ValueHolder* computed)
{
    // An element without a value expression has nothing computed and keeps the value it read.
    if (computed->get() == nullptr)
        return;
    // The raw value goes first, since `*read` is its only owner. The caller's `value` already
    // points at the computed one and stays valid, because only the ownership moves.
    releaseRead(mapper, read);
    *read = computed->release();
}

// Binary, number and string elements: the value checked and added with its masks. `read` (owned) becomes
// the element's value.
static RC mapValueElement(StructureMapper* mapper, MappingFrame* frame, const ElementPlan& plan,
                          int64_t position, Value** read, int64_t length, bool mustMatch)
{
    StructureElement* element = plan.element;
    const STRUCTURE_ELEMENT_TYPE kind = plan.kind;
    Value* value = *read;
    const uint32_t flags = mustMatch ? LOG_MESSAGE_HIGHLIGHT : 0;
    Expression* expression = plan.valueExpression;
    NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
    // The display type matters only for the log text, so the element is not asked for it when
    // nothing will be logged.
    if (kind == ELEMENT_NUMBER && isVerbose(frame))
        StructureElementNumberQueryDisplay(element, &display);
    ValueHolder computed;
    bool computable = true;
    RC_TRY(
        computeValue(mapper, frame, element, expression, position, display, &value, &computed, &computable));
    if (!computable)
        return RC_SUCCESS;
    keepComputed(mapper, read, &computed);
    bool matches = true;
    // The computed value is checked, not the raw one: with the expression "n * 2" on an element
    // `n` and a minimum of 8, a raw 5 becomes 10 and passes.
    RC_TRY(checkValue(frame, plan, value, position, mustMatch, flags, &matches));
    // Comes after the checks, so a rejected number cannot set the structure's length, and before
    // the result is added, so a number with an unusable length leaves no result.
    if (matches && kind == ELEMENT_NUMBER && frame->lengthPending && !frame->lengthResolved)
        RC_TRY(supplyPendingLength(mapper, frame, element, value, position, &matches));
    if (!matches) {
        frame->notMatched = true;
        return RC_SUCCESS;
    }
    // The element's result is added before those of its masks, so the masks follow their number in
    // the result list.
    RC_TRY(addElementResult(mapper, frame, element, kind, position, length, value, &plan));
    if (kind == ELEMENT_NUMBER)
        RC_TRY(addMasks(mapper, plan, value));
    return RC_SUCCESS;
}

// A plain binary or string named by its bytes: its result added without a value. Without room for that
// the value is made of the bytes and `read` goes the way of any other value.
static RC addRangeResult(StructureMapper* mapper, MappingFrame* frame, const ElementPlan& plan,
                         int64_t position, int64_t length, const RangeRead& range, bool mustMatch,
                         Value** read)
{
    Result* result = nullptr;
    RC_TRY(ResultsAddElementBytesAt(mapper->results, mapper->byteView, plan.element, position, length,
                                    static_cast<int32_t>(frame->elementRepeatCount), range.kind, range.count,
                                    range.factory, &result));
    // RC_SUCCESS with a null result means that the range could not be kept as it is, not that
    // something failed; the rest makes an ordinary value of it.
    if (result != nullptr)
        return RC_SUCCESS;
    Value* made = nullptr;
    RC_TRY(ValueCreate(&made));
    ValueHolder value(made);
    const uint8_t* bytes = nullptr;
    // An empty range has no byte to ask for and could lie at the very end of the data, so the view
    // is not accessed and `bytes` stays null.
    if (range.count > 0) {
        const BYTEARRAYRANGE bytesAt = {static_cast<uint64_t>(position) / 8, range.count};
        RC_TRY(ByteViewAccess(mapper->byteView, &bytesAt, &bytes));
    }
    if (range.kind == VALUE_BYTES_BINARY)
        RC_TRY(ValueSetBinaryBits(value.get(), bytes, range.count * 8, 0));
    else if (range.count > 0)
        RC_TRY(ValueSetPendingText(value.get(), range.factory, bytes, range.count));
    else
        RC_TRY(ValueSetClearedString(value.get()));
    *read = value.release();
    // Passed on through `read`, so the repetition releases the value like one that was read in the
    // usual way, and the checks and filing are the same.
    return mapValueElement(mapper, frame, plan, position, read, length, mustMatch);
}

// ---- Offsets ----

// Whether a referenced structure can be mapped: one that is missing or only forward-declared is logged.
static RC usableReference(MappingFrame* frame, StructureElement* element, Structure* structure,
                          int64_t position, bool* usable)
{
    bool forward = false;
    // Only an existing structure can be asked; a missing one is unusable from the start. The
    // answer travels in `usable` with RC_SUCCESS, and neither caller marks the frame as not
    // matched for it.
    if (structure != nullptr)
        RC_TRY(StructureQueryForwardDeclared(structure, &forward));
    *usable = structure != nullptr && !forward;
    if (!*usable) {
        ELEMENT_LOG(frame, position, 0, SEVERITY_ERROR,
                    "Structure for element '%s' of structure '%s' not set!", MapperElementName(element),
                    MapperText(frame->name));
        TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Structure for element '%s' doesn't exist!",
                         MapperElementName(element));
    }
    return RC_SUCCESS;
}

static RC mapOffsetElement(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                           int64_t position, Value** read, int64_t length)
{
    Value* value = *read;
    Expression* expression = nullptr;
    RC_TRY(StructureElementOffsetQueryValueExpression(element, &expression));
    ValueHolder computed;
    bool computable = true;
    RC_TRY(computeValue(mapper, frame, element, expression, position, NUMBER_DISPLAY_DECIMAL, &value,
                        &computed, &computable));
    if (!computable)
        return RC_SUCCESS;
    keepComputed(mapper, read, &computed);
    // The value is tried as unsigned, then as signed. If it is neither, the offset stays 0 and is
    // treated like a null reference below.
    uint64_t offset = 0;
    int64_t signedOffset = 0;
    if (ValueQueryNumberUnsigned(value, &offset) != RC_SUCCESS &&
        ValueQueryNumberSigned(value, &signedOffset) == RC_SUCCESS)
        offset = static_cast<uint64_t>(signedOffset);
    bool follow = true;
    RC_TRY(StructureElementOffsetQueryFollowNullReference(element, &follow));
    // The null test looks at the stored value alone, before base and additional offset are added:
    // 0 relative to byte 100 is still null. The element keeps its result; only the reference is
    // not collected.
    if (!follow && offset == 0) {
        if (isVerbose(frame))
            ELEMENT_LOG(frame, position, LOG_MESSAGE_HIGHLIGHT, SEVERITY_DEBUG,
                        "Don't follow NULL reference of offset element named '%s'",
                        MapperElementName(element));
        RC_TRY(addElementResult(mapper, frame, element, ELEMENT_OFFSET, position, length, value));
        return RC_SUCCESS;
    }
    StructureElement* relativeTo = nullptr;
    RC_TRY(StructureElementOffsetQueryRelativeTo(element, &relativeTo));
    // 128 bits, because a 64-bit offset plus base and extra could wrap round and land inside the
    // data again. A base of 100, an extra of -4 and an offset of 32 give target 128.
    __int128 base = 0;
    // Relative to itself means from where the offset field stands, and without an element the
    // start of the byte array is the base. For another element it is the start of that element's
    // result, and 0 when it has none.
    if (relativeTo == element) {
        base = position / 8;
    } else if (relativeTo == nullptr) {
        BYTEARRAYPOS startPosition = 0;
        RC_TRY(ByteArrayQueryStartPosition(mapper->byteArray, &startPosition));
        base = startPosition / 8;
    } else {
        Result* result = nullptr;
        RC_TRY(ResultsQueryResultForElement(mapper->results, relativeTo, &result));
        int64_t start = 0;
        if (result != nullptr)
            RC_TRY(ResultQueryStart(result, &start));
        base = start;
    }
    const LENGTH_DATA* additional = nullptr;
    RC_TRY(StructureElementOffsetQueryAdditionalOffset(element, &additional, true));
    int64_t extra = additional->value;
    if (additional->expression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(mapper, additional->expression, &extra));
    const __int128 target = base + extra + static_cast<__int128>(offset);
    // Valid targets run from 0 to dataLength - 1, as a structure at dataLength would have no byte.
    // `shown` squeezes the target into 64 bits for the message only; the decision uses the exact
    // number.
    if (target < 0 || target >= static_cast<__int128>(mapper->dataLength)) {
        const uint64_t shown = target < 0                                   ? 0
                               : target > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX
                                                                            : static_cast<uint64_t>(target);
        ELEMENT_LOG(frame, position, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                    "Offset with value '%llu'/%llu' points behind file size '%llu'",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(shown),
                    static_cast<unsigned long long>(mapper->dataLength));
        frame->notMatched = true;
        frame->lengthInvalid = true;
        return RC_SUCCESS;
    }
    Structure* referenced = nullptr;
    RC_TRY(StructureElementOffsetQueryReferencedStructure(element, &referenced));
    bool usable = false;
    RC_TRY(usableReference(frame, element, referenced, position, &usable));
    // An unusable reference is dropped without a result. The field's length still counts in the
    // repetition, so the elements after it are read from the right position.
    if (!usable)
        return RC_SUCCESS;
    RC_TRY(addElementResult(mapper, frame, element, ELEMENT_OFFSET, position, length, value));
    StructureElement* sizeElement = nullptr;
    RC_TRY(StructureElementOffsetQueryReferencedSize(element, &sizeElement));
    // An iteration collects a few: grown a few at a time, not by the default step zero-filled in every frame.
    frame->offsetReferences.growth = 4;
    // Room is made before any handle is taken, so the append at the end has no need to grow the
    // array while handles are waiting to be stored.
    RC_TRY(frame->offsetReferences.reserve(static_cast<uint64_t>(frame->offsetReferences.count) + 1));
    // Followed after the iteration, past the scripts of other elements: held until then.
    OffsetReference reference{};
    RC_TRY(StructureCreateReference(&reference.structure, referenced, "Offset target", frame));
    RC rc = StructureElementTakeTrialHandle(element, &reference.element);
    if (rc == RC_SUCCESS && sizeElement != nullptr)
        rc = StructureElementTakeTrialHandle(sizeElement, &reference.sizeElement);
    // `reference` may be only partly filled here. The release function tests each member, so
    // exactly the handles taken so far are given back.
    if (rc != RC_SUCCESS) {
        StructureMapperReleaseOffsetReference(&reference);
        return RC_FAIL(rc);
    }
    reference.target = static_cast<uint64_t>(target);
    // Until a size element says otherwise, the structure may use everything from the target to the
    // end: with 1000 bytes of data and target 128 that is 872.
    reference.size = mapper->dataLength - reference.target;
    RC_TRY(frame->offsetReferences.append(reference));
    return RC_SUCCESS;
}

// Works on partly filled references and gives handles back in the reverse order of taking. As it
// returns nothing, a failing return is reported, and the remaining handles are still released.
void StructureMapperReleaseOffsetReference(OffsetReference* reference)
{
    if (reference->sizeElement.element != nullptr &&
        StructureElementReturnTrialHandle(&reference->sizeElement) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "sizeElement", "StructureElementReturnTrialHandle");
    if (reference->element.element != nullptr &&
        StructureElementReturnTrialHandle(&reference->element) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "element", "StructureElementReturnTrialHandle");
    if (reference->structure != nullptr) {
        RC_RELEASE(StructureDestroyArrayItem, reference->structure);
    }
}

// Whether an enclosing frame, this one included, maps the structure at the target: a pointer cycle.
static bool targetBeingMapped(const MappingFrame* frame, Structure* structure, int64_t targetBits)
{
    for (const MappingFrame* walk = frame; walk != nullptr; walk = walk->parent)
        if (walk->structure == structure && walk->start == targetBits)
            return true;
    return false;
}

namespace {
// The references one iteration collected, released with the step whatever way it ends.
struct HeldOffsetReferences {
    GrowArray<OffsetReference> references;
    ~HeldOffsetReferences()
    {
        for (OffsetReference& reference : references)
            StructureMapperReleaseOffsetReference(&reference);
        references.release();
    }
};
} // namespace

RC StructureMapperProcessOffsetElement(StructureMapper* mapper, MappingFrame* frame)
{
    HeldOffsetReferences held;
    GrowArray<OffsetReference>& references = held.references;
    // Taking the list out of the frame leaves an empty one for the next iteration, and `held`
    // releases the references on every return below.
    references.swap(frame->offsetReferences);
    for (OffsetReference& reference : references) {
        if (reference.sizeElement.element != nullptr) {
            Result* result = nullptr;
            // Looked up only now, after the iteration, so the size field may stand behind the
            // offset field in the structure.
            RC_TRY(ResultsQueryResultForElement(mapper->results, reference.sizeElement.element, &result));
            Value* value = nullptr;
            if (result != nullptr)
                RC_TRY(ResultQueryValue(result, &value));
            uint64_t size = 0;
            // A size element without a usable number is logged, and the reference keeps its first
            // size, the rest of the data.
            if (value != nullptr && ValueQueryNumberUnsigned(value, &size) == RC_SUCCESS)
                reference.size = size;
            else
                ELEMENT_LOG(frame, MapperBits(static_cast<int64_t>(reference.target)), 0, SEVERITY_ERROR,
                            "Size element '%s' of offset element '%s' not found",
                            MapperElementName(reference.sizeElement.element),
                            MapperElementName(reference.element.element));
        }
        const int64_t targetBits = MapperBits(static_cast<int64_t>(reference.target));
        if (isVerbose(frame))
            ELEMENT_LOG(frame, targetBits, 0, SEVERITY_DEBUG,
                        "Process structure referenced by offset element '%s'",
                        MapperElementName(reference.element.element));
        // Written without adding target and size, which could overflow; the first test keeps the
        // subtraction from going below zero. With 1000 bytes, size 200 and target 900, 900 exceeds
        // 800 and the reference is skipped without failing the frame.
        if (reference.size > mapper->dataLength || reference.target > mapper->dataLength - reference.size) {
            StructureMapperLog(mapper, 0, targetBits, "MAP", 0, SEVERITY_WARNING,
                               "Offset '%lld' + Length '%lld' exceed file size '%lld'",
                               static_cast<long long>(reference.target),
                               static_cast<long long>(reference.size),
                               static_cast<long long>(mapper->dataLength));
            continue;
        }
        // Without this, a structure pointing back to one still being mapped would nest again and
        // again. It is skipped with a warning and the remaining references are still followed.
        if (targetBeingMapped(frame, reference.structure, targetBits)) {
            TarnString* name = nullptr;
            StructureQueryName(reference.structure, &name);
            StructureMapperLog(mapper, 0, targetBits, "MAP", 0, SEVERITY_WARNING,
                               "Structure '%s' at offset '%llu' already mapped - skip it", MapperText(name),
                               static_cast<unsigned long long>(reference.target));
            continue;
        }
        int64_t bits = 0;
        bool notFailed = false;
        bool stop = false;
        RC_TRY(StructureMapperMapStructureElements(
            mapper, reference.structure, nullptr, false, false, targetBits,
            MapperBits(static_cast<int64_t>(reference.size)), frame->level + 1, MAPPING_ENTRY_OFFSET, &bits,
            &notFailed, &stop));
        if (stop)
            frame->stop = true;
        // One target that fails makes the whole frame not match, and the references behind it are
        // not mapped any more.
        if (!notFailed) {
            frame->notMatched = true;
            break;
        }
        if (frame->stop || StructureMapperShouldStop(mapper))
            break;
    }
    return RC_SUCCESS;
}

// ---- Structures inside structures ----

static RC mapNested(StructureMapper* mapper, MappingFrame* frame, Structure* structure,
                    TarnString* displayName, int64_t position, int64_t available, int64_t* bits,
                    bool* matched)
{
    // A mismatch is only reported in `matched` and not written to the frame, since the callers
    // differ: for a floating structure it means trying the next one, for a nested or referenced
    // one the frame does not match. A stop goes to the frame at once.
    bool notFailed = false;
    bool stop = false;
    RC_TRY(StructureMapperMapStructureElements(mapper, structure, displayName, false, true, position,
                                               available, frame->level + 1, MAPPING_ENTRY_NESTED, bits,
                                               &notFailed, &stop));
    if (stop)
        frame->stop = true;
    *matched = notFailed;
    return RC_SUCCESS;
}

// Tries the floating structures of the frame's structure and then those of each parent up the
// chain, at the current position. What matches is counted into the frame here and taken off
// `available`.
static RC mapFloating(StructureMapper* mapper, MappingFrame* frame, int64_t* available)
{
    Structure* block = nullptr;
    RC_TRY(StructureQueryBuildingBlock(frame->structure, &block));
    // The floating structures' scripts may unlink or delete the block being walked.
    ScopedRef<Structure, StructureDestroyArrayItem> heldBlock;
    while (block != nullptr) {
        Structure* held = nullptr;
        RC_TRY(StructureCreateReference(&held, block, "Building block", frame));
        // The new block is held before the reset lets go of the previous one. The hold also keeps
        // `block` valid until its parent is asked for at the end of the pass.
        heldBlock.reset(held);
        int32_t count = 0;
        RC_TRY(StructureQueryFloatingStructureCount(block, &count));
        for (int32_t index = 0; index < count;) {
            Structure* floating = nullptr;
            RC_TRY(StructureQueryFloatingStructureByIndex(block, index, &floating));
            // Worked out anew for each try, because every match moves the iteration forward.
            const int64_t position = iterationPosition(frame);
            int64_t bits = 0;
            bool matched = false;
            RC_TRY(mapNested(mapper, frame, floating, nullptr, position, *available, &bits, &matched));
            if (frame->stop || StructureMapperShouldStop(mapper))
                return RC_SUCCESS;
            // A match that consumed nothing counts as none: trying again would find it again, for ever.
            if (!matched || bits <= 0) {
                index++;
                continue;
            }
            // With 800 bits available, a match of 64 leaves 736 and the next try starts 64 bits
            // further on. `elementBits` is left alone, as these bits do not belong to the element
            // being mapped.
            frame->iterationBits += static_cast<uint64_t>(bits);
            *available -= bits;
            frame->matched++;
            // Starting over after a match lets floating structures appear in any order and any
            // number of times; the index moves on only past one that does not match here.
            index = 0;
        }
        RC_TRY(StructureQueryParent(block, &block));
    }
    return RC_SUCCESS;
}

static RC mapReference(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                       int64_t available, int64_t* length)
{
    // `available` is this function's own copy, so the shrinking stays local. `length` will cover
    // the referenced structure alone: the floating bits are already in the frame, and reporting
    // them again would count them twice.
    RC_TRY(mapFloating(mapper, frame, &available));
    *length = 0;
    if (frame->stop || StructureMapperShouldStop(mapper))
        return RC_SUCCESS;
    Structure* structure = nullptr;
    RC_TRY(StructureElementStructRefQueryStructure(element, &structure));
    // Taken after the floating structures, which may have moved the iteration forward.
    const int64_t position = iterationPosition(frame);
    bool usable = false;
    RC_TRY(usableReference(frame, element, structure, position, &usable));
    if (!usable)
        return RC_SUCCESS;
    TarnString* name = nullptr;
    RC_TRY(StructureElementQueryName(element, &name));
    bool matched = false;
    // The element's own name goes along as the display name, unlike for a nested structure
    // element, which passes none.
    RC_TRY(mapNested(mapper, frame, structure, name, position, available, length, &matched));
    if (!matched)
        frame->notMatched = true;
    return RC_SUCCESS;
}

// ---- The element step ----

static RC runElementScript(StructureMapper* mapper, const ElementPlan& read, Value* value)
{
    StructureElement* element = read.element;
    // Only a value element's step runs no script of its own before this one: anything else may have
    // changed the element, and its plan is read again.
    const ElementPlan* plan = &read;
    const STRUCTURE_ELEMENT_TYPE kind = read.kind;
    if (kind != ELEMENT_BINARY && kind != ELEMENT_NUMBER && kind != ELEMENT_STRING && kind != ELEMENT_OFFSET)
        RC_TRY(StructureMapperPlanElement(mapper, element, &plan));
    Script* script = plan->script;
    if (script == nullptr)
        return RC_SUCCESS;
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
    RC_TRY(ScriptQueryLanguage(script, &language));
    // A script in any other language is passed over without an error, and the element keeps its
    // result.
    if (language != SCRIPT_LANGUAGE_LUA && language != SCRIPT_LANGUAGE_PYTHON &&
        language != SCRIPT_LANGUAGE_BINARY_TEMPLATE)
        return RC_SUCCESS;
    ScriptEngine* engine = nullptr;
    RC_TRY(StructureMapperQueryScriptEngine(mapper, language, &engine));
    // `value` is null for elements that read none, such as structures. The global is set for every
    // run, so a script does not meet the value of an earlier element.
    RC_TRY(ScriptEngineSetGlobalObject(engine, "currentValue", "Value", value));
    RC_TRY(ScriptEngineLoadScript(engine, script));
    MapperScriptCall call;
    StructureMapperEnterScriptCall(mapper, &call);
    // The code is kept until the script call has been left, so that entering and leaving stay
    // paired when the script fails.
    const RC rc = ScriptEngineExecute(engine);
    StructureMapperLeaveScriptCall(&call);
    RC_TRY(rc);
    return RC_SUCCESS;
}

// The room of the next repetition, as the step computes it: the smaller of what the frame and the
// iteration's limit leave, compared as unsigned (a negative side loses), then bounded by the step's size.
static int64_t repetitionRoom(const MappingFrame* frame, int64_t size)
{
    const uint64_t iteration = frame->iterationBits;
    // With size 800, offset 160 and 40 iteration bits the room is 600; an endLimit of 320 leaves
    // 280, so 280 is taken. An endLimit of 100 with 120 bits used gives -20, which is huge as
    // unsigned, and the room decides. The step's own size has the last word.
    const uint64_t room = static_cast<uint64_t>(frame->size) - frame->offset - iteration;
    const uint64_t limit = static_cast<uint64_t>(frame->endLimit) - iteration;
    const int64_t first = static_cast<int64_t>(std::min(room, limit));
    return std::min(first, size - static_cast<int64_t>(frame->elementBits));
}

// The value one repetition read, released (the mapper's number value given back) however the repetition ends.
struct RepetitionRead {
    StructureMapper* mapper;
    Value* value;
    ~RepetitionRead() { releaseRead(mapper, &value); }
};

// One repetition of a kind that reads a value at the position: read, then filed as its kind files it. The
// step's failure is returned untraced: the repetition traces it.
static RC readValueKind(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                        STRUCTURE_ELEMENT_TYPE kind, const ElementPlan& plan, int64_t position,
                        int64_t available, bool mustMatch, Value** read, int64_t* length)
{
    // A number without a script is read into the mapper's number value: its result copies it.
    Value* into = nullptr;
    // A number with a script gets a value of its own, because the script receives it. A number
    // value already lent out is not used a second time.
    if (kind == ELEMENT_NUMBER && plan.kind == ELEMENT_NUMBER && plan.script == nullptr &&
        !mapper->numberValueLent) {
        into = mapper->numberValue;
        mapper->numberValueLent = true;
    }
    // A plain number that fits at a byte position, with nothing to log and no length to supply.
    if (into != nullptr && plan.plainNumber && position % 8 == 0 && plan.wholeBits <= available &&
        !isVerbose(frame) && !(frame->lengthPending && !frame->lengthResolved)) {
        bool done = false;
        const RC rc = mapPlainNumber(mapper, frame, plan, position, into, length, &done);
        // When the shortcut served or failed, the loan ends here. When it did nothing, `into`
        // stays lent and the general read below uses it.
        if (rc != RC_SUCCESS || done) {
            mapper->numberValueLent = false;
            return rc;
        }
    }
    bool exceeded = false;
    RC rc = RC_SUCCESS;
    // `kind` was fixed when the step began, while the plan is read again for each repetition. If a
    // script changed the element's kind in between, the two differ and the element goes through
    // StructureElementMap.
    if (kind == ELEMENT_NUMBER && plan.kind == ELEMENT_NUMBER) {
        rc = StructureElementNumberMapPlanned(mapper, &plan, static_cast<uint64_t>(position), available, read,
                                              length, &exceeded, into);
    } else if ((kind == ELEMENT_BINARY || kind == ELEMENT_STRING) && plan.kind == kind && plan.plainRange &&
               position % 8 == 0 && !isVerbose(frame) && mapper->results != nullptr &&
               mapper->byteView != nullptr) {
        RangeRead range{};
        const auto mapRange =
            kind == ELEMENT_BINARY ? StructureElementBinaryMapRange : StructureElementStringMapRange;
        rc = mapRange(mapper, element, static_cast<uint64_t>(position), available, read, length, &exceeded,
                      nullptr, &range);
        // A range is filed only when the reader made no value itself and marked the range valid;
        // otherwise whatever it left in `read` is handled below.
        if (rc == RC_SUCCESS && !exceeded && *read == nullptr && range.valid)
            rc = addRangeResult(mapper, frame, plan, position, *length, range, mustMatch, read);
    } else
        rc = StructureElementMap(mapper, element, static_cast<uint64_t>(position), available, read, length,
                                 &exceeded, nullptr);
    // If the reader did not hand back the lent value, the loan ends now. If it did, the value is
    // given back when the repetition's `read` is released.
    if (into != nullptr && *read != into)
        mapper->numberValueLent = false;
    if (rc != RC_SUCCESS)
        return rc;
    // Data that falls short is a mismatch of the frame, not an error of the mapping.
    if (exceeded) {
        frame->notMatched = true;
        return RC_SUCCESS;
    }
    // Without a value there is nothing to check or file here, but `length` still goes back and
    // counts as the repetition's bits.
    if (*read == nullptr)
        return RC_SUCCESS;
    if (kind == ELEMENT_OFFSET)
        return mapOffsetElement(mapper, frame, element, position, read, *length);
    if ((kind == ELEMENT_BINARY || kind == ELEMENT_NUMBER || kind == ELEMENT_STRING) && plan.kind == kind)
        return mapValueElement(mapper, frame, plan, position, read, *length, mustMatch);
    // The value of any other kind gets no result here. It stays in `read`, where the element's
    // script can still receive it.
    return RC_SUCCESS;
}

// One repetition's reading of the element by its kind; the failure is returned untraced, as above.
static RC readRepetition(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                         STRUCTURE_ELEMENT_TYPE kind, const ElementPlan& plan, int64_t position,
                         int64_t available, bool mustMatch, Value** read, int64_t* length)
{
    switch (kind) {
    case ELEMENT_BINARY:
    case ELEMENT_NUMBER:
    case ELEMENT_STRING:
    case ELEMENT_OFFSET:
    case ELEMENT_CUSTOM:
    case ELEMENT_GRAMMAR_REF:
    case ELEMENT_SCRIPT:
        return readValueKind(mapper, frame, element, kind, plan, position, available, mustMatch, read,
                             length);
    case ELEMENT_STRUCTURE: {
        Structure* structure = nullptr;
        RC rc = StructureElementStructureQueryStructure(element, &structure);
        bool matched = false;
        if (rc == RC_SUCCESS && structure != nullptr)
            rc = mapNested(mapper, frame, structure, nullptr, position, available, length, &matched);
        // A structure element without a structure ends up here too, since `matched` is then still
        // false. A structure reference without one is only logged and leaves the frame as it was.
        if (rc == RC_SUCCESS && !matched)
            frame->notMatched = true;
        return rc;
    }
    case ELEMENT_STRUCTURE_REF:
        return mapReference(mapper, frame, element, available, length);
    default:
        // An unknown kind is traced and leaves the length at 0, which makes the repetition loop
        // end without counting anything.
        TraceMessageHigh(nullptr, kEngineSource, __LINE__, "Invalid structure element: '%d'",
                         static_cast<int>(kind));
        return RC_SUCCESS;
    }
}

// Counts a repetition's bits into the frame; false, with the frame not matched, when they reach past its
// size.
static bool countRepetition(MappingFrame* frame, int64_t position, int64_t length, uint32_t flags)
{
    frame->iterationBits += static_cast<uint64_t>(length);
    frame->elementBits += static_cast<uint64_t>(length);
    frame->elementRepeatCount++;
    frame->matched++;
    // Reaching the size exactly is fine: with size 800 and offset 640, 160 iteration bits pass and
    // 168 do not. The counters are raised before the test, so they include the repetition that
    // went too far.
    if (MapperAdd(static_cast<int64_t>(frame->offset), static_cast<int64_t>(frame->iterationBits)) <= frame->size)
        return true;
    if (isVerbose(frame))
        ELEMENT_LOG(frame, position, flags | LOG_MESSAGE_HIGHLIGHT, SEVERITY_INFO,
                    "Actual structure length '%lld' exceeds defined length '%lld'",
                    static_cast<long long>(frame->iterationBits / 8 + frame->offset / 8),
                    static_cast<long long>(frame->endLimit / 8));
    frame->notMatched = true;
    return false;
}

static RC mapRepetitions(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                         STRUCTURE_ELEMENT_TYPE kind, int64_t size, bool mustMatch, const ElementPlan& first)
{
    const uint32_t flags = mustMatch ? LOG_MESSAGE_HIGHLIGHT : 0;
    const ElementPlan* current = &first;
    // A maximum of -1 means no limit and 0 means no repetition at all. The minimum is not enforced
    // in this loop.
    while (frame->elementRepeatMax == -1 || frame->elementRepeatCount < frame->elementRepeatMax) {
        // The previous repetition's script may have changed the element.
        if (frame->elementRepeatCount > 0)
            RC_TRY(StructureMapperPlanElement(mapper, element, &current));
        const ElementPlan& plan = *current;
        const int64_t available = repetitionRoom(frame, size);
        const int64_t position = iterationPosition(frame);
        // Lives until the end of the pass, so the value is still there for the script and is
        // released before the next repetition borrows the number value.
        RepetitionRead read{mapper, nullptr};
        int64_t length = 0;
        RC rc = readRepetition(mapper, frame, element, kind, plan, position, available, mustMatch,
                               &read.value, &length);
        if (rc != RC_SUCCESS) {
            frame->notMatched = true;
            return RC_FAIL(rc);
        }
        // Checked before anything is counted, so a repetition that failed or was stopped adds no
        // bits, and its script does not run.
        if (frame->notMatched || frame->stop || StructureMapperShouldStop(mapper)) {
            if (isVerbose(frame))
                ELEMENT_LOG(frame, position, flags | LOG_MESSAGE_HIGHLIGHT, SEVERITY_DEBUG,
                            "Failed to read element '%s' of structure '%s'", MapperElementName(element),
                            MapperText(frame->name));
            return RC_SUCCESS;
        }
        // A repetition without bits ends the loop. With no upper limit it would otherwise repeat
        // at the same position for ever.
        if (length < 1 || !countRepetition(frame, position, length, flags))
            return RC_SUCCESS;
        // Runs after the result is filed and the bits are counted, so the script finds the frame
        // already past this repetition.
        rc = runElementScript(mapper, plan, read.value);
        if (rc != RC_SUCCESS) {
            frame->notMatched = true;
            return RC_FAIL(rc);
        }
        // The iteration is exactly full, so another try would find no room and turn a good match
        // into a failed one.
        if (static_cast<int64_t>(frame->iterationBits) == frame->endLimit)
            return RC_SUCCESS;
        // With variable order a step takes one repetition only, whatever the maximum allows.
        if (frame->order == ORDER_VARIABLE) {
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Order: Variable");
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

RC StructureMapperMapPlainSingle(StructureMapper* mapper, MappingFrame* frame, const ElementPlan& plan,
                                 bool* done)
{
    // The steps of StructureMapperMapElement and one repetition of mapRepetitions, for a number that has
    // no script (so no trial handle and no plan to look at again) and is mapped at most once.
    *done = false;
    // Whatever would need a log text or a pending length is left to the general step. `*done`
    // false with RC_SUCCESS tells the caller to run that step.
    if (!plan.plainSingle || mapper->numberValueLent || isVerbose(frame) ||
        (frame->lengthPending && !frame->lengthResolved))
        return RC_SUCCESS;
    const int64_t size = frame->endLimit - static_cast<int64_t>(frame->iterationBits);
    frame->elementBits = 0; // the general step starts from 0 too when this one steps aside
    const int64_t available = repetitionRoom(frame, size);
    const int64_t position = iterationPosition(frame);
    // Up to here only `elementBits` has been changed, so stepping aside leaves the frame as the
    // general step expects it.
    if (position % 8 != 0 || plan.wholeBits > available)
        return RC_SUCCESS;
    StructureElement* element = plan.element;
    StructureElement* savedElement = mapper->currentElement;
    StructureElement* savedFrameElement = frame->element;
    mapper->currentElement = element;
    frame->element = element;
    frame->elementRepeatMin = plan.repeatMin;
    frame->elementRepeatMax = plan.repeatMax;
    frame->elementRepeatCount = 0;
    Value* into = mapper->numberValue;
    mapper->numberValueLent = true;
    int64_t length = 0;
    RC rc = mapPlainNumber(mapper, frame, plan, position, into, &length, done);
    // Given back before the outcome is looked at, so success, failure and stepping aside all leave
    // the number value free.
    mapper->numberValueLent = false;
    if (rc != RC_SUCCESS || !*done) {
        mapper->currentElement = savedElement;
        frame->element = savedFrameElement;
        // `done` is set on a failure as well: the step is over, and a caller that ran the general
        // step after it would read the element a second time.
        if (rc != RC_SUCCESS) {
            *done = true;
            frame->notMatched = true;
            return RC_FAIL(rc);
        }
        // Nothing was read: the general step takes it from the start.
        return RC_SUCCESS;
    }
    if (!frame->notMatched && !frame->stop && !StructureMapperShouldStop(mapper)) {
        frame->iterationBits += static_cast<uint64_t>(length);
        frame->elementBits += static_cast<uint64_t>(length);
        frame->elementRepeatCount++;
        frame->matched++;
        // The same bound as in countRepetition. Its log message is left out, since a verbose frame
        // never gets this far.
        if (MapperAdd(static_cast<int64_t>(frame->offset), static_cast<int64_t>(frame->iterationBits)) >
            frame->size)
            frame->notMatched = true;
        else if (static_cast<int64_t>(frame->iterationBits) != frame->endLimit && frame->order == ORDER_VARIABLE)
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Order: Variable");
    }
    mapper->currentElement = savedElement;
    frame->element = savedFrameElement;
    return RC_SUCCESS;
}

RC StructureMapperMapElement(StructureMapper* mapper, MappingFrame* frame, StructureElement* element,
                             int64_t size, const ElementPlan* current)
{
    RC_REQUIRE(mapper != nullptr && frame != nullptr && element != nullptr);
    // A plan made for another element must not be used, so the element is planned here whenever
    // the given plan is absent or does not fit.
    if (current == nullptr || current->element != element)
        RC_TRY(StructureMapperPlanElement(mapper, element, &current));
    const ElementPlan& plan = *current;
    const STRUCTURE_ELEMENT_TYPE kind = plan.kind;
    frame->elementRepeatMin = plan.repeatMin;
    // Evaluated at each step and not kept, since the expression may name values that were read
    // only just before.
    if (plan.repeatMinExpression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(mapper, plan.repeatMinExpression, &frame->elementRepeatMin));
    frame->elementRepeatMax = plan.repeatMax;
    if (plan.repeatMaxExpression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(mapper, plan.repeatMaxExpression, &frame->elementRepeatMax));
    // Must come before the room is worked out below: repetitionRoom subtracts `elementBits`, which
    // still holds the count of the previous element.
    frame->elementBits = 0;
    frame->elementRepeatCount = 0;
    // An optional element with no room left is not tried.
    if (repetitionRoom(frame, size) <= 0 && frame->elementRepeatMin == 0)
        return RC_SUCCESS;
    // Fixed for all repetitions of this step, even if a script changes the setting on the way.
    const bool mustMatch = plan.mustMatch;
    // An element that runs scripts, its own or those of what it maps, is held across them: a script may
    // delete it, and the step still ends with it. Plain elements are not, to keep the step cheap.
    ElementTrialHandle held;
    if (kind != ELEMENT_BINARY && kind != ELEMENT_NUMBER && kind != ELEMENT_STRING &&
        kind != ELEMENT_OFFSET) {
        RC_TRY(StructureElementTakeTrialHandle(element, &held));
    } else if (plan.script != nullptr) {
        RC_TRY(StructureElementTakeTrialHandle(element, &held));
    }
    // Mapping a structure comes back into this function for the inner elements. Saving and
    // restoring makes the outer element current again once they are done, also after a failure.
    StructureElement* savedElement = mapper->currentElement;
    StructureElement* savedFrameElement = frame->element;
    mapper->currentElement = element;
    frame->element = element;
    const RC rc = mapRepetitions(mapper, frame, element, kind, size, mustMatch, plan);
    mapper->currentElement = savedElement;
    frame->element = savedFrameElement;
    // The handle is returned whether or not the mapping succeeded. If both went wrong, the
    // mapping's failure is the one passed on.
    const RC returned = held.element != nullptr ? StructureElementReturnTrialHandle(&held) : RC_SUCCESS;
    RC_TRY(rc);
    RC_TRY(returned);
    return RC_SUCCESS;
}
