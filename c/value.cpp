#include "c/value.h"

#include "c/array.h"
#include "c/bytearraywrite.h"
#include "c/byteorder.h"
#include "c/bytestorage.h"
#include "c/byteview.h"
#include "c/error.h"
#include "c/holders.h"
#include "c/record.h"
#include "c/slab.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"
#include "c/valuebytes.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <type_traits>

ENGINE_SOURCE("c/value");

// What few values have (fixed values are named, scripts attach data): kept apart, so that the values a
// mapping makes by the million stay small.
struct ValueExtra {
    TarnString* name;
    TarnString* description;
    void* userData;
    FNVALUE_RELEASE_USERDATA releaseUserData;
};

struct _Value {
    RecordHeader header;
    VALUE_TYPE type;
    uint32_t bitSize; // numbers: 0..64, the width of their binary text form
    ValueExtra* extra;
    union {
        uint64_t unsignedNumber; // VALUE_NUMBER_UNSIGNED
        int64_t signedNumber;    // VALUE_NUMBER_SIGNED
        double floatNumber;      // VALUE_NUMBER_FLOAT
        uint8_t boolean;         // VALUE_BOOLEAN: 0 or 1
        TarnString* string;      // VALUE_STRING: an owned reference, NULL once cleared
    } payload;
    // VALUE_BINARY: bits left-aligned, spare low bits of the last byte zero. VALUE_STRING with pending
    // text: the factory (a reference, or NULL) and then the text.
    GrowArray<uint8_t> bytes;
    uint64_t bitLength; // VALUE_BINARY: significant bits of `bytes`; VALUE_STRING: bytes of pending text
};

static_assert(sizeof(Value) <= 72, "values are made by the million");

static TarnString* nameOf(const Value* value)
{
    return value->extra != nullptr ? value->extra->name : nullptr;
}

static TarnString* descriptionOf(const Value* value)
{
    return value->extra != nullptr ? value->extra->description : nullptr;
}

