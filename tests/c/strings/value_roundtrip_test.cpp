// Values read from bytes and written back: numbers through plain byte buffers, then numbers and bit strings
// through bit fields of a byte array, read back right-aligned, the layout ValueSetFromBytes documents.
#include "c/value.h"

#include "tests/c/bytes_fixture.h"
#include "c/strutil.h"
#include "tests/c/owned_fixture.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>

namespace {

using namespace bytes_test;
using namespace owned_test;

// The patterns each width is tried with: all zero, all ones, alternating both ways, three seeded random.
std::vector<Bytes> patternsOf(size_t width)
{
    // 0x55 has its top bit clear and 0xAA has it set, so a signed reading meets both signs at
    // every width.
    std::vector<Bytes> patterns = {Bytes(width, 0x00), Bytes(width, 0xFF), Bytes(width, 0x55),
                                   Bytes(width, 0xAA)};
    // The seed takes in the width, 201 to 203 for two bytes and 801 to 803 for eight, so no two
    // widths from 1 to 8 share a random sequence.
    for (uint32_t seed = 1; seed <= 3; seed++)
        patterns.push_back(randomBytes(width, static_cast<uint32_t>(width * 100 + seed)));
    return patterns;
}

// The bytes as a number, the first one most significant for big-endian, the last one for little-endian.
uint64_t numberOf(const Bytes& bytes, ENDIAN_TYPE order)
{
    // Each step moves the earlier bytes up by eight bits and puts the next one below them: {0x12,
    // 0x34} gives 0x1234 as big-endian and 0x3412 as little-endian. More than eight bytes would
    // push the first ones out of the number.
    uint64_t number = 0;
    for (size_t i = 0; i < bytes.size(); i++)
        number = number << 8 | bytes[order == ENDIAN_BIG ? i : bytes.size() - 1 - i];
    return number;
}

// Takes its argument by value, so the caller's bytes stay in their order; the float tests use it
// to turn a big-endian pattern into its little-endian form and back.
Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The double that 2, 4 or 8 big-endian bytes hold as an IEEE half, single or double.
double floatOf(const Bytes& big)
{
    // Always read as big-endian: callers with little-endian bytes must pass them through
    // reversed() first.
    const uint64_t bits = numberOf(big, ENDIAN_BIG);
    if (big.size() == 8) {
        double number;
        // The bits are copied, not cast, because a cast would convert the integer's value to a
        // double instead of reinterpreting its pattern.
        memcpy(&number, &bits, sizeof number);
        return number;
    }
    if (big.size() == 4) {
        // Narrowed to 32 bits first, so that the copy below takes exactly the four bytes of the
        // float whatever the byte order of the machine. The return then widens it to double, which
        // is exact.
        const uint32_t single = static_cast<uint32_t>(bits);
        float number;
        memcpy(&number, &single, sizeof number);
        return number;
    }
    // A half has one sign bit, five exponent bits and ten mantissa bits. It is worked out by
    // arithmetic here, which keeps the expected value independent of the conversion under test.
    const int exponent = static_cast<int>(bits >> 10 & 0x1F);
    const double mantissa = static_cast<double>(bits & 0x3FF);
    const double sign = (bits & 0x8000) != 0 ? -1.0 : 1.0;
    // An exponent of all ones means infinity when the mantissa is zero and NaN otherwise: 0x7C00
    // is infinity, 0x7E00 is NaN.
    if (exponent == 0x1F)
        return mantissa != 0 ? NAN : sign * INFINITY;
    // Zeros and subnormals have no implicit leading one, so the mantissa counts steps of 2^-24:
    // 0x0001 gives 2^-24. For 0x8000 the product -1.0 * 0.0 keeps the negative zero that the tests
    // compare by bits.
    if (exponent == 0)
        return sign * ldexp(mantissa, -24);
    // The 1024 is the implicit leading one, and 25 is the exponent bias 15 plus the ten mantissa
    // bits. 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1; 0x7BFF has exponent 30 and gives
    // 2047 * 2^5 = 65504.
    return sign * ldexp(1024 + mantissa, exponent - 25);
}

// How a test reads a number out of bytes.
enum class Reader { WholeBytes, Bits };

// Both readers must give the same number for whole bytes, so the tests run each pattern through
// both. They differ in the unit of the length: the first takes a count of bytes, the second a
// count of bits.
RC readNumber(Reader reader, Value* value, const Bytes& bytes, bool isFloat, ENDIAN_TYPE order,
              SIGNED_TYPE isSigned)
{
    return reader == Reader::WholeBytes
               ? ValueSetFromWholeBytes(value, bytes.data(), bytes.size(), isFloat, order, isSigned)
               : ValueSetFromBytes(value, bytes.data(), bytes.size() * 8, isFloat, order, isSigned);
}

// Writes the number into `width` bytes of a larger buffer; the byte after them must stay as it was.
Bytes writtenBytes(const Value* value, size_t width, ENDIAN_TYPE order)
{
    Bytes buffer(width + 1, 0xC3);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function
    // has to return the bytes. After a failure the caller gets the filler bytes and usually
    // reports a mismatch too.
    EXPECT_EQ(ValueWriteToBytes(value, buffer.data(), width, order), RC_SUCCESS);
    EXPECT_EQ(buffer[width], 0xC3) << "written past the field";
    buffer.pop_back();
    return buffer;
}

// Goes through every mix of width, pattern, byte order, signedness and reader, and checks three
// things for each: the type, the number, and the bytes written back.
TEST(ValueRoundTrip, IntegersOfOneToEightBytesComeBackAsTheSameBytes)
{
    for (size_t width = 1; width <= 8; width++) {
        for (const Bytes& bytes : patternsOf(width)) {
            for (const ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE}) {
                for (const SIGNED_TYPE isSigned : {SIGNED_TYPE_NOT_SET, SIGNED_TYPE_NO, SIGNED_TYPE_YES}) {
                    for (const Reader reader : {Reader::WholeBytes, Reader::Bits}) {
                        SCOPED_TRACE(testing::Message()
                                     << "width " << width << " order " << order << " signed " << isSigned
                                     << " first byte " << int(bytes[0])
                                     << (reader == Reader::Bits ? " by bits" : " whole bytes"));
                        ValuePtr holder = newValue();
                        ASSERT_EQ(readNumber(reader, holder.get(), bytes, false, order, isSigned),
                                  RC_SUCCESS);
                        // Starts as VALUE_NONE, which neither branch below accepts, so a query
                        // that succeeds without setting the type is noticed.
                        VALUE_TYPE type = VALUE_NONE;
                        ASSERT_EQ(ValueQueryType(holder.get(), &type), RC_SUCCESS);
                        // Worked out from the bytes alone, without the value code, so an error
                        // made alike in reading and writing still shows up against it.
                        const uint64_t pattern = numberOf(bytes, order);
                        if (isSigned == SIGNED_TYPE_YES) {
                            EXPECT_EQ(type, VALUE_NUMBER_SIGNED);
                            int64_t number = 0;
                            ASSERT_EQ(ValueQueryNumberSigned(holder.get(), &number), RC_SUCCESS);
                            // With one byte 0xFF the signed reading must be -1, while the other
                            // two settings must give 255; 0x55 is 85 in all three.
                            EXPECT_EQ(number, signExtend(pattern, static_cast<uint32_t>(width * 8)));
                        } else {
                            EXPECT_EQ(type, VALUE_NUMBER_UNSIGNED);
                            uint64_t number = 0;
                            ASSERT_EQ(ValueQueryNumberUnsigned(holder.get(), &number), RC_SUCCESS);
                            EXPECT_EQ(number, pattern);
                        }
                        // Written in the same order it was read in. For a negative number this
                        // also shows that cutting the sign-extended value to the width restores
                        // the original bytes.
                        EXPECT_EQ(writtenBytes(holder.get(), width, order), bytes);
                    }
                }
            }
        }
    }
}

