#include "c/bytearray.h"

#include "c/byteview.h"
#include "c/gio.h"
#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

using namespace bytes_test;

namespace {

// An array over one file of `size` random bytes, with a recording observer.
class ByteArrayTest : public testing::Test {
protected:
    void open(size_t size = 100)
    {
        original = randomBytes(size, 7);
        file = folder.write("data.bin", original);
        array = fileArray(file);
        ASSERT_EQ(ByteArrayAddObserver(array, Recorder::observe, &recorder), RC_SUCCESS);
    }
    void TearDown() override
    {
        if (array != nullptr) {
            EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
        }
    }

    uint64_t counter()
    {
        uint64_t value = 0;
        EXPECT_EQ(ByteArrayQueryChangeCounter(array, &value), RC_SUCCESS);
        return value;
    }

    ScratchFolder folder;
    Bytes original;
    std::string file;
    ByteArray* array = nullptr;
    Recorder recorder;
};

TEST_F(ByteArrayTest, OpeningAFileMakesOnePieceOverTheStream)
{
    open(4096);
    const auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].storageType, BYTE_STORAGE_TYPE_STREAM);
    EXPECT_EQ(pieces[0].length, 4096u);
    EXPECT_EQ(contentOf(array), original);
    // Appending to an array reports the insert at the old end.
    ASSERT_EQ(recorder.calls.size(), 0u);
    ByteStorage* again = fileStorage(file);
    ASSERT_EQ(ByteArrayAppend(array, again), RC_SUCCESS);
    ByteStorageDestroy(again);
    EXPECT_EQ(
        recorder.calls,
        (std::vector<Call>{call(true, BYTEARRAY_CHANGE_NONE, BYTEARRAY_OPERATION_INSERT, 4096, 4096),
                           call(false, BYTEARRAY_CHANGE_NONE, BYTEARRAY_OPERATION_INSERT, 4096, 4096)}));
}

int fileReads = 0;

RC countingFileRead(void* handle, void* buffer, uint64_t length, uint64_t* countRead)
{
    fileReads++;
    return GioFileFunctions.read(handle, buffer, length, countRead);
}

// Opening costs one piece and a size query whatever the file's size: nothing of the file is read.
TEST(ByteArray, OpensALargeSparseFileWithoutReadingIt)
{
    ScratchFolder folder;
    const std::string file = folder.path() + "/sparse.bin";
    const uint64_t size = uint64_t(8) << 30;
    ASSERT_EQ(truncate(folder.write("sparse.bin", Bytes()).c_str(), static_cast<off_t>(size)), 0);
    static GioFunctions counting = GioFileFunctions;
    counting.read = countingFileRead;
    GioStream* stream = nullptr;
    ASSERT_EQ(GioCreate(&stream, &counting), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_OPEN_READ, file.c_str()), RC_SUCCESS);
    ByteStorage* storage = nullptr;
    ASSERT_EQ(ByteStorageCreateFromFile(&storage, stream), RC_SUCCESS);
    ASSERT_EQ(GioDestroy(stream), RC_SUCCESS);
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    fileReads = 0;
    ASSERT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ASSERT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    EXPECT_EQ(fileReads, 0);
    const auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].length, size);

    // The bytes arrive when a view asks for them.
    ByteView* view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    const BYTEARRAYRANGE last = {size - 4, 4};
    const uint8_t* data = nullptr;
    ASSERT_EQ(ByteViewAccess(view, &last, &data), RC_SUCCESS);
    EXPECT_EQ(Bytes(data, data + 4), Bytes(4, 0));
    EXPECT_GT(fileReads, 0);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(ByteArray, InsertsIntoAnEmptyArrayAtZeroOnly)
{
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayInsertBytes(array, 1, "x", 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, "xy", 2), RC_SUCCESS);
    EXPECT_EQ(contentOf(array), bytesOf("xy"));
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, nullptr, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, "z", 0), RC_SUCCESS);
    // A delete of nothing at the start of an empty array changes nothing.
    ByteArray* empty = nullptr;
    ASSERT_EQ(ByteArrayCreate(&empty), RC_SUCCESS);
    const BYTEARRAYRANGE nothing = {0, 0};
    EXPECT_EQ(ByteArrayDeleteRange(empty, &nothing), RC_SUCCESS);
    EXPECT_EQ(piecesOf(empty).size(), 0u);
    ByteArrayDestroy(empty);
    ByteArrayDestroy(array);
}

