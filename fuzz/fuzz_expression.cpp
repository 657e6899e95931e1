// Expression texts from the input: parsed and evaluated by the evaluator itself (with a break callback
// that stops long runs early), then through the grammar expression record as each of the three kinds, the
// variables answered from a hash of their names (some not found, some as text, some failing).
//
// Besides the sanitizers, the evaluator's promises are checked: a failed parse names a position inside the
// text or none, and an evaluation that was not broken gives the same answer twice.
#include "c/expreval.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/twexpeval.h"
#include "c/value.h"

#include "fuzz_trace.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct Lists {
    ExprList* functions = nullptr;
    ExprList* constants = nullptr;
    Lists()
    {
        exprValueListCreate(&functions);
        exprBuiltinFunctionsInit(functions);
        exprValueListCreate(&constants);
        exprBuiltinConstantsInit(constants);
    }
};

int stopEarly(ExprObject* object)
{
    int* asks = static_cast<int*>(exprObjectUserData(object));
    return ++*asks > 2;
}

uint32_t hashText(const char* text)
{
    uint32_t hash = 2166136261u;
    for (; *text != '\0'; ++text)
        hash = (hash ^ static_cast<uint8_t>(*text)) * 16777619u;
    return hash;
}

RC answer(Expression*, TarnString* name, Value* value, void*, bool* found)
{
    const char* text = StringGetUTF8String(name);
    const uint32_t hash = hashText(text != nullptr ? text : "");
    switch (hash % 6) {
    case 0:
        *found = false;
        return RC_SUCCESS;
    case 1:
        return RC_NOT_FOUND;
    case 2: {
        *found = true;
        TarnString* number = nullptr;
        RC rc = StringCreateFromUtf8String(&number, nullptr, (hash & 64) != 0 ? " 12.5e1x" : "-3");
        if (rc == RC_SUCCESS)
            rc = ValueSetString(value, number);
        StringDestroy(number);
        return rc;
    }
    case 3:
        *found = true;
        return ValueSetNumberUnsigned(value, static_cast<uint64_t>(hash) << 32);
    case 4:
        *found = true;
        return ValueSetNumberSigned(value, -static_cast<int64_t>(hash % 1000));
    default:
        *found = true;
        return ValueSetNumberFloat(value, static_cast<double>(hash % 1000) / 7.0);
    }
}

bool sameResult(double a, double b)
{
    return (isnan(a) && isnan(b)) || memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Lists lists;
    FuzzSilenceTrace();
    const std::string text(reinterpret_cast<const char*>(data), size);

    ExprList* variables = nullptr;
    exprValueListCreate(&variables);
    ExprObject* object = nullptr;
    int asks = 0;
    exprObjectCreate(&object, lists.functions, variables, lists.constants, stopEarly, &asks);
    const int parsed = exprParse(object, text.c_str());
    int32_t start = 0;
    int32_t end = 0;
    exprErrorRange(object, &start, &end);
    const int32_t length = static_cast<int32_t>(strlen(text.c_str()));
    if ((start == -1) != (end == -1) || start < -1 || start > end || end >= length)
        abort();
    bool finished = false;
    if (parsed == EXPR_OK) {
        double* unlimited = nullptr;
        if (exprValueListFind(variables, "unlimited", &unlimited) == EXPR_OK)
            *unlimited = -1; // as the grammar record holds it
        double first = 0;
        const int code = exprObjectEvaluate(object, &first);
        finished = code != EXPR_ERROR_BREAK && asks <= 1;
        // Variables change as the text assigns them; a second run from the same start must agree.
        if (finished && code == EXPR_OK && text.find('=') == std::string::npos &&
            text.find('&') == std::string::npos) {
            double second = 0;
            if (exprObjectEvaluate(object, &second) != EXPR_OK || !sameResult(first, second))
                abort();
        }
    }
    exprObjectFree(object);
    exprValueListFree(variables);

    // The grammar record only for texts the evaluator finished quickly, as its own break waits 10^8 nodes;
    // and the lookup only without "for", the one loop, whose end the looked-up values could move.
    if (parsed != EXPR_OK || finished) {
        TarnString* source = nullptr;
        Expression* expression = nullptr;
        if (StringCreateFromUtf8String(&source, nullptr, text.c_str()) == RC_SUCCESS &&
            ExpressionCreate(&expression, nullptr) == RC_SUCCESS &&
            ExpressionParse(expression, source) == RC_SUCCESS) {
            const bool withLookup = text.find("for") == std::string::npos;
            Value* value = nullptr;
            ValueCreate(&value);
            // Each kind from a fresh parse: what one run assigns would change where the next one's loops end.
            for (int32_t kind : {VALUE_NUMBER_FLOAT, VALUE_NUMBER_UNSIGNED, VALUE_NUMBER_SIGNED})
                if (ExpressionParse(expression, source) == RC_SUCCESS)
                    ExpressionEvaluate(expression, nullptr, withLookup ? answer : nullptr, nullptr, value,
                                       kind);
            const GrowArray<TarnString*>* names = nullptr;
            ExpressionQueryVariables(expression, &names);
            ValueDestroy(value);
        }
        if (expression != nullptr)
            ExpressionDestroy(expression);
        if (source != nullptr)
            StringDestroy(source);
    }
    return 0;
}
