#include "c/strfactory.h"

#include "c/error.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/sortedcollection.h"
#include "c/strutil.h"
#include "c/trace.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <limits.h>
#include <string.h>

ENGINE_SOURCE("c/strfactory");

const StringEncoding StringEncodingUTF8 = "UTF-8";
const StringEncoding StringEncodingUTF16 = "UTF-16";
const StringEncoding StringEncodingDefault = "ISO_8859-1:1987";

struct _StringFactory {
    RecordHeader header;
    Mutex* lock; // NULL for a factory without locks
    SortedCollection* encodings;
    bool threadSafe;
    bool pooling;
    // Pooled strings hold no reference on the factory: a reference there would keep every pooling
    // factory alive for ever. They hold no reference of their own either until they are handed out.
    GrowArray<TarnString*> pool;
    // The last name asked for and its interned name: ICU's alias lookup costs more than most appends, and
    // a text is usually appended in one encoding. Entries live as long as the factory.
    char lastName[STRING_ENCODING_NAME_MAX + 1];
    StringEncoding lastInterned;
};

struct _StringConverter {
    RecordHeader header;
    StringFactory* factory;
    StringEncodingEntry* entry;
};

// Names longer than an entry holds are cut the same way for every search, so a long name finds the
// entry it made the first time instead of adding one per call.
struct EncodingKey {
    char text[STRING_ENCODING_NAME_MAX + 1];
    explicit EncodingKey(const char* name)
    {
        const size_t length = strnlen(name, STRING_ENCODING_NAME_MAX);
        memcpy(text, name, length);
        text[length] = '\0';
    }
};

static int encodingNameCompare(const void* searchKey, const void* entryKey, int previousResult)
{
    if (searchKey == nullptr || entryKey == nullptr)
        return searchKey == entryKey ? 0 : (searchKey == nullptr ? -1 : 1);
    return strcmp(static_cast<const char*>(searchKey), static_cast<const char*>(entryKey));
}

static RC encodingEntryDestroy(void* value)
{
    StringEncodingEntry* entry = static_cast<StringEncodingEntry*>(value);
    if (entry == nullptr)
        return RC_SUCCESS;
    // The lock first: it is refused while a decoding run holds it, and the entry then stays whole.
    RC_TRY_RELEASE(MutexDestroy, entry->lock);
    if (entry->converter != nullptr)
        ucnv_close(entry->converter);
    MemFree(entry);
    return RC_SUCCESS;
}

static RC createEntry(StringFactory* factory, const char* key, StringEncodingEntry** entry)
{
    StringEncodingEntry* created = MemAllocRecord<StringEncodingEntry>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    strcpy(created->name, key);
    if (factory->threadSafe) {
        const RC rc = MutexCreate(&created->lock);
        if (rc != RC_SUCCESS) {
            MemFree(created);
            return RC_FAIL(rc);
        }
    }
    *entry = created;
    return RC_SUCCESS;
}

// Creates an entry for key and inserts it at index; the table is unchanged on failure.
static RC insertEntry(StringFactory* factory, const char* key, int32_t index, StringEncodingEntry** entry)
{
    StringEncodingEntry* created = nullptr;
    RC_TRY(createEntry(factory, key, &created));
    const RC rc = SortedCollectionInsertAtIndex(factory->encodings, index, created->name, created);
    if (rc != RC_SUCCESS) {
        encodingEntryDestroy(created);
        return RC_FAIL(rc);
    }
    *entry = created;
    return RC_SUCCESS;
}

static RC findEntry(StringFactory* factory, const char* key, StringEncodingEntry** entry, int32_t* index)
{
    void* value = nullptr;
    bool found = false;
    RC_TRY(SortedCollectionFind(factory->encodings, key, &value, index, &found));
    *entry = found ? static_cast<StringEncodingEntry*>(value) : nullptr;
    return RC_SUCCESS;
}

