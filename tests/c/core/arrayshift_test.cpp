/*
 * Checks ArrayShiftCopy, which copies bytes as one string of bits, highest bit first, moved left
 * or right by less than a byte. The helper prepares a destination whose count sets how many bytes
 * are wanted, checks the return code and hands the bytes back. The refusal cases call it for the
 * code check alone.
 */
#include "c/array.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes shifted(const Bytes& source, uint32_t destinationCount, uint32_t shift, ARRAY_SHIFT_DIRECTION direction,
              RC expected = RC_SUCCESS)
{
    GrowArray<uint8_t> destination;
    // At least one byte is reserved, so data has a block behind it even for a count of 0.
    EXPECT_EQ(destination.reserve(destinationCount == 0 ? 1 : destinationCount), RC_SUCCESS);
    destination.count = destinationCount;
    EXPECT_EQ(ArrayShiftCopy(&destination, source.data(), source.size(), shift, direction), expected);
    return Bytes(destination.data, destination.data + destination.count);
}

TEST(ArrayShiftCopy, ShiftsBitStringsAcrossByteBoundaries)
{
    const Bytes source = {0xAB, 0xCD, 0xEF};
    // With shift 1 to the right, AB CD EF (10101011 11001101 11101111) becomes 01010101 11100110
    // 11110111, or 55 E6 F7, and the last bit drops off.
    const struct {
        uint32_t count;
        uint32_t shift;
        ARRAY_SHIFT_DIRECTION direction;
        Bytes expected;
    } cases[] = {
        {3, 0, ARRAY_SHIFT_RIGHT, {0xAB, 0xCD, 0xEF}},
        {2, 0, ARRAY_SHIFT_LEFT, {0xAB, 0xCD}},
        {3, 4, ARRAY_SHIFT_RIGHT, {0x0A, 0xBC, 0xDE}},
        {4, 4, ARRAY_SHIFT_RIGHT, {0x0A, 0xBC, 0xDE, 0xF0}}, // one byte longer: the last bits trail
        {3, 1, ARRAY_SHIFT_RIGHT, {0x55, 0xE6, 0xF7}},
        {2, 4, ARRAY_SHIFT_LEFT, {0xBC, 0xDE}}, // the last byte takes bits of the one after it
        {3, 4, ARRAY_SHIFT_LEFT, {0xBC, 0xDE, 0xF0}},
        {3, 7, ARRAY_SHIFT_LEFT, {0xE6, 0xF7, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " bytes, shift " + std::to_string(c.shift) +
                     (c.direction == ARRAY_SHIFT_LEFT ? " left" : " right"));
        EXPECT_EQ(shifted(source, c.count, c.shift, c.direction), c.expected);
    }
}

TEST(ArrayShiftCopy, RefusesShiftsAndLengthsItCannotFill)
{
    const Bytes source = {0x01, 0x02};
    shifted(source, 2, 8, ARRAY_SHIFT_RIGHT, RC_INVALID_PARAMETER);
    shifted(source, 3, 0, ARRAY_SHIFT_RIGHT, RC_INVALID_PARAMETER);
    shifted(source, 3, 3, ARRAY_SHIFT_LEFT, RC_INVALID_PARAMETER);
    // Two bytes moved by 3 bits end at bit 19, inside the third byte, so a fourth would get no
    // source bits.
    shifted(source, 4, 3, ARRAY_SHIFT_RIGHT, RC_INVALID_PARAMETER);
    EXPECT_EQ(ArrayShiftCopy(nullptr, source.data(), 2, 1, ARRAY_SHIFT_LEFT), RC_INVALID_PARAMETER);
}

} // namespace
