// Results: writing a changed value back to the byte array it was read from.
#include "c/results.h"
#include "c/resultsimpl.h"

#include "c/bytearray.h"
#include "c/bytearraywrite.h"
#include "c/element.h"
#include "c/elementcustom.h"
#include "c/elementnumber.h"
#include "c/elementoffset.h"
#include "c/elementstring.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/scriptrunner.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <string.h>

ENGINE_SOURCE("c/resultsupdate");

// ---- Writing back ----

// The type of a result's value without making a record of it; VALUE_NONE without a value.
static RC valueTypeOf(const Result* result, VALUE_TYPE* type)
{
    *type = VALUE_NONE;
    if (!ResultHasValue(result))
        return RC_SUCCESS;
    if ((result->flags & RESULT_SMALL) != 0)
        *type = ValueBytesKindIsOne(result->smallType) ? ValueBytesKindType(result->smallType)
                                                       : static_cast<VALUE_TYPE>(result->smallType);
    else if (result->value != nullptr)
        RC_TRY(ValueQueryType(result->value, type));
    return RC_SUCCESS;
}

// The longest prefix of whole characters of the text whose bytes in the encoding fit the budget.
static RC encodedPrefix(const TarnString* text, StringEncoding encoding, uint64_t budget,
                        GrowArray<uint8_t>* out)
{
    const char* bytes = nullptr;
    uint32_t count = 0;
    RC_TRY(StringConvertToCodepage(text, encoding, &bytes, &count));
    if (count <= budget)
        return out->insertAt(0, reinterpret_cast<const uint8_t*>(bytes), count);
    const char16_t* units = nullptr;
    uint32_t unitCount = 0;
    RC_TRY(StringQueryUTF16String(text, &units, &unitCount));
    // Where characters begin, so that no prefix splits a surrogate pair.
    GrowArray<uint32_t> boundaries;
    RC_TRY(boundaries.reserve(static_cast<uint64_t>(unitCount) + 1));
    for (uint32_t i = 0; i < unitCount; i++)
        if (!(units[i] >= 0xDC00 && units[i] <= 0xDFFF && i > 0))
            boundaries.append(i);
    boundaries.append(unitCount);
    // Bytes grow with the prefix: boundary `low` fits (the empty prefix does), `high` (the whole) does not.
    uint32_t low = 0;
    uint32_t high = boundaries.count - 1;
    GrowArray<uint8_t> fitting;
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        TarnString* prefix = nullptr;
        RC_TRY(StringCreateFromUtf16String(&prefix, nullptr, units, boundaries[middle]));
        StringHolder held(prefix);
        const char* prefixBytes = nullptr;
        uint32_t prefixCount = 0;
        RC_TRY(StringConvertToCodepage(prefix, encoding, &prefixBytes, &prefixCount));
        if (prefixCount <= budget) {
            low = middle;
            fitting.clear();
            RC_TRY(fitting.insertAt(0, reinterpret_cast<const uint8_t*>(prefixBytes), prefixCount));
        } else {
            high = middle;
        }
    }
    out->swap(fitting);
    return RC_SUCCESS;
}

// Zero bytes ending a text in the encoding: one character's code unit (UTF-16 two, UTF-32 four), found as
// what a second character adds, so that a byte-order mark does not count.
static RC terminatorWidth(StructureElement* element, StringEncoding encoding, uint64_t* width)
{
    RC_TRY(StructureElementStringQueryBytesPerChar(element, width));
    uint32_t counts[2] = {0, 0};
    const char* samples[2] = {"A", "AA"};
    for (int i = 0; i < 2; i++) {
        TarnString* sample = nullptr;
        RC_TRY(StringCreateFromUtf8String(&sample, nullptr, samples[i]));
        StringHolder held(sample);
        const char* bytes = nullptr;
        RC_TRY(StringConvertToCodepage(sample, encoding, &bytes, &counts[i]));
    }
    const uint64_t unit = counts[1] > counts[0] ? counts[1] - counts[0] : 1;
    if (unit > *width)
        *width = unit;
    return RC_SUCCESS;
}

