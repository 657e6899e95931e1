#include "c/bytearray.h"

#include "c/array.h"
#include "c/error.h"
#include "c/gio.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/trace.h"

#include <string.h>

#include <algorithm>

ENGINE_SOURCE("c/bytearray");

namespace {
struct Observer {
    FNBYTEARRAYCHANGE callback;
    void* context;
};

// One piece in the balanced tree (AVL) that keeps the pieces in order. A piece's start is not stored: it
// is the byte count of everything before it in order, summed on the way down, so an edit changes only the
// pieces at its ends and the sums on their paths to the root.
struct PieceNode {
    PieceNode* left;
    PieceNode* right;
    PieceNode* parent;
    uint64_t storageOffset;
    BYTEARRAYLENGTH length;
    ByteStorage* storage; // one reference held by the piece
    BYTE_STORAGE_TYPE storageType;
    int32_t height;        // 1 for a leaf
    uint32_t count;        // pieces in the subtree
    BYTEARRAYLENGTH bytes; // bytes in the subtree
};

// A piece found by position or index, with the start and index computed on the way down.
struct Located {
    PieceNode* node;
    BYTEARRAYPOS start;
    uint32_t index;
};
} // namespace

// Bytes typed or written go to blocks of this size; a longer insert gets a block of its own.
static const uint64_t kAppendBlock = 65536;

struct _BYTEARRAY {
    RecordHeader header;
    // 64 bits, so that a view's cached copy can never meet an equal counter after the array changed.
    uint64_t changeCounter;
    BYTEARRAYLENGTH length;
    PieceNode* root;
    // The block that inserted and written bytes are appended to; one reference held by the array.
    ByteStorage* appendStorage;
    // Storages whose last release failed during an edit, each with the one reference that remains; their
    // release is tried again when the array goes.
    GrowArray<ByteStorage*> unreleased;
    Log* log;
    GrowArray<Observer> observers;
    GrowArray<BYTEARRAYPOS> startPositions;
    BYTEARRAY_CHANGE currentChange;
    BYTEARRAYRANGE currentChangeRange;
    BYTEARRAY_OPERATION currentOperation;
    BYTEARRAYRANGE currentOperationRange;
};

static int32_t heightOf(const PieceNode* node)
{
    return node != nullptr ? node->height : 0;
}

static uint32_t countOf(const PieceNode* node)
{
    return node != nullptr ? node->count : 0;
}

static BYTEARRAYLENGTH bytesOf(const PieceNode* node)
{
    return node != nullptr ? node->bytes : 0;
}

// Recomputes a node's height, piece count and byte sum from its children.
static void refresh(PieceNode* node)
{
    node->height = 1 + std::max(heightOf(node->left), heightOf(node->right));
    node->count = 1 + countOf(node->left) + countOf(node->right);
    node->bytes = node->length + bytesOf(node->left) + bytesOf(node->right);
}

// After a piece's length changed: the sums on its path to the root. Heights stay as they are.
static void refreshUpFrom(PieceNode* node)
{
    for (; node != nullptr; node = node->parent)
        refresh(node);
}

static PieceNode* leftmost(PieceNode* node)
{
    while (node->left != nullptr)
        node = node->left;
    return node;
}

static PieceNode* rightmost(PieceNode* node)
{
    while (node->right != nullptr)
        node = node->right;
    return node;
}

static PieceNode* nextNode(PieceNode* node)
{
    if (node->right != nullptr)
        return leftmost(node->right);
    while (node->parent != nullptr && node == node->parent->right)
        node = node->parent;
    return node->parent;
}

static PieceNode* previousNode(PieceNode* node)
{
    if (node->left != nullptr)
        return rightmost(node->left);
    while (node->parent != nullptr && node == node->parent->left)
        node = node->parent;
    return node->parent;
}

// The index of a piece in order.
static uint32_t indexOf(const PieceNode* node)
{
    uint32_t index = countOf(node->left);
    for (; node->parent != nullptr; node = node->parent) {
        if (node == node->parent->right)
            index += countOf(node->parent->left) + 1;
    }
    return index;
}

