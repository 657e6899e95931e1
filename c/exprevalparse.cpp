// Tokenizing and parsing an expression into the tree the evaluation walks, and the tree's arena.

#include "c/exprevalimpl.h"

#include "c/array.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/trace.h"

#include <string.h>

ENGINE_SOURCE("c/exprevalparse");

// ---------------------------------------------------------------------------------------------------------
// Parse trees live in an arena owned by the object: nodes are never freed one by one, so freeing a tree of
// any depth is a walk over a few blocks.

struct ExprArenaBlock {
    ExprArenaBlock* next;
    size_t size;
    size_t used;
    alignas(16) unsigned char data[1];
};

namespace {

void* arenaAlloc(ExprArena* arena, size_t bytes)
{
    bytes = (bytes + 15) & ~static_cast<size_t>(15);
    ExprArenaBlock* block = arena->blocks;
    if (block == nullptr || block->size - block->used < bytes) {
        size_t size = arena->nextSize;
        if (size < bytes)
            size = bytes;
        if (arena->nextSize < 16 * 1024 * 1024)
            arena->nextSize *= 2;
        block = static_cast<ExprArenaBlock*>(MemAllocZero(offsetof(ExprArenaBlock, data) + size));
        if (block == nullptr)
            return nullptr;
        block->size = size;
        block->next = arena->blocks;
        arena->blocks = block;
    }
    void* memory = block->data + block->used;
    block->used += bytes;
    return memory;
}

} // namespace

void ExprArenaFree(ExprArena* arena)
{
    for (ExprArenaBlock* block = arena->blocks; block != nullptr;) {
        ExprArenaBlock* next = block->next;
        MemFree(block);
        block = next;
    }
    arena->blocks = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Tokenizing

namespace {

struct Token {
    uint32_t start;
    uint8_t type;
    uint8_t length; // 1 to EXPR_MAX_TOKEN_LENGTH
};

constexpr int32_t kNone = -1;

int setErrorRange(ExprObject* object, int code, int32_t start, int32_t end)
{
    object->errorStart = start;
    object->errorEnd = end;
    return code;
}

int tokenize(ExprObject* object, const char* text, size_t length, GrowArray<Token>* tokens)
{
    size_t i = 0;
    while (i < length) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '#') {
            while (i < length && text[i] != '\n' && text[i] != '\r')
                ++i;
            continue;
        }
        if (TextIsCSpace(c)) {
            ++i;
            continue;
        }
        Token token{static_cast<uint32_t>(i), 0, 1};
        switch (c) {
        case '(':
            token.type = T_OPEN;
            break;
        case ')':
            token.type = T_CLOSE;
            break;
        case '+':
            token.type = T_PLUS;
            break;
        case '-':
            token.type = T_MINUS;
            break;
        case '*':
            token.type = T_STAR;
            break;
        case '/':
            token.type = T_SLASH;
            break;
        case '&':
            token.type = T_AMPERSAND;
            break;
        case ';':
            token.type = T_SEMICOLON;
            break;
        case ',':
            token.type = T_COMMA;
            break;
        case '=':
            token.type = T_ASSIGN;
            break;
        case '^':
            token.type = T_CARET;
            break;
        default:
            break;
        }
        size_t end = i + 1;
        if (token.type == 0) {
            if (ExprIsAsciiLetter(c) || c == '_') {
                token.type = T_IDENTIFIER;
                while (end < length && ExprIsNameCharacter(static_cast<unsigned char>(text[end])))
                    ++end;
            } else if (TextIsCDigit(c) || c == '.') {
                token.type = T_NUMBER;
                if (c == '0' && end + 1 < length && text[end] == 'x' &&
                    kHexDigitValues[static_cast<unsigned char>(text[end + 1])] >= 0) {
                    end += 1;
                    while (end < length && kHexDigitValues[static_cast<unsigned char>(text[end])] >= 0)
                        ++end;
                } else {
                    while (end < length && TextIsCDigit(static_cast<unsigned char>(text[end])))
                        ++end;
                    if (c != '.' && end < length && text[end] == '.')
                        ++end;
                    while (end < length && TextIsCDigit(static_cast<unsigned char>(text[end])))
                        ++end;
                }
            } else {
                return setErrorRange(object, EXPR_ERROR_INVALID_CHARACTERS, static_cast<int32_t>(i),
                                     static_cast<int32_t>(i));
            }
            if (end - i > EXPR_MAX_TOKEN_LENGTH)
                return setErrorRange(object, EXPR_ERROR_BAD_IDENTIFIER, static_cast<int32_t>(i),
                                     static_cast<int32_t>(end - 1));
            token.length = static_cast<uint8_t>(end - i);
        }
        if (tokens->append(token) != RC_SUCCESS)
            return EXPR_ERROR_MEMORY;
        i = end;
    }
    if (tokens->count == 0)
        return EXPR_ERROR_EMPTY;
    if (tokens->data[tokens->count - 1].type != T_SEMICOLON &&
        tokens->append(Token{static_cast<uint32_t>(length), T_SEMICOLON, 1}) != RC_SUCCESS)
        return EXPR_ERROR_MEMORY;
    return EXPR_OK;
}

