#include "c/elementstring.h"

#include "c/byteorder.h"
#include "c/byteview.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/log.h"
#include "c/mapperimpl.h"
#include "c/mem.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/twgrammar.h"
#include "c/valuebytes.h"

#include <string.h>

#include <new>
#include <utility>

ENGINE_SOURCE("c/elementstring");

const ElementKindDescriptor ElementKindString = {
    ELEMENT_STRING,
    StructureElementStringInit,
    StructureElementStringDestroy,
    StructureElementStringCopy,
    StructureElementStringCompare,
    StructureElementStringConvert,
    StructureElementDefaultIsEditable,
    StructureElementStringMap,
};

static const char* const kFallbackEncoding = "ISO_8859-1:1987";

// ---- Helpers ----

// The element's string block for a setter: RC_INVALID_PARAMETER without element, RC_INVALID_CONTEXT for an
// element of another kind.
static RC stringDataOf(StructureElement* element, StringKindData** data)
{
    RC_TRY(StructureElementKindBlockToChange(element, ELEMENT_STRING, &ElementKindData::string, data));
    return RC_SUCCESS;
}

// A setter's change, stored into the string block unless an observer changed the element's kind meanwhile.
template <typename Store> static RC changeString(StructureElement* element, uint32_t change, Store store)
{
    ElementKindData* data = StructureElementQueryKindData(element);
    RC_TRY(StructureElementChangeKindData(element, change, [&] { store(data->string); }));
    return RC_SUCCESS;
}

// The nearest string element from the element up whose block holds the property; NULL when none.
template <typename Own> static const StringKindData* findString(StructureElement* element, Own own)
{
    StructureElement* found = StructureElementKindFind(
        element, ELEMENT_STRING, [&](const ElementKindData& data) { return own(data.string); });
    return found != nullptr ? &StructureElementQueryKindData(found)->string : nullptr;
}

// The factory that resolves encoding names for the element (borrowed): its own, else its grammar's, else
// the default one.
static RC resolvingFactory(StructureElement* element, StringFactory** factory)
{
    *factory = nullptr;
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_STRING);
    if (data != nullptr && data->string.factory != nullptr) {
        *factory = data->string.factory;
        return RC_SUCCESS;
    }
    Grammar* grammar = nullptr;
    if (element != nullptr)
        RC_TRY(StructureElementQueryGrammar(element, &grammar));
    if (grammar != nullptr)
        RC_TRY(GrammarQueryStringFactory(grammar, factory));
    if (*factory == nullptr)
        RC_TRY(StringFactoryQueryDefault(factory));
    return RC_SUCCESS;
}

static void releaseFactory(StringFactory* factory)
{
    if (factory != nullptr && StringFactoryDestroy(factory) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "string factory", "StringFactoryDestroy");
}

static RC newDelimiter(GrowArray<uint8_t>** delimiter)
{
    void* memory = MemAllocZero(sizeof(GrowArray<uint8_t>));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *delimiter = new (memory) GrowArray<uint8_t>();
    return RC_SUCCESS;
}

static void freeDelimiter(GrowArray<uint8_t>* delimiter)
{
    if (delimiter == nullptr)
        return;
    delimiter->~GrowArray<uint8_t>();
    MemFree(delimiter);
}

