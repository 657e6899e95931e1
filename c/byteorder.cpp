#include "c/byteorder.h"

#include "c/error.h"
#include "c/trace.h"

#include <string.h>

ENGINE_SOURCE("c/byteorder");

// Table-driven half-precision conversion (van der Zijp, "Fast Half Float Conversions"). Float to half: a
// base and a shift indexed by the float's sign and exponent; half to float: a mantissa, an offset and an
// exponent table indexed by the half's bits. Built at compile time.
struct HalfTables {
    uint16_t base[512];
    uint8_t shift[512];
    uint32_t mantissa[2048];
    uint16_t offset[64];
    uint32_t exponent[64];
};

static constexpr uint32_t normalisedMantissa(uint32_t i)
{
    uint32_t m = i << 13;
    uint32_t e = 0;
    while ((m & 0x00800000) == 0) {
        e -= 0x00800000;
        m <<= 1;
    }
    m &= ~0x00800000u;
    e += 0x38800000;
    return m | e;
}

static constexpr HalfTables makeHalfTables()
{
    HalfTables t{};
    for (int i = 0; i < 256; i++) {
        const int e = i - 127;
        uint16_t base = 0;
        uint8_t shift = 0;
        if (e < -24) { // too small even for a subnormal: zero
            base = 0x0000;
            shift = 24;
        } else if (e < -14) { // subnormal
            base = static_cast<uint16_t>(0x0400 >> (-e - 14));
            shift = static_cast<uint8_t>(-e - 1);
        } else if (e <= 15) { // normal, loses precision only
            base = static_cast<uint16_t>((e + 15) << 10);
            shift = 13;
        } else if (e < 128) { // too large: infinity
            base = 0x7C00;
            shift = 24;
        } else { // infinity and NaN stay what they are
            base = 0x7C00;
            shift = 13;
        }
        t.base[i] = base;
        t.base[i | 0x100] = static_cast<uint16_t>(base | 0x8000);
        t.shift[i] = shift;
        t.shift[i | 0x100] = shift;
    }

    t.mantissa[0] = 0;
    for (uint32_t i = 1; i < 1024; i++)
        t.mantissa[i] = normalisedMantissa(i);
    for (uint32_t i = 1024; i < 2048; i++)
        t.mantissa[i] = 0x38000000 + ((i - 1024) << 13);

    t.exponent[0] = 0;
    for (uint32_t i = 1; i < 31; i++)
        t.exponent[i] = i << 23;
    t.exponent[31] = 0x47800000;
    t.exponent[32] = 0x80000000;
    for (uint32_t i = 33; i < 63; i++)
        t.exponent[i] = 0x80000000 + ((i - 32) << 23);
    t.exponent[63] = 0xC7800000;

    for (int i = 0; i < 64; i++)
        t.offset[i] = (i == 0 || i == 32) ? 0 : 1024;
    return t;
}

static constexpr HalfTables kHalf = makeHalfTables();

// Rounds half up, not to even: the bit below the kept mantissa decides alone, and the float just above half
// the smallest subnormal becomes that subnormal. A carry may run into the exponent, up to infinity.
static uint16_t halfFromFloatBits(uint32_t f)
{
    const uint32_t index = f >> 23;
    const uint32_t mantissa = f & 0x7FFFFF;
    const uint32_t shift = kHalf.shift[index];
    uint32_t h = kHalf.base[index] + (mantissa >> shift);
    const bool roundBit = ((mantissa >> (shift - 1)) & 1) != 0;
    if ((h & 0x7C00) != 0x7C00 && (roundBit || (f & 0x7F800000) == 0x33000000))
        h++;
    return static_cast<uint16_t>(h);
}

static uint32_t floatBitsFromHalf(uint16_t h)
{
    const uint32_t top = h >> 10;
    return kHalf.mantissa[kHalf.offset[top] + (h & 0x3FF)] + kHalf.exponent[top];
}

static bool knownOrder(ENDIAN_TYPE order)
{
    return order == ENDIAN_BIG || order == ENDIAN_LITTLE;
}

// Writes the low size bytes of bits, most significant first for big-endian.
static void storeBytes(uint8_t* data, size_t size, uint64_t bits, ENDIAN_TYPE order)
{
    for (size_t k = 0; k < size; k++) {
        const size_t place = order == ENDIAN_BIG ? size - 1 - k : k;
        data[k] = static_cast<uint8_t>(bits >> (8 * place));
    }
}

// Assembles size (at most 8) bytes, most significant first for big-endian.
static uint64_t loadBytes(const uint8_t* data, size_t size, bool big)
{
    uint64_t bits = 0;
    for (size_t k = 0; k < size; k++) {
        if (big)
            bits = (bits << 8) | data[k];
        else
            bits |= static_cast<uint64_t>(data[k]) << (8 * k);
    }
    return bits;
}

// The integer writers: checks their arguments, then stores the low size bytes of bits.
static RC storeInteger(uint8_t* data, size_t size, uint64_t bits, ENDIAN_TYPE order)
{
    if (size == 0)
        return RC_FAIL(RC_BUFFER_TOO_SMALL);
    if (size > 8)
        return RC_FAIL(RC_OUT_OF_RANGE);
    RC_REQUIRE(data != nullptr && knownOrder(order));
    storeBytes(data, size, bits, order);
    return RC_SUCCESS;
}

