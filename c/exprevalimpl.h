// Private to the engine: not installed, not for host programs.
// What the expression evaluator's files share: the name lists, the parse tree, the evaluator object, the
// steps every evaluation takes, and the table of built-in functions.
//   c/expreval.cpp          the evaluator object and the evaluation walk
//   c/exprevallist.cpp      function, variable and constant lists with their name index
//   c/exprevalparse.cpp     tokenizing and parsing into the tree, and the tree's arena
//   c/exprevalbuiltins.cpp  the built-in functions and constants
#ifndef PLENWOOD_EXPREVALIMPL_H
#define PLENWOOD_EXPREVALIMPL_H

#include "c/expreval.h"
#include "c/textformat.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------------------
// Lists: a chain, newest entry first (the order callers walk), with an open-addressing index beside it.

struct ExprListEntry {
    ExprListEntry* next;
    uint32_t hash;
    uint32_t nameLength;
    double value; // value lists; stays at this address for the entry's life
    int32_t type, minArgs, maxArgs, minRefs, maxRefs; // function lists
    char* name() { return reinterpret_cast<char*>(this + 1); }
};

struct _ExprList {
    ExprListEntry* head;
    ExprListEntry** slots; // power-of-two table, NULL for free
    uint32_t slotCount;
    uint32_t count;
};

// The entry of that name, or NULL.
ExprListEntry* ExprListFind(const ExprList* list, const char* name, uint32_t length);

// A new entry of that name at the head of the chain, NULL when memory runs out.
ExprListEntry* ExprListInsert(ExprList* list, const char* name, uint32_t length);

inline bool ExprIsAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool ExprIsNameCharacter(unsigned char c)
{
    return ExprIsAsciiLetter(c) || TextIsCDigit(c) || c == '_' || c == '.';
}

// ---------------------------------------------------------------------------------------------------------
// Parse trees live in an arena owned by the object: nodes are never freed one by one, so freeing a tree of
// any depth is a walk over a few blocks.

struct ExprArenaBlock;

struct ExprArena {
    ExprArenaBlock* blocks = nullptr;
    size_t nextSize = 0; // set for each parse from the text's size
};

// Frees every block of the arena.
void ExprArenaFree(ExprArena* arena);

enum EXPR_TOKEN_TYPE : uint8_t {
    T_OPEN = 1,
    T_CLOSE,
    T_IDENTIFIER,
    T_NUMBER,
    T_PLUS,
    T_MINUS,
    T_STAR,
    T_SLASH,
    T_AMPERSAND,
    T_SEMICOLON,
    T_COMMA,
    T_ASSIGN,
    T_CARET,
};

enum EXPR_NODE_TYPE : uint8_t {
    N_NONE = 0,
    N_SEQUENCE, // children: the sub-expressions
    N_SUM,      // children: the operands, followed by the token type of each operator between them
    N_PRODUCT,
    N_POWER,    // left to right
    N_NEGATE,   // one child
    N_VALUE,    // number
    N_VARIABLE, // address of a variable's or constant's value
    N_ASSIGN,   // two children: a variable node naming the target, then the value
    N_FUNCTION, // builtin; children: the arguments, followed by the addresses of the reference parameters
};

// Sixteen bytes: a long text makes about one node per token, so their size is most of a parse's memory.
struct ExprNode {
    uint8_t type;
    uint8_t builtin;
    union {
        uint16_t references; // N_FUNCTION: reference parameters of the call
        // Other nodes: non-zero when the subtree can neither fail nor assign (+, -, * over numbers and
        // variables), then the count of nodes it adds towards the break callback, at most 65535.
        uint16_t pureTicks;
    };
    uint32_t count; // children
    union {
        double number;
        double* address;
        ExprNode* children;
    };
};

inline const uint8_t* ExprChainOperators(const ExprNode* node)
{
    return reinterpret_cast<const uint8_t*>(node->children + node->count);
}

inline double** ExprCallReferences(const ExprNode* node)
{
    return reinterpret_cast<double**>(node->children + node->count);
}

struct _ExprObject {
    ExprList* functions;
    ExprList* variables;
    ExprList* constants;
    ExprNode* head;
    ExprArena arena;
    ExprBreakFunction breakFunction;
    void* userData;
    int32_t parsedWell;
    int32_t parseFailed;
    int32_t breakCount;
    int32_t breakCountdown;
    int32_t errorStart;
    int32_t errorEnd;
    double scratch;
};

// ---------------------------------------------------------------------------------------------------------
// Evaluation steps the walk and the built-ins share.

// Evaluates the subtree at `node` into `slot`.
int ExprEvaluate(ExprObject* object, const ExprNode* node, double* slot);

// Counts `nodes` evaluated nodes and asks the break callback when the countdown runs out.
inline int ExprTick(ExprObject* object, uint32_t nodes)
{
    if (object->breakCountdown >= 1 && nodes <= static_cast<uint32_t>(object->breakCountdown)) {
        object->breakCountdown -= static_cast<int32_t>(nodes);
        return EXPR_OK;
    }
    while (nodes > 0) {
        if (object->breakCountdown < 1) {
            object->breakCountdown = object->breakCount;
            --nodes;
            if (object->breakFunction != nullptr && object->breakFunction(object) != 0)
                return EXPR_ERROR_BREAK;
        } else {
            const uint32_t taken = nodes < static_cast<uint32_t>(object->breakCountdown)
                                       ? nodes
                                       : static_cast<uint32_t>(object->breakCountdown);
            object->breakCountdown -= static_cast<int32_t>(taken);
            nodes -= taken;
        }
    }
    return EXPR_OK;
}

// A math-library call counts as this many nodes towards the break callback: some take a microsecond, three
// hundred times a node, and a loop of them must still end as soon as a loop of arithmetic does.
const uint32_t kExprMathCallNodes = 256;

// Math-library calls report domain and range errors through errno.
template <typename F> inline int ExprChecked(ExprObject* object, double* out, F call)
{
    const int code = ExprTick(object, kExprMathCallNodes);
    if (code != EXPR_OK)
        return code;
    errno = 0;
    const double value = call();
    if (errno != 0)
        return EXPR_ERROR_BAD_VALUE;
    *out = value;
    return EXPR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Built-in functions: one row each, in type-number order (index + 1), naming the function, its argument
// and reference bounds (-1 unbounded), whether it evaluates its own arguments, and its body. Adding a
// built-in is one row and one body.

// One call of a built-in: its node, where its value goes, and its first two arguments when the built-in
// is eager (the lazy ones evaluate their arguments themselves, when and if they need them).
struct ExprBuiltinCall {
    ExprObject* object;
    const ExprNode* node;
    double* slot;
    double a;
    double b;

    uint32_t count() const { return node->count; }
    double** refs() const { return ExprCallReferences(node); }
    // Argument i evaluated afresh into `value`.
    int arg(uint32_t i, double* value) const
    {
        *value = 0.0;
        return ExprEvaluate(object, &node->children[i], value);
    }
    // A math-library call counted towards the break callback, its value stored in the slot.
    template <typename F> int math(F call) const { return ExprChecked(object, slot, call); }
    int store(double value) const
    {
        *slot = value;
        return EXPR_OK;
    }
};

using ExprBuiltinBody = int (*)(ExprBuiltinCall& call);

struct ExprBuiltin {
    const char* name;
    int32_t minArgs, maxArgs, minRefs, maxRefs;
    bool lazy;
    ExprBuiltinBody body;
};

extern const ExprBuiltin kExprBuiltins[EXPR_BUILTIN_FUNCTION_COUNT];

#endif