TEST(ValueRoundTrip, FloatsOfTwoFourAndEightBytesComeBackAsTheSameBits)
{
    // Big-endian; beside the common patterns the edges where widening and narrowing go wrong first.
    const std::vector<Bytes> edges[] = {
        {{0x00, 0x01},
         {0x83, 0xFF},
         {0x04, 0x00},
         {0x7B, 0xFF},
         {0x7C, 0x00},
         {0xFC, 0x00},
         {0x80, 0x00},
         {0x3C, 0x00},
         {0x7E, 0x00}},
        {{0x00, 0x00, 0x00, 0x01},
         {0x80, 0x7F, 0xFF, 0xFF},
         {0x7F, 0x7F, 0xFF, 0xFF},
         {0x7F, 0x80, 0x00, 0x00},
         {0x80, 0x00, 0x00, 0x00},
         {0x3F, 0x80, 0x00, 0x01},
         {0x33, 0x80, 0x00, 0x00}},
        {{0, 0, 0, 0, 0, 0, 0, 1},
         {0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xFF, 0xF0, 0, 0, 0, 0, 0, 0},
         {0x80, 0, 0, 0, 0, 0, 0, 0},
         {0x3F, 0xF0, 0, 0, 0, 0, 0, 1}},
    };
    // The index ties this to the edge lists above: entry w of both must be for the same width.
    const size_t widths[] = {2, 4, 8};
    for (size_t w = 0; w < 3; w++) {
        std::vector<Bytes> patterns = patternsOf(widths[w]);
        // The edges join the common patterns, so all of them take the same path through both byte
        // orders and both readers.
        patterns.insert(patterns.end(), edges[w].begin(), edges[w].end());
        for (const Bytes& big : patterns) {
            const double expected = floatOf(big);
            for (const ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE}) {
                // Only the storage order changes; the expected number stays the one computed from
                // the big-endian form.
                const Bytes bytes = order == ENDIAN_BIG ? big : reversed(big);
                for (const Reader reader : {Reader::WholeBytes, Reader::Bits}) {
                    SCOPED_TRACE(testing::Message()
                                 << "width " << widths[w] << " order " << order << " bits 0x" << std::hex
                                 << numberOf(big, ENDIAN_BIG) << std::dec
                                 << (reader == Reader::Bits ? " by bits" : " whole bytes"));
                    ValuePtr holder = newValue();
                    // Signedness is set to yes on purpose of the next check: the type must still
                    // come out as float, so isFloat takes precedence.
                    ASSERT_EQ(readNumber(reader, holder.get(), bytes, true, order, SIGNED_TYPE_YES),
                              RC_SUCCESS);
                    VALUE_TYPE type = VALUE_NONE;
                    ASSERT_EQ(ValueQueryType(holder.get(), &type), RC_SUCCESS);
                    EXPECT_EQ(type, VALUE_NUMBER_FLOAT);
                    double number = 0;
                    ASSERT_EQ(ValueQueryNumberFloat(holder.get(), &number), RC_SUCCESS);
                    const Bytes written = writtenBytes(holder.get(), widths[w], order);
                    // For a NaN, such as the all-ones pattern, only being a NaN is checked, since
                    // widening and narrowing may change its payload bits. Any other pattern must
                    // come back bit for bit.
                    if (isnan(expected)) {
                        EXPECT_TRUE(isnan(number));
                        EXPECT_TRUE(isnan(floatOf(order == ENDIAN_BIG ? written : reversed(written))));
                    } else {
                        // Bits, not ==: the sign of a zero counts.
                        EXPECT_EQ(memcmp(&number, &expected, sizeof number), 0)
                            << number << " read, " << expected << " stored";
                        EXPECT_EQ(written, bytes);
                    }
                }
            }
        }
    }
}

