/*
 * Checks how integers, bit fields and floating-point numbers are laid out in bytes and read back,
 * in big and little order. Tests compare the written bytes with literal layouts or feed them to
 * the matching reader, so a mistake shared by writer and reader still shows up in the layout
 * checks. Integer sizes run from 1 to 8 bytes and are used exactly, while a floating-point size
 * picks a format: 2 or 3 bytes give a half, 4 to 7 a single, 8 or more a double. Buffers are often
 * prefilled with 0xCC and output variables with a small number, so a stray write or a result
 * stored on failure is noticed.
 */
#include "c/byteorder.h"

#include "tests/c/bytes_fixture.h"
#include "c/trace.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using bytes_test::Bytes;
using bytes_test::signExtend;
using bytes_test::TraceLines;

// The two orders that both readers and writers accept. Loops over round trips use this list, while
// kOtherOrders holds the values on which readers and writers differ.
const ENDIAN_TYPE kOrders[] = {ENDIAN_BIG, ENDIAN_LITTLE};
// Byte orders that are neither big nor little.
const ENDIAN_TYPE kOtherOrders[] = {ENDIAN_UNDEFINED, ENDIAN_UNKNOWN, ENDIAN_DYNAMIC,
                                    static_cast<ENDIAN_TYPE>(7)};

// Returns the whole buffer, not just the field, so callers can also check the bytes after it. The
// default room is one byte more than the widest integer, which makes data[size] a valid index even
// for size 8. The size must not exceed room when the call is expected to succeed.
Bytes written(size_t size, uint64_t value, ENDIAN_TYPE order, size_t room = 9)
{
    Bytes data(room, 0xCC);
    // A non-fatal check is needed here because gtest's ASSERT macros work only in functions that
    // return void. After a failure the caller still gets the buffer, and its own comparison fails
    // as well.
    EXPECT_EQ(QueryDataFromUnsignedInt(data.data(), size, value, order), RC_SUCCESS);
    return data;
}