TEST_F(ByteArrayTest, InsertInsideAPieceMakesHeadNewPieceAndTail)
{
    open();
    ASSERT_EQ(ByteArrayInsertBytes(array, 30, "abc", 3), RC_SUCCESS);
    const auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].start, 0u);
    EXPECT_EQ(pieces[0].length, 30u);
    EXPECT_EQ(pieces[1].start, 30u);
    EXPECT_EQ(pieces[1].storageType, BYTE_STORAGE_TYPE_MEMORY);
    EXPECT_EQ(pieces[2].start, 33u);
    EXPECT_EQ(pieces[2].storageOffset, 30u);
    EXPECT_EQ(pieces[2].length, 70u);
    Bytes expected = original;
    expected.insert(expected.begin() + 30, {'a', 'b', 'c'});
    EXPECT_EQ(contentOf(array), expected);
}

// The tail of a split gets its final start before the pieces after it are renumbered, so it can pass their
// old starts: the table must not be re-sorted by key in between.
TEST_F(ByteArrayTest, LongInsertBeforeShortPiecesKeepsOrder)
{
    open();
    Bytes expected = original;
    for (BYTEARRAYPOS position : {90u, 80u, 70u}) {
        ASSERT_EQ(ByteArrayInsertBytes(array, position, "#", 1), RC_SUCCESS);
        expected.insert(expected.begin() + static_cast<long>(position), '#');
    }
    const Bytes block(500, 'L');
    ASSERT_EQ(ByteArrayInsertBytes(array, 10, block.data(), block.size()), RC_SUCCESS);
    expected.insert(expected.begin() + 10, block.begin(), block.end());
    EXPECT_EQ(contentOf(array), expected);
    BYTEARRAYPOS start = 0;
    for (const ByteArrayPiece& piece : piecesOf(array)) {
        EXPECT_EQ(piece.start, start);
        start += piece.length;
    }
    EXPECT_EQ(start, expected.size());
}

TEST_F(ByteArrayTest, InsertThenDeleteRestoresOneFilePiece)
{
    open();
    ASSERT_EQ(ByteArrayInsertBytes(array, 40, "zz", 2), RC_SUCCESS);
    ASSERT_EQ(piecesOf(array).size(), 3u);
    const BYTEARRAYRANGE inserted = {40, 2};
    ASSERT_EQ(ByteArrayDeleteRange(array, &inserted), RC_SUCCESS);
    const auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].length, 100u);
    EXPECT_EQ(contentOf(array), original);
}

TEST_F(ByteArrayTest, DeleteInsideOnePieceSplitsItOverTheSameStorage)
{
    open();
    const BYTEARRAYRANGE range = {20, 10};
    ASSERT_EQ(ByteArrayDeleteRange(array, &range), RC_SUCCESS);
    const auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].storage, pieces[1].storage);
    EXPECT_EQ(pieces[1].start, 20u);
    EXPECT_EQ(pieces[1].storageOffset, 30u);
    Bytes expected = original;
    expected.erase(expected.begin() + 20, expected.begin() + 30);
    EXPECT_EQ(contentOf(array), expected);
}

TEST_F(ByteArrayTest, DeleteAcrossPiecesTrimsAndRenumbers)
{
    open();
    Bytes expected = original;
    ASSERT_EQ(ByteArrayInsertBytes(array, 50, "MMMM", 4), RC_SUCCESS);
    expected.insert(expected.begin() + 50, {'M', 'M', 'M', 'M'});
    ASSERT_EQ(ByteArrayInsertBytes(array, 80, "NN", 2), RC_SUCCESS);
    expected.insert(expected.begin() + 80, {'N', 'N'});
    // From inside the first file piece, over the memory piece, into the middle file piece.
    const BYTEARRAYRANGE range = {45, 20};
    const uint64_t before = counter();
    ASSERT_EQ(ByteArrayDeleteRange(array, &range), RC_SUCCESS);
    EXPECT_NE(counter(), before);
    expected.erase(expected.begin() + 45, expected.begin() + 65);
    EXPECT_EQ(contentOf(array), expected);
    BYTEARRAYPOS start = 0;
    for (const ByteArrayPiece& piece : piecesOf(array)) {
        EXPECT_EQ(piece.start, start);
        EXPECT_GT(piece.length, 0u);
        start += piece.length;
    }
}

// Hostile ranges are refused whole: a sum that wraps must not turn them into short valid ranges.
TEST_F(ByteArrayTest, RefusesDeleteRangesBeyondTheEndWithoutChange)
{
    open();
    const BYTEARRAYRANGE refused[] = {
        {5, UINT64_MAX}, {UINT64_MAX, 1}, {1, UINT64_MAX},          {0, 101},
        {1, 100},        {101, 0},        {UINT64_MAX, UINT64_MAX},
    };
    for (const BYTEARRAYRANGE& range : refused) {
        SCOPED_TRACE(std::to_string(range.offset) + "+" + std::to_string(range.length));
        EXPECT_EQ(ByteArrayDeleteRange(array, &range), RC_INVALID_PARAMETER);
    }
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(contentOf(array), original);
    // Ending exactly at the length is accepted.
    const BYTEARRAYRANGE toEnd = {60, 40};
    ASSERT_EQ(ByteArrayDeleteRange(array, &toEnd), RC_SUCCESS);
    EXPECT_EQ(contentOf(array), Bytes(original.begin(), original.begin() + 60));
}