// The value of a number token: "0x" hex saturating like a 32-bit long, else digits with an optional point.
double numberValue(const char* text, const Token& token)
{
    const char* digits = text + token.start;
    const uint32_t length = token.length;
    if (length > 2 && digits[0] == '0' && digits[1] == 'x') {
        uint64_t value = 0;
        for (uint32_t i = 2; i < length; ++i) {
            value =
                value * 16 + static_cast<uint64_t>(kHexDigitValues[static_cast<unsigned char>(digits[i])]);
            if (value > 0x7FFFFFFF)
                return 2147483647.0;
        }
        return static_cast<double>(value);
    }
    if (length <= 15) {
        uint64_t whole = 0;
        uint32_t i = 0;
        while (i < length && TextIsCDigit(static_cast<unsigned char>(digits[i])))
            whole = whole * 10 + static_cast<uint64_t>(digits[i++] - '0');
        if (i == length)
            return static_cast<double>(whole); // exact below 10^15
    }
    char copy[EXPR_MAX_TOKEN_LENGTH + 1];
    memcpy(copy, digits, length);
    copy[length] = '\0';
    const int saved = errno;
    const double value = TextToDouble(copy, nullptr); // "." alone reads as 0, as the C library does
    errno = saved;
    return value;
}

// ---------------------------------------------------------------------------------------------------------
// Parsing. Each range of tokens is split where the rules say, but every "where" is answered from tables
// built once over the tokens, and what is left to parse waits on an explicit stack, one entry per level
// of nesting (a chain's operands, a sequence's runs and a call's items are taken one at a time), so a text
// of any length parses in linear time and memory without recursion. Ranges are always balanced: the
// whole-text check guarantees it and every split keeps it.

enum WORK_KIND : uint8_t {
    W_RANGE,    // parse tokens a..b into node
    W_OPERANDS, // operand `index` of a chain, starting at a, the chain ending at b
    W_RUNS,     // run `index` of the sequence, starting at a
    W_ITEMS,    // the call item starting at a, the call's ")" at b; index and second count the items before
    W_FAIL,     // a check that fires only after the items before it parsed well
};

struct Work {
    uint8_t kind;
    uint8_t opclass;
    int32_t a;
    int32_t b;
    int32_t level;
    uint32_t index;
    uint32_t second;
    union {
        ExprNode* node;
        int32_t code;
    };
};

struct Parser {
    ExprObject* object;
    const char* text;
    Token* tokens;
    int32_t count;
    int32_t suppliedSemicolon; // the ";" added at the end, or kNone: "(1" is unbalanced, not a misplaced ";"
    int32_t* match;            // the partner of each parenthesis (other tokens' entries are never written)
    int32_t* prevOp;           // the last infix operator at or before i in i's own group (see buildTables)
    int32_t* nextAssign;       // the first "=" at or after i in i's own group; NULL for a text without "="
    GrowArray<Work> work;
};