// A string field keeps its extent: the text is cut at whole characters so that the terminator fits.
static RC updateString(Result* result, ByteArray* array, StructureElement* element, Value* value)
{
    const int64_t bits = ResultLengthBits(result);
    const uint64_t fieldLength = static_cast<uint64_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0));
    const BYTEARRAYRANGE field = {static_cast<uint64_t>(result->start / 8), fieldLength};
    if (fieldLength == 0)
        return RC_SUCCESS;
    RC_REQUIRE(fieldLength <= UINT32_MAX);
    TarnString* text = nullptr;
    RC_TRY(ValueQueryString(value, &text));
    RC_REQUIRE(text != nullptr);
    StringEncoding encoding = nullptr;
    RC_TRY(StructureElementStringQueryEncoding(element, &encoding));
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    RC_TRY(StructureElementStringQueryType(element, &type));

    GrowArray<uint8_t> content;
    GrowArray<uint8_t> buffer;
    RC_TRY(buffer.insertAt(0, nullptr, static_cast<uint32_t>(fieldLength)));
    if (type == STRING_LENGTH_FIXED) {
        RC_TRY(encodedPrefix(text, encoding, fieldLength, &content));
        memcpy(buffer.data, content.data, content.count);
    } else if (type == STRING_LENGTH_PASCAL) {
        // The length byte keeps the field's extent, so what follows the field is read where it was.
        const uint64_t room = fieldLength - 1 > 255 ? 255 : fieldLength - 1;
        RC_TRY(encodedPrefix(text, encoding, room, &content));
        buffer[0] = static_cast<uint8_t>(room);
        memcpy(buffer.data + 1, content.data, content.count);
    } else {
        const uint8_t* delimiter = nullptr;
        uint32_t delimiterCount = 0;
        if (type == STRING_LENGTH_DELIMITER_TERMINATED)
            RC_TRY(StructureElementStringQueryDelimiter(element, &delimiter, &delimiterCount));
        uint64_t zeros = 1;
        if (delimiterCount == 0)
            RC_TRY(terminatorWidth(element, encoding, &zeros));
        const uint64_t terminator = delimiterCount > 0 ? delimiterCount : zeros;
        const uint64_t room = terminator > fieldLength ? 0 : fieldLength - terminator;
        RC_TRY(encodedPrefix(text, encoding, room, &content));
        memcpy(buffer.data, content.data, content.count);
        if (delimiterCount > 0 && terminator <= fieldLength)
            memcpy(buffer.data + content.count, delimiter, delimiterCount);
    }
    RC_TRY(ByteArrayReplaceBytes(array, &field, &buffer, BYTEARRAY_CHANGE_RESULT_UPDATE));
    return RC_SUCCESS;
}

