// The structure step: one structure of a grammar applied to a range of bits, iteration by iteration, with
// its length, repeat limits, alignment and order. Every structure of a run is mapped through here.
#include "c/element.h"
#include "c/error.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/structure.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/value.h"

#include <ctype.h>
#include <limits>
#include <stdio.h>
#include <string.h>

// Applies one structure to a bit range and reports how many bits it took and whether it matched.
// StructureMapperMapStructureElements builds a MappingFrame on its stack and makes it the mapper's
// current one; mapStructure settles counts, order and length, and iterate runs the loop. An
// iteration's start result is closed at the top of the next round, after testStop has decided
// whether it was the last. The helpers communicate through the frame: iterationBits belongs to the
// running iteration, offset to the finished ones, endLimit caps them. A mismatch is notMatched
// with RC_SUCCESS; other codes mean a call failed.
ENGINE_SOURCE("c/structuremapping");

// (length offset + length) in bits, saturated.
static int64_t fixedLengthBits(const MappingFrame* frame)
{
    // The sum is made in bytes and then turned into bits: a length of 10 with a length offset of 4
    // gives 14 bytes, 112 bits. While the length is unknown it counts as 0, so the result is then
    // the offset alone.
    return MapperBits(MapperAdd(frame->lengthOffset, frame->length));
}

// The absolute bit the frame stands at. It excludes iterationBits, so during an iteration it still
// names the place where that iteration began.
static int64_t framePosition(const MappingFrame* frame)
{
    return MapperAdd(frame->start, static_cast<int64_t>(frame->offset));
}

// A step message: only the verbose ones are gated here; the mapper drops everything without a log source.
#define FRAME_LOG(frame, extraFlags, severity, ...)                                                          \
    StructureMapperLog((frame)->mapper, (frame)->logFlags | (extraFlags), framePosition(frame), "MAP", 0,    \
                       (severity), __VA_ARGS__)
// Both conditions are tested before the message arguments are evaluated, so name lookups and
// divisions in them cost nothing in a quiet run. The do/while wrapper lets the macro stand as one
// statement in an if without braces.
#define FRAME_VERBOSE(frame, extraFlags, severity, ...)                                                      \
    do {                                                                                                     \
        if ((frame)->verbose && (frame)->mapper->log != nullptr)                                             \
            FRAME_LOG(frame, extraFlags, severity, __VA_ARGS__);                                             \
    } while (0)

// The stored number stands unless the grammar gave an expression, whose signed result then
// replaces it. Negative results pass through unchanged, which matters for the repeat maximum,
// where -1 means no limit.
static RC evaluateCount(StructureMapper* mapper, int64_t value, Expression* expression, int64_t* count)
{
    *count = value;
    if (expression != nullptr)
        RC_TRY(StructureMapperEvaluateSigned(mapper, expression, count));
    return RC_SUCCESS;
}

// Whether a length-variable name names a number element of the frame's structure.
static bool namesNumberElement(MappingFrame* frame, TarnString* name)
{
    StructureElement* element = nullptr;
    bool found = false;
    // A failed lookup counts as "no" instead of ending the mapping; the callers then look the name
    // up among the earlier results.
    if (StructureQueryElementByName(frame->structure, name, &element, &found) != RC_SUCCESS || !found ||
        element == nullptr)
        return false;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    return StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_NUMBER;
}

// The same test for a name that starts inside another string, after "this.". It needs a temporary
// string of its own, released before returning; failing to make it also counts as "no".
static bool namesNumberElement(MappingFrame* frame, const char* name)
{
    TarnString* text = nullptr;
    if (StringCreateFromUtf8String(&text, StructureMapperQueryStringFactory(frame->mapper), name) !=
        RC_SUCCESS)
        return false;
    const bool names = namesNumberElement(frame, text);
    RC_RELEASE(StringDestroy, text);
    return names;
}

// A name as the reader keeps it: letters, digits, '_' and the dots of "this." and "prev.".
static bool isPlainName(const char* text)
{
    // Rejects the empty string and anything starting with a digit, so "12" is left to the
    // expression path. The cast is needed because isalpha is undefined for negative char values.
    if (!(isalpha(static_cast<unsigned char>(*text)) || *text == '_'))
        return false;
    // Any other character makes the text an expression: "this.len" passes, "len+1" and "a b" do
    // not.
    for (const char* c = text; *c != '\0'; c++)
        if (!(isalnum(static_cast<unsigned char>(*c)) || *c == '_' || *c == '.'))
            return false;
    return true;
}

// Records a length known before the first iteration and makes it the limit of what the structure
// may take. It does not compare the limit with the range; mapStructure does that right after the
// length has been evaluated. A length of 0 with no offset gives endLimit 0, on which testStop ends
// the loop before any iteration.
static void setResolvedLength(MappingFrame* frame, int64_t length)
{
    frame->length = length;
    frame->endLimit = fixedLengthBits(frame);
    frame->lengthResolved = true;
    frame->lengthFixed = true;
}

