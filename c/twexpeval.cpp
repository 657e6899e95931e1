/*
 * Parses one expression text with the evaluator library and evaluates it on demand. A parse builds
 * a fresh variable list and an evaluator over it and over the function and constant lists made at
 * creation. An evaluation writes numbers straight into the storage of that variable list, runs the
 * evaluator and converts its double to the kind asked for. Lookup entries and names are built at
 * first need and do not outlast the parse they came from. Parse, evaluate and the queries hold the
 * record's lock for their whole run, so the helpers rely on it and take none themselves.
 */
#include "c/twexpeval.h"

#include "c/error.h"
#include "c/expreval.h"
#include "c/holders.h"
#include "c/lock.h"
#include "c/log.h"
#include "c/record.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"

#include <string.h>

ENGINE_SOURCE("c/twexpeval");

namespace {

const char kUnlimited[] = "unlimited";
const char kThisPrefix[] = "this.";
const int32_t kBreakAsksPerEvaluation = 1000; // about 10^8 nodes: a loop that never ends is stopped

// A variable of the last parse as the lookup callback sees it.
struct LookupVariable {
    // Points into the variable list of the parse and is not owned; it dies with that list, which
    // is why releaseParse drops the lookups too.
    double* address;
    // Stays null for "unlimited", which is never passed to the callback.
    TarnString* name; // the full name, built once per parse
    bool unlimited;
};

} // namespace

// The members differ in how long they live. The lock, the log and the function and constant lists
// last as long as the record; the evaluator, the variables, `unlimited` and the lookups belong to
// one parse; `transfer` is made once and reused.
struct _Expression {
    RecordHeader header;
    Semaphore* lock;
    // The log given at creation. Parse errors go here, while an evaluation writes to the log its
    // caller passes.
    LogSrc* log;
    // False from the start of a parse until its very end, so an evaluator left by a failed parse
    // is never run.
    bool parsed;
    TarnString* text;
    // Owned strings. They can be present while namesBuilt is false, after a new parse or a build
    // that broke off, so the next build releases them first.
    GrowArray<TarnString*> names;
    bool namesBuilt;
    ExprObject* evaluator;
    ExprList* functions;
    ExprList* variables;
    ExprList* constants;
    double* unlimited; // the variable "unlimited" of the last parse, or NULL
    GrowArray<LookupVariable> lookups;
    bool lookupsBuilt;
    Value* transfer;
    // Asks counted in the running evaluation; the evaluator reaches it through its user data.
    int32_t breakAsks;
};

