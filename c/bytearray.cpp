#include "c/bytearray.h"

#include "c/array.h"
#include "c/error.h"
#include "c/gio.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/sortedcollection.h"
#include "c/trace.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

ENGINE_SOURCE("c/bytearray");

namespace {
struct Observer {
    FNBYTEARRAYCHANGE callback;
    void* context;
};
} // namespace

struct _BYTEARRAY {
    std::atomic<uint32_t> referenceCount;
    // 64 bits, so that a view's cached copy can never meet an equal counter after the array changed.
    uint64_t changeCounter;
    BYTEARRAYLENGTH length;
    // Key: the piece's own start field, so renumbering a piece moves its key with it.
    SortedCollection* pieces;
    Log* log;
    GrowArray<Observer> observers;
    GrowArray<BYTEARRAYPOS> startPositions;
    BYTEARRAY_CHANGE currentChange;
    BYTEARRAYRANGE currentChangeRange;
    BYTEARRAY_OPERATION currentOperation;
    BYTEARRAYRANGE currentOperationRange;
};

static int comparePieceStart(const void* searchKey, const void* entryKey, int previousResult)
{
    const uint64_t a = *static_cast<const uint64_t*>(searchKey);
    const uint64_t b = *static_cast<const uint64_t*>(entryKey);
    return a < b ? -1 : (a > b ? 1 : 0);
}

RC ByteArrayDestroyPiece(void* piece)
{
    RC_REQUIRE(piece != nullptr);
    ByteArrayPiece* p = static_cast<ByteArrayPiece*>(piece);
    // The piece goes either way: a collection that kept it after a failed release would free it twice.
    RC_RELEASE(ByteStorageDestroy, p->storage);
    MemFree(p);
    return RC_SUCCESS;
}

static int32_t pieceCount(ByteArray* array)
{
    int32_t count = 0;
    SortedCollectionQueryCount(array->pieces, &count);
    return count;
}

// The piece at a valid index (callers know the index exists).
static ByteArrayPiece* pieceAt(ByteArray* array, int32_t index)
{
    void* value = nullptr;
    if (SortedCollectionQueryValueAtIndex(array->pieces, index, &value) != RC_SUCCESS)
        return nullptr;
    return static_cast<ByteArrayPiece*>(value);
}

static RC createPiece(ByteArrayPiece** piece, BYTEARRAYPOS start, uint64_t storageOffset,
                      BYTEARRAYLENGTH length, ByteStorage* storage)
{
    ByteArrayPiece* created = MemAllocRecord<ByteArrayPiece>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->start = start;
    created->storageOffset = storageOffset;
    created->length = length;
    ByteStorageQueryType(storage, &created->storageType);
    ByteStorageRetain(&created->storage, storage);
    *piece = created;
    return RC_SUCCESS;
}

// Moves the starts of the pieces from an index on up or down; returns how many moved.
static int32_t shiftStarts(ByteArray* array, int32_t from, uint64_t delta, bool down)
{
    const int32_t count = pieceCount(array);
    for (int32_t i = from; i < count; i++) {
        ByteArrayPiece* piece = pieceAt(array, i);
        piece->start = down ? piece->start - delta : piece->start + delta;
    }
    return count > from ? count - from : 0;
}

