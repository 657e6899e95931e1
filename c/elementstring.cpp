#include "c/elementstring.h"

#include "c/error.h"
#include "c/mem.h"
#include "c/strutil.h"
#include "c/twgrammar.h"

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
    nullptr,
};

static const char* const kFallbackEncoding = "ISO_8859-1:1987";

// ---- Helpers ----

// The element's string block for a setter: RC_INVALID_PARAMETER without element, RC_INVALID_CONTEXT for an
// element of another kind.
static RC stringDataOf(StructureElement* element, StringKindData** data)
{
    RC_REQUIRE(element != nullptr);
    ElementKindData* kindData = StructureElementKindDataOf(element, ELEMENT_STRING);
    if (kindData == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    *data = &kindData->string;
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
    RC_REQUIRE(inherited != nullptr);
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