enum OP_CLASS : uint8_t { OP_NONE, OP_SUM, OP_PRODUCT, OP_POWER };

bool precedesPrefix(uint8_t type)
{
    return type == T_PLUS || type == T_MINUS || type == T_STAR || type == T_SLASH || type == T_ASSIGN ||
           type == T_CARET;
}

// The class of token i as a splitting point. A sign counts only when something other than an operator comes
// before it; a sign that begins its range is a prefix all the same, which the callers check.
OP_CLASS opClass(const Parser& p, int32_t i)
{
    switch (p.tokens[i].type) {
    case T_PLUS:
    case T_MINUS:
        return i > 0 && !precedesPrefix(p.tokens[i - 1].type) ? OP_SUM : OP_NONE;
    case T_STAR:
    case T_SLASH:
        return OP_PRODUCT;
    case T_CARET:
        return OP_POWER;
    default:
        return OP_NONE;
    }
}

// Whether token j splits a chain of this class over a range starting at a.
bool splitsChain(const Parser& p, int32_t j, int32_t a, OP_CLASS opclass)
{
    return opClass(p, j) == opclass && !(opclass == OP_SUM && j == a);
}

int32_t prevOpBefore(const Parser& p, int32_t i)
{
    return i > 0 ? p.prevOp[i - 1] : kNone;
}

// The token after i in i's own group: a "(" is passed over with everything up to its ")".
int32_t nextSibling(const Parser& p, int32_t i)
{
    return p.tokens[i].type == T_OPEN ? p.match[i] + 1 : i + 1;
}

// The whole-text check (parentheses and ";") and the tables the splitting reads.
int buildTables(Parser& p)
{
    ExprObject* object = p.object;
    GrowArray<int32_t> open;
    bool afterSemicolon = true; // a ";" first is as wrong as one after another
    bool anyAssign = false;
    for (int32_t i = 0; i < p.count; ++i) {
        const Token& token = p.tokens[i];
        if (token.type == T_OPEN) {
            if (open.append(i) != RC_SUCCESS)
                return EXPR_ERROR_MEMORY;
        } else if (token.type == T_CLOSE) {
            if (open.count == 0)
                return setErrorRange(object, EXPR_ERROR_UNMATCHED_PARENTHESIS,
                                     static_cast<int32_t>(token.start), static_cast<int32_t>(token.start));
            const int32_t partner = open.data[--open.count];
            p.match[i] = partner;
            p.match[partner] = i;
        } else if (token.type == T_SEMICOLON && i != p.suppliedSemicolon) {
            if (open.count != 0 || afterSemicolon)
                return setErrorRange(object, EXPR_ERROR_SYNTAX, static_cast<int32_t>(token.start),
                                     static_cast<int32_t>(token.start));
        }
        anyAssign = anyAssign || token.type == T_ASSIGN;
        afterSemicolon = token.type == T_SEMICOLON;
    }
    if (open.count != 0)
        return EXPR_ERROR_UNMATCHED_PARENTHESIS;
    // Walking left within a group jumps over inner groups and stops at the group's "(".
    for (int32_t i = 0; i < p.count; ++i) {
        const uint8_t type = p.tokens[i].type;
        if (opClass(p, i) != OP_NONE)
            p.prevOp[i] = i;
        else if (type == T_OPEN || type == T_SEMICOLON)
            p.prevOp[i] = kNone;
        else if (type == T_CLOSE)
            p.prevOp[i] = prevOpBefore(p, p.match[i]);
        else
            p.prevOp[i] = prevOpBefore(p, i);
    }
    if (!anyAssign) {
        p.nextAssign = nullptr;
        return EXPR_OK;
    }
    // Walking right jumps over inner groups and stops at the group's ")".
    for (int32_t i = p.count - 1; i >= 0; --i) {
        const uint8_t type = p.tokens[i].type;
        if (type == T_ASSIGN)
            p.nextAssign[i] = i;
        else if (type == T_CLOSE || type == T_SEMICOLON)
            p.nextAssign[i] = kNone;
        else
            p.nextAssign[i] = p.nextAssign[nextSibling(p, i)]; // the last token is always ";"
    }
    return EXPR_OK;
}

