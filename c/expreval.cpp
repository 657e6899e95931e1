#include "c/expreval.h"

#include "c/array.h"
#include "c/error.h"
#include "c/mem.h"
#include "c/textformat.h"
#include "c/trace.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <new>
#include <random>

ENGINE_SOURCE("c/expreval");

namespace {

// ---------------------------------------------------------------------------------------------------------
// Lists: a chain, newest entry first (the order callers walk), with an open-addressing index beside it.

struct ListEntry {
    ListEntry* next;
    uint32_t hash;
    uint32_t nameLength;
    double value; // value lists; stays at this address for the entry's life
    int32_t type, minArgs, maxArgs, minRefs, maxRefs; // function lists
    char* name() { return reinterpret_cast<char*>(this + 1); }
};

// Names are hashed with SipHash-1-3 under a key drawn once per process, so that no text can be made of
// names that all land in one bucket of an index.
struct HashKey {
    uint64_t k0;
    uint64_t k1;
};

const HashKey& hashKey()
{
    static const HashKey key = [] {
        HashKey made{0x0123456789ABCDEFu, 0xFEDCBA9876543210u};
        try {
            std::random_device device;
            made.k0 ^= static_cast<uint64_t>(device()) << 32 | device();
            made.k1 ^= static_cast<uint64_t>(device()) << 32 | device();
        } catch (...) {
            // no source of randomness: the clock and an address still differ from run to run
            made.k0 ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
            made.k1 ^= reinterpret_cast<uintptr_t>(&made);
        }
        return made;
    }();
    return key;
}

inline uint64_t rotateLeft(uint64_t x, int bits)
{
    return x << bits | x >> (64 - bits);
}

inline void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3)
{
    v0 += v1;
    v1 = rotateLeft(v1, 13) ^ v0;
    v0 = rotateLeft(v0, 32);
    v2 += v3;
    v3 = rotateLeft(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotateLeft(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotateLeft(v1, 17) ^ v2;
    v2 = rotateLeft(v2, 32);
}

uint32_t hashName(const char* name, uint32_t length)
{
    const HashKey& key = hashKey();
    uint64_t v0 = key.k0 ^ 0x736F6D6570736575u;
    uint64_t v1 = key.k1 ^ 0x646F72616E646F6Du;
    uint64_t v2 = key.k0 ^ 0x6C7967656E657261u;
    uint64_t v3 = key.k1 ^ 0x7465646279746573u;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(name);
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t block = 0;
        for (int b = 7; b >= 0; --b)
            block = block << 8 | bytes[i + b];
        v3 ^= block;
        sipRound(v0, v1, v2, v3);
        v0 ^= block;
    }
    uint64_t last = static_cast<uint64_t>(length) << 56;
    for (uint32_t b = 0; i + b < length; ++b)
        last |= static_cast<uint64_t>(bytes[i + b]) << (8 * b);
    v3 ^= last;
    sipRound(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xFF;
    for (int round = 0; round < 3; ++round)
        sipRound(v0, v1, v2, v3);
    return static_cast<uint32_t>(v0 ^ v1 ^ v2 ^ v3);
}

bool isAsciiLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameCharacter(unsigned char c)
{
    return isAsciiLetter(c) || TextIsCDigit(c) || c == '_' || c == '.';
}

} // namespace

struct _ExprList {
    ListEntry* head;
    ListEntry** slots; // power-of-two table, NULL for free
    uint32_t slotCount;
    uint32_t count;
};

namespace {

ListEntry* listFind(const ExprList* list, const char* name, uint32_t length)
{
    if (list->slots == nullptr)
        return nullptr;
    const uint32_t hash = hashName(name, length);
    const uint32_t mask = list->slotCount - 1;
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        ListEntry* entry = list->slots[i];
        if (entry == nullptr)
            return nullptr;
        if (entry->hash == hash && entry->nameLength == length && memcmp(entry->name(), name, length) == 0)
            return entry;
    }
}

void indexPut(ListEntry** slots, uint32_t slotCount, ListEntry* entry)
{
    const uint32_t mask = slotCount - 1;
    uint32_t i = entry->hash & mask;
    while (slots[i] != nullptr)
        i = (i + 1) & mask;
    slots[i] = entry;
}

// A new entry at the front of the chain, zero-filled but for its name; NULL when memory is short.
ListEntry* listInsert(ExprList* list, const char* name, uint32_t length)
{
    if (list->count >= list->slotCount / 2) {
        const uint64_t grown = list->slotCount == 0 ? 64 : static_cast<uint64_t>(list->slotCount) * 2;
        if (grown > UINT32_MAX / 2)
            return nullptr;
        ListEntry** slots = static_cast<ListEntry**>(MemAllocZero(grown * sizeof(ListEntry*)));
        if (slots == nullptr)
            return nullptr;
        for (ListEntry* entry = list->head; entry != nullptr; entry = entry->next)
            indexPut(slots, static_cast<uint32_t>(grown), entry);
        MemFree(list->slots);
        list->slots = slots;
        list->slotCount = static_cast<uint32_t>(grown);
    }
    ListEntry* entry = static_cast<ListEntry*>(MemAllocZero(sizeof(ListEntry) + length + 1));
    if (entry == nullptr)
        return nullptr;
    memcpy(entry->name(), name, length);
    entry->nameLength = length;
    entry->hash = hashName(name, length);
    entry->next = list->head;
    list->head = entry;
    indexPut(list->slots, list->slotCount, entry);
    ++list->count;
    return entry;
}

int listFree(ExprList* list)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    for (ListEntry* entry = list->head; entry != nullptr;) {
        ListEntry* next = entry->next;
        MemFree(entry);
        entry = next;
    }
    MemFree(list->slots);
    MemFree(list);
    return EXPR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Built-in functions: one row each, in type-number order (index + 1), naming the function, its argument
// and reference bounds (-1 unbounded), whether it evaluates its own arguments, and its body. Adding a
// built-in is one row and one body.

struct BuiltinCall;

using BuiltinBody = int (*)(BuiltinCall& call);

struct BuiltinFunction {
    const char* name;
    int32_t minArgs, maxArgs, minRefs, maxRefs;
    bool lazy;
    BuiltinBody body;
};

const bool kEager = false;
const bool kLazy = true;

extern const BuiltinFunction kBuiltinFunctions[EXPR_BUILTIN_FUNCTION_COUNT];

struct BuiltinConstant {
    const char* name;
    double value;
};

const BuiltinConstant kBuiltinConstants[EXPR_BUILTIN_CONSTANT_COUNT] = {
    {"M_E", 2.718281828459045},      {"M_LOG2E", 1.4426950408889634},   {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},   {"M_LN10", 2.302585092994046},     {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966},  {"M_PI_4", 0.7853981633974483},    {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814},  {"M_1_SQRTPI", 0.56418958354776},  {"M_2_SQRTPI", 1.1283791670955126},
    {"M_SQRT2", 1.4142135623730951}, {"M_1_SQRT2", 0.7071067811865476},
};

bool withinBounds(uint32_t count, int32_t minimum, int32_t maximum)
{
    if (minimum >= 0 && count < static_cast<uint32_t>(minimum))
        return false;
    return maximum < 0 || count <= static_cast<uint32_t>(maximum);
}

// ---------------------------------------------------------------------------------------------------------
// Parse trees live in an arena owned by the object: nodes are never freed one by one, so freeing a tree of
// any depth is a walk over a few blocks.

struct ArenaBlock {
    ArenaBlock* next;
    size_t size;
    size_t used;
    alignas(16) unsigned char data[1];
};

struct Arena {
    ArenaBlock* blocks = nullptr;
    size_t nextSize = 0; // set for each parse from the text's size
};

void* arenaAlloc(Arena* arena, size_t bytes)
{
    bytes = (bytes + 15) & ~static_cast<size_t>(15);
    ArenaBlock* block = arena->blocks;
    if (block == nullptr || block->size - block->used < bytes) {
        size_t size = arena->nextSize;
        if (size < bytes)
            size = bytes;
        if (arena->nextSize < 16 * 1024 * 1024)
            arena->nextSize *= 2;
        block = static_cast<ArenaBlock*>(MemAllocZero(offsetof(ArenaBlock, data) + size));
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

void arenaFree(Arena* arena)
{
    for (ArenaBlock* block = arena->blocks; block != nullptr;) {
        ArenaBlock* next = block->next;
        MemFree(block);
        block = next;
    }
    arena->blocks = nullptr;
}

enum NODE_TYPE : uint8_t {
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
struct Node {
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
        Node* children;
    };
};

inline const uint8_t* chainOperators(const Node* node)
{
    return reinterpret_cast<const uint8_t*>(node->children + node->count);
}

inline double** callReferences(const Node* node)
{
    return reinterpret_cast<double**>(node->children + node->count);
}

} // namespace

struct _ExprObject {
    ExprList* functions;
    ExprList* variables;
    ExprList* constants;
    Node* head;
    Arena arena;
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
// Lists

int exprValueListCreate(ExprList** list)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    *list = MemAllocRecord<ExprList>();
    return *list == nullptr ? EXPR_ERROR_MEMORY : EXPR_OK;
}

int exprIdentifierIsValid(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    for (const char* c = name; *c != '\0'; ++c)
        if (!isNameCharacter(static_cast<unsigned char>(*c)))
            return 0;
    return 1;
}

static int addNamed(ExprList* list, const char* name, ListEntry** added)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (!exprIdentifierIsValid(name))
        return EXPR_ERROR_BAD_IDENTIFIER;
    const size_t length = strlen(name);
    if (length > UINT32_MAX / 2)
        return EXPR_ERROR_BAD_IDENTIFIER;
    if (listFind(list, name, static_cast<uint32_t>(length)) != nullptr)
        return EXPR_ERROR_ALREADY_EXISTS;
    *added = listInsert(list, name, static_cast<uint32_t>(length));
    return *added == nullptr ? EXPR_ERROR_MEMORY : EXPR_OK;
}

static int findNamed(ExprList* list, const char* name, ListEntry** found)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (name == nullptr || name[0] == '\0' || list->head == nullptr)
        return EXPR_ERROR_NOT_FOUND;
    const size_t length = strlen(name);
    if (length > UINT32_MAX / 2)
        return EXPR_ERROR_NOT_FOUND;
    *found = listFind(list, name, static_cast<uint32_t>(length));
    return *found == nullptr ? EXPR_ERROR_NOT_FOUND : EXPR_OK;
}