// The full width is a case of its own because shifting a 64-bit number by 64 is undefined.
// Otherwise the mask keeps the low end: 12 bits of 0x0123456789ABCDEF are 0xDEF.
uint64_t lowBits(uint64_t number, uint32_t bits)
{
    return bits == 64 ? number : number & ((UINT64_C(1) << bits) - 1);
}

// Whether bits [from, to) of the two are the same.
bool sameBits(const Bytes& a, const Bytes& b, uint64_t from, uint64_t to)
{
    // Arrays of different size, or a range past the end, count as different, so the loop never
    // reads outside either one.
    if (a.size() != b.size() || to > a.size() * 8)
        return false;
    for (uint64_t bit = from; bit < to; bit++) {
        // Bit 0 is the most significant bit of the first byte. Bit 10 therefore lies in byte 1
        // under the mask 0x20.
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask))
            return false;
    }
    return true;
}

// The bits outside [offset, offset + length) of `after` are those of `before`.
bool neighboursKept(const Bytes& before, const Bytes& after, uint64_t offset, uint64_t length)
{
    // For the field {4, 12} in 12 bytes this compares bits 0 to 3 and 16 to 95. A changed array
    // size fails as well, through the size check in sameBits.
    return sameBits(before, after, 0, offset) && sameBits(before, after, offset + length, before.size() * 8);
}