TEST_F(ByteArrayTest, FillsRangesWithARepeatedPattern)
{
    open(10);
    const struct {
        BYTEARRAYRANGE range;
        const char* pattern;
        uint64_t patternLength;
        RC rc;
        std::string expected; // '.' keeps the original byte
    } cases[] = {
        {{0, 5}, "ab", 2, RC_SUCCESS, "ababa....."},
        {{7, 3}, "xyz12", 5, RC_SUCCESS, ".......xyz"},
        {{10, 3}, "q", 1, RC_SUCCESS, "..........qqq"},
        {{8, 5}, "ab", 2, RC_INVALID_PARAMETER, ".........."},
        {{5, UINT64_MAX}, "ab", 2, RC_INVALID_PARAMETER, ".........."},
        {{11, 2}, "ab", 2, RC_OUT_OF_RANGE, ".........."},
        // Beyond the end the length is never allocated, however large a script makes it.
        {{11, UINT64_MAX}, "ab", 2, RC_OUT_OF_RANGE, ".........."},
        {{12, uint64_t(1) << 40}, "ab", 2, RC_OUT_OF_RANGE, ".........."},
        {{0, 5}, nullptr, 2, RC_INVALID_PARAMETER, ".........."},
        {{0, 5}, "ab", 0, RC_INVALID_PARAMETER, ".........."},
        {{3, 0}, "ab", 2, RC_SUCCESS, ".........."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.range.offset) + "+" + std::to_string(c.range.length));
        ByteArray* fresh = fileArray(file);
        EXPECT_EQ(ByteArrayFillRange(fresh, &c.range, c.pattern, c.patternLength), c.rc);
        Bytes expected;
        for (size_t i = 0; i < strlen(c.expected.c_str()); i++)
            expected.push_back(c.expected[i] == '.' ? original[i] : static_cast<uint8_t>(c.expected[i]));
        EXPECT_EQ(contentOf(fresh), expected);
        ByteArrayDestroy(fresh);
    }
    // Observers see a fill beyond the end as an insert that begins and is refused.
    const BYTEARRAYRANGE beyond = {11, UINT64_MAX};
    EXPECT_EQ(ByteArrayFillRange(array, &beyond, "ab", 2), RC_OUT_OF_RANGE);
    EXPECT_EQ(recorder.calls, (std::vector<Call>{call(true, BYTEARRAY_CHANGE_NONE, BYTEARRAY_OPERATION_INSERT,
                                                      11, UINT64_MAX)}));

    // Filling an empty array inserts the bytes.
    ByteArray* empty = nullptr;
    ASSERT_EQ(ByteArrayCreate(&empty), RC_SUCCESS);
    const BYTEARRAYRANGE five = {0, 5};
    ASSERT_EQ(ByteArrayFillRange(empty, &five, "ab", 2), RC_SUCCESS);
    EXPECT_EQ(contentOf(empty), bytesOf("ababa"));
    ByteArrayDestroy(empty);
}

TEST_F(ByteArrayTest, ObserversSeeBracketsAndOperationsInOrder)
{
    open();
    const BYTEARRAYRANGE one = {7, 1};
    ASSERT_EQ(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE, &one), RC_SUCCESS);
    ASSERT_EQ(ByteArrayDeleteRange(array, &one), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(array, 7, "R", 1), RC_SUCCESS);
    ASSERT_EQ(ByteArrayEndEditing(array), RC_SUCCESS);
    const auto kind = BYTEARRAY_CHANGE_SCRIPT_REPLACE_BYTE;
    EXPECT_EQ(recorder.calls, (std::vector<Call>{
                                  call(true, kind, BYTEARRAY_OPERATION_EDIT, 7, 1),
                                  call(true, kind, BYTEARRAY_OPERATION_DELETE, 7, 1),
                                  call(false, kind, BYTEARRAY_OPERATION_DELETE, 7, 1),
                                  call(true, kind, BYTEARRAY_OPERATION_INSERT, 7, 1),
                                  call(false, kind, BYTEARRAY_OPERATION_INSERT, 7, 1),
                                  call(false, kind, BYTEARRAY_OPERATION_EDIT, 7, 1),
                              }));

    // A null range reaches observers as null at the start and as the whole length at the end; a second
    // start replaces the open bracket; operations outside a bracket report kind 0.
    recorder.calls.clear();
    ASSERT_EQ(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_TYPING, nullptr), RC_SUCCESS);
    ASSERT_EQ(ByteArrayStartEditing(array, BYTEARRAY_CHANGE_DELETE, nullptr), RC_SUCCESS);
    ASSERT_EQ(ByteArrayEndEditing(array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, "s", 1), RC_SUCCESS);
    const Call nullBegin = {true, BYTEARRAY_CHANGE_TYPING, BYTEARRAY_OPERATION_EDIT, false, {0, 0}};
    const Call secondBegin = {true, BYTEARRAY_CHANGE_DELETE, BYTEARRAY_OPERATION_EDIT, false, {0, 0}};
    EXPECT_EQ(recorder.calls, (std::vector<Call>{
                                  nullBegin,
                                  secondBegin,
                                  call(false, BYTEARRAY_CHANGE_DELETE, BYTEARRAY_OPERATION_EDIT, 0, 100),
                                  call(true, BYTEARRAY_CHANGE_NONE, BYTEARRAY_OPERATION_INSERT, 0, 1),
                                  call(false, BYTEARRAY_CHANGE_NONE, BYTEARRAY_OPERATION_INSERT, 0, 1),
                              }));
}