// A length given by a name alone: an earlier result's value now, or a number of this structure's that
// the iteration supplies when it is read.
static RC lengthByName(StructureMapper* mapper, MappingFrame* frame, TarnString* text, const char* utf8)
{
    // "prev." asks for an earlier result even when this structure has a number of the same name,
    // so the element test below is skipped. Only the part after the prefix is looked up.
    if (strncmp(utf8, "prev.", 5) == 0) {
        bool found = false;
        RC_TRY(StructureMapperFindValueByName(mapper->results, utf8 + 5, mapper->scratch, &found));
        int64_t length = 0;
        if (found && ValueQueryNumberSigned(mapper->scratch, &length) == RC_SUCCESS) {
            if (length < 0)
                FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                          "Length of name '%s' of structure '%s' evaluated to a negative result", utf8,
                          MapperText(frame->name));
            else
                setResolvedLength(frame, length);
        } else {
            FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                      "Length of name '%s' of structure '%s' not found in parsed results", utf8,
                      MapperText(frame->name));
        }
        // A missing or negative length is logged but is no failure: the frame keeps length 0 and
        // its old endLimit, so the structure is mapped as if it had no length of its own.
        return RC_SUCCESS;
    }
    const bool thisPrefixed = strncmp(utf8, "this.", 5) == 0;
    const char* bare = thisPrefixed ? utf8 + 5 : utf8;
    // The name's own text serves unless it carries "this.": no string is made per mapped structure.
    if (!(thisPrefixed ? namesNumberElement(frame, bare) : namesNumberElement(frame, text))) {
        // No number of this structure will supply it: the name is an earlier result's now, as a
        // variable of an expression would be.
        bool found = false;
        // The whole name is looked up here, including a "this." prefix if it has one.
        RC_TRY(StructureMapperFindValueByName(mapper->results, utf8, mapper->scratch, &found));
        int64_t length = 0;
        if (!found || ValueQueryNumberSigned(mapper->scratch, &length) != RC_SUCCESS)
            FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                      "Length with name '%s' of structure '%s' not found", utf8, MapperText(frame->name));
        else if (length < 0)
            FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                      "Length of name '%s' of structure '%s' evaluated to a negative result", utf8,
                      MapperText(frame->name));
        else
            setResolvedLength(frame, length);
        return RC_SUCCESS;
    }
    // lengthName points into the text of this string, which is why the frame holds a reference to
    // it until releaseFrame drops both. Nothing is evaluated yet: lengthPending tells
    // openIteration to treat the length as unknown at the start of an iteration.
    RC_TRY(StringRetain(&frame->lengthText, text));
    frame->lengthPending = true;
    frame->lengthName = bare;
    return RC_SUCCESS;
}

// A length given by an expression: evaluated now when earlier results supply all its variables,
// pending while a number of this structure's is one of them.
static RC lengthByExpression(StructureMapper* mapper, MappingFrame* frame, Expression* expression,
                             const char* utf8)
{
    // The frame takes its own hold on the expression because variableNames, set below, is borrowed
    // from it.
    RC_TRY(ExpressionRetain(&frame->lengthExpression, expression));
    const GrowArray<TarnString*>* names = nullptr;
    RC_TRY(ExpressionQueryVariables(expression, &names));
    frame->variableNames = names;
    // lengthVariables runs parallel to names: entry i holds the value of name i. The evaluator
    // receives both as one context, so an entry must be appended for a name even when its value is
    // still open.
    RC_TRY(frame->lengthVariables.reserve(names->count));
    bool open = false;
    for (uint32_t i = 0; i < names->count; i++) {
        LengthVariable variable{};
        RC_TRY(ValueCreate(&variable.value));
        RC_TRY(frame->lengthVariables.append(variable));
        TarnString* name = names->data[i];
        const char* nameText = StringGetUTF8String(name);
        if (nameText == nullptr)
            nameText = "";
        const bool previous = strncmp(nameText, "prev.", 5) == 0;
        if (!previous && namesNumberElement(frame, name)) {
            // The entry stays with found and previous false, which marks it as one the iteration
            // has to fill. The loop goes on, so the variables that earlier results can supply are
            // still resolved now.
            open = true;
            continue;
        }
        bool found = false;
        RC_TRY(StructureMapperFindValueByName(mapper->results, previous ? nameText + 5 : nameText,
                                              frame->lengthVariables.data[i].value, &found));
        if (!found) {
            FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                      "Length with name '%s' of structure '%s' not found", nameText, MapperText(frame->name));
            // One missing variable makes the expression unusable, so the length is given up
            // without setting lengthPending, even if another variable was open.
            return RC_SUCCESS;
        }
        // previous means "fixed before the first iteration", not that the name began with "prev.":
        // openIteration keeps the values of such entries and clears found on the others.
        frame->lengthVariables.data[i].previous = true;
        frame->lengthVariables.data[i].found = true;
    }
    if (open) {
        frame->lengthPending = true;
        return RC_SUCCESS;
    }
    // Reached only when all variables have values. For "a*2+b" with a = 5 and b = 6 the scratch
    // value becomes 16, read back below as a length of 16 bytes.
    RC_TRY(StructureMapperEvaluateExpression(expression, const_cast<GrowArray<TarnString*>*>(names),
                                             frame->lengthVariables.data, mapper, VALUE_NUMBER_SIGNED));
    int64_t length = 0;
    RC_TRY(ValueQueryNumberSigned(mapper->scratch, &length));
    if (length < 0) {
        FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                  "Length of name '%s' of structure '%s' evaluated to a negative result",
                  utf8 != nullptr ? utf8 : "", MapperText(frame->name));
        return RC_SUCCESS;
    }
    setResolvedLength(frame, length);
    return RC_SUCCESS;
}

