// Private to the engine: not installed, not for host programs.
// The expression evaluator: arithmetic over doubles with variables, constants, assignments, sequences and
// built-in functions. It knows nothing of grammars (c/twexpeval wraps it) and answers with its own small
// codes below, never engine codes; only the `randomize` counter is process-wide.
//
// Threads: a list or an object belongs to one thread at a time; lists are borrowed by the objects made
// over them and must outlive them.
//
// Texts are parsed in time linear in their length: chains of operators become one node each and are
// evaluated in a loop, and nesting (parentheses, calls, prefix signs, assignments) stops at
// EXPR_MAX_NESTING levels, so evaluation recursion is bounded as well.
#ifndef PLENWOOD_EXPREVAL_H
#define PLENWOOD_EXPREVAL_H

#include <stdint.h>

enum EXPR_CODE {
    EXPR_ERROR_SYNTAX_GENERAL = -1, // empty range, operands without operator, unexpected token
    EXPR_OK = 0,
    EXPR_ERROR_MEMORY = 1,
    EXPR_ERROR_NULL_POINTER = 2,
    EXPR_ERROR_NOT_FOUND = 3,
    EXPR_ERROR_UNMATCHED_COMMENT = 4, // never raised
    EXPR_ERROR_INVALID_CHARACTERS = 5,
    EXPR_ERROR_ALREADY_EXISTS = 6,
    EXPR_ERROR_PARSED_BADLY = 7,
    EXPR_ERROR_PARSED_ALREADY = 8,
    EXPR_ERROR_EMPTY = 9,
    EXPR_ERROR_UNMATCHED_PARENTHESIS = 10,
    EXPR_ERROR_SYNTAX = 11,
    EXPR_ERROR_MISSING_SEMICOLON = 12, // never raised: a final ";" is supplied
    EXPR_ERROR_BAD_IDENTIFIER = 13,
    EXPR_ERROR_NO_SUCH_FUNCTION = 14,
    EXPR_ERROR_ARGUMENT_COUNT = 15,
    EXPR_ERROR_NOT_PARSED = 16,
    EXPR_ERROR_NO_ASSIGNMENT = 17, // never raised
    EXPR_ERROR_DIVISION_BY_ZERO = 18,
    EXPR_ERROR_NO_VARIABLE_LIST = 19,
    EXPR_ERROR_BREAK = 20,
    EXPR_ERROR_ASSIGN_CONSTANT = 21,
    EXPR_ERROR_CONSTANT_REFERENCE = 22,
    EXPR_ERROR_BAD_VALUE = 23,
};

enum {
    EXPR_MAX_TOKEN_LENGTH = 255, // longest identifier or number, in characters
    EXPR_MAX_NESTING = 1000,     // deepest nesting of parentheses, calls, prefix signs and assignments
    EXPR_BREAK_COUNT = 100000,   // nodes evaluated between two asks of the break callback
    EXPR_BUILTIN_FUNCTION_COUNT = 49,
    EXPR_BUILTIN_CONSTANT_COUNT = 14,
};

// A list of named values (variables, constants) or of functions; both kinds are made by
// exprValueListCreate and kept as a chain, newest first, with a hash index beside it for lookups.
typedef struct _ExprList ExprList;
typedef struct _ExprObject ExprObject;

// Asked while evaluating (see EXPR_BREAK_COUNT); a non-zero answer stops with EXPR_ERROR_BREAK.
typedef int (*ExprBreakFunction)(ExprObject* object);

int exprValueListCreate(ExprList** list);
// -1 for a bound means unbounded. A built-in type number from 1 to EXPR_BUILTIN_FUNCTION_COUNT says what
// a call does.
int exprFunctionListAdd(ExprList* list, const char* name, int32_t type, int32_t minArgs, int32_t maxArgs,
                        int32_t minRefs, int32_t maxRefs);
// `external` always receives NULL: every function is a built-in. Each out-parameter may be NULL.
int exprFunctionListFind(ExprList* list, const char* name, void** external, int32_t* type, int32_t* minArgs,
                         int32_t* maxArgs, int32_t* minRefs, int32_t* maxRefs);
int exprFunctionListFree(ExprList* list);
int exprBuiltinFunctionsInit(ExprList* list);
int exprBuiltinConstantsInit(ExprList* list);
// An existing name keeps its value (EXPR_ERROR_ALREADY_EXISTS).
int exprValueListAdd(ExprList* list, const char* name, double value);
// The address of the value, stable for the entry's life; NULL is stored first.
int exprValueListFind(ExprList* list, const char* name, double** address);
// Walks the chain from the newest entry: a NULL cookie starts, the entry returned is the next cookie, NULL
// ends. The name is lent for the entry's life; each out-parameter may be NULL.
void* exprValueListNext(ExprList* list, const char** name, double* value, double** address, void* cookie);
int exprValueListFree(ExprList* list);

// The object borrows the three lists (any may be NULL: what needs a missing list fails when parsed).
int exprObjectCreate(ExprObject** object, ExprList* functions, ExprList* variables, ExprList* constants,
                     ExprBreakFunction breakFunction, void* userData);
int exprObjectFree(ExprObject* object);
void* exprObjectUserData(const ExprObject* object);
// Parses a NUL-terminated text once; variables it names are added to the variable list with value 0.
int exprParse(ExprObject* object, const char* text);
// `result` may be NULL. Values assigned before a failure stay assigned.
int exprObjectEvaluate(ExprObject* object, double* result);
// Character positions (0-based, inclusive) of the token at which the last parse failed, -1 when unknown.
int exprErrorRange(const ExprObject* object, int32_t* start, int32_t* end);
// Non-zero for a name a list accepts: ASCII letters, digits, "_" and ".", at least one.
int exprIdentifierIsValid(const char* name);

#endif
