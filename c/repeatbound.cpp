/*
 * Makes, compares, swaps and releases repeat bounds. A new bound is built in a local and handed
 * over only when complete, then moved into its holder by a store that leaves the source unset, so
 * releasing that source afterwards is harmless.
 */
#include "c/repeatbound.h"

#include "c/error.h"
#include "c/strutil.h"
#include "c/twexpeval.h"
#include "c/value.h"

ENGINE_SOURCE("c/repeatbound");

REPEAT_BOUND RepeatBoundUnset()
{
    REPEAT_BOUND bound = {};
    bound.value = 1;
    return bound;
}

// A constant text is not kept: after setting the text "3", the plain value 3 counts as the same,
// while the text "3" is parsed again.
bool RepeatBoundSame(const REPEAT_BOUND* bound, int64_t value, const TarnString* text)
{
    if (!bound->isSet)
        return false;
    if (text != nullptr)
        return bound->text != nullptr && StringCompare(text, bound->text) == 0;
    return bound->text == nullptr && bound->value == value;
}

RC RepeatBoundMake(REPEAT_BOUND* next, LogSrc* log, int64_t value, const TarnString* text)
{
    // Whatever `next` held is overwritten without a release, so it must own nothing on entry.
    RC_REQUIRE(next != nullptr);
    REPEAT_BOUND made = RepeatBoundUnset();
    made.isSet = true;
    made.value = value;
    if (text != nullptr) {
        Expression* created = nullptr;
        RC_TRY(ExpressionCreate(&created, log));
        ScopedRef<Expression, ExpressionDestroy> expression(created);
        RC_TRY(ExpressionParse(created, text));
        bool hasVariables = false;
        RC_TRY(ExpressionQueryHasVariables(created, &hasVariables));
        if (hasVariables) {
            RC_TRY(StringCreateCopy(&made.text, text));
            // Given up only after the copy succeeded; until then an early return lets the holder
            // destroy the expression.
            made.expression = expression.release();
            made.value = 1;
        } else {
            Value* result = nullptr;
            RC_TRY(ValueCreate(&result));
            ScopedRef<Value, ValueDestroy> resultHolder(result);
            RC_TRY(ExpressionEvaluate(created, nullptr, nullptr, nullptr, result, VALUE_NUMBER_SIGNED));
            RC_TRY(ValueQueryNumberSigned(result, &made.value));
        }
    }
    *next = made;
    return RC_SUCCESS;
}

void RepeatBoundStore(REPEAT_BOUND* bound, REPEAT_BOUND* next)
{
    // Released last, once the holder already has its new parts.
    REPEAT_BOUND old = *bound;
    *bound = *next;
    *next = RepeatBoundUnset();
    RepeatBoundRelease(&old);
}

void RepeatBoundRelease(REPEAT_BOUND* bound)
{
    StringReplaceHeld(&bound->text, nullptr);
    RC_RELEASE(ExpressionDestroy, bound->expression);
}

void RepeatBoundAnswer(const REPEAT_BOUND* bound, int64_t* value, TarnString** text, Expression** expression)
{
    // The text and expression are lent without a new reference, so they last only as long as the
    // bound keeps them.
    if (value != nullptr)
        *value = bound != nullptr ? bound->value : 1;
    if (text != nullptr)
        *text = bound != nullptr ? bound->text : nullptr;
    if (expression != nullptr)
        *expression = bound != nullptr ? bound->expression : nullptr;
}
