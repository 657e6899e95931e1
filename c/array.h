// Public header, installed for host programs (include/plenwood/c).
// The engine's growable array, written once and used by every record that keeps a list.
//
// The first allocation is exactly what is needed; each later growth allocates what is needed plus
// the growth step (256 unless the owner says otherwise); new room is zero-filled; it never shrinks.
// Elements are plain data moved with memmove, so T must be trivially copyable.
#ifndef PLENWOOD_ARRAY_H
#define PLENWOOD_ARRAY_H

#include "c/mem.h"
#include "c/rc.h"

#include <stdint.h>
#include <string.h>
#include <type_traits>
#include <utility>

enum { ARRAY_GROWTH_STEP = 256 };

template <typename T> struct GrowArray {
    static_assert(std::is_trivially_copyable<T>::value, "GrowArray holds plain data only");

    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t growth = ARRAY_GROWTH_STEP;
    T* data = nullptr;

    GrowArray() = default;
    GrowArray(const GrowArray&) = delete;
    GrowArray& operator=(const GrowArray&) = delete;
    ~GrowArray() { release(); }

    // Makes room for `needed` elements; RC_OUT_OF_MEMORY (array unchanged) when that fails or
    // the size cannot be represented.
    RC reserve(uint64_t needed)
    {
        if (needed <= capacity)
            return RC_SUCCESS;
        const uint64_t wanted = data == nullptr ? needed : needed + growth;
        if (wanted > UINT32_MAX || wanted > SIZE_MAX / sizeof(T))
            return RC_OUT_OF_MEMORY;
        const size_t bytes = static_cast<size_t>(wanted) * sizeof(T);
        // A first allocation comes zeroed from the allocator, which for large blocks means pages that are
        // touched only when written: a text buffer sized for the worst case costs nothing it doesn't use.
        T* grown = static_cast<T*>(data == nullptr ? MemAllocZero(bytes) : MemRealloc(data, bytes));
        if (grown == nullptr)
            return RC_OUT_OF_MEMORY;
        if (data != nullptr)
            memset(static_cast<void*>(grown + capacity), 0,
                   (static_cast<size_t>(wanted) - capacity) * sizeof(T));
        data = grown;
        capacity = static_cast<uint32_t>(wanted);
        return RC_SUCCESS;
    }

    RC append(const T& value)
    {
        if (count < capacity) { // the common case, without the general insertion's moves
            data[count++] = value;
            return RC_SUCCESS;
        }
        return insertAt(count, &value, 1);
    }

    // Inserts n elements before index (index <= count), moving later ones up.
    RC insertAt(uint32_t index, const T* values, uint32_t n)
    {
        if (index > count)
            return RC_OUT_OF_RANGE;
        if (n == 0)
            return RC_SUCCESS; // an empty array may have no data yet, and memmove wants a real pointer
        const RC rc = reserve(static_cast<uint64_t>(count) + n);
        if (rc != RC_SUCCESS)
            return rc;
        memmove(static_cast<void*>(data + index + n), data + index, (count - index) * sizeof(T));
        if (values != nullptr)
            memcpy(static_cast<void*>(data + index), values, n * sizeof(T));
        else
            memset(static_cast<void*>(data + index), 0, n * sizeof(T));
        count += n;
        return RC_SUCCESS;
    }

    // Removes n elements from index on; the room stays allocated.
    RC removeAt(uint32_t index, uint32_t n = 1)
    {
        if (index > count || n > count - index)
            return RC_OUT_OF_RANGE;
        if (n == 0)
            return RC_SUCCESS;
        memmove(static_cast<void*>(data + index), data + index + n, (count - index - n) * sizeof(T));
        count -= n;
        memset(static_cast<void*>(data + count), 0, n * sizeof(T));
        return RC_SUCCESS;
    }

    void clear() { count = 0; }

    // Exchanges the contents of two arrays.
    void swap(GrowArray& other)
    {
        std::swap(count, other.count);
        std::swap(capacity, other.capacity);
        std::swap(growth, other.growth);
        std::swap(data, other.data);
    }

    void release()
    {
        MemFree(data);
        data = nullptr;
        count = capacity = 0;
    }

    T& operator[](uint32_t index) { return data[index]; }
    const T& operator[](uint32_t index) const { return data[index]; }
    T* begin() { return data; }
    T* end() { return data + count; }
};

// Direction of ArrayShiftCopy.
enum ARRAY_SHIFT_DIRECTION {
    ARRAY_SHIFT_LEFT = 0,  // towards the first byte: bits move to more significant places
    ARRAY_SHIFT_RIGHT = 1, // towards the last byte
};

// Fills destination->count bytes (set by the caller) with the source bit string shifted by `shift` bits
// (0 to 7). Right: byte 0 takes the source's byte 0 shifted, each later byte also the bits falling out of the
// byte before, and a destination one byte longer than the source takes the last bits as a trailing byte.
// Left: each byte takes the bits of the source byte after it while the source has one.
// RC_INVALID_PARAMETER for a shift above 7, a missing buffer, or a destination longer than the shift can
// fill.
RC ArrayShiftCopy(GrowArray<uint8_t>* destination, const uint8_t* source, uint64_t sourceLength,
                  uint32_t shift, ARRAY_SHIFT_DIRECTION direction);

// Replaces bits bitOffset to bitOffset + bitLength - 1 of the buffer's count bytes (numbered from the top bit
// of its first byte) by the last bitLength bits of the value's bit string, read most significant bit first;
// every other bit of the buffer keeps its value. Length 0 changes nothing. RC_INVALID_PARAMETER for a field
// that does not lie inside the buffer or a value with fewer bits than the field.
RC ArrayMergeBits(GrowArray<uint8_t>* buffer, const uint8_t* value, uint64_t valueLength, uint64_t bitOffset,
                  uint64_t bitLength);

#endif