TEST(ByteOrderIntegers, WritersLayTheLowBytesInTheOrder)
{
    EXPECT_EQ(written(2, 0x1234, ENDIAN_BIG, 2), Bytes({0x12, 0x34}));
    EXPECT_EQ(written(2, 0x1234, ENDIAN_LITTLE, 2), Bytes({0x34, 0x12}));
    EXPECT_EQ(written(1, 0x1234, ENDIAN_BIG, 1), Bytes({0x34}));
    EXPECT_EQ(written(1, 0x1234, ENDIAN_LITTLE, 1), Bytes({0x34}));
    // A value wider than the field is cut to its low bytes without an error: three bytes of
    // 0x8877665544332211 keep 0x332211. The fourth byte stays 0xCC.
    EXPECT_EQ(written(3, 0x8877665544332211, ENDIAN_BIG, 4), Bytes({0x33, 0x22, 0x11, 0xCC}));
    EXPECT_EQ(written(3, 0x8877665544332211, ENDIAN_LITTLE, 4), Bytes({0x11, 0x22, 0x33, 0xCC}));

    Bytes data(3, 0xCC);
    // -2 is ...FFFE in two's complement, so two big-endian bytes are FF FE. The later three-byte
    // write reuses the buffer and replaces the filler too.
    ASSERT_EQ(QueryDataFromSignedInt(data.data(), 2, -2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(data, Bytes({0xFF, 0xFE, 0xCC}));
    ASSERT_EQ(QueryDataFromSignedInt(data.data(), 3, -2, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(data, Bytes({0xFE, 0xFF, 0xFF}));
}

TEST(ByteOrderIntegers, EveryWidthRoundTripsInBothOrdersSignedAndUnsigned)
{
    // Entry k is the k-th lowest byte of 0x8877665544332211. Little order matches it directly and
    // big order mirrors it within the field: for size 3, the first big-endian byte is little[2],
    // 0x33.
    const uint8_t little[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    for (size_t size = 1; size <= 8; size++) {
        const uint32_t bits = static_cast<uint32_t>(8 * size);
        // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask separately.
        // For size 2 the mask is 0xFFFF.
        const uint64_t mask = size == 8 ? ~UINT64_C(0) : (UINT64_C(1) << bits) - 1;
        for (const ENDIAN_TYPE order : kOrders) {
            SCOPED_TRACE(testing::Message() << "size " << size << " order " << order);
            // Unsigned: the layout and the value back, the byte after the field untouched.
            const Bytes data = written(size, 0x8877665544332211, order);
            for (size_t k = 0; k < size; k++)
                EXPECT_EQ(data[k], little[order == ENDIAN_BIG ? size - 1 - k : k]);
            EXPECT_EQ(data[size], 0xCC);
            uint64_t unsignedValue = 0;
            ASSERT_EQ(QueryUnsignedIntFromData(&unsignedValue, data.data(), size, order), RC_SUCCESS);
            EXPECT_EQ(unsignedValue, UINT64_C(0x8877665544332211) & mask);
            int64_t signedValue = 0;
            ASSERT_EQ(QuerySignedIntFromData(&signedValue, data.data(), size, order), RC_SUCCESS);
            // Of the bytes 0x11 to 0x88 only 0x88 has its top bit set, so this pattern reads as
            // negative at size 8 alone. Negative values at the narrower sizes come from the list
            // of extremes below.
            EXPECT_EQ(signedValue, signExtend(0x8877665544332211, bits));

            // Signed: the extremes of the width, -1 and small values come back unchanged.
            const int64_t minimum = size == 8 ? INT64_MIN : -(INT64_C(1) << (bits - 1));
            // The 8-byte limits are named constants because shifting a signed 1 by 63 and then
            // negating or decrementing it would leave the range of int64_t. For size 1 the
            // formulas give -128 and 127.
            const int64_t maximum = size == 8 ? INT64_MAX : (INT64_C(1) << (bits - 1)) - 1;
            for (const int64_t value : {minimum, maximum, INT64_C(-1), INT64_C(-2), INT64_C(0), INT64_C(1)}) {
                Bytes stored(8, 0);
                ASSERT_EQ(QueryDataFromSignedInt(stored.data(), size, value, order), RC_SUCCESS);
                int64_t back = 0;
                ASSERT_EQ(QuerySignedIntFromData(&back, stored.data(), size, order), RC_SUCCESS);
                EXPECT_EQ(back, value);
                uint64_t asUnsigned = 0;
                ASSERT_EQ(QueryUnsignedIntFromData(&asUnsigned, stored.data(), size, order), RC_SUCCESS);
                // Reading a signed field as unsigned must give its bits without extension: -2
                // stored in one byte is 0xFE, so the result is 254, not a huge 64-bit number.
                EXPECT_EQ(asUnsigned, static_cast<uint64_t>(value) & mask);
            }
        }
    }
}

TEST(ByteOrderIntegers, SignComesFromTheMostSignificantByte)
{
    const uint8_t single[] = {0x80};
    // The same two bytes change sign with the order. Big order makes them 0x0080, which is 128,
    // and little order makes them 0x8000, which is -32768. A reader that took the sign from a
    // fixed position would fail one of the two.
    const uint8_t pair[] = {0x00, 0x80};
    int64_t value = 0;
    ASSERT_EQ(QuerySignedIntFromData(&value, single, 1, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, -128);
    ASSERT_EQ(QuerySignedIntFromData(&value, pair, 2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, 128);
    ASSERT_EQ(QuerySignedIntFromData(&value, pair, 2, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(value, -32768);
    uint64_t unsignedValue = 0;
    ASSERT_EQ(QueryUnsignedIntFromData(&unsignedValue, pair, 2, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(unsignedValue, 0x8000u);
}

TEST(ByteOrderIntegers, ReadersTakeOtherOrdersAsLittleWhileWritersRefuseThem)
{
    const uint8_t data[] = {0x01, 0x82, 0x03};
    for (const ENDIAN_TYPE order : kOtherOrders) {
        SCOPED_TRACE(order);
        uint64_t unsignedValue = 0;
        ASSERT_EQ(QueryUnsignedIntFromData(&unsignedValue, data, 3, order), RC_SUCCESS);
        // 01 82 03 taken from the lowest byte up is 0x038201. Big order would give 0x018203, so
        // the result shows which way the reader went.
        EXPECT_EQ(unsignedValue, 0x038201u);
        int64_t signedValue = 0;
        ASSERT_EQ(QuerySignedIntFromData(&signedValue, data, 2, order), RC_SUCCESS);
        // Just the first two bytes are read. 0x8201 is 33281 and has its top bit set, so the
        // result is 33281 - 65536 = -32255.
        EXPECT_EQ(signedValue, -32255); // 0x8201
        // Twelve bits in little order: 0x34 is the low byte and the low four bits of 0x0B are the
        // top, giving 0xB34. Its bit 11 is set, so 0x1000 is subtracted, leaving -1228.
        const uint8_t field[] = {0x34, 0x0B};
        ASSERT_EQ(QuerySignedIntFromDataBits(&signedValue, field, 12, order), RC_SUCCESS);
        EXPECT_EQ(signedValue, 0xB34 - 0x1000);

        Bytes out(8, 0xCC);
        EXPECT_EQ(QueryDataFromUnsignedInt(out.data(), 2, 1, order), RC_INVALID_PARAMETER);
        EXPECT_EQ(QueryDataFromSignedInt(out.data(), 2, -1, order), RC_INVALID_PARAMETER);
        EXPECT_EQ(QueryDataFromDouble(out.data(), 8, 1.0, order), RC_INVALID_PARAMETER);
        EXPECT_EQ(out, Bytes(8, 0xCC));
        // Unlike the integer readers, the reader for doubles refuses these orders, and it leaves
        // the output as it was.
        double number = 7;
        EXPECT_EQ(QueryDoubleFromData(&number, out.data(), 8, order), RC_INVALID_PARAMETER);
        EXPECT_EQ(number, 7);
    }
}

TEST(ByteOrderIntegers, RefusesBadSizesAndPointersWithoutWriting)
{
    Bytes out(10, 0xCC);
    // The two size errors have different codes: 0 bytes is too small a buffer, while 9 is more
    // than a 64-bit integer can fill. Callers that tell the codes apart depend on this.
    EXPECT_EQ(QueryDataFromUnsignedInt(out.data(), 0, 1, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDataFromUnsignedInt(out.data(), 9, 1, ENDIAN_BIG), RC_OUT_OF_RANGE);
    EXPECT_EQ(QueryDataFromUnsignedInt(nullptr, 4, 1, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryDataFromSignedInt(out.data(), 0, -1, ENDIAN_LITTLE), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDataFromSignedInt(out.data(), 9, -1, ENDIAN_LITTLE), RC_OUT_OF_RANGE);
    EXPECT_EQ(QueryDataFromSignedInt(nullptr, 4, -1, ENDIAN_LITTLE), RC_INVALID_PARAMETER);
    EXPECT_EQ(out, Bytes(10, 0xCC));

    uint64_t unsignedValue = 5;
    int64_t signedValue = 5;
    EXPECT_EQ(QueryUnsignedIntFromData(&unsignedValue, nullptr, 2, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryUnsignedIntFromData(nullptr, out.data(), 2, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QuerySignedIntFromData(&signedValue, nullptr, 2, ENDIAN_BIG), RC_INVALID_PARAMETER);
    // The readers differ on an empty field. The signed one refuses it and keeps the output,
    // whereas the unsigned one succeeds with 0, as checked at the end of this test.
    EXPECT_EQ(QuerySignedIntFromData(&signedValue, out.data(), 0, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(unsignedValue, 5u);
    EXPECT_EQ(signedValue, 5);
    // An unsigned read of no bytes is 0.
    ASSERT_EQ(QueryUnsignedIntFromData(&unsignedValue, out.data(), 0, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(unsignedValue, 0u);
}

TEST(ByteOrderIntegers, ReadersRefuseMoreThanEightBytesWithATrace)
{
    // Sixteen real bytes back the oversized requests, so a reader that wrongly accepted 9 or 16
    // would still stay inside the buffer and fail on its result code.
    const Bytes data(16, 0x7F);
    // Must exist before the calls whose messages are looked up afterwards.
    TraceLines trace;
    uint64_t unsignedValue = 5;
    EXPECT_EQ(QueryUnsignedIntFromData(&unsignedValue, data.data(), 9, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryUnsignedIntFromData(&unsignedValue, data.data(), 16, ENDIAN_LITTLE), RC_INVALID_PARAMETER);
    EXPECT_EQ(unsignedValue, 5u);
    EXPECT_TRUE(trace.contains("Data size exceeds size of UINT64"));

    int64_t signedValue = 5;
    EXPECT_EQ(QuerySignedIntFromData(&signedValue, data.data(), 9, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(signedValue, 5);
    // The text for the signed reader does not occur inside the unsigned one, which says UINT64, so
    // the earlier calls cannot satisfy this check.
    EXPECT_TRUE(trace.contains("Data size exceeds size of INT64"));
    EXPECT_TRUE(trace.contains("Encountered error 'Invalid Parameter' ('11')"));
}

// Bit fields as ByteViewAccessBits prepares them: the low n bits of the value in ceil(n / 8) bytes, the
// top n mod 8 bits in the low bits of the first byte (big) or of the last byte (other orders).
Bytes bitField(uint64_t value, uint32_t n, ENDIAN_TYPE order)
{
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2, and 8 bits give 1.
    const size_t count = (n + 7) / 8;
    // Clears what lies above the field, so the unused bits of the partial byte are 0. A 64-bit
    // field needs no mask, and a shift by 64 would be undefined.
    if (n < 64)
        value &= (UINT64_C(1) << n) - 1;
    Bytes data(count);
    for (size_t k = 0; k < count; k++) {
        // place is the significance of byte k. For the 12-bit value 0xABC, big order starts at
        // place 1 and yields 0A BC, while the other orders start at place 0 and yield BC 0A.
        const size_t place = order == ENDIAN_BIG ? count - 1 - k : k;
        data[k] = static_cast<uint8_t>(value >> (8 * place));
    }
    return data;
}

TEST(ByteOrderBits, EveryWidthExtendsTheFieldsTopBit)
{
    // Patterns wider than n bits are fine, because bitField trims them before they are stored.
    const uint64_t patterns[] = {
        0, 1, ~UINT64_C(0), 0x5A5A5A5A5A5A5A5A, 0xA5A5A5A5A5A5A5A5, 0x8000000000000000};
    for (uint32_t n = 1; n <= 64; n++) {
        for (const ENDIAN_TYPE order : kOrders) {
            for (const uint64_t pattern : patterns) {
                // Also the field's own extremes: its sign bit alone, and every bit but the sign bit.
                for (const uint64_t value : {pattern, UINT64_C(1) << (n - 1), (UINT64_C(1) << (n - 1)) - 1}) {
                    SCOPED_TRACE(testing::Message()
                                 << "bits " << n << " order " << order << " value " << value);
                    const Bytes data = bitField(value, n, order);
                    int64_t read = 0;
                    ASSERT_EQ(QuerySignedIntFromDataBits(&read, data.data(), n, order), RC_SUCCESS);
                    // The expected number is computed from the untrimmed value, so signExtend has
                    // to ignore bits n and above. At n = 1 the field's two extremes are 1 and 0,
                    // which read as -1 and 0.
                    EXPECT_EQ(read, signExtend(value, n));
                }
            }
        }
    }
}

TEST(ByteOrderBits, PartialByteCarriesTheSign)
{
    int64_t value = 0;
    // In four bits 0x0D is 1101, whose top bit is set: 13 - 16 = -3. The value 5 is 0101 and stays
    // positive, even though both would be positive if read as a full byte.
    const uint8_t minusThree[] = {0x0D};
    const uint8_t five[] = {0x05};
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, minusThree, 4, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, -3);
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, five, 4, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, 5);
    // Bits above the sign bit do not matter, set or clear.
    const uint8_t noisy[] = {0x9D};
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, noisy, 4, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(value, -3);
    const uint8_t noisyFive[] = {0xF5};
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, noisyFive, 4, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, 5);
    // The low 12 bits of 0xF3F3 are 0x3F3, and bit 11 is clear, so the result is positive. Taking
    // the sign from the top of the first byte, or leaving its upper four bits in place, would give
    // another number.
    const uint8_t noisyField[] = {0xF3, 0xF3};
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, noisyField, 12, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, 0x3F3);
    // 12 bits: big has the partial byte first, little last.
    const uint8_t big[] = {0x0A, 0xBC};
    // Both layouts hold 0xABC, which is 2748 with bit 11 set, so each reads as 2748 - 4096 =
    // -1348.
    const uint8_t little[] = {0xBC, 0x0A};
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, big, 12, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, 0xABC - 0x1000);
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, little, 12, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(value, 0xABC - 0x1000);
}

TEST(ByteOrderBits, RefusesEmptyAndOverlongFields)
{
    const Bytes data(16, 0xFF);
    TraceLines trace;
    int64_t value = 5;
    EXPECT_EQ(QuerySignedIntFromDataBits(&value, data.data(), 0, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QuerySignedIntFromDataBits(&value, nullptr, 8, ENDIAN_BIG), RC_INVALID_PARAMETER);
    // Has to stand before the loop below, whose calls do produce this message. An empty field or a
    // null pointer is refused without it.
    EXPECT_FALSE(trace.contains("Data size exceeds size of INT64"));
    // 65, 71 and 72 bits each need 9 bytes, so the limit holds for partial bytes as well as whole
    // ones. 2^40 bits is far more than the 16 bytes available, so the width must be refused before
    // the data is walked.
    for (const uint64_t bits : {UINT64_C(65), UINT64_C(71), UINT64_C(72), UINT64_C(1) << 40})
        EXPECT_EQ(QuerySignedIntFromDataBits(&value, data.data(), bits, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(trace.contains("Data size exceeds size of INT64"));
    // The widest field allowed is still accepted: 64 set bits are -1.
    ASSERT_EQ(QuerySignedIntFromDataBits(&value, data.data(), 64, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, -1);
}

// Exposes the representation so that doubles can be compared exactly. With ==, a NaN would differ
// from itself and -0.0 would equal 0.0, hiding a lost sign. Copying with memcpy avoids the
// undefined behaviour of reading a double through an integer pointer.
uint64_t bitsOf(double value)
{
    uint64_t bits = 0;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

TEST(ByteOrderDoubles, DoublesRoundTripBitForBit)
{
    const double values[] = {0.0,   -0.0,    1.0,      -2.5,      3.141592653589793,
                             1e300, -5e-324, INFINITY, -INFINITY, NAN};
    for (const ENDIAN_TYPE order : kOrders) {
        for (const double value : values) {
            for (const size_t size : {size_t(8), size_t(9), size_t(64)}) {
                SCOPED_TRACE(testing::Message() << value << " size " << size << " order " << order);
                // One byte longer than the largest size passed, so the buffer covers the full
                // length the functions are told about.
                Bytes data(65, 0xCC);
                ASSERT_EQ(QueryDataFromDouble(data.data(), size, value, order), RC_SUCCESS);
                EXPECT_EQ(data[8], 0xCC); // only 8 bytes are written
                double back = 0;
                ASSERT_EQ(QueryDoubleFromData(&back, data.data(), size, order), RC_SUCCESS);
                EXPECT_EQ(bitsOf(back), bitsOf(value));
            }
        }
    }
    Bytes data(8);
    ASSERT_EQ(QueryDataFromDouble(data.data(), 8, 1.0, ENDIAN_BIG), RC_SUCCESS);
    // 1.0 is 0x3FF0000000000000 as a double, so its sign and exponent bytes come first in big
    // order and last in little order.
    EXPECT_EQ(data, Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(QueryDataFromDouble(data.data(), 8, 1.0, ENDIAN_LITTLE), RC_SUCCESS);
    EXPECT_EQ(data, Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(ByteOrderDoubles, SinglesUseFourBytesForSizesFourToSeven)
{
    for (size_t size = 4; size <= 7; size++) {
        Bytes data(8, 0xCC);
        ASSERT_EQ(QueryDataFromDouble(data.data(), size, 1.0, ENDIAN_BIG), RC_SUCCESS);
        EXPECT_EQ(data, Bytes({0x3F, 0x80, 0, 0, 0xCC, 0xCC, 0xCC, 0xCC}));
        ASSERT_EQ(QueryDataFromDouble(data.data(), size, -2.5, ENDIAN_LITTLE), RC_SUCCESS);
        // -2.5 is 0xC0200000 as a single. The field starts at the beginning of the buffer in both
        // orders, and for sizes 5 to 7 the surplus bytes keep the filler.
        EXPECT_EQ(data, Bytes({0, 0, 0x20, 0xC0, 0xCC, 0xCC, 0xCC, 0xCC}));
        double back = 0;
        ASSERT_EQ(QueryDoubleFromData(&back, data.data(), size, ENDIAN_LITTLE), RC_SUCCESS);
        EXPECT_EQ(back, -2.5);
    }
    // A double narrows to the nearest single.
    Bytes data(4);
    ASSERT_EQ(QueryDataFromDouble(data.data(), 4, 0.1, ENDIAN_BIG), RC_SUCCESS);
    // These 0xCC bytes belong to the number and are not filler: 0.1 continues as 0x3DCCCCCC CC...,
    // which rounds up to 0x3DCCCCCD.
    EXPECT_EQ(data, Bytes({0x3D, 0xCC, 0xCC, 0xCD}));
    double back = 0;
    ASSERT_EQ(QueryDoubleFromData(&back, data.data(), 4, ENDIAN_BIG), RC_SUCCESS);
    // Narrowing loses digits that reading cannot restore, so the result equals 0.1f widened to
    // double, not 0.1.
    EXPECT_EQ(back, static_cast<double>(0.1f));
}

// Pairs a double with the bits of a half. When writing, several doubles may share the same bits,
// since rounding merges them; when reading, value must be exactly what the bits stand for.
struct HalfCase {
    double value;
    uint16_t bits;
};

// A half keeps 10 fraction bits, so steps between 1 and 2 are 2^-10 and a tie lies at 2^-11; just
// below 65536 steps are 32, which puts the tie for infinity at 65504 + 16 = 65520. Ties go away
// from zero, as -2^-25 becoming 0x8001 shows. Rounding to even would give 0x3C00 for 1 + 2^-11 and
// 0x0000 for 2^-25, but the same bits for the other positive ties, so those two rows tell the
// rules apart.
TEST(ByteOrderDoubles, HalfPrecisionRoundsHalfUp)
{
    const HalfCase cases[] = {
        {1.0, 0x3C00},
        {-2.0, 0xC000},
        {0.0, 0x0000},
        {-0.0, 0x8000},
        {65504.0, 0x7BFF},                        // the largest half
        {65519.0, 0x7BFF},                        // below half a step: down
        {65520.0, 0x7C00},                        // half a step above the largest half: infinity
        {1e10, 0x7C00},                           // beyond the range
        {-1e10, 0xFC00},                          //
        {1.0 + std::ldexp(1.0, -11), 0x3C01},     // a tie rounds up, not to even
        {1.0 + 3 * std::ldexp(1.0, -11), 0x3C02}, // a tie from an odd neighbour
        {1.0 + std::ldexp(1.0, -12), 0x3C00},     // below the tie
        {2.0 - std::ldexp(1.0, -12), 0x4000},     // the carry runs into the exponent
        {0.1, 0x2E66},
        {std::ldexp(1.0, -14), 0x0400},  // the smallest normal
        {std::ldexp(1.0, -24), 0x0001},  // the smallest subnormal
        {std::ldexp(3.0, -25), 0x0002},  // a subnormal tie
        {std::ldexp(1.0, -25), 0x0001},  // exactly half the smallest subnormal
        {std::ldexp(3.0, -26), 0x0001},  // just above that half
        {-std::ldexp(1.0, -25), 0x8001}, //
        {std::ldexp(1.0, -26), 0x0000},  // below half the smallest subnormal
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
    };
    for (const HalfCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value);
        Bytes data(3, 0xCC);
        // Size 3 still selects a half, and the third byte must keep its filler through both
        // writes.
        ASSERT_EQ(QueryDataFromDouble(data.data(), 3, c.value, ENDIAN_BIG), RC_SUCCESS);
        EXPECT_EQ(data, Bytes({static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits), 0xCC}));
        ASSERT_EQ(QueryDataFromDouble(data.data(), 2, c.value, ENDIAN_LITTLE), RC_SUCCESS);
        EXPECT_EQ(data, Bytes({static_cast<uint8_t>(c.bits), static_cast<uint8_t>(c.bits >> 8), 0xCC}));
    }
    Bytes data(2);
    ASSERT_EQ(QueryDataFromDouble(data.data(), 2, NAN, ENDIAN_BIG), RC_SUCCESS);
    // The exponent bits must all be set and the fraction must not be zero, because a zero fraction
    // would mean infinity. The sign and the exact fraction of a written NaN are left open.
    EXPECT_EQ(data[0] & 0x7C, 0x7C);
    EXPECT_NE(((data[0] & 0x03) << 8) | data[1], 0);
}

// Every half is exactly representable as a double, so plain equality is right here and no
// tolerance is needed. For instance 0x3555 has exponent -2 and fraction 341, giving (1 + 341/1024)
// / 4 = 0.333251953125.
TEST(ByteOrderDoubles, HalfReadsWidenExactly)
{
    const HalfCase cases[] = {
        {1.0, 0x3C00},
        {-2.0, 0xC000},
        {65504.0, 0x7BFF},
        {std::ldexp(1.0, -14), 0x0400},
        {std::ldexp(1.0, -24), 0x0001},
        {std::ldexp(1023.0, -24), 0x03FF},
        {INFINITY, 0x7C00},
        {-INFINITY, 0xFC00},
        {0.333251953125, 0x3555},
    };
    for (const HalfCase& c : cases) {
        const uint8_t big[] = {static_cast<uint8_t>(c.bits >> 8), static_cast<uint8_t>(c.bits)};
        double value = 0;
        ASSERT_EQ(QueryDoubleFromData(&value, big, 2, ENDIAN_BIG), RC_SUCCESS);
        EXPECT_EQ(value, c.value) << c.bits;
        // The extra 0xFF with size 3 must not affect the result; the half is taken from the first
        // two bytes.
        const uint8_t little[] = {big[1], big[0], 0xFF};
        ASSERT_EQ(QueryDoubleFromData(&value, little, 3, ENDIAN_LITTLE), RC_SUCCESS);
        EXPECT_EQ(value, c.value) << c.bits;
    }
    // An exponent of all ones with a non-zero fraction is a NaN; with a zero fraction the same
    // exponent is infinity.
    const uint8_t nan[] = {0x7C, 0x01};
    const uint8_t negativeZero[] = {0x80, 0x00};
    double value = 0;
    ASSERT_EQ(QueryDoubleFromData(&value, nan, 2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_TRUE(std::isnan(value));
    ASSERT_EQ(QueryDoubleFromData(&value, negativeZero, 2, ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(value, 0.0);
    // Needed beside the equality check, since 0.0 == -0.0 holds and would let a lost sign pass.
    EXPECT_TRUE(std::signbit(value));
}

TEST(ByteOrderDoubles, EveryHalfSurvivesAReadAndAWrite)
{
    // The counter is wider than 16 bits because a uint16_t would wrap after 0xFFFF and the loop
    // would not end.
    for (uint32_t bits = 0; bits <= 0xFFFF; bits++) {
        const uint8_t stored[] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
        double value = 0;
        ASSERT_EQ(QueryDoubleFromData(&value, stored, 2, ENDIAN_BIG), RC_SUCCESS);
        uint8_t back[2] = {};
        ASSERT_EQ(QueryDataFromDouble(back, 2, value, ENDIAN_BIG), RC_SUCCESS);
        const uint32_t again = static_cast<uint32_t>((back[0] << 8) | back[1]);
        if (std::isnan(value)) {
            // Widening quiets a signalling NaN; it stays a NaN of the same sign.
            ASSERT_EQ(again & 0xFC00, bits & 0xFC00) << bits;
            // If the fraction became zero on the way back, the NaN would have turned into an
            // infinity.
            ASSERT_NE(again & 0x03FF, 0u) << bits;
        } else {
            // Widening is exact, so the write has nothing to round and must restore the same bits,
            // subnormals and the negative zero 0x8000 included. Comparing bits rather than values
            // keeps the two zeros apart.
            ASSERT_EQ(again, bits) << value;
        }
    }
}

TEST(ByteOrderDoubles, RefusesShortSizesAndMissingPointers)
{
    Bytes data(8, 0xCC);
    double value = 7;
    // The smallest format takes two bytes, so 0 and 1 are both too small. The double reader
    // reports a short size with this same code, whereas the signed integer reader calls an empty
    // field an invalid parameter.
    EXPECT_EQ(QueryDataFromDouble(data.data(), 1, 1.0, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDataFromDouble(data.data(), 0, 1.0, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDataFromDouble(nullptr, 8, 1.0, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(data, Bytes(8, 0xCC));
    EXPECT_EQ(QueryDoubleFromData(&value, data.data(), 1, ENDIAN_BIG), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(QueryDoubleFromData(&value, nullptr, 8, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(QueryDoubleFromData(nullptr, data.data(), 8, ENDIAN_BIG), RC_INVALID_PARAMETER);
    EXPECT_EQ(value, 7);
}

} // namespace