// Resolves what of the structure's length can be known before its first iteration.
static RC evaluateLengthByName(StructureMapper* mapper, MappingFrame* frame)
{
    // Chooses among three sources: a plain number, a name, or an expression. The number is used
    // only when there is neither text nor expression.
    int64_t value = 0;
    TarnString* text = nullptr;
    Expression* expression = nullptr;
    RC_TRY(StructureQueryLength(frame->structure, &value, &text, &expression, nullptr));
    uint32_t lengthOffset = 0;
    RC_TRY(StructureQueryLengthOffset(frame->structure, &lengthOffset));
    frame->lengthOffset = lengthOffset;
    const char* utf8 = text != nullptr ? StringGetUTF8String(text) : nullptr;
    // An empty text is treated like no text, so such a structure falls through to its plain
    // number.
    if (utf8 != nullptr && *utf8 == '\0')
        utf8 = nullptr;
    // A length that is only a name is read as a name: the value as it is, every one of its 64 bits.
    if (expression != nullptr && utf8 != nullptr && isPlainName(utf8))
        expression = nullptr;
    if (utf8 == nullptr && expression == nullptr) {
        frame->lengthResolved = true;
        // A negative stored length is taken as 0, and 0 means "no length given": the limit below
        // is then left alone.
        frame->length = value < 0 ? 0 : value;
        const int64_t bits = fixedLengthBits(frame);
        // A number only ever lowers the limit. With a range of 800 bits, 60 bytes plus an offset
        // of 4 give 512 bits, so endLimit drops from 800 to 512. A length that exceeds the range
        // leaves endLimit as it is and is turned down by mapStructure.
        if (frame->length != 0 && bits < frame->endLimit) {
            frame->endLimit = bits;
            frame->lengthFixed = true;
        }
        return RC_SUCCESS;
    }
    // Returned as they are: each step traces its own failure, once.
    if (expression == nullptr)
        return lengthByName(mapper, frame, text, utf8);
    return lengthByExpression(mapper, frame, expression, utf8);
}

// A script of the element step may have changed the structure's elements: the iteration goes on after
// the element where it now stands, or where it stood when it is gone.
static RC followElementList(MappingFrame* frame, StructureElement* element, int32_t* index)
{
    // The count is read again first because the loop in mapIteration runs against it, and a stale
    // one could index past a shortened list.
    RC_TRY(StructureQueryElementCount(frame->structure, &frame->elementCount));
    StructureElement* now = nullptr;
    if (*index < frame->elementCount)
        RC_TRY(StructureQueryElementByIndex(frame->structure, *index, &now));
    // The usual case: the element still stands at its index. Only pointers are compared, so an
    // element that is gone is never dereferenced.
    if (now == element)
        return RC_SUCCESS;
    for (int32_t other = 0; other < frame->elementCount; other++) {
        RC_TRY(StructureQueryElementByIndex(frame->structure, other, &now));
        if (now == element) {
            *index = other;
            return RC_SUCCESS;
        }
    }
    (*index)--;
    return RC_SUCCESS;
}

// The elements of one iteration.
static RC mapIteration(StructureMapper* mapper, MappingFrame* frame)
{
    // Maps the elements in turn until one ends the iteration. The outcome is left in the frame:
    // iterationBits, matched and notMatched tell iterate whether to keep the iteration.
    for (int32_t index = 0; index < frame->elementCount; index++) {
        StructureElement* element = nullptr;
        RC_TRY(StructureQueryElementByIndex(frame->structure, index, &element));
        const ElementPlan* plan = nullptr;
        RC_TRY(StructureMapperPlanElementAt(mapper, frame, index, element, &plan));
        if (plan->disabled)
            continue;
        // The iteration has filled its limit, so an element that has a length ends it. Elements
        // without one are still tried.
        if (static_cast<int64_t>(frame->iterationBits) == frame->endLimit && plan->hasLength)
            break;
        // A value element without a script runs none in its step: the element list stays as it is.
        const STRUCTURE_ELEMENT_TYPE kind = plan->kind;
        // Worked out before the element is mapped, so the plan need not be read again after a
        // script may have changed the structure.
        const bool runsNoScript = plan->script == nullptr &&
                                  (kind == ELEMENT_NUMBER || kind == ELEMENT_BINARY || kind == ELEMENT_STRING);
        bool done = false;
        // A shortcut for simple elements. When it leaves done false, the general step below maps
        // the element instead.
        if (plan->plainSingle)
            RC_TRY(StructureMapperMapPlainSingle(mapper, frame, *plan, &done));
        if (!done)
            RC_TRY(StructureMapperMapElement(mapper, frame, element,
                                             frame->endLimit - static_cast<int64_t>(frame->iterationBits),
                                             plan));
        if (!runsNoScript)
            RC_TRY(followElementList(frame, element, &index));
        // Tested before notMatched, so an invalid length or a stop leaves the match state as the
        // element step set it.
        if (frame->lengthInvalid || frame->stop || StructureMapperShouldStop(mapper))
            break;
        if (frame->notMatched) {
            // notMatched stays set here, which makes iterate discard the whole iteration. An
            // element with a minimum of 2 that was found once ends up here; one with a minimum of
            // 0 that was not found is optional, so the flag is cleared and the next element is
            // tried.
            if (frame->elementRepeatCount < frame->elementRepeatMin) {
                FRAME_VERBOSE(
                    frame, 0, SEVERITY_DEBUG,
                    "Minimum element repeat count of '%lld' for element '%s' of structure '%s' not reached "
                    "('%lld')",
                    static_cast<long long>(frame->elementRepeatMin), MapperElementName(element),
                    MapperText(frame->name), static_cast<long long>(frame->elementRepeatCount));
                break;
            }
            frame->notMatched = false;
        }
        // In variable order an iteration is one choice: the first element that consumes bits ends
        // it, and the next iteration starts again from the first element.
        if (frame->order == ORDER_VARIABLE && frame->iterationBits > 0) {
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Order: Variable");
            break;
        }
    }
    return RC_SUCCESS;
}