TEST_F(ByteArrayTest, ObserverFailureStopsTheOperation)
{
    open();
    Recorder second;
    ASSERT_EQ(ByteArrayAddObserver(array, Recorder::observe, &second), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAddObserver(array, Recorder::observe, &second), RC_SUCCESS); // twice: called twice
    recorder.failWith = RC_CANCELED;
    const uint64_t before = counter();
    EXPECT_EQ(ByteArrayInsertBytes(array, 5, "x", 1), RC_CANCELED);
    EXPECT_EQ(counter(), before);
    EXPECT_EQ(contentOf(array), original);
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty()); // the first failure ends the round

    recorder.failWith = RC_SUCCESS;
    ASSERT_EQ(ByteArrayInsertBytes(array, 5, "x", 1), RC_SUCCESS);
    EXPECT_EQ(second.calls.size(), 4u);
    // Removing takes one registration at a time; a pair never added is no error.
    ASSERT_EQ(ByteArrayRemoveObserver(array, Recorder::observe, &second), RC_SUCCESS);
    ASSERT_EQ(ByteArrayRemoveObserver(array, Recorder::observe, &second), RC_SUCCESS);
    ASSERT_EQ(ByteArrayRemoveObserver(array, Recorder::observe, &second), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(array, 5, "y", 1), RC_SUCCESS);
    EXPECT_EQ(second.calls.size(), 4u);

    // An insert beyond the end is refused after the observers saw its begin; no end follows.
    recorder.calls.clear();
    EXPECT_EQ(ByteArrayInsertBytes(array, 500, "x", 1), RC_OUT_OF_RANGE);
    EXPECT_EQ(recorder.calls,
              (std::vector<Call>{call(true, BYTEARRAY_CHANGE_NONE, BYTEARRAY_OPERATION_INSERT, 500, 1)}));
}

TEST_F(ByteArrayTest, EveryStructuralChangeMovesTheCounter)
{
    open();
    uint64_t last = counter();
    auto changed = [&] {
        const uint64_t now = counter();
        const bool moved = now != last;
        last = now;
        return moved;
    };
    ASSERT_EQ(ByteArrayInsertBytes(array, 10, "a", 1), RC_SUCCESS);
    EXPECT_TRUE(changed());
    ASSERT_EQ(ByteArrayInsertBytes(array, 101, "b", 1), RC_SUCCESS); // appended as a new piece
    EXPECT_TRUE(changed());
    const BYTEARRAYRANGE first = {0, 1};
    ASSERT_EQ(ByteArrayDeleteRange(array, &first), RC_SUCCESS);
    EXPECT_TRUE(changed());
    const BYTEARRAYRANGE fill = {3, 4};
    ASSERT_EQ(ByteArrayFillRange(array, &fill, "f", 1), RC_SUCCESS);
    EXPECT_TRUE(changed());
    const BYTEARRAYRANGE nothing = {3, 0};
    ASSERT_EQ(ByteArrayDeleteRange(array, &nothing), RC_SUCCESS);
    EXPECT_FALSE(changed());
}