// Makes the block's delimiter hold these bytes, growing it first so that a failure leaves it as it was.
static RC storeDelimiter(StringKindData* data, const uint8_t* bytes, uint32_t count)
{
    if (data->delimiter == nullptr) {
        if (count == 0)
            return RC_SUCCESS;
        RC_TRY(newDelimiter(&data->delimiter));
    }
    if (data->delimiter->reserve(count) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (count > 0)
        memcpy(data->delimiter->data, bytes, count);
    data->delimiter->count = count;
    return RC_SUCCESS;
}

// ---- Kind operations ----

RC StructureElementStringInit(ElementKindData* data, StructureElement* element, bool defaults)
{
    RC_REQUIRE(data != nullptr);
    // Lays out only what holds nothing, so that an element given its defaults later keeps what it has.
    if (!data->string.typeIsSet)
        data->string.type = STRING_LENGTH_FIXED;
    if (!defaults)
        return RC_SUCCESS;
    RC_TRY(StructureElementStringSetType(element, STRING_LENGTH_FIXED));
    return RC_SUCCESS;
}

RC StructureElementStringDestroy(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    StringKindData& string = data->string;
    RC_TRY(LengthDataRelease(&string.length));
    // Counted as a grammar change: what a mapping keeps of this element (keyed by its address and the
    // count) cannot be taken for an element made later at the same address.
    StructureElementCountGrammarChange();
    // The encoding was interned by the factory: it goes with it.
    string.encoding = nullptr;
    string.encodingIsSet = false;
    RC_TRY_RELEASE(StringFactoryDestroy, string.factory);
    freeDelimiter(string.delimiter);
    string.delimiter = nullptr;
    string.delimiterIsSet = false;
    return RC_SUCCESS;
}

RC StructureElementStringCopy(ElementKindData* target, const ElementKindData* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    const StringKindData& from = source->string;
    StringKindData& to = target->string;
    // What can fail comes first; the factory reference keeps the copied encoding handle alive.
    const GrowArray<uint8_t>* bytes = from.delimiter;
    RC_TRY(
        storeDelimiter(&to, bytes != nullptr ? bytes->data : nullptr, bytes != nullptr ? bytes->count : 0));
    RC_TRY(LengthDataCopy(&to.length, &from.length, nullptr));
    StringFactory* factory = nullptr;
    if (from.factory != nullptr)
        RC_TRY(StringFactoryRetain(&factory, from.factory));
    releaseFactory(to.factory);
    to.factory = factory;
    to.type = from.type;
    to.typeIsSet = from.typeIsSet;
    to.bytesPerChar = from.bytesPerChar;
    to.bytesPerCharIsSet = from.bytesPerCharIsSet;
    to.encoding = from.encoding;
    to.encodingIsSet = from.encodingIsSet;
    to.delimiterIsSet = from.delimiterIsSet;
    return RC_SUCCESS;
}

static int sign(int64_t difference)
{
    return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

int StructureElementStringCompare(const ElementKindData* a, const ElementKindData* b,
                                  StructureElement* elementB)
{
    const StringKindData& first = a->string;
    const StringKindData& second = b->string;
    if (first.typeIsSet && first.type != STRING_LENGTH_NOT_SET) {
        STRING_LENGTH_TYPE other = second.typeIsSet ? second.type : STRING_LENGTH_NOT_SET;
        // The second element's effective type, when the element given is the one holding b.
        if (StructureElementKindDataOf(elementB, ELEMENT_STRING) == b)
            StructureElementStringQueryType(elementB, &other);
        if (const int c = sign(static_cast<int64_t>(first.type) - static_cast<int64_t>(other)))
            return c;
    }
    if (first.length.isSet)
        if (const int c = LengthDataCompare(&first.length, &second.length))
            return c;
    if (first.encodingIsSet && first.encoding != nullptr) {
        const StringEncoding other = second.encodingIsSet ? second.encoding : nullptr;
        if (other == nullptr)
            return 1;
        // Handles of different factories differ for the same name.
        if (const int c = strcmp(first.encoding, other))
            return c < 0 ? -1 : 1;
    }
    if (first.delimiterIsSet && first.type == STRING_LENGTH_DELIMITER_TERMINATED) {
        const uint32_t countA = first.delimiter != nullptr ? first.delimiter->count : 0;
        const uint32_t countB = second.delimiter != nullptr ? second.delimiter->count : 0;
        const uint32_t shorter = countA < countB ? countA : countB;
        if (shorter > 0)
            if (const int c = memcmp(first.delimiter->data, second.delimiter->data, shorter))
                return c < 0 ? -1 : 1;
    }
    return 0;
}

RC StructureElementStringConvert(ElementKindData* data)
{
    RC_REQUIRE(data != nullptr);
    if (data->kind == ELEMENT_STRING)
        return RC_SUCCESS;
    RC_TRY(StructureElementDestroyKindData(data));
    data->kind = ELEMENT_STRING;
    data->string.type = STRING_LENGTH_FIXED;
    return RC_SUCCESS;
}

// ---- Getters and setters ----

RC StructureElementStringQueryType(StructureElement* element, STRING_LENGTH_TYPE* type)
{
    RC_REQUIRE(type != nullptr);
    const StringKindData* own = findString(
        element, [](const StringKindData& s) { return s.typeIsSet && s.type != STRING_LENGTH_NOT_SET; });
    *type = own != nullptr ? own->type : STRING_LENGTH_NOT_SET;
    return RC_SUCCESS;
}

RC StructureElementStringSetType(StructureElement* element, STRING_LENGTH_TYPE type)
{
    StringKindData* data = nullptr;
    RC_TRY(stringDataOf(element, &data));
    RC_REQUIRE(type <= STRING_LENGTH_DELIMITER_TERMINATED);
    RC_TRY(changeString(element, ELEMENT_CHANGE_STRING_TYPE, [type](StringKindData& string) {
        string.type = type;
        string.typeIsSet = true;
    }));
    // A fixed-length string cannot take its size from the data.
    RC_TRY(stringDataOf(element, &data));
    if (type == STRING_LENGTH_FIXED && data->length.isSet && data->length.value == STRING_LENGTH_ACTUAL)
        RC_TRY(StructureElementSetLength(element, STRING_LENGTH_REMAINING, nullptr, LENGTH_BYTE));
    return RC_SUCCESS;
}

RC StructureElementStringQueryEncoding(StructureElement* element, StringEncoding* encoding)
{
    RC_REQUIRE(encoding != nullptr);
    const StringKindData* own =
        findString(element, [](const StringKindData& s) { return s.encodingIsSet && s.encoding != nullptr; });
    if (own != nullptr) {
        *encoding = own->encoding;
        return RC_SUCCESS;
    }
    Structure* structure = nullptr;
    if (StructureElementIsOfKind(element, ELEMENT_STRING))
        RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));
    if (structure != nullptr) {
        RC_TRY(StructureQueryDefaultEncoding(structure, encoding));
        return RC_SUCCESS;
    }
    StringFactory* factory = nullptr;
    RC_TRY(resolvingFactory(StructureElementIsOfKind(element, ELEMENT_STRING) ? element : nullptr, &factory));
    RC_TRY(StringFactoryQueryEncodingName(factory, encoding, kFallbackEncoding));
    return RC_SUCCESS;
}