// Closes the open start result of an iteration (step "close"): the fill up to the structure's end, or the
// empty iteration removed.
static RC closeIteration(StructureMapper* mapper, MappingFrame* frame, bool topLevel)
{
    const int64_t fixedBits = fixedLengthBits(frame);
    const int64_t offset = static_cast<int64_t>(frame->offset);
    int64_t fill = 0;
    // The last iteration is stretched to the declared length. With 512 bits declared and offset at
    // 320, the fill is 192 bits. The result at top level instead runs to the end of the range.
    if (frame->done && fixedBits > MapperAdd(offset, static_cast<int64_t>(frame->iterationSkip))) {
        fill = fixedBits - offset;
    } else if (topLevel) {
        fill = frame->size - offset;
    } else if (frame->lengthFixed && frame->endLimit > 0) {
        // With more iterations to come, this one is padded to the full limit. If endLimit is 80
        // and 48 bits were read, the fill is 32 and the next iteration starts 80 bits after this
        // one. A fill that would pass the range is cut to what remains and ends the loop.
        fill = frame->endLimit - static_cast<int64_t>(frame->iterationBits);
        if (MapperAdd(MapperAdd(fill, offset), static_cast<int64_t>(frame->iterationSkip)) > frame->size) {
            frame->done = true;
            fill = frame->size - offset;
        }
    }
    // Elements may already have gone past the declared end; the structure then ends where they did
    // and offset never moves back.
    if (fill < 0)
        fill = 0;
    int32_t children = 0;
    RC_TRY(ResultQueryChildCount(frame->openStart, &children));
    // An iteration that consumed and holds nothing leaves no trace, wherever it began.
    if (fill == 0 && frame->iterationBits == 0 && children == 0) {
        RC_TRY(ResultsCut(mapper->results, frame->openStart));
    } else {
        RC_TRY(ResultsAddStructureEnd(mapper->results, mapper->byteView,
                                      MapperAdd(MapperAdd(frame->start, offset), fill), nullptr));
        // The fill counts as consumed, so the next iteration and the reported length both start
        // from the padded end.
        frame->offset += static_cast<uint64_t>(fill);
    }
    frame->openStart = nullptr;
    return RC_SUCCESS;
}

// Withdraws an iteration that is not to be kept. The pointer is cleared so that closeIteration
// cannot be run on a result that has been cut.
static RC cutOpenStart(StructureMapper* mapper, MappingFrame* frame)
{
    if (frame->openStart != nullptr) {
        RC_TRY(ResultsCut(mapper->results, frame->openStart));
        frame->openStart = nullptr;
    }
    return RC_SUCCESS;
}

// The stop tests before an iteration; sets done with its message.
static void testStop(MappingFrame* frame, bool isStart)
{
    // Runs before the first iteration too, so it can end a structure that gets no iteration at
    // all. It only sets done; iterate still closes the open result before leaving the loop.
    const char* name = MapperText(frame->name);
    if (frame->repeatMax == 0) {
        FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Stop mapping '%s' - maximum repeat count '%d' reached", name,
                      0);
        // No iteration was wanted, so the structure must not take up its declared length either.
        frame->noTrailingSkip = true;
        frame->done = true;
        return;
    }
    // The last iteration consumed nothing. Without a fixed length the next one would start at the
    // same bit and the loop would not end. With a fixed length closeIteration still moves offset
    // on by padding, unless the limit is 0.
    if (frame->iteration >= 1 && frame->iterationBits == 0) {
        if (!frame->lengthFixed) {
            FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG,
                          "Stop mapping '%s' - no more elements mapped in last iteration", name);
            frame->done = true;
            return;
        }
        if (frame->endLimit == 0) {
            FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Stop mapping '%s' - maximum structure size is zero",
                          name);
            frame->done = true;
            return;
        }
    }
    // The maximum and the count read from the data both apply, so the lower one ends the loop;
    // with a maximum of 3 it ends once iteration has reached 3. Further down, size is tested for
    // being 0 or negative before it is cast, since a negative value would turn into a huge
    // unsigned one.
    if (frame->repeatMax != -1 && frame->iteration >= frame->repeatMax) {
        FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Stop mapping '%s' - maximum repeat count '%lld' reached",
                      name, static_cast<long long>(frame->repeatMax));
        frame->done = true;
    } else if (frame->repeatCountSet && static_cast<uint64_t>(frame->iteration) >= frame->repeatCount) {
        FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Stop mapping '%s' - repeat count '%llu' reached", name,
                      static_cast<unsigned long long>(frame->repeatCount));
        frame->done = true;
    } else if (frame->size <= 0 || frame->offset >= static_cast<uint64_t>(frame->size)) {
        FRAME_VERBOSE(frame, isStart ? LOG_MESSAGE_FORCED | LOG_MESSAGE_HIGHLIGHT : 0, SEVERITY_DEBUG,
                      "Stop mapping '%s' - remaining size '%lld' consumed", name,
                      static_cast<long long>(frame->size / 8));
        frame->done = true;
    } else if (frame->endLimit == 0) {
        FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Stop mapping '%s' - maximum structure size is zero", name);
        frame->done = true;
    } else if (frame->order == ORDER_VARIABLE) {
        // matched is -1 until the first iteration resets it to 0, so this cannot fire before an
        // iteration has been tried.
        if (frame->matched == 0) {
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Order: Variable");
            FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Stop mapping '%s' - no more element matched", name);
            frame->done = true;
        } else if (static_cast<int64_t>(frame->offset) == frame->endLimit) {
            TraceMessageInfo(nullptr, kEngineSource, __LINE__, "Order: Variable");
            FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG,
                          "Stop mapping '%s' - maximum length of structure '%lld' reached", name,
                          static_cast<long long>(frame->endLimit / 8));
            frame->done = true;
        }
    }
}

