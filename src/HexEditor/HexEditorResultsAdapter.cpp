#include "src/HexEditor/HexEditorResultsAdapter.h"

#include "c/element.h"
#include "c/error.h"
#include "c/structure.h"

#include <algorithm>

ENGINE_SOURCE("src/HexEditor/HexEditorResultsAdapter");

static_assert(static_cast<uint32_t>(HEX_RESULT_STRUCTURE_START) == RESULT_STRUCTURE_START_TYPE &&
                  static_cast<uint32_t>(HEX_RESULT_STRUCTURE_END) == RESULT_STRUCTURE_END_TYPE &&
                  static_cast<uint32_t>(HEX_RESULT_ELEMENT) == RESULT_STRUCTURE_ELEMENT_TYPE,
              "the core draws the engine's result types by their numbers");

// The first bit of a byte. Bytes beyond what 64 bits can count lie after every result, whose starts are
// signed 64-bit bit positions: the largest bit position stands in for them.
static uint64_t firstBitOf(BYTEARRAYPOS position)
{
    return position > UINT64_MAX / 8 ? UINT64_MAX : position * 8;
}

// The bytes that bits [startBits, startBits + lengthBits) touch. Both are at most INT64_MAX, so their sum
// fits in 64 unsigned bits.
static void touchedBytes(int64_t startBits, int64_t lengthBits, BYTEARRAYPOS* start, uint64_t* length)
{
    const uint64_t first = static_cast<uint64_t>(std::max<int64_t>(startBits, 0));
    const uint64_t end = first + static_cast<uint64_t>(std::max<int64_t>(lengthBits, 0));
    *start = first / 8;
    *length = end / 8 + (end % 8 != 0 ? 1 : 0) - first / 8;
}

static void takeColours(const RGBCOLOR* stroke, const RGBCOLOR* fill, HexEditorResult* result)
{
    result->hasStroke = stroke != nullptr;
    if (stroke != nullptr)
        result->stroke = *stroke;
    result->hasFill = fill != nullptr;
    if (fill != nullptr)
        result->fill = *fill;
}

RC HexEditorResultsAdapter::queryResultAtPosition(BYTEARRAYPOS position, int32_t* index, bool* found)
{
    RC_REQUIRE(index != nullptr && found != nullptr);
    *index = -1;
    *found = false;
    if (results_ == nullptr)
        return RC_SUCCESS;
    const uint64_t bits = firstBitOf(position);
    Result* result = nullptr;
    uint32_t at = 0;
    RC_TRY(ResultsQueryResultAtPosition(results_, bits, &result, &at, nullptr));
    if (at > static_cast<uint32_t>(INT32_MAX))
        return RC_SUCCESS;
    // An entry before the position that does not reach it comes without its result; index 0 without a
    // result also stands for "nothing starts at or before the position".
    if (result == nullptr && at == 0) {
        uint32_t count = 0;
        RC_TRY(ResultsQueryResultCount(results_, &count));
        if (count == 0)
            return RC_SUCCESS;
        int64_t firstStart = 0;
        RC_TRY(ResultsQueryResultByIndex(results_, 0, &result));
        RC_TRY(ResultQueryStartBits(result, &firstStart));
        if (firstStart < 0 || static_cast<uint64_t>(firstStart) > bits)
            return RC_SUCCESS;
    }
    *index = static_cast<int32_t>(at);
    *found = true;
    return RC_SUCCESS;
}

RC HexEditorResultsAdapter::queryResultCount(int32_t* count)
{
    RC_REQUIRE(count != nullptr);
    uint32_t entries = 0;
    if (results_ != nullptr)
        RC_TRY(ResultsQueryResultCount(results_, &entries));
    *count = static_cast<int32_t>(std::min<uint32_t>(entries, INT32_MAX));
    return RC_SUCCESS;
}

RC HexEditorResultsAdapter::queryResult(int32_t index, HexEditorResult* out)
{
    RC_REQUIRE(out != nullptr);
    if (results_ == nullptr || index < 0)
        return RC_FAIL(RC_OUT_OF_RANGE);
    Result* result = nullptr;
    RC_TRY(ResultsQueryResultByIndex(results_, static_cast<uint32_t>(index), &result));
    uint32_t type = 0;
    int64_t startBits = 0;
    int64_t lengthBits = 0;
    RC_TRY(ResultQueryType(result, &type));
    RC_TRY(ResultQueryStartBits(result, &startBits));
    RC_TRY(ResultQueryLengthBits(result, &lengthBits));
    *out = HexEditorResult{};
    out->type = type;
    touchedBytes(startBits, lengthBits, &out->start, &out->length);
    const RGBCOLOR* stroke = nullptr;
    const RGBCOLOR* fill = nullptr;
    if (type == RESULT_STRUCTURE_START_TYPE || type == RESULT_STRUCTURE_END_TYPE) {
        // The root stands for no structure: it has nothing to draw.
        Structure* structure = nullptr;
        RC_TRY(ResultQueryStructure(result, &structure, nullptr));
        if (structure != nullptr) {
            RC_TRY(StructureQueryStrokeColor(structure, &stroke));
            RC_TRY(StructureQueryFillColor(structure, &fill));
        }
    } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
        StructureElement* element = nullptr;
        RC_TRY(ResultQueryStructureElement(result, &element, nullptr, nullptr));
        if (element != nullptr) {
            RC_TRY(StructureElementQueryStrokeColor(element, &stroke));
            RC_TRY(StructureElementQueryFillColor(element, &fill));
        }
    }
    takeColours(stroke, fill, out);
    return RC_SUCCESS;
}
