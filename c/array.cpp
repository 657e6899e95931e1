/*
 * Works on byte arrays as bit strings, numbered from the top bit of the first byte. One function
 * copies a whole string shifted by less than a byte, and the other overwrites a bit field in
 * place, fetching its replacement through a helper that reads eight bits from any bit position.
 * Both check their arguments before writing, so a refused call leaves the buffer untouched, and
 * neither changes the buffer's count.
 */
#include "c/array.h"

#include "c/error.h"

#include <string.h>

ENGINE_SOURCE("c/array");

RC ArrayShiftCopy(GrowArray<uint8_t>* destination, const uint8_t* source, uint64_t sourceLength,
                  uint32_t shift, ARRAY_SHIFT_DIRECTION direction)
{
    RC_REQUIRE(destination != nullptr && shift <= 7);
    const uint64_t count = destination->count;
    RC_REQUIRE(count == 0 || (destination->data != nullptr && source != nullptr));
    uint8_t* out = destination->data;
    if (shift == 0) {
        RC_REQUIRE(count <= sourceLength);
        if (count > 0)
            memcpy(out, source, static_cast<size_t>(count));
        return RC_SUCCESS;
    }
    const uint32_t back = 8 - shift;
    if (direction == ARRAY_SHIFT_RIGHT) {
        // The first test keeps sourceLength + 1 from wrapping to 0.
        RC_REQUIRE(sourceLength == UINT64_MAX || count <= sourceLength + 1);
        for (uint64_t i = 0; i < count; i++) {
            const uint32_t current = i < sourceLength ? source[i] : 0;
            const uint32_t previous = i > 0 ? source[i - 1] : 0;
            // Source B1 43 shifted right by 3 gives 16 28 60, the last byte holding only the bits
            // pushed out of 43. The source must not overlap the destination, since source[i - 1]
            // is read after out[i - 1] is written.
            out[i] = static_cast<uint8_t>((previous << back) | (current >> shift));
        }
    } else {
        RC_REQUIRE(count <= sourceLength);
        for (uint64_t i = 0; i < count; i++) {
            const uint32_t following = i + 1 < sourceLength ? source[i + 1] : 0;
            out[i] = static_cast<uint8_t>((static_cast<uint32_t>(source[i]) << shift) | (following >> back));
        }
    }
    return RC_SUCCESS;
}

// The 8 bits of the value's bit string from bit k on (k may lie before its start); bits outside read as 0.
static uint8_t valueBitsAt(const uint8_t* value, int64_t valueLength, int64_t k)
{
    // Rounds down for negative k too, so r stays within 0 to 7: k = -3 gives q = -1 and r = 5,
    // hence value[0] >> 3.
    const int64_t q = k >= 0 ? k / 8 : -((-k + 7) / 8);
    const uint32_t r = static_cast<uint32_t>(k - 8 * q);
    const uint32_t high = q >= 0 && q < valueLength ? value[q] : 0;
    const uint32_t low = q + 1 >= 0 && q + 1 < valueLength ? value[q + 1] : 0;
    return static_cast<uint8_t>((high << r) | (low >> (8 - r)));
}

RC ArrayMergeBits(GrowArray<uint8_t>* buffer, const uint8_t* value, uint64_t valueLength, uint64_t bitOffset,
                  uint64_t bitLength)
{
    RC_REQUIRE(buffer != nullptr);
    if (bitLength == 0)
        return RC_SUCCESS;
    RC_REQUIRE(value != nullptr && buffer->data != nullptr);
    const uint64_t bufferBits = static_cast<uint64_t>(buffer->count) * 8;
    // Subtracting instead of adding offset and length avoids overflow.
    RC_REQUIRE(bitOffset <= bufferBits && bitLength <= bufferBits - bitOffset);
    // Bit positions below are signed 64-bit; no buffer comes near this.
    RC_REQUIRE(valueLength < (UINT64_C(1) << 59) && bitLength <= valueLength * 8);

    // Buffer bit t takes value bit t + distance: the field's last bit meets the value's last bit.
    const int64_t distance =
        static_cast<int64_t>(valueLength * 8 - bitLength) - static_cast<int64_t>(bitOffset);
    const uint64_t fieldEnd = bitOffset + bitLength;
    const uint64_t firstByte = bitOffset / 8;
    const uint64_t lastByte = (fieldEnd - 1) / 8;
    uint8_t* out = buffer->data;
    for (uint64_t j = firstByte; j <= lastByte; j++) {
        const uint64_t byteStart = j * 8;
        const uint32_t from = static_cast<uint32_t>(bitOffset > byteStart ? bitOffset - byteStart : 0);
        const uint32_t to = static_cast<uint32_t>(fieldEnd < byteStart + 8 ? fieldEnd - byteStart : 8);
        // Offset 6 and length 4 touch two bytes, with masks 03 and C0. For a one-byte value,
        // distance is -2, so they read from value bits -2 and 6.
        const uint8_t mask = static_cast<uint8_t>((0xFFu >> from) & (0xFFu << (8 - to)));
        const uint8_t bits =
            valueBitsAt(value, static_cast<int64_t>(valueLength), static_cast<int64_t>(byteStart) + distance);
        out[j] = static_cast<uint8_t>((out[j] & ~mask) | (bits & mask));
    }
    return RC_SUCCESS;
}