static RC insertPieceAt(ByteArray* array, int32_t index, ByteArrayPiece* piece)
{
    const RC rc = SortedCollectionInsertAtIndex(array->pieces, index, &piece->start, piece);
    if (rc != RC_SUCCESS) {
        ByteArrayDestroyPiece(piece);
        return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

static RC removePieceAt(ByteArray* array, int32_t index)
{
    RC_TRY(SortedCollectionRemoveAtIndex(array->pieces, index));
    return RC_SUCCESS;
}

// Merges the piece at an index with the one after it when they are consecutive ranges of one storage.
static RC mergeWithNext(ByteArray* array, int32_t index, bool* merged)
{
    *merged = false;
    if (index < 0 || index + 1 >= pieceCount(array))
        return RC_SUCCESS;
    ByteArrayPiece* first = pieceAt(array, index);
    ByteArrayPiece* second = pieceAt(array, index + 1);
    if (first->storage != second->storage || first->storageOffset + first->length != second->storageOffset)
        return RC_SUCCESS;
    first->length += second->length;
    array->changeCounter++;
    RC_TRY(removePieceAt(array, index + 1));
    *merged = true;
    return RC_SUCCESS;
}

// Puts a storage range into the piece table at a position (at most the length), as a new piece or by
// growing the piece that ends there. Nothing changes when an allocation fails.
static RC insertPieces(ByteArray* array, BYTEARRAYPOS position, ByteStorage* storage, uint64_t storageOffset,
                       BYTEARRAYLENGTH length)
{
    if (length > UINT64_MAX - array->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    int32_t index = 0;
    bool found = false;
    if (position > 0)
        RC_TRY(SortedCollectionFind(array->pieces, &position, nullptr, &index, &found));

    int32_t grownIndex = 0;
    bool tailMade = false;
    if (position > 0 && !found && position < array->length) {
        // Inside a piece: it keeps its head, the new piece follows, then a tail with its final start.
        // The tail's start may pass later pieces' starts until they are renumbered, hence insertion by
        // index rather than by key.
        ByteArrayPiece* split = pieceAt(array, index - 1);
        const BYTEARRAYPOS splitEnd = split->start + split->length;
        ByteArrayPiece* created = nullptr;
        ByteArrayPiece* tail = nullptr;
        RC_TRY(createPiece(&created, position, storageOffset, length, storage));
        const RC tailRc =
            createPiece(&tail, position + length, split->storageOffset + (position - split->start),
                        splitEnd - position, split->storage);
        if (tailRc != RC_SUCCESS) {
            ByteArrayDestroyPiece(created);
            return RC_FAIL(tailRc);
        }
        const RC createdRc = insertPieceAt(array, index, created);
        if (createdRc != RC_SUCCESS) {
            ByteArrayDestroyPiece(tail);
            return RC_FAIL(createdRc);
        }
        const RC insertedTail = insertPieceAt(array, index + 1, tail);
        if (insertedTail != RC_SUCCESS) {
            removePieceAt(array, index);
            return RC_FAIL(insertedTail);
        }
        split->length = position - split->start;
        array->changeCounter += 3;
        grownIndex = index;
        tailMade = true;
    } else {
        // At a piece start or at the end: grow the piece that ends here when the range continues it.
        ByteArrayPiece* before = position > 0 ? pieceAt(array, index - 1) : nullptr;
        if (before != nullptr && before->storage == storage &&
            before->storageOffset + before->length == storageOffset) {
            before->length += length;
            grownIndex = index - 1;
        } else {
            ByteArrayPiece* created = nullptr;
            RC_TRY(createPiece(&created, position, storageOffset, length, storage));
            RC_TRY(insertPieceAt(array, index, created));
            grownIndex = index;
        }
        array->changeCounter++;
    }

    bool merged = false;
    RC_TRY(mergeWithNext(array, grownIndex, &merged));
    shiftStarts(array, grownIndex + 1 + (tailMade && !merged ? 1 : 0), length, false);
    array->length += length;
    return RC_SUCCESS;
}

// Takes a range inside the array (length above 0) out of the piece table.
static RC deletePieces(ByteArray* array, BYTEARRAYPOS offset, BYTEARRAYLENGTH length)
{
    int32_t index = 0;
    bool found = false;
    RC_TRY(SortedCollectionFind(array->pieces, &offset, nullptr, &index, &found));

    int32_t next = index;   // the next piece to consume
    int32_t tailIndex = -1; // a tail cut from the piece holding the offset
    uint64_t remaining = length;
    if (!found) {
        ByteArrayPiece* cut = pieceAt(array, index - 1);
        const BYTEARRAYPOS cutEnd = cut->start + cut->length;
        if (length < cutEnd - offset) {
            ByteArrayPiece* tail = nullptr;
            RC_TRY(createPiece(&tail, offset, cut->storageOffset + (offset - cut->start) + length,
                               cutEnd - offset - length, cut->storage));
            RC_TRY(insertPieceAt(array, index, tail));
            tailIndex = index;
            next = index + 1;
            remaining = 0;
            array->changeCounter += 2;
        } else {
            remaining = length - (cutEnd - offset);
            array->changeCounter++;
        }
        cut->length = offset - cut->start;
    }

    while (remaining > 0) {
        ByteArrayPiece* piece = pieceAt(array, next);
        if (piece == nullptr)
            return RC_FAIL(RC_INCONSISTENT_STATE);
        array->changeCounter++;
        if (remaining < piece->length) {
            piece->start += remaining;
            piece->storageOffset += remaining;
            piece->length -= remaining;
            remaining = 0;
        } else {
            remaining -= piece->length;
            RC_TRY(removePieceAt(array, next));
        }
    }

    // The piece ending at the offset and the one now starting there may be one range again.
    bool merged = false;
    RC_TRY(mergeWithNext(array, index - 1, &merged));
    int32_t renumberFrom = next;
    if (tailIndex >= 0)
        renumberFrom = merged ? tailIndex : tailIndex + 1;
    array->changeCounter += static_cast<uint64_t>(shiftStarts(array, renumberFrom, length, true));
    array->length -= length;
    return RC_SUCCESS;
}

// Calls every observer in registration order; the first failure stops the round.
static RC notify(ByteArray* array, bool begin, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                 const BYTEARRAYRANGE* range)
{
    for (uint32_t i = 0; i < array->observers.count; i++) {
        const Observer observer = array->observers[i];
        const RC rc = observer.callback(array, observer.context, begin, change, operation, range);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

static void clearOperation(ByteArray* array)
{
    array->currentOperation = BYTEARRAY_OPERATION_NONE;
    array->currentOperationRange = BYTEARRAYRANGE{0, 0};
}

// Runs one insert or delete between its begin and end notifications.
template <typename Work>
static RC runOperation(ByteArray* array, BYTEARRAY_OPERATION operation, BYTEARRAYRANGE range, Work work)
{
    array->currentOperation = operation;
    array->currentOperationRange = range;
    RC rc = notify(array, true, array->currentChange, operation, &range);
    if (rc == RC_SUCCESS)
        rc = work();
    if (rc == RC_SUCCESS)
        rc = notify(array, false, array->currentChange, operation, &range);
    clearOperation(array);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// Inserts a storage range at a position with its notifications.
static RC insertStorageRange(ByteArray* array, BYTEARRAYPOS position, ByteStorage* storage,
                             uint64_t storageOffset, BYTEARRAYLENGTH length)
{
    if (length == 0) {
        if (position > array->length)
            return RC_FAIL(RC_OUT_OF_RANGE);
        return RC_SUCCESS;
    }
    RC_TRY(runOperation(array, BYTEARRAY_OPERATION_INSERT, BYTEARRAYRANGE{position, length}, [&]() -> RC {
        // Refused after the observers saw the begin; no end follows a failed operation.
        if (position > array->length)
            return RC_FAIL(RC_OUT_OF_RANGE);
        RC_TRY(insertPieces(array, position, storage, storageOffset, length));
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC ByteArrayCreate(ByteArray** array)
{
    RC_REQUIRE(array != nullptr);
    void* memory = MemAllocZero(sizeof(ByteArray));
    if (memory == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    ByteArray* created = new (memory) ByteArray;
    created->referenceCount.store(1);
    created->changeCounter = 0;
    created->length = 0;
    created->pieces = nullptr;
    created->log = nullptr;
    created->currentChange = BYTEARRAY_CHANGE_NONE;
    created->currentChangeRange = BYTEARRAYRANGE{0, 0};
    clearOperation(created);
    const RC rc = SortedCollectionCreate(&created->pieces, comparePieceStart, nullptr, ByteArrayDestroyPiece);
    if (rc != RC_SUCCESS) {
        created->~_BYTEARRAY();
        MemFree(created);
        return RC_FAIL(rc);
    }
    *array = created;
    return RC_SUCCESS;
}

RC ByteArrayRetain(ByteArray** out, ByteArray* array)
{
    RC_REQUIRE(out != nullptr && array != nullptr);
    array->referenceCount.fetch_add(1, std::memory_order_relaxed);
    *out = array;
    return RC_SUCCESS;
}

RC ByteArrayDestroy(ByteArray* array)
{
    RC_REQUIRE(array != nullptr);
    if (array->referenceCount.fetch_sub(1, std::memory_order_acq_rel) > 1)
        return RC_SUCCESS;
    const RC rc = SortedCollectionDestroy(array->pieces);
    if (rc != RC_SUCCESS) {
        // The collection is still alive with what it could not release: keep the array for a later try.
        array->referenceCount.store(1);
        return RC_FAIL(rc);
    }
    RC_RELEASE(LogDestroy, array->log);
    array->~_BYTEARRAY();
    MemFree(array);
    return RC_SUCCESS;
}

RC ByteArrayQueryLength(ByteArray* array, BYTEARRAYLENGTH* length)
{
    RC_REQUIRE(array != nullptr && length != nullptr);
    *length = array->length;
    return RC_SUCCESS;
}

RC ByteArrayQueryLog(ByteArray* array, Log** log)
{
    RC_REQUIRE(array != nullptr && log != nullptr);
    *log = array->log;
    return RC_SUCCESS;
}

RC ByteArrayAppend(ByteArray* array, ByteStorage* storage)
{
    RC_REQUIRE(array != nullptr && storage != nullptr);
    RC_TRY(ByteArrayInsertStorage(array, array->length, storage));
    return RC_SUCCESS;
}

RC ByteArrayInsertStorage(ByteArray* array, BYTEARRAYPOS position, ByteStorage* storage)
{
    RC_REQUIRE(array != nullptr && storage != nullptr);
    uint64_t storageLength = 0;
    RC_TRY(ByteStorageQueryLength(storage, &storageLength));
    RC_TRY(insertStorageRange(array, position, storage, 0, storageLength));
    return RC_SUCCESS;
}

RC ByteArrayInsertBytes(ByteArray* array, BYTEARRAYPOS position, const void* bytes, BYTEARRAYLENGTH length)
{
    RC_REQUIRE(array != nullptr && bytes != nullptr);
    if (length == 0)
        return RC_SUCCESS;
    ByteStorage* storage = nullptr;
    RC_TRY(ByteStorageCreateFromMemory(&storage, bytes, length, false));
    const RC rc = insertStorageRange(array, position, storage, 0, length);
    const RC released = ByteStorageDestroy(storage);
    if (released != RC_SUCCESS)
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error destroying byte storage handle: '%d'",
                     released);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayDeleteRange(ByteArray* array, const BYTEARRAYRANGE* range)
{
    RC_REQUIRE(array != nullptr && range != nullptr);
    // A range whose end wraps, such as {5, 2^64 - 1}, is refused, not taken for a short one.
    if (!ByteRangeInside(range, array->length))
        return RC_FAIL(RC_INVALID_PARAMETER);
    if (range->length == 0)
        return RC_SUCCESS;
    RC_TRY(runOperation(array, BYTEARRAY_OPERATION_DELETE, *range, [&]() -> RC {
        RC_TRY(deletePieces(array, range->offset, range->length));
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC ByteArrayFillRange(ByteArray* array, const BYTEARRAYRANGE* range, const void* pattern,
                      BYTEARRAYLENGTH patternLength)
{
    RC_REQUIRE(array != nullptr && range != nullptr);
    // An empty pattern could never fill the buffer.
    RC_REQUIRE(pattern != nullptr && patternLength > 0);
    const BYTEARRAYRANGE wanted = *range;
    if (wanted.length == 0) {
        if (wanted.offset > array->length)
            return RC_FAIL(RC_OUT_OF_RANGE);
        return RC_SUCCESS;
    }
    // A range that starts inside must end inside; refused before anything changes.
    if (wanted.offset < array->length && wanted.length > array->length - wanted.offset)
        return RC_FAIL(RC_INVALID_PARAMETER);
    // A fill beyond the end is an insert that observers see refused; its bytes, whose length may be any
    // a script passes, are never made.
    if (wanted.offset > array->length) {
        const RC refused = runOperation(array, BYTEARRAY_OPERATION_INSERT, wanted,
                                        []() -> RC { return RC_FAIL(RC_OUT_OF_RANGE); });
        return RC_FAIL(refused);
    }
    if (wanted.length > SIZE_MAX)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    uint8_t* buffer = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(wanted.length)));
    if (buffer == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const size_t total = static_cast<size_t>(wanted.length);
    size_t filled = static_cast<size_t>(std::min<uint64_t>(patternLength, wanted.length));
    memcpy(buffer, pattern, filled);
    while (filled < total) {
        const size_t n = std::min(filled, total - filled);
        memcpy(buffer + filled, buffer, n);
        filled += n;
    }
    ByteStorage* storage = nullptr;
    const RC created = ByteStorageCreateFromMemory(&storage, buffer, wanted.length, true);
    if (created != RC_SUCCESS) {
        MemFree(buffer);
        return RC_FAIL(created);
    }
    // The bytes under the range are kept so that a fill that cannot finish puts them back; a fill at the
    // end replaces nothing.
    const BYTEARRAYRANGE replaced = {wanted.offset, wanted.offset < array->length ? wanted.length : 0};
    ByteArraySavedRange saved;
    RC rc = ByteArraySaveRange(array, &replaced, &saved);
    if (rc == RC_SUCCESS)
        rc = ByteArrayReplaceWithStorage(array, &replaced, storage, &saved);
    RC_RELEASE(ByteStorageDestroy, storage);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

ByteArraySavedRange::~ByteArraySavedRange()
{
    for (ByteArrayPiece& piece : pieces)
        RC_RELEASE(ByteStorageDestroy, piece.storage);
}

RC ByteArraySaveRange(ByteArray* array, const BYTEARRAYRANGE* range, ByteArraySavedRange* saved)
{
    RC_REQUIRE(array != nullptr && range != nullptr && saved != nullptr);
    if (range->length == 0)
        return RC_SUCCESS;
    if (!ByteRangeInside(range, array->length))
        return RC_FAIL(RC_INVALID_PARAMETER);
    int32_t index = 0;
    RC_TRY(ByteArrayQueryPieceIndex(array, range->offset, &index));
    const BYTEARRAYPOS end = range->offset + range->length;
    for (BYTEARRAYPOS position = range->offset; position < end; index++) {
        const ByteArrayPiece* piece = pieceAt(array, index);
        if (piece == nullptr)
            return RC_FAIL(RC_INVALID_CONTEXT);
        const uint64_t skip = position - piece->start;
        const uint64_t take = std::min<uint64_t>(piece->length - skip, end - position);
        ByteArrayPiece part = {position, piece->storageOffset + skip, take, nullptr, piece->storageType};
        RC_TRY(ByteStorageRetain(&part.storage, piece->storage));
        const RC appended = saved->pieces.append(part);
        if (appended != RC_SUCCESS) {
            RC_RELEASE(ByteStorageDestroy, part.storage);
            return RC_FAIL(appended);
        }
        position += take;
    }
    return RC_SUCCESS;
}

// Inserts the saved bytes at the offset as one new memory piece, with its insert notifications.
static RC restoreSavedRange(ByteArray* array, BYTEARRAYPOS offset, const ByteArraySavedRange* saved)
{
    GrowArray<uint8_t> bytes;
    for (uint32_t i = 0; i < saved->pieces.count; i++) {
        const ByteArrayPiece& piece = saved->pieces[i];
        const BYTEARRAYRANGE storageRange = {piece.storageOffset, piece.length};
        RC_TRY(ByteStorageAppendRange(piece.storage, &storageRange, &bytes));
    }
    if (bytes.count > 0)
        RC_TRY(ByteArrayInsertBytes(array, offset, bytes.data, bytes.count));
    return RC_SUCCESS;
}

RC ByteArrayReplaceWithStorage(ByteArray* array, const BYTEARRAYRANGE* range, ByteStorage* storage,
                               const ByteArraySavedRange* saved)
{
    RC_REQUIRE(array != nullptr && range != nullptr && saved != nullptr);
    const BYTEARRAYLENGTH lengthBefore = array->length;
    RC rc = ByteArrayDeleteRange(array, range);
    // Lengths tell what happened, since an observer may refuse the end of a delete or insert that was done.
    const bool removed = array->length != lengthBefore;
    if (rc == RC_SUCCESS && storage != nullptr) {
        uint64_t storageLength = 0;
        rc = ByteStorageQueryLength(storage, &storageLength);
        if (rc == RC_SUCCESS)
            rc = insertStorageRange(array, range->offset, storage, 0, storageLength);
    }
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    RC undone = RC_SUCCESS;
    if (removed && array->length == lengthBefore)
        undone = ByteArrayDeleteRange(array, range);
    if (removed && undone == RC_SUCCESS)
        undone = restoreSavedRange(array, range->offset, saved);
    if (undone != RC_SUCCESS)
        RC_FAIL(undone);
    return RC_FAIL(rc);
}

RC ByteArrayStartEditing(ByteArray* array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE* range)
{
    RC_REQUIRE(array != nullptr);
    array->currentChange = change;
    array->currentChangeRange = range != nullptr ? *range : BYTEARRAYRANGE{0, array->length};
    RC_TRY(notify(array, true, change, BYTEARRAY_OPERATION_EDIT, range));
    return RC_SUCCESS;
}

RC ByteArrayEndEditing(ByteArray* array)
{
    RC_REQUIRE(array != nullptr);
    const BYTEARRAYRANGE range = array->currentChangeRange;
    RC_TRY(notify(array, false, array->currentChange, BYTEARRAY_OPERATION_EDIT, &range));
    array->currentChange = BYTEARRAY_CHANGE_NONE;
    array->currentChangeRange = BYTEARRAYRANGE{0, 0};
    return RC_SUCCESS;
}

RC ByteArrayAddObserver(ByteArray* array, FNBYTEARRAYCHANGE callback, void* context)
{
    RC_REQUIRE(array != nullptr && callback != nullptr);
    if (array->observers.append(Observer{callback, context}) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

RC ByteArrayRemoveObserver(ByteArray* array, FNBYTEARRAYCHANGE callback, void* context)
{
    RC_REQUIRE(array != nullptr);
    for (uint32_t i = 0; i < array->observers.count; i++) {
        if (array->observers[i].callback == callback && array->observers[i].context == context) {
            array->observers.removeAt(i);
            break;
        }
    }
    return RC_SUCCESS;
}

RC ByteArrayWriteToStream(ByteArray* array, GioStream* stream)
{
    RC_REQUIRE(array != nullptr && stream != nullptr);
    const int32_t count = pieceCount(array);
    for (int32_t i = 0; i < count; i++) {
        const ByteArrayPiece* piece = pieceAt(array, i);
        const BYTEARRAYRANGE range = {piece->storageOffset, piece->length};
        const RC rc = ByteStorageWriteRange(piece->storage, &range, stream);
        if (rc != RC_SUCCESS) {
            // Half an array must not replace a whole file when the stream closes.
            GioDiscard(stream);
            return RC_FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

RC ByteArrayPushStartPosition(ByteArray* array, BYTEARRAYPOS position)
{
    RC_REQUIRE(array != nullptr);
    if (array->startPositions.append(position) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

RC ByteArrayPopStartPosition(ByteArray* array)
{
    RC_REQUIRE(array != nullptr);
    if (array->startPositions.count == 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Stack of start positions if empty - can't pop entry");
        return RC_SUCCESS;
    }
    array->startPositions.removeAt(array->startPositions.count - 1);
    return RC_SUCCESS;
}

RC ByteArrayQueryStartPosition(ByteArray* array, BYTEARRAYPOS* position)
{
    RC_REQUIRE(array != nullptr && position != nullptr);
    const uint32_t count = array->startPositions.count;
    *position = count > 0 ? array->startPositions[count - 1] : 0;
    return RC_SUCCESS;
}

RC ByteArrayQueryChangeCounter(ByteArray* array, uint64_t* counter)
{
    RC_REQUIRE(array != nullptr && counter != nullptr);
    *counter = array->changeCounter;
    return RC_SUCCESS;
}

RC ByteArrayQueryPieceCount(ByteArray* array, int32_t* count)
{
    RC_REQUIRE(array != nullptr && count != nullptr);
    *count = pieceCount(array);
    return RC_SUCCESS;
}

RC ByteArrayQueryPieceIndex(ByteArray* array, BYTEARRAYPOS position, int32_t* index)
{
    RC_REQUIRE(array != nullptr && index != nullptr);
    if (position >= array->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    int32_t at = 0;
    bool found = false;
    RC_TRY(SortedCollectionFind(array->pieces, &position, nullptr, &at, &found));
    *index = found ? at : at - 1;
    return RC_SUCCESS;
}

RC ByteArrayQueryPiece(ByteArray* array, int32_t index, ByteArrayPiece* piece)
{
    RC_REQUIRE(array != nullptr && piece != nullptr);
    void* value = nullptr;
    RC_TRY(SortedCollectionQueryValueAtIndex(array->pieces, index, &value));
    *piece = *static_cast<const ByteArrayPiece*>(value);
    return RC_SUCCESS;
}