int errorAtToken(Parser& p, int code, int32_t i)
{
    const Token& token = p.tokens[i];
    return setErrorRange(p.object, code, static_cast<int32_t>(token.start),
                         static_cast<int32_t>(token.start + token.length - 1));
}

// A syntax error at the token that opens one level of nesting too many.
int nestedTooDeep(Parser& p, int32_t opening)
{
    TraceMessage(nullptr, kEngineSource, __LINE__, "Expression nested deeper than %d levels",
                 EXPR_MAX_NESTING);
    return errorAtToken(p, EXPR_ERROR_SYNTAX, opening);
}

int errorAtTokens(Parser& p, int code, int32_t first, int32_t last)
{
    const Token& end = p.tokens[last];
    return setErrorRange(p.object, code, static_cast<int32_t>(p.tokens[first].start),
                         static_cast<int32_t>(end.start + end.length - 1));
}

// Children of a node, with `extraBytes` after them for what the node keeps beside its children.
ExprNode* newNodes(Parser& p, uint32_t count, size_t extraBytes = 0)
{
    return static_cast<ExprNode*>(
        arenaAlloc(&p.object->arena, static_cast<size_t>(count) * sizeof(ExprNode) + extraBytes));
}

// The address of a variable, made with value 0 when missing.
int variableAddress(Parser& p, int32_t i, double** address)
{
    ExprList* variables = p.object->variables;
    if (variables == nullptr)
        return EXPR_ERROR_NO_VARIABLE_LIST;
    const Token& token = p.tokens[i];
    const char* name = p.text + token.start;
    ExprListEntry* entry = ExprListFind(variables, name, token.length);
    if (entry == nullptr) {
        entry = ExprListInsert(variables, name, token.length);
        if (entry == nullptr)
            return EXPR_ERROR_MEMORY;
    }
    *address = &entry->value;
    return EXPR_OK;
}

ExprListEntry* findConstant(Parser& p, int32_t i)
{
    const Token& token = p.tokens[i];
    return p.object->constants != nullptr
               ? ExprListFind(p.object->constants, p.text + token.start, token.length)
               : nullptr;
}

bool pushWork(Parser& p, uint8_t kind, int32_t a, int32_t b, int32_t level, ExprNode* node,
              uint32_t index = 0, uint32_t second = 0, uint8_t opclass = OP_NONE)
{
    Work work{};
    work.kind = kind;
    work.opclass = opclass;
    work.a = a;
    work.b = b;
    work.level = level;
    work.index = index;
    work.second = second;
    work.node = node;
    return p.work.append(work) == RC_SUCCESS;
}

// Splits a..b at every operator of one class at depth 0 into one chain node; `last` is the last of them.
// Their places are checked last to first before any operand is parsed; the operands follow, first first.
int splitChain(Parser& p, int32_t a, int32_t b, int32_t level, ExprNode* node, OP_CLASS opclass, int32_t last)
{
    uint32_t operators = 0;
    int32_t rangeEnd = b;
    for (int32_t j = last; j != kNone && j >= a; j = prevOpBefore(p, j)) {
        if (!splitsChain(p, j, a, opclass))
            continue;
        if (j == a || j == rangeEnd)
            return errorAtToken(p, EXPR_ERROR_SYNTAX, j);
        rangeEnd = j - 1;
        ++operators;
    }
    ExprNode* operands = newNodes(p, operators + 1, operators);
    if (operands == nullptr)
        return EXPR_ERROR_MEMORY;
    node->type = opclass == OP_SUM ? N_SUM : opclass == OP_PRODUCT ? N_PRODUCT : N_POWER;
    node->count = operators + 1;
    node->children = operands;
    uint8_t* ops = const_cast<uint8_t*>(ExprChainOperators(node));
    uint32_t index = operators;
    for (int32_t j = last; j != kNone && j >= a; j = prevOpBefore(p, j))
        if (splitsChain(p, j, a, opclass))
            ops[--index] = p.tokens[j].type;
    return pushWork(p, W_OPERANDS, a, b, level, node, 0, 0, opclass) ? EXPR_OK : EXPR_ERROR_MEMORY;
}

