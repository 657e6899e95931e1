// Values made from the input: numbers read from a bit field of it (1 to 64 bits, both byte orders, each
// signedness, floats), a bit string cut out of it, and the input itself as a string in ISO-8859-1 and, when
// it is valid, in UTF-8. Each value is read as every kind of number, printed in every display form, copied,
// compared with the others, written back where it came from, and written into the bit string's range.
//
// The input: byte 0 picks the field width, byte 1 holds flags, bytes 2-3 the field's bit offset, bytes 4-5
// and 6-7 the bit string's offset and length (each reduced to what the rest fits); the rest is the data.
//
// Besides the sanitizers, the value's promises are checked and a break aborts: the readings agree with each
// other, a number's text reads back as the number and is never cut, a buffer one byte short is refused
// untouched, a copy compares equal, comparison is antisymmetric, and a value written back over the field it
// came from leaves the bytes as they were and reads back as the same value (NaNs aside), and a write
// anywhere is one bracket that changes only its range, or a refusal that changes nothing.
#include "c/bytearraywrite.h"
#include "c/byteview.h"
#include "c/strfactory.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "c/value.h"

#include "fuzz_trace.h"

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fprintf(stderr, "fuzz_value: '%s' does not hold (line %d)\n", #condition, __LINE__);             \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)

using Bytes = std::vector<uint8_t>;

struct ValueRef {
    Value* value = nullptr;
    ValueRef() { CHECK(ValueCreate(&value) == RC_SUCCESS); }
    ~ValueRef() { CHECK(ValueDestroy(value) == RC_SUCCESS); }
    ValueRef(const ValueRef&) = delete;
    ValueRef& operator=(const ValueRef&) = delete;
};

struct StringRef {
    TarnString* string = nullptr;
    StringRef() = default;
    ~StringRef()
    {
        if (string != nullptr)
            CHECK(StringDestroy(string) == RC_SUCCESS);
    }
    StringRef(const StringRef&) = delete;
    StringRef& operator=(const StringRef&) = delete;
};

// A buffer of exactly the size asked for, so that the address sanitizer sees any access past it.
struct ExactBuffer {
    uint8_t* data = nullptr;
    explicit ExactBuffer(size_t size) : data(size != 0 ? static_cast<uint8_t*>(malloc(size)) : nullptr)
    {
        CHECK(size == 0 || data != nullptr);
    }
    ~ExactBuffer() { free(data); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
};

// A memory byte array of the given bytes that counts the edit brackets it announces.
struct ArrayRef {
    ByteArray* array = nullptr;
    int brackets = 0;
    int otherChanges = 0;

    explicit ArrayRef(const Bytes& bytes)
    {
        CHECK(ByteArrayCreate(&array) == RC_SUCCESS);
        if (!bytes.empty())
            CHECK(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()) == RC_SUCCESS);
        CHECK(ByteArrayAddObserver(array, observe, this) == RC_SUCCESS);
    }
    ~ArrayRef() { CHECK(ByteArrayDestroy(array) == RC_SUCCESS); }
    ArrayRef(const ArrayRef&) = delete;
    ArrayRef& operator=(const ArrayRef&) = delete;

    static RC observe(ByteArray*, void* context, bool begin, BYTEARRAY_CHANGE change,
                      BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE*)
    {
        ArrayRef* self = static_cast<ArrayRef*>(context);
        if (change != BYTEARRAY_CHANGE_VALUE_WRITE)
            self->otherChanges++;
        if (begin && operation == BYTEARRAY_OPERATION_EDIT)
            self->brackets++;
        return RC_SUCCESS;
    }

    Bytes content() const
    {
        BYTEARRAYLENGTH length = 0;
        CHECK(ByteArrayQueryLength(array, &length) == RC_SUCCESS);
        if (length == 0)
            return Bytes();
        ByteView* view = nullptr;
        CHECK(ByteViewCreate(&view, array) == RC_SUCCESS);
        const BYTEARRAYRANGE all = {0, length};
        const uint8_t* bytes = nullptr;
        CHECK(ByteViewAccess(view, &all, &bytes) == RC_SUCCESS);
        Bytes copy(bytes, bytes + length);
        CHECK(ByteViewDestroy(view) == RC_SUCCESS);
        return copy;
    }
};

// The values of one input: each is compared with those made before it, and copied into the scratch value
// over whatever that held before.
struct Run {
    ValueRef scratch;
    std::vector<std::unique_ptr<ValueRef>> values;

    Value* add()
    {
        values.push_back(std::make_unique<ValueRef>());
        return values.back()->value;
    }
};

VALUE_TYPE typeOf(const Value* value)
{
    VALUE_TYPE type = VALUE_NONE;
    CHECK(ValueQueryType(value, &type) == RC_SUCCESS);
    return type;
}

bool isNumber(VALUE_TYPE type)
{
    return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_FLOAT;
}

bool isNaN(const Value* value)
{
    double number = 0;
    return typeOf(value) == VALUE_NUMBER_FLOAT && ValueQueryNumberFloat(value, &number) == RC_SUCCESS &&
           isnan(number);
}

// A float that prints in exponent form under every display.
bool isTinyFloat(const Value* value)
{
    double number = 0;
    return typeOf(value) == VALUE_NUMBER_FLOAT && ValueQueryNumberFloat(value, &number) == RC_SUCCESS &&
           number != 0.0 && number > -1e-5 && number < 1e-5;
}

bool sameBits(double a, double b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The same type and number; floats to the bit (NaNs of any payload alike).
bool sameNumber(const Value* a, const Value* b)
{
    if (typeOf(a) != typeOf(b))
        return false;
    if (typeOf(a) != VALUE_NUMBER_FLOAT)
        return ValueCompare(a, b) == 0;
    double x = 0;
    double y = 0;
    CHECK(ValueQueryNumberFloat(a, &x) == RC_SUCCESS && ValueQueryNumberFloat(b, &y) == RC_SUCCESS);
    return (isnan(x) && isnan(y)) || sameBits(x, y);
}

std::string textOf(const TarnString* string)
{
    const char* bytes = nullptr;
    uint32_t length = 0;
    CHECK(StringConvertToCodepage(string, StringEncodingUTF8, &bytes, &length) == RC_SUCCESS);
    return std::string(bytes, length);
}

uint64_t lowBits(uint64_t number, uint32_t bits)
{
    return bits >= 64 ? number : number & ((UINT64_C(1) << bits) - 1);
}

const double kTwoTo63 = 9223372036854775808.0;
const double kTwoTo64 = 18446744073709551616.0;

void checkReadings(const Value* value)
{
    const VALUE_TYPE type = typeOf(value);
    bool boolean = false;
    uint64_t u = 0;
    int64_t s = 0;
    double f = 0;
    const RC rcBoolean = ValueQueryBoolean(value, &boolean);
    const RC rcUnsigned = ValueQueryNumberUnsigned(value, &u);
    const RC rcSigned = ValueQueryNumberSigned(value, &s);
    const RC rcFloat = ValueQueryNumberFloat(value, &f);
    if (type == VALUE_NONE || type == VALUE_BINARY) {
        CHECK(rcBoolean == RC_INVALID_CONTEXT && rcUnsigned == RC_INVALID_CONTEXT &&
              rcSigned == RC_INVALID_CONTEXT && rcFloat == RC_INVALID_CONTEXT);
        return;
    }
    CHECK(rcBoolean == RC_SUCCESS && rcUnsigned == RC_SUCCESS && rcSigned == RC_SUCCESS &&
          rcFloat == RC_SUCCESS);
    switch (type) {
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
        CHECK(u == static_cast<uint64_t>(s));
        CHECK(boolean == (u != 0));
        CHECK(sameBits(f, type == VALUE_NUMBER_UNSIGNED ? static_cast<double>(u) : static_cast<double>(s)));
        break;
    case VALUE_NUMBER_FLOAT:
        CHECK(boolean == (f != 0.0));
        if (isnan(f)) {
            CHECK(u == 0 && s == 0);
        } else if (f >= kTwoTo63) {
            CHECK(s == INT64_MAX && u == (f >= kTwoTo64 ? UINT64_MAX : static_cast<uint64_t>(f)));
        } else if (f < -kTwoTo63) {
            CHECK(s == INT64_MIN && u == UINT64_C(0x8000000000000000));
        } else {
            CHECK(s == static_cast<int64_t>(f) && u == static_cast<uint64_t>(s));
        }
        break;
    case VALUE_STRING:
        // Beyond INT64_MAX only the unsigned reading goes on; below it both keep one pattern.
        CHECK(s == INT64_MAX ? u >= static_cast<uint64_t>(INT64_MAX) : u == static_cast<uint64_t>(s));
        CHECK(boolean == (f != 0.0));
        break;
    default:
        CHECK(false);
    }
}

// The text of a number in the display form reads back as the number.
void checkNumberText(const Value* value, NUMBER_DISPLAY_TYPE display, const char* text, size_t length,
                     uint32_t bitSize)
{
    const VALUE_TYPE type = typeOf(value);
    char* end = nullptr;
    if (type == VALUE_NUMBER_FLOAT) {
        double f = 0;
        CHECK(ValueQueryNumberFloat(value, &f) == RC_SUCCESS);
        const bool tiny = isTinyFloat(value);
        const double parsed = strtod(text, &end);
        CHECK(end == text + length);
        if (isnan(f)) {
            CHECK(isnan(parsed));
        } else if (isinf(f)) {
            CHECK(parsed == f);
        } else if (!tiny && display == NUMBER_DISPLAY_HEX) {
            CHECK(sameBits(parsed, f));
        } else if (tiny || display == NUMBER_DISPLAY_EXPONENT) {
            CHECK(fabs(parsed - f) <= fabs(f) * 1e-6);
        } else {
            CHECK(fabs(parsed - f) <= 5.0000001e-7 + fabs(f) * 1e-15);
        }
        return;
    }
    uint64_t u = 0;
    int64_t s = 0;
    CHECK(ValueQueryNumberUnsigned(value, &u) == RC_SUCCESS &&
          ValueQueryNumberSigned(value, &s) == RC_SUCCESS);
    switch (display) {
    case NUMBER_DISPLAY_NOT_SET:
    case NUMBER_DISPLAY_DECIMAL:
        if (type == VALUE_NUMBER_SIGNED)
            CHECK(strtoll(text, &end, 10) == s);
        else
            CHECK(text[0] != '-' && strtoull(text, &end, 10) == u);
        CHECK(end == text + length);
        break;
    case NUMBER_DISPLAY_HEX:
        CHECK(length > 2 && text[0] == '0' && text[1] == 'x' && strtoull(text + 2, &end, 16) == u);
        CHECK(end == text + length);
        for (size_t i = 2; i < length; i++)
            CHECK(text[i] < 'a' || text[i] > 'f');
        break;
    case NUMBER_DISPLAY_OCTAL:
        CHECK(length > 1 && text[length - 1] == 'o' && strtoull(text, &end, 8) == u);
        CHECK(end == text + length - 1);
        break;
    case NUMBER_DISPLAY_BINARY:
        CHECK(strtoull(text, &end, 2) == lowBits(u, bitSize == 0 ? 64 : bitSize));
        CHECK(end == text + length && text[0] != '-' && text[0] != '+' && text[0] != ' ');
        CHECK(bitSize == 0 || length == bitSize);
        break;
    default:
        CHECK(false);
    }
}

void checkTexts(const Value* value, uint32_t bitSize)
{
    const VALUE_TYPE type = typeOf(value);
    for (uint32_t d = 0; d <= 6; d++) {
        const NUMBER_DISPLAY_TYPE display = static_cast<NUMBER_DISPLAY_TYPE>(d);
        char text[VALUE_NUMBER_TEXT_SIZE];
        memset(text, 0x5A, sizeof text);
        const RC rc = ValueFormatNumber(value, text, sizeof text, display);
        if (!isNumber(type)) {
            CHECK(rc == RC_SUCCESS && text[0] == 0x5A);
            continue;
        }
        // A float near zero always prints in exponent form, whatever display was asked for.
        if ((d > NUMBER_DISPLAY_BINARY && !isTinyFloat(value)) ||
            (d == NUMBER_DISPLAY_EXPONENT && type != VALUE_NUMBER_FLOAT)) {
            CHECK(rc == RC_INVALID_PARAMETER);
            continue;
        }
        CHECK(rc == RC_SUCCESS);
        const size_t length = strnlen(text, sizeof text);
        CHECK(length > 0 && length < sizeof text);
        checkNumberText(value, display, text, length, bitSize);

        ExactBuffer tooSmall(length);
        memset(tooSmall.data, 0x5A, length);
        CHECK(ValueFormatNumber(value, reinterpret_cast<char*>(tooSmall.data), length, display) ==
              RC_BUFFER_TOO_SMALL);
        for (size_t i = 0; i < length; i++)
            CHECK(tooSmall.data[i] == 0x5A);
        ExactBuffer exact(length + 1);
        CHECK(ValueFormatNumber(value, reinterpret_cast<char*>(exact.data), length + 1, display) ==
              RC_SUCCESS);
        CHECK(memcmp(exact.data, text, length + 1) == 0);

        StringRef target;
        CHECK(StringCreateFromUtf8String(&target.string, nullptr, "=") == RC_SUCCESS);
        CHECK(ValueQueryStringRepresentation(value, target.string, display) == RC_SUCCESS);
        CHECK(textOf(target.string) == "=" + std::string(text, length));
    }
    if (isNumber(type))
        return;

    StringRef target;
    CHECK(StringCreateFromUtf8String(&target.string, nullptr, "=") == RC_SUCCESS);
    CHECK(ValueQueryStringRepresentation(value, target.string, NUMBER_DISPLAY_DECIMAL) == RC_SUCCESS);
    const std::string text = textOf(target.string);
    switch (type) {
    case VALUE_BINARY: {
        const uint8_t* bytes = nullptr;
        uint64_t count = 0;
        CHECK(ValueQueryBytes(value, &bytes, &count) == RC_SUCCESS);
        std::string hex = "=";
        for (uint64_t i = 0; i < count; i++) {
            hex += "0123456789ABCDEF"[bytes[i] >> 4];
            hex += "0123456789ABCDEF"[bytes[i] & 0xF];
        }
        CHECK(text == hex);
        break;
    }
    case VALUE_STRING: {
        TarnString* string = nullptr;
        CHECK(ValueQueryString(value, &string) == RC_SUCCESS);
        CHECK(text == (string != nullptr ? textOf(string) : "="));
        break;
    }
    default:
        CHECK(text == "=");
    }
}

// A copy, and a copy into a value that held something else, compare equal.
void checkCopies(const Value* value, Value* scratch)
{
    const VALUE_TYPE type = typeOf(value);
    ValueRef copy;
    CHECK(ValueCopy(copy.value, value) == RC_SUCCESS);
    CHECK(typeOf(copy.value) == type);
    Value* created = nullptr;
    CHECK(ValueCreateCopy(&created, value) == RC_SUCCESS);
    const bool nan = isNaN(value);
    CHECK(nan || (ValueCompare(value, created) == 0 && ValueCompare(created, value) == 0));
    CHECK(ValueDestroy(created) == RC_SUCCESS);
    if (type == VALUE_BINARY) {
        const uint8_t* bytes = nullptr;
        const uint8_t* copied = nullptr;
        uint64_t count = 0;
        uint64_t copiedCount = 0;
        uint64_t bitLength = 0;
        CHECK(ValueQueryBytes(value, &bytes, &count) == RC_SUCCESS);
        CHECK(ValueQueryBytes(copy.value, &copied, &copiedCount) == RC_SUCCESS);
        CHECK(ValueQueryBitLength(copy.value, &bitLength) == RC_SUCCESS);
        CHECK(copiedCount == count && bitLength == count * 8 &&
              (count == 0 || memcmp(bytes, copied, count) == 0));
    }
    CHECK(nan || ValueCompare(value, copy.value) == 0);
    CHECK(ValueCopy(scratch, value) == RC_SUCCESS);
    CHECK(type == VALUE_NONE || typeOf(scratch) == type);
    CHECK(type == VALUE_NONE || nan || ValueCompare(scratch, value) == 0);
}

// Everything a value offers that does not change it.
void exercise(const Value* value, uint32_t bitSize, Run* run)
{
    checkReadings(value);
    checkTexts(value, bitSize);
    checkCopies(value, run->scratch.value);
    for (const auto& held : run->values) {
        const Value* other = held->value;
        const int forth = ValueCompare(value, other);
        const int back = ValueCompare(other, value);
        CHECK((forth > 0) == (back < 0) && (forth < 0) == (back > 0));
    }
    CHECK(ValueCompare(value, value) == 0);
}

bool bitAt(const Bytes& data, uint64_t bit)
{
    return (data[bit / 8] >> (7 - bit % 8) & 1) != 0;
}

struct Input {
    uint32_t width = 1;       // of the number field, 1..64
    bool withBitSize = false; // numbers get the field width as their bit size
    uint64_t fieldOffset = 0;
    uint64_t bitsOffset = 0;
    uint64_t bitsLength = 0;
    Bytes data;
};

Input inputOf(const uint8_t* bytes, size_t size)
{
    uint8_t header[8] = {};
    memcpy(header, bytes, size < 8 ? size : 8);
    Input input;
    if (size > 8)
        input.data.assign(bytes + 8, bytes + size);
    const uint64_t bits = input.data.size() * 8;
    input.width = header[0] % 64 + 1;
    input.withBitSize = (header[1] & 1) != 0;
    const uint64_t fieldOffset = header[2] | header[3] << 8;
    if (bits >= input.width)
        input.fieldOffset = fieldOffset % (bits - input.width + 1);
    input.bitsOffset = (header[4] | header[5] << 8) % (bits + 1);
    input.bitsLength = (header[6] | header[7] << 8) % (bits - input.bitsOffset + 1);
    return input;
}

// Reads a field back: its bits right-aligned by a view (the layout ValueSetFromBytes documents), copied
// into a buffer of exactly their size, made a number.
RC readField(ByteArray* array, const BYTEARRAYRANGE& field, bool isFloat, ENDIAN_TYPE order,
             SIGNED_TYPE isSigned, Value* value)
{
    ByteView* view = nullptr;
    CHECK(ByteViewCreate(&view, array) == RC_SUCCESS);
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    CHECK(ByteViewAccessBits(view, &field, BYTEVIEW_ALIGN_RIGHT, &bytes, &count) == RC_SUCCESS);
    CHECK(count == (field.length + 7) / 8);
    ExactBuffer exact(count);
    memcpy(exact.data, bytes, count);
    CHECK(ByteViewDestroy(view) == RC_SUCCESS);
    return ValueSetFromBytes(value, exact.data, field.length, isFloat, order, isSigned);
}

void checkNumberField(const Input& input, ByteArray* source, bool isFloat, ENDIAN_TYPE order,
                      SIGNED_TYPE isSigned, Run* run)
{
    const BYTEARRAYRANGE field = {input.fieldOffset, input.width};
    Value* value = run->add();
    const RC rc = readField(source, field, isFloat, order, isSigned, value);
    if (rc != RC_SUCCESS) {
        // Only a float has widths it cannot be read from: a single byte.
        CHECK(isFloat && input.width <= 8 && typeOf(value) == VALUE_NONE);
        exercise(value, 0, run);
        return;
    }
    const uint32_t bitSize = input.withBitSize && !isFloat ? input.width : 0;
    if (bitSize != 0)
        CHECK(ValueSetBitSize(value, bitSize) == RC_SUCCESS);
    exercise(value, bitSize, run);

    // A little-endian integer field that is not whole bytes has no layout of its own yet: the view's bits
    // are only read.
    const bool wholeBytes = input.width % 8 == 0;
    if (!isFloat && order != ENDIAN_BIG && !wholeBytes)
        return;

    // Through a plain buffer of the field's whole bytes.
    const size_t byteCount = (input.width + 7) / 8;
    ExactBuffer buffer(byteCount);
    CHECK(ValueWriteToBytes(value, buffer.data, byteCount, order) == RC_SUCCESS);
    ValueRef fromBuffer;
    CHECK(ValueSetFromWholeBytes(fromBuffer.value, buffer.data, byteCount, isFloat, order, isSigned) ==
          RC_SUCCESS);
    CHECK(sameNumber(value, fromBuffer.value));

    // Back over its own field; a float only in whole bytes, as a wider field cuts its leading bits.
    if (isFloat && !wholeBytes)
        return;
    ArrayRef copy(input.data);
    CHECK(ValueWriteToByteArray(value, copy.array, &field, order) == RC_SUCCESS);
    CHECK(copy.brackets == 1 && copy.otherChanges == 0);
    // A float read from 3, 5, 6 or 7 bytes uses only their leading ones and writes zeros after them.
    const bool exactWidth = !isFloat || input.width == 16 || input.width == 32 || input.width == 64;
    if (exactWidth && !isNaN(value))
        CHECK(copy.content() == input.data);
    ValueRef again;
    CHECK(readField(copy.array, field, isFloat, order, isSigned, again.value) == RC_SUCCESS);
    CHECK(sameNumber(value, again.value));
}

// Any value written into the bit string's range, whatever its width: a number's low bits (an integer of up
// to 64 bits, a float of at least two bytes), a bit string's leading bits; anything else is refused with the
// array as it was.
void checkWriteAcross(const Value* value, const Input& input)
{
    const BYTEARRAYRANGE range = {input.bitsOffset, input.bitsLength};
    const VALUE_TYPE type = typeOf(value);
    bool fits = type == VALUE_BINARY || range.length == 0;
    if (type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED)
        fits = fits || range.length <= 64;
    if (type == VALUE_NUMBER_FLOAT)
        fits = fits || range.length > 8;
    ArrayRef array(input.data);
    const RC rc = ValueWriteToByteArray(value, array.array, &range, ENDIAN_BIG);
    const Bytes after = array.content();
    CHECK((rc == RC_SUCCESS) == fits);
    if (rc != RC_SUCCESS || range.length == 0) {
        CHECK(after == input.data && array.brackets <= 1);
        return;
    }
    CHECK(array.brackets == 1 && array.otherChanges == 0);
    for (uint64_t bit = 0; bit < after.size() * 8; bit++)
        if (bit < range.offset || bit >= range.offset + range.length)
            CHECK(bitAt(after, bit) == bitAt(input.data, bit));
    if (type == VALUE_BINARY) {
        const uint8_t* bytes = nullptr;
        uint64_t count = 0;
        CHECK(ValueQueryBytes(value, &bytes, &count) == RC_SUCCESS);
        const Bytes held(bytes, bytes + count);
        for (uint64_t i = 0; i < range.length; i++)
            CHECK(bitAt(after, range.offset + i) == (i < count * 8 && bitAt(held, i)));
    } else if (type != VALUE_NUMBER_FLOAT) {
        uint64_t number = 0;
        CHECK(ValueQueryNumberUnsigned(value, &number) == RC_SUCCESS);
        for (uint64_t i = 0; i < range.length; i++)
            CHECK(bitAt(after, range.offset + i) == ((number >> (range.length - 1 - i) & 1) != 0));
    }
}

void checkBitString(const Input& input, Run* run)
{
    const uint64_t offset = input.bitsOffset;
    const uint64_t length = input.bitsLength;
    // Only the bytes the field covers.
    const uint64_t covered = (offset % 8 + length + 7) / 8;
    ExactBuffer field(covered);
    if (covered != 0)
        memcpy(field.data, input.data.data() + offset / 8, covered);
    Value* value = run->add();
    CHECK(ValueSetBinaryBits(value, field.data, length, offset % 8) == RC_SUCCESS);
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    uint64_t bitLength = 0;
    CHECK(ValueQueryBytes(value, &bytes, &count) == RC_SUCCESS);
    CHECK(ValueQueryBitLength(value, &bitLength) == RC_SUCCESS);
    CHECK(count == (length + 7) / 8 && bitLength == length);
    const Bytes held(bytes, bytes + count);
    for (uint64_t i = 0; i < count * 8; i++)
        CHECK(bitAt(held, i) == (i < length && bitAt(input.data, offset + i)));
    exercise(value, 0, run);
    if (length == 0)
        return;

    const BYTEARRAYRANGE range = {offset, length};
    for (const ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE}) {
        ArrayRef copy(input.data);
        CHECK(ValueWriteToByteArray(value, copy.array, &range, order) == RC_SUCCESS);
        CHECK(copy.brackets == 1 && copy.otherChanges == 0);
        const Bytes after = copy.content();
        CHECK(after == input.data);
        ValueRef again;
        CHECK(ValueSetBinaryBits(again.value, after.data() + offset / 8, length, offset % 8) == RC_SUCCESS);
        CHECK(ValueCompare(value, again.value) == 0);
    }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isUtf8(const Bytes& data)
{
    size_t i = 0;
    while (i < data.size()) {
        const uint8_t lead = data[i];
        size_t extra = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            i++;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (data.size() - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; k++) {
            if ((data[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (data[i + k] & 0x3F);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

void checkString(TarnString* string, Run* run)
{
    Value* value = run->add();
    CHECK(ValueSetString(value, string) == RC_SUCCESS);
    // Handed back its own string, the value keeps it.
    TarnString* own = nullptr;
    CHECK(ValueQueryString(value, &own) == RC_SUCCESS && own == string);
    CHECK(ValueSetString(value, own) == RC_SUCCESS);
    CHECK(ValueQueryString(value, &own) == RC_SUCCESS && own == string);
    exercise(value, 0, run);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    FuzzSilenceTrace();

    const Input input = inputOf(bytes, size);
    Run run;
    if (input.data.size() * 8 >= input.width) {
        ArrayRef source(input.data);
        for (const ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE}) {
            for (const SIGNED_TYPE isSigned : {SIGNED_TYPE_NOT_SET, SIGNED_TYPE_NO, SIGNED_TYPE_YES})
                checkNumberField(input, source.array, false, order, isSigned, &run);
            checkNumberField(input, source.array, true, order, SIGNED_TYPE_NOT_SET, &run);
        }
        CHECK(source.brackets == 0);
    }
    checkBitString(input, &run);

    const char* data = input.data.empty() ? "" : reinterpret_cast<const char*>(input.data.data());
    StringRef latin;
    CHECK(StringCreateFromCodepageStringWithLength(&latin.string, nullptr, StringEncodingDefault, data,
                                                   input.data.size()) == RC_SUCCESS);
    checkString(latin.string, &run);
    if (isUtf8(input.data)) {
        StringRef utf8;
        CHECK(StringCreate(&utf8.string, nullptr) == RC_SUCCESS);
        CHECK(StringSetUTF8String(utf8.string, data, input.data.size()) == RC_SUCCESS);
        checkString(utf8.string, &run);
    }
    for (const auto& held : run.values)
        checkWriteAcross(held->value, input);
    return 0;
}
