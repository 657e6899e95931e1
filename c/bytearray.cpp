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

// The pieces live in a B+ tree. Leaves hold up to kLeafSlots pieces side by side; inner nodes hold up to
// kInnerSlots children with each child's byte and piece totals. A piece's start is not stored: it is the
// sum of what lies before it, added up on the way down, so an edit changes the pieces at its ends and the
// totals on one path to the root. Few, wide nodes keep a lookup to a handful of cache misses even with
// millions of pieces.
enum : uint32_t {
    kLeafSlots = 64,
    kInnerSlots = 32,
    // Spare nodes kept for the next edits; an edit takes what it may need before it changes anything.
    kSpareNodes = 24,
};

// Bytes typed or written go to blocks of this size; a longer insert gets a block of its own.
static const uint64_t kAppendBlock = 65536;

namespace {
struct Observer {
    FNBYTEARRAYCHANGE callback;
    void* context;
};

struct Node;

struct LeafPart {
    Node* previous;
    Node* next;
    BYTEARRAYLENGTH lengths[kLeafSlots];
    uint64_t storageOffsets[kLeafSlots];
    ByteStorage* storages[kLeafSlots]; // one reference held by each piece
};

struct InnerPart {
    BYTEARRAYLENGTH bytes[kInnerSlots];
    uint32_t pieces[kInnerSlots];
    Node* children[kInnerSlots];
};

struct Node {
    Node* parent;   // also links spare nodes
    uint32_t count; // pieces in a leaf, children in an inner node; never 0 except in an empty root leaf
    bool isLeaf;
    union {
        LeafPart leaf;
        InnerPart inner;
    };
};

// A piece's place: its leaf and slot.
struct Cursor {
    Node* leaf;
    uint32_t slot;
};

// A piece found by position or index, with its start and index computed on the way down.
struct Located {
    Cursor at;
    BYTEARRAYPOS start;
    uint32_t index;
};
} // namespace