int parseRange(Parser& p, int32_t a, int32_t b, int32_t level, ExprNode* node);

// Parses operand `index` of a chain, which starts at a, after putting the next operand on the stack.
int parseOperand(Parser& p, const Work& work)
{
    ExprNode* node = work.node;
    const OP_CLASS opclass = static_cast<OP_CLASS>(work.opclass);
    int32_t end = work.b + 1;
    if (work.index + 1 < node->count) {
        end = work.a;
        while (!splitsChain(p, end, work.index == 0 ? work.a : kNone, opclass))
            end = nextSibling(p, end);
        if (!pushWork(p, W_OPERANDS, end + 1, work.b, work.level, node, work.index + 1, 0, opclass))
            return EXPR_ERROR_MEMORY;
    }
    return parseRange(p, work.a, end - 1, work.level, &node->children[work.index]);
}

int parseReference(Parser& p, int32_t a, int32_t b, double** target)
{
    if (b != a + 1 || p.tokens[a].type != T_AMPERSAND || p.tokens[b].type != T_IDENTIFIER)
        return EXPR_ERROR_SYNTAX;
    if (findConstant(p, b) != nullptr)
        return EXPR_ERROR_CONSTANT_REFERENCE;
    return variableAddress(p, b, target);
}

// The end (a "," or the call's ")") of the call item that starts at a.
int32_t itemEnd(const Parser& p, int32_t a, int32_t close)
{
    int32_t i = a;
    while (i != close && p.tokens[i].type != T_COMMA)
        i = nextSibling(p, i);
    return i;
}

// Parses the call item that starts at a: an argument or a reference, after putting the next on the stack.
int parseItem(Parser& p, const Work& work)
{
    ExprNode* node = work.node;
    const int32_t end = itemEnd(p, work.a, work.b);
    const bool reference = work.a < end && p.tokens[work.a].type == T_AMPERSAND;
    const uint32_t arguments = work.index + (reference ? 0 : 1);
    const uint32_t references = work.second + (reference ? 1 : 0);
    if (end != work.b && !pushWork(p, W_ITEMS, end + 1, work.b, work.level, node, arguments, references))
        return EXPR_ERROR_MEMORY;
    if (reference)
        return parseReference(p, work.a, end - 1, &ExprCallReferences(node)[work.second]);
    return parseRange(p, work.a, end - 1, work.level + 1, &node->children[work.index]);
}

bool withinBounds(uint32_t count, int32_t minimum, int32_t maximum)
{
    if (minimum >= 0 && count < static_cast<uint32_t>(minimum))
        return false;
    return maximum < 0 || count <= static_cast<uint32_t>(maximum);
}

