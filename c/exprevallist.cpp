// The function, variable and constant lists of the expression evaluator, with their name index.
#include "c/exprevalimpl.h"

#include "c/error.h"
#include "c/mem.h"

#include <string.h>

#include <chrono>
#include <random>

// Keeps each name in its own heap entry, linked newest first for walking and indexed by an
// open-addressing table for lookup. The public calls check the name and go through addNamed or
// findNamed, while the parser uses ExprListFind and ExprListInsert directly. Growing replaces only
// the table of pointers, so an entry stays where it is and value addresses held by callers or
// parse trees last until the list is freed. No call removes a single entry, so probing can stop at
// the first free slot.
ENGINE_SOURCE("c/exprevallist");

namespace {

// Names are hashed with SipHash-1-3 under a key drawn once per process, so that no text can be made of
// names that all land in one bucket of an index.
struct HashKey {
    uint64_t k0;
    uint64_t k1;
};

const HashKey& hashKey()
{
    // Initialised once, even if threads race to the first call. Entries store their hashes, so a
    // key that changed later would make existing names unfindable.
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
    // `bits` must be 1 to 63, as shifting a 64-bit value by 64 is undefined.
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

// Absorbs eight bytes per round, then a last block of leftover bytes and length, then three
// closing rounds. A 10-byte name gives one full block, then a last block with bytes 8 and 9 in its
// low 16 bits and 10 in its top byte.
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
        // Assembling the block byte by byte needs no alignment and gives the same value on any
        // byte order.
        for (int b = 7; b >= 0; --b)
            block = block << 8 | bytes[i + b];
        v3 ^= block;
        sipRound(v0, v1, v2, v3);
        v0 ^= block;
    }
    // At most seven bytes are left over, filling bits 0 to 55, so they cannot overlap the length,
    // of which only the low eight bits survive the shift.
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

void indexPut(ExprListEntry** slots, uint32_t slotCount, ExprListEntry* entry)
{
    // Needs a power-of-two count and at least one free slot, or the probe would not end. With 64
    // slots, hash 127 starts at slot 63 and wraps to 0 if that is taken.
    const uint32_t mask = slotCount - 1;
    uint32_t i = entry->hash & mask;
    while (slots[i] != nullptr)
        i = (i + 1) & mask;
    slots[i] = entry;
}

} // namespace

ExprListEntry* ExprListFind(const ExprList* list, const char* name, uint32_t length)
{
    // No table exists before the first insertion, and a mask made from zero slots would be
    // meaningless.
    if (list->slots == nullptr)
        return nullptr;
    const uint32_t hash = hashName(name, length);
    const uint32_t mask = list->slotCount - 1;
    // Ends at a match or a free slot; insertion keeps at least half the table free, so one is
    // always reached.
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
        ExprListEntry* entry = list->slots[i];
        if (entry == nullptr)
            return nullptr;
        if (entry->hash == hash && entry->nameLength == length && memcmp(entry->name(), name, length) == 0)
            return entry;
    }
}

// A new entry at the front of the chain, zero-filled but for its name; NULL when memory is short.
ExprListEntry* ExprListInsert(ExprList* list, const char* name, uint32_t length)
{
    // Duplicates are not detected here, so callers look the name up first. The table starts at 64
    // slots and doubles when half full: the 33rd insertion finds 32 entries and grows it to 128.
    if (list->count >= list->slotCount / 2) {
        const uint64_t grown = list->slotCount == 0 ? 64 : static_cast<uint64_t>(list->slotCount) * 2;
        // Caps the table at 2^30 slots, so the count and its mask fit 32 bits.
        if (grown > UINT32_MAX / 2)
            return nullptr;
        ExprListEntry** slots = static_cast<ExprListEntry**>(MemAllocZero(grown * sizeof(ExprListEntry*)));
        if (slots == nullptr)
            return nullptr;
        // The new table is filled from the chain with stored hashes before the old one is freed,
        // so a failed allocation leaves the list usable.
        for (ExprListEntry* entry = list->head; entry != nullptr; entry = entry->next)
            indexPut(slots, static_cast<uint32_t>(grown), entry);
        MemFree(list->slots);
        list->slots = slots;
        list->slotCount = static_cast<uint32_t>(grown);
    }
    // The extra zero byte terminates the name, which need not be terminated in the caller's text.
    // Zero-filling also gives variables made by the parser their starting value of 0.
    ExprListEntry* entry = static_cast<ExprListEntry*>(MemAllocZero(sizeof(ExprListEntry) + length + 1));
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

namespace {

int listFree(ExprList* list)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    for (ExprListEntry* entry = list->head; entry != nullptr;) {
        ExprListEntry* next = entry->next;
        MemFree(entry);
        entry = next;
    }
    MemFree(list->slots);
    MemFree(list);
    return EXPR_OK;
}

} // namespace