static RC openConverter(const char* name, UConverter** converter)
{
    UErrorCode status = U_ZERO_ERROR;
    UConverter* opened = ucnv_open(name, &status);
    // Some aliases open with a warning (U_AMBIGUOUS_ALIAS_WARNING); only a failure counts.
    if (U_FAILURE(status) || opened == nullptr) {
        if (opened != nullptr)
            ucnv_close(opened);
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating code page converter for encoding '%s'",
                     name);
        return RC_FAIL(RC_OPEN_ICU_CONVERTER);
    }
    *converter = opened;
    return RC_SUCCESS;
}

static RC resolveFactory(StringFactory* factory, StringFactory** resolved)
{
    if (factory != nullptr) {
        *resolved = factory;
        return RC_SUCCESS;
    }
    RC_TRY(StringFactoryQueryDefault(resolved));
    return RC_SUCCESS;
}

// The teardown of the last reference. Each step that succeeds is not repeated, so after a failure the
// factory is whole enough for a later destroy to go on from there.
static RC tearDownFactory(StringFactory* factory)
{
    while (factory->pool.count > 0) {
        RC_TRY(StringDestroyPooled(factory->pool[factory->pool.count - 1]));
        factory->pool.removeAt(factory->pool.count - 1);
    }
    RC_TRY_RELEASE(SortedCollectionDestroy, factory->encodings);
    RC_TRY_RELEASE(MutexDestroy, factory->lock);
    RecordFree(factory);
    return RC_SUCCESS;
}

