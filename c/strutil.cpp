#include "c/strutil.h"

#include "c/array.h"
#include "c/error.h"
#include "c/lock.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/strfactory.h"
#include "c/textformat.h"
#include "c/trace.h"

#include <limits.h>
#include <new>
#include <stdarg.h>
#include <string.h>

#include <atomic>

ENGINE_SOURCE("c/strutil");

// The text in one encoding, as StringConvertToCodepage handed it out. A string keeps one per encoding
// asked for until its text changes, so that every pointer handed out stays valid that long.
struct ExportSlot {
    StringEncoding encoding; // an entry name of the string's factory; NULL while the slot holds nothing
    GrowArray<char> bytes;
    ExportSlot* next;
};

static void releaseExtraExports(ExportSlot* first);

struct _TarnString {
    RecordHeader header;
    Mutex* lock;            // NULL for strings of a factory without locks, else the LockedString's mutex
    StringFactory* factory; // NULL while pooled
    // The first export lives in the record and keeps its buffer for reuse; a string exported to several
    // encodings at once chains one more slot per encoding, freed when the text changes.
    ExportSlot exports;
    uint32_t form;
    // Forms whose text is current. A form once valid stays as it is until a setter changes the text, so a
    // reader that sees its flag (set with release after the text was written) reads it without the lock.
    std::atomic<uint32_t> validForms;
    StringEncoding encoding;
    GrowArray<char> codepage;
    GrowArray<char> utf8;
    GrowArray<char16_t> utf16;

    ~_TarnString() { releaseExtraExports(&exports); }
};

// A string of a thread-safe factory carries its mutex in the same allocation.
struct LockedString : _TarnString {
    Mutex mutex;
};

// Readers fill cached forms; that changes buffers, never the text.
static TarnString* writable(const TarnString* string)
{
    return const_cast<TarnString*>(string);
}

// Locks two strings in address order, so two threads working on the same pair in opposite roles
// cannot deadlock; one string given twice is locked once.
class PairHolder {
public:
    PairHolder(const TarnString* first, const TarnString* second)
        : low_(first < second ? first->lock : second->lock),
          high_(first == second ? nullptr : (first < second ? second->lock : first->lock))
    {
    }
    RC result() const { return low_.result() != RC_SUCCESS ? low_.result() : high_.result(); }

private:
    MutexHolder low_;
    MutexHolder high_;
};

static RC checkLength(uint64_t length)
{
    // ICU counts in int32_t.
    if (length > INT32_MAX)
        return RC_OUT_OF_RANGE;
    return RC_SUCCESS;
}

// Writes n elements at a position (at most the count) and a terminating zero; the count ends after them.
// The source may lie inside the buffer (a string stored or appended to itself), so its position is taken
// again after the buffer moved. A buffer that cannot grow is left as it was.
template <typename T> static RC putUnits(GrowArray<T>& buffer, uint32_t at, const T* source, uint32_t n)
{
    const uint64_t total = static_cast<uint64_t>(at) + n;
    const bool inside =
        buffer.data != nullptr && source >= buffer.data && source < buffer.data + buffer.capacity;
    const size_t offset = inside ? static_cast<size_t>(source - buffer.data) : 0;
    if (buffer.reserve(total + 1) != RC_SUCCESS)
        return RC_OUT_OF_MEMORY;
    if (inside)
        source = buffer.data + offset;
    if (n > 0)
        memmove(static_cast<void*>(buffer.data + at), source, n * sizeof(T));
    buffer.count = static_cast<uint32_t>(total);
    buffer.data[buffer.count] = 0;
    return RC_SUCCESS;
}

// Stores n elements and a terminating zero.
template <typename T> static RC storeUnits(GrowArray<T>& buffer, const T* source, uint32_t n)
{
    return putUnits(buffer, 0, source, n);
}

// Appends n elements and a terminating zero.
template <typename T> static RC appendUnits(GrowArray<T>& buffer, const T* source, uint32_t n)
{
    if (static_cast<uint64_t>(buffer.count) + n > INT32_MAX)
        return RC_OUT_OF_RANGE;
    return putUnits(buffer, buffer.count, source, n);
}

static void releaseExtraExports(ExportSlot* first)
{
    ExportSlot* slot = first->next;
    first->next = nullptr;
    while (slot != nullptr) {
        ExportSlot* next = slot->next;
        slot->~ExportSlot();
        MemFree(slot);
        slot = next;
    }
}

static void forgetExport(TarnString* string)
{
    string->exports.encoding = nullptr;
    string->exports.bytes.count = 0;
    releaseExtraExports(&string->exports);
}