int exprFunctionListAdd(ExprList* list, const char* name, int32_t type, int32_t minArgs, int32_t maxArgs,
                        int32_t minRefs, int32_t maxRefs)
{
    ListEntry* entry = nullptr;
    const int code = addNamed(list, name, &entry);
    if (code != EXPR_OK)
        return code;
    entry->type = type;
    entry->minArgs = minArgs;
    entry->maxArgs = maxArgs;
    entry->minRefs = minRefs;
    entry->maxRefs = maxRefs;
    return EXPR_OK;
}

int exprFunctionListFind(ExprList* list, const char* name, void** external, int32_t* type, int32_t* minArgs,
                         int32_t* maxArgs, int32_t* minRefs, int32_t* maxRefs)
{
    ListEntry* entry = nullptr;
    const int code = findNamed(list, name, &entry);
    if (code != EXPR_OK)
        return code;
    if (external != nullptr)
        *external = nullptr;
    if (type != nullptr)
        *type = entry->type;
    if (minArgs != nullptr)
        *minArgs = entry->minArgs;
    if (maxArgs != nullptr)
        *maxArgs = entry->maxArgs;
    if (minRefs != nullptr)
        *minRefs = entry->minRefs;
    if (maxRefs != nullptr)
        *maxRefs = entry->maxRefs;
    return EXPR_OK;
}