RC StringFactoryCreate(StringFactory** factory, TarnString* const* initialNames, uint32_t flags)
{
    RC_REQUIRE(factory != nullptr);
    StringFactory* created = RecordCreate<StringFactory>(RecordTag("SFAC"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->threadSafe = (flags & STRING_FACTORY_NOT_THREAD_SAFE) == 0;
    created->pooling = (flags & STRING_FACTORY_POOL) != 0;
    ScopedRef<StringFactory, StringFactoryDestroy> held(created);
    RC_TRY(SortedCollectionCreate(&created->encodings, encodingNameCompare, nullptr,
                                  encodingEntryDestroy));
    if (created->threadSafe)
        RC_TRY(MutexCreate(&created->lock));
    // Interning inserts each name at its search position, so the table stays in key order.
    for (TarnString* const* name = initialNames; name != nullptr && *name != nullptr; ++name) {
        const char* text = nullptr;
        StringEncoding handle = nullptr;
        RC_TRY(StringQueryUTF8String(*name, &text));
        RC_TRY(StringFactoryQueryEncodingName(created, &handle, text));
    }
    *factory = held.release();
    return RC_SUCCESS;
}

RC StringFactoryRetain(StringFactory** out, StringFactory* factory)
{
    RC_REQUIRE(out != nullptr && factory != nullptr);
    RecordRetain(factory);
    *out = factory;
    return RC_SUCCESS;
}

RC StringFactoryDestroy(StringFactory* factory)
{
    RC_REQUIRE(factory != nullptr);
    RC_TRY(RecordRelease(factory, [factory]() { return tearDownFactory(factory); }));
    return RC_SUCCESS;
}

static StringFactory* createDefaultFactory()
{
    StringFactory* factory = nullptr;
    return StringFactoryCreate(&factory, nullptr, 0) == RC_SUCCESS ? factory : nullptr;
}

RC StringFactoryQueryDefault(StringFactory** factory)
{
    RC_REQUIRE(factory != nullptr);
    // A function-local static is initialised exactly once even when threads race to first use.
    static StringFactory* const instance = createDefaultFactory();
    if (instance == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *factory = instance;
    return RC_SUCCESS;
}

RC StringFactoryLock(StringFactory* factory, StringFactory** locked)
{
    RC_REQUIRE(locked != nullptr);
    StringFactory* resolved = nullptr;
    RC_TRY(resolveFactory(factory, &resolved));
    if (resolved->lock != nullptr)
        RC_TRY(MutexLock(resolved->lock));
    *locked = resolved;
    return RC_SUCCESS;
}

RC StringFactoryUnlock(StringFactory* factory)
{
    StringFactory* resolved = nullptr;
    RC_TRY(resolveFactory(factory, &resolved));
    if (resolved->lock != nullptr)
        RC_TRY(MutexUnlock(resolved->lock));
    return RC_SUCCESS;
}

RC StringFactoryQueryThreadSafe(StringFactory* factory, bool* threadSafe)
{
    RC_REQUIRE(threadSafe != nullptr);
    StringFactory* resolved = nullptr;
    RC_TRY(resolveFactory(factory, &resolved));
    *threadSafe = resolved->threadSafe;
    return RC_SUCCESS;
}

RC StringFactoryQueryPooling(StringFactory* factory, bool* pooling)
{
    RC_REQUIRE(pooling != nullptr);
    StringFactory* resolved = nullptr;
    RC_TRY(resolveFactory(factory, &resolved));
    *pooling = resolved->pooling;
    return RC_SUCCESS;
}

RC StringFactoryPoolTake(StringFactory* factory, TarnString** string)
{
    RC_REQUIRE(factory != nullptr && string != nullptr);
    *string = nullptr;
    // The flag never changes, so a factory without a pool needs no lock to say so.
    if (!factory->pooling)
        return RC_SUCCESS;
    MutexHolder holder(factory->lock);
    RC_TRY(holder.result());
    if (factory->pool.count > 0) {
        *string = factory->pool[factory->pool.count - 1];
        factory->pool.removeAt(factory->pool.count - 1);
    }
    return RC_SUCCESS;
}

RC StringFactoryPoolPut(StringFactory* factory, TarnString* string, bool* pooled)
{
    RC_REQUIRE(factory != nullptr && string != nullptr && pooled != nullptr);
    *pooled = false;
    if (!factory->pooling)
        return RC_SUCCESS;
    MutexHolder holder(factory->lock);
    RC_TRY(holder.result());
    // With one reference left, it is the caller's (the string's), and nobody else can take another: the
    // factory dies with that release, so the string goes too instead of into a pool about to be emptied.
    if (RecordQueryReferences(factory) == 1)
        return RC_SUCCESS;
    // A pool that cannot grow simply lets the string be freed.
    *pooled = factory->pool.append(string) == RC_SUCCESS;
    return RC_SUCCESS;
}

RC StringFactoryQueryEncodingName(StringFactory* factory, StringEncoding* encoding, const char* name)
{
    RC_REQUIRE(encoding != nullptr && name != nullptr);
    StringFactory* resolved = nullptr;
    RC_TRY(resolveFactory(factory, &resolved));
    MutexHolder holder(resolved->lock);
    RC_TRY(holder.result());
    const EncodingKey asked(name);
    if (resolved->lastInterned != nullptr && strcmp(resolved->lastName, asked.text) == 0) {
        *encoding = resolved->lastInterned;
        return RC_SUCCESS;
    }
    UErrorCode status = U_ZERO_ERROR;
    const char* standard = ucnv_getStandardName(name, "IANA", &status);
    if (U_FAILURE(status) || standard == nullptr)
        standard = name;
    const EncodingKey key(standard);
    StringEncodingEntry* entry = nullptr;
    int32_t index = 0;
    RC_TRY(findEntry(resolved, key.text, &entry, &index));
    if (entry == nullptr)
        RC_TRY(insertEntry(resolved, key.text, index, &entry));
    memcpy(resolved->lastName, asked.text, sizeof(asked.text));
    resolved->lastInterned = entry->name;
    *encoding = entry->name;
    return RC_SUCCESS;
}

RC StringFactoryOpenEncoding(StringFactory* factory, const char* name, bool create,
                             StringEncodingEntry** entry)
{
    RC_REQUIRE(name != nullptr && entry != nullptr);
    StringFactory* resolved = nullptr;
    RC_TRY(resolveFactory(factory, &resolved));
    MutexHolder holder(resolved->lock);
    RC_TRY(holder.result());
    const EncodingKey key(name);
    StringEncodingEntry* found = nullptr;
    int32_t index = 0;
    RC_TRY(findEntry(resolved, key.text, &found, &index));
    if (found != nullptr && found->converter != nullptr) {
        *entry = found;
        return RC_SUCCESS;
    }
    if (!create)
        return RC_FAIL(RC_NOT_FOUND);
    UConverter* converter = nullptr;
    RC_TRY(openConverter(key.text, &converter));
    if (found == nullptr) {
        const RC rc = insertEntry(resolved, key.text, index, &found);
        if (rc != RC_SUCCESS) {
            ucnv_close(converter);
            return RC_FAIL(rc);
        }
    }
    found->converter = converter;
    *entry = found;
    return RC_SUCCESS;
}

static int32_t classOfConverterType(UConverterType type)
{
    switch (type) {
    case UCNV_SBCS:
    case UCNV_LATIN_1:
    case UCNV_EBCDIC_STATEFUL:
    case UCNV_ISO_2022:
    case UCNV_HZ:
    case UCNV_SCSU:
    case UCNV_ISCII:
    case UCNV_US_ASCII:
    case UCNV_UTF7:
    case UCNV_BOCU1:
    case UCNV_CESU8:
    case UCNV_IMAP_MAILBOX:
        return STRING_ENCODING_SINGLE_BYTE;
    case UCNV_UTF8:
        return STRING_ENCODING_UTF8;
    case UCNV_DBCS:
    case UCNV_UTF16_BigEndian:
    case UCNV_UTF16_LittleEndian:
    case UCNV_UTF16:
        return STRING_ENCODING_16BIT;
    case UCNV_UTF32_BigEndian:
    case UCNV_UTF32_LittleEndian:
    case UCNV_UTF32:
        return STRING_ENCODING_32BIT;
    default:
        if (type == UCNV_MBCS || (type >= UCNV_LMBCS_1 && type <= UCNV_LMBCS_LAST))
            return STRING_ENCODING_MULTI_BYTE;
        return STRING_ENCODING_OTHER;
    }
}

RC StringFactoryQueryEncodingType(StringFactory* factory, const char* name, int32_t* type)
{
    RC_REQUIRE(name != nullptr && type != nullptr);
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(factory, name, true, &entry));
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    *type = classOfConverterType(ucnv_getType(entry->converter));
    return RC_SUCCESS;
}

static RC queryCharSize(StringFactory* factory, const char* name, bool maximum, int32_t* size)
{
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(factory, name, true, &entry));
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    *size = maximum ? ucnv_getMaxCharSize(entry->converter) : ucnv_getMinCharSize(entry->converter);
    return RC_SUCCESS;
}

RC StringFactoryQueryMaxCharSize(StringFactory* factory, const char* name, int32_t* size)
{
    RC_REQUIRE(name != nullptr && size != nullptr);
    // ICU answers 3 for UTF-8 (a surrogate pair of two units gives 4 bytes); per character it is 4.
    if (strcmp(name, StringEncodingUTF8) == 0) {
        *size = 4;
        return RC_SUCCESS;
    }
    RC_TRY(queryCharSize(factory, name, true, size));
    return RC_SUCCESS;
}

RC StringFactoryQueryMinCharSize(StringFactory* factory, const char* name, int32_t* size)
{
    RC_REQUIRE(name != nullptr && size != nullptr);
    RC_TRY(queryCharSize(factory, name, false, size));
    return RC_SUCCESS;
}

RC StringFactoryCanEncodeUTF16(StringFactory* factory, const char* name, const char16_t* units, int32_t count,
                               bool* canEncode)
{
    RC_REQUIRE(name != nullptr && units != nullptr && canEncode != nullptr && count >= -1);
    // The factory's lock is not held while the entry's is taken: a thread inside a decoding run holds
    // the entry and may still create strings.
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(factory, name, true, &entry));
    struct SetCloser {
        USet* set;
        ~SetCloser() { uset_close(set); }
    } set{uset_openEmpty()};
    if (set.set == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    UErrorCode status = U_ZERO_ERROR;
    ucnv_getUnicodeSet(entry->converter, set.set, UCNV_ROUNDTRIP_AND_FALLBACK_SET, &status);
    if (U_FAILURE(status))
        return RC_FAIL(RC_CONVERT_STRING);
    *canEncode = uset_containsString(set.set, units, count) != 0;
    return RC_SUCCESS;
}

// The answer for a string whose lock the caller holds.
static RC canEncodeLocked(StringFactory* factory, const char* name, const TarnString* string, bool* canEncode)
{
    const char16_t* units = nullptr;
    uint32_t count = 0;
    RC_TRY(StringQueryUTF16String(string, &units, &count));
    RC_TRY(StringFactoryCanEncodeUTF16(factory, name, units, static_cast<int32_t>(count), canEncode));
    return RC_SUCCESS;
}

RC StringFactoryCanEncodeString(StringFactory* factory, const char* name, const TarnString* string,
                                bool* canEncode)
{
    RC_REQUIRE(name != nullptr && string != nullptr && canEncode != nullptr);
    RC_TRY(StringLock(string));
    const RC rc = canEncodeLocked(factory, name, string, canEncode);
    StringUnlock(string);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// ICU takes capacities as int32_t; anything beyond is offered as INT32_MAX.
static int32_t icuCapacity(uint64_t capacity)
{
    return capacity > INT32_MAX ? INT32_MAX : static_cast<int32_t>(capacity);
}

RC StringEncodingEntryDecode(StringEncodingEntry* entry, const char* bytes, uint32_t count,
                             GrowArray<char16_t>* units, uint32_t offset)
{
    RC_REQUIRE(entry != nullptr && entry->converter != nullptr && units != nullptr);
    RC_REQUIRE(bytes != nullptr || count == 0);
    RC_REQUIRE(offset <= units->capacity || offset == 0);
    if (count > INT32_MAX || offset > INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    // Most encodings give at most one unit per byte; the stateful ones (SCSU, BOCU-1, ...) can give
    // more, and ICU then says how many, so a second pass always fits.
    uint64_t wanted = static_cast<uint64_t>(offset) + count + 1;
    for (int pass = 0; pass < 2; ++pass) {
        if (units->reserve(wanted) != RC_SUCCESS) {
            if (units->data != nullptr && offset < units->capacity)
                units->data[offset] = 0;
            return RC_FAIL(RC_OUT_OF_MEMORY);
        }
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetToUnicode(entry->converter);
        const int32_t produced =
            ucnv_toUChars(entry->converter, units->data + offset, icuCapacity(units->capacity - offset),
                          bytes, static_cast<int32_t>(count), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
            wanted = static_cast<uint64_t>(offset) + static_cast<uint64_t>(produced) + 1;
            continue;
        }
        if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
            static_cast<uint64_t>(offset) + produced >= units->capacity) {
            units->data[offset] = 0;
            units->count = offset;
            return RC_FAIL(RC_CONVERT_STRING);
        }
        units->count = offset + static_cast<uint32_t>(produced);
        units->data[units->count] = 0;
        return RC_SUCCESS;
    }
    return RC_FAIL(RC_CONVERT_STRING);
}

RC StringEncodingEntryEncode(StringEncodingEntry* entry, const char16_t* units, uint32_t count,
                             GrowArray<char>* bytes)
{
    RC_REQUIRE(entry != nullptr && entry->converter != nullptr && bytes != nullptr);
    RC_REQUIRE(units != nullptr || count == 0);
    if (count > INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    // Room for every unit at the encoding's widest plus a margin for shift sequences; escapes of stateful
    // encodings can still need more, which ICU reports and the second pass provides.
    const uint64_t maxCharSize = static_cast<uint64_t>(ucnv_getMaxCharSize(entry->converter));
    uint64_t wanted = (static_cast<uint64_t>(count) + 10) * maxCharSize + 1;
    if (wanted > INT32_MAX)
        wanted = INT32_MAX;
    for (int pass = 0; pass < 2; ++pass) {
        if (bytes->reserve(wanted) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        UErrorCode status = U_ZERO_ERROR;
        ucnv_resetFromUnicode(entry->converter);
        const int32_t produced = ucnv_fromUChars(entry->converter, bytes->data, icuCapacity(bytes->capacity),
                                                 units, static_cast<int32_t>(count), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && pass == 0) {
            wanted = static_cast<uint64_t>(produced) + 1;
            continue;
        }
        if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
            static_cast<uint64_t>(produced) >= bytes->capacity) {
            bytes->count = 0;
            bytes->data[0] = '\0';
            return RC_FAIL(RC_CONVERT_STRING);
        }
        bytes->count = static_cast<uint32_t>(produced);
        bytes->data[bytes->count] = '\0';
        return RC_SUCCESS;
    }
    return RC_FAIL(RC_CONVERT_STRING);
}

RC StringConverterCreate(StringConverter** converter, StringFactory* factory)
{
    RC_REQUIRE(converter != nullptr && factory != nullptr);
    StringConverter* created = RecordCreate<StringConverter>(RecordTag("SCNV"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    StringFactoryRetain(&created->factory, factory);
    *converter = created;
    return RC_SUCCESS;
}

RC StringConverterRetain(StringConverter** out, StringConverter* converter)
{
    RC_REQUIRE(out != nullptr && converter != nullptr);
    RecordRetain(converter);
    *out = converter;
    return RC_SUCCESS;
}

RC StringConverterDestroy(StringConverter* converter)
{
    RC_REQUIRE(converter != nullptr);
    RC_TRY(RecordRelease(converter, [converter]() -> RC {
        // A factory whose own teardown fails keeps this reference, so the converter keeps the factory.
        RC_TRY(StringFactoryDestroy(converter->factory));
        RecordFree(converter);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC StringConverterSetEncoding(StringConverter* converter, const char* name, bool* changed)
{
    RC_REQUIRE(converter != nullptr && name != nullptr);
    const EncodingKey key(name);
    if (converter->entry != nullptr && strcmp(converter->entry->name, key.text) == 0) {
        if (changed != nullptr)
            *changed = false;
        return RC_SUCCESS;
    }
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(converter->factory, key.text, true, &entry));
    converter->entry = entry;
    if (changed != nullptr)
        *changed = true;
    return RC_SUCCESS;
}

RC StringConverterBeginDecoding(StringConverter* converter)
{
    RC_REQUIRE(converter != nullptr);
    StringEncodingEntry* entry = converter->entry;
    if (entry == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    // The lock stays taken until StringConverterEndDecoding: the run changes the shared converter.
    if (entry->lock != nullptr)
        RC_TRY(MutexLock(entry->lock));
    if (entry->decodingDepth == 0) {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_reset(entry->converter);
        ucnv_setToUCallBack(entry->converter, UCNV_TO_U_CALLBACK_STOP, nullptr, &entry->savedCallback,
                            &entry->savedContext, &status);
        if (U_FAILURE(status)) {
            if (entry->lock != nullptr)
                MutexUnlock(entry->lock);
            return RC_FAIL(RC_CONVERT_STRING);
        }
    }
    ++entry->decodingDepth;
    return RC_SUCCESS;
}

RC StringConverterEndDecoding(StringConverter* converter)
{
    RC_REQUIRE(converter != nullptr);
    StringEncodingEntry* entry = converter->entry;
    if (entry == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    if (entry->decodingDepth == 0)
        return RC_FAIL(RC_INVALID_CONTEXT);
    RC rc = RC_SUCCESS;
    if (--entry->decodingDepth == 0) {
        UErrorCode status = U_ZERO_ERROR;
        UConverterToUCallback previous = nullptr;
        const void* previousContext = nullptr;
        ucnv_setToUCallBack(entry->converter, entry->savedCallback, entry->savedContext, &previous,
                            &previousContext, &status);
        if (U_FAILURE(status))
            rc = RC_CONVERT_STRING;
        entry->savedCallback = nullptr;
        entry->savedContext = nullptr;
    }
    // The lock taken by StringConverterBeginDecoding.
    if (entry->lock != nullptr)
        MutexUnlock(entry->lock);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

static char16_t classifyCharacter(UChar32 character, char16_t substitute)
{
    if (u_isWhitespace(character))
        return u' ';
    if (u_isISOControl(character) || !u_isdefined(character))
        return substitute;
    return static_cast<char16_t>(character);
}

RC StringConverterDecodeChar(StringConverter* converter, const uint8_t** bytes, const uint8_t* limit,
                             char16_t substitute, bool classify, char16_t* unit, uint32_t* consumed)
{
    RC_REQUIRE(converter != nullptr && bytes != nullptr && *bytes != nullptr && limit != nullptr);
    RC_REQUIRE(limit >= *bytes);
    StringEncodingEntry* entry = converter->entry;
    if (entry == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    MutexHolder entryHolder(entry->lock);
    RC_TRY(entryHolder.result());
    const char* source = reinterpret_cast<const char*>(*bytes);
    UErrorCode status = U_ZERO_ERROR;
    UChar32 character =
        ucnv_getNextUChar(entry->converter, &source, reinterpret_cast<const char*>(limit), &status);
    const bool failed = U_FAILURE(status);
    if (failed) {
        character = 0xFFFF;
        // A cut or bad sequence leaves partial state behind; the next character starts afresh.
        ucnv_resetToUnicode(entry->converter);
    }
    char16_t decoded;
    if (character > 0xFFFF)
        decoded = substitute; // one unit cannot hold it, and its low half would be another character
    else if (classify)
        decoded = classifyCharacter(character, substitute);
    else
        decoded = static_cast<char16_t>(character);
    const uint32_t used = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(source) - *bytes);
    *bytes = reinterpret_cast<const uint8_t*>(source);
    if (unit != nullptr)
        *unit = decoded;
    if (consumed != nullptr)
        *consumed = used;
    // Undecodable bytes are an ordinary sight in a hex view, not a failure of the program: the code tells
    // the caller to mark them, and no trace line is written, or every repaint would add lines.
    if (failed)
        return RC_CONVERT_STRING;
    return RC_SUCCESS;
}

RC StringConverterDecodeBytes(StringConverter* converter, const GrowArray<uint8_t>* bytes,
                              char16_t substitute, bool classify, GrowArray<char16_t>* units)
{
    RC_REQUIRE(converter != nullptr && bytes != nullptr && units != nullptr);
    StringEncodingEntry* entry = converter->entry;
    if (entry == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (bytes->count == 0) {
        units->count = 0;
        if (units->data != nullptr)
            units->data[0] = 0;
        return RC_SUCCESS;
    }
    RC_TRY(
        StringEncodingEntryDecode(entry, reinterpret_cast<const char*>(bytes->data), bytes->count, units, 0));
    if (classify)
        RC_TRY(UTF16ReplaceControls(units->data, units->count, substitute));
    return RC_SUCCESS;
}

RC UTF16ReplaceControls(char16_t* units, uint32_t count, char16_t substitute)
{
    RC_REQUIRE(units != nullptr || count == 0);
    for (uint32_t i = 0; i < count; ++i)
        units[i] = classifyCharacter(units[i], substitute);
    return RC_SUCCESS;
}