// The value's extra part, made at the first use.
static RC extraOf(Value* value, ValueExtra** extra)
{
    if (value->extra == nullptr) {
        value->extra = MemAllocRecord<ValueExtra>();
        if (value->extra == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    *extra = value->extra;
    return RC_SUCCESS;
}

// 2^63 and 2^64, the bounds of the 64-bit conversions, are exact doubles.
static const double kTwoTo63 = 9223372036854775808.0;
static const double kTwoTo64 = 18446744073709551616.0;

// A mapped string keeps its text as bytes of the default code page until the string is asked for: most
// mapped strings are never looked at one by one, and a string record costs several times its text.
static bool hasPendingText(const Value* value)
{
    return value->type == VALUE_STRING && value->bitLength != 0;
}

static StringFactory* pendingFactory(const Value* value)
{
    StringFactory* factory = nullptr;
    memcpy(&factory, value->bytes.data, sizeof factory);
    return factory;
}

// The string of a string value (NULL when it has none), made from pending text at the first ask. Two
// readers of one value may ask at once: the first string published wins and the other is let go.
static RC stringOf(const Value* value, TarnString** out)
{
    TarnString* string = __atomic_load_n(&value->payload.string, __ATOMIC_ACQUIRE);
    if (string != nullptr || !hasPendingText(value)) {
        *out = string;
        return RC_SUCCESS;
    }
    TarnString* made = nullptr;
    RC_TRY(StringCreateFromCodepageStringWithLength(
        &made, pendingFactory(value), StringEncodingDefault,
        reinterpret_cast<const char*>(value->bytes.data + sizeof(StringFactory*)), value->bitLength));
    TarnString* expected = nullptr;
    auto* slot = const_cast<TarnString**>(&value->payload.string);
    if (!__atomic_compare_exchange_n(slot, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        RC_RELEASE(StringDestroy, made);
        made = expected;
    }
    *out = made;
    return RC_SUCCESS;
}

// The string for readers that cannot fail: NULL when it cannot be made.
static TarnString* stringOrNull(const Value* value)
{
    TarnString* string = nullptr;
    return stringOf(value, &string) == RC_SUCCESS ? string : nullptr;
}

// Frees a string or the bits the value holds; the type and a number stay. On failure the payload is kept
// whole.
static RC releasePayload(Value* value)
{
    if (value->type == VALUE_STRING) {
        RC_TRY_RELEASE(StringDestroy, value->payload.string);
        if (hasPendingText(value)) {
            StringFactory* factory = pendingFactory(value);
            RC_TRY_RELEASE(StringFactoryDestroy, factory);
            value->bytes.release();
            value->bitLength = 0;
        }
    } else if (value->type == VALUE_BINARY) {
        value->bytes.release();
        value->bitLength = 0;
    }
    return RC_SUCCESS;
}

// Values come by the million (every result holds some), so they share 64 KiB chunks instead of one heap
// block each. The slab is never destroyed: values are still released during the static destructors, after a
// static slab would be gone, and by threads still running when the process exits.
static SharedSlab& valueSlab()
{
    static SharedSlab* slab = new SharedSlab(sizeof(Value));
    return *slab;
}

RC ValueCreate(Value** value)
{
    RC_REQUIRE(value != nullptr);
    void* memory = valueSlab().allocate();
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *value = RecordConstruct<Value>(memory);
    return RC_SUCCESS;
}

RC ValueCreateCopy(Value** value, const Value* source)
{
    RC_REQUIRE(value != nullptr && source != nullptr);
    Value* created = nullptr;
    RC_TRY(ValueCreate(&created));
    ValueHolder held(created);
    RC_TRY(ValueCopy(created, source));
    *value = held.release();
    return RC_SUCCESS;
}

// A copy of a string, none for none, into a scoped owner.
static RC copyInto(StringHolder* held, const TarnString* string)
{
    TarnString* copy = nullptr;
    RC_TRY(StringHoldCopy(&copy, string));
    held->reset(copy);
    return RC_SUCCESS;
}

RC ValueCopy(Value* target, const Value* source)
{
    RC_REQUIRE(target != nullptr && source != nullptr);
    if (target == source)
        return RC_SUCCESS;
    // Everything new is made before anything of the target is let go, so a failure leaves it as it was.
    ValueExtra* extra = nullptr;
    const bool named = nameOf(source) != nullptr || descriptionOf(source) != nullptr;
    if (named)
        RC_TRY(extraOf(target, &extra));
    StringHolder name;
    StringHolder description;
    StringHolder string;
    GrowArray<uint8_t> bytes;
    RC_TRY(copyInto(&name, nameOf(source)));
    RC_TRY(copyInto(&description, descriptionOf(source)));
    if (source->type == VALUE_STRING) {
        TarnString* sourceString = nullptr;
        RC_TRY(stringOf(source, &sourceString));
        RC_TRY(copyInto(&string, sourceString));
    }
    if (source->type == VALUE_BINARY)
        RC_TRY(bytes.insertAt(0, source->bytes.data, source->bytes.count));
    if (source->type != VALUE_NONE)
        RC_TRY(releasePayload(target));
    if (name != nullptr)
        StringReplaceHeld(&extra->name, name.release());
    if (description != nullptr)
        StringReplaceHeld(&extra->description, description.release());
    switch (source->type) {
    case VALUE_NONE:
        break;
    case VALUE_BINARY:
        target->bytes.swap(bytes);
        target->bitLength = static_cast<uint64_t>(target->bytes.count) * 8;
        break;
    case VALUE_BOOLEAN:
        target->payload.boolean = source->payload.boolean;
        break;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
        target->payload.unsignedNumber = source->payload.unsignedNumber;
        target->bitSize = source->bitSize;
        break;
    case VALUE_NUMBER_FLOAT:
        target->payload.floatNumber = source->payload.floatNumber;
        break;
    case VALUE_STRING:
        target->payload.string = string.release();
        break;
    }
    if (source->type != VALUE_NONE)
        target->type = source->type;
    return RC_SUCCESS;
}

RC ValueCreateReference(Value** out, Value* value)
{
    RC_REQUIRE(out != nullptr && value != nullptr);
    RecordRetain(value);
    *out = value;
    return RC_SUCCESS;
}

RC ValueDestroy(Value* value)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(RecordRelease(value, [value]() -> RC {
        if (ValueExtra* extra = value->extra) {
            RC_TRY_RELEASE(StringDestroy, extra->name);
            RC_TRY_RELEASE(StringDestroy, extra->description);
        }
        RC_TRY(releasePayload(value));
        if (ValueExtra* extra = value->extra) {
            if (extra->releaseUserData != nullptr && extra->userData != nullptr)
                RC_TRY(extra->releaseUserData(extra->userData));
            MemFree(extra);
            value->extra = nullptr;
        }
        RecordDestruct(value);
        valueSlab().release(value);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC ValueDestroyArrayItem(Value* value)
{
    RC_TRY(ValueDestroy(value));
    return RC_SUCCESS;
}

RC ValueSetUserData(Value* value, void* userData, FNVALUE_RELEASE_USERDATA release)
{
    RC_REQUIRE(value != nullptr);
    if (userData == nullptr && release == nullptr && value->extra == nullptr)
        return RC_SUCCESS;
    ValueExtra* extra = nullptr;
    RC_TRY(extraOf(value, &extra));
    extra->userData = userData;
    extra->releaseUserData = release;
    return RC_SUCCESS;
}

RC ValueReset(Value* value)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    value->type = VALUE_NONE;
    value->payload = {};
    return RC_SUCCESS;
}

RC ValueClear(Value* value)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    return RC_SUCCESS;
}

RC ValueQueryType(const Value* value, VALUE_TYPE* type)
{
    RC_REQUIRE(value != nullptr && type != nullptr);
    *type = value->type;
    return RC_SUCCESS;
}

RC ValueQueryName(const Value* value, TarnString** name)
{
    RC_REQUIRE(value != nullptr && name != nullptr);
    *name = nameOf(value);
    return RC_SUCCESS;
}

RC ValueQueryDescription(const Value* value, TarnString** description)
{
    RC_REQUIRE(value != nullptr && description != nullptr);
    *description = descriptionOf(value);
    return RC_SUCCESS;
}

// Holds a text in a field of the value's extra part; taking none away needs no extra part made.
static RC setExtraText(Value* value, TarnString* ValueExtra::*field, TarnString* text)
{
    if (text == nullptr && value->extra == nullptr)
        return RC_SUCCESS;
    ValueExtra* extra = nullptr;
    RC_TRY(extraOf(value, &extra));
    RC_TRY(StringHoldReference(&(extra->*field), text));
    return RC_SUCCESS;
}

RC ValueSetName(Value* value, TarnString* name)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(setExtraText(value, &ValueExtra::name, name));
    return RC_SUCCESS;
}

RC ValueSetDescription(Value* value, TarnString* description)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(setExtraText(value, &ValueExtra::description, description));
    return RC_SUCCESS;
}

RC ValueQueryMemoryUsage(const Value* value, uint64_t* bytes)
{
    RC_REQUIRE(value != nullptr && bytes != nullptr);
    uint64_t total = sizeof(Value) + value->bytes.capacity;
    const auto addString = [&total](const TarnString* string) -> RC {
        uint64_t held = 0;
        if (string != nullptr)
            RC_TRY(StringQueryMemoryUsage(string, &held));
        total += held;
        return RC_SUCCESS;
    };
    if (value->extra != nullptr) {
        total += sizeof(ValueExtra);
        RC_TRY(addString(value->extra->name));
        RC_TRY(addString(value->extra->description));
    }
    if (value->type == VALUE_STRING)
        RC_TRY(addString(value->payload.string));
    *bytes = total;
    return RC_SUCCESS;
}

RC ValueQueryBytes(const Value* value, const uint8_t** data, uint64_t* byteLength)
{
    RC_REQUIRE(value != nullptr && data != nullptr && byteLength != nullptr && value->type == VALUE_BINARY);
    *data = value->bytes.data;
    *byteLength = value->bytes.count;
    return RC_SUCCESS;
}

RC ValueQueryBitLength(const Value* value, uint64_t* bitLength)
{
    RC_REQUIRE(value != nullptr && bitLength != nullptr && value->type == VALUE_BINARY);
    *bitLength = value->bitLength;
    return RC_SUCCESS;
}

RC ValueQueryString(const Value* value, TarnString** string)
{
    RC_REQUIRE(value != nullptr && string != nullptr && value->type == VALUE_STRING);
    RC_TRY(stringOf(value, string));
    return RC_SUCCESS;
}

// Releases what the value held, then stores the new payload through `store` under the new type.
template <typename Store> static RC setPayload(Value* value, VALUE_TYPE type, Store store)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    value->type = type;
    store(value->payload);
    return RC_SUCCESS;
}

RC ValueSetNumberUnsigned(Value* value, uint64_t number)
{
    RC_TRY(setPayload(value, VALUE_NUMBER_UNSIGNED,
                      [number](auto& payload) { payload.unsignedNumber = number; }));
    return RC_SUCCESS;
}

RC ValueSetNumberSigned(Value* value, int64_t number)
{
    RC_TRY(
        setPayload(value, VALUE_NUMBER_SIGNED, [number](auto& payload) { payload.signedNumber = number; }));
    return RC_SUCCESS;
}

RC ValueSetNumberFloat(Value* value, double number)
{
    RC_TRY(setPayload(value, VALUE_NUMBER_FLOAT, [number](auto& payload) { payload.floatNumber = number; }));
    return RC_SUCCESS;
}

RC ValueSetBoolean(Value* value, bool boolean)
{
    RC_TRY(setPayload(value, VALUE_BOOLEAN, [boolean](auto& payload) { payload.boolean = boolean ? 1 : 0; }));
    return RC_SUCCESS;
}

RC ValueSetString(Value* value, TarnString* string)
{
    RC_REQUIRE(value != nullptr && string != nullptr);
    // The new reference is taken first: the string may be the one the value already holds.
    TarnString* retained = nullptr;
    RC_TRY(StringRetain(&retained, string));
    StringHolder held(retained);
    RC_TRY(ValueSetStringRef(value, retained));
    held.release();
    return RC_SUCCESS;
}

RC ValueSetStringRef(Value* value, TarnString* string)
{
    RC_REQUIRE(string != nullptr);
    RC_TRY(setPayload(value, VALUE_STRING, [string](auto& payload) { payload.string = string; }));
    return RC_SUCCESS;
}

RC ValueQuerySmallPayload(const Value* value, VALUE_TYPE* type, uint64_t* payload, uint32_t* bitSize,
                          bool* small)
{
    RC_REQUIRE(value != nullptr && type != nullptr && payload != nullptr && bitSize != nullptr &&
               small != nullptr);
    *small = false;
    if (value->extra != nullptr &&
        (value->extra->name != nullptr || value->extra->description != nullptr ||
         value->extra->userData != nullptr || value->extra->releaseUserData != nullptr))
        return RC_SUCCESS;
    switch (value->type) {
    case VALUE_BOOLEAN:
        *payload = value->payload.boolean;
        break;
    case VALUE_NUMBER_UNSIGNED:
        *payload = value->payload.unsignedNumber;
        break;
    case VALUE_NUMBER_SIGNED:
        *payload = static_cast<uint64_t>(value->payload.signedNumber);
        break;
    case VALUE_NUMBER_FLOAT:
        memcpy(payload, &value->payload.floatNumber, sizeof *payload);
        break;
    default:
        return RC_SUCCESS;
    }
    *type = value->type;
    *bitSize = value->bitSize;
    *small = true;
    return RC_SUCCESS;
}

RC ValueSetSmallPayload(Value* value, VALUE_TYPE type, uint64_t payload, uint32_t bitSize)
{
    RC_REQUIRE(value != nullptr && bitSize <= 64);
    switch (type) {
    case VALUE_BOOLEAN:
        RC_TRY(ValueSetBoolean(value, payload != 0));
        break;
    case VALUE_NUMBER_UNSIGNED:
        RC_TRY(ValueSetNumberUnsigned(value, payload));
        break;
    case VALUE_NUMBER_SIGNED:
        RC_TRY(ValueSetNumberSigned(value, static_cast<int64_t>(payload)));
        break;
    case VALUE_NUMBER_FLOAT: {
        double number = 0;
        memcpy(&number, &payload, sizeof number);
        RC_TRY(ValueSetNumberFloat(value, number));
        break;
    }
    default:
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    value->bitSize = bitSize;
    return RC_SUCCESS;
}

RC ValueSetClearedString(Value* value)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    value->payload.string = nullptr;
    value->type = VALUE_STRING;
    return RC_SUCCESS;
}

RC ValueCopySmallPayload(Value* target, VALUE_TYPE type, uint64_t payload, uint32_t bitSize)
{
    RC_REQUIRE(target != nullptr && bitSize <= 64);
    // As ValueCopy: integers bring their bit size, booleans and floats leave the target's.
    const uint32_t kept = target->bitSize;
    RC_TRY(ValueSetSmallPayload(target, type, payload, bitSize));
    if (type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED)
        target->bitSize = kept;
    return RC_SUCCESS;
}

RC ValueSetPendingText(Value* value, StringFactory* factory, const uint8_t* text, uint64_t length)
{
    RC_REQUIRE(value != nullptr && text != nullptr && length > 0 &&
               length <= UINT32_MAX - sizeof(StringFactory*));
    GrowArray<uint8_t> bytes;
    RC_TRY(bytes.insertAt(0, nullptr, static_cast<uint32_t>(sizeof(StringFactory*) + length)));
    StringFactory* retained = nullptr;
    if (factory != nullptr)
        RC_TRY(StringFactoryRetain(&retained, factory));
    ScopedRef<StringFactory, StringFactoryDestroy> owned(retained);
    RC_TRY(releasePayload(value));
    StringFactory* held = owned.release();
    memcpy(bytes.data, &held, sizeof held);
    memcpy(bytes.data + sizeof held, text, length);
    value->bytes.swap(bytes);
    value->bitLength = length;
    value->payload.string = nullptr;
    value->type = VALUE_STRING;
    return RC_SUCCESS;
}

RC ValueSetBitSize(Value* value, uint32_t bits)
{
    RC_REQUIRE(value != nullptr && bits <= 64);
    value->bitSize = bits;
    return RC_SUCCESS;
}

// The longest leading decimal number of the text and where it ends (the text itself when there is none).
// strtod alone would also read "inf", "nan" and hex floats, so that a text such as "info" became an
// infinity; numbers in values are decimal only.
static double parseDecimal(const char* text, const char** end)
{
    const char* p = text;
    while (TextIsCSpace(*p))
        ++p;
    const char* digits = p + (*p == '+' || *p == '-' ? 1 : 0);
    if (!TextIsCDigit(digits[0]) && !(digits[0] == '.' && TextIsCDigit(digits[1]))) {
        *end = text;
        return 0.0;
    }
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        *end = digits + 1;
        return *p == '-' ? -0.0 : 0.0;
    }
    char* parsed = nullptr;
    const double number = TextToDouble(text, &parsed);
    *end = parsed;
    return number;
}