// Frees the buffers of every form not in `forms`.
static void keepForms(TarnString* string, uint32_t forms)
{
    if ((forms & STRING_FORM_CODEPAGE) == 0)
        string->codepage.release();
    if ((forms & STRING_FORM_UTF8) == 0)
        string->utf8.release();
    if ((forms & STRING_FORM_UTF16) == 0)
        string->utf16.release();
}

static void makeOnlyForm(TarnString* string, uint32_t form)
{
    string->form = form;
    string->validForms = form;
    forgetExport(string);
}

// Frees a string that holds no factory reference; refused, with the string kept, while its lock is held.
static RC freeString(TarnString* string)
{
    if (string->lock == nullptr) {
        RecordFree(string);
        return RC_SUCCESS;
    }
    RC_TRY(MutexFinish(string->lock));
    RecordFree(static_cast<LockedString*>(string));
    return RC_SUCCESS;
}

static TarnString* allocateString(bool threadSafe)
{
    const uint32_t tag = RecordTag("TSTR");
    if (!threadSafe)
        return RecordCreate<TarnString>(tag);
    LockedString* created = RecordCreate<LockedString>(tag);
    if (created == nullptr)
        return nullptr;
    if (MutexInit(&created->mutex) != RC_SUCCESS) {
        RecordFree(created);
        return nullptr;
    }
    created->lock = &created->mutex;
    return created;
}