namespace {

const char* codeText(RC rc)
{
    const char* text = nullptr;
    ErrorQueryText(rc, &text);
    return text;
}

// Answers "" when there is no text or no UTF-8 form of it, so the message always has a string to
// print. The pointer is borrowed from the expression's text.
const char* expressionText(const Expression* expression)
{
    const char* text = expression->text != nullptr ? StringGetUTF8String(expression->text) : nullptr;
    return text != nullptr ? text : "";
}

void logError(LogSrc* log, RC rc)
{
    if (log != nullptr)
        LogSrcMessage(log, 0, nullptr, "EXP", 0, SEVERITY_ERROR, "Expression parser error: '%s'",
                      codeText(rc));
}

void logErrorWithText(LogSrc* log, RC rc, const Expression* expression)
{
    if (log != nullptr)
        LogSrcMessage(log, 0, nullptr, "EXP", 0, SEVERITY_ERROR, "Expression parser error: '%s': '%s'",
                      codeText(rc), expressionText(expression));
}

RC mapCode(int32_t libraryCode, RC operationCode)
{
    RC rc = RC_SUCCESS;
    // The returned code needs no check: the mapping fails only on a null output pointer.
    ExpressionMapErrorCode(libraryCode, operationCode, &rc);
    return rc;
}

void releaseStrings(GrowArray<TarnString*>* strings)
{
    for (uint32_t i = 0; i < strings->count; ++i)
        RC_RELEASE(StringDestroy, strings->data[i]);
    // Without the reset a second call would release the same strings again.
    strings->count = 0;
}

void releaseLookups(Expression* expression)
{
    for (uint32_t i = 0; i < expression->lookups.count; ++i)
        RC_RELEASE(StringDestroy, expression->lookups.data[i].name);
    expression->lookups.count = 0;
    expression->lookupsBuilt = false;
}

// Frees what a parse made: evaluator object and variable list.
void releaseParse(Expression* expression)
{
    // The evaluator was made over the variable list, so it goes before the list does.
    if (expression->evaluator != nullptr)
        exprObjectFree(expression->evaluator);
    expression->evaluator = nullptr;
    if (expression->variables != nullptr)
        exprValueListFree(expression->variables);
    expression->variables = nullptr;
    // Both this pointer and the lookup addresses point into the list just freed; keeping either
    // would let the next evaluation write into freed memory.
    expression->unlimited = nullptr;
    releaseLookups(expression);
}

// Also runs on a record whose creation stopped half way, so a member may still be null. It takes
// no lock, and it destroys the lock itself, so no other call may be running on the record.
RC teardown(Expression* expression)
{
    if (expression->functions != nullptr)
        exprFunctionListFree(expression->functions);
    expression->functions = nullptr;
    if (expression->constants != nullptr)
        exprValueListFree(expression->constants);
    expression->constants = nullptr;
    releaseParse(expression);
    RC_TRY_RELEASE(StringDestroy, expression->text);
    RC_TRY_RELEASE(LogSrcDestroy, expression->log);
    RC_TRY_RELEASE(SemaphoreDestroy, expression->lock);
    releaseStrings(&expression->names);
    RC_TRY_RELEASE(ValueDestroy, expression->transfer);
    RecordFree(expression);
    return RC_SUCCESS;
}

// A creation that failed part way, torn down again; a failure of the teardown is traced here.
RC discardCreated(Expression* created)
{
    // The failure is not passed on, because the caller of the creation is already getting the code
    // of the step that failed.
    if (teardown(created) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "created", "teardown");
    return RC_SUCCESS;
}

using CreatedHolder = ScopedRef<Expression, discardCreated>;

// One step of making the lists: a failure is mapped to the step's code and logged with it.
RC listStep(int32_t code, RC operation, LogSrc* log)
{
    if (code == EXPR_OK)
        return RC_SUCCESS;
    const RC rc = mapCode(code, operation);
    logError(log, rc);
    return rc;
}

// The break callback: a loop that never ends is stopped after so many asks within one evaluation.
int breakEvaluation(ExprObject* object)
{
    // The user data is the expression that ExpressionParse handed to exprObjectCreate.
    Expression* expression = static_cast<Expression*>(exprObjectUserData(object));
    // Nonzero stops the evaluation: ask 1000 still goes on, since 1000 > 1000 is false, and ask
    // 1001 ends it.
    return ++expression->breakAsks > kBreakAsksPerEvaluation;
}

// Pairs each variable's address with its name as a string, so that repeated evaluations need not
// convert the names again. If it breaks off, lookupsBuilt stays false and the next evaluation
// starts over by releasing the entries already made.
RC buildLookups(Expression* expression)
{
    releaseLookups(expression);
    const char* name = nullptr;
    double* address = nullptr;
    for (void* cookie = exprValueListNext(expression->variables, &name, nullptr, &address, nullptr);
         cookie != nullptr;
         cookie = exprValueListNext(expression->variables, &name, nullptr, &address, cookie)) {
        LookupVariable variable{address, nullptr, strcmp(name, kUnlimited) == 0};
        if (!variable.unlimited)
            RC_TRY(StringCreateFromUtf8String(&variable.name, nullptr, name));
        // Owns the string until the array has taken the entry; if the append fails, the string is
        // given back here.
        StringHolder held(variable.name);
        if (expression->lookups.append(variable) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        held.release();
    }
    expression->lookupsBuilt = true;
    return RC_SUCCESS;
}

// Asks the callback for every variable of the last parse, newest first, and stores what it answers.
RC lookUpVariables(Expression* expression, LogSrc* log, FNEXPRESSION_LOOKUP lookup, void* context)
{
    // The first evaluation with a callback after a parse builds the entries; later ones reuse
    // them.
    if (!expression->lookupsBuilt)
        RC_TRY(buildLookups(expression));
    if (expression->transfer == nullptr)
        RC_TRY(ValueCreate(&expression->transfer));
    Value* transfer = expression->transfer;
    RC_TRY(ValueReset(transfer)); // whatever a failed walk before left in it
    for (uint32_t i = 0; i < expression->lookups.count; ++i) {
        const LookupVariable& variable = expression->lookups.data[i];
        if (variable.unlimited)
            continue; // -1 already, never asked for
        bool found = false;
        double number = 0.0;
        RC rc = lookup(expression, variable.name, transfer, context, &found);
        // A variable that was found but whose value cannot be read as a number fails the
        // evaluation; it does not count as missing.
        if (rc == RC_SUCCESS && found)
            rc = ValueQueryNumberFloat(transfer, &number);
        // Each ask starts from an empty value, and nothing the callback handed over is kept past its ask.
        const RC reset = ValueReset(transfer);
        // The callback's or the conversion's failure is reported before one of the reset. The
        // reset has run by now in either case.
        RC_TRY(rc);
        RC_TRY(reset);
        // An unknown variable is no failure: it is logged and evaluates as 0.
        if (!found && log != nullptr)
            LogSrcMessage(log, 0, nullptr, "EXP", 0, SEVERITY_ERROR, "Variable '%s' not found",
                          StringGetUTF8String(variable.name));
        *variable.address = found ? number : 0.0;
    }
    return RC_SUCCESS;
}

RC storeResult(Expression* expression, LogSrc* log, double result, Value* value, int32_t valueKind)
{
    // Without a value the expression is still evaluated, and just its success or failure is
    // reported.
    if (value == nullptr)
        return RC_SUCCESS;
    // The integer kinds take only what their 64 bits hold: all ones means "the rest" to a grammar, so a
    // saturated or wrapped result would be read as something it is not.
    bool fitted = true;
    if (valueKind == VALUE_NUMBER_FLOAT) {
        RC_TRY(ValueSetNumberFloat(value, result));
    } else if (valueKind == VALUE_NUMBER_UNSIGNED) {
        uint64_t number = 0;
        // A result of 1e20 lies above the largest 64-bit number, about 1.8e19, so it does not fit:
        // the value stays untouched and the call ends with RC_EVAL_EVALUATE.
        fitted = ValueConvertDoubleToUnsigned(result, &number);
        if (fitted)
            RC_TRY(ValueSetNumberUnsigned(value, number));
    } else if (valueKind == VALUE_NUMBER_SIGNED) {
        int64_t number = 0;
        fitted = ValueConvertDoubleToSigned(result, &number);
        if (fitted)
            RC_TRY(ValueSetNumberSigned(value, number));
    }
    if (!fitted) {
        logErrorWithText(log, RC_EVAL_EVALUATE, expression);
        return RC_FAIL(RC_EVAL_EVALUATE);
    }
    return RC_SUCCESS;
}

} // namespace

// Library codes within the known range are shifted by RC_EXPR_UNKNOWN, so 7 becomes 1007. Other
// failures take the step's code: -1 from a parse becomes RC_EVAL_PARSE.
RC ExpressionMapErrorCode(int32_t libraryCode, RC operationCode, RC* engineCode)
{
    RC_REQUIRE(engineCode != nullptr);
    if (libraryCode == EXPR_OK)
        *engineCode = RC_SUCCESS;
    else if (libraryCode >= EXPR_ERROR_MEMORY && libraryCode <= EXPR_ERROR_BAD_VALUE)
        *engineCode = RC_EXPR_UNKNOWN + libraryCode;
    else
        *engineCode = operationCode;
    return RC_SUCCESS;
}

// The output pointer is written only once every step has succeeded, so a failed creation leaves
// the caller's variable as it was.
RC ExpressionCreate(Expression** expression, LogSrc* log)
{
    RC_REQUIRE(expression != nullptr);
    // Whatever a failure leaves made is torn down again: nothing leaks from a failed creation.
    CreatedHolder created(RecordCreate<Expression>());
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (log != nullptr)
        RC_TRY(LogSrcRetain(&created->log, log));
    RC_TRY(listStep(exprValueListCreate(&created->functions), RC_EVAL_CREATE_FUNCTION_LIST, log));
    RC_TRY(listStep(exprBuiltinFunctionsInit(created->functions), RC_EVAL_INIT_FUNCTION_LIST, log));
    RC_TRY(listStep(exprValueListCreate(&created->constants), RC_EVAL_CREATE_VALUE_LIST, log));
    RC_TRY(listStep(exprBuiltinConstantsInit(created->constants), RC_EVAL_INIT_VALUE_LIST, log));
    RC_TRY(SemaphoreCreate(&created->lock, 1, 1));
    *expression = created.release();
    return RC_SUCCESS;
}

// Gives back one reference, with teardown handed along as the way to end the record.
RC ExpressionDestroy(Expression* expression)
{
    RC_REQUIRE(expression != nullptr);
    RC_TRY(RecordRelease(expression, [expression] { return teardown(expression); }));
    return RC_SUCCESS;
}

RC ExpressionRetain(Expression** out, Expression* expression)
{
    RC_REQUIRE(out != nullptr && expression != nullptr);
    RecordRetain(expression);
    *out = expression;
    return RC_SUCCESS;
}

RC ExpressionParse(Expression* expression, const TarnString* text)
{
    RC_REQUIRE(expression != nullptr && text != nullptr);
    SemaphoreHolder lock(expression->lock);
    RC_TRY(lock.result());
    // From here on a failure leaves the expression unparsed, even if the previous text had parsed
    // well.
    expression->parsed = false;
    // The copy comes first: the text given may be the one ExpressionQueryText lent, which goes next.
    TarnString* made = nullptr;
    RC_TRY(StringCreateCopy(&made, text));
    StringHolder copy(made);
    const char* utf8 = nullptr;
    // The pointer belongs to the copy, which moves into expression->text below and so outlives its
    // use in exprParse. A failed conversion returns before the old text is replaced.
    RC_TRY(StringQueryUTF8String(copy.get(), &utf8));
    if (expression->text != nullptr && StringDestroy(expression->text) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "expression->text", "StringDestroy");
    expression->text = copy.release();

    releaseParse(expression);
    // Just marks the names as stale; the strings are freed by the next ExpressionQueryVariables
    // that rebuilds them, or by teardown.
    expression->namesBuilt = false;
    int32_t code = exprValueListCreate(&expression->variables);
    if (code != EXPR_OK) {
        const RC rc = mapCode(code, RC_EVAL_CREATE_VALUE_LIST);
        logError(expression->log, rc);
        return RC_FAIL(rc);
    }
    // The last argument becomes the user data that breakEvaluation reads its counter from.
    code = exprObjectCreate(&expression->evaluator, expression->functions, expression->variables,
                            expression->constants, breakEvaluation, expression);
    if (code != EXPR_OK) {
        const RC rc = mapCode(code, RC_EVAL_CREATE_EVALUATOR);
        logError(expression->log, rc);
        return RC_FAIL(rc);
    }
    code = exprParse(expression->evaluator, utf8);
    if (code != EXPR_OK) {
        const RC rc = mapCode(code, RC_EVAL_PARSE);
        // expression->text already holds the new text, so the message shows the one that failed.
        logErrorWithText(expression->log, rc, expression);
        return RC_FAIL(rc);
    }
    double* unlimited = nullptr;
    // Not finding it is the usual case; `unlimited` then stays null, as releaseParse left it.
    if (exprValueListFind(expression->variables, kUnlimited, &unlimited) == EXPR_OK)
        expression->unlimited = unlimited;
    expression->parsed = true;
    return RC_SUCCESS;
}

RC ExpressionEvaluate(Expression* expression, LogSrc* log, FNEXPRESSION_LOOKUP lookup, void* context,
                      Value* value, int32_t valueKind)
{
    RC_REQUIRE(expression != nullptr);
    SemaphoreHolder lock(expression->lock);
    RC_TRY(lock.result());
    if (!expression->parsed) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Expression is not parsed");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    // "unlimited" holds -1 whether or not a callback supplies the other variables.
    if (expression->unlimited != nullptr)
        *expression->unlimited = -1.0;
    if (lookup != nullptr)
        RC_TRY(lookUpVariables(expression, log, lookup, context));
    // Gives each evaluation its own allowance. Without it the asks of earlier evaluations would
    // add up and stop a short one.
    expression->breakAsks = 0;
    double result = 0.0;
    const int32_t code = exprObjectEvaluate(expression->evaluator, &result);
    if (code != EXPR_OK) {
        const RC rc = mapCode(code, RC_EVAL_EVALUATE);
        logErrorWithText(log, rc, expression);
        return RC_FAIL(rc);
    }
    RC_TRY(storeResult(expression, log, result, value, valueKind));
    return RC_SUCCESS;
}

// Looks at the list and not at `parsed`, so after a failed parse it answers from what that parse
// left there. "unlimited" counts as a variable too.
RC ExpressionQueryHasVariables(Expression* expression, bool* hasVariables)
{
    RC_REQUIRE(expression != nullptr && hasVariables != nullptr);
    SemaphoreHolder lock(expression->lock);
    RC_TRY(lock.result());
    *hasVariables = expression->variables != nullptr &&
                    exprValueListNext(expression->variables, nullptr, nullptr, nullptr, nullptr) != nullptr;
    return RC_SUCCESS;
}

// No reference is added. After a syntax error this is the text that failed, since the text is
// stored before it is parsed.
RC ExpressionQueryText(Expression* expression, TarnString** text)
{
    RC_REQUIRE(expression != nullptr && text != nullptr);
    SemaphoreHolder lock(expression->lock);
    RC_TRY(lock.result());
    *text = expression->text;
    return RC_SUCCESS;
}

RC ExpressionQueryVariables(Expression* expression, const GrowArray<TarnString*>** names)
{
    RC_REQUIRE(expression != nullptr && names != nullptr);
    SemaphoreHolder lock(expression->lock);
    RC_TRY(lock.result());
    if (!expression->parsed) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Expression is not parsed");
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
    // The list is built once per parse; later queries lend the same array.
    if (!expression->namesBuilt) {
        releaseStrings(&expression->names);
        const char* name = nullptr;
        for (void* cookie = exprValueListNext(expression->variables, &name, nullptr, nullptr, nullptr);
             cookie != nullptr;
             cookie = exprValueListNext(expression->variables, &name, nullptr, nullptr, cookie)) {
            // Removes one prefix of five characters, the sizeof less its terminating zero:
            // "this.size" becomes "size", and "this.this.x" becomes "this.x". Names are not
            // merged, so "this.a" and "a" together give "a" twice.
            if (strncmp(name, kThisPrefix, sizeof kThisPrefix - 1) == 0)
                name += sizeof kThisPrefix - 1;
            TarnString* string = nullptr;
            RC_TRY(StringCreateFromUtf8String(&string, nullptr, name));
            StringHolder held(string);
            if (expression->names.append(string) != RC_SUCCESS)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            held.release();
        }
        expression->namesBuilt = true;
    }
    *names = &expression->names;
    return RC_SUCCESS;
}