struct _BYTEARRAY {
    RecordHeader header;
    // 64 bits, so that a view's cached copy can never meet an equal counter after the array changed.
    uint64_t changeCounter;
    BYTEARRAYLENGTH length;
    uint32_t pieceCount;
    uint32_t height; // 1 while the root is a leaf
    Node* root;      // never NULL; an empty array has an empty root leaf
    Node* spare;
    uint32_t spareCount;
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

static Node* allocateNode()
{
    return static_cast<Node*>(MemAllocZero(sizeof(Node)));
}

// Makes sure an edit finds `needed` spare nodes, so that it never fails half-way for want of memory.
static RC reserveNodes(ByteArray* array, uint32_t needed)
{
    while (array->spareCount < needed) {
        Node* node = allocateNode();
        if (node == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        node->parent = array->spare;
        array->spare = node;
        array->spareCount++;
    }
    return RC_SUCCESS;
}

// What one insert of a piece may need: a leaf and every inner node on its path split, and a new root;
// one more, since the insert before it in the same edit may have made the tree a level higher.
static uint32_t nodesPerInsert(const ByteArray* array)
{
    return array->height + 2;
}

static Node* takeNode(ByteArray* array, bool isLeaf)
{
    Node* node = array->spare;
    array->spare = node->parent;
    array->spareCount--;
    memset(static_cast<void*>(node), 0, sizeof(Node));
    node->isLeaf = isLeaf;
    return node;
}

static void dropNode(ByteArray* array, Node* node)
{
    if (array->spareCount >= kSpareNodes) {
        MemFree(node);
        return;
    }
    node->parent = array->spare;
    array->spare = node;
    array->spareCount++;
}

static BYTEARRAYLENGTH totalBytes(const Node* node)
{
    BYTEARRAYLENGTH sum = 0;
    for (uint32_t i = 0; i < node->count; i++)
        sum += node->isLeaf ? node->leaf.lengths[i] : node->inner.bytes[i];
    return sum;
}

static uint32_t totalPieces(const Node* node)
{
    if (node->isLeaf)
        return node->count;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < node->count; i++)
        sum += node->inner.pieces[i];
    return sum;
}

static uint32_t slotInParent(const Node* node)
{
    const Node* parent = node->parent;
    uint32_t slot = 0;
    while (parent->inner.children[slot] != node)
        slot++;
    return slot;
}

// Adds to the totals of every node above a changed one (negative changes wrap round, as they should).
static void addToTotals(Node* node, uint64_t bytes, uint32_t pieces)
{
    for (; node->parent != nullptr; node = node->parent) {
        const uint32_t slot = slotInParent(node);
        node->parent->inner.bytes[slot] += bytes;
        node->parent->inner.pieces[slot] += pieces;
    }
}

static Node* firstLeaf(const ByteArray* array)
{
    Node* node = array->root;
    while (!node->isLeaf)
        node = node->inner.children[0];
    return node;
}

static Node* lastLeaf(const ByteArray* array)
{
    Node* node = array->root;
    while (!node->isLeaf)
        node = node->inner.children[node->count - 1];
    return node;
}

static bool nextCursor(Cursor* cursor)
{
    if (cursor->slot + 1 < cursor->leaf->count) {
        cursor->slot++;
        return true;
    }
    if (cursor->leaf->leaf.next == nullptr)
        return false;
    *cursor = Cursor{cursor->leaf->leaf.next, 0};
    return true;
}

static bool previousCursor(Cursor* cursor)
{
    if (cursor->slot > 0) {
        cursor->slot--;
        return true;
    }
    if (cursor->leaf->leaf.previous == nullptr)
        return false;
    Node* previous = cursor->leaf->leaf.previous;
    *cursor = Cursor{previous, previous->count - 1};
    return true;
}

static BYTEARRAYLENGTH& lengthAt(const Cursor& at)
{
    return at.leaf->leaf.lengths[at.slot];
}

static uint64_t& storageOffsetAt(const Cursor& at)
{
    return at.leaf->leaf.storageOffsets[at.slot];
}

static ByteStorage* storageAt(const Cursor& at)
{
    return at.leaf->leaf.storages[at.slot];
}

// Gives a piece a new length, keeping the totals above it.
static void setLength(const Cursor& at, BYTEARRAYLENGTH length)
{
    const uint64_t change = length - lengthAt(at);
    lengthAt(at) = length;
    addToTotals(at.leaf, change, 0);
}

// Walks from the root down to a leaf, passing every child for which `past(bytes, pieces)` says that the
// wanted piece lies after it, given the totals before it and the child's own; adds up the bytes and pieces
// passed.
template <typename Past>
static Node* descend(const ByteArray* array, Past past, BYTEARRAYPOS* base, uint32_t* index)
{
    Node* node = array->root;
    while (!node->isLeaf) {
        uint32_t k = 0;
        while (k + 1 < node->count && past(*base, *index, node->inner.bytes[k], node->inner.pieces[k])) {
            *base += node->inner.bytes[k];
            *index += node->inner.pieces[k];
            k++;
        }
        node = node->inner.children[k];
    }
    return node;
}

// The piece holding a position below the length.
static Located locatePosition(const ByteArray* array, BYTEARRAYPOS position)
{
    BYTEARRAYPOS base = 0;
    uint32_t index = 0;
    Node* leaf = descend(
        array,
        [position](BYTEARRAYPOS before, uint32_t, BYTEARRAYLENGTH bytes, uint32_t) {
            return position - before >= bytes;
        },
        &base, &index);
    uint32_t slot = 0;
    while (slot + 1 < leaf->count && position - base >= leaf->leaf.lengths[slot]) {
        base += leaf->leaf.lengths[slot];
        slot++;
    }
    return Located{Cursor{leaf, slot}, base, index + slot};
}

// The piece at an index below the count.
static Located locateIndex(const ByteArray* array, uint32_t index)
{
    BYTEARRAYPOS base = 0;
    uint32_t skipped = 0;
    Node* leaf = descend(
        array,
        [index](BYTEARRAYPOS, uint32_t before, BYTEARRAYLENGTH, uint32_t pieces) {
            return index - before >= pieces;
        },
        &base, &skipped);
    const uint32_t slot = index - skipped;
    for (uint32_t i = 0; i < slot; i++)
        base += leaf->leaf.lengths[i];
    return Located{Cursor{leaf, slot}, base, index};
}

// Hangs `right` into the tree just after `left`, whose entry in its parent still counts the bytes and
// pieces that moved to `right`. A full parent is split first and a root that splits gets a new root above
// it. Uses spare nodes only; recurses at most once per level of the tree.
static void linkAfter(ByteArray* array, Node* left, Node* right, BYTEARRAYLENGTH bytes, uint32_t pieces)
{
    if (left->parent == nullptr) {
        Node* root = takeNode(array, false);
        root->count = 2;
        root->inner.children[0] = left;
        root->inner.children[1] = right;
        root->inner.bytes[0] = totalBytes(left);
        root->inner.pieces[0] = totalPieces(left);
        root->inner.bytes[1] = bytes;
        root->inner.pieces[1] = pieces;
        left->parent = right->parent = root;
        array->root = root;
        array->height++;
        return;
    }
    if (left->parent->count == kInnerSlots) {
        // Split before anything moves between entries, so that both halves' totals are right; `left`
        // and `right` then land side by side in one of them.
        Node* parent = left->parent;
        const uint32_t half = kInnerSlots / 2;
        Node* sibling = takeNode(array, false);
        sibling->count = kInnerSlots - half;
        memcpy(sibling->inner.children, parent->inner.children + half, sibling->count * sizeof(Node*));
        memcpy(sibling->inner.bytes, parent->inner.bytes + half, sibling->count * sizeof(BYTEARRAYLENGTH));
        memcpy(sibling->inner.pieces, parent->inner.pieces + half, sibling->count * sizeof(uint32_t));
        for (uint32_t i = 0; i < sibling->count; i++)
            sibling->inner.children[i]->parent = sibling;
        parent->count = half;
        linkAfter(array, parent, sibling, totalBytes(sibling), totalPieces(sibling));
    }
    Node* parent = left->parent;
    const uint32_t slot = slotInParent(left);
    parent->inner.bytes[slot] -= bytes;
    parent->inner.pieces[slot] -= pieces;
    const uint32_t move = parent->count - slot - 1;
    memmove(parent->inner.children + slot + 2, parent->inner.children + slot + 1, move * sizeof(Node*));
    memmove(parent->inner.bytes + slot + 2, parent->inner.bytes + slot + 1, move * sizeof(BYTEARRAYLENGTH));
    memmove(parent->inner.pieces + slot + 2, parent->inner.pieces + slot + 1, move * sizeof(uint32_t));
    parent->inner.children[slot + 1] = right;
    parent->inner.bytes[slot + 1] = bytes;
    parent->inner.pieces[slot + 1] = pieces;
    parent->count++;
    right->parent = parent;
}

// Inserts a piece at a slot of a leaf (up to its count) and takes a reference on its storage; returns
// where the piece went, since a full leaf is split first. Needs nodesPerInsert spare nodes.
static Cursor insertPiece(ByteArray* array, Cursor at, ByteStorage* storage, uint64_t storageOffset,
                          BYTEARRAYLENGTH length)
{
    Node* leaf = at.leaf;
    uint32_t slot = at.slot;
    if (leaf->count == kLeafSlots) {
        const uint32_t half = kLeafSlots / 2;
        Node* right = takeNode(array, true);
        right->count = kLeafSlots - half;
        memcpy(right->leaf.lengths, leaf->leaf.lengths + half, right->count * sizeof(BYTEARRAYLENGTH));
        memcpy(right->leaf.storageOffsets, leaf->leaf.storageOffsets + half, right->count * sizeof(uint64_t));
        memcpy(right->leaf.storages, leaf->leaf.storages + half, right->count * sizeof(ByteStorage*));
        leaf->count = half;
        right->leaf.next = leaf->leaf.next;
        if (right->leaf.next != nullptr)
            right->leaf.next->leaf.previous = right;
        leaf->leaf.next = right;
        right->leaf.previous = leaf;
        linkAfter(array, leaf, right, totalBytes(right), right->count);
        if (slot > half) {
            leaf = right;
            slot -= half;
        }
    }
    const uint32_t move = leaf->count - slot;
    memmove(leaf->leaf.lengths + slot + 1, leaf->leaf.lengths + slot, move * sizeof(BYTEARRAYLENGTH));
    memmove(leaf->leaf.storageOffsets + slot + 1, leaf->leaf.storageOffsets + slot, move * sizeof(uint64_t));
    memmove(leaf->leaf.storages + slot + 1, leaf->leaf.storages + slot, move * sizeof(ByteStorage*));
    leaf->leaf.lengths[slot] = length;
    leaf->leaf.storageOffsets[slot] = storageOffset;
    ByteStorageRetain(&leaf->leaf.storages[slot], storage);
    leaf->count++;
    addToTotals(leaf, length, 1);
    array->pieceCount++;
    return Cursor{leaf, slot};
}

// Takes a child out of an inner node; its totals must be 0 or have moved to a sibling already.
static void removeChild(Node* parent, uint32_t slot)
{
    const uint32_t move = parent->count - slot - 1;
    memmove(parent->inner.children + slot, parent->inner.children + slot + 1, move * sizeof(Node*));
    memmove(parent->inner.bytes + slot, parent->inner.bytes + slot + 1, move * sizeof(BYTEARRAYLENGTH));
    memmove(parent->inner.pieces + slot, parent->inner.pieces + slot + 1, move * sizeof(uint32_t));
    parent->count--;
}

// Moves everything of `from` to the end of `into`, its left neighbour under the same parent, and drops
// `from`. The parent's total stays; only its split between the two changes.
static void mergeNodes(ByteArray* array, Node* into, Node* from)
{
    Node* parent = into->parent;
    const uint32_t intoSlot = slotInParent(into);
    const uint32_t n = from->count;
    if (into->isLeaf) {
        memcpy(into->leaf.lengths + into->count, from->leaf.lengths, n * sizeof(BYTEARRAYLENGTH));
        memcpy(into->leaf.storageOffsets + into->count, from->leaf.storageOffsets, n * sizeof(uint64_t));
        memcpy(into->leaf.storages + into->count, from->leaf.storages, n * sizeof(ByteStorage*));
        into->leaf.next = from->leaf.next;
        if (from->leaf.next != nullptr)
            from->leaf.next->leaf.previous = into;
    } else {
        memcpy(into->inner.children + into->count, from->inner.children, n * sizeof(Node*));
        memcpy(into->inner.bytes + into->count, from->inner.bytes, n * sizeof(BYTEARRAYLENGTH));
        memcpy(into->inner.pieces + into->count, from->inner.pieces, n * sizeof(uint32_t));
        for (uint32_t i = 0; i < n; i++)
            from->inner.children[i]->parent = into;
    }
    into->count += n;
    parent->inner.bytes[intoSlot] += parent->inner.bytes[intoSlot + 1];
    parent->inner.pieces[intoSlot] += parent->inner.pieces[intoSlot + 1];
    removeChild(parent, intoSlot + 1);
    dropNode(array, from);
}

// After a node lost entries: drops it when empty, merges it with a neighbour when both fit in three
// quarters of a node, and goes up while parents lose children. Every node thus has a neighbour that,
// together with it, fills more than three quarters of a node, which bounds the memory per piece. A root
// left with one child gives way to it.
static void rebalanceAfterRemoval(ByteArray* array, Node* node)
{
    while (node->parent != nullptr) {
        Node* parent = node->parent;
        const uint32_t capacity = node->isLeaf ? kLeafSlots : kInnerSlots;
        if (node->count >= capacity / 4)
            return;
        const uint32_t slot = slotInParent(node);
        if (node->count == 0) {
            if (node->isLeaf) {
                if (node->leaf.previous != nullptr)
                    node->leaf.previous->leaf.next = node->leaf.next;
                if (node->leaf.next != nullptr)
                    node->leaf.next->leaf.previous = node->leaf.previous;
            }
            removeChild(parent, slot);
            dropNode(array, node);
        } else if (slot + 1 < parent->count &&
                   node->count + parent->inner.children[slot + 1]->count <= capacity * 3 / 4) {
            mergeNodes(array, node, parent->inner.children[slot + 1]);
        } else if (slot > 0 && parent->inner.children[slot - 1]->count + node->count <= capacity * 3 / 4) {
            mergeNodes(array, parent->inner.children[slot - 1], node);
        } else {
            return;
        }
        node = parent;
    }
    while (!array->root->isLeaf && array->root->count == 1) {
        Node* old = array->root;
        array->root = old->inner.children[0];
        array->root->parent = nullptr;
        array->height--;
        dropNode(array, old);
    }
}

// Takes a piece out of the tree; its storage reference becomes the caller's.
static ByteStorage* removePiece(ByteArray* array, const Cursor& at)
{
    Node* leaf = at.leaf;
    ByteStorage* storage = leaf->leaf.storages[at.slot];
    const BYTEARRAYLENGTH length = leaf->leaf.lengths[at.slot];
    const uint32_t move = leaf->count - at.slot - 1;
    memmove(leaf->leaf.lengths + at.slot, leaf->leaf.lengths + at.slot + 1, move * sizeof(BYTEARRAYLENGTH));
    memmove(leaf->leaf.storageOffsets + at.slot, leaf->leaf.storageOffsets + at.slot + 1,
            move * sizeof(uint64_t));
    memmove(leaf->leaf.storages + at.slot, leaf->leaf.storages + at.slot + 1, move * sizeof(ByteStorage*));
    leaf->count--;
    addToTotals(leaf, 0 - length, static_cast<uint32_t>(-1));
    array->pieceCount--;
    rebalanceAfterRemoval(array, leaf);
    return storage;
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

// Whether a storage range continues a piece's range.
static bool continues(const Cursor& piece, ByteStorage* storage, uint64_t storageOffset)
{
    return storageAt(piece) == storage && storageOffsetAt(piece) + lengthAt(piece) == storageOffset;
}

// Merges the piece ending at a position inside the array with the piece starting there when they are
// consecutive ranges of one storage.
static bool mergeAt(ByteArray* array, BYTEARRAYPOS position)
{
    if (position == 0 || position >= array->length)
        return false;
    const Located after = locatePosition(array, position);
    Cursor before = after.at;
    if (after.start != position || !previousCursor(&before) ||
        !continues(before, storageAt(after.at), storageOffsetAt(after.at)))
        return false;
    setLength(before, lengthAt(before) + lengthAt(after.at));
    releaseStorage(array, removePiece(array, after.at));
    array->changeCounter++;
    return true;
}

// Puts a storage range into the piece table at a position (at most the length), as a new piece or by
// growing the piece that ends there. Nothing changes when memory is short.
static RC insertPieces(ByteArray* array, BYTEARRAYPOS position, ByteStorage* storage, uint64_t storageOffset,
                       BYTEARRAYLENGTH length)
{
    if (length > UINT64_MAX - array->length)
        return RC_FAIL(RC_OUT_OF_RANGE);
    // Indexes are 32-bit and signed in the interface; an insert adds at most two pieces.
    if (array->pieceCount > static_cast<uint32_t>(INT32_MAX) - 2)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    RC_TRY(reserveNodes(array, 2 * nodesPerInsert(array)));

    if (position > 0 && position < array->length) {
        const Located at = locatePosition(array, position);
        if (at.start < position) {
            // Inside a piece: it keeps its head, the new piece follows, then a tail over the rest.
            const Cursor split = at.at;
            ByteStorage* splitStorage = storageAt(split);
            const BYTEARRAYLENGTH head = position - at.start;
            const uint64_t tailOffset = storageOffsetAt(split) + head;
            const BYTEARRAYLENGTH tailLength = lengthAt(split) - head;
            setLength(split, head);
            const Cursor created =
                insertPiece(array, Cursor{split.leaf, split.slot + 1}, storage, storageOffset, length);
            array->changeCounter += 3;
            if (splitStorage == storage && storageOffset + length == tailOffset) {
                // The tail continues the new piece: they are one piece at once.
                setLength(created, length + tailLength);
                array->changeCounter++;
            } else {
                insertPiece(array, Cursor{created.leaf, created.slot + 1}, splitStorage, tailOffset,
                            tailLength);
            }
            array->length += length;
            return RC_SUCCESS;
        }
    }

    // At a piece start or at the end: grow the piece that ends here when the range continues it, else put
    // a new piece after it; then merge with the piece that follows.
    Cursor before = {nullptr, 0};
    if (position == array->length && array->length > 0)
        before = Cursor{lastLeaf(array), lastLeaf(array)->count - 1};
    else if (position > 0) {
        before = locatePosition(array, position).at;
        previousCursor(&before);
    }
    if (before.leaf != nullptr && continues(before, storage, storageOffset)) {
        setLength(before, lengthAt(before) + length);
    } else {
        const Cursor at =
            before.leaf != nullptr ? Cursor{before.leaf, before.slot + 1} : Cursor{firstLeaf(array), 0};
        insertPiece(array, at, storage, storageOffset, length);
    }
    array->changeCounter++;
    array->length += length;
    mergeAt(array, position + length);
    return RC_SUCCESS;
}

// Takes a range inside the array (length above 0) out of the piece table.
static RC deletePieces(ByteArray* array, BYTEARRAYPOS offset, BYTEARRAYLENGTH length)
{
    RC_TRY(reserveNodes(array, nodesPerInsert(array)));
    const Located at = locatePosition(array, offset);
    uint64_t remaining = length;
    bool tailMade = false;
    if (at.start < offset) {
        // The piece holding the offset keeps its head; a range ending inside it leaves a tail.
        const Cursor cut = at.at;
        const BYTEARRAYLENGTH head = offset - at.start;
        const BYTEARRAYLENGTH rest = lengthAt(cut) - head;
        if (length < rest) {
            const uint64_t tailOffset = storageOffsetAt(cut) + head + length;
            setLength(cut, head);
            insertPiece(array, Cursor{cut.leaf, cut.slot + 1}, storageAt(cut), tailOffset, rest - length);
            remaining = 0;
            tailMade = true;
            array->changeCounter += 2;
        } else {
            remaining = length - rest;
            setLength(cut, head);
            array->changeCounter++;
        }
    }
    // Then the pieces now starting at the offset go, or lose their front.
    while (remaining > 0) {
        const Cursor next = locatePosition(array, offset).at;
        array->changeCounter++;
        if (remaining < lengthAt(next)) {
            storageOffsetAt(next) += remaining;
            setLength(next, lengthAt(next) - remaining);
            remaining = 0;
        } else {
            remaining -= lengthAt(next);
            releaseStorage(array, removePiece(array, next));
        }
    }
    array->length -= length;

    // The piece ending at the offset and the one now starting there may be one range again.
    const bool merged = mergeAt(array, offset);
    // Every piece after the range (not a tail cut here) moved down: the counter counts them.
    uint32_t moved = 0;
    if (offset < array->length) {
        const Located first = locatePosition(array, offset);
        moved = array->pieceCount - first.index - (first.start == offset ? 0 : 1);
        if (tailMade && !merged)
            moved--;
    }
    array->changeCounter += moved;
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

// The begin notification, the work and the end notification of one operation.
template <typename Work>
static RC notifiedWork(ByteArray* array, BYTEARRAY_OPERATION operation, BYTEARRAYRANGE range, Work work)
{
    RC_TRY(notify(array, true, array->currentChange, operation, &range));
    RC_TRY(work());
    RC_TRY(notify(array, false, array->currentChange, operation, &range));
    return RC_SUCCESS;
}

// Runs one insert or delete between its begin and end notifications.
template <typename Work>
static RC runOperation(ByteArray* array, BYTEARRAY_OPERATION operation, BYTEARRAYRANGE range, Work work)
{
    array->currentOperation = operation;
    array->currentOperationRange = range;
    const RC rc = notifiedWork(array, operation, range, work);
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
    created->root = allocateNode();
    if (created->root == nullptr) {
        RecordFree(created);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    created->root->isLeaf = true;
    created->height = 1;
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
    while (array->pieceCount > 0) {
        Node* leaf = lastLeaf(array);
        const Cursor last = {leaf, leaf->count - 1};
        // A storage that fails its last release keeps the piece's reference: the piece stays.
        RC_TRY(ByteStorageDestroy(storageAt(last)));
        array->length -= lengthAt(last);
        array->changeCounter++;
        removePiece(array, last);
    }
    RC_TRY_RELEASE(ByteStorageDestroy, array->appendStorage);
    RC_TRY_RELEASE(LogDestroy, array->log);
    while (array->spare != nullptr) {
        Node* node = array->spare;
        array->spare = node->parent;
        MemFree(node);
    }
    MemFree(array->root);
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
    ScopedRef<ByteStorage, ByteStorageDestroy> freshHolder;
    if (target == nullptr || ByteStorageQueryRoom(target) < length) {
        // A full block is left to the pieces over it. A long insert gets a block of its own and the
        // current block keeps its room for the short ones.
        RC_TRY(ByteStorageCreateAppendable(&fresh, std::max(kAppendBlock, length)));
        freshHolder.reset(fresh);
        target = fresh;
    }
    RC_TRY(ByteStorageAppendPattern(target, pattern, patternLength, length, storageOffset));
    if (fresh != nullptr && length < kAppendBlock) {
        if (array->appendStorage != nullptr)
            releaseStorage(array, array->appendStorage);
        ByteStorageRetain(&array->appendStorage, fresh);
    }
    if (fresh != nullptr)
        *storage = freshHolder.release(); // the creator's reference becomes the caller's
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
    // The pieces under the range are kept so that a fill that cannot finish puts them back; a fill at the
    // end replaces nothing. They are let go after the new storage.
    ByteArraySavedRange saved;
    ByteStorage* storage = nullptr;
    uint64_t storageOffset = 0;
    RC_TRY(ByteArrayStoreBytes(array, pattern, patternLength, wanted.length, &storage, &storageOffset));
    ScopedRef<ByteStorage, ByteStorageDestroy> held(storage);
    const BYTEARRAYRANGE replaced = {wanted.offset, wanted.offset < array->length ? wanted.length : 0};
    RC_TRY(ByteArraySaveRange(array, &replaced, &saved));
    RC_TRY(ByteArrayReplaceWithStorage(array, &replaced, storage, storageOffset, wanted.length, &saved));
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
    Located at = locatePosition(array, range->offset);
    BYTEARRAYPOS start = at.start;
    const BYTEARRAYPOS end = range->offset + range->length;
    for (bool more = true; start < end; more = nextCursor(&at.at)) {
        if (!more)
            return RC_FAIL(RC_INCONSISTENT_STATE);
        const BYTEARRAYPOS from = std::max(start, range->offset);
        const uint64_t skip = from - start;
        const uint64_t take = std::min<uint64_t>(lengthAt(at.at) - skip, end - from);
        ByteArrayPiece part = {from, storageOffsetAt(at.at) + skip, take, nullptr, BYTE_STORAGE_TYPE_MEMORY};
        ByteStorageQueryType(storageAt(at.at), &part.storageType);
        RC_TRY(ByteStorageRetain(&part.storage, storageAt(at.at)));
        const RC appended = saved->pieces.append(part);
        if (appended != RC_SUCCESS) {
            RC_RELEASE(ByteStorageDestroy, part.storage);
            return RC_FAIL(appended);
        }
        start += lengthAt(at.at);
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

namespace {
// Writing out gathers short pieces into one buffer, and reads a stream storage a window at a time, so that
// an array of many short pieces over a file costs a few large reads and writes instead of a seek, a read and
// a write per piece. Pieces too long for the window are copied by the storage itself.
class WriteOut {
public:
    static constexpr uint64_t kChunk = 1 << 20;

    explicit WriteOut(GioStream* stream) : stream_(stream) {}

    RC piece(ByteStorage* storage, uint64_t offset, BYTEARRAYLENGTH length)
    {
        const BYTEARRAYRANGE range = {offset, length};
        if (ByteStorageOffersPointer(storage)) {
            if (length >= kChunk) {
                RC_TRY(flush());
                RC_TRY(ByteStorageWriteRange(storage, &range, stream_));
                return RC_SUCCESS;
            }
            const uint8_t* bytes = nullptr;
            RC_TRY(ByteStorageQueryPointer(storage, &range, &bytes));
            RC_TRY(append(bytes, length));
            return RC_SUCCESS;
        }
        if (!inWindow(storage, range) && length < kChunk)
            RC_TRY(fillWindow(storage, offset));
        if (!inWindow(storage, range)) {
            // Too long for a window, or beyond what the storage holds: the storage copies it, or fails.
            RC_TRY(flush());
            RC_TRY(ByteStorageWriteRange(storage, &range, stream_));
            return RC_SUCCESS;
        }
        RC_TRY(append(window_.data + (offset - windowOffset_), length));
        return RC_SUCCESS;
    }

    RC flush()
    {
        if (buffer_.count > 0)
            RC_TRY(GioWrite(stream_, buffer_.data, buffer_.count));
        buffer_.clear();
        return RC_SUCCESS;
    }

private:
    bool inWindow(ByteStorage* storage, const BYTEARRAYRANGE& range) const
    {
        return storage == windowStorage_ && range.offset >= windowOffset_ &&
               range.offset - windowOffset_ <= window_.count &&
               range.length <= window_.count - (range.offset - windowOffset_);
    }

    RC fillWindow(ByteStorage* storage, uint64_t offset)
    {
        windowStorage_ = nullptr;
        window_.clear();
        uint64_t storageLength = 0;
        RC_TRY(ByteStorageQueryLength(storage, &storageLength));
        if (offset >= storageLength)
            return RC_SUCCESS;
        const BYTEARRAYRANGE range = {offset, std::min(kChunk, storageLength - offset)};
        RC_TRY(ByteStorageAppendRange(storage, &range, &window_));
        windowStorage_ = storage;
        windowOffset_ = offset;
        return RC_SUCCESS;
    }

    RC append(const uint8_t* bytes, BYTEARRAYLENGTH length)
    {
        // Room for a whole chunk at once: growing by small steps would copy the buffer again and again.
        if (buffer_.capacity < kChunk && buffer_.reserve(kChunk) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        if (buffer_.count + length > kChunk)
            RC_TRY(flush());
        RC_TRY(buffer_.insertAt(buffer_.count, bytes, static_cast<uint32_t>(length)));
        return RC_SUCCESS;
    }

    GioStream* stream_;
    GrowArray<uint8_t> buffer_;
    GrowArray<uint8_t> window_;
    ByteStorage* windowStorage_ = nullptr;
    uint64_t windowOffset_ = 0;
};
} // namespace

// Every piece in order, then what is left in the window.
static RC writePieces(ByteArray* array, WriteOut* out)
{
    for (Node* leaf = firstLeaf(array); leaf != nullptr; leaf = leaf->leaf.next) {
        for (uint32_t slot = 0; slot < leaf->count; slot++)
            RC_TRY(out->piece(leaf->leaf.storages[slot], leaf->leaf.storageOffsets[slot],
                              leaf->leaf.lengths[slot]));
    }
    RC_TRY(out->flush());
    return RC_SUCCESS;
}

RC ByteArrayWriteToStream(ByteArray* array, GioStream* stream)
{
    RC_REQUIRE(array != nullptr && stream != nullptr);
    WriteOut out(stream);
    const RC rc = writePieces(array, &out);
    if (rc != RC_SUCCESS) {
        // Half an array must not replace a whole file when the stream closes.
        GioDiscard(stream);
        return RC_FAIL(rc);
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
    *count = static_cast<int32_t>(array->pieceCount);
    return RC_SUCCESS;
}

static void copyPiece(const Located& at, ByteArrayPiece* piece)
{
    piece->start = at.start;
    piece->storageOffset = storageOffsetAt(at.at);
    piece->length = lengthAt(at.at);
    piece->storage = storageAt(at.at);
    ByteStorageQueryType(piece->storage, &piece->storageType);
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
    *index = static_cast<int32_t>(at.index);
    copyPiece(at, piece);
    return RC_SUCCESS;
}

RC ByteArrayQueryPiece(ByteArray* array, int32_t index, ByteArrayPiece* piece)
{
    RC_REQUIRE(array != nullptr && piece != nullptr);
    if (index < 0 || static_cast<uint32_t>(index) >= array->pieceCount)
        return RC_FAIL(RC_OUT_OF_RANGE);
    const Located at = locateIndex(array, static_cast<uint32_t>(index));
    copyPiece(at, piece);
    return RC_SUCCESS;
}