int parseCall(Parser& p, int32_t a, int32_t b, int32_t level, ExprNode* node)
{
    ExprObject* object = p.object;
    if (object->functions == nullptr)
        return EXPR_ERROR_NO_SUCH_FUNCTION;
    if (p.tokens[a].type != T_IDENTIFIER)
        return EXPR_ERROR_SYNTAX;
    const Token& name = p.tokens[a];
    const ExprListEntry* entry = ExprListFind(object->functions, p.text + name.start, name.length);
    if (entry == nullptr)
        return errorAtToken(p, EXPR_ERROR_NO_SUCH_FUNCTION, a);
    if (level >= EXPR_MAX_NESTING)
        return nestedTooDeep(p, a + 1);

    // Count the items between the parentheses; an "&" may only begin one.
    uint32_t arguments = 0;
    uint32_t references = 0;
    if (b > a + 2) {
        for (int32_t start = a + 2;;) {
            const int32_t end = itemEnd(p, start, b);
            for (int32_t i = start; i < end; i = nextSibling(p, i))
                if (p.tokens[i].type == T_AMPERSAND && i != start)
                    return EXPR_ERROR_SYNTAX;
            ++(start < end && p.tokens[start].type == T_AMPERSAND ? references : arguments);
            if (end == b)
                break;
            start = end + 1;
        }
    }
    const int32_t builtin = entry->type;
    const bool knownBuiltin = builtin >= 1 && builtin <= EXPR_BUILTIN_FUNCTION_COUNT;
    bool countsFit = withinBounds(arguments, entry->minArgs, entry->maxArgs) &&
                     withinBounds(references, entry->minRefs, entry->maxRefs) && references <= UINT16_MAX;
    if (knownBuiltin) {
        // A function added under a built-in's number still gets no fewer operands than the built-in reads.
        const ExprBuiltin& own = kExprBuiltins[builtin - 1];
        countsFit = countsFit && withinBounds(arguments, own.minArgs, own.maxArgs) &&
                    withinBounds(references, own.minRefs, own.maxRefs);
    }
    ExprNode* children = newNodes(p, arguments, static_cast<size_t>(references) * sizeof(double*));
    if (children == nullptr)
        return EXPR_ERROR_MEMORY;
    node->type = N_FUNCTION;
    node->builtin = knownBuiltin ? static_cast<uint8_t>(builtin) : 0;
    node->count = arguments;
    node->references = static_cast<uint16_t>(references);
    node->children = children;

    // The count check waits until every item has parsed, so it goes on the stack first.
    if (!countsFit || !knownBuiltin) {
        Work fail{};
        fail.kind = W_FAIL;
        fail.a = a;
        fail.b = b;
        fail.code = countsFit ? EXPR_ERROR_NO_SUCH_FUNCTION : EXPR_ERROR_ARGUMENT_COUNT;
        if (p.work.append(fail) != RC_SUCCESS)
            return EXPR_ERROR_MEMORY;
    }
    if (b > a + 2 && !pushWork(p, W_ITEMS, a + 2, b, level, node))
        return EXPR_ERROR_MEMORY;
    return EXPR_OK;
}