// Puts `now` where `old` hung below `parent` (or at the root).
static void replaceChild(ByteArray* array, PieceNode* parent, PieceNode* old, PieceNode* now)
{
    if (parent == nullptr)
        array->root = now;
    else if (parent->left == old)
        parent->left = now;
    else
        parent->right = now;
    if (now != nullptr)
        now->parent = parent;
}

static PieceNode* rotateLeft(ByteArray* array, PieceNode* node)
{
    PieceNode* raised = node->right;
    node->right = raised->left;
    if (raised->left != nullptr)
        raised->left->parent = node;
    replaceChild(array, node->parent, node, raised);
    raised->left = node;
    node->parent = raised;
    refresh(node);
    refresh(raised);
    return raised;
}

static PieceNode* rotateRight(ByteArray* array, PieceNode* node)
{
    PieceNode* raised = node->left;
    node->left = raised->right;
    if (raised->right != nullptr)
        raised->right->parent = node;
    replaceChild(array, node->parent, node, raised);
    raised->right = node;
    node->parent = raised;
    refresh(node);
    refresh(raised);
    return raised;
}

// Restores heights and sums from a node up to the root, rotating every subtree whose sides differ in
// height by two. Iterative: the walk is as long as the tree is high, at most about 1.44 log2 n.
static void rebalanceUpFrom(ByteArray* array, PieceNode* node)
{
    while (node != nullptr) {
        refresh(node);
        const int32_t balance = heightOf(node->left) - heightOf(node->right);
        if (balance > 1) {
            if (heightOf(node->left->left) < heightOf(node->left->right))
                rotateLeft(array, node->left);
            node = rotateRight(array, node);
        } else if (balance < -1) {
            if (heightOf(node->right->right) < heightOf(node->right->left))
                rotateRight(array, node->right);
            node = rotateLeft(array, node);
        }
        node = node->parent;
    }
}

// Links a new piece in right after `before`, or first when `before` is NULL.
static void linkAfter(ByteArray* array, PieceNode* before, PieceNode* node)
{
    node->left = node->right = nullptr;
    refresh(node);
    if (array->root == nullptr) {
        node->parent = nullptr;
        array->root = node;
        return;
    }
    PieceNode* parent = nullptr;
    if (before == nullptr) {
        parent = leftmost(array->root);
        parent->left = node;
    } else if (before->right == nullptr) {
        parent = before;
        parent->right = node;
    } else {
        parent = leftmost(before->right);
        parent->left = node;
    }
    node->parent = parent;
    rebalanceUpFrom(array, parent);
}

// Takes a piece out of the tree without releasing it.
static void unlink(ByteArray* array, PieceNode* node)
{
    PieceNode* fixFrom = nullptr;
    if (node->left != nullptr && node->right != nullptr) {
        // The next piece takes the node's place.
        PieceNode* next = leftmost(node->right);
        if (next->parent == node) {
            fixFrom = next;
        } else {
            fixFrom = next->parent;
            replaceChild(array, next->parent, next, next->right);
            next->right = node->right;
            next->right->parent = next;
        }
        replaceChild(array, node->parent, node, next);
        next->left = node->left;
        next->left->parent = next;
    } else {
        fixFrom = node->parent;
        replaceChild(array, node->parent, node, node->left != nullptr ? node->left : node->right);
    }
    rebalanceUpFrom(array, fixFrom);
}

// The piece holding a position below the length.
static Located locatePosition(const ByteArray* array, BYTEARRAYPOS position)
{
    PieceNode* node = array->root;
    BYTEARRAYPOS base = 0;
    uint32_t index = 0;
    while (node != nullptr) {
        const BYTEARRAYLENGTH leftBytes = bytesOf(node->left);
        const uint64_t into = position - base;
        if (into < leftBytes) {
            node = node->left;
        } else if (into - leftBytes < node->length) {
            return Located{node, base + leftBytes, index + countOf(node->left)};
        } else {
            base += leftBytes + node->length;
            index += countOf(node->left) + 1;
            node = node->right;
        }
    }
    return Located{nullptr, base, index};
}