TEST(ByteArray, KeepsAStackOfStartPositions)
{
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    BYTEARRAYPOS top = 99;
    ASSERT_EQ(ByteArrayQueryStartPosition(array, &top), RC_SUCCESS);
    EXPECT_EQ(top, 0u);
    {
        TraceLines trace;
        EXPECT_EQ(ByteArrayPopStartPosition(array), RC_SUCCESS); // traced, not failed
        EXPECT_TRUE(trace.contains("Stack of start positions if empty - can't pop entry"));
    }
    ASSERT_EQ(ByteArrayPushStartPosition(array, 16), RC_SUCCESS);
    ASSERT_EQ(ByteArrayPushStartPosition(array, 400), RC_SUCCESS);
    ASSERT_EQ(ByteArrayQueryStartPosition(array, &top), RC_SUCCESS);
    EXPECT_EQ(top, 400u);
    ASSERT_EQ(ByteArrayPopStartPosition(array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayQueryStartPosition(array, &top), RC_SUCCESS);
    EXPECT_EQ(top, 16u);
    Log* log = reinterpret_cast<Log*>(1);
    ASSERT_EQ(ByteArrayQueryLog(array, &log), RC_SUCCESS);
    EXPECT_EQ(log, nullptr);
    ByteArrayDestroy(array);
    EXPECT_EQ(ByteArrayQueryLength(nullptr, &top), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayStartEditing(nullptr, BYTEARRAY_CHANGE_NONE, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteArrayRemoveObserver(nullptr, Recorder::observe, nullptr), RC_INVALID_PARAMETER);
}

// Writing an array to the file its own pieces read from used to truncate the source first.
TEST_F(ByteArrayTest, WritesToTheFileItReadsFrom)
{
    open(300000);
    ASSERT_EQ(ByteArrayInsertBytes(array, 1000, "inserted", 8), RC_SUCCESS);
    const BYTEARRAYRANGE gone = {5000, 100};
    ASSERT_EQ(ByteArrayDeleteRange(array, &gone), RC_SUCCESS);
    const Bytes expected = contentOf(array);

    GioStream* stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, file.c_str()), RC_SUCCESS);
    ASSERT_EQ(ByteArrayWriteToStream(array, stream), RC_SUCCESS);
    ASSERT_EQ(GioDestroy(stream), RC_SUCCESS);
    EXPECT_EQ(ScratchFolder::read(file), expected);
    // The array still reads the content it was opened with.
    EXPECT_EQ(contentOf(array), expected);
}

// Write-out reads stream pieces a window at a time and gathers short pieces: pieces shorter and longer than
// a window, crossing window ends, of both kinds, come out in order.
TEST_F(ByteArrayTest, WritesShortAndLongPiecesOfBothKindsInOrder)
{
    open(3 << 20);
    Bytes expected = original;
    // Long pieces at the start and end; in between a short memory piece every 1000 bytes.
    for (uint64_t position = (5 << 19) - 1; position >= (1 << 20); position -= 1000) {
        const uint8_t byte = static_cast<uint8_t>(position);
        ASSERT_EQ(ByteArrayInsertBytes(array, position, &byte, 1), RC_SUCCESS);
        expected.insert(expected.begin() + static_cast<long>(position), byte);
    }
    const Bytes block(3 << 19, 'B');
    ASSERT_EQ(ByteArrayInsertBytes(array, 10, block.data(), block.size()), RC_SUCCESS);
    expected.insert(expected.begin() + 10, block.begin(), block.end());
    const std::string target = folder.write("target.bin", Bytes());
    GioStream* stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, target.c_str()), RC_SUCCESS);
    ASSERT_EQ(ByteArrayWriteToStream(array, stream), RC_SUCCESS);
    ASSERT_EQ(GioDestroy(stream), RC_SUCCESS);
    EXPECT_TRUE(ScratchFolder::read(target) == expected);
}

// A write-out that fails part-way keeps the old file instead of leaving half an array in its place.
TEST_F(ByteArrayTest, FailedWriteKeepsTheTarget)
{
    open(5000);
    ASSERT_EQ(ByteArrayInsertBytes(array, 10, "abc", 3), RC_SUCCESS);
    ASSERT_EQ(truncate(file.c_str(), 2000), 0); // the source shrinks under the array
    const std::string target = folder.write("target.bin", bytesOf("keep me"));
    GioStream* stream = nullptr;
    ASSERT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    ASSERT_EQ(GioOpenFile(stream, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, target.c_str()), RC_SUCCESS);
    EXPECT_EQ(ByteArrayWriteToStream(array, stream), RC_FILE_READ);
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    EXPECT_EQ(ScratchFolder::read(target), bytesOf("keep me"));
    EXPECT_EQ(folder.names().size(), 2u);
}

// Thousands of pieces: each is found again by index and by the positions of its first and last byte while
// single bytes go in and out at random places.
TEST_F(ByteArrayTest, ThousandsOfPiecesStayInOrderAndAreFoundByPositionAndIndex)
{
    open(20000);
    Bytes expected = original;
    std::mt19937 random(5);
    for (int i = 0; i < 6000; i++) {
        const uint64_t position = random() % (expected.size() + 1);
        if (i % 3 == 2 && position < expected.size()) {
            const BYTEARRAYRANGE range = {position,
                                          std::min<uint64_t>(1 + random() % 3, expected.size() - position)};
            ASSERT_EQ(ByteArrayDeleteRange(array, &range), RC_SUCCESS);
            expected.erase(expected.begin() + static_cast<long>(position),
                           expected.begin() + static_cast<long>(position + range.length));
        } else {
            const uint8_t byte = static_cast<uint8_t>(random());
            ASSERT_EQ(ByteArrayInsertBytes(array, position, &byte, 1), RC_SUCCESS);
            expected.insert(expected.begin() + static_cast<long>(position), byte);
        }
    }
    int32_t count = 0;
    ASSERT_EQ(ByteArrayQueryPieceCount(array, &count), RC_SUCCESS);
    EXPECT_GT(count, 5000);
    EXPECT_EQ(piecesProblem(array), "");
    EXPECT_EQ(contentOf(array), expected);
    ByteArrayPiece piece;
    int32_t index = 0;
    EXPECT_EQ(ByteArrayQueryPiece(array, count, &piece), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayQueryPiece(array, -1, &piece), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayQueryPieceAt(array, expected.size(), &index, &piece), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteArrayQueryPieceIndex(array, UINT64_MAX, &index), RC_OUT_OF_RANGE);
}

