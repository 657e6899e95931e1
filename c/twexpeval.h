// Private to the engine: not installed, not for host programs.
// Grammar expressions: one expression text (a length, a repeat count, a value, an offset), parsed once and
// evaluated on demand into a Value, the caller supplying the variables through a lookup callback. The name
// "unlimited" is a variable of the fixed value -1.
//
// Threads: an Expression may be shared. Parse, evaluate and the queries take its lock, so one call runs at a
// time; the lock is not re-entrant, so a lookup callback must not call back into the same Expression. What
// the queries lend (text, names) stays valid until the next parse.
#ifndef PLENWOOD_TWEXPEVAL_H
#define PLENWOOD_TWEXPEVAL_H

#include "c/array.h"
#include "c/rc.h"

#include <stdint.h>

typedef struct _Expression Expression;
typedef struct _LogSrc LogSrc;
typedef struct _TarnString TarnString;
typedef struct _Value Value;

// Fills `value` and sets `found` when it knows the variable `name` (the full name, "this." included); a
// failure code stops the evaluation with that code.
typedef RC (*FNEXPRESSION_LOOKUP)(Expression* expression, TarnString* name, Value* value, void* context,
                                  bool* found);

// A new expression with the built-in functions and constants; creation failures are logged to `log` (may
// be NULL), of which it keeps a reference. Released with ExpressionDestroy.
RC ExpressionCreate(Expression** expression, LogSrc* log);
RC ExpressionDestroy(Expression* expression);
// Takes one more reference, stored in out; released with ExpressionDestroy.
RC ExpressionRetain(Expression** out, Expression* expression);
// Keeps a copy of the text and parses it; a syntax error is logged to the creation log and returned as its
// engine code, and the expression stays unparsed until a parse succeeds.
RC ExpressionParse(Expression* expression, const TarnString* text);
// Evaluates with the variables from `lookup` (NULL: they keep what they hold) into `value` (may be NULL) as
// VALUE_NUMBER_FLOAT, VALUE_NUMBER_UNSIGNED or VALUE_NUMBER_SIGNED (`valueKind`; any other leaves `value`
// unchanged). Messages go to `log` (may be NULL). RC_INVALID_CONTEXT when not parsed; RC_EVAL_EVALUATE when
// the result does not fit the integer kind asked for.
RC ExpressionEvaluate(Expression* expression, LogSrc* log, FNEXPRESSION_LOOKUP lookup, void* context,
                      Value* value, int32_t valueKind);
// True when the last parse named at least one variable (assigned ones too); false before any parse.
RC ExpressionQueryHasVariables(Expression* expression, bool* hasVariables);
// The text of the last parse, lent; NULL before the first.
RC ExpressionQueryText(Expression* expression, TarnString** text);
// The names of the variables of the last parse, newest first, without a leading "this.", lent.
// RC_INVALID_CONTEXT when not parsed.
RC ExpressionQueryVariables(Expression* expression, const GrowArray<TarnString*>** names);
// The evaluator's code 1..23 as 1001..1023; its unspecific failure (-1) as `operationCode`, the code of the
// step that failed (RC_EVAL_CREATE_FUNCTION_LIST .. RC_EVAL_EVALUATE).
RC ExpressionMapErrorCode(int32_t libraryCode, RC operationCode, RC* engineCode);

#endif