// Reads a field back: its bits right-aligned by the view, then a number made of them.
RC readField(ByteArray* array, const BYTEARRAYRANGE& field, bool isFloat, ENDIAN_TYPE order,
             SIGNED_TYPE isSigned, Value* value)
{
    // Stays null if no view is made, which is how the cleanup below knows whether there is one to
    // destroy.
    ByteView* view = nullptr;
    RC rc = ByteViewCreate(&view, array);
    const uint8_t* bytes = nullptr;
    uint64_t count = 0;
    if (rc == RC_SUCCESS)
        rc = ByteViewAccessBits(view, &field, BYTEVIEW_ALIGN_RIGHT, &bytes, &count);
    // Has to run before the view is destroyed, because the bytes were obtained through it. The
    // length passed is that of the field in bits, not a number of bytes.
    if (rc == RC_SUCCESS)
        rc = ValueSetFromBytes(value, bytes, field.length, isFloat, order, isSigned);
    // Reached on failure too, so a view that was created is destroyed even when reading its bits
    // or making the number went wrong.
    if (view != nullptr) {
        EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    }
    return rc;
}

// A place in a byte array and the byte order a number has there. The range is given as offset and
// length, both in bits, so {4, 12} covers bits 4 to 15.
struct Field {
    BYTEARRAYRANGE bits;
    ENDIAN_TYPE order;
};

// Little-endian fields only on byte boundaries: the bit writer and the view do not agree yet on how a
// little-endian field that is not is laid out.
const Field kIntegerFields[] = {
    {{3, 1}, ENDIAN_BIG},     {{1, 5}, ENDIAN_BIG},     {{0, 12}, ENDIAN_BIG},     {{4, 12}, ENDIAN_BIG},
    {{7, 10}, ENDIAN_BIG},    {{4, 16}, ENDIAN_BIG},    {{5, 27}, ENDIAN_BIG},     {{2, 33}, ENDIAN_BIG},
    {{9, 63}, ENDIAN_BIG},    {{6, 64}, ENDIAN_BIG},    {{8, 8}, ENDIAN_BIG},      {{16, 64}, ENDIAN_BIG},
    {{8, 8}, ENDIAN_LITTLE},  {{8, 16}, ENDIAN_LITTLE}, {{16, 24}, ENDIAN_LITTLE}, {{0, 40}, ENDIAN_LITTLE},
    {{8, 64}, ENDIAN_LITTLE},
};

