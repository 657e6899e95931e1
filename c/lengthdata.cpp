/*
 * Holds a length either as a fixed number or as an expression that still depends on other
 * elements, and converts lengths to bits. Setting and copying both build the new text and
 * expression in scoped holders first, then hand them to the record through one shared replacement
 * step, after which the value, unit and set mark follow. No early return comes after that step, so
 * a record is either changed as a whole or left alone. The conversions work on plain numbers and
 * touch no record.
 */
#include "c/holders.h"
#include "c/lengthdata.h"

#include "c/error.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/value.h"

ENGINE_SOURCE("c/lengthdata");

const LENGTH_DATA kLengthDataEmpty = {};


// A new expression over the log, parsed from the text; nothing is handed out on failure.
static RC parseExpression(ExpressionHolder* parsed, LogSrc* log, const TarnString* text)
{
    Expression* created = nullptr;
    RC_TRY(ExpressionCreate(&created, log));
    ExpressionHolder holder(created);
    RC_TRY(ExpressionParse(created, text));
    *parsed = std::move(holder);
    return RC_SUCCESS;
}

// Puts the new text and expression in place, then lets the old ones go.
static void replaceExpression(LENGTH_DATA* data, TarnString* text, Expression* expression)
{
    // The old expression stays alive until the record points at the new one, so the record never
    // refers to something already released.
    Expression* oldExpression = data->expression;
    data->expression = expression;
    StringReplaceHeld(&data->expressionText, text);
    RC_RELEASE(ExpressionDestroy, oldExpression);
}

RC LengthDataSet(LENGTH_DATA* data, LogSrc* log, int64_t value, const TarnString* text, LENGTH_UNIT unit,
                 bool keepZero)
{
    RC_REQUIRE(data != nullptr && unit <= LENGTH_UNSPECIFIED);
    // Without a text, 0 and -1 both end up as -1; with a text this start value is overwritten on
    // either path below.
    int64_t length = value == 0 ? -1 : value;
    StringHolder keptText;
    ExpressionHolder keptExpression;
    if (text != nullptr) {
        // A fresh expression, so that a text that fails leaves the record's own untouched.
        ExpressionHolder parsed;
        RC_TRY(parseExpression(&parsed, log, text));
        bool hasVariables = false;
        RC_TRY(ExpressionQueryHasVariables(parsed.get(), &hasVariables));
        if (hasVariables) {
            TarnString* copy = nullptr;
            RC_TRY(StringCreateCopy(&copy, text));
            keptText.reset(copy);
            keptExpression = std::move(parsed);
            // The number is not known yet, so the value is 0 and the kept expression marks the
            // length as one to compute.
            length = 0;
        } else {
            Value* created = nullptr;
            RC_TRY(ValueCreate(&created));
            ValueHolder result(created);
            RC_TRY(ExpressionEvaluate(parsed.get(), nullptr, nullptr, nullptr, result.get(),
                                      VALUE_NUMBER_UNSIGNED));
            RC_TRY(ValueQueryNumberSigned(result.get(), &length));
            // A constant text that comes to 12 stores 12; one that comes to 0 stores -1 unless
            // keepZero is set.
            if (length == 0 && !keepZero)
                length = -1;
        }
    }
    // For a fixed length both holders are empty here, so this also drops an expression left by an
    // earlier call.
    replaceExpression(data, keptText.release(), keptExpression.release());
    data->value = length;
    if (unit != LENGTH_UNSPECIFIED)
        data->unit = unit;
    data->isSet = true;
    return RC_SUCCESS;
}

RC LengthDataCopy(LENGTH_DATA* target, const LENGTH_DATA* source, LogSrc* log)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    StringHolder text;
    ExpressionHolder expression;
    if (source->expressionText != nullptr) {
        // Never the source's expression: setting a length re-parses only its own record's.
        RC_TRY(parseExpression(&expression, log, source->expressionText));
        TarnString* reference = nullptr;
        RC_TRY(StringRetain(&reference, source->expressionText));
        text.reset(reference);
    }
    replaceExpression(target, text.release(), expression.release());
    target->value = source->value;
    target->unit = source->unit;
    target->isSet = source->isSet;
    return RC_SUCCESS;
}

int LengthDataCompare(const LENGTH_DATA* a, const LENGTH_DATA* b)
{
    if (a == nullptr)
        a = &kLengthDataEmpty;
    if (b == nullptr)
        b = &kLengthDataEmpty;
    if (a->value != b->value)
        return a->value < b->value ? -1 : 1;
    if (a->unit != b->unit)
        return static_cast<int>(a->unit) - static_cast<int>(b->unit);
    return StringCompare(a->expressionText, b->expressionText);
}

RC LengthDataRelease(LENGTH_DATA* data)
{
    RC_REQUIRE(data != nullptr);
    RC_TRY_RELEASE(ExpressionDestroy, data->expression);
    RC_TRY_RELEASE(StringDestroy, data->expressionText);
    return RC_SUCCESS;
}

RC LengthDataToBits(int64_t length, LENGTH_UNIT unit, int64_t* bits)
{
    RC_REQUIRE(bits != nullptr);
    if (length == -1 || unit == LENGTH_BIT) {
        *bits = length;
        return RC_SUCCESS;
    }
    // The limits are divided rather than the length multiplied first, because signed overflow is
    // undefined. The largest byte length that passes is 1152921504606846975, giving
    // 9223372036854775800 bits.
    if (length > INT64_MAX / 8 || length < INT64_MIN / 8)
        return RC_FAIL(RC_OUT_OF_RANGE);
    *bits = length * 8;
    return RC_SUCCESS;
}

int64_t LengthDataToBitsSaturated(int64_t length, LENGTH_UNIT unit)
{
    if (unit == LENGTH_BIT)
        return length;
    if (length > INT64_MAX / 8)
        return INT64_MAX;
    if (length < INT64_MIN / 8)
        return INT64_MIN;
    return length * 8;
}