// Moves the iteration to the structure's alignment; false when the structure cannot fit any more.
static RC align(StructureMapper* mapper, MappingFrame* frame, bool* fits)
{
    *fits = true;
    if (frame->alignment == 0)
        return RC_SUCCESS;
    // The absolute position is aligned, not the distance from the structure's start. With an
    // alignment of 4 bytes and a position of 40 bits, 40 % 32 is 8 and the skip is 24, leading to
    // bit 64.
    const uint64_t position = static_cast<uint64_t>(frame->start) + frame->offset;
    // An alignment past 2^60 bytes has no multiple within any data: the skip is "more than remains".
    uint64_t skip = static_cast<uint64_t>(INT64_MAX);
    if (frame->alignment <= static_cast<uint64_t>(INT64_MAX) / 8) {
        const uint64_t alignBits = frame->alignment * 8;
        skip = position % alignBits == 0 ? 0 : alignBits - position % alignBits;
    }
    if (skip == 0)
        return RC_SUCCESS;
    // The sum saturates, so a huge skip or length compares as too large instead of wrapping to a
    // small number. The second test covers the skip alone against what is left after offset.
    if (static_cast<uint64_t>(MapperAdd(
            static_cast<int64_t>(skip > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : skip),
            MapperBits(frame->length))) > static_cast<uint64_t>(frame->size < 0 ? 0 : frame->size) ||
        skip > static_cast<uint64_t>(frame->size) - frame->offset) {
        FRAME_LOG(frame, 0, SEVERITY_ERROR,
                  "Alignment '%lld' bits + structure size '%lld' exceeds remaining size '%lld'",
                  static_cast<long long>(skip), static_cast<long long>(frame->length),
                  static_cast<long long>(frame->size / 8));
        // iterate returns at once on this, so a structure that cannot be aligned is reported as
        // not matched.
        frame->notMatched = true;
        *fits = false;
        return RC_SUCCESS;
    }
    frame->iterationSkip = skip;
    FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Skip '%lld' bits at pos '%lld' due to alignment of '%llu' bytes",
                  static_cast<long long>(skip), static_cast<long long>(framePosition(frame) / 8),
                  static_cast<unsigned long long>(frame->alignment));
    // The padding gets a result only if the structure names an element for it. This must come
    // before start is moved, because framePosition still has to give the first skipped bit.
    StructureElement* alignmentElement = nullptr;
    RC_TRY(StructureQueryAlignmentElement(frame->structure, &alignmentElement));
    if (alignmentElement != nullptr)
        RC_TRY(ResultsAddStructureElementAt(mapper->results, mapper->byteView, alignmentElement,
                                            framePosition(frame), static_cast<int64_t>(skip), 0, nullptr,
                                            nullptr));
    // The skip moves from size to start while offset stays, so offset counts only the structure's
    // own bits and can be compared with its declared length. From start 40 and size 200, a skip of
    // 24 gives start 64 and size 176. skippedTotal keeps the 24 for the length reported to the
    // caller.
    frame->skippedTotal += skip;
    frame->start += static_cast<int64_t>(skip);
    frame->size -= static_cast<int64_t>(skip);
    if (frame->endLimit > frame->size)
        frame->endLimit = frame->size;
    return RC_SUCCESS;
}

// Opens a new iteration: a fresh length when it is found in the data, the alignment, the start result.
static RC openIteration(StructureMapper* mapper, MappingFrame* frame, TarnString* displayName,
                        bool addSizeToEnclosing, bool* fits)
{
    *fits = true;
    // A length that depends on this structure's own numbers may differ from one iteration to the
    // next, so values found in the last one no longer count. Those taken from earlier results stay
    // valid.
    if (frame->lengthPending) {
        for (LengthVariable& variable : frame->lengthVariables)
            if (!variable.previous)
                variable.found = false;
        frame->lengthResolved = false;
        frame->lengthFixed = false;
    }
    // Done before the start result is added, so that the result begins at the aligned bit and the
    // padding stays outside it.
    RC_TRY(align(mapper, frame, fits));
    if (!*fits)
        return RC_SUCCESS;
    RC_TRY(ResultsAddStructureStart(mapper->results, mapper->byteView, frame->structure, framePosition(frame),
                                    static_cast<int32_t>(frame->iteration), displayName, addSizeToEnclosing,
                                    &frame->openStart));
    FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Try '%s' at pos '%lld' ...", MapperText(frame->name),
                  static_cast<long long>(framePosition(frame) / 8));
    return RC_SUCCESS;
}