// Writes 64-bit patterns into fields of 1 to 64 bits. A field keeps only the low bits:
// 0x0123456789ABCDEF in a field of 12 bits leaves 0xDEF, which reads back as 3567 unsigned and as
// -529 signed.
TEST(ValueRoundTrip, IntegersWrittenIntoFieldsReadBackAsTheirLowBits)
{
    const uint64_t patterns[] = {0,
                                 ~UINT64_C(0),
                                 UINT64_C(0x5555555555555555),
                                 UINT64_C(0xAAAAAAAAAAAAAAAA),
                                 UINT64_C(0x8000000000000000),
                                 UINT64_C(0x0123456789ABCDEF)};
    // Twelve bytes are 96 bits and the furthest field ends at bit 80, so each field has bits after
    // it that a stray write would change. Random content makes such a change likely to show.
    const Bytes original = randomBytes(12, 16);
    for (const Field& field : kIntegerFields) {
        const uint32_t width = static_cast<uint32_t>(field.bits.length);
        for (const uint64_t pattern : patterns) {
            for (const bool isSigned : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "field {" << field.bits.offset << ", " << width << "} order " << field.order
                             << " pattern 0x" << std::hex << pattern << (isSigned ? " signed" : " unsigned"));
                ValuePtr written = newValue();
                // Both setters get the same 64 bits, so how the value was set must make no
                // difference to what lands in the field.
                ASSERT_EQ(isSigned ? ValueSetNumberSigned(written.get(), static_cast<int64_t>(pattern))
                                   : ValueSetNumberUnsigned(written.get(), pattern),
                          RC_SUCCESS);
                // A fresh array for each write, so the comparison with the original sees this
                // write alone.
                ObservedArray holder(original);
                ASSERT_EQ(ValueWriteToByteArray(written.get(), holder.array, &field.bits, field.order),
                          RC_SUCCESS);
                EXPECT_EQ(holder.bracketProblem(), "");
                EXPECT_TRUE(neighboursKept(original, contentOf(holder.array), field.bits.offset, width));

                // Each reading of the field: the signed one sign-extends, the two unsigned ones do not.
                for (const SIGNED_TYPE reading : {SIGNED_TYPE_NOT_SET, SIGNED_TYPE_NO, SIGNED_TYPE_YES}) {
                    SCOPED_TRACE(testing::Message() << "read with signed " << reading);
                    ValuePtr read = newValue();
                    ASSERT_EQ(readField(holder.array, field.bits, false, field.order, reading, read.get()),
                              RC_SUCCESS);
                    ValuePtr expected = newValue();
                    // The expected value depends on the reading and the pattern, not on whether
                    // the value written was signed: the field stores bits, and the sign comes from
                    // how they are read.
                    ASSERT_EQ(reading == SIGNED_TYPE_YES
                                  ? ValueSetNumberSigned(expected.get(), signExtend(pattern, width))
                                  : ValueSetNumberUnsigned(expected.get(), lowBits(pattern, width)),
                              RC_SUCCESS);
                    VALUE_TYPE readType = VALUE_NONE, expectedType = VALUE_NONE;
                    ASSERT_EQ(ValueQueryType(read.get(), &readType), RC_SUCCESS);
                    ASSERT_EQ(ValueQueryType(expected.get(), &expectedType), RC_SUCCESS);
                    EXPECT_EQ(readType, expectedType);
                    uint64_t readBits = 0, expectedBits = 0;
                    // Both values go through the same unsigned query, so signed and unsigned
                    // readings can be compared as 64-bit patterns in one place.
                    ASSERT_EQ(ValueQueryNumberUnsigned(read.get(), &readBits), RC_SUCCESS);
                    ASSERT_EQ(ValueQueryNumberUnsigned(expected.get(), &expectedBits), RC_SUCCESS);
                    EXPECT_EQ(readBits, expectedBits);
                    // When the field holds all of the value, what comes back equals what went in.
                    if (readBits == pattern &&
                        readType == (isSigned ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED)) {
                        // Reached only if bits and type both match. All ones written as signed
                        // into a single bit read back signed as -1 and must compare equal; the
                        // same bits written as unsigned differ in type and are left out.
                        EXPECT_EQ(ValueCompare(read.get(), written.get()), 0);
                    }
                }
            }
        }
    }
}