// A delete from inside one piece to inside another, over a thousand pieces between, keeps the pieces
// around it in order; deleting everything leaves no piece and an array that takes inserts again.
TEST_F(ByteArrayTest, DeletesSpanningManyPieces)
{
    open(10000);
    Bytes expected = original;
    for (uint64_t position = 9990; position >= 10; position -= 10) {
        ASSERT_EQ(ByteArrayInsertBytes(array, position, "x", 1), RC_SUCCESS);
        expected.insert(expected.begin() + static_cast<long>(position), 'x');
    }
    ASSERT_GT(piecesOf(array).size(), 1900u);
    const uint64_t before = counter();
    const BYTEARRAYRANGE middle = {15, expected.size() - 40};
    ASSERT_EQ(ByteArrayDeleteRange(array, &middle), RC_SUCCESS);
    EXPECT_NE(counter(), before);
    expected.erase(expected.begin() + 15, expected.end() - 25);
    EXPECT_EQ(contentOf(array), expected);
    EXPECT_EQ(piecesProblem(array), "");
    EXPECT_LE(piecesOf(array).size(), 8u);

    const BYTEARRAYRANGE all = {0, expected.size()};
    ASSERT_EQ(ByteArrayDeleteRange(array, &all), RC_SUCCESS);
    EXPECT_TRUE(piecesOf(array).empty());
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, "ab", 2), RC_SUCCESS);
    EXPECT_EQ(contentOf(array), bytesOf("ab"));
}

// Bytes put in at a thousand places and deleted again in another order leave one piece over the file.
TEST_F(ByteArrayTest, InsertsDeletedAgainRestoreOneFilePieceAmongThousands)
{
    open(5000);
    std::vector<bool> inserted(5000, false);
    for (uint64_t position = 4995; position >= 5; position -= 5) {
        ASSERT_EQ(ByteArrayInsertBytes(array, position, "#", 1), RC_SUCCESS);
        inserted.insert(inserted.begin() + static_cast<long>(position), true);
    }
    std::mt19937 random(9);
    for (size_t left = 999; left > 0; left--) {
        size_t pick = random() % left;
        size_t position = 0;
        while (!inserted[position] || pick-- > 0)
            position++;
        const BYTEARRAYRANGE one = {position, 1};
        ASSERT_EQ(ByteArrayDeleteRange(array, &one), RC_SUCCESS);
        inserted.erase(inserted.begin() + static_cast<long>(position));
    }
    const auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].storageType, BYTE_STORAGE_TYPE_STREAM);
    EXPECT_EQ(pieces[0].storageOffset, 0u);
    EXPECT_EQ(pieces[0].length, 5000u);
    EXPECT_EQ(contentOf(array), original);
}

// Typed bytes share one append storage: consecutive ones grow one piece, a full block starts another, and
// pointers into the full block stay valid. A long insert gets a block of its own, and typing goes on in the
// block it left.
TEST_F(ByteArrayTest, TypingGrowsOnePieceAcrossAppendBlocks)
{
    open(100);
    Bytes expected = original;
    const Bytes block(65530, 'a');
    ASSERT_EQ(ByteArrayInsertBytes(array, 50, block.data(), block.size()), RC_SUCCESS);
    expected.insert(expected.begin() + 50, block.begin(), block.end());
    ByteView* view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    const uint8_t* kept = nullptr;
    const BYTEARRAYRANGE typedRange = {50, block.size()};
    ASSERT_EQ(ByteViewAccess(view, &typedRange, &kept), RC_SUCCESS);

    for (uint64_t k = 0; k < 10; k++) {
        const uint8_t byte = static_cast<uint8_t>('0' + k);
        ASSERT_EQ(ByteArrayInsertBytes(array, 50 + block.size() + k, &byte, 1), RC_SUCCESS);
        expected.insert(expected.begin() + static_cast<long>(50 + block.size() + k), byte);
    }
    auto pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[1].length, 65536u);
    EXPECT_EQ(pieces[2].length, 4u);
    EXPECT_NE(pieces[1].storage, pieces[2].storage);
    EXPECT_EQ(Bytes(kept, kept + block.size()), block);
    EXPECT_EQ(contentOf(array), expected);

    const Bytes longer(100000, 'L');
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, longer.data(), longer.size()), RC_SUCCESS);
    expected.insert(expected.begin(), longer.begin(), longer.end());
    const uint64_t afterTyped = longer.size() + 50 + 65536 + 4;
    ASSERT_EQ(ByteArrayInsertBytes(array, afterTyped, "u", 1), RC_SUCCESS);
    expected.insert(expected.begin() + static_cast<long>(afterTyped), 'u');
    pieces = piecesOf(array);
    ASSERT_EQ(pieces.size(), 5u);
    EXPECT_EQ(pieces[0].length, longer.size());
    EXPECT_EQ(pieces[3].length, 5u);
    EXPECT_EQ(contentOf(array), expected);
    ByteViewDestroy(view);
}