RC StructureElementStringQueryEncodingIsInherited(StructureElement* element, bool* inherited)
{
    RC_REQUIRE(element != nullptr && inherited != nullptr);
    *inherited = false;
    const ElementKindData* data = StructureElementKindDataOf(element, ELEMENT_STRING);
    if (data == nullptr || data->string.encodingIsSet)
        return RC_SUCCESS;
    StructureElement* parent = StructureElementKindParent(element, ELEMENT_STRING);
    const StringKindData* supplier =
        findString(parent, [](const StringKindData& s) { return s.encodingIsSet && s.encoding != nullptr; });
    Structure* structure = nullptr;
    RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));
    *inherited = supplier != nullptr || structure != nullptr;
    return RC_SUCCESS;
}

RC StructureElementStringSetEncoding(StructureElement* element, const char* name)
{
    StringKindData* data = nullptr;
    RC_TRY(stringDataOf(element, &data));
    StringEncoding encoding = nullptr;
    StringFactory* kept = nullptr;
    if (name != nullptr) {
        StringFactory* factory = nullptr;
        RC_TRY(resolvingFactory(element, &factory));
        RC_TRY(StringFactoryQueryEncodingName(factory, &encoding, name));
        // The handle lives as long as the factory that interned it: the element keeps that factory.
        if (data->factory == nullptr)
            RC_TRY(StringFactoryRetain(&kept, factory));
    }
    const RC rc = changeString(element, ELEMENT_CHANGE_ENCODING, [&](StringKindData& string) {
        if (kept != nullptr && string.factory == nullptr) {
            string.factory = kept;
            kept = nullptr;
        }
        // No name: the element inherits its encoding again.
        string.encoding = encoding;
        string.encodingIsSet = encoding != nullptr;
    });
    releaseFactory(kept);
    RC_TRY(rc);
    return RC_SUCCESS;
}

RC StructureElementStringQueryDelimiter(StructureElement* element, const uint8_t** bytes, uint32_t* count)
{
    RC_REQUIRE(bytes != nullptr && count != nullptr);
    const StringKindData* own = findString(
        element, [](const StringKindData& s) { return s.delimiter != nullptr && s.delimiter->count > 0; });
    *bytes = own != nullptr ? own->delimiter->data : nullptr;
    *count = own != nullptr ? own->delimiter->count : 0;
    return RC_SUCCESS;
}