int parseRange(Parser& p, int32_t a, int32_t b, int32_t level, ExprNode* node)
{
    for (;;) {
        if (a > b)
            return EXPR_ERROR_SYNTAX_GENERAL;
        const int32_t assign = p.nextAssign != nullptr ? p.nextAssign[a] : kNone;
        if (assign != kNone && assign <= b) {
            if (assign != a + 1 || assign == b || p.tokens[a].type != T_IDENTIFIER)
                return EXPR_ERROR_SYNTAX;
            if (level >= EXPR_MAX_NESTING)
                return nestedTooDeep(p, assign);
            if (findConstant(p, a) != nullptr)
                return EXPR_ERROR_ASSIGN_CONSTANT;
            double* address = nullptr;
            const int code = variableAddress(p, a, &address);
            if (code != EXPR_OK)
                return code;
            ExprNode* children = newNodes(p, 2);
            if (children == nullptr)
                return EXPR_ERROR_MEMORY;
            children[0].type = N_VARIABLE;
            children[0].address = address;
            node->type = N_ASSIGN;
            node->count = 2;
            node->children = children;
            return pushWork(p, W_RANGE, assign + 1, b, level + 1, &children[1]) ? EXPR_OK : EXPR_ERROR_MEMORY;
        }

        // The last operator of the loosest class present at depth 0 splits the range.
        int32_t last[4] = {kNone, kNone, kNone, kNone};
        for (int32_t j = p.prevOp[b]; j != kNone && j >= a; j = prevOpBefore(p, j)) {
            const OP_CLASS opclass = opClass(p, j);
            if (!splitsChain(p, j, a, opclass))
                continue;
            if (last[opclass] == kNone)
                last[opclass] = j;
            if (opclass == OP_SUM)
                break;
        }
        for (const OP_CLASS opclass : {OP_SUM, OP_PRODUCT, OP_POWER})
            if (last[opclass] != kNone)
                return splitChain(p, a, b, level, node, opclass, last[opclass]);

        const uint8_t first = p.tokens[a].type;
        if (first == T_PLUS || first == T_MINUS) {
            if (level >= EXPR_MAX_NESTING)
                return nestedTooDeep(p, a);
            if (first == T_MINUS) {
                ExprNode* operand = newNodes(p, 1);
                if (operand == nullptr)
                    return EXPR_ERROR_MEMORY;
                node->type = N_NEGATE;
                node->count = 1;
                node->children = operand;
                return pushWork(p, W_RANGE, a + 1, b, level + 1, operand) ? EXPR_OK : EXPR_ERROR_MEMORY;
            }
            ++a;
            ++level;
            continue;
        }
        if (first == T_OPEN) {
            if (p.match[a] != b || b == a + 1)
                return EXPR_ERROR_SYNTAX;
            if (level >= EXPR_MAX_NESTING)
                return nestedTooDeep(p, a);
            ++a;
            --b;
            ++level;
            continue;
        }
        if (a == b) {
            switch (first) {
            case T_NUMBER:
                node->type = N_VALUE;
                node->number = numberValue(p.text, p.tokens[a]);
                return EXPR_OK;
            case T_IDENTIFIER: {
                if (ExprListEntry* constant = findConstant(p, a)) {
                    node->type = N_VARIABLE;
                    node->address = &constant->value;
                    return EXPR_OK;
                }
                double* address = nullptr;
                const int code = variableAddress(p, a, &address);
                if (code != EXPR_OK)
                    return code;
                node->type = N_VARIABLE;
                node->address = address;
                return EXPR_OK;
            }
            default:
                return errorAtToken(p, EXPR_ERROR_SYNTAX_GENERAL, a);
            }
        }
        // Only a call is left: a name and its parenthesised items. Anything before the name would be an
        // operand without an operator, like "2 3".
        if (p.tokens[a + 1].type != T_OPEN)
            return EXPR_ERROR_SYNTAX_GENERAL;
        if (p.match[a + 1] != b)
            return EXPR_ERROR_SYNTAX;
        return parseCall(p, a, b, level, node);
    }
}

// Parses run `index` of the sequence, which starts at a, after putting the next run on the stack.
int parseRun(Parser& p, const Work& work)
{
    int32_t end = work.a;
    while (p.tokens[end].type != T_SEMICOLON)
        ++end;
    if (work.index + 1 < work.node->count &&
        !pushWork(p, W_RUNS, end + 1, kNone, 0, work.node, work.index + 1))
        return EXPR_ERROR_MEMORY;
    return parseRange(p, work.a, end - 1, 0, &work.node->children[work.index]);
}