// The piece at an index below the count.
static Located locateIndex(const ByteArray* array, uint32_t index)
{
    PieceNode* node = array->root;
    BYTEARRAYPOS base = 0;
    uint32_t skipped = 0;
    while (node != nullptr) {
        const uint32_t leftCount = countOf(node->left);
        if (index - skipped < leftCount) {
            node = node->left;
        } else if (index - skipped == leftCount) {
            return Located{node, base + bytesOf(node->left), index};
        } else {
            base += bytesOf(node->left) + node->length;
            skipped += leftCount + 1;
            node = node->right;
        }
    }
    return Located{nullptr, base, index};
}

static PieceNode* createNode(ByteStorage* storage, uint64_t storageOffset, BYTEARRAYLENGTH length)
{
    PieceNode* node = MemAllocRecord<PieceNode>();
    if (node == nullptr)
        return nullptr;
    node->storageOffset = storageOffset;
    node->length = length;
    ByteStorageQueryType(storage, &node->storageType);
    ByteStorageRetain(&node->storage, storage);
    return node;
}

// Drops a reference the array held. A last release that fails keeps its storage alive with that one
// reference, so the array keeps the storage and tries again when it goes.
static void releaseStorage(ByteArray* array, ByteStorage* storage)
{
    if (ByteStorageDestroy(storage) == RC_SUCCESS)
        return;
    if (array->unreleased.append(storage) != RC_SUCCESS)
        ErrorReportDestroy(kEngineSource, __LINE__, "storage", "ByteStorageDestroy");
}

// Frees a piece that is not (or no longer) in the tree.
static void destroyNode(ByteArray* array, PieceNode* node)
{
    releaseStorage(array, node->storage);
    MemFree(node);
}

// Merges a piece with the one after it when they are consecutive ranges of one storage.
static bool mergeWithNext(ByteArray* array, PieceNode* first)
{
    if (first == nullptr)
        return false;
    PieceNode* second = nextNode(first);
    if (second == nullptr || first->storage != second->storage ||
        first->storageOffset + first->length != second->storageOffset)
        return false;
    const BYTEARRAYLENGTH added = second->length;
    unlink(array, second);
    destroyNode(array, second);
    first->length += added;
    refreshUpFrom(first);
    array->changeCounter++;
    return true;
}