// The leading decimal integer of the text (blanks, a sign, digits) as a sign and a magnitude that saturates
// at 2^64 - 1, and where it ends (the text itself when there is none), as strtoll reads base 10.
static void parseDecimalInteger(const char* text, const char** end, bool* negative, uint64_t* magnitude)
{
    const char* p = text;
    while (TextIsCSpace(*p))
        ++p;
    *negative = *p == '-';
    if (*p == '+' || *p == '-')
        ++p;
    *magnitude = 0;
    if (!TextIsCDigit(*p)) {
        *end = text;
        return;
    }
    for (; TextIsCDigit(*p); ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        *magnitude = *magnitude > (UINT64_MAX - digit) / 10 ? UINT64_MAX : *magnitude * 10 + digit;
    }
    *end = p;
}

// Runs read(text, &end) over the string's "ISO_8859-1:1987" text and writes the trace line when text is
// left after what it read. The length is asked for too, so that text after an embedded NUL counts.
template <typename Read> static RC readStringNumber(const TarnString* string, Read read)
{
    if (string == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    // The exported bytes belong to the string: hold its lock while reading them, as a sharer must.
    RC_TRY(StringLock(string));
    const char* text = nullptr;
    uint32_t length = 0;
    // The unlock runs whatever the conversion gave: the first failure of the two counts.
    FirstFailure failure;
    failure.keep(StringConvertToCodepage(string, StringEncodingDefault, &text, &length));
    if (failure.result() == RC_SUCCESS) {
        // Whoever reads errno after a math call next must not see what an out-of-range text or the trace
        // left.
        const int savedErrno = errno;
        const char* end = text;
        read(text, &end);
        if (end != text + length)
            TraceMessage(nullptr, kEngineSource, __LINE__, "Not whole string '%s' converted to number", text);
        errno = savedErrno;
    }
    failure.keep(StringUnlock(string));
    if (failure.result() != RC_SUCCESS)
        return RC_FAIL(failure.result());
    return RC_SUCCESS;
}

static RC stringToDouble(const TarnString* string, double* number)
{
    RC_TRY(readStringNumber(
        string, [number](const char* text, const char** end) { *number = parseDecimal(text, end); }));
    return RC_SUCCESS;
}

static RC stringToInteger(const TarnString* string, bool* negative, uint64_t* magnitude)
{
    RC_TRY(readStringNumber(string, [negative, magnitude](const char* text, const char** end) {
        parseDecimalInteger(text, end, negative, magnitude);
    }));
    return RC_SUCCESS;
}

// A negative magnitude beyond 2^63 saturates at INT64_MIN.
static int64_t negatedMagnitude(uint64_t magnitude)
{
    if (magnitude >= UINT64_C(0x8000000000000000))
        return INT64_MIN;
    return -static_cast<int64_t>(magnitude);
}

// Truncation toward zero that saturates where the double does not fit; NaN gives 0.
static uint64_t saturatedUnsigned(double number)
{
    uint64_t converted = 0;
    if (ValueConvertDoubleToUnsigned(number, &converted))
        return converted;
    if (number != number)
        return 0;
    return number > 0.0 ? UINT64_MAX : UINT64_C(0x8000000000000000);
}

static int64_t saturatedSigned(double number)
{
    int64_t converted = 0;
    if (ValueConvertDoubleToSigned(number, &converted))
        return converted;
    if (number != number)
        return 0;
    return number > 0.0 ? INT64_MAX : INT64_MIN;
}

// A value's number as the integer kind T (uint64_t or int64_t): booleans 0 or 1, integers their 64 bits,
// floats and decimal texts saturated to T's range.
template <typename T> static RC queryInteger(const Value* value, T* number)
{
    switch (value->type) {
    case VALUE_BOOLEAN:
        *number = value->payload.boolean != 0 ? 1 : 0;
        return RC_SUCCESS;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
        *number = static_cast<T>(value->payload.unsignedNumber);
        return RC_SUCCESS;
    case VALUE_NUMBER_FLOAT:
        if constexpr (std::is_signed<T>::value)
            *number = saturatedSigned(value->payload.floatNumber);
        else
            *number = saturatedUnsigned(value->payload.floatNumber);
        return RC_SUCCESS;
    case VALUE_STRING: {
        bool negative = false;
        uint64_t magnitude = 0;
        TarnString* string = nullptr;
        RC_TRY(stringOf(value, &string));
        RC_TRY(stringToInteger(string, &negative, &magnitude));
        // A negative text keeps its signed pattern; digits beyond INT64_MAX fit only the unsigned kind.
        if (negative)
            *number = static_cast<T>(negatedMagnitude(magnitude));
        else if (std::is_signed<T>::value && magnitude > static_cast<uint64_t>(INT64_MAX))
            *number = static_cast<T>(INT64_MAX);
        else
            *number = static_cast<T>(magnitude);
        return RC_SUCCESS;
    }
    default:
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
}

RC ValueQueryNumberUnsigned(const Value* value, uint64_t* number)
{
    RC_REQUIRE(value != nullptr && number != nullptr);
    RC_TRY(queryInteger(value, number));
    return RC_SUCCESS;
}

RC ValueQueryNumberSigned(const Value* value, int64_t* number)
{
    RC_REQUIRE(value != nullptr && number != nullptr);
    RC_TRY(queryInteger(value, number));
    return RC_SUCCESS;
}

RC ValueQueryNumberFloat(const Value* value, double* number)
{
    RC_REQUIRE(value != nullptr && number != nullptr);
    switch (value->type) {
    case VALUE_BOOLEAN:
        *number = value->payload.boolean != 0 ? 1.0 : 0.0;
        return RC_SUCCESS;
    case VALUE_NUMBER_UNSIGNED:
        *number = static_cast<double>(value->payload.unsignedNumber);
        return RC_SUCCESS;
    case VALUE_NUMBER_SIGNED:
        *number = static_cast<double>(value->payload.signedNumber);
        return RC_SUCCESS;
    case VALUE_NUMBER_FLOAT:
        *number = value->payload.floatNumber;
        return RC_SUCCESS;
    case VALUE_STRING: {
        TarnString* string = nullptr;
        RC_TRY(stringOf(value, &string));
        RC_TRY(stringToDouble(string, number));
        return RC_SUCCESS;
    }
    default:
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
}

RC ValueQueryBoolean(const Value* value, bool* boolean)
{
    RC_REQUIRE(value != nullptr && boolean != nullptr);
    // Floats and texts are true when their double is not 0.0 (-0.0 is false, NaN true).
    if (value->type == VALUE_NUMBER_FLOAT || value->type == VALUE_STRING) {
        double number = 0.0;
        RC_TRY(ValueQueryNumberFloat(value, &number));
        *boolean = number != 0.0;
    } else {
        uint64_t number = 0;
        RC_TRY(queryInteger(value, &number));
        *boolean = number != 0;
    }
    return RC_SUCCESS;
}

// Comparisons with NaN are false, so NaN fits neither range; values inside both ranges convert without
// undefined behaviour.
bool ValueConvertDoubleToUnsigned(double value, uint64_t* number)
{
    if (!(value >= -kTwoTo63 && value < kTwoTo64))
        return false;
    if (number != nullptr)
        *number =
            value >= 0.0 ? static_cast<uint64_t>(value) : static_cast<uint64_t>(static_cast<int64_t>(value));
    return true;
}

bool ValueConvertDoubleToSigned(double value, int64_t* number)
{
    if (!(value >= -kTwoTo63 && value < kTwoTo63))
        return false;
    if (number != nullptr)
        *number = static_cast<int64_t>(value);
    return true;
}

// Digits of the number in a base up to 16, most significant first, ending at `end` (22 characters suffice
// from base 8 up); returns where they start. Number text is written by hand because it is the hot path of
// result display and needs no locale.
static char* formatDigits(char* end, uint64_t number, uint32_t base)
{
    char* p = end;
    do {
        *--p = static_cast<char>(kHexDigits[number % base]);
        number /= base;
    } while (number != 0);
    return p;
}

// The number's text in `text` (VALUE_NUMBER_TEXT_SIZE characters), its length in `length`.
static RC formatNumber(const Value* value, NUMBER_DISPLAY_TYPE display, char* text, size_t* length)
{
    char digits[24];
    char* const digitsEnd = digits + sizeof(digits);
    if (value->type == VALUE_NUMBER_FLOAT) {
        const double number = value->payload.floatNumber;
        if (number != 0.0 && number > -1e-5 && number < 1e-5)
            display = NUMBER_DISPLAY_EXPONENT;
        const char* format = nullptr;
        switch (display) {
        case NUMBER_DISPLAY_NOT_SET:
        case NUMBER_DISPLAY_DECIMAL:
        case NUMBER_DISPLAY_OCTAL:
        case NUMBER_DISPLAY_BINARY:
            format = "%f";
            break;
        case NUMBER_DISPLAY_EXPONENT:
            format = "%e";
            break;
        case NUMBER_DISPLAY_HEX:
            format = "%a";
            break;
        default:
            return RC_FAIL(RC_INVALID_PARAMETER);
        }
        RC_TRY(TextFormat(text, VALUE_NUMBER_TEXT_SIZE, length, format, number));
        return RC_SUCCESS;
    }
    const uint64_t bits = value->payload.unsignedNumber;
    const char* start = nullptr;
    const char* prefix = "";
    const char* suffix = "";
    switch (display) {
    case NUMBER_DISPLAY_NOT_SET:
    case NUMBER_DISPLAY_DECIMAL:
        if (value->type == VALUE_NUMBER_SIGNED && value->payload.signedNumber < 0) {
            // The magnitude of INT64_MIN does not fit a signed number; its unsigned negation is exact.
            start = formatDigits(digitsEnd, UINT64_C(0) - bits, 10);
            prefix = "-";
        } else {
            start = formatDigits(digitsEnd, bits, 10);
        }
        break;
    case NUMBER_DISPLAY_HEX:
        start = formatDigits(digitsEnd, bits, 16);
        prefix = "0x";
        break;
    case NUMBER_DISPLAY_OCTAL:
        start = formatDigits(digitsEnd, bits, 8);
        suffix = "o";
        break;
    case NUMBER_DISPLAY_BINARY:
        RC_TRY(StringFormatBinary(text, VALUE_NUMBER_TEXT_SIZE, static_cast<int32_t>(value->bitSize), bits));
        *length = strlen(text);
        return RC_SUCCESS;
    default:
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    const size_t prefixLength = strlen(prefix);
    const size_t digitCount = static_cast<size_t>(digitsEnd - start);
    const size_t suffixLength = strlen(suffix);
    memcpy(text, prefix, prefixLength);
    memcpy(text + prefixLength, start, digitCount);
    memcpy(text + prefixLength + digitCount, suffix, suffixLength);
    *length = prefixLength + digitCount + suffixLength;
    text[*length] = '\0';
    return RC_SUCCESS;
}

static bool isNumber(VALUE_TYPE type)
{
    return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT;
}

RC ValueFormatNumber(const Value* value, char* buffer, size_t size, NUMBER_DISPLAY_TYPE display)
{
    RC_REQUIRE(value != nullptr && buffer != nullptr);
    if (!isNumber(value->type))
        return RC_SUCCESS;
    char text[VALUE_NUMBER_TEXT_SIZE];
    size_t length = 0;
    RC_TRY(formatNumber(value, display, text, &length));
    // A cut text would read as another number.
    if (length >= size)
        return RC_FAIL(RC_BUFFER_TOO_SMALL);
    memcpy(buffer, text, length + 1);
    return RC_SUCCESS;
}

RC ValueQueryStringRepresentation(const Value* value, TarnString* target, NUMBER_DISPLAY_TYPE display)
{
    RC_REQUIRE(value != nullptr && target != nullptr);
    switch (value->type) {
    case VALUE_BINARY: {
        if (value->bytes.count == 0)
            return RC_SUCCESS;
        GrowArray<char> text;
        RC_TRY(text.reserve(static_cast<uint64_t>(value->bytes.count) * 2));
        for (uint32_t i = 0; i < value->bytes.count; ++i) {
            text.data[2 * i] = static_cast<char>(kHexDigits[value->bytes.data[i] >> 4]);
            text.data[2 * i + 1] = static_cast<char>(kHexDigits[value->bytes.data[i] & 0xF]);
        }
        RC_TRY(StringAppendCodepageString(target, StringEncodingDefault, text.data,
                                          static_cast<uint64_t>(value->bytes.count) * 2));
        return RC_SUCCESS;
    }
    case VALUE_BOOLEAN: {
        const char* text = value->payload.boolean != 0 ? "true" : "false";
        RC_TRY(StringAppendCodepageString(target, StringEncodingDefault, text, strlen(text)));
        return RC_SUCCESS;
    }
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT: {
        char text[VALUE_NUMBER_TEXT_SIZE];
        size_t length = 0;
        RC_TRY(formatNumber(value, display, text, &length));
        RC_TRY(StringAppendCodepageString(target, StringEncodingDefault, text, length));
        return RC_SUCCESS;
    }
    case VALUE_STRING: {
        TarnString* string = nullptr;
        RC_TRY(stringOf(value, &string));
        if (string != nullptr && string != target)
            RC_TRY(StringSetString(target, string));
        return RC_SUCCESS;
    }
    default:
        TraceMessage(nullptr, kEngineSource, __LINE__, "Value type '%d' not implemented", value->type);
        return RC_SUCCESS;
    }
}

static int sign(bool less, bool greater)
{
    return less ? -1 : greater ? 1 : 0;
}

template <typename T> static int order(T a, T b)
{
    return sign(a<b, a> b);
}

// Integers against floats compare as doubles.
static double integerAsDouble(const Value* value)
{
    return value->type == VALUE_NUMBER_UNSIGNED ? static_cast<double>(value->payload.unsignedNumber)
                                                : static_cast<double>(value->payload.signedNumber);
}

int ValueCompare(const Value* a, const Value* b)
{
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : a == nullptr ? -1 : 1;
    const VALUE_TYPE ta = a->type;
    const VALUE_TYPE tb = b->type;
    if (ta == tb) {
        switch (ta) {
        case VALUE_BINARY: {
            if (a->bytes.count != b->bytes.count)
                return order(a->bytes.count, b->bytes.count);
            const int bytes = a->bytes.count == 0 ? 0 : memcmp(a->bytes.data, b->bytes.data, a->bytes.count);
            return sign(bytes<0, bytes> 0);
        }
        case VALUE_BOOLEAN:
            return static_cast<int>(a->payload.boolean) - static_cast<int>(b->payload.boolean);
        case VALUE_NUMBER_UNSIGNED:
            return order(a->payload.unsignedNumber, b->payload.unsignedNumber);
        case VALUE_NUMBER_SIGNED:
            return order(a->payload.signedNumber, b->payload.signedNumber);
        case VALUE_NUMBER_FLOAT:
            return order(a->payload.floatNumber, b->payload.floatNumber);
        case VALUE_STRING:
            return StringCompareUTF8Bytes(stringOrNull(a), stringOrNull(b));
        default:
            TraceMessage(nullptr, kEngineSource, __LINE__, "Unexpected type in compare: '%d'", ta);
            return 0;
        }
    }
    const bool integerA = ta == VALUE_NUMBER_UNSIGNED || ta == VALUE_NUMBER_SIGNED;
    const bool integerB = tb == VALUE_NUMBER_UNSIGNED || tb == VALUE_NUMBER_SIGNED;
    if (integerA && integerB)
        return order(a->payload.unsignedNumber, b->payload.unsignedNumber);
    if (integerA && tb == VALUE_NUMBER_FLOAT)
        return order(integerAsDouble(a), b->payload.floatNumber);
    if (ta == VALUE_NUMBER_FLOAT && integerB)
        return order(a->payload.floatNumber, integerAsDouble(b));
    return static_cast<int>(ta) - static_cast<int>(tb);
}

static uint64_t wholeBytes(uint64_t bits)
{
    return bits / 8 + (bits % 8 != 0 ? 1 : 0);
}

RC ValueSetBinaryBits(Value* value, const uint8_t* data, uint64_t bitLength, uint64_t bitOffset)
{
    RC_REQUIRE(value != nullptr);
    GrowArray<uint8_t> bytes;
    if (bitLength != 0) {
        RC_REQUIRE(data != nullptr && bitOffset <= UINT64_MAX - bitLength &&
                   wholeBytes(bitLength) <= UINT32_MAX);
        const uint32_t count = static_cast<uint32_t>(wholeBytes(bitLength));
        RC_TRY(bytes.insertAt(0, nullptr, count));
        const uint8_t* first = data + bitOffset / 8;
        const uint32_t shift = static_cast<uint32_t>(bitOffset % 8);
        if (shift == 0) {
            memcpy(bytes.data, first, count);
        } else {
            // The field ends inside byte `covered - 1`; nothing after it is read.
            const uint64_t covered = wholeBytes(bitOffset % 8 + bitLength);
            for (uint32_t i = 0; i < count; ++i) {
                uint8_t byte = static_cast<uint8_t>(first[i] << shift);
                if (i + 1 < covered)
                    byte |= static_cast<uint8_t>(first[i + 1] >> (8 - shift));
                bytes.data[i] = byte;
            }
        }
        if (bitLength % 8 != 0)
            bytes.data[count - 1] &= static_cast<uint8_t>(0xFF << (8 - bitLength % 8));
    }
    RC_TRY(releasePayload(value));
    value->bytes.swap(bytes);
    value->bitLength = bitLength;
    value->type = VALUE_BINARY;
    return RC_SUCCESS;
}

RC ValueSetFromBytes(Value* value, const uint8_t* data, uint64_t bitLength, bool isFloat, ENDIAN_TYPE order,
                     SIGNED_TYPE isSigned)
{
    RC_REQUIRE(value != nullptr && data != nullptr && bitLength != 0);
    if (isFloat || bitLength % 8 == 0) {
        RC_TRY(ValueSetFromWholeBytes(value, data, wholeBytes(bitLength), isFloat, order, isSigned));
        return RC_SUCCESS;
    }
    if (isSigned == SIGNED_TYPE_YES) {
        int64_t number = 0;
        RC_TRY(QuerySignedIntFromDataBits(&number, data, bitLength, order));
        RC_TRY(ValueSetNumberSigned(value, number));
        return RC_SUCCESS;
    }
    uint64_t number = 0;
    RC_TRY(QueryUnsignedIntFromData(&number, data, static_cast<size_t>(wholeBytes(bitLength)), order));
    // Only the field's bits count, whatever the bytes hold beside them.
    RC_TRY(ValueSetNumberUnsigned(value, number & (~UINT64_C(0) >> (64 - bitLength))));
    return RC_SUCCESS;
}

RC ValueSetFromWholeBytes(Value* value, const uint8_t* data, uint64_t byteCount, bool isFloat,
                          ENDIAN_TYPE order, SIGNED_TYPE isSigned)
{
    RC_REQUIRE(value != nullptr && data != nullptr && byteCount != 0);
    // Every reader refuses more than 8 integer bytes; a float reads its leading 8.
    const size_t size = byteCount > 9 ? 9 : static_cast<size_t>(byteCount);
    if (isFloat) {
        double number = 0.0;
        RC_TRY(QueryDoubleFromData(&number, data, size, order));
        RC_TRY(ValueSetNumberFloat(value, number));
    } else if (isSigned == SIGNED_TYPE_YES) {
        int64_t number = 0;
        RC_TRY(QuerySignedIntFromData(&number, data, size, order));
        RC_TRY(ValueSetNumberSigned(value, number));
    } else {
        uint64_t number = 0;
        RC_TRY(QueryUnsignedIntFromData(&number, data, size, order));
        RC_TRY(ValueSetNumberUnsigned(value, number));
    }
    return RC_SUCCESS;
}

RC ValueWriteToBytes(const Value* value, uint8_t* buffer, size_t byteCount, ENDIAN_TYPE order)
{
    RC_REQUIRE(value != nullptr && buffer != nullptr);
    switch (value->type) {
    case VALUE_NUMBER_FLOAT:
        RC_TRY(QueryDataFromDouble(buffer, byteCount, value->payload.floatNumber, order));
        return RC_SUCCESS;
    case VALUE_NUMBER_SIGNED:
        RC_TRY(QueryDataFromSignedInt(buffer, byteCount, value->payload.signedNumber, order));
        return RC_SUCCESS;
    case VALUE_NUMBER_UNSIGNED:
        RC_TRY(QueryDataFromUnsignedInt(buffer, byteCount, value->payload.unsignedNumber, order));
        return RC_SUCCESS;
    default:
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
}

// The value's bytes for a field of `bitLength` bits, in ceil(bitLength / 8) bytes: a binary value's first
// bits (zeros after its end), a number in the byte order. With `rightAligned` the bits end at the last
// byte's lowest bit, as the bit writer takes them; a number's bytes already do.
static RC fieldBytes(const Value* value, uint64_t bitLength, ENDIAN_TYPE order, bool rightAligned,
                     GrowArray<uint8_t>* buffer)
{
    const uint64_t count = wholeBytes(bitLength);
    if (value->type != VALUE_BINARY) {
        RC_REQUIRE(isNumber(value->type));
        // An integer wider than 8 bytes is refused before a buffer is made for it.
        if (value->type != VALUE_NUMBER_FLOAT && count > 8)
            return RC_FAIL(RC_OUT_OF_RANGE);
    }
    if (count > UINT32_MAX)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    RC_TRY(buffer->insertAt(0, nullptr, static_cast<uint32_t>(count)));
    if (value->type != VALUE_BINARY) {
        RC_TRY(ValueWriteToBytes(value, buffer->data, buffer->count, order));
        return RC_SUCCESS;
    }
    const uint32_t copied = value->bytes.count < buffer->count ? value->bytes.count : buffer->count;
    if (copied != 0)
        memcpy(buffer->data, value->bytes.data, copied);
    const uint32_t pad = static_cast<uint32_t>((8 - bitLength % 8) % 8);
    if (rightAligned && pad != 0) {
        for (uint32_t i = buffer->count; i-- > 0;)
            buffer->data[i] =
                static_cast<uint8_t>(buffer->data[i] >> pad | (i > 0 ? buffer->data[i - 1] << (8 - pad) : 0));
    }
    return RC_SUCCESS;
}

RC ValueWriteToByteArray(const Value* value, ByteArray* array, const BYTEARRAYRANGE* bitRange,
                         ENDIAN_TYPE order, BYTEARRAY_CHANGE change)
{
    RC_REQUIRE(value != nullptr && array != nullptr && bitRange != nullptr);
    if (bitRange->length == 0)
        return RC_SUCCESS;
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteArrayQueryLength(array, &length));
    const uint64_t bits = length > UINT64_MAX / 8 ? UINT64_MAX : length * 8;
    RC_REQUIRE(bitRange->length <= bits && bitRange->offset <= bits - bitRange->length);
    GrowArray<uint8_t> buffer;
    if (bitRange->offset % 8 == 0 && bitRange->length % 8 == 0) {
        RC_TRY(fieldBytes(value, bitRange->length, order, false, &buffer));
        const BYTEARRAYRANGE byteRange = {bitRange->offset / 8, bitRange->length / 8};
        RC_TRY(ByteArrayReplaceBytes(array, &byteRange, &buffer, change));
        return RC_SUCCESS;
    }
    RC_TRY(fieldBytes(value, bitRange->length, order, true, &buffer));
    RC_TRY(ByteArrayWriteBits(array, bitRange, &buffer, change));
    return RC_SUCCESS;
}

// ---- Values kept as a range of the mapped bytes ----

struct _ValueByteSource {
    ByteView* view; // a reference, so that the view compared against stays the same one
    uint64_t counter; // the array's change counter when the pieces were saved
    StringFactory* factory; // a reference, or NULL for the default
    ByteArraySavedRange pieces; // the whole array, in order
};

RC ValueByteSourceCreate(ValueByteSource** source, ByteView* view, StringFactory* factory)
{
    RC_REQUIRE(source != nullptr && view != nullptr);
    ByteArray* array = nullptr;
    RC_TRY(ByteViewQueryByteArray(view, &array));
    BYTEARRAYLENGTH length = 0;
    RC_TRY(ByteArrayQueryLength(array, &length));
    auto* made = new (std::nothrow) ValueByteSource{};
    if (made == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    ScopedRef<ValueByteSource, ValueByteSourceDestroy> held(made);
    RC_TRY(ByteArrayQueryChangeCounter(array, &made->counter));
    const BYTEARRAYRANGE whole = {0, length};
    RC_TRY(ByteArraySaveRange(array, &whole, &made->pieces));
    RC_TRY(ByteViewRetain(&made->view, view));
    if (factory != nullptr)
        RC_TRY(StringFactoryRetain(&made->factory, factory));
    *source = held.release();
    return RC_SUCCESS;
}

RC ValueByteSourceDestroy(ValueByteSource* source)
{
    if (source == nullptr)
        return RC_SUCCESS;
    RC_TRY_RELEASE(ByteViewDestroy, source->view);
    RC_TRY_RELEASE(StringFactoryDestroy, source->factory);
    delete source;
    return RC_SUCCESS;
}

bool ValueByteSourceServes(const ValueByteSource* source, ByteView* view, uint8_t kind,
                           StringFactory* factory)
{
    if (source == nullptr || source->view != view || (kind == VALUE_BYTES_TEXT && source->factory != factory))
        return false;
    ByteArray* array = nullptr;
    uint64_t counter = 0;
    return ByteViewQueryByteArray(view, &array) == RC_SUCCESS &&
           ByteArrayQueryChangeCounter(array, &counter) == RC_SUCCESS && counter == source->counter;
}

uint64_t ValueByteSourceMemoryUsage(const ValueByteSource* source)
{
    return source == nullptr ? 0 : sizeof(ValueByteSource) + source->pieces.pieces.capacity * sizeof(ByteArrayPiece);
}

RC ValueQueryByteRange(const Value* value, ByteView* view, int64_t startBits, int64_t lengthBits,
                       uint8_t* kind, uint64_t* payload, StringFactory** factory, bool* kept)
{
    RC_REQUIRE(value != nullptr && view != nullptr && kind != nullptr && payload != nullptr &&
               factory != nullptr && kept != nullptr);
    *kept = false;
    *kind = VALUE_BYTES_NONE;
    *payload = 0;
    *factory = nullptr;
    if (value->extra != nullptr &&
        (value->extra->name != nullptr || value->extra->description != nullptr ||
         value->extra->userData != nullptr || value->extra->releaseUserData != nullptr))
        return RC_SUCCESS;
    if (startBits < 0 || lengthBits <= 0 || startBits % 8 != 0 || value->bitSize != 0)
        return RC_SUCCESS;
    const uint8_t* own = nullptr;
    uint64_t count = 0;
    if (value->type == VALUE_BINARY) {
        if (value->bitLength == 0 || value->bitLength % 8 != 0 ||
            value->bitLength > static_cast<uint64_t>(lengthBits) || value->bytes.count != value->bitLength / 8)
            return RC_SUCCESS;
        own = value->bytes.data;
        count = value->bitLength / 8;
        *kind = VALUE_BYTES_BINARY;
    } else if (value->type == VALUE_STRING && value->bitLength == 0 && value->payload.string == nullptr) {
        // A string value without a string: an empty text.
        *kind = VALUE_BYTES_TEXT;
        *kept = true;
        return RC_SUCCESS;
    } else if (hasPendingText(value) && __atomic_load_n(&value->payload.string, __ATOMIC_ACQUIRE) == nullptr) {
        if (value->bitLength > static_cast<uint64_t>(lengthBits) / 8)
            return RC_SUCCESS;
        own = value->bytes.data + sizeof(StringFactory*);
        count = value->bitLength;
        *kind = VALUE_BYTES_TEXT;
        *factory = pendingFactory(value);
    } else {
        return RC_SUCCESS;
    }
    const BYTEARRAYRANGE range = {static_cast<uint64_t>(startBits) / 8, count};
    const uint8_t* mapped = nullptr;
    if (ByteViewAccess(view, &range, &mapped) != RC_SUCCESS || memcmp(mapped, own, count) != 0) {
        *kind = VALUE_BYTES_NONE;
        *factory = nullptr;
        return RC_SUCCESS;
    }
    *payload = count;
    *kept = true;
    return RC_SUCCESS;
}

// The saved bytes {offset, count} appended to the buffer.
static RC readSaved(const ValueByteSource* source, uint64_t offset, uint64_t count, GrowArray<uint8_t>* buffer)
{
    const GrowArray<ByteArrayPiece>& pieces = source->pieces.pieces;
    // The last piece that starts at or before the offset.
    uint32_t low = 0;
    uint32_t high = pieces.count;
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (pieces.data[middle].start <= offset)
            low = middle;
        else
            high = middle;
    }
    for (uint32_t at = low; count > 0; at++) {
        if (at >= pieces.count)
            return RC_FAIL(RC_OUT_OF_RANGE);
        const ByteArrayPiece& piece = pieces.data[at];
        if (offset < piece.start || offset >= piece.start + piece.length)
            return RC_FAIL(RC_INCONSISTENT_STATE);
        const uint64_t skip = offset - piece.start;
        const uint64_t take = std::min<uint64_t>(piece.length - skip, count);
        const BYTEARRAYRANGE range = {piece.storageOffset + skip, take};
        RC_TRY(ByteStorageAppendRange(piece.storage, &range, buffer));
        offset += take;
        count -= take;
    }
    return RC_SUCCESS;
}

RC ValueCreateFromByteSource(Value** value, const ValueByteSource* source, uint8_t kind, int64_t startBits,
                             uint64_t payload)
{
    RC_REQUIRE(value != nullptr && source != nullptr && ValueBytesKindIsOne(kind) && startBits >= 0 &&
               startBits % 8 == 0 && (payload > 0 || kind == VALUE_BYTES_TEXT) &&
               payload <= UINT32_MAX - sizeof(StringFactory*));
    if (payload == 0) {
        Value* empty = nullptr;
        RC_TRY(ValueCreate(&empty));
        ValueHolder held(empty);
        RC_TRY(ValueSetClearedString(empty));
        *value = held.release();
        return RC_SUCCESS;
    }
    GrowArray<uint8_t> bytes;
    RC_TRY(bytes.reserve(payload));
    RC_TRY(readSaved(source, static_cast<uint64_t>(startBits) / 8, payload, &bytes));
    RC_REQUIRE(bytes.count == payload);
    Value* created = nullptr;
    RC_TRY(ValueCreate(&created));
    ValueHolder held(created);
    RC_TRY(kind == VALUE_BYTES_BINARY ? ValueSetBinaryBits(created, bytes.data, payload * 8, 0)
                                      : ValueSetPendingText(created, source->factory, bytes.data, payload));
    *value = held.release();
    return RC_SUCCESS;
}

RC ValueSetWholeNumber(Value* value, VALUE_TYPE type, uint64_t payload, uint32_t bitSize)
{
    // A value holding no string or bytes has nothing to release: the number is stored as is.
    if (value == nullptr || bitSize > 64 || value->type == VALUE_STRING || value->type == VALUE_BINARY ||
        (type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED))
        return ValueSetSmallPayload(value, type, payload, bitSize);
    value->type = type;
    if (type == VALUE_NUMBER_SIGNED)
        value->payload.signedNumber = static_cast<int64_t>(payload);
    else
        value->payload.unsignedNumber = payload;
    value->bitSize = bitSize;
    return RC_SUCCESS;
}