// The byte order a number is written in: the one it was read in, else the element's; an unknown order
// reads big-endian, a dynamic one is decided only while mapping.
static RC numberOrder(Result* result, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                      ENDIAN_TYPE* order)
{
    ENDIAN_TYPE known = static_cast<ENDIAN_TYPE>(result->byteOrder);
    if (known != ENDIAN_BIG && known != ENDIAN_LITTLE) {
        if (kind == ELEMENT_OFFSET)
            RC_TRY(StructureElementOffsetQueryEndianess(element, &known));
        else
            RC_TRY(StructureElementNumberQueryEndianess(element, &known));
    }
    if (known == ENDIAN_DYNAMIC) {
        TraceMessage(nullptr, kEngineSource, __LINE__,
                     "Can't update number - byte order it was read in not known");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    *order = known == ENDIAN_LITTLE ? ENDIAN_LITTLE : ENDIAN_BIG;
    return RC_SUCCESS;
}

// Writes a value of an element other than a custom one by the type of the value it holds.
static RC writeValue(Result* result, ByteArray* array, StructureElement* element, STRUCTURE_ELEMENT_TYPE kind,
                     Value* newValue)
{
    VALUE_TYPE type = VALUE_NONE;
    RC_TRY(valueTypeOf(result, &type));
    if (type == VALUE_NONE)
        RC_TRY(ValueQueryType(newValue, &type));
    const uint64_t fieldBits = static_cast<uint64_t>(ResultLengthBits(result));
    switch (type) {
    case VALUE_BINARY: {
        // Only the value's own bytes: the rest of a longer field stays as it is.
        uint64_t valueBits = 0;
        RC_TRY(ValueQueryBitLength(newValue, &valueBits));
        const BYTEARRAYRANGE range = {static_cast<uint64_t>(result->start),
                                      valueBits < fieldBits ? valueBits : fieldBits};
        RC_TRY(ValueWriteToByteArray(newValue, array, &range, ENDIAN_BIG, BYTEARRAY_CHANGE_RESULT_UPDATE));
        break;
    }
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT: {
        ENDIAN_TYPE order = ENDIAN_BIG;
        RC_TRY(numberOrder(result, element, kind, &order));
        const BYTEARRAYRANGE range = {static_cast<uint64_t>(result->start), fieldBits};
        RC_TRY(ValueWriteToByteArray(newValue, array, &range, order, BYTEARRAY_CHANGE_RESULT_UPDATE));
        break;
    }
    case VALUE_STRING:
        RC_TRY(updateString(result, array, element, newValue));
        break;
    default:
        return RC_FAIL(RC_NOT_IMPLEMENTED);
    }
    return RC_SUCCESS;
}

RC ResultUpdateCustom(Result* result, ByteArray* byteArray, StructureElement* element, Value* value)
{
    RC_REQUIRE(result != nullptr && byteArray != nullptr && element != nullptr && value != nullptr);
    Script* script = nullptr;
    RC_TRY(StructureElementCustomQueryScript(element, &script));
    if (script == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Can't update custom element - no script");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    // The script's output goes where the array's own messages go.
    Log* log = nullptr;
    RC_TRY(ByteArrayQueryLog(byteArray, &log));
    LogSrc* source = nullptr;
    if (log != nullptr)
        RC_TRY(LogSrcCreate(&source));
    ScopedRef<LogSrc, LogSrcDestroy> heldSource(source);
    if (log != nullptr)
        RC_TRY(LogAttachSrc(log, source));
    ScriptRunner* runner = nullptr;
    RC_TRY(ScriptRunnerCreate(&runner, script, source, nullptr));
    RunnerHolder heldRunner(runner);

    // Whatever the hook writes is one edit of the field, undone as one. Start and length are both below
    // 2^63, so their sum cannot wrap.
    const int64_t bits = ResultLengthBits(result);
    const uint64_t startBits = static_cast<uint64_t>(result->start > 0 ? result->start : 0);
    const uint64_t endBits = startBits + static_cast<uint64_t>(bits > 0 ? bits : 0);
    const uint64_t first = startBits / 8;
    const BYTEARRAYRANGE field = {first, endBits / 8 + (endBits % 8 != 0 ? 1 : 0) - first};
    RC_TRY(ByteArrayStartEditing(byteArray, BYTEARRAY_CHANGE_RESULT_UPDATE, &field));
    const RC filled = ScriptRunnerFillRange(runner, result, value, byteArray);
    const RC closed = ByteArrayEndEditing(byteArray);
    RC_TRY(filled);
    RC_TRY(closed);
    RC_TRY(ScriptRunnerDestroy(heldRunner.release()));
    return RC_SUCCESS;
}

RC ResultUpdateFile(Result* result, Value* newValue)
{
    RC_REQUIRE(result != nullptr && newValue != nullptr);
    ByteArray* array = ResultContainerOf(result)->byteArray;
    if (array == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Can't update byte array - not set in results");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    RC_REQUIRE(result->type == RESULT_STRUCTURE_ELEMENT_TYPE && result->header.object != 0);
    Value* current = nullptr;
    RC_TRY(ResultValueOf(result, &current));
    if (current != nullptr && ValueCompare(current, newValue) == 0)
        return RC_SUCCESS;
    auto* element = static_cast<StructureElement*>(ResultObjectOf(result));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_BINARY;
    RC_TRY(StructureElementQueryType(element, &kind));
    // Custom elements are written by their script's fill hook, whatever the value.
    if (kind == ELEMENT_CUSTOM)
        RC_TRY(ResultUpdateCustom(result, array, element, newValue));
    else
        RC_TRY(writeValue(result, array, element, kind, newValue));
    Value* held = nullptr;
    RC_TRY(ValueCreateReference(&held, newValue));
    Results* results = ResultContainerOf(result);
    if (result->value != nullptr)
        ResultsGiveBackBytes(results, ResultValueBytes(result->value));
    RC_RELEASE(ValueDestroy, result->value);
    result->value = held;
    ResultsHoldBytes(results, ResultValueBytes(held));
    return RC_SUCCESS;
}