int exprValueListCreate(ExprList** list)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    *list = MemAllocRecord<ExprList>();
    return *list == nullptr ? EXPR_ERROR_MEMORY : EXPR_OK;
}

// Returns a truth value, not an EXPR_ code.
int exprIdentifierIsValid(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    for (const char* c = name; *c != '\0'; ++c)
        if (!ExprIsNameCharacter(static_cast<unsigned char>(*c)))
            return 0;
    return 1;
}

static int addNamed(ExprList* list, const char* name, ExprListEntry** added)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    if (!exprIdentifierIsValid(name))
        return EXPR_ERROR_BAD_IDENTIFIER;
    const size_t length = strlen(name);
    // Keeps the casts to 32 bits below from truncating the length.
    if (length > UINT32_MAX / 2)
        return EXPR_ERROR_BAD_IDENTIFIER;
    // An existing entry keeps its old value or bounds.
    if (ExprListFind(list, name, static_cast<uint32_t>(length)) != nullptr)
        return EXPR_ERROR_ALREADY_EXISTS;
    *added = ExprListInsert(list, name, static_cast<uint32_t>(length));
    return *added == nullptr ? EXPR_ERROR_MEMORY : EXPR_OK;
}

static int findNamed(ExprList* list, const char* name, ExprListEntry** found)
{
    if (list == nullptr)
        return EXPR_ERROR_NULL_POINTER;
    // A missing or empty name counts as not found here, whereas addNamed calls it a bad
    // identifier.
    if (name == nullptr || name[0] == '\0' || list->head == nullptr)
        return EXPR_ERROR_NOT_FOUND;
    const size_t length = strlen(name);
    if (length > UINT32_MAX / 2)
        return EXPR_ERROR_NOT_FOUND;
    *found = ExprListFind(list, name, static_cast<uint32_t>(length));
    return *found == nullptr ? EXPR_ERROR_NOT_FOUND : EXPR_OK;
}

int exprFunctionListAdd(ExprList* list, const char* name, int32_t type, int32_t minArgs, int32_t maxArgs,
                        int32_t minRefs, int32_t maxRefs)
{
    ExprListEntry* entry = nullptr;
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
    ExprListEntry* entry = nullptr;
    const int code = findNamed(list, name, &entry);
    if (code != EXPR_OK)
        return code;
    // Entries hold no external pointer, so a caller asking for one gets NULL. On failure no output
    // is written.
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

int exprValueListAdd(ExprList* list, const char* name, double value)
{
    ExprListEntry* entry = nullptr;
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
    ExprListEntry* entry = nullptr;
    const int code = findNamed(list, name, &entry);
    if (code != EXPR_OK)
        return code;
    *address = &entry->value;
    return EXPR_OK;
}

// The cookie is the entry last returned: NULL starts at the newest, and a NULL result ends the
// walk. Entries added meanwhile go to the head, so a walk under way does not meet them.
void* exprValueListNext(ExprList* list, const char** name, double* value, double** address, void* cookie)
{
    if (list == nullptr)
        return nullptr;
    ExprListEntry* entry = cookie == nullptr ? list->head : static_cast<ExprListEntry*>(cookie)->next;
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

// Parse trees point straight at values in these entries, so a tree built on this list must not be
// evaluated afterwards.
int exprValueListFree(ExprList* list)
{
    return listFree(list);
}