RC QueryDataFromUnsignedInt(uint8_t* data, size_t size, uint64_t value, ENDIAN_TYPE order)
{
    return storeInteger(data, size, value, order);
}

RC QueryDataFromSignedInt(uint8_t* data, size_t size, int64_t value, ENDIAN_TYPE order)
{
    // The low bytes of the two's complement are those of the arithmetic shift.
    return storeInteger(data, size, static_cast<uint64_t>(value), order);
}

RC QueryDataFromDouble(uint8_t* data, size_t size, double value, ENDIAN_TYPE order)
{
    if (size < 2)
        return RC_FAIL(RC_BUFFER_TOO_SMALL);
    RC_REQUIRE(data != nullptr && knownOrder(order));
    if (size >= 8) {
        uint64_t bits = 0;
        memcpy(&bits, &value, sizeof(bits));
        storeBytes(data, 8, bits, order);
    } else {
        const float single = static_cast<float>(value);
        uint32_t bits = 0;
        memcpy(&bits, &single, sizeof(bits));
        if (size >= 4)
            storeBytes(data, 4, bits, order);
        else
            storeBytes(data, 2, halfFromFloatBits(bits), order);
    }
    return RC_SUCCESS;
}

RC QueryUnsignedIntFromData(uint64_t* value, const uint8_t* data, size_t size, ENDIAN_TYPE order)
{
    RC_REQUIRE(value != nullptr && data != nullptr);
    if (size > 8) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Data size exceeds size of UINT64");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    *value = loadBytes(data, size, order == ENDIAN_BIG);
    return RC_SUCCESS;
}

RC QuerySignedIntFromData(int64_t* value, const uint8_t* data, size_t size, ENDIAN_TYPE order)
{
    RC_REQUIRE(value != nullptr && data != nullptr && size > 0);
    if (size > 8) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Data size exceeds size of INT64");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    const bool big = order == ENDIAN_BIG;
    uint64_t bits = loadBytes(data, size, big);
    const uint8_t top = big ? data[0] : data[size - 1];
    if ((top & 0x80) != 0 && size < 8)
        bits |= ~UINT64_C(0) << (8 * size);
    *value = static_cast<int64_t>(bits);
    return RC_SUCCESS;
}

RC QuerySignedIntFromDataBits(int64_t* value, const uint8_t* data, uint64_t bitLength, ENDIAN_TYPE order)
{
    RC_REQUIRE(value != nullptr && data != nullptr && bitLength > 0);
    if (bitLength > 64) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Data size exceeds size of INT64");
        return RC_FAIL(RC_INVALID_PARAMETER);
    }
    if (bitLength % 8 == 0) {
        RC_TRY(QuerySignedIntFromData(value, data, static_cast<size_t>(bitLength / 8), order));
        return RC_SUCCESS;
    }
    // Ones above the sign bit of the partial byte, by the sign bit's place.
    static const uint8_t kFill[8] = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80, 0x00};
    const bool big = order == ENDIAN_BIG;
    const size_t whole = static_cast<size_t>(bitLength / 8);
    const uint32_t signPlace = static_cast<uint32_t>((bitLength - 1) % 8);
    uint8_t partial = data[big ? 0 : whole];
    const bool negative = ((partial >> signPlace) & 1) != 0;
    uint64_t bits = negative ? ~UINT64_C(0) : 0;
    // Bits above the field's top bit are not the field's: ones for a negative number, zeros otherwise.
    if (negative)
        partial |= kFill[signPlace];
    else
        partial &= static_cast<uint8_t>(~kFill[signPlace]);
    // At most 7 whole bytes follow the partial one, so every bit of the start value is shifted out or kept.
    bits = (bits << 8) | partial;
    for (size_t k = 0; k < whole; k++)
        bits = (bits << 8) | (big ? data[1 + k] : data[whole - 1 - k]);
    *value = static_cast<int64_t>(bits);
    return RC_SUCCESS;
}

RC QueryDoubleFromData(double* value, const uint8_t* data, size_t size, ENDIAN_TYPE order)
{
    RC_REQUIRE(value != nullptr && data != nullptr);
    if (size < 2)
        return RC_FAIL(RC_BUFFER_TOO_SMALL);
    RC_REQUIRE(knownOrder(order));
    const bool big = order == ENDIAN_BIG;
    if (size >= 8) {
        const uint64_t bits = loadBytes(data, 8, big);
        memcpy(value, &bits, sizeof(bits));
        return RC_SUCCESS;
    }
    uint32_t bits = 0;
    if (size >= 4)
        bits = static_cast<uint32_t>(loadBytes(data, 4, big));
    else
        bits = floatBitsFromHalf(static_cast<uint16_t>(loadBytes(data, 2, big)));
    float single = 0;
    memcpy(&single, &bits, sizeof(single));
    *value = single;
    return RC_SUCCESS;
}
