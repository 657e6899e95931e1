#include "c/value.h"

#include "c/array.h"
#include "c/error.h"
#include "c/record.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"

#include <errno.h>

ENGINE_SOURCE("c/value");

struct _Value {
    RecordHeader header;
    VALUE_TYPE type;
    TarnString* name;
    TarnString* description;
    union {
        uint64_t unsignedNumber; // VALUE_NUMBER_UNSIGNED
        int64_t signedNumber;    // VALUE_NUMBER_SIGNED
        double floatNumber;      // VALUE_NUMBER_FLOAT
        uint8_t boolean;         // VALUE_BOOLEAN: 0 or 1
        TarnString* string;      // VALUE_STRING: an owned reference
        uint64_t byteLength;     // VALUE_BINARY: the count of `bytes`
    } payload;
    GrowArray<uint8_t> bytes; // VALUE_BINARY: bits left-aligned, spare low bits of the last byte zero
    uint64_t bitLength;       // VALUE_BINARY: significant bits of `bytes`
    uint32_t bitSize;         // numbers: 0..64, the width of their binary text form
};

// 2^63 and 2^64, the bounds of the 64-bit conversions, are exact doubles.
static const double kTwoTo63 = 9223372036854775808.0;
static const double kTwoTo64 = 18446744073709551616.0;

// Frees a string or the bits the value holds; the type stays. On failure the payload is kept whole.
static RC releasePayload(Value* value)
{
    if (value->type == VALUE_STRING) {
        RC_TRY_RELEASE(StringDestroy, value->payload.string);
    } else if (value->type == VALUE_BINARY) {
        value->bytes.release();
        value->payload.byteLength = 0;
        value->bitLength = 0;
    }
    return RC_SUCCESS;
}

RC ValueCreate(Value** value)
{
    RC_REQUIRE(value != nullptr);
    Value* created = RecordCreate<Value>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *value = created;
    return RC_SUCCESS;
}

RC ValueDestroy(Value* value)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(RecordRelease(value, [value]() -> RC {
        RC_TRY_RELEASE(StringDestroy, value->name);
        RC_TRY_RELEASE(StringDestroy, value->description);
        RC_TRY(releasePayload(value));
        RecordFree(value);
        return RC_SUCCESS;
    }));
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

RC ValueQueryType(const Value* value, VALUE_TYPE* type)
{
    RC_REQUIRE(value != nullptr && type != nullptr);
    *type = value->type;
    return RC_SUCCESS;
}

RC ValueSetNumberUnsigned(Value* value, uint64_t number)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    value->type = VALUE_NUMBER_UNSIGNED;
    value->payload.unsignedNumber = number;
    return RC_SUCCESS;
}

RC ValueSetNumberSigned(Value* value, int64_t number)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    value->type = VALUE_NUMBER_SIGNED;
    value->payload.signedNumber = number;
    return RC_SUCCESS;
}

RC ValueSetNumberFloat(Value* value, double number)
{
    RC_REQUIRE(value != nullptr);
    RC_TRY(releasePayload(value));
    value->type = VALUE_NUMBER_FLOAT;
    value->payload.floatNumber = number;
    return RC_SUCCESS;
}

RC ValueSetString(Value* value, TarnString* string)
{
    RC_REQUIRE(value != nullptr && string != nullptr);
    // The new reference is taken first: the string may be the one the value already holds.
    TarnString* held = nullptr;
    RC_TRY(StringRetain(&held, string));
    const RC rc = releasePayload(value);
    if (rc != RC_SUCCESS) {
        RC_RELEASE(StringDestroy, held);
        return RC_FAIL(rc);
    }
    value->type = VALUE_STRING;
    value->payload.string = held;
    return RC_SUCCESS;
}

static bool isCBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool isCDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The longest leading decimal number of the text and where it ends (the text itself when there is none).
// strtod alone would also read "inf", "nan" and hex floats, so that a text such as "info" became an
// infinity; numbers in values are decimal only.
static double parseDecimal(const char* text, const char** end)
{
    const char* p = text;
    while (isCBlank(*p))
        ++p;
    const char* digits = p + (*p == '+' || *p == '-' ? 1 : 0);
    if (!isCDigit(digits[0]) && !(digits[0] == '.' && isCDigit(digits[1]))) {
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

static RC stringToDouble(const TarnString* string, double* number)
{
    // The exported bytes belong to the string: hold its lock while reading them, as a sharer must. The
    // length is asked for too, so that text after an embedded NUL counts as left over.
    RC_TRY(StringLock(string));
    const char* text = nullptr;
    uint32_t length = 0;
    RC rc = StringConvertToCodepage(string, StringEncodingDefault, &text, &length);
    if (rc == RC_SUCCESS) {
        // Whoever reads errno after a math call next must not see what an out-of-range text or the trace
        // left.
        const int savedErrno = errno;
        const char* end = text;
        *number = parseDecimal(text, &end);
        if (end != text + length)
            TraceMessage(nullptr, kEngineSource, __LINE__, "Not whole string '%s' converted to number", text);
        errno = savedErrno;
    }
    const RC unlockRc = StringUnlock(string);
    if (rc == RC_SUCCESS)
        rc = unlockRc;
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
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
    case VALUE_STRING:
        RC_TRY(stringToDouble(value->payload.string, number));
        return RC_SUCCESS;
    default:
        return RC_FAIL(RC_INVALID_CONTEXT);
    }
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
