/*
 * Creates expression objects and computes the value of a parsed tree. exprObjectEvaluate checks
 * that a parse succeeded and starts evaluate at the head node, which recurses into nested nodes,
 * loops along operator chains and writes its value to the caller's slot. Subtrees with a non-zero
 * pureTicks take a short cut through pureValue; calls go through evaluateFunction to the
 * kExprBuiltins table, whose bodies can come back in through ExprEvaluate. Work is charged to the
 * object by ExprTick, and a code other than EXPR_OK ends the walk at once.
 */
#include "c/expreval.h"

#include "c/error.h"
#include "c/exprevalimpl.h"
#include "c/mem.h"

#include <math.h>

#include <new>

ENGINE_SOURCE("c/expreval");

// ---------------------------------------------------------------------------------------------------------
// Objects

int exprObjectCreate(ExprObject** object, ExprList* functions, ExprList* variables, ExprList* constants,
                     ExprBreakFunction breakFunction, void* userData)
{
    if (object == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    // The caller's pointer is written only after everything is set, so a failed creation leaves it
    // as it was.
    ExprObject* created = MemAllocRecord<ExprObject>();
    if (created == nullptr)
        return EXPR_ERROR_MEMORY;
    // The arena is constructed in place inside the record, which is why exprObjectFree ends it
    // with ExprArenaFree and gives the record back with MemFree instead of using delete.
    new (&created->arena) ExprArena();
    created->functions = functions;
    created->variables = variables;
    created->constants = constants;
    created->breakFunction = breakFunction;
    created->userData = userData;
    created->breakCount = EXPR_BREAK_COUNT;
    created->errorStart = -1;
    created->errorEnd = -1;
    *object = created;
    return EXPR_OK;
}

int exprObjectFree(ExprObject* object)
{
    if (object == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    // The arena lives inside the record, so it has to go first. The three lists are borrowed and
    // stay with their owner.
    ExprArenaFree(&object->arena);
    MemFree(object);
    return EXPR_OK;
}

void* exprObjectUserData(const ExprObject* object)
{
    // Null can mean a null object or an object created with null user data; the caller cannot tell
    // them apart.
    return object != nullptr ? object->userData : nullptr;
}

int exprErrorRange(const ExprObject* object, int32_t* start, int32_t* end)
{
    if (object == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (start != nullptr)
        *start = object->errorStart;
    if (end != nullptr)
        *end = object->errorEnd;
    return EXPR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Evaluation. Recursion follows nesting only (chains loop), so its depth is bounded by EXPR_MAX_NESTING.

namespace {

// Declared ahead because evaluateFunction and operand call it while it calls them. After a failure
// the slot may hold the value of an earlier step, so it counts only with EXPR_OK.
int evaluate(ExprObject* object, const ExprNode* node, double* slot);

// Never reached from a parse that succeeded: a call of an unknown type fails its parse.
int callUnknown(ExprBuiltinCall&)
{
    return EXPR_ERROR_NO_SUCH_FUNCTION;
}

const ExprBuiltin kUnknownBuiltin = {"", -1, -1, -1, -1, false, callUnknown};

// An eager built-in gets its first two arguments evaluated before its body runs.
int evaluateFunction(ExprObject* object, const ExprNode* node, double* slot)
{
    // Type numbers start at 1 and the table at 0: type 1 is entry 0, "abs", and type 49 is entry
    // 48, "many". The range test keeps other numbers from indexing outside the table.
    const bool known = node->builtin >= 1 && node->builtin <= EXPR_BUILTIN_FUNCTION_COUNT;
    const ExprBuiltin& function = known ? kExprBuiltins[node->builtin - 1] : kUnknownBuiltin;
    ExprBuiltinCall call{object, node, slot, 0.0, 0.0};
    // Nothing here evaluates a third argument, so a function with more than two has to be lazy.
    // Arguments not given leave a and b at 0.0.
    if (!function.lazy) {
        int code = EXPR_OK;
        if (node->count >= 1 && (code = call.arg(0, &call.a)) != EXPR_OK)
            return code;
        if (node->count >= 2 && (code = call.arg(1, &call.b)) != EXPR_OK)
            return code;
    }
    return function.body(call);
}

// A leaf evaluated in place, without a call; false for every other node.
inline bool leafValue(const ExprNode* node, double* value)
{
    if (node->type == N_VALUE) {
        *value = node->number;
        return true;
    }
    if (node->type == N_VARIABLE) {
        *value = *node->address;
        return true;
    }
    return false;
}

// The preset 0.0 remains when a call succeeds without writing its slot, as callRandomize does, or
// callFor when its condition is zero from the start. A leaf pays its tick here; evaluate charges
// the other nodes itself.
inline int operand(ExprObject* object, const ExprNode* node, double* value)
{
    *value = 0.0;
    if (leafValue(node, value))
        return ExprTick(object, 1);
    return evaluate(object, node, value);
}

double pureValue(const ExprNode* node);

// Leaves are read in place: most operands of a chain are numbers and variables.
inline double pureOperand(const ExprNode* node)
{
    if (node->type == N_VALUE)
        return node->number;
    if (node->type == N_VARIABLE)
        return *node->address;
    return pureValue(node);
}

// A subtree marked pure: the same operations in the same order as the general walk, without its checks.
double pureValue(const ExprNode* node)
{
    // No error can be reported from here, so only operations that cannot fail belong in a pure
    // subtree, and evaluate must have paid its ticks beforehand.
    switch (node->type) {
    case N_VALUE:
        return node->number;
    case N_VARIABLE:
        return *node->address;
    case N_NEGATE:
        return -pureOperand(&node->children[0]);
    case N_SUM: {
        double result = pureOperand(&node->children[0]);
        // ops[i - 1] stands between operands i - 1 and i: for 10 - 4 + 3 the result runs 10, 6, 9.
        const uint8_t* ops = ExprChainOperators(node);
        for (uint32_t i = 1; i < node->count; ++i) {
            const double right = pureOperand(&node->children[i]);
            result = ops[i - 1] == T_PLUS ? result + right : result - right;
        }
        return result;
    }
    default: { // N_PRODUCT of multiplications only
        double result = pureOperand(&node->children[0]);
        for (uint32_t i = 1; i < node->count; ++i)
            result *= pureOperand(&node->children[i]);
        return result;
    }
    }
}

int evaluate(ExprObject* object, const ExprNode* node, double* slot)
{
    // The ticks of the whole subtree are charged before it is computed, so a break leaves the slot
    // untouched. Call nodes are kept out whatever their pureTicks holds, because pureValue has no
    // case for them.
    if (node->type != N_FUNCTION && node->pureTicks != 0) {
        const int code = ExprTick(object, node->pureTicks);
        if (code != EXPR_OK)
            return code;
        *slot = pureValue(node);
        return EXPR_OK;
    }
    // A chain pays one tick per operator: a + b + c has count 3 and costs 2 here, and operand adds
    // one for each leaf.
    const uint32_t operators =
        node->type == N_SUM || node->type == N_PRODUCT || node->type == N_POWER ? node->count - 1 : 1;
    int code = ExprTick(object, operators);
    if (code != EXPR_OK)
        return code;
    switch (node->type) {
    case N_VALUE:
        *slot = node->number;
        return EXPR_OK;
    case N_VARIABLE:
        *slot = *node->address;
        return EXPR_OK;
    // The items share one slot, so the last value remains: x = 1; x + 1 leaves 2.
    case N_SEQUENCE:
        for (uint32_t i = 0; i < node->count; ++i)
            if ((code = evaluate(object, &node->children[i], slot)) != EXPR_OK)
                return code;
        return EXPR_OK;
    case N_SUM:
    case N_PRODUCT:
    case N_POWER: {
        // The running value stays local, so a chain that fails halfway does not touch the slot.
        double result = 0.0;
        if ((code = operand(object, &node->children[0], &result)) != EXPR_OK)
            return code;
        for (uint32_t i = 1; i < node->count; ++i) {
            double right = 0.0;
            if ((code = operand(object, &node->children[i], &right)) != EXPR_OK)
                return code;
            const uint8_t op = ExprChainOperators(node)[i - 1];
            if (node->type == N_SUM) {
                result = op == T_PLUS ? result + right : result - right;
            } else if (node->type == N_PRODUCT) {
                if (op == T_STAR) {
                    result *= right;
                } else {
                    // Also holds for -0.0. Without the test a division by zero would yield an
                    // infinity or NaN instead of a code.
                    if (right == 0)
                        return EXPR_ERROR_DIVISION_BY_ZERO;
                    result /= right;
                }
            } else {
                // The copy lets the lambda read the base while ExprChecked is given `result` to
                // write. Powers group from the left: operands 2, 3, 2 give 8 and then 64, not 512.
                const double base = result;
                if ((code = ExprChecked(object, &result, [&] { return pow(base, right); })) != EXPR_OK)
                    return code;
            }
        }
        *slot = result;
        return EXPR_OK;
    }
    case N_NEGATE: {
        double value = 0.0;
        if ((code = operand(object, &node->children[0], &value)) != EXPR_OK)
            return code;
        *slot = -value;
        return EXPR_OK;
    }
    // The right side is evaluated first, so x = x + 1 reads the old x, and a failure there skips
    // the store. The slot keeps the assigned value, which lets assignments nest.
    case N_ASSIGN:
        if ((code = evaluate(object, &node->children[1], slot)) != EXPR_OK)
            return code;
        *node->children[0].address = *slot;
        return EXPR_OK;
    case N_FUNCTION:
        return evaluateFunction(object, node, slot);
    default:
        return EXPR_ERROR_NOT_PARSED;
    }
}

} // namespace

// Entry for the built-in bodies, since evaluate is local to this file; callFor runs its loop body
// through it. The arguments are not checked.
int ExprEvaluate(ExprObject* object, const ExprNode* node, double* slot)
{
    return evaluate(object, node, slot);
}

// The tree is only read, so one parse can be evaluated repeatedly; variables keep what the
// previous run assigned.
int exprObjectEvaluate(ExprObject* object, double* result)
{
    if (object == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (object->parseFailed || !object->parsedWell || object->head == nullptr)
        return EXPR_ERROR_NOT_PARSED;
    // Nodes write their slot without testing it for null, so a caller who wants no value gets the
    // object's scratch.
    double* slot = result != nullptr ? result : &object->scratch;
    return evaluate(object, object->head, slot);
}