// Reads the repeat-count element's latest value; false when it has none.
static RC readRepeatCount(StructureMapper* mapper, MappingFrame* frame, bool* ok)
{
    *ok = true;
    StructureElement* countElement = nullptr;
    RC_TRY(StructureQueryRepeatCountElement(frame->structure, &countElement));
    if (countElement == nullptr)
        return RC_SUCCESS;
    Result* result = nullptr;
    RC_TRY(ResultsQueryResultForElement(mapper->results, countElement, &result));
    // A count element without a result fails the structure, whereas a structure without a count
    // element has simply no such limit.
    if (result == nullptr) {
        // An element named only by an id that the grammar never defined has lost its name with the
        // reader's hold on it: its id still says which one it was.
        const char* name = MapperElementName(countElement);
        // Declared outside the if because name may point into it until the message has been
        // logged.
        char byId[32];
        uint32_t id = 0;
        if (*name == '\0' && StructureElementQueryId(countElement, &id) == RC_SUCCESS && id != 0) {
            snprintf(byId, sizeof byId, "ID: %u", id);
            name = byId;
        }
        FRAME_LOG(frame, LOG_MESSAGE_HIGHLIGHT, SEVERITY_ERROR,
                  "Repeat count element '%s' of structure '%s' not found", name, MapperText(frame->name));
        frame->notMatched = true;
        *ok = false;
        return RC_SUCCESS;
    }
    Value* value = nullptr;
    RC_TRY(ResultQueryValue(result, &value));
    VALUE_TYPE type = VALUE_NONE;
    if (value != nullptr)
        RC_TRY(ValueQueryType(value, &type));
    // A value that is missing or of another type leaves repeatCountSet false, and only the repeat
    // minimum and maximum apply.
    if (type == VALUE_NUMBER_UNSIGNED) {
        RC_TRY(ValueQueryNumberUnsigned(value, &frame->repeatCount));
        frame->repeatCountSet = true;
    } else if (type == VALUE_NUMBER_SIGNED) {
        int64_t count = 0;
        RC_TRY(ValueQueryNumberSigned(value, &count));
        // A negative count allows no iteration.
        frame->repeatCount = count < 0 ? 0 : static_cast<uint64_t>(count);
        frame->repeatCountSet = true;
    }
    return RC_SUCCESS;
}

// Whether an enclosing frame of the run maps the same structure at the same bit: a reference cycle.
static bool alreadyBeingMapped(const MappingFrame* frame)
{
    // Both the structure and the start bit must agree. A recursion that has moved on in the data
    // passes this test and is held only by the nesting limit.
    for (const MappingFrame* walk = frame->parent; walk != nullptr; walk = walk->parent)
        if (walk->structure == frame->structure && walk->start == frame->start)
            return true;
    return false;
}

// The iterations of a structure that can be mapped (steps 10 and 11).
static RC iterate(StructureMapper* mapper, MappingFrame* frame, TarnString* displayName, bool topLevel,
                  bool addSizeToEnclosing, bool isStart)
{
    RC_TRY(StructureQueryAlignment(frame->structure, &frame->alignment));
    // The first iteration did not match: an optional structure that is not there.
    bool absent = false;
    for (;;) {
        // Comes before closing because done decides how closeIteration fills: up to the declared
        // length for the last iteration, or just to the iteration's limit.
        testStop(frame, isStart);
        // In variable order the start result stays open across iterations, so all the chosen
        // elements end up under one result, closed only when the loop is done. Other orders get
        // one result per iteration.
        if (frame->openStart != nullptr && (frame->order != ORDER_VARIABLE || frame->done))
            RC_TRY(closeIteration(mapper, frame, topLevel));
        if (frame->done || StructureMapperShouldStop(mapper))
            break;
        // Reset only now, since testStop and closeIteration above still needed the values of the
        // iteration before.
        frame->iterationSkip = 0;
        frame->matched = 0;
        frame->iterationBits = 0;
        if (frame->openStart == nullptr) {
            bool fits = true;
            RC_TRY(openIteration(mapper, frame, displayName, addSizeToEnclosing, &fits));
            if (!fits)
                return RC_SUCCESS;
        }
        // A structure without elements consumes nothing here; its bits come from the fill in
        // closeIteration.
        if (frame->elementCount > 0) {
            RC_TRY(mapIteration(mapper, frame));
            if (frame->stop || StructureMapperShouldStop(mapper))
                break;
            // The iteration is dropped and offset has not been advanced, so earlier iterations
            // stand. If three matched and the fourth fails, iteration is 3 and the structure ends
            // after the third. absent is set only if the very first one failed.
            if (frame->order != ORDER_VARIABLE && frame->notMatched && frame->matched < frame->elementCount) {
                RC_TRY(cutOpenStart(mapper, frame));
                absent = frame->iteration == 0;
                break;
            }
            // Only the first iteration is handled here. When a later one finds nothing, testStop
            // ends the loop and the result collected so far is closed and kept.
            if (frame->order == ORDER_VARIABLE && frame->iterationBits == 0 && frame->iteration == 0) {
                FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "No element of structure '%s' matched",
                              MapperText(frame->name));
                RC_TRY(cutOpenStart(mapper, frame));
                absent = true;
                break;
            }
            // Added only after the iteration has been accepted, and before the offset element is
            // processed, which thus sees the frame at the iteration's end.
            frame->offset += frame->iterationBits;
            RC_TRY(StructureMapperProcessOffsetElement(mapper, frame));
            if (frame->stop || StructureMapperShouldStop(mapper))
                break;
        }
        frame->iteration++;
    }
    // A stopped run gets no verdict on repeat counts, no trailing skip and no post pass; the
    // caller learns of it through stop.
    if (frame->stop || StructureMapperShouldStop(mapper))
        return RC_SUCCESS;
    // The minimum binds only while the structure may have a size. With endLimit 0 no iteration was
    // possible, and that alone is no mismatch.
    if (frame->iteration < frame->repeatMin && frame->endLimit > 0) {
        RC_TRY(cutOpenStart(mapper, frame));
        frame->notMatched = true;
    } else {
        if (frame->lengthInvalid && frame->iteration == 0) {
            frame->notMatched = true;
        } else if (frame->iteration < frame->repeatMin && frame->lengthInvalid) {
            frame->notMatched = true;
        } else {
            // Clears what a failed last iteration left behind: once the minimum is reached, that
            // failure only marks the end of the repetition.
            frame->notMatched = false;
            if (!absent)
                FRAME_VERBOSE(frame, 0, SEVERITY_DEBUG, "Processed '%s' ...", MapperText(frame->name));
        }
        // Only a structure that is there takes up its length: without an iteration nothing was found to
        // fill it, and skipping it would swallow whatever stands there instead.
        const int64_t fixedBits = fixedLengthBits(frame);
        // closeIteration can already have carried offset to the declared end. An iteration cut for
        // not matching leaves it short, and the rest is then skipped without a result, at most to
        // the end of the range.
        if (!frame->noTrailingSkip && frame->iteration > 0 &&
            static_cast<int64_t>(frame->offset) < fixedBits) {
            const int64_t end = fixedBits < frame->size ? fixedBits : frame->size;
            FRAME_VERBOSE(frame, 0, SEVERITY_INFO, "Skip '%lld' bytes at pos '%lld' ...",
                          static_cast<long long>((end - static_cast<int64_t>(frame->offset)) / 8),
                          static_cast<long long>(framePosition(frame) / 8));
            if (end > static_cast<int64_t>(frame->offset))
                frame->offset = static_cast<uint64_t>(end);
        }
    }
    // Runs whether or not the structure matched, once for a structure that gets this far.
    if (mapper->postPass != nullptr)
        RC_TRY(ResultsIterate(mapper->results, mapper->postPass, mapper->postPassContext, false));
    return RC_SUCCESS;
}