// The field's length picks the float format: 16, 32 or 64 bits. The numbers include the largest
// finite half, 65504, with a minus sign, and the smallest subnormal one, 2^-24.
TEST(ValueRoundTrip, FloatsWrittenIntoFieldsReadBackAsTheSameNumber)
{
    const Field fields[] = {
        {{3, 16}, ENDIAN_BIG},    {{4, 32}, ENDIAN_BIG},    {{7, 64}, ENDIAN_BIG},
        {{8, 16}, ENDIAN_LITTLE}, {{0, 32}, ENDIAN_LITTLE}, {{16, 64}, ENDIAN_LITTLE},
    };
    // Each exact at half precision, so every width keeps it.
    const double numbers[] = {0.0, -0.0, 1.5, -65504.0, 0x1p-24, INFINITY, -INFINITY};
    const Bytes original = randomBytes(12, 17);
    for (const Field& field : fields) {
        for (const double number : numbers) {
            SCOPED_TRACE(testing::Message() << "field {" << field.bits.offset << ", " << field.bits.length
                                            << "} order " << field.order << " number " << number);
            ValuePtr written = newValue();
            ASSERT_EQ(ValueSetNumberFloat(written.get(), number), RC_SUCCESS);
            ObservedArray holder(original);
            ASSERT_EQ(ValueWriteToByteArray(written.get(), holder.array, &field.bits, field.order),
                      RC_SUCCESS);
            EXPECT_EQ(holder.bracketProblem(), "");
            EXPECT_TRUE(
                neighboursKept(original, contentOf(holder.array), field.bits.offset, field.bits.length));
            ValuePtr read = newValue();
            // Signedness is left unset here, while the whole-byte float test sets it to yes; both
            // must read a float.
            ASSERT_EQ(readField(holder.array, field.bits, true, field.order, SIGNED_TYPE_NOT_SET, read.get()),
                      RC_SUCCESS);
            double back = 0;
            ASSERT_EQ(ValueQueryNumberFloat(read.get(), &back), RC_SUCCESS);
            // Compares bits so that -0.0 coming back as 0.0 fails, which == would let through.
            // This works because no NaN is among the numbers.
            EXPECT_EQ(memcmp(&back, &number, sizeof back), 0) << back << " read back";
        }
    }
}