int exprFunctionListFree(ExprList* list)
{
    return listFree(list);
}

int exprBuiltinFunctionsInit(ExprList* list)
{
    for (int32_t i = 0; i < EXPR_BUILTIN_FUNCTION_COUNT; ++i) {
        const BuiltinFunction& f = kBuiltinFunctions[i];
        const int code = exprFunctionListAdd(list, f.name, i + 1, f.minArgs, f.maxArgs, f.minRefs, f.maxRefs);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

int exprBuiltinConstantsInit(ExprList* list)
{
    for (const BuiltinConstant& constant : kBuiltinConstants) {
        const int code = exprValueListAdd(list, constant.name, constant.value);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

int exprValueListAdd(ExprList* list, const char* name, double value)
{
    ListEntry* entry = nullptr;
    const int code = addNamed(list, name, &entry);
    if (code != EXPR_OK)
        return code;
    entry->value = value;
    return EXPR_OK;
}

int exprValueListFind(ExprList* list, const char* name, double** address)
{
    if (address == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    *address = nullptr;
    ListEntry* entry = nullptr;
    const int code = findNamed(list, name, &entry);
    if (code != EXPR_OK)
        return code;
    *address = &entry->value;
    return EXPR_OK;
}

void* exprValueListNext(ExprList* list, const char** name, double* value, double** address, void* cookie)
{
    if (list == nullptr)
        return nullptr;
    ListEntry* entry = cookie == nullptr ? list->head : static_cast<ListEntry*>(cookie)->next;
    if (entry == nullptr)
        return nullptr;
    if (name != nullptr)
        *name = entry->name();
    if (value != nullptr)
        *value = entry->value;
    if (address != nullptr)
        *address = &entry->value;
    return entry;
}

int exprValueListFree(ExprList* list)
{
    return listFree(list);
}

// ---------------------------------------------------------------------------------------------------------
// Objects

int exprObjectCreate(ExprObject** object, ExprList* functions, ExprList* variables, ExprList* constants,
                     ExprBreakFunction breakFunction, void* userData)
{
    if (object == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    ExprObject* created = MemAllocRecord<ExprObject>();
    if (created == nullptr)
        return EXPR_ERROR_MEMORY;
    new (&created->arena) Arena();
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
    arenaFree(&object->arena);
    MemFree(object);
    return EXPR_OK;
}

void* exprObjectUserData(const ExprObject* object)
{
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
// Tokenizing

namespace {

enum TOKEN_TYPE : uint8_t {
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
            if (isAsciiLetter(c) || c == '_') {
                token.type = T_IDENTIFIER;
                while (end < length && isNameCharacter(static_cast<unsigned char>(text[end])))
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
        Node* node;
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
Node* newNodes(Parser& p, uint32_t count, size_t extraBytes = 0)
{
    return static_cast<Node*>(
        arenaAlloc(&p.object->arena, static_cast<size_t>(count) * sizeof(Node) + extraBytes));
}

// The address of a variable, made with value 0 when missing.
int variableAddress(Parser& p, int32_t i, double** address)
{
    ExprList* variables = p.object->variables;
    if (variables == nullptr)
        return EXPR_ERROR_NO_VARIABLE_LIST;
    const Token& token = p.tokens[i];
    const char* name = p.text + token.start;
    ListEntry* entry = listFind(variables, name, token.length);
    if (entry == nullptr) {
        entry = listInsert(variables, name, token.length);
        if (entry == nullptr)
            return EXPR_ERROR_MEMORY;
    }
    *address = &entry->value;
    return EXPR_OK;
}

ListEntry* findConstant(Parser& p, int32_t i)
{
    const Token& token = p.tokens[i];
    return p.object->constants != nullptr ? listFind(p.object->constants, p.text + token.start, token.length)
                                          : nullptr;
}

bool pushWork(Parser& p, uint8_t kind, int32_t a, int32_t b, int32_t level, Node* node, uint32_t index = 0,
              uint32_t second = 0, uint8_t opclass = OP_NONE)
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
int splitChain(Parser& p, int32_t a, int32_t b, int32_t level, Node* node, OP_CLASS opclass, int32_t last)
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
    Node* operands = newNodes(p, operators + 1, operators);
    if (operands == nullptr)
        return EXPR_ERROR_MEMORY;
    node->type = opclass == OP_SUM ? N_SUM : opclass == OP_PRODUCT ? N_PRODUCT : N_POWER;
    node->count = operators + 1;
    node->children = operands;
    uint8_t* ops = const_cast<uint8_t*>(chainOperators(node));
    uint32_t index = operators;
    for (int32_t j = last; j != kNone && j >= a; j = prevOpBefore(p, j))
        if (splitsChain(p, j, a, opclass))
            ops[--index] = p.tokens[j].type;
    return pushWork(p, W_OPERANDS, a, b, level, node, 0, 0, opclass) ? EXPR_OK : EXPR_ERROR_MEMORY;
}

int parseRange(Parser& p, int32_t a, int32_t b, int32_t level, Node* node);

// Parses operand `index` of a chain, which starts at a, after putting the next operand on the stack.
int parseOperand(Parser& p, const Work& work)
{
    Node* node = work.node;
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
    Node* node = work.node;
    const int32_t end = itemEnd(p, work.a, work.b);
    const bool reference = work.a < end && p.tokens[work.a].type == T_AMPERSAND;
    const uint32_t arguments = work.index + (reference ? 0 : 1);
    const uint32_t references = work.second + (reference ? 1 : 0);
    if (end != work.b && !pushWork(p, W_ITEMS, end + 1, work.b, work.level, node, arguments, references))
        return EXPR_ERROR_MEMORY;
    if (reference)
        return parseReference(p, work.a, end - 1, &callReferences(node)[work.second]);
    return parseRange(p, work.a, end - 1, work.level + 1, &node->children[work.index]);
}

int parseCall(Parser& p, int32_t a, int32_t b, int32_t level, Node* node)
{
    ExprObject* object = p.object;
    if (object->functions == nullptr)
        return EXPR_ERROR_NO_SUCH_FUNCTION;
    if (p.tokens[a].type != T_IDENTIFIER)
        return EXPR_ERROR_SYNTAX;
    const Token& name = p.tokens[a];
    const ListEntry* entry = listFind(object->functions, p.text + name.start, name.length);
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
        const BuiltinFunction& own = kBuiltinFunctions[builtin - 1];
        countsFit = countsFit && withinBounds(arguments, own.minArgs, own.maxArgs) &&
                    withinBounds(references, own.minRefs, own.maxRefs);
    }
    Node* children = newNodes(p, arguments, static_cast<size_t>(references) * sizeof(double*));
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

int parseRange(Parser& p, int32_t a, int32_t b, int32_t level, Node* node)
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
            Node* children = newNodes(p, 2);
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
                Node* operand = newNodes(p, 1);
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
                if (ListEntry* constant = findConstant(p, a)) {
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
    Node* head = newNodes(p, 1);
    Node* children = newNodes(p, runs);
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
uint32_t markPure(Node* node)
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
            if (node->type == N_PRODUCT && i > 0 && chainOperators(node)[i - 1] != T_STAR)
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
    object->arena.nextSize = 64 + static_cast<size_t>(tokens.count) * 2 * sizeof(Node);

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
        arenaFree(&object->arena);
        return code;
    }
    markPure(object->head);
    object->parsedWell = 1;
    return EXPR_OK;
}

// ---------------------------------------------------------------------------------------------------------
// Evaluation. Recursion follows nesting only (chains loop), so its depth is bounded by EXPR_MAX_NESTING.

namespace {

std::atomic<uint32_t> randomizeCounter{0};

// Counts `nodes` evaluated nodes and asks the break callback when the countdown runs out.
inline int tick(ExprObject* object, uint32_t nodes)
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

int evaluate(ExprObject* object, const Node* node, double* slot);

// A math-library call counts as this many nodes towards the break callback: some take a microsecond, three
// hundred times a node, and a loop of them must still end as soon as a loop of arithmetic does.
const uint32_t kMathCallNodes = 256;

// Math-library calls report domain and range errors through errno.
template <typename F> inline int checked(ExprObject* object, double* out, F call)
{
    const int code = tick(object, kMathCallNodes);
    if (code != EXPR_OK)
        return code;
    errno = 0;
    const double value = call();
    if (errno != 0)
        return EXPR_ERROR_BAD_VALUE;
    *out = value;
    return EXPR_OK;
}

// The seed reduced modulo 2^32 after truncation; NaN and infinities count as 0.
uint32_t seedBits(double seed)
{
    if (!isfinite(seed))
        return 0;
    const double reduced = fmod(trunc(seed), 4294967296.0); // exact, in (-2^32, 2^32)
    const double positive = reduced < 0 ? reduced + 4294967296.0 : reduced;
    return static_cast<uint32_t>(positive);
}

uint32_t nextRandom(double* seed)
{
    const uint32_t s = seedBits(*seed) * 214013u + 2531011u;
    *seed = static_cast<double>(static_cast<int32_t>(s));
    return (s >> 16) & 0x7FFF;
}

// One call of a built-in: its node, where its value goes, and its first two arguments when the built-in
// is eager (the lazy ones evaluate their arguments themselves, when and if they need them).
struct BuiltinCall {
    ExprObject* object;
    const Node* node;
    double* slot;
    double a;
    double b;

    uint32_t count() const { return node->count; }
    double** refs() const { return callReferences(node); }
    // Argument i evaluated afresh into `value`.
    int arg(uint32_t i, double* value) const;
    // A math-library call counted towards the break callback, its value stored in the slot.
    template <typename F> int math(F call) const;
    int store(double value) const
    {
        *slot = value;
        return EXPR_OK;
    }
};

int BuiltinCall::arg(uint32_t i, double* value) const
{
    *value = 0.0;
    return evaluate(object, &node->children[i], value);
}

template <typename F> int BuiltinCall::math(F call) const
{
    return checked(object, slot, call);
}

// The math-library functions of one and of two arguments, called as they are.
template <double (*F)(double)> int unaryMath(BuiltinCall& c)
{
    return c.math([&] { return F(c.a); });
}

template <double (*F)(double, double)> int binaryMath(BuiltinCall& c)
{
    return c.math([&] { return F(c.a, c.b); });
}

int callAbs(BuiltinCall& c)
{
    return c.store(c.a >= 0 ? c.a : -c.a);
}

int callIpart(BuiltinCall& c)
{
    double whole = 0.0;
    return c.math([&] { return (void)modf(c.a, &whole), whole; });
}

int callFpart(BuiltinCall& c)
{
    double whole = 0.0;
    return c.math([&] { return modf(c.a, &whole); });
}

// Folds the arguments left to right into `result`, each evaluated as it is reached.
template <typename Combine> int foldArguments(BuiltinCall& c, double* result, Combine combine)
{
    int code = c.arg(0, result);
    if (code != EXPR_OK)
        return code;
    for (uint32_t i = 1; i < c.count(); ++i) {
        double value = 0.0;
        if ((code = c.arg(i, &value)) != EXPR_OK)
            return code;
        *result = combine(*result, value);
    }
    return EXPR_OK;
}

int callMin(BuiltinCall& c)
{
    double result = 0.0;
    const int code =
        foldArguments(c, &result, [](double low, double value) { return value < low ? value : low; });
    return code != EXPR_OK ? code : c.store(result);
}

int callMax(BuiltinCall& c)
{
    double result = 0.0;
    const int code =
        foldArguments(c, &result, [](double high, double value) { return value > high ? value : high; });
    return code != EXPR_OK ? code : c.store(result);
}

int callAvg(BuiltinCall& c)
{
    double result = 0.0;
    const int code = foldArguments(c, &result, [](double sum, double value) { return sum + value; });
    return code != EXPR_OK ? code : c.store(result / c.count());
}

int callPow10(BuiltinCall& c)
{
    return c.math([&] { return pow(10.0, c.a); });
}

int callLogn(BuiltinCall& c)
{
    double lnA = 0.0;
    double lnB = 0.0;
    int code = EXPR_OK;
    if ((code = checked(c.object, &lnA, [&] { return log(c.a); })) != EXPR_OK ||
        (code = checked(c.object, &lnB, [&] { return log(c.b); })) != EXPR_OK)
        return code;
    if (lnB == 0.0)
        return EXPR_ERROR_BAD_VALUE;
    return c.store(lnA / lnB);
}

int callCeil(BuiltinCall& c)
{
    return c.store(ceil(c.a));
}

int callFloor(BuiltinCall& c)
{
    return c.store(floor(c.a));
}

int callRand(BuiltinCall& c)
{
    return c.store(nextRandom(c.refs()[0]) * 3.0517578125e-5);
}

int callRandom(BuiltinCall& c)
{
    return c.store(nextRandom(c.refs()[0]) / 32767.0 * (c.b - c.a) + c.a);
}

int callRandomize(BuiltinCall& c)
{
    // The low 32 bits of the product, as a signed number: no seed can overflow the 32-bit reduction.
    const uint32_t counter = randomizeCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t sum = static_cast<uint64_t>(counter) + 1024u + static_cast<uint64_t>(clock());
    const uint64_t product = sum * static_cast<uint64_t>(time(nullptr));
    *c.refs()[0] = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(product)));
    return EXPR_OK;
}

int callDeg(BuiltinCall& c)
{
    return c.store(c.a * 180.0 / 3.141592653589793);
}

int callRad(BuiltinCall& c)
{
    return c.store(c.a * 3.141592653589793 / 180.0);
}

int callRectToPolR(BuiltinCall& c)
{
    return c.math([&] { return sqrt(c.a * c.a + c.b * c.b); });
}

int callRectToPolA(BuiltinCall& c)
{
    double angle = 0.0;
    const int code = checked(c.object, &angle, [&] { return atan2(c.b, c.a); });
    if (code != EXPR_OK)
        return code;
    return c.store(angle < 0 ? angle + 2 * 3.141592653589793 : angle);
}

int callPolToRectX(BuiltinCall& c)
{
    return c.math([&] { return c.a * cos(c.b); });
}

int callPolToRectY(BuiltinCall& c)
{
    return c.math([&] { return c.a * sin(c.b); });
}

int callIf(BuiltinCall& c)
{
    double condition = 0.0;
    const int code = c.arg(0, &condition);
    if (code != EXPR_OK)
        return code;
    return c.arg(condition == 0 ? 2 : 1, c.slot);
}

int callSelect(BuiltinCall& c)
{
    double selector = 0.0;
    const int code = c.arg(0, &selector);
    if (code != EXPR_OK)
        return code;
    const uint32_t chosen = selector < 0 ? 1 : selector == 0 ? 2 : c.count() > 3 ? 3 : 2;
    return c.arg(chosen, c.slot);
}

int callEqual(BuiltinCall& c)
{
    return c.store(c.a == c.b ? 1.0 : 0.0);
}

int callAbove(BuiltinCall& c)
{
    return c.store(c.a > c.b ? 1.0 : 0.0);
}

int callBelow(BuiltinCall& c)
{
    return c.store(c.a < c.b ? 1.0 : 0.0);
}

// Every argument, evaluated in order into v (at most five).
int allArguments(BuiltinCall& c, double* v)
{
    for (uint32_t i = 0; i < c.count(); ++i) {
        const int code = c.arg(i, &v[i]);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

int callClip(BuiltinCall& c)
{
    double v[5] = {};
    const int code = allArguments(c, v);
    if (code != EXPR_OK)
        return code;
    return c.store(v[1] > v[0] ? v[1] : v[2] < v[0] ? v[2] : v[0]);
}

int callClamp(BuiltinCall& c)
{
    double v[5] = {};
    int code = allArguments(c, v);
    if (code != EXPR_OK)
        return code;
    double r = 0.0;
    if ((code = checked(c.object, &r, [&] { return fmod(v[0] - v[1], v[2] - v[1]); })) != EXPR_OK)
        return code;
    return c.store(r < 0 ? r + v[2] : r + v[1]);
}

int callPntChange(BuiltinCall& c)
{
    double v[5] = {};
    const int code = allArguments(c, v);
    if (code != EXPR_OK)
        return code;
    return c.store(v[1] - v[0] == 0 ? v[0] : (v[4] - v[0]) / (v[1] - v[0]) * (v[3] - v[2]) + v[2]);
}

int callPoly(BuiltinCall& c)
{
    double x = 0.0;
    int code = c.arg(0, &x);
    if (code != EXPR_OK)
        return code;
    const uint32_t count = c.count();
    double sum = 0.0;
    for (uint32_t i = 1; i < count; ++i) {
        double k = 0.0;
        double term = 0.0;
        if ((code = c.arg(i, &k)) != EXPR_OK || (code = checked(c.object, &term, [&] {
                                                     return k * pow(x, static_cast<double>(count - 1 - i));
                                                 })) != EXPR_OK)
            return code;
        sum += term;
    }
    return c.store(sum);
}

int callAnd(BuiltinCall& c)
{
    return c.store(c.a == 0 ? 0.0 : c.b != 0 ? 1.0 : 0.0);
}

int callOr(BuiltinCall& c)
{
    return c.store(c.a != 0 || c.b != 0 ? 1.0 : 0.0);
}

int callNot(BuiltinCall& c)
{
    return c.store(c.a == 0 ? 1.0 : 0.0);
}

// for(init, condition, step, body...): the body's last value is the call's.
int callFor(BuiltinCall& c)
{
    double scratch = 0.0;
    int code = c.arg(0, &scratch);
    if (code != EXPR_OK)
        return code;
    double condition = 0.0;
    if ((code = c.arg(1, &condition)) != EXPR_OK)
        return code;
    while (condition != 0) {
        for (uint32_t i = 3; i < c.count(); ++i)
            if ((code = evaluate(c.object, &c.node->children[i], c.slot)) != EXPR_OK)
                return code;
        if ((code = c.arg(2, &scratch)) != EXPR_OK || (code = c.arg(1, &condition)) != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

int callMany(BuiltinCall& c)
{
    for (uint32_t i = 0; i < c.count(); ++i) {
        const int code = c.arg(i, c.slot);
        if (code != EXPR_OK)
            return code;
    }
    return EXPR_OK;
}

// Never reached from a parse that succeeded: a call of an unknown type fails its parse.
int callUnknown(BuiltinCall&)
{
    return EXPR_ERROR_NO_SUCH_FUNCTION;
}

const BuiltinFunction kUnknownBuiltin = {"", -1, -1, -1, -1, kEager, callUnknown};

const BuiltinFunction kBuiltinFunctions[EXPR_BUILTIN_FUNCTION_COUNT] = {
    {"abs", 1, 1, 0, 0, kEager, callAbs},
    {"mod", 2, 2, 0, 0, kEager, binaryMath<fmod>},
    {"ipart", 1, 1, 0, 0, kEager, callIpart},
    {"fpart", 1, 1, 0, 0, kEager, callFpart},
    {"min", 1, -1, 0, 0, kLazy, callMin},
    {"max", 1, -1, 0, 0, kLazy, callMax},
    {"pow", 2, 2, 0, 0, kEager, binaryMath<pow>},
    {"sqrt", 1, 1, 0, 0, kEager, unaryMath<sqrt>},
    {"sin", 1, 1, 0, 0, kEager, unaryMath<sin>},
    {"sinh", 1, 1, 0, 0, kEager, unaryMath<sinh>},
    {"asin", 1, 1, 0, 0, kEager, unaryMath<asin>},
    {"cos", 1, 1, 0, 0, kEager, unaryMath<cos>},
    {"cosh", 1, 1, 0, 0, kEager, unaryMath<cosh>},
    {"acos", 1, 1, 0, 0, kEager, unaryMath<acos>},
    {"tan", 1, 1, 0, 0, kEager, unaryMath<tan>},
    {"tanh", 1, 1, 0, 0, kEager, unaryMath<tanh>},
    {"atan", 1, 1, 0, 0, kEager, unaryMath<atan>},
    {"atan2", 2, 2, 0, 0, kEager, binaryMath<atan2>},
    {"log", 1, 1, 0, 0, kEager, unaryMath<log10>},
    {"pow10", 1, 1, 0, 0, kEager, callPow10},
    {"ln", 1, 1, 0, 0, kEager, unaryMath<log>},
    {"exp", 1, 1, 0, 0, kEager, unaryMath<exp>},
    {"logn", 2, 2, 0, 0, kEager, callLogn},
    {"ceil", 1, 1, 0, 0, kEager, callCeil},
    {"floor", 1, 1, 0, 0, kEager, callFloor},
    {"rand", 0, 0, 1, 1, kLazy, callRand},
    {"random", 2, 2, 1, 1, kEager, callRandom},
    {"randomize", 0, 0, 1, 1, kLazy, callRandomize},
    {"deg", 1, 1, 0, 0, kEager, callDeg},
    {"rad", 1, 1, 0, 0, kEager, callRad},
    {"recttopolr", 2, 2, 0, 0, kEager, callRectToPolR},
    {"recttopola", 2, 2, 0, 0, kEager, callRectToPolA},
    {"poltorectx", 2, 2, 0, 0, kEager, callPolToRectX},
    {"poltorecty", 2, 2, 0, 0, kEager, callPolToRectY},
    {"if", 3, 3, 0, 0, kLazy, callIf},
    {"select", 3, 4, 0, 0, kLazy, callSelect},
    {"equal", 2, 2, 0, 0, kEager, callEqual},
    {"above", 2, 2, 0, 0, kEager, callAbove},
    {"below", 2, 2, 0, 0, kEager, callBelow},
    {"avg", 1, -1, 0, 0, kLazy, callAvg},
    {"clip", 3, 3, 0, 0, kLazy, callClip},
    {"clamp", 3, 3, 0, 0, kLazy, callClamp},
    {"pntchange", 5, 5, 0, 0, kLazy, callPntChange},
    {"poly", 2, -1, 0, 0, kLazy, callPoly},
    {"and", 2, 2, 0, 0, kEager, callAnd},
    {"or", 2, 2, 0, 0, kEager, callOr},
    {"not", 1, 1, 0, 0, kEager, callNot},
    {"for", 4, -1, 0, 0, kLazy, callFor},
    {"many", 1, -1, 0, 0, kLazy, callMany},
};

// An eager built-in gets its first two arguments evaluated before its body runs.
int evaluateFunction(ExprObject* object, const Node* node, double* slot)
{
    const bool known = node->builtin >= 1 && node->builtin <= EXPR_BUILTIN_FUNCTION_COUNT;
    const BuiltinFunction& function = known ? kBuiltinFunctions[node->builtin - 1] : kUnknownBuiltin;
    BuiltinCall call{object, node, slot, 0.0, 0.0};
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
inline bool leafValue(const Node* node, double* value)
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

inline int operand(ExprObject* object, const Node* node, double* value)
{
    *value = 0.0;
    if (leafValue(node, value))
        return tick(object, 1);
    return evaluate(object, node, value);
}

double pureValue(const Node* node);

// Leaves are read in place: most operands of a chain are numbers and variables.
inline double pureOperand(const Node* node)
{
    if (node->type == N_VALUE)
        return node->number;
    if (node->type == N_VARIABLE)
        return *node->address;
    return pureValue(node);
}

// A subtree marked pure: the same operations in the same order as the general walk, without its checks.
double pureValue(const Node* node)
{
    switch (node->type) {
    case N_VALUE:
        return node->number;
    case N_VARIABLE:
        return *node->address;
    case N_NEGATE:
        return -pureOperand(&node->children[0]);
    case N_SUM: {
        double result = pureOperand(&node->children[0]);
        const uint8_t* ops = chainOperators(node);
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

int evaluate(ExprObject* object, const Node* node, double* slot)
{
    if (node->type != N_FUNCTION && node->pureTicks != 0) {
        const int code = tick(object, node->pureTicks);
        if (code != EXPR_OK)
            return code;
        *slot = pureValue(node);
        return EXPR_OK;
    }
    const uint32_t operators =
        node->type == N_SUM || node->type == N_PRODUCT || node->type == N_POWER ? node->count - 1 : 1;
    int code = tick(object, operators);
    if (code != EXPR_OK)
        return code;
    switch (node->type) {
    case N_VALUE:
        *slot = node->number;
        return EXPR_OK;
    case N_VARIABLE:
        *slot = *node->address;
        return EXPR_OK;
    case N_SEQUENCE:
        for (uint32_t i = 0; i < node->count; ++i)
            if ((code = evaluate(object, &node->children[i], slot)) != EXPR_OK)
                return code;
        return EXPR_OK;
    case N_SUM:
    case N_PRODUCT:
    case N_POWER: {
        double result = 0.0;
        if ((code = operand(object, &node->children[0], &result)) != EXPR_OK)
            return code;
        for (uint32_t i = 1; i < node->count; ++i) {
            double right = 0.0;
            if ((code = operand(object, &node->children[i], &right)) != EXPR_OK)
                return code;
            const uint8_t op = chainOperators(node)[i - 1];
            if (node->type == N_SUM) {
                result = op == T_PLUS ? result + right : result - right;
            } else if (node->type == N_PRODUCT) {
                if (op == T_STAR) {
                    result *= right;
                } else {
                    if (right == 0)
                        return EXPR_ERROR_DIVISION_BY_ZERO;
                    result /= right;
                }
            } else {
                const double base = result;
                if ((code = checked(object, &result, [&] { return pow(base, right); })) != EXPR_OK)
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

int exprObjectEvaluate(ExprObject* object, double* result)
{
    if (object == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (object->parseFailed || !object->parsedWell || object->head == nullptr)
        return EXPR_ERROR_NOT_PARSED;
    double* slot = result != nullptr ? result : &object->scratch;
    return evaluate(object, object->head, slot);
}