int parseTokens(Parser& p)
{
    ExprObject* object = p.object;
    int code = buildTables(p);
    if (code != EXPR_OK)
        return code;
    uint32_t runs = 0;
    for (int32_t i = 0; i < p.count; ++i)
        runs += p.tokens[i].type == T_SEMICOLON;
    ExprNode* head = newNodes(p, 1);
    ExprNode* children = newNodes(p, runs);
    if (head == nullptr || children == nullptr)
        return EXPR_ERROR_MEMORY;
    head->type = N_SEQUENCE;
    head->count = runs;
    head->children = children;
    object->head = head;
    if (!pushWork(p, W_RUNS, 0, kNone, 0, head))
        return EXPR_ERROR_MEMORY;
    while (p.work.count > 0) {
        const Work work = p.work.data[--p.work.count];
        switch (work.kind) {
        case W_RANGE:
            code = parseRange(p, work.a, work.b, work.level, work.node);
            break;
        case W_OPERANDS:
            code = parseOperand(p, work);
            break;
        case W_RUNS:
            code = parseRun(p, work);
            break;
        case W_ITEMS:
            code = parseItem(p, work);
            break;
        default:
            code = errorAtTokens(p, work.code, work.a, work.b);
            break;
        }
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

} // namespace

namespace {

// Marks the subtrees that only add, subtract and multiply numbers and variables, with the count of nodes
// each would tick one by one, so that they are evaluated in one walk after one tick of that count.
// Recursion follows nesting only, as evaluation does.
uint32_t markPure(ExprNode* node)
{
    if (node == nullptr)
        return 0;
    uint32_t ticks = 0;
    bool pure = true;
    switch (node->type) {
    case N_VALUE:
    case N_VARIABLE:
        ticks = 1;
        break;
    case N_NEGATE:
        ticks = 1 + markPure(&node->children[0]);
        pure = node->count == 1 && ticks > 1;
        break;
    case N_SUM:
    case N_PRODUCT:
        ticks = node->count - 1;
        for (uint32_t i = 0; i < node->count; ++i) {
            const uint32_t child = markPure(&node->children[i]);
            if (child == 0)
                pure = false;
            ticks += child;
            if (ticks > UINT16_MAX)
                pure = false;
            if (node->type == N_PRODUCT && i > 0 && ExprChainOperators(node)[i - 1] != T_STAR)
                pure = false;
        }
        pure = pure && node->count >= 1;
        break;
    case N_FUNCTION:
        for (uint32_t i = 0; i < node->count; ++i)
            markPure(&node->children[i]);
        return 0;
    default:
        for (uint32_t i = 0; i < node->count; ++i)
            markPure(&node->children[i]);
        pure = false;
        break;
    }
    if (!pure || ticks == 0 || ticks > UINT16_MAX) {
        if (node->type != N_FUNCTION)
            node->pureTicks = 0;
        return 0;
    }
    node->pureTicks = static_cast<uint16_t>(ticks);
    return ticks;
}

} // namespace

int exprParse(ExprObject* object, const char* text)
{
    if (object == nullptr || text == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (object->parseFailed)
        return EXPR_ERROR_PARSED_BADLY;
    if (object->parsedWell)
        return EXPR_ERROR_PARSED_ALREADY;
    object->errorStart = -1;
    object->errorEnd = -1;
    const size_t length = strlen(text);
    if (length == 0)
        return EXPR_ERROR_EMPTY;
    if (length >= static_cast<size_t>(INT32_MAX))
        return EXPR_ERROR_MEMORY; // positions are 32-bit
    // No text has more tokens than characters, and room reserved but never written costs no memory.
    GrowArray<Token> tokens;
    if (tokens.reserve(static_cast<uint64_t>(length) + 1) != RC_SUCCESS)
        return EXPR_ERROR_MEMORY;
    int code = tokenize(object, text, length, &tokens);
    if (code != EXPR_OK)
        return code;

    // A grammar keeps thousands of short expressions: the first block is about what this text needs.
    object->arena.nextSize = 64 + static_cast<size_t>(tokens.count) * 2 * sizeof(ExprNode);

    Parser p;
    p.object = object;
    p.text = text;
    p.tokens = tokens.data;
    p.count = static_cast<int32_t>(tokens.count);
    p.suppliedSemicolon = tokens.data[tokens.count - 1].start == length ? p.count - 1 : kNone;
    const size_t tableBytes = static_cast<size_t>(tokens.count) * sizeof(int32_t);
    int32_t* tables = static_cast<int32_t*>(MemAlloc(3 * tableBytes));
    if (tables == nullptr)
        return EXPR_ERROR_MEMORY;
    p.match = tables;
    p.prevOp = tables + tokens.count;
    p.nextAssign = tables + 2 * static_cast<size_t>(tokens.count);
    code = parseTokens(p);
    MemFree(tables);
    if (code != EXPR_OK) {
        object->parseFailed = 1;
        object->head = nullptr;
        ExprArenaFree(&object->arena);
        return code;
    }
    markPure(object->head);
    object->parsedWell = 1;
    return EXPR_OK;
}