// A bit string taken from one array and written at the same range of another puts exactly those bits
// there, in either byte order: bits have none.
TEST(ValueRoundTrip, BitStringsGoBackWhereTheyCameFrom)
{
    // The ranges cover whole bytes, single bits, starts and ends inside a byte, lengths beyond 64
    // bits, and the full array, where no neighbours are left to check.
    const BYTEARRAYRANGE ranges[] = {{0, 8},  {8, 24}, {0, 12}, {4, 12}, {3, 1},  {7, 1},
                                     {5, 19}, {7, 33}, {1, 40}, {2, 70}, {9, 63}, {0, 96}};
    const Bytes source = randomBytes(12, 18);
    Bytes other(source.size());
    // Every bit of the other array is the opposite of the source's, so a bit that was missed
    // inside the range, or copied outside it, cannot go unnoticed by chance.
    std::transform(source.begin(), source.end(), other.begin(), [](uint8_t b) { return uint8_t(~b); });
    for (const BYTEARRAYRANGE& range : ranges) {
        for (const ENDIAN_TYPE order : {ENDIAN_BIG, ENDIAN_LITTLE}) {
            SCOPED_TRACE(testing::Message()
                         << "range {" << range.offset << ", " << range.length << "} order " << order);
            ValuePtr bits = newValue();
            // The length comes before the offset here, the reverse of the order in the range's
            // initialisers.
            ASSERT_EQ(ValueSetBinaryBits(bits.get(), source.data(), range.length, range.offset), RC_SUCCESS);
            uint64_t bitLength = 0;
            ASSERT_EQ(ValueQueryBitLength(bits.get(), &bitLength), RC_SUCCESS);
            EXPECT_EQ(bitLength, range.length);

            ObservedArray same(source);
            // Putting the bits back into a copy of their source must change nothing, inside the
            // range or around it.
            ASSERT_EQ(ValueWriteToByteArray(bits.get(), same.array, &range, order), RC_SUCCESS);
            EXPECT_EQ(same.bracketProblem(), "");
            EXPECT_EQ(contentOf(same.array), source);

            ObservedArray holder(other);
            ASSERT_EQ(ValueWriteToByteArray(bits.get(), holder.array, &range, order), RC_SUCCESS);
            EXPECT_EQ(holder.bracketProblem(), "");
            const Bytes after = contentOf(holder.array);
            // Together with the next check this accounts for all 96 bits: those outside the range
            // are still the complement, those inside are the source's.
            EXPECT_TRUE(neighboursKept(other, after, range.offset, range.length));
            EXPECT_TRUE(sameBits(source, after, range.offset, range.offset + range.length));
        }
    }
}

// Found by the value fuzzer: a bit string without bytes has the empty text, however it came to be empty.
TEST(ValueRoundTrip, EmptyBitStringsAppendNoText)
{
    const uint8_t data[] = {0xAB, 0xCD};
    const struct {
        const char* name;
        // Returns the status of the step that failed, so the loop can assert it; std::function
        // lets lambdas with and without a capture share one table.
        std::function<RC(Value*)> make;
    } cases[] = {
        {"no bits of no data", [](Value* v) { return ValueSetBinaryBits(v, nullptr, 0, 0); }},
        {"no bits at an offset", [&data](Value* v) { return ValueSetBinaryBits(v, data, 0, 5); }},
        {"cleared",
         [&data](Value* v) {
             // Holds 12 bits before the clear, so this case reaches emptiness from a value that
             // had content.
             const RC rc = ValueSetBinaryBits(v, data, 12, 0);
             return rc != RC_SUCCESS ? rc : ValueClear(v);
         }},
        {"copied from an empty one",
         [](Value* v) {
             ValuePtr empty = newValue();
             const RC rc = ValueSetBinaryBits(empty.get(), nullptr, 0, 0);
             // The source handle goes out of scope when the lambda returns, so the copy is queried
             // after it is gone.
             return rc != RC_SUCCESS ? rc : ValueCopy(v, empty.get());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValuePtr holder = newValue();
        ASSERT_EQ(c.make(holder.get()), RC_SUCCESS);
        const uint8_t* bytes = nullptr;
        // Starts at 1 so that a query which leaves the count untouched fails the check for zero.
        uint64_t count = 1;
        ASSERT_EQ(ValueQueryBytes(holder.get(), &bytes, &count), RC_SUCCESS);
        ASSERT_EQ(count, 0u);
        TarnString* text = nullptr;
        // The text starts out as "0x" and not empty, so the check tells appending nothing apart
        // from replacing what was there.
        ASSERT_EQ(StringCreateFromUtf8String(&text, nullptr, "0x"), RC_SUCCESS);
        // EXPECT lets the test go on after a failure, so the string is still destroyed below.
        EXPECT_EQ(ValueQueryStringRepresentation(holder.get(), text, NUMBER_DISPLAY_DECIMAL), RC_SUCCESS);
        EXPECT_STREQ(StringGetUTF8String(text), "0x");
        EXPECT_EQ(StringDestroy(text), RC_SUCCESS);
    }
}

} // namespace