RC StringCreate(TarnString** string, StringFactory* factory)
{
    RC_REQUIRE(string != nullptr);
    if (factory == nullptr)
        RC_TRY(StringFactoryQueryDefault(&factory));
    // The factory is retained before the record is made: a locked increment waits for the stores before
    // it, and a new record is many stores.
    StringFactory* retained = nullptr;
    RC_TRY(StringFactoryRetain(&retained, factory));
    ScopedRef<StringFactory, StringFactoryDestroy> factoryHolder(retained);
    TarnString* created = nullptr;
    RC_TRY(StringFactoryPoolTake(factory, &created));
    if (created != nullptr) {
        RecordRetain(created); // a pooled string holds no reference until it is handed out
    } else {
        bool threadSafe = false;
        RC_TRY(StringFactoryQueryThreadSafe(factory, &threadSafe));
        created = allocateString(threadSafe);
        if (created == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    created->factory = factoryHolder.release();
    *string = created;
    return RC_SUCCESS;
}

// Runs a setter on a new string and hands it out, or releases it when the setter failed.
template <typename Setter> static RC createAndSet(TarnString** string, StringFactory* factory, Setter set)
{
    TarnString* created = nullptr;
    RC_TRY(StringCreate(&created, factory));
    ScopedRef<TarnString, StringDestroy> held(created);
    RC_TRY(set(created));
    *string = held.release();
    return RC_SUCCESS;
}

RC StringCreateFromCodepageString(TarnString** string, StringFactory* factory, StringEncoding encoding,
                                  const char* bytes)
{
    RC_REQUIRE(string != nullptr && encoding != nullptr && bytes != nullptr);
    RC_TRY(StringCreateFromCodepageStringWithLength(string, factory, encoding, bytes, strlen(bytes)));
    return RC_SUCCESS;
}

RC StringCreateFromCodepageStringWithLength(TarnString** string, StringFactory* factory,
                                            StringEncoding encoding, const char* bytes, uint64_t length)
{
    RC_REQUIRE(string != nullptr && encoding != nullptr && bytes != nullptr);
    RC_TRY(createAndSet(string, factory, [&](TarnString* created) {
        return StringSetCodepageString(created, encoding, bytes, length);
    }));
    return RC_SUCCESS;
}

RC StringCreateFromDefaultCodepageString(TarnString** string, StringFactory* factory, const char* bytes)
{
    RC_REQUIRE(string != nullptr && bytes != nullptr);
    RC_TRY(StringCreateFromCodepageStringWithLength(string, factory, StringEncodingDefault, bytes,
                                                    strlen(bytes)));
    return RC_SUCCESS;
}

RC StringCreateFromUtf8String(TarnString** string, StringFactory* factory, const char* text)
{
    RC_REQUIRE(string != nullptr && text != nullptr);
    RC_TRY(createAndSet(string, factory, [&](TarnString* created) {
        return StringSetUTF8String(created, text, strlen(text));
    }));
    return RC_SUCCESS;
}

RC StringCreateFromUtf16String(TarnString** string, StringFactory* factory, const char16_t* units,
                               int64_t length)
{
    RC_REQUIRE(string != nullptr && units != nullptr);
    RC_TRY(createAndSet(string, factory,
                        [&](TarnString* created) { return StringSetUTF16String(created, units, length); }));
    return RC_SUCCESS;
}

RC StringCreateCopy(TarnString** string, const TarnString* source)
{
    RC_REQUIRE(string != nullptr && source != nullptr);
    RC_TRY(createAndSet(string, source->factory,
                        [&](TarnString* created) { return StringSetString(created, source); }));
    return RC_SUCCESS;
}

RC StringRetain(TarnString** out, TarnString* string)
{
    RC_REQUIRE(out != nullptr && string != nullptr);
    RecordRetain(string);
    *out = string;
    return RC_SUCCESS;
}

void StringReplaceHeld(TarnString** slot, TarnString* replacement)
{
    TarnString* old = *slot;
    *slot = replacement;
    RC_RELEASE(StringDestroy, old);
}

RC StringHoldReference(TarnString** slot, TarnString* string)
{
    RC_REQUIRE(slot != nullptr);
    TarnString* held = nullptr;
    if (string != nullptr)
        RC_TRY(StringRetain(&held, string));
    StringReplaceHeld(slot, held);
    return RC_SUCCESS;
}

RC StringHoldCopy(TarnString** slot, const TarnString* string)
{
    RC_REQUIRE(slot != nullptr);
    TarnString* copy = nullptr;
    if (string != nullptr)
        RC_TRY(StringCreateCopy(&copy, string));
    StringReplaceHeld(slot, copy);
    return RC_SUCCESS;
}

// The teardown of the last reference: back to a pooling factory, or freed. A step that failed leaves the
// string whole for a later destroy to go on from there.
static RC tearDownString(TarnString* string)
{
    StringFactory* factory = string->factory;
    if (factory != nullptr) {
        bool pooling = false;
        RC_TRY(StringFactoryQueryPooling(factory, &pooling));
        if (pooling) {
            RC_TRY(StringClear(string));
            // Pooled strings hold no factory reference; the pool may hand this one to another thread at
            // once, so it is made ready before and not touched after.
            string->factory = nullptr;
            bool pooled = false;
            const RC rc = StringFactoryPoolPut(factory, string, &pooled);
            if (pooled) {
                // Another holder may have dropped its reference meanwhile, making this the factory's last;
                // should that teardown fail, the factory stays, and the string is not ours to keep it by.
                RC_RELEASE(StringFactoryDestroy, factory);
                return RC_SUCCESS;
            }
            string->factory = factory;
            RC_TRY(rc);
        }
        // A factory whose own teardown fails keeps this reference, so the string keeps the factory.
        RC_TRY(StringFactoryDestroy(factory));
        string->factory = nullptr;
    }
    RC_TRY(freeString(string));
    return RC_SUCCESS;
}

RC StringDestroy(TarnString* string)
{
    RC_REQUIRE(string != nullptr);
    RC_TRY(RecordRelease(string, [string]() { return tearDownString(string); }));
    return RC_SUCCESS;
}

RC StringDestroyPooled(TarnString* string)
{
    RC_REQUIRE(string != nullptr);
    RC_TRY(freeString(string));
    return RC_SUCCESS;
}

RC StringLock(const TarnString* string)
{
    RC_REQUIRE(string != nullptr);
    if (string->lock != nullptr)
        RC_TRY(MutexLock(string->lock));
    return RC_SUCCESS;
}

RC StringUnlock(const TarnString* string)
{
    RC_REQUIRE(string != nullptr);
    if (string->lock != nullptr)
        RC_TRY(MutexUnlock(string->lock));
    return RC_SUCCESS;
}

// Stores units in a form's buffer, under the string's lock, as its only form; the caller traces a failure.
template <typename T>
static RC storeOnlyForm(TarnString* string, GrowArray<T>& buffer, uint32_t form, const T* units,
                        uint64_t count)
{
    const RC checked = checkLength(count);
    if (checked != RC_SUCCESS)
        return checked;
    MutexHolder holder(string->lock);
    if (holder.result() != RC_SUCCESS)
        return holder.result();
    const RC stored = storeUnits(buffer, units, static_cast<uint32_t>(count));
    if (stored == RC_SUCCESS)
        makeOnlyForm(string, form);
    return stored;
}

RC StringSetUTF16String(TarnString* string, const char16_t* units, int64_t length)
{
    RC_REQUIRE(string != nullptr && units != nullptr);
    const uint64_t count = length < 0 ? UTF16Length(units) : static_cast<uint64_t>(length);
    RC_TRY(storeOnlyForm(string, string->utf16, STRING_FORM_UTF16, units, count));
    return RC_SUCCESS;
}

RC StringSetUTF8String(TarnString* string, const char* bytes, uint64_t length)
{
    RC_REQUIRE(string != nullptr && bytes != nullptr);
    RC_TRY(storeOnlyForm(string, string->utf8, STRING_FORM_UTF8, bytes, length));
    return RC_SUCCESS;
}

RC StringSetCodepageString(TarnString* string, StringEncoding encoding, const char* bytes, uint64_t length)
{
    RC_REQUIRE(string != nullptr && encoding != nullptr && bytes != nullptr);
    if (checkLength(length) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_RANGE);
    uint32_t count = static_cast<uint32_t>(length);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    StringEncodingEntry* entry = nullptr;
    int32_t type = STRING_ENCODING_OTHER;
    RC_TRY(StringFactoryOpenEncoding(string->factory, encoding, true, &entry));
    RC_TRY(StringFactoryQueryEncodingType(string->factory, encoding, &type));
    if (type == STRING_ENCODING_UTF8) {
        RC_TRY(StringSetUTF8String(string, bytes, count));
        return RC_SUCCESS;
    }
    if (type == STRING_ENCODING_SINGLE_BYTE) {
        StringEncoding interned = nullptr;
        RC_TRY(StringFactoryQueryEncodingName(string->factory, &interned, encoding));
        while (count > 0 && bytes[count - 1] == '\0')
            --count;
        const RC rc = storeUnits(string->codepage, bytes, count);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        string->encoding = interned;
        keepForms(string, STRING_FORM_CODEPAGE);
        makeOnlyForm(string, STRING_FORM_CODEPAGE);
        return RC_SUCCESS;
    }
    // Decoded aside, so a failure leaves the earlier text in place.
    GrowArray<char16_t> decoded;
    RC_TRY(StringEncodingEntryDecode(entry, bytes, count, &decoded, 0));
    while (decoded.count > 0 && decoded.data[decoded.count - 1] == 0)
        --decoded.count;
    string->utf16.swap(decoded);
    keepForms(string, STRING_FORM_UTF16);
    makeOnlyForm(string, STRING_FORM_UTF16);
    return RC_SUCCESS;
}

// Copies the code-page form as it stands. Setting the bytes anew would drop trailing zero bytes, which an
// append in the same encoding keeps, and the copy would hold another text.
static RC copyCodepage(TarnString* target, const TarnString* source)
{
    StringEncoding encoding = source->encoding;
    // Handles are the factory's own; another factory has its own handle for the name.
    if (target->factory != source->factory)
        RC_TRY(StringFactoryQueryEncodingName(target->factory, &encoding, source->encoding));
    const RC rc = storeUnits(target->codepage, source->codepage.data, source->codepage.count);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    target->encoding = encoding;
    keepForms(target, STRING_FORM_CODEPAGE);
    makeOnlyForm(target, STRING_FORM_CODEPAGE);
    return RC_SUCCESS;
}

RC StringSetString(TarnString* target, const TarnString* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    PairHolder holder(target, source);
    RC_TRY(holder.result());
    if ((source->validForms & STRING_FORM_UTF16) != 0)
        RC_TRY(StringSetUTF16String(target, source->utf16.data, source->utf16.count));
    else if ((source->validForms & STRING_FORM_UTF8) != 0)
        RC_TRY(StringSetUTF8String(target, source->utf8.data, source->utf8.count));
    else if ((source->validForms & STRING_FORM_CODEPAGE) != 0)
        RC_TRY(copyCodepage(target, source));
    return RC_SUCCESS;
}

RC StringClear(TarnString* string)
{
    RC_REQUIRE(string != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    string->form = STRING_FORM_NONE;
    string->validForms = 0;
    string->codepage.count = 0;
    string->utf8.count = 0;
    string->utf16.count = 0;
    forgetExport(string);
    return RC_SUCCESS;
}

RC StringMakeUTF16(const TarnString* constString)
{
    RC_REQUIRE(constString != nullptr);
    TarnString* string = writable(constString);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    if ((string->validForms & STRING_FORM_UTF16) != 0)
        return RC_SUCCESS;
    StringEncodingEntry* entry = nullptr;
    if ((string->validForms & STRING_FORM_CODEPAGE) != 0) {
        RC_TRY(StringFactoryOpenEncoding(string->factory, string->encoding, true, &entry));
        RC_TRY(StringEncodingEntryDecode(entry, string->codepage.data, string->codepage.count, &string->utf16,
                                         0));
    } else if ((string->validForms & STRING_FORM_UTF8) != 0) {
        RC_TRY(StringFactoryOpenEncoding(string->factory, StringEncodingUTF8, true, &entry));
        RC_TRY(StringEncodingEntryDecode(entry, string->utf8.data, string->utf8.count, &string->utf16, 0));
    } else {
        const char16_t empty = 0;
        const RC rc = storeUnits(string->utf16, &empty, 0);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    string->validForms |= STRING_FORM_UTF16;
    return RC_SUCCESS;
}

RC StringMakeUTF8(const TarnString* constString)
{
    RC_REQUIRE(constString != nullptr);
    TarnString* string = writable(constString);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    if ((string->validForms & STRING_FORM_UTF8) != 0)
        return RC_SUCCESS;
    RC_TRY(StringMakeUTF16(string));
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(string->factory, StringEncodingUTF8, true, &entry));
    RC_TRY(StringEncodingEntryEncode(entry, string->utf16.data, string->utf16.count, &string->utf8));
    string->validForms.fetch_or(STRING_FORM_UTF8, std::memory_order_release);
    return RC_SUCCESS;
}

// Hands out a buffer's text and, when asked for, its length.
template <typename T> static RC handOut(const GrowArray<T>& buffer, const T** text, uint32_t* length)
{
    *text = buffer.data;
    if (length != nullptr)
        *length = buffer.count;
    return RC_SUCCESS;
}

// The UTF-8 form, made under the lock only when it is not valid yet; `length` may be NULL.
static RC handOutUTF8(const TarnString* string, const char** text, uint32_t* length)
{
    if ((string->validForms.load(std::memory_order_acquire) & STRING_FORM_UTF8) != 0)
        return handOut(string->utf8, text, length);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    RC_TRY(StringMakeUTF8(string));
    return handOut(string->utf8, text, length);
}

RC StringQueryUTF8String(const TarnString* string, const char** text)
{
    RC_REQUIRE(string != nullptr && text != nullptr);
    return handOutUTF8(string, text, nullptr);
}

RC StringQueryUTF8Bytes(const TarnString* string, const char** text, uint32_t* length)
{
    RC_REQUIRE(string != nullptr && text != nullptr && length != nullptr);
    return handOutUTF8(string, text, length);
}

RC StringQueryMemoryUsage(const TarnString* string, uint64_t* bytes)
{
    RC_REQUIRE(string != nullptr && bytes != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    *bytes = (string->lock != nullptr ? sizeof(LockedString) : sizeof(_TarnString)) +
             string->codepage.capacity + string->utf8.capacity +
             uint64_t{string->utf16.capacity} * sizeof(char16_t);
    return RC_SUCCESS;
}

RC StringQueryUTF16String(const TarnString* string, const char16_t** units, uint32_t* length)
{
    RC_REQUIRE(string != nullptr && units != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    RC_TRY(StringMakeUTF16(string));
    return handOut(string->utf16, units, length);
}

// What a query hands back, or null, traced, when it fails.
template <typename T, typename Query> static const T* queriedOrNull(Query query)
{
    const T* text = nullptr;
    const RC rc = query(&text);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return nullptr;
    }
    return text;
}

const char* StringGetUTF8String(const TarnString* string)
{
    return queriedOrNull<char>([&](const char** text) { return StringQueryUTF8String(string, text); });
}

const char16_t* StringGetUTF16String(const TarnString* string)
{
    return queriedOrNull<char16_t>(
        [&](const char16_t** units) { return StringQueryUTF16String(string, units, nullptr); });
}

const char* StringGetCodepageString(const TarnString* string)
{
    return queriedOrNull<char>([&](const char** bytes) {
        return StringConvertToCodepage(string, StringEncodingDefault, bytes, nullptr);
    });
}

// The export slot of an encoding, by its name as a caller gives it or, with `interned`, by the entry's name.
static ExportSlot* findExport(TarnString* string, StringEncoding encoding, bool interned)
{
    for (ExportSlot* slot = &string->exports; slot != nullptr; slot = slot->next) {
        if (slot->encoding != nullptr &&
            (interned ? slot->encoding == encoding : strcmp(slot->encoding, encoding) == 0))
            return slot;
    }
    return nullptr;
}

// An empty slot: the string's own when free, else one chained after the others.
static ExportSlot* emptyExport(TarnString* string)
{
    ExportSlot* last = nullptr;
    for (ExportSlot* slot = &string->exports; slot != nullptr; slot = slot->next) {
        if (slot->encoding == nullptr)
            return slot;
        last = slot;
    }
    void* memory = MemAllocZero(sizeof(ExportSlot));
    if (memory == nullptr)
        return nullptr;
    last->next = new (memory) ExportSlot();
    return last->next;
}

RC StringConvertToCodepage(const TarnString* constString, StringEncoding encoding, const char** bytes,
                           uint32_t* length)
{
    RC_REQUIRE(constString != nullptr && encoding != nullptr && bytes != nullptr);
    TarnString* string = writable(constString);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    // Slots remember entry names of the string's factory, which outlive any name a caller passes, so
    // comparing by content is safe and matches static and interned handles alike.
    if (const ExportSlot* slot = findExport(string, encoding, false))
        return handOut(slot->bytes, bytes, length);
    if ((string->validForms & STRING_FORM_CODEPAGE) != 0 && strcmp(string->encoding, encoding) == 0)
        return handOut(string->codepage, bytes, length);
    RC_TRY(StringMakeUTF16(string));
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(string->factory, encoding, true, &entry));
    // A name longer than an entry keeps is found by its entry only; one slot per entry keeps the list
    // as short as the encodings asked for.
    if (const ExportSlot* slot = findExport(string, entry->name, true))
        return handOut(slot->bytes, bytes, length);
    ExportSlot* slot = emptyExport(string);
    if (slot == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    RC_TRY(StringEncodingEntryEncode(entry, string->utf16.data, string->utf16.count, &slot->bytes));
    slot->encoding = entry->name;
    return handOut(slot->bytes, bytes, length);
}

RC StringQueryEncoding(const TarnString* string, StringEncoding* encoding)
{
    RC_REQUIRE(string != nullptr && encoding != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    switch (string->form) {
    case STRING_FORM_CODEPAGE:
        *encoding = string->encoding;
        break;
    case STRING_FORM_UTF8:
        *encoding = StringEncodingUTF8;
        break;
    case STRING_FORM_UTF16:
        *encoding = StringEncodingUTF16;
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}

static uint32_t countOfForm(const TarnString* string, uint32_t form)
{
    switch (form) {
    case STRING_FORM_CODEPAGE:
        return string->codepage.count;
    case STRING_FORM_UTF8:
        return string->utf8.count;
    case STRING_FORM_UTF16:
        return string->utf16.count;
    default:
        return 0;
    }
}

bool StringIsEmpty(const TarnString* string)
{
    if (string == nullptr)
        return true;
    MutexHolder holder(string->lock);
    return string->form == STRING_FORM_NONE || countOfForm(string, string->form) == 0;
}

RC StringQueryEmpty(const TarnString* string, bool* empty)
{
    RC_REQUIRE(string != nullptr && empty != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    *empty = StringIsEmpty(string);
    return RC_SUCCESS;
}

// Brings two locked strings to one form, converting as little as possible.
static RC selectCommonForm(const TarnString* first, const TarnString* second, uint32_t* form)
{
    const uint32_t a = first->validForms;
    const uint32_t b = second->validForms;
    if ((a & b & STRING_FORM_UTF16) != 0) {
        *form = STRING_FORM_UTF16;
    } else if ((a & b & STRING_FORM_UTF8) != 0) {
        *form = STRING_FORM_UTF8;
    } else if ((a & b & STRING_FORM_CODEPAGE) != 0 && first->encoding == second->encoding) {
        *form = STRING_FORM_CODEPAGE;
    } else if ((a & STRING_FORM_UTF16) != 0) {
        RC_TRY(StringMakeUTF16(second));
        *form = STRING_FORM_UTF16;
    } else if ((b & STRING_FORM_UTF16) != 0) {
        RC_TRY(StringMakeUTF16(first));
        *form = STRING_FORM_UTF16;
    } else if ((a & STRING_FORM_UTF8) != 0) {
        RC_TRY(StringMakeUTF8(second));
        *form = STRING_FORM_UTF8;
    } else if ((b & STRING_FORM_UTF8) != 0) {
        RC_TRY(StringMakeUTF8(first));
        *form = STRING_FORM_UTF8;
    } else {
        RC_TRY(StringMakeUTF16(first));
        RC_TRY(StringMakeUTF16(second));
        *form = STRING_FORM_UTF16;
    }
    return RC_SUCCESS;
}

static int countDifference(uint32_t first, uint32_t second)
{
    // Both counts are at most INT32_MAX, so the difference fits.
    return static_cast<int>(static_cast<int64_t>(second) - static_cast<int64_t>(first));
}

// Compares the common part byte by byte, then the lengths.
template <typename T> static int compareUnits(const GrowArray<T>& first, const GrowArray<T>& second)
{
    const uint32_t shorter = first.count < second.count ? first.count : second.count;
    const int result = shorter == 0 ? 0 : memcmp(second.data, first.data, shorter * sizeof(T));
    return result != 0 ? result : countDifference(first.count, second.count);
}

static int compareLocked(const TarnString* first, const TarnString* second)
{
    uint32_t form = STRING_FORM_NONE;
    if (selectCommonForm(first, second, &form) != RC_SUCCESS)
        return 0;
    switch (form) {
    case STRING_FORM_CODEPAGE: {
        // Shorter texts sort first; equal lengths compare every byte, embedded zeros included.
        const int difference = countDifference(first->codepage.count, second->codepage.count);
        if (difference != 0 || first->codepage.count == 0)
            return difference;
        return memcmp(second->codepage.data, first->codepage.data, first->codepage.count);
    }
    case STRING_FORM_UTF8:
        return compareUnits(first->utf8, second->utf8);
    default:
        return compareUnits(first->utf16, second->utf16);
    }
}

int StringCompare(const TarnString* first, const TarnString* second)
{
    if (first == second)
        return 0;
    if (first == nullptr)
        return 1;
    if (second == nullptr)
        return -1;
    PairHolder holder(first, second);
    if (holder.result() != RC_SUCCESS)
        return 0;
    return compareLocked(first, second);
}

int StringCompareExact(const TarnString* first, const TarnString* second)
{
    return StringCompare(first, second);
}

int StringCompareAsUTF16(const TarnString* first, const TarnString* second)
{
    if (first == second)
        return 0;
    if (first == nullptr)
        return 1;
    if (second == nullptr)
        return -1;
    PairHolder holder(first, second);
    if (holder.result() != RC_SUCCESS)
        return 0;
    if (StringMakeUTF16(first) != RC_SUCCESS || StringMakeUTF16(second) != RC_SUCCESS)
        return 0;
    return compareLocked(first, second);
}

int StringCompareUTF8Bytes(const TarnString* first, const TarnString* second)
{
    if (first == second)
        return 0;
    if (first == nullptr || second == nullptr)
        return first == nullptr ? -1 : 1;
    PairHolder holder(first, second);
    if (holder.result() != RC_SUCCESS)
        return 0;
    // The cached UTF-8 form: names are compared this way on every index probe.
    if (StringMakeUTF8(first) != RC_SUCCESS || StringMakeUTF8(second) != RC_SUCCESS)
        return 0;
    const char* a = first->utf8.data;
    const char* b = second->utf8.data;
    const uint32_t lengthA = first->utf8.count;
    const uint32_t lengthB = second->utf8.count;
    if (lengthA == 0 || lengthB == 0)
        return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
    const int bytes = memcmp(a, b, lengthA < lengthB ? lengthA : lengthB);
    if (bytes != 0)
        return bytes < 0 ? -1 : 1;
    return lengthA < lengthB ? -1 : lengthA > lengthB ? 1 : 0;
}

RC StringAppend(TarnString* target, const TarnString* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    PairHolder holder(target, source);
    RC_TRY(holder.result());
    uint32_t form = STRING_FORM_NONE;
    RC_TRY(selectCommonForm(target, source, &form));
    RC rc = RC_SUCCESS;
    switch (form) {
    case STRING_FORM_CODEPAGE:
        rc = appendUnits(target->codepage, source->codepage.data, source->codepage.count);
        break;
    case STRING_FORM_UTF8:
        rc = appendUnits(target->utf8, source->utf8.data, source->utf8.count);
        break;
    default:
        rc = appendUnits(target->utf16, source->utf16.data, source->utf16.count);
        break;
    }
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    keepForms(target, form);
    makeOnlyForm(target, form);
    return RC_SUCCESS;
}

RC StringAppendCodepageString(TarnString* target, StringEncoding encoding, const char* bytes, uint64_t length)
{
    RC_REQUIRE(target != nullptr && encoding != nullptr && bytes != nullptr);
    if (checkLength(length) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const uint32_t count = static_cast<uint32_t>(length);
    MutexHolder holder(target->lock);
    RC_TRY(holder.result());
    StringEncoding interned = nullptr;
    RC_TRY(StringFactoryQueryEncodingName(target->factory, &interned, encoding));
    if (target->form == STRING_FORM_CODEPAGE && target->encoding == interned) {
        const RC rc = appendUnits(target->codepage, bytes, count);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        keepForms(target, STRING_FORM_CODEPAGE);
        makeOnlyForm(target, STRING_FORM_CODEPAGE);
        return RC_SUCCESS;
    }
    StringEncodingEntry* entry = nullptr;
    RC_TRY(StringFactoryOpenEncoding(target->factory, interned, true, &entry));
    RC_TRY(StringMakeUTF16(target));
    if (static_cast<uint64_t>(target->utf16.count) + count > INT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_TRY(StringEncodingEntryDecode(entry, bytes, count, &target->utf16, target->utf16.count));
    keepForms(target, STRING_FORM_UTF16);
    makeOnlyForm(target, STRING_FORM_UTF16);
    return RC_SUCCESS;
}

RC StringAppendFormat(TarnString* target, const char* format, ...)
{
    RC_REQUIRE(target != nullptr && format != nullptr);
    char buffer[1024] = {0};
    size_t length = 0;
    va_list arguments;
    va_start(arguments, format);
    const RC rc = TextFormatV(buffer, sizeof(buffer), &length, format, arguments);
    va_end(arguments);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    RC_TRY(StringAppendCodepageString(target, StringEncodingDefault, buffer, length));
    return RC_SUCCESS;
}

RC StringQueryLastChar(const TarnString* string, char16_t* last)
{
    RC_REQUIRE(string != nullptr && last != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    char16_t value = 0;
    const GrowArray<char>* bytes = string->form == STRING_FORM_CODEPAGE ? &string->codepage
                                   : string->form == STRING_FORM_UTF8   ? &string->utf8
                                                                        : nullptr;
    if (bytes != nullptr && bytes->count > 0)
        value = static_cast<char16_t>(
            static_cast<int16_t>(static_cast<signed char>(bytes->data[bytes->count - 1])));
    else if (string->form == STRING_FORM_UTF16 && string->utf16.count > 0)
        value = string->utf16.data[string->utf16.count - 1];
    *last = value;
    return RC_SUCCESS;
}

bool StringStartsWithCString(const TarnString* string, const char* prefix)
{
    if (string == nullptr || prefix == nullptr)
        return false;
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (StringConvertToCodepage(string, StringEncodingDefault, &bytes, &length) != RC_SUCCESS)
        return false;
    const size_t prefixLength = strlen(prefix);
    return prefixLength <= length && memcmp(bytes, prefix, prefixLength) == 0;
}

bool StringIsHex(const TarnString* string)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    if (string == nullptr ||
        StringConvertToCodepage(string, StringEncodingDefault, &bytes, &length) != RC_SUCCESS) {
        TraceMessageHigh(nullptr, kEngineSource, __LINE__, "String is empty - can't check for hex chars");
        return true;
    }
    for (uint32_t i = 0; i < length; ++i) {
        if (kHexDigitValues[static_cast<uint8_t>(bytes[i])] < 0)
            return false;
    }
    return true;
}

RC StringQueryUTF8WithUnderscores(const TarnString* string, char** text)
{
    RC_REQUIRE(string != nullptr && text != nullptr);
    MutexHolder holder(string->lock);
    RC_TRY(holder.result());
    const char* utf8 = nullptr;
    RC_TRY(StringQueryUTF8String(string, &utf8));
    const uint32_t length = string->utf8.count;
    char* copy = static_cast<char*>(MemAlloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    for (uint32_t i = 0; i < length; ++i)
        copy[i] = utf8[i] == ' ' ? '_' : utf8[i];
    copy[length] = '\0';
    *text = copy;
    return RC_SUCCESS;
}

bool StringIsTrueWord(const char* text)
{
    if (text == nullptr)
        return false;
    return strcmp(text, "TRUE") == 0 || strcmp(text, "true") == 0 || strcmp(text, "YES") == 0 ||
           strcmp(text, "yes") == 0;
}

const char* BoolQueryYesNoText(bool flag)
{
    return flag ? "yes" : "no";
}

bool StringIsUTF8LeadByte(uint8_t byte)
{
    return byte >= 194 && byte <= 244;
}

bool StringIsASCIIByte(uint8_t byte)
{
    return byte < 128;
}

bool StringIsUTF8ContinuationByte(uint8_t byte)
{
    return byte >= 128 && byte <= 191;
}

uint32_t UTF16Length(const char16_t* units)
{
    if (units == nullptr)
        return 0;
    uint64_t length = 0;
    while (units[length] != 0)
        ++length;
    return length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length);
}

RC StringFormatBinary(char* buffer, size_t bufferSize, int32_t width, uint64_t value)
{
    RC_REQUIRE(buffer != nullptr);
    if (width < 0 || width > 64) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Format binary requested with more than 64 bit");
        width = 64;
    }
    uint32_t digits = static_cast<uint32_t>(width);
    if (width == 0) {
        // Whole bytes from the highest non-zero one; the lowest byte is always written.
        uint32_t bytes = 1;
        while (bytes < 8 && (value >> (8 * bytes)) != 0)
            ++bytes;
        digits = 8 * bytes;
    }
    if (bufferSize <= digits)
        return RC_FAIL(RC_BUFFER_TOO_SMALL);
    for (uint32_t i = 0; i < digits; ++i)
        buffer[i] = ((value >> (digits - 1 - i)) & 1) != 0 ? '1' : '0';
    buffer[digits] = '\0';
    return RC_SUCCESS;
}