// Steps 2 to 11 on an installed frame; the early exits return with the frame's outputs set.
static RC mapStructure(StructureMapper* mapper, MappingFrame* frame, TarnString* displayName, bool topLevel,
                       bool addSizeToEnclosing, MappingEntry entry)
{
    Structure* structure = frame->structure;
    bool debug = false;
    RC_TRY(StructureQueryDebug(structure, &debug));
    // Set before anything is logged, since both log macros read these fields.
    frame->logFlags = debug ? 1 : 0;
    frame->verbose = debug || mapper->verbose != 0;
    TarnString* name = nullptr;
    RC_TRY(StructureQueryName(structure, &name));
    // The frame holds the name because messages use it until the end of the step, after scripts
    // have had a chance to rename the structure.
    if (name != nullptr)
        RC_TRY(StringRetain(&frame->name, name));
    bool disabled = false;
    RC_TRY(StructureQueryDisabled(structure, &disabled));
    // notMatched is still false and offset 0, so a disabled structure is reported as matched with
    // no bits.
    if (disabled)
        return RC_SUCCESS;
    // Level 50 is still mapped, 51 is refused. This bounds the native stack too, since nested
    // structures are mapped by recursion.
    if (frame->level > STRUCTURE_MAPPER_MAX_LEVEL) {
        FRAME_LOG(frame, 0, SEVERITY_ERROR, "Structure recursion level reached '%d' - stop here",
                  frame->level);
        frame->notMatched = true;
        return RC_SUCCESS;
    }
    if (entry == MAPPING_ENTRY_NESTED && alreadyBeingMapped(frame)) {
        FRAME_LOG(frame, 0, SEVERITY_ERROR, "Structure '%s' already being mapped at pos '%lld' - stop here",
                  MapperText(frame->name), static_cast<long long>(frame->start / 8));
        frame->notMatched = true;
        return RC_SUCCESS;
    }
    int64_t value = 0;
    Expression* expression = nullptr;
    RC_TRY(StructureQueryRepeatMin(structure, &value, nullptr, &expression));
    // The counts are evaluated once, before the first iteration, so results the structure itself
    // adds do not change them.
    RC_TRY(evaluateCount(mapper, value, expression, &frame->repeatMin));
    RC_TRY(StructureQueryRepeatMax(structure, &value, nullptr, &expression));
    RC_TRY(evaluateCount(mapper, value, expression, &frame->repeatMax));
    // An optional structure at the end of the data is simply absent. Leaving before
    // readRepeatCount avoids an error message about a count element that was not found.
    if (frame->size <= 0 && frame->repeatMin == 0) {
        frame->notMatched = true;
        return RC_SUCCESS;
    }
    bool countOk = true;
    RC_TRY(readRepeatCount(mapper, frame, &countOk));
    if (!countOk)
        return RC_SUCCESS;
    RC_TRY(StructureQueryOrder(structure, &frame->order));
    RC_TRY(StructureQueryElementCount(structure, &frame->elementCount));
    frame->plans = StructureMapperPlanStructure(mapper, structure, frame->elementCount);
    RC_TRY(evaluateLengthByName(mapper, frame));
    const int64_t fixedBits = fixedLengthBits(frame);
    // A pending length is still 0 here, so only lengths known in advance are held against the
    // range. The exit leaves notMatched false and reports no consumed bits.
    if (frame->size < fixedBits) {
        FRAME_LOG(frame, 0, SEVERITY_INFO, "Length field of size '%lld' exceeds remaining size '%lld'",
                  static_cast<long long>(frame->length), static_cast<long long>(frame->size / 8));
        return RC_SUCCESS;
    }
    bool isStart = false;
    RC_TRY(StructureQueryIsStartStructure(structure, &isStart));
    if (frame->elementCount == 0 && frame->length == 0 && frame->lengthExpression == nullptr) {
        if (isStart) {
            // An empty start structure covers the whole range. For 800 bits the length becomes
            // 100; the loop opens one iteration, testStop ends it as having consumed nothing, and
            // closeIteration fills the 800 bits.
            frame->length = frame->size / 8;
        } else if (!frame->lengthFixed) {
            FRAME_LOG(frame, 0, SEVERITY_WARNING, "Structure '%s' is empty and size was not explicitely set",
                      MapperText(frame->name));
            return RC_SUCCESS;
        }
    }
    RC_TRY(iterate(mapper, frame, displayName, topLevel, addSizeToEnclosing, isStart));
    return RC_SUCCESS;
}