// Puts a storage range into the piece table at a position (at most the length), as a new piece or by
// growing the piece that ends there. Nothing changes when an allocation fails.
static RC insertPieces(ByteArray* array, BYTEARRAYPOS position, ByteStorage* storage, uint64_t storageOffset,
                       BYTEARRAYLENGTH length)
{
    if (length > UINT64_MAX - array->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    // Indexes are 32-bit and signed in the interface; an insert adds at most two pieces.
    if (countOf(array->root) > static_cast<uint32_t>(INT32_MAX) - 2)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    PieceNode* grown = nullptr;
    PieceNode* before = nullptr; // the piece that ends at the position
    if (position > 0 && position < array->length) {
        const Located at = locatePosition(array, position);
        if (at.node == nullptr)
            return RC_FAIL(RC_INCONSISTENT_STATE);
        if (at.start < position) {
            // Inside a piece: it keeps its head, the new piece follows, then a tail over the rest.
            PieceNode* split = at.node;
            const BYTEARRAYLENGTH head = position - at.start;
            PieceNode* created = createNode(storage, storageOffset, length);
            PieceNode* tail = created != nullptr ? createNode(split->storage, split->storageOffset + head,
                                                              split->length - head)
                                                 : nullptr;
            if (tail == nullptr) {
                if (created != nullptr)
                    destroyNode(array, created);
                return RC_FAIL(RC_OUT_OF_MEMORY);
            }
            split->length = head;
            refreshUpFrom(split);
            linkAfter(array, split, created);
            linkAfter(array, created, tail);
            array->changeCounter += 3;
            grown = created;
        } else {
            before = previousNode(at.node);
        }
    } else if (position > 0 && array->root != nullptr) {
        before = rightmost(array->root);
    }

    if (grown == nullptr) {
        // At a piece start or at the end: grow the piece that ends here when the range continues it.
        if (before != nullptr && before->storage == storage &&
            before->storageOffset + before->length == storageOffset) {
            before->length += length;
            refreshUpFrom(before);
            grown = before;
        } else {
            PieceNode* created = createNode(storage, storageOffset, length);
            if (created == nullptr)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            linkAfter(array, before, created);
            grown = created;
        }
        array->changeCounter++;
    }
    mergeWithNext(array, grown);
    array->length += length;
    return RC_SUCCESS;
}

// Takes a range inside the array (length above 0) out of the piece table.
static RC deletePieces(ByteArray* array, BYTEARRAYPOS offset, BYTEARRAYLENGTH length)
{
    const Located at = locatePosition(array, offset);
    if (at.node == nullptr)
        return RC_FAIL(RC_INCONSISTENT_STATE);
    PieceNode* before = nullptr; // the piece that will end at the offset
    PieceNode* next = at.node;   // the next piece to consume
    PieceNode* tail = nullptr;   // a tail cut from the piece holding the offset
    uint64_t remaining = length;
    if (at.start < offset) {
        PieceNode* cut = at.node;
        const BYTEARRAYLENGTH head = offset - at.start;
        const BYTEARRAYLENGTH rest = cut->length - head;
        if (length < rest) {
            tail = createNode(cut->storage, cut->storageOffset + head + length, rest - length);
            if (tail == nullptr)
                return RC_FAIL(RC_OUT_OF_MEMORY);
            cut->length = head;
            refreshUpFrom(cut);
            linkAfter(array, cut, tail);
            remaining = 0;
            array->changeCounter += 2;
        } else {
            remaining = length - rest;
            cut->length = head;
            refreshUpFrom(cut);
            array->changeCounter++;
        }
        before = cut;
        next = nextNode(cut);
    } else {
        before = previousNode(at.node);
    }

    while (remaining > 0) {
        if (next == nullptr)
            return RC_FAIL(RC_INCONSISTENT_STATE);
        array->changeCounter++;
        if (remaining < next->length) {
            next->storageOffset += remaining;
            next->length -= remaining;
            refreshUpFrom(next);
            remaining = 0;
        } else {
            remaining -= next->length;
            PieceNode* gone = next;
            next = nextNode(gone);
            unlink(array, gone);
            destroyNode(array, gone);
        }
    }

    // The piece ending at the offset and the one now starting there may be one range again.
    const bool merged = mergeWithNext(array, before);
    // Every piece after the range moved down; the counter counts them, found from one index.
    const PieceNode* lastKept = tail != nullptr && !merged ? tail : before;
    const uint32_t moved = countOf(array->root) - (lastKept != nullptr ? indexOf(lastKept) + 1 : 0);
    array->changeCounter += moved;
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
    ByteArray* created = RecordCreate<ByteArray>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *array = created;
    return RC_SUCCESS;
}

RC ByteArrayRetain(ByteArray** out, ByteArray* array)
{
    RC_REQUIRE(out != nullptr && array != nullptr);
    RecordRetain(array);
    *out = array;
    return RC_SUCCESS;
}

// Releases everything the array holds, first what an earlier try could not. Each storage released is
// forgotten at once, so that after a failure the array is whole (its pieces, length and counter agree)
// and the next try goes on where this one stopped.
static RC tearDown(ByteArray* array)
{
    while (array->unreleased.count > 0) {
        RC_TRY(ByteStorageDestroy(array->unreleased[array->unreleased.count - 1]));
        array->unreleased.removeAt(array->unreleased.count - 1);
    }
    while (array->root != nullptr) {
        PieceNode* first = leftmost(array->root);
        // A storage that fails its last release keeps the piece's reference: the piece stays.
        RC_TRY(ByteStorageDestroy(first->storage));
        array->length -= first->length;
        array->changeCounter++;
        unlink(array, first);
        MemFree(first);
    }
    if (array->appendStorage != nullptr) {
        RC_TRY(ByteStorageDestroy(array->appendStorage));
        array->appendStorage = nullptr;
    }
    if (array->log != nullptr) {
        RC_TRY(LogDestroy(array->log));
        array->log = nullptr;
    }
    RecordFree(array);
    return RC_SUCCESS;
}

RC ByteArrayDestroy(ByteArray* array)
{
    RC_REQUIRE(array != nullptr);
    RC_TRY(RecordRelease(array, [array]() -> RC { return tearDown(array); }));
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

RC ByteArrayStoreBytes(ByteArray* array, const void* pattern, BYTEARRAYLENGTH patternLength,
                       BYTEARRAYLENGTH length, ByteStorage** storage, uint64_t* storageOffset)
{
    RC_REQUIRE(array != nullptr && pattern != nullptr && patternLength > 0 && length > 0);
    RC_REQUIRE(storage != nullptr && storageOffset != nullptr);
    ByteStorage* target = array->appendStorage;
    ByteStorage* fresh = nullptr;
    if (target == nullptr || ByteStorageQueryRoom(target) < length) {
        // A full block is left to the pieces over it. A long insert gets a block of its own and the
        // current block keeps its room for the short ones.
        RC_TRY(ByteStorageCreateAppendable(&fresh, std::max(kAppendBlock, length)));
        target = fresh;
    }
    RC rc = ByteStorageAppendPattern(target, pattern, patternLength, length, storageOffset);
    if (rc != RC_SUCCESS) {
        RC_RELEASE(ByteStorageDestroy, fresh);
        return RC_FAIL(rc);
    }
    if (fresh != nullptr && length < kAppendBlock) {
        if (array->appendStorage != nullptr)
            releaseStorage(array, array->appendStorage);
        ByteStorageRetain(&array->appendStorage, fresh);
    }
    if (fresh != nullptr)
        *storage = fresh; // the creator's reference becomes the caller's
    else
        ByteStorageRetain(storage, target);
    return RC_SUCCESS;
}

RC ByteArrayInsertBytes(ByteArray* array, BYTEARRAYPOS position, const void* bytes, BYTEARRAYLENGTH length)
{
    RC_REQUIRE(array != nullptr && bytes != nullptr);
    if (length == 0)
        return RC_SUCCESS;
    RC_TRY(runOperation(array, BYTEARRAY_OPERATION_INSERT, BYTEARRAYRANGE{position, length}, [&]() -> RC {
        // Refused after the observers saw the begin, before any byte is stored.
        if (position > array->length)
            return RC_FAIL(RC_OUT_OF_RANGE);
        ByteStorage* storage = nullptr;
        uint64_t storageOffset = 0;
        RC_TRY(ByteArrayStoreBytes(array, bytes, length, length, &storage, &storageOffset));
        const RC rc = insertPieces(array, position, storage, storageOffset, length);
        const RC released = ByteStorageDestroy(storage);
        if (released != RC_SUCCESS)
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error destroying byte storage handle: '%d'",
                         released);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        return RC_SUCCESS;
    }));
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
    // An empty pattern could never fill the range.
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
    ByteStorage* storage = nullptr;
    uint64_t storageOffset = 0;
    RC_TRY(ByteArrayStoreBytes(array, pattern, patternLength, wanted.length, &storage, &storageOffset));
    // The pieces under the range are kept so that a fill that cannot finish puts them back; a fill at the
    // end replaces nothing.
    const BYTEARRAYRANGE replaced = {wanted.offset, wanted.offset < array->length ? wanted.length : 0};
    ByteArraySavedRange saved;
    RC rc = ByteArraySaveRange(array, &replaced, &saved);
    if (rc == RC_SUCCESS)
        rc = ByteArrayReplaceWithStorage(array, &replaced, storage, storageOffset, wanted.length, &saved);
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
    const Located at = locatePosition(array, range->offset);
    BYTEARRAYPOS start = at.start;
    const BYTEARRAYPOS end = range->offset + range->length;
    for (PieceNode* node = at.node; start < end; node = nextNode(node)) {
        if (node == nullptr)
            return RC_FAIL(RC_INCONSISTENT_STATE);
        const BYTEARRAYPOS from = std::max(start, range->offset);
        const uint64_t skip = from - start;
        const uint64_t take = std::min<uint64_t>(node->length - skip, end - from);
        ByteArrayPiece part = {from, node->storageOffset + skip, take, nullptr, node->storageType};
        RC_TRY(ByteStorageRetain(&part.storage, node->storage));
        const RC appended = saved->pieces.append(part);
        if (appended != RC_SUCCESS) {
            RC_RELEASE(ByteStorageDestroy, part.storage);
            return RC_FAIL(appended);
        }
        start += node->length;
    }
    return RC_SUCCESS;
}

// Inserts the saved pieces again at the offset, as one insert for the observers. Storages never change,
// so the saved ranges still hold the old bytes; under the grow and merge rules they join their
// neighbours again as they were before the delete.
static RC restoreSavedRange(ByteArray* array, BYTEARRAYPOS offset, const ByteArraySavedRange* saved)
{
    BYTEARRAYLENGTH total = 0;
    for (uint32_t i = 0; i < saved->pieces.count; i++)
        total += saved->pieces.data[i].length;
    if (total == 0)
        return RC_SUCCESS;
    RC_TRY(runOperation(array, BYTEARRAY_OPERATION_INSERT, BYTEARRAYRANGE{offset, total}, [&]() -> RC {
        if (offset > array->length)
            return RC_FAIL(RC_OUT_OF_RANGE);
        BYTEARRAYPOS position = offset;
        for (uint32_t i = 0; i < saved->pieces.count; i++) {
            const ByteArrayPiece& piece = saved->pieces.data[i];
            RC_TRY(insertPieces(array, position, piece.storage, piece.storageOffset, piece.length));
            position += piece.length;
        }
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC ByteArrayReplaceWithStorage(ByteArray* array, const BYTEARRAYRANGE* range, ByteStorage* storage,
                               uint64_t storageOffset, BYTEARRAYLENGTH length,
                               const ByteArraySavedRange* saved)
{
    RC_REQUIRE(array != nullptr && range != nullptr && saved != nullptr);
    const BYTEARRAYLENGTH lengthBefore = array->length;
    RC rc = ByteArrayDeleteRange(array, range);
    // Lengths tell what happened, since an observer may refuse the end of a delete or insert that was done.
    const bool removed = array->length != lengthBefore;
    if (rc == RC_SUCCESS && storage != nullptr)
        rc = insertStorageRange(array, range->offset, storage, storageOffset, length);
    if (rc == RC_SUCCESS)
        return RC_SUCCESS;
    RC undone = RC_SUCCESS;
    if (removed && array->length == lengthBefore) {
        const BYTEARRAYRANGE inserted = {range->offset, length};
        undone = ByteArrayDeleteRange(array, &inserted);
    }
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
    for (PieceNode* node = array->root != nullptr ? leftmost(array->root) : nullptr; node != nullptr;
         node = nextNode(node)) {
        const BYTEARRAYRANGE range = {node->storageOffset, node->length};
        const RC rc = ByteStorageWriteRange(node->storage, &range, stream);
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
    *count = static_cast<int32_t>(countOf(array->root));
    return RC_SUCCESS;
}

static void copyPiece(const Located& at, ByteArrayPiece* piece)
{
    piece->start = at.start;
    piece->storageOffset = at.node->storageOffset;
    piece->length = at.node->length;
    piece->storage = at.node->storage;
    piece->storageType = at.node->storageType;
}

RC ByteArrayQueryPieceIndex(ByteArray* array, BYTEARRAYPOS position, int32_t* index)
{
    RC_REQUIRE(array != nullptr && index != nullptr);
    ByteArrayPiece piece;
    RC_TRY(ByteArrayQueryPieceAt(array, position, index, &piece));
    return RC_SUCCESS;
}

RC ByteArrayQueryPieceAt(ByteArray* array, BYTEARRAYPOS position, int32_t* index, ByteArrayPiece* piece)
{
    RC_REQUIRE(array != nullptr && index != nullptr && piece != nullptr);
    if (position >= array->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const Located at = locatePosition(array, position);
    if (at.node == nullptr)
        return RC_FAIL(RC_INCONSISTENT_STATE);
    *index = static_cast<int32_t>(at.index);
    copyPiece(at, piece);
    return RC_SUCCESS;
}

RC ByteArrayQueryPiece(ByteArray* array, int32_t index, ByteArrayPiece* piece)
{
    RC_REQUIRE(array != nullptr && piece != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= countOf(array->root))
        return RC_FAIL(RC_OUT_OF_RANGE);
    const Located at = locateIndex(array, static_cast<uint32_t>(index));
    if (at.node == nullptr)
        return RC_FAIL(RC_INCONSISTENT_STATE);
    copyPiece(at, piece);
    return RC_SUCCESS;
}