// A last release that fails keeps the record with the caller's reference, whole enough to be released
// again: for a storage on its own and for an array whose pieces hold one.
TEST(ByteArray, DestroyKeepsTheArrayWhenAStorageCannotBeReleased)
{
    const Bytes bytes = bytesOf("stream bytes");
    ByteStorage* alone = FailingClose::storage(bytes, 1);
    EXPECT_EQ(ByteStorageDestroy(alone), RC_FILE_CLOSE);
    BYTE_STORAGE_TYPE type = BYTE_STORAGE_TYPE_MEMORY;
    EXPECT_EQ(ByteStorageQueryType(alone, &type), RC_SUCCESS);
    EXPECT_EQ(type, BYTE_STORAGE_TYPE_STREAM);
    EXPECT_EQ(ByteStorageDestroy(alone), RC_SUCCESS);
    EXPECT_EQ(FailingClose::destroys, 1);

    ByteStorage* storage = FailingClose::storage(bytes, 1);
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ASSERT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    ASSERT_EQ(ByteArrayInsertBytes(array, 3, "ab", 2), RC_SUCCESS);
    EXPECT_EQ(ByteArrayDestroy(array), RC_FILE_CLOSE);
    EXPECT_EQ(FailingClose::closes, 1);
    EXPECT_EQ(FailingClose::destroys, 0);
    // The pieces after the one that failed are gone; the array still holds it.
    BYTEARRAYLENGTH left = 0;
    ASSERT_EQ(ByteArrayQueryLength(array, &left), RC_SUCCESS);
    EXPECT_EQ(left, 3u);
    EXPECT_EQ(piecesProblem(array), "");
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    EXPECT_EQ(FailingClose::destroys, 1);
}

// A storage whose last piece an edit removes, and whose release then fails, is kept by the array and
// released with it.
TEST(ByteArray, StorageThatCannotBeReleasedDuringAnEditGoesWithTheArray)
{
    const Bytes bytes = bytesOf("0123456789");
    ByteStorage* storage = FailingClose::storage(bytes, 1);
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ASSERT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    const BYTEARRAYRANGE all = {0, bytes.size()};
    EXPECT_EQ(ByteArrayDeleteRange(array, &all), RC_SUCCESS);
    EXPECT_EQ(FailingClose::closes, 1);
    EXPECT_EQ(FailingClose::destroys, 0);
    EXPECT_TRUE(piecesOf(array).empty());
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    EXPECT_EQ(FailingClose::destroys, 1);
}