// The references are released one by one before the array, which does not do that for its entries
// here.
static void releaseOffsetReferences(GrowArray<OffsetReference>* references)
{
    for (OffsetReference& reference : *references)
        StructureMapperReleaseOffsetReference(&reference);
    references->release();
}

// Borrowed pointers are cleared before their owners go: variableNames belongs to the expression,
// lengthName points into lengthText. It also runs after a failed step, so it must cope with a
// frame that was only partly set up.
static void releaseFrame(MappingFrame* frame)
{
    for (LengthVariable& variable : frame->lengthVariables)
        RC_RELEASE(ValueDestroy, variable.value);
    frame->lengthVariables.release();
    releaseOffsetReferences(&frame->offsetReferences);
    frame->variableNames = nullptr;
    RC_RELEASE(ExpressionDestroy, frame->lengthExpression);
    frame->lengthName = nullptr;
    RC_RELEASE(StringDestroy, frame->lengthText);
    RC_RELEASE(StringDestroy, frame->name);
}

// Entry point of the step, re-entered for nested structures. start and size are in bits. The
// outputs are written only on RC_SUCCESS, and a structure that does not match is still a success,
// with notFailed false.
RC StructureMapperMapStructureElements(StructureMapper* mapper, Structure* structure, TarnString* displayName,
                                       bool topLevel, bool addSizeToEnclosing, int64_t start, int64_t size,
                                       int32_t level, MappingEntry entry, int64_t* mappedBits,
                                       bool* notFailed, bool* stop)
{
    RC_REQUIRE(mapper != nullptr && structure != nullptr && mappedBits != nullptr && notFailed != nullptr &&
               stop != nullptr);
    // Held for the step's scripts, which may delete or rename them.
    Structure* held = nullptr;
    RC_TRY(StructureCreateReference(&held, structure, "Mapping", mapper));
    ScopedRef<Structure, StructureDestroyArrayItem> heldStructure(held);
    ScopedRef<TarnString, StringDestroy> heldDisplayName;
    if (displayName != nullptr) {
        TarnString* retained = nullptr;
        RC_TRY(StringRetain(&retained, displayName));
        heldDisplayName.reset(retained);
    }
    MappingFrame frame{};
    frame.mapper = mapper;
    // Read before currentFrame is replaced below, as this link is what alreadyBeingMapped follows
    // outwards.
    frame.parent = StructureMapperEnclosingFrame(mapper);
    frame.structure = structure;
    frame.level = level;
    frame.start = start;
    frame.size = size;
    // Until a length is known, the structure may take the whole range.
    frame.endLimit = size;
    frame.repeatMin = 1;
    frame.repeatMax = 1;
    // Distinct from 0, which testStop reads in variable order as an iteration in which nothing
    // matched.
    frame.matched = -1;
    MappingFrame* savedFrame = mapper->currentFrame;
    Structure* savedStructure = mapper->currentStructure;
    StructureElement* savedElement = mapper->currentElement;
    // The mapper now points at a local variable. From here to the restore below, errors are
    // collected in rc instead of returned, as an early return would leave a dangling frame in the
    // mapper and leak what the frame holds.
    mapper->currentFrame = &frame;
    mapper->currentStructure = structure;
    RC rc = mapStructure(mapper, &frame, displayName, topLevel, addSizeToEnclosing, entry);
    if (rc == RC_SUCCESS && !frame.stop)
        rc = StructureMapperReportProgress(mapper, &frame);
    // Deferred messages are delivered only for a structure that matched.
    if (rc == RC_SUCCESS && !frame.notMatched && mapper->log != nullptr)
        rc = LogSrcDeliverDeferred(mapper->log, false);
    // All three are restored, also after an error, so an enclosing structure goes on with its own
    // frame, structure and element.
    mapper->currentFrame = savedFrame;
    mapper->currentStructure = savedStructure;
    mapper->currentElement = savedElement;
    releaseFrame(&frame);
    // After an error the outputs keep the caller's values. Otherwise the length is padding plus
    // content: 24 skipped bits and 80 mapped ones are reported as 104.
    RC_TRY(rc);
    *mappedBits = static_cast<int64_t>(frame.skippedTotal + frame.offset);
    *notFailed = !frame.notMatched;
    *stop = frame.stop;
    return RC_SUCCESS;
}