RC StructureElementStringSetDelimiter(StructureElement* element, const uint8_t* bytes, uint32_t count)
{
    StringKindData* data = nullptr;
    RC_TRY(stringDataOf(element, &data));
    RC_REQUIRE(bytes != nullptr || count == 0);
    // Copied before the announcement: a copy that cannot be made announces nothing.
    GrowArray<uint8_t>* copy = nullptr;
    RC_TRY(newDelimiter(&copy));
    if (copy->insertAt(0, bytes, count) != RC_SUCCESS) {
        freeDelimiter(copy);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    const RC rc = changeString(element, ELEMENT_CHANGE_DELIMITER, [&](StringKindData& string) {
        std::swap(string.delimiter, copy);
        string.delimiterIsSet = true;
    });
    freeDelimiter(copy);
    RC_TRY(rc);
    return RC_SUCCESS;
}

RC StructureElementStringQueryLength(StructureElement* element, int64_t* value, TarnString** text,
                                     LENGTH_UNIT* unit)
{
    const StringKindData* own = findString(element, [](const StringKindData& s) { return s.length.isSet; });
    const LENGTH_DATA& length = own != nullptr ? own->length : kLengthDataEmpty;
    if (value != nullptr)
        *value = length.value;
    if (text != nullptr)
        *text = length.expressionText;
    if (unit != nullptr)
        *unit = length.unit;
    return RC_SUCCESS;
}

RC StructureElementStringSetLength(StructureElement* element, int64_t value, const TarnString* text)
{
    StringKindData* data = nullptr;
    RC_TRY(stringDataOf(element, &data));
    RC_TRY(StructureElementSetLength(element, value, text, LENGTH_BYTE));
    return RC_SUCCESS;
}

RC StructureElementStringSetStringFactory(StructureElement* element, StringFactory* factory)
{
    StringKindData* data = nullptr;
    RC_TRY(stringDataOf(element, &data));
    if (data->factory == factory)
        return RC_SUCCESS;
    StringFactory* kept = nullptr;
    if (factory != nullptr)
        RC_TRY(StringFactoryRetain(&kept, factory));
    // The own encoding moves to the new factory (the default one for none) before the old factory goes.
    StringEncoding encoding = data->encoding;
    if (encoding != nullptr) {
        const RC rc = StringFactoryQueryEncodingName(factory, &encoding, data->encoding);
        if (rc != RC_SUCCESS) {
            releaseFactory(kept);
            return RC_FAIL(rc);
        }
    }
    releaseFactory(data->factory);
    data->factory = kept;
    data->encoding = encoding;
    return RC_SUCCESS;
}

RC StructureElementStringQueryBytesPerChar(StructureElement* element, uint64_t* bytesPerChar)
{
    RC_REQUIRE(bytesPerChar != nullptr);
    const StringKindData* own =
        findString(element, [](const StringKindData& s) { return s.bytesPerCharIsSet; });
    *bytesPerChar = own != nullptr ? own->bytesPerChar : 1;
    return RC_SUCCESS;
}

// ---- Mapping ----

// Terminator searches read this many candidate bytes of the data at a time.
static const uint64_t kSearchWindow = 65536;

// Where a string lies: its text and the bytes the element covers.
struct StringExtent {
    uint64_t textStart; // bytes
    uint64_t textBytes;
    uint64_t elementBytes;
    bool bitwise; // the text starts inside a byte: read as a bit range
};

// The smallest character of the encoding in bytes; 1 when the factory cannot tell.
static uint64_t minimumCharSize(StringFactory* factory, StringEncoding encoding)
{
    int32_t size = 0;
    if (StringFactoryQueryMinCharSize(factory, encoding, &size) != RC_SUCCESS || size < 1)
        return 1;
    return static_cast<uint64_t>(size);
}

// What mapping a string needs of its element through the inheritance chains: resolving the encoding and
// opening it costs more than reading most fields, so a thread keeps it per element while the grammar counts
// no change (a changed encoding, type or default of a structure is counted) for the factory it maps with.
struct ResolvedString {
    StructureElement* element;
    uint64_t changes;
    StringFactory* factory;
    STRING_LENGTH_TYPE type;
    StringEncoding encoding;
    uint64_t minCharSize;
    bool isDefault; // the default code page: every byte is a character
};

static RC resolveString(StructureElement* element, StringFactory* factory, ResolvedString* out)
{
    // Elements lie a few hundred bytes apart: their addresses are mixed so that the strings of one record
    // structure do not crowd into a few slots.
    static constexpr size_t kSlots = 256;
    thread_local ResolvedString slots[kSlots] = {};
    const uint64_t changes = StructureElementQueryGrammarChangeCount();
    const uint64_t mixed = (reinterpret_cast<uintptr_t>(element) >> 4) * 0x9E3779B97F4A7C15ull;
    ResolvedString& slot = slots[mixed >> 56];
    if (slot.element == element && slot.changes == changes && slot.factory == factory) {
        *out = slot;
        return RC_SUCCESS;
    }
    ResolvedString resolved{};
    resolved.element = element;
    resolved.changes = changes;
    resolved.factory = factory;
    RC_TRY(StructureElementStringQueryType(element, &resolved.type));
    RC_TRY(StructureElementStringQueryEncoding(element, &resolved.encoding));
    resolved.minCharSize = minimumCharSize(factory, resolved.encoding);
    resolved.isDefault = resolved.encoding != nullptr && strcmp(resolved.encoding, StringEncodingDefault) == 0;
    // Kept only when nothing changed while it was resolved: a change counted meanwhile may be half seen.
    if (StructureElementQueryGrammarChangeCount() == changes)
        slot = resolved;
    *out = resolved;
    return RC_SUCCESS;
}

// The first candidate at a multiple of `step` from `start` where the terminator lies wholly within
// `available` bytes, reading the data in windows so that the search needs no more memory for a long text.
static RC findTerminator(ByteView* view, uint64_t start, uint64_t available, const uint8_t* terminator,
                         uint64_t terminatorLength, uint64_t step, bool* found, uint64_t* at)
{
    *found = false;
    if (terminatorLength == 0 || terminatorLength > available)
        return RC_SUCCESS;
    const uint64_t last = available - terminatorLength;
    uint64_t candidate = 0;
    while (candidate <= last) {
        const uint64_t windowLast =
            last - candidate < kSearchWindow - 1 ? last : candidate + kSearchWindow - 1;
        const BYTEARRAYRANGE range = {start + candidate, windowLast - candidate + terminatorLength};
        const uint8_t* bytes = nullptr;
        RC_TRY(ByteViewAccess(view, &range, &bytes));
        const uint8_t* const windowEnd = bytes + range.length;
        for (; candidate <= windowLast; candidate += step) {
            const uint8_t* here = bytes + (candidate - (range.offset - start));
            if (step == 1) {
                // One byte at a time: let memchr skip to the next possible start.
                const void* next = memchr(here, terminator[0], static_cast<size_t>(windowEnd - here));
                if (next == nullptr) {
                    candidate = windowLast + 1;
                    break;
                }
                candidate += static_cast<uint64_t>(static_cast<const uint8_t*>(next) - here);
                if (candidate > windowLast)
                    break;
                here = static_cast<const uint8_t*>(next);
            }
            if (memcmp(here, terminator, static_cast<size_t>(terminatorLength)) == 0) {
                *found = true;
                *at = candidate;
                return RC_SUCCESS;
            }
        }
    }
    return RC_SUCCESS;
}

// How many of the text's first bytes the value keeps: at most STRING_VALUE_MAX_BYTES, ending after a whole
// character of the encoding.
static uint64_t keptTextBytes(StringFactory* factory, StringEncoding encoding, uint64_t step,
                              const uint8_t* bytes, uint64_t count)
{
    if (count <= STRING_VALUE_MAX_BYTES)
        return count;
    uint64_t cut = STRING_VALUE_MAX_BYTES - STRING_VALUE_MAX_BYTES % step;
    int32_t type = STRING_ENCODING_OTHER;
    if (StringFactoryQueryEncodingType(factory, encoding, &type) != RC_SUCCESS)
        return cut;
    switch (type) {
    case STRING_ENCODING_SINGLE_BYTE:
    case STRING_ENCODING_32BIT:
        return cut;
    case STRING_ENCODING_UTF8: {
        // Back to the lead byte of the character the cut falls into, when it does not end there.
        uint64_t lead = cut;
        while (lead > 0 && cut - lead < 4 && StringIsUTF8ContinuationByte(bytes[lead - 1]))
            --lead;
        if (lead == 0 || cut - lead >= 4)
            return cut;
        const uint8_t first = bytes[lead - 1];
        const uint64_t size = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        return lead - 1 + size > cut ? lead - 1 : cut;
    }
    case STRING_ENCODING_16BIT: {
        // A high surrogate as the last unit kept would be half a character.
        const bool little = strstr(encoding, "LE") != nullptr;
        const uint16_t unit = little ? static_cast<uint16_t>(bytes[cut - 2] | bytes[cut - 1] << 8)
                                     : static_cast<uint16_t>(bytes[cut - 2] << 8 | bytes[cut - 1]);
        return unit >= 0xD800 && unit <= 0xDBFF ? cut - 2 : cut;
    }
    default:
        break;
    }
    // Other multi-byte encodings: walk the characters and end before the one the cut would split.
    StringConverter* converter = nullptr;
    if (StringConverterCreate(&converter, factory) != RC_SUCCESS)
        return cut;
    ScopedRef<StringConverter, StringConverterDestroy> held(converter);
    bool changed = false;
    if (StringConverterSetEncoding(converter, encoding, &changed) != RC_SUCCESS ||
        StringConverterBeginDecoding(converter) != RC_SUCCESS)
        return cut;
    const uint8_t* walk = bytes;
    const uint8_t* const limit = bytes + cut;
    const uint8_t* boundary = bytes;
    while (walk < limit) {
        uint32_t consumed = 0;
        const RC rc = StringConverterDecodeChar(converter, &walk, limit, u'?', false, nullptr, &consumed);
        if (consumed == 0 || (rc != RC_SUCCESS && walk >= limit))
            break; // a character cut at the limit ends the text before it
        boundary = walk;
    }
    RC_RELEASE(StringConverterEndDecoding, converter);
    return static_cast<uint64_t>(boundary - bytes);
}

static bool isZeroUnit(const uint8_t* unit, uint64_t size)
{
    for (uint64_t i = 0; i < size; i++)
        if (unit[i] != 0)
            return false;
    return true;
}

// The count without the whole NUL units at its end; fixed-length fields are mostly padding, so single bytes
// are skipped a word at a time.
static uint64_t withoutTrailingNuls(const uint8_t* bytes, uint64_t kept, uint64_t m)
{
    if (m == 1) {
        while (kept >= 8) {
            uint64_t word = 0;
            memcpy(&word, bytes + kept - 8, sizeof word);
            if (word != 0)
                break;
            kept -= 8;
        }
        while (kept > 0 && bytes[kept - 1] == 0)
            kept--;
        return kept;
    }
    while (kept >= m && kept % m == 0 && isZeroUnit(bytes + kept - m, m))
        kept -= m;
    return kept;
}

// The prefix of a Pascal string: one character count of m bytes in the structure's byte order.
static RC readPascalCount(ByteView* view, StructureElement* element, uint64_t start, uint64_t m,
                          uint64_t* count)
{
    const BYTEARRAYRANGE range = {start, m};
    const uint8_t* bytes = nullptr;
    RC_TRY(ByteViewAccess(view, &range, &bytes));
    if (m == 1) {
        *count = bytes[0];
        return RC_SUCCESS;
    }
    Structure* structure = nullptr;
    RC_TRY(StructureElementQueryEnclosingStructure(element, &structure));
    ENDIAN_TYPE order = ENDIAN_BIG;
    if (structure != nullptr)
        RC_TRY(StructureQueryDefaultEndianness(structure, &order));
    RC_TRY(QueryUnsignedIntFromData(count, bytes, static_cast<size_t>(m), order));
    return RC_SUCCESS;
}

// Where a string element lies and what finding its text needs, taken once for the steps below.
struct StringSite {
    MAPPING_RUNTIME_DATA* runtime;
    StructureElement* element;
    ByteView* view;
    uint64_t position; // bits
    uint64_t bytePosition;
    int64_t byteBits; // the byte position in bits, where most messages point
    int64_t available; // bits, never negative
    uint64_t remainingBytes;
    int64_t stored; // the element's length in bytes, "remaining" resolved
    uint64_t m; // the smallest character of the encoding in bytes
};

// Names are looked up only for a message: most strings map without one.
#define STRING_NAMES StructureElementMessageName(site.element), StructureMapperStructureNameOf(site.runtime, site.element)

// A Pascal string of `bytes` that the data cannot hold: its message, and `bits` as the mapped length.
static RC pascalTooLong(const StringSite& site, uint64_t bytes, int64_t bits, int64_t* length, bool* exceeded,
                        bool* ends)
{
    RC_TRY(StructureMapperLog(site.runtime, LOG_MESSAGE_HIGHLIGHT, site.byteBits, "ELM", 1, SEVERITY_DEBUG,
                              "Pascal string of length '%lld' larger than remaining '%lld' bytes - "
                              "element '%s' of structure '%s'",
                              static_cast<long long>(bytes), static_cast<long long>(site.remainingBytes),
                              STRING_NAMES));
    *length = bits;
    *exceeded = true;
    *ends = true;
    return RC_SUCCESS;
}

// A count of m bytes, then that many characters. `ends` when the data cannot hold them.
static RC pascalExtent(const StringSite& site, StringExtent* extent, int64_t* length, bool* exceeded,
                       bool* ends)
{
    const uint64_t m = site.m;
    // No count wider than 8 bytes is read; no encoding has characters that wide.
    if (m > 8 || m > site.remainingBytes)
        return pascalTooLong(site, m, static_cast<int64_t>(m * 8), length, exceeded, ends);
    uint64_t count = 0;
    RC_TRY(readPascalCount(site.view, site.element, site.bytePosition, m, &count));
    const uint64_t text = count > (UINT64_MAX - m) / m ? UINT64_MAX - m : count * m;
    const uint64_t total = m + text;
    if (total > site.remainingBytes)
        return pascalTooLong(site, total, LengthDataToBitsSaturated(static_cast<int64_t>(total), LENGTH_BYTE),
                             length, exceeded, ends);
    extent->textStart = site.bytePosition + m;
    extent->textBytes = text;
    const int64_t stored = site.stored;
    const uint64_t given = stored > 0 ? static_cast<uint64_t>(stored) : 0;
    // A field shorter than the count says cuts the text; one shorter than the prefix leaves none.
    if (given > 0 && given < total)
        extent->textBytes = given > m ? given - m : 0;
    extent->elementBytes = stored == STRING_LENGTH_ACTUAL || given < total ? m + extent->textBytes : given;
    return RC_SUCCESS;
}

// Characters up to a terminator: a NUL character, or the element's delimiter when it has one.
static RC terminatedExtent(const StringSite& site, STRING_LENGTH_TYPE type, StringExtent* extent)
{
    static const uint8_t zeros[8] = {};
    const uint64_t m = site.m;
    const uint8_t* terminator = zeros;
    uint64_t terminatorLength = m < sizeof zeros ? m : sizeof zeros;
    if (type == STRING_LENGTH_DELIMITER_TERMINATED) {
        const uint8_t* delimiter = nullptr;
        uint32_t count = 0;
        RC_TRY(StructureElementStringQueryDelimiter(site.element, &delimiter, &count));
        if (count > 0) {
            terminator = delimiter;
            terminatorLength = count;
        }
    }
    const uint64_t remainingBytes = site.remainingBytes;
    // A terminator longer than the rest of the data is looked for by its first character.
    if (terminatorLength > remainingBytes && terminatorLength > m)
        terminatorLength = m;
    bool found = false;
    uint64_t at = 0;
    RC_TRY(findTerminator(site.view, site.bytePosition, remainingBytes, terminator, terminatorLength, m, &found,
                          &at));
    extent->textBytes = found ? at : remainingBytes;
    extent->elementBytes = found ? at + terminatorLength : remainingBytes;
    return RC_SUCCESS;
}

// As many bytes as the element's length says. `ends` when there are none or the data cannot hold them.
static RC fixedExtent(const StringSite& site, bool evaluated, StringExtent* extent, int64_t* length,
                      bool* exceeded, bool* ends)
{
    const int64_t stored = site.stored;
    if (stored <= 0) {
        if (evaluated)
            RC_TRY(StructureMapperLog(
                site.runtime, 0, site.byteBits, "ELM", 1, SEVERITY_INFO,
                "String size evaluated to zero - skip element '%s' of structure '%s'", STRING_NAMES));
        else if (stored == STRING_LENGTH_ACTUAL)
            RC_TRY(StructureMapperLog(site.runtime, LOG_MESSAGE_HIGHLIGHT, site.byteBits, "ELM", 1,
                                      SEVERITY_ERROR,
                                      "String size 'Actual' not valid for fixed-length strings - skip "
                                      "element '%s' of structure '%s'",
                                      STRING_NAMES));
        else
            RC_TRY(StructureMapperLog(site.runtime, LOG_MESSAGE_HIGHLIGHT, site.byteBits, "ELM", 1,
                                      SEVERITY_ERROR,
                                      "String size set to zero - skip element '%s' of structure '%s'",
                                      STRING_NAMES));
        *ends = true;
        return RC_SUCCESS;
    }
    const int64_t bits = LengthDataToBitsSaturated(stored, LENGTH_BYTE);
    if (bits > site.available) {
        RC_TRY(StructureMapperLog(
            site.runtime, LOG_MESSAGE_HIGHLIGHT, static_cast<int64_t>(site.position), "ELM", 1, SEVERITY_DEBUG,
            "Fixed-length string element '%s' of structure '%s' of length '%lld' bytes larger than "
            "remaining '%lld' bits",
            STRING_NAMES, static_cast<long long>(stored), static_cast<long long>(site.available)));
        *length = bits;
        *exceeded = true;
        *ends = true;
        return RC_SUCCESS;
    }
    extent->textBytes = static_cast<uint64_t>(stored);
    extent->elementBytes = static_cast<uint64_t>(stored);
    extent->bitwise = site.position % 8 != 0;
    return RC_SUCCESS;
}

// The view's own bytes named as the text, instead of a value holding a copy.
static void nameText(RangeRead* bytesRange, uint64_t count, StringFactory* factory)
{
    bytesRange->valid = true;
    bytesRange->kind = VALUE_BYTES_TEXT;
    bytesRange->count = count;
    bytesRange->factory = count > 0 ? factory : nullptr;
}

// The text of the extent as the result takes it: named in `bytesRange` where it can be, a value otherwise.
static RC takeText(const StringSite& site, const ResolvedString& resolved, const StringExtent& extent,
                   Value** value, RangeRead* bytesRange)
{
    StringFactory* const factory = resolved.factory;
    const StringEncoding encoding = resolved.encoding;
    const uint64_t m = resolved.minCharSize;
    // A text of the default code page that starts where the element does is the view's own bytes.
    const bool nameable = bytesRange != nullptr && !extent.bitwise && extent.textStart == site.bytePosition &&
                          site.position % 8 == 0 && extent.elementBytes > 0;
    if (nameable && extent.textBytes == 0) {
        nameText(bytesRange, 0, factory);
        return RC_SUCCESS;
    }
    Value* created = nullptr;
    ValueHolder made;
    TarnString* string = nullptr;
    StringHolder text; // the string until the value takes it over
    bool pending = false;
    if (extent.textBytes > 0) {
        const uint64_t cap = STRING_VALUE_MAX_BYTES;
        const uint64_t wanted = extent.textBytes < cap ? extent.textBytes : cap;
        const uint8_t* bytes = nullptr;
        if (extent.bitwise) {
            const BYTEARRAYRANGE range = {site.position, wanted * 8};
            RC_TRY(ByteViewAccessBits(site.view, &range, BYTEVIEW_ALIGN_LEFT, &bytes, nullptr));
        } else {
            const BYTEARRAYRANGE range = {extent.textStart, wanted};
            RC_TRY(ByteViewAccess(site.view, &range, &bytes));
        }
        uint64_t kept = keptTextBytes(factory, encoding, m, bytes, extent.textBytes);
        // NUL characters at the end are padding, not text, whatever the encoding (the strings of some
        // encodings would drop them and those of others keep them).
        kept = withoutTrailingNuls(bytes, kept, m);
        // Every byte is a character of the default code page, so its text cannot fail to convert: the
        // string is made only when someone asks for it.
        pending = kept > 0 && resolved.isDefault;
        if (nameable && (pending || kept == 0)) {
            nameText(bytesRange, kept, factory);
            return RC_SUCCESS;
        }
        RC_TRY(ValueCreate(&created));
        made.reset(created);
        if (pending)
            RC_TRY(ValueSetPendingText(made.get(), factory, bytes, kept));
        const RC rc = kept > 0 && !pending
                          ? StringCreateFromCodepageStringWithLength(
                                &string, factory, encoding, reinterpret_cast<const char*>(bytes), kept)
                          : RC_SUCCESS;
        if (rc != RC_SUCCESS) {
            RC_TRY(StructureMapperLog(site.runtime, 0, static_cast<int64_t>(extent.textStart * 8), "ELM", 1,
                                      SEVERITY_ERROR, "Error creating string with encoding '%s'", encoding));
            return RC_FAIL(rc);
        }
        text.reset(string);
    }
    if (made.get() == nullptr) {
        RC_TRY(ValueCreate(&created));
        made.reset(created);
    }
    if (text != nullptr) {
        RC_TRY(ValueSetStringRef(made.get(), text.get()));
        text.release();
    } else if (!pending) {
        // An empty text is a string value without a string.
        RC_TRY(ValueSetClearedString(made.get()));
    }
    *value = made.release();
    return RC_SUCCESS;
}

RC StructureElementStringMapRange(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                                  int64_t remaining, Value** value, int64_t* length, bool* exceeded,
                                  bool* result, RangeRead* bytesRange)
{
    bool disabled = false;
    int64_t stored = 0;
    RC_TRY(StructureElementMapOpening(runtime, element, value, length, exceeded, result, &disabled, &stored,
                                      nullptr));
    if (bytesRange != nullptr)
        *bytesRange = RangeRead{};
    Expression* expression = nullptr;
    RC_TRY(StructureElementQueryLengthExpression(element, &expression));

    StringSite site{};
    site.runtime = runtime;
    site.element = element;
    site.position = position;
    site.available = remaining < 0 ? 0 : remaining;
    site.bytePosition = position / 8;
    site.byteBits = static_cast<int64_t>(site.bytePosition * 8);
    site.remainingBytes = static_cast<uint64_t>(site.available) / 8;
    if (stored == STRING_LENGTH_REMAINING)
        stored = static_cast<int64_t>(site.remainingBytes);
    site.stored = stored;
    if (stored < 0 && stored != STRING_LENGTH_ACTUAL) {
        RC_TRY(StructureMapperLog(
            runtime, LOG_MESSAGE_HIGHLIGHT, site.byteBits, "ELM", 1, SEVERITY_ERROR,
            "Negative string size value '%lld' is invalid - element '%s' of structure '%s'",
            static_cast<long long>(stored), STRING_NAMES));
        *exceeded = true;
        return RC_SUCCESS;
    }
    if (stored > 0 && static_cast<uint64_t>(stored) > site.remainingBytes) {
        RC_TRY(StructureMapperLog(
            runtime, LOG_MESSAGE_HIGHLIGHT, site.byteBits, "ELM", 1, SEVERITY_ERROR,
            "Remaining '%lld' bytes less than string length '%lld' - element '%s' of structure '%s'",
            static_cast<long long>(site.remainingBytes), static_cast<long long>(stored), STRING_NAMES));
        *length = LengthDataToBitsSaturated(stored, LENGTH_BYTE);
        *exceeded = true;
        return RC_SUCCESS;
    }

    ResolvedString resolved{};
    RC_TRY(resolveString(element, StructureMapperQueryStringFactory(runtime), &resolved));
    site.m = resolved.minCharSize;
    RC_TRY(StructureMapperQueryCurrentByteView(runtime, &site.view));

    StringExtent extent = {site.bytePosition, 0, 0, false};
    bool ends = false;
    switch (resolved.type) {
    case STRING_LENGTH_PASCAL:
        RC_TRY(pascalExtent(site, &extent, length, exceeded, &ends));
        break;
    case STRING_LENGTH_ZERO_TERMINATED:
    case STRING_LENGTH_DELIMITER_TERMINATED:
        RC_TRY(terminatedExtent(site, resolved.type, &extent));
        break;
    default:
        RC_TRY(fixedExtent(site, expression != nullptr, &extent, length, exceeded, &ends));
        break;
    }
    if (ends)
        return RC_SUCCESS;
    RC_TRY(takeText(site, resolved, extent, value, bytesRange));
    *length = static_cast<int64_t>(extent.elementBytes * 8);
    if (result != nullptr)
        *result = !disabled;
    return RC_SUCCESS;
}
#undef STRING_NAMES

RC StructureElementStringMap(MAPPING_RUNTIME_DATA* runtime, StructureElement* element, uint64_t position,
                             int64_t remaining, Value** value, int64_t* length, bool* exceeded, bool* result)
{
    RC_TRY(StructureElementStringMapRange(runtime, element, position, remaining, value, length, exceeded, result,
                                          nullptr));
    return RC_SUCCESS;
}
