#include "c/bytearraywrite.h"

#include "c/byteorder.h"
#include "c/byteview.h"
#include "c/error.h"

#include <string.h>

#include <algorithm>

ENGINE_SOURCE("c/bytearraywrite");

// One bracket of a kind (1 unless the caller says) deleting a byte range and inserting range-length new bytes
// at its offset. Whatever can fail before the delete (the storage of the new bytes, the record of the old
// ones) is done first.
static RC replaceRange(ByteArray* array, const BYTEARRAYRANGE& range, const uint8_t* bytes,
                       BYTEARRAY_CHANGE change = BYTEARRAY_CHANGE_VALUE_WRITE)
{
    BYTEARRAYLENGTH lengthBefore = 0;
    RC_TRY(ByteArrayQueryLength(array, &lengthBefore));
    if (!ByteRangeInside(&range, lengthBefore))
        return RC_FAIL(RC_INVALID_PARAMETER);
    ByteArraySavedRange saved;
    RC_TRY(ByteArraySaveRange(array, &range, &saved));
    ByteStorage* fresh = nullptr;
    uint64_t freshOffset = 0;
    if (range.length > 0)
        RC_TRY(ByteArrayStoreBytes(array, bytes, range.length, range.length, &fresh, &freshOffset));
    ScopedRef<ByteStorage, ByteStorageDestroy> freshHolder(fresh);

    // Observers after a refusing one never saw the begin, so no end is sent.
    RC_TRY(ByteArrayStartEditing(array, change, &range));
    const RC rc = ByteArrayReplaceWithStorage(array, &range, fresh, freshOffset, range.length, &saved);
    // The array holds what it keeps of the new bytes before the bracket closes.
    freshHolder.reset();
    if (rc != RC_SUCCESS) {
        // The old bytes are back; close the bracket. The write's own failure is what the caller learns.
        const RC closed = ByteArrayEndEditing(array);
        if (closed != RC_SUCCESS)
            RC_FAIL(closed);
        return RC_FAIL(rc);
    }
    RC_TRY(ByteArrayEndEditing(array));
    return RC_SUCCESS;
}

RC ByteArrayReplaceBytes(ByteArray* array, const BYTEARRAYRANGE* range, const GrowArray<uint8_t>* value,
                         BYTEARRAY_CHANGE change)
{
    RC_REQUIRE(array != nullptr && range != nullptr && value != nullptr);
    // Never read past the caller's buffer.
    RC_REQUIRE(value->count >= range->length);
    RC_TRY(replaceRange(array, *range, value->data, change));
    return RC_SUCCESS;
}

RC ByteArrayWriteBits(ByteArray* array, const BYTEARRAYRANGE* bitRange, const GrowArray<uint8_t>* value,
                      BYTEARRAY_CHANGE change)
{
    RC_REQUIRE(array != nullptr && bitRange != nullptr && value != nullptr);
    const uint64_t offset = bitRange->offset;
    const uint64_t length = bitRange->length;
    if (length == 0)
        return RC_SUCCESS;
    RC_REQUIRE(length - 1 <= UINT64_MAX - offset);
    const uint64_t firstByte = offset / 8;
    const BYTEARRAYRANGE covering = {firstByte, (offset + length - 1) / 8 - firstByte + 1};

    if (offset % 8 == 0 && length % 8 == 0) {
        RC_REQUIRE(value->count >= length / 8);
        RC_TRY(replaceRange(array, covering, value->data, change));
        return RC_SUCCESS;
    }

    RC_REQUIRE(static_cast<uint64_t>(value->count) * 8 >= length);
    BYTEARRAYLENGTH arrayLength = 0;
    RC_TRY(ByteArrayQueryLength(array, &arrayLength));
    if (!ByteRangeInside(&covering, arrayLength)) // covering holds at least one byte
        return RC_FAIL(RC_OUT_OF_RANGE);

    GrowArray<uint8_t> work;
    {
        ByteView* view = nullptr;
        RC_TRY(ByteViewCreate(&view, array));
        ScopedRef<ByteView, ByteViewDestroy> viewHolder(view);
        const uint8_t* current = nullptr;
        RC_TRY(ByteViewAccess(view, &covering, &current));
        RC_TRY(work.reserve(covering.length));
        memcpy(work.data, current, static_cast<size_t>(covering.length));
        work.count = static_cast<uint32_t>(covering.length);
    }
    RC_TRY(ArrayMergeBits(&work, value->data, value->count, offset % 8, length));
    RC_TRY(replaceRange(array, covering, work.data, change));
    return RC_SUCCESS;
}

// The value's ceil(bit length / 8) bytes in the byte order, into a buffer for ByteArrayWriteBits.
template <typename Value, typename Convert>
static RC convertAndWrite(ByteArray* array, const BYTEARRAYRANGE* bitRange, Value value, ENDIAN_TYPE order,
                          Convert convert)
{
    RC_REQUIRE(bitRange != nullptr);
    const uint64_t byteCount = bitRange->length / 8 + (bitRange->length % 8 != 0 ? 1 : 0);
    // Counts above 8 are refused by the conversion before it writes anything.
    const size_t size = byteCount > 8 ? 9 : static_cast<size_t>(byteCount);
    uint8_t bytes[8];
    RC_TRY(convert(bytes, size, value, order));
    GrowArray<uint8_t> buffer;
    RC_TRY(buffer.insertAt(0, bytes, static_cast<uint32_t>(size)));
    RC_TRY(ByteArrayWriteBits(array, bitRange, &buffer));
    return RC_SUCCESS;
}

RC ByteArrayWriteSignedInt(ByteArray* array, const BYTEARRAYRANGE* bitRange, int64_t value, ENDIAN_TYPE order)
{
    RC_TRY(convertAndWrite(array, bitRange, value, order, QueryDataFromSignedInt));
    return RC_SUCCESS;
}

RC ByteArrayWriteUnsignedInt(ByteArray* array, const BYTEARRAYRANGE* bitRange, uint64_t value,
                             ENDIAN_TYPE order)
{
    RC_TRY(convertAndWrite(array, bitRange, value, order, QueryDataFromUnsignedInt));
    return RC_SUCCESS;
}
