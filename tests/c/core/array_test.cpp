/*
 * Checks GrowArray through its return codes and its open count, capacity and data fields: how
 * reserve sizes the room, how insertions and removals move the elements behind them, and what is
 * refused. Each test builds its own array, so no state passes between them. Calls whose result is
 * indexed afterwards are asserted, which ends the test before a missing element could be read.
 */
#include "c/array.h"

#include <gtest/gtest.h>

TEST(GrowArray, FirstAllocationIsExactLaterOnesAddTheStep)
{
    GrowArray<uint16_t> array;
    ASSERT_EQ(array.reserve(5), RC_SUCCESS);
    EXPECT_EQ(array.capacity, 5u);
    // One more than the capacity of 5, so the array has to grow a second time.
    ASSERT_EQ(array.reserve(6), RC_SUCCESS);
    EXPECT_EQ(array.capacity, 6u + ARRAY_GROWTH_STEP);
    // New room is zero-filled and a smaller request never shrinks.
    for (uint32_t i = 0; i < array.capacity; i++)
        EXPECT_EQ(array.data[i], 0);
    ASSERT_EQ(array.reserve(1), RC_SUCCESS);
    EXPECT_EQ(array.capacity, 6u + ARRAY_GROWTH_STEP);
}

TEST(GrowArray, InsertsAndRemovesInPlace)
{
    GrowArray<int> array;
    const int values[] = {1, 2, 5};
    ASSERT_EQ(array.insertAt(0, values, 3), RC_SUCCESS);
    const int middle[] = {3, 4};
    // Inserting at index 2 moves the 5 up to index 4, giving 1 to 5 in order.
    ASSERT_EQ(array.insertAt(2, middle, 2), RC_SUCCESS);
    ASSERT_EQ(array.count, 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(array[i], i + 1);
    EXPECT_EQ(array.removeAt(1, 3), RC_SUCCESS);
    ASSERT_EQ(array.count, 2u);
    EXPECT_EQ(array[0], 1);
    EXPECT_EQ(array[1], 5);
}

TEST(GrowArray, RefusesOutOfRangeAndUnrepresentableSizes)
{
    GrowArray<int> array;
    EXPECT_EQ(array.insertAt(1, nullptr, 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(array.removeAt(0, 1), RC_OUT_OF_RANGE);
    // The sum is done in 64 bits; in 32 bits it would wrap to 0.
    EXPECT_EQ(array.reserve(uint64_t(UINT32_MAX) + 1), RC_OUT_OF_MEMORY);
    EXPECT_EQ(array.capacity, 0u);
    EXPECT_EQ(array.data, nullptr);
}

TEST(GrowArray, EmptyInsertsAndRemovalsOnAnEmptyArrayChangeNothing)
{
    // Nothing is allocated yet, so nothing may be copied from or to the missing data.
    GrowArray<int> array;
    const int none[1] = {};
    EXPECT_EQ(array.insertAt(0, none, 0), RC_SUCCESS);
    EXPECT_EQ(array.insertAt(0, nullptr, 0), RC_SUCCESS);
    EXPECT_EQ(array.removeAt(0, 0), RC_SUCCESS);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.data, nullptr);
}