// References taken and dropped on eight threads at once end where they started: the last release frees
// each record once (checked by the address sanitizer), and the thread sanitizer sees no race.
TEST(ByteArray, RetainAndReleaseFromManyThreadsKeepTheCount)
{
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ByteStorage* storage = nullptr;
    ASSERT_EQ(ByteStorageCreateFromMemory(&storage, "bytes", 5, false), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ByteView* view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([array, storage, view] {
            for (int i = 0; i < 100000; i++) {
                ByteArray* arrayCopy = nullptr;
                ByteStorage* storageCopy = nullptr;
                ByteView* viewCopy = nullptr;
                ByteArrayRetain(&arrayCopy, array);
                ByteStorageRetain(&storageCopy, storage);
                ByteViewRetain(&viewCopy, view);
                ByteViewDestroy(viewCopy);
                ByteStorageDestroy(storageCopy);
                ByteArrayDestroy(arrayCopy);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    EXPECT_EQ(contentOf(array), bytesOf("bytes"));
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
}

TEST(ByteStorage, MemoryStoragesCheckTheirArgumentsAndRanges)
{
    ByteStorage* storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromMemory(&storage, nullptr, 4, false), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteStorageCreateFromMemory(&storage, "", 0, false), RC_OUT_OF_MEMORY);
    static const char nothing[1] = {0};
    ASSERT_EQ(ByteStorageCreateFromMemory(&storage, nothing, 0, true), RC_SUCCESS);
    uint64_t length = 9;
    ASSERT_EQ(ByteStorageQueryLength(storage, &length), RC_SUCCESS);
    EXPECT_EQ(length, 0u);
    ByteStorageDestroy(storage);

    ASSERT_EQ(ByteStorageCreateFromMemory(&storage, "0123456789", 10, false), RC_SUCCESS);
    const uint8_t* pointer = nullptr;
    const BYTEARRAYRANGE inside = {4, 6};
    ASSERT_EQ(ByteStorageQueryPointer(storage, &inside, &pointer), RC_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pointer), 6), "456789");
    GrowArray<uint8_t> buffer;
    for (const BYTEARRAYRANGE& beyond :
         {BYTEARRAYRANGE{4, 7}, BYTEARRAYRANGE{11, 0}, BYTEARRAYRANGE{2, UINT64_MAX}}) {
        EXPECT_EQ(ByteStorageQueryPointer(storage, &beyond, &pointer), RC_OUT_OF_RANGE);
        if (beyond.length > 0) {
            EXPECT_EQ(ByteStorageAppendRange(storage, &beyond, &buffer), RC_OUT_OF_RANGE);
        }
        EXPECT_EQ(buffer.count, 0u);
    }
    ByteStorageDestroy(storage);
}

// An appendable storage counts only what was appended, refuses what does not fit without appending part of
// it, and never moves the bytes it handed out pointers to; other storages cannot be appended to.
TEST(ByteStorage, AppendableStoragesGrowIntoTheirRoomOnly)
{
    ByteStorage* storage = nullptr;
    ASSERT_EQ(ByteStorageCreateAppendable(&storage, 10), RC_SUCCESS);
    uint64_t offset = 99;
    uint64_t length = 99;
    ASSERT_EQ(ByteStorageAppendPattern(storage, "ab", 2, 5, &offset), RC_SUCCESS);
    EXPECT_EQ(offset, 0u);
    const uint8_t* first = nullptr;
    const BYTEARRAYRANGE five = {0, 5};
    ASSERT_EQ(ByteStorageQueryPointer(storage, &five, &first), RC_SUCCESS);
    const BYTEARRAYRANGE beyond = {0, 6};
    EXPECT_EQ(ByteStorageQueryPointer(storage, &beyond, &first), RC_OUT_OF_RANGE);
    EXPECT_EQ(ByteStorageAppendPattern(storage, "xyz", 3, 6, &offset), RC_BUFFER_TOO_SMALL);
    EXPECT_EQ(ByteStorageQueryRoom(storage), 5u);
    ASSERT_EQ(ByteStorageAppendPattern(storage, "xyz", 3, 5, &offset), RC_SUCCESS);
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(ByteStorageQueryRoom(storage), 0u);
    ASSERT_EQ(ByteStorageQueryLength(storage, &length), RC_SUCCESS);
    EXPECT_EQ(length, 10u);
    const uint8_t* all = nullptr;
    const BYTEARRAYRANGE ten = {0, 10};
    ASSERT_EQ(ByteStorageQueryPointer(storage, &ten, &all), RC_SUCCESS);
    EXPECT_EQ(all, first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(all), 10), "ababaxyzxy");
    ByteStorageDestroy(storage);

    ASSERT_EQ(ByteStorageCreateFromMemory(&storage, "fixed", 5, false), RC_SUCCESS);
    EXPECT_EQ(ByteStorageQueryRoom(storage), 0u);
    EXPECT_EQ(ByteStorageAppendPattern(storage, "x", 1, 1, &offset), RC_NOT_IMPLEMENTED);
    ByteStorageDestroy(storage);
}

// A stream storage over a file that shrank must not hand out bytes that are not the file's.
TEST(ByteStorage, ShortStreamReadIsAnError)
{
    ScratchFolder folder;
    const Bytes data = randomBytes(3000, 3);
    const std::string file = folder.write("data.bin", data);
    ByteStorage* storage = fileStorage(file);
    EXPECT_FALSE(ByteStorageOffersPointer(storage));
    ASSERT_EQ(truncate(file.c_str(), 1000), 0);
    GrowArray<uint8_t> buffer;
    const BYTEARRAYRANGE range = {500, 1000};
    {
        TraceLines trace;
        EXPECT_EQ(ByteStorageAppendRange(storage, &range, &buffer), RC_FILE_READ);
        EXPECT_TRUE(trace.contains("Error reading '1000' bytes from file"));
    }
    EXPECT_EQ(buffer.count, 0u);
    const BYTEARRAYRANGE head = {0, 1000};
    ASSERT_EQ(ByteStorageAppendRange(storage, &head, &buffer), RC_SUCCESS);
    EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.count), Bytes(data.begin(), data.begin() + 1000));
    ByteStorageDestroy(storage);
}

} // namespace
