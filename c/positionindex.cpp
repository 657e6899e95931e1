#include "c/positionindex.h"

#include "c/error.h"
#include "c/mem.h"
#include "c/slab.h"

#include <string.h>

#include <algorithm>
#include <new>

ENGINE_SOURCE("c/positionindex");

// A B+tree that counts: inner nodes keep, beside each child, the smallest key under it (to find keys) and
// the number of entries under it (to find ranks).
// 63 rather than 64: a leaf is then 1,016 bytes and 32 of them fill a slab chunk with little left over.
static const uint32_t kFan = 63;
// Below this a node takes from or merges with a sibling. Only nodes on the two outer edges of the tree, made
// small by appends and prepends, may stay below it, so the tree keeps to about log16 of its entries.
static const uint32_t kMinFill = kFan / 4;
// Far above the depth of 2^32 entries; a split that would go deeper fails instead.
static const uint32_t kMaxDepth = 24;

struct PositionIndexNode {
    uint32_t count;
    bool leaf;
    uint64_t keys[kFan]; // leaf: the keys; inner: the smallest key under each child
    void* slots[kFan];   // leaf: the values; inner: the children
};

struct PositionIndexInner : PositionIndexNode {
    uint32_t sizes[kFan]; // the entries under each child
};

typedef PositionIndexNode Node;
typedef PositionIndexInner Inner;

namespace {
struct Step {
    Node* node;
    uint32_t index; // of the child taken
};
} // namespace

static Inner* asInner(Node* node)
{
    return static_cast<Inner*>(node);
}

static const Inner* asInner(const Node* node)
{
    return static_cast<const Inner*>(node);
}

static Node* childAt(const Node* node, uint32_t index)
{
    return static_cast<Node*>(node->slots[index]);
}

static size_t nodeBytes(bool leaf)
{
    return leaf ? sizeof(Node) : sizeof(Inner);
}

// A node with no slot, counted in *bytes. Leaves, all but about one in 63 of the nodes, come from a slab of the
// index's own: no allocator header, and a large index fills regions of large pages rather than faulting a
// small page at a time.
static Node* newNode(bool leaf, size_t* bytes, SlabAllocator** leaves)
{
    if (leaf && *leaves == nullptr)
        *leaves = new (std::nothrow) SlabAllocator(sizeof(Node));
    if (leaf && *leaves == nullptr)
        return nullptr;
    void* memory = leaf ? (*leaves)->allocate() : MemAlloc(nodeBytes(leaf));
    if (memory == nullptr)
        return nullptr;
    Node* node = leaf ? new (memory) Node : new (memory) Inner;
    node->count = 0;
    node->leaf = leaf;
    *bytes += nodeBytes(leaf);
    return node;
}

static void freeNode(Node* node, size_t* bytes, SlabAllocator* leaves)
{
    *bytes -= nodeBytes(node->leaf);
    if (node->leaf)
        leaves->release(node);
    else
        MemFree(node);
}

// Entries under a node.
static uint32_t entriesUnder(const Node* node)
{
    if (node->leaf)
        return node->count;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < node->count; i++)
        sum += asInner(node)->sizes[i];
    return sum;
}

static uint32_t weightOf(const Node* node, uint32_t index)
{
    return node->leaf ? 1 : asInner(node)->sizes[index];
}

// Copies n slots (key, value or child, size) between two nodes of one kind, or within one node.
static void moveSlots(Node* to, uint32_t toAt, const Node* from, uint32_t fromAt, uint32_t n)
{
    memmove(to->keys + toAt, from->keys + fromAt, n * sizeof to->keys[0]);
    memmove(to->slots + toAt, from->slots + fromAt, n * sizeof to->slots[0]);
    if (!to->leaf)
        memmove(asInner(to)->sizes + toAt, asInner(from)->sizes + fromAt, n * sizeof(uint32_t));
}

static void setSlot(Node* node, uint32_t index, uint64_t key, void* slot, uint32_t size)
{
    node->keys[index] = key;
    node->slots[index] = slot;
    if (!node->leaf)
        asInner(node)->sizes[index] = size;
}

static void insertSlot(Node* node, uint32_t index, uint64_t key, void* slot, uint32_t size)
{
    moveSlots(node, index + 1, node, index, node->count - index);
    setSlot(node, index, key, slot, size);
    node->count++;
}

static void removeSlot(Node* node, uint32_t index)
{
    moveSlots(node, index, node, index + 1, node->count - index - 1);
    node->count--;
}

// Puts a slot at an index of the node. A full node is split first: of the kFan + 1 slots, `keep` stay in
// it and the rest go to `spare`, which is returned as its new right sibling (NULL when nothing split).
static Node* placeSlot(Node* node, uint32_t index, uint64_t key, void* slot, uint32_t size, uint32_t keep,
                       Node* spare)
{
    if (node->count < kFan) {
        insertSlot(node, index, key, slot, size);
        return nullptr;
    }
    Node* right = spare;
    if (index < keep) {
        moveSlots(right, 0, node, keep - 1, kFan - keep + 1);
        right->count = kFan - keep + 1;
        node->count = keep - 1;
        insertSlot(node, index, key, slot, size);
    } else {
        moveSlots(right, 0, node, keep, index - keep);
        setSlot(right, index - keep, key, slot, size);
        moveSlots(right, index - keep + 1, node, index, kFan - index);
        right->count = kFan + 1 - keep;
        node->count = keep;
    }
    return right;
}

// The child of an inner node whose keys may hold the key: the last one starting at or below it.
static uint32_t childFor(const Node* node, uint64_t key)
{
    const uint64_t* above = std::upper_bound(node->keys, node->keys + node->count, key);
    return above == node->keys ? 0 : static_cast<uint32_t>(above - node->keys) - 1;
}

// Walks down to the leaf holding a rank; `rank` becomes the index in it.
static Node* leafAt(Node* node, uint32_t* rank)
{
    while (!node->leaf) {
        const Inner* inner = asInner(node);
        uint32_t i = 0;
        while (*rank >= inner->sizes[i])
            *rank -= inner->sizes[i++];
        node = childAt(node, i);
    }
    return node;
}

PositionIndex::PositionIndex() = default;

PositionIndex::~PositionIndex()
{
    clear();
    delete leaves_;
}

uint32_t PositionIndex::count() const
{
    return count_;
}

uint32_t PositionIndex::find(uint64_t key, bool* found, void** value) const
{
    if (found != nullptr)
        *found = false;
    if (root_ == nullptr)
        return 0;
    uint32_t rank = 0;
    const Node* node = root_;
    while (!node->leaf) {
        const uint32_t i = childFor(node, key);
        for (uint32_t j = 0; j < i; j++)
            rank += asInner(node)->sizes[j];
        node = childAt(node, i);
    }
    const uint32_t index =
        static_cast<uint32_t>(std::lower_bound(node->keys, node->keys + node->count, key) - node->keys);
    if (index < node->count && node->keys[index] == key) {
        if (found != nullptr)
            *found = true;
        if (value != nullptr)
            *value = node->slots[index];
    }
    return rank + index;
}

RC PositionIndex::insert(uint64_t key, void* value)
{
    if (count_ == UINT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    // An append to a rightmost leaf with room: no path to keep, nothing to allocate, only the counts of the
    // right edge above it to raise.
    Node* tail = rightLeaf();
    if (tail != nullptr && tail->count > 0 && tail->count < kFan && key > tail->keys[tail->count - 1]) {
        tail->keys[tail->count] = key;
        tail->slots[tail->count] = value;
        tail->count++;
        for (Node* node = root_; !node->leaf; node = childAt(node, node->count - 1))
            asInner(node)->sizes[node->count - 1]++;
        count_++;
        return RC_SUCCESS;
    }
    tail_ = nullptr; // whatever follows may split it
    if (root_ == nullptr) {
        Node* leaf = newNode(true, &bytes_, &leaves_);
        if (leaf == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        insertSlot(leaf, 0, key, value, 1);
        root_ = leaf;
        depth_ = 0;
        count_ = 1;
        return RC_SUCCESS;
    }

    // Appends first: down the right edge without a search.
    Step path[kMaxDepth];
    Node* leaf = root_;
    for (uint32_t level = 0; level < depth_; level++) {
        path[level] = {leaf, leaf->count - 1};
        leaf = childAt(leaf, leaf->count - 1);
    }
    uint32_t index = leaf->count;
    // Of the kFan + 1 slots of a split, those that stay left. Appends keep the full node full and start the
    // next with the new entry alone, and prepends the reverse, so that rising or falling keys fill nodes.
    uint32_t keep = (kFan + 1) / 2;
    if (key > leaf->keys[leaf->count - 1]) {
        keep = kFan;
    } else {
        if (key < root_->keys[0])
            keep = 1;
        leaf = root_;
        for (uint32_t level = 0; level < depth_; level++) {
            const uint32_t i = childFor(leaf, key);
            path[level] = {leaf, i};
            leaf = childAt(leaf, i);
        }
        index =
            static_cast<uint32_t>(std::lower_bound(leaf->keys, leaf->keys + leaf->count, key) - leaf->keys);
        if (index < leaf->count && leaf->keys[index] == key)
            return RC_FAIL(RC_INVALID_PARAMETER);
    }

    // Every node the splits need is allocated before anything changes.
    Node* fresh[kMaxDepth + 2];
    uint32_t needed = 0;
    if (leaf->count == kFan) {
        needed = 1;
        uint32_t level = depth_;
        while (level > 0 && path[level - 1].node->count == kFan) {
            needed++;
            level--;
        }
        if (level == 0) {
            if (depth_ + 1 >= kMaxDepth)
                return RC_FAIL(RC_OUT_OF_RANGE);
            needed++; // a new root above the old one
        }
    }
    for (uint32_t k = 0; k < needed; k++) {
        fresh[k] = newNode(k == 0, &bytes_, &leaves_);
        if (fresh[k] == nullptr) {
            for (uint32_t j = 0; j < k; j++)
                freeNode(fresh[j], &bytes_, leaves_);
            return RC_FAIL(RC_OUT_OF_MEMORY);
        }
    }

    uint32_t used = 0;
    Node* below = leaf;
    Node* right = placeSlot(leaf, index, key, value, 1, keep, needed > 0 ? fresh[used++] : nullptr);
    for (uint32_t level = depth_; level-- > 0;) {
        Inner* node = asInner(path[level].node);
        const uint32_t i = path[level].index;
        node->keys[i] = below->keys[0];
        if (right == nullptr) {
            node->sizes[i]++;
        } else {
            const uint32_t rightSize = entriesUnder(right);
            node->sizes[i] = node->sizes[i] + 1 - rightSize;
            Node* spare = node->count == kFan ? fresh[used++] : nullptr;
            right = placeSlot(node, i + 1, right->keys[0], right, rightSize, keep, spare);
        }
        below = node;
    }
    if (right != nullptr) {
        Node* root = fresh[used++];
        const uint32_t rightSize = entriesUnder(right);
        setSlot(root, 0, below->keys[0], below, count_ + 1 - rightSize);
        setSlot(root, 1, right->keys[0], right, rightSize);
        root->count = 2;
        root_ = root;
        depth_++;
    }
    count_++;
    return RC_SUCCESS;
}

void* PositionIndex::valueAt(uint32_t rank, uint64_t* key) const
{
    if (rank >= count_)
        return nullptr;
    const Node* leaf = leafAt(root_, &rank);
    if (key != nullptr)
        *key = leaf->keys[rank];
    return leaf->slots[rank];
}

PositionIndexNode* PositionIndex::rightLeaf() const
{
    if (tail_ == nullptr && root_ != nullptr) {
        Node* node = root_;
        while (!node->leaf)
            node = childAt(node, node->count - 1);
        tail_ = node;
    }
    return tail_;
}

void* PositionIndex::last(uint64_t* key) const
{
    const Node* node = rightLeaf();
    if (node == nullptr)
        return nullptr;
    *key = node->keys[node->count - 1];
    return node->slots[node->count - 1];
}

void PositionIndex::replaceLast(void* value)
{
    Node* node = rightLeaf();
    if (node == nullptr)
        return;
    node->slots[node->count - 1] = value;
}

void PositionIndex::replaceAt(uint32_t rank, void* value)
{
    if (rank >= count_)
        return;
    leafAt(root_, &rank)->slots[rank] = value;
}

void PositionIndex::removeAt(uint32_t rank)
{
    tail_ = nullptr;
    if (rank >= count_)
        return;
    Step path[kMaxDepth + 1]; // the leaf last
    Node* node = root_;
    for (uint32_t level = 0; level < depth_; level++) {
        Inner* inner = asInner(node);
        uint32_t i = 0;
        while (rank >= inner->sizes[i])
            rank -= inner->sizes[i++];
        inner->sizes[i]--;
        path[level] = {node, i};
        node = childAt(node, i);
    }
    path[depth_] = {node, rank};
    removeSlot(node, rank);
    count_--;

    // An empty node goes at once, whatever its siblings hold.
    uint32_t level = depth_;
    while (path[level].node->count == 0) {
        freeNode(path[level].node, &bytes_, leaves_);
        if (level == 0) {
            root_ = nullptr;
            depth_ = 0;
            return;
        }
        level--;
        removeSlot(path[level].node, path[level].index);
    }
    // The smallest keys above the lowest node left may have changed.
    for (uint32_t l = level; l > 0; l--)
        path[l - 1].node->keys[path[l - 1].index] = path[l].node->keys[0];

    // A node too small takes one slot from a sibling, or merges with it and leaves its parent a child short.
    for (uint32_t l = level; l > 0 && path[l].node->count < kMinFill; l--) {
        Inner* parent = asInner(path[l - 1].node);
        if (parent->count < 2)
            continue; // no sibling: the parent is small too, and its turn comes next
        const uint32_t leftIndex = path[l - 1].index > 0 ? path[l - 1].index - 1 : 0;
        Node* left = childAt(parent, leftIndex);
        Node* right = childAt(parent, leftIndex + 1);
        if (left->count + right->count <= kFan) {
            moveSlots(left, left->count, right, 0, right->count);
            left->count += right->count;
            parent->sizes[leftIndex] += parent->sizes[leftIndex + 1];
            removeSlot(parent, leftIndex + 1);
            freeNode(right, &bytes_, leaves_);
            continue;
        }
        uint32_t moved;
        if (path[l].node == right) {
            const uint32_t last = left->count - 1;
            moved = weightOf(left, last);
            insertSlot(right, 0, left->keys[last], left->slots[last], moved);
            left->count--;
            parent->sizes[leftIndex] -= moved;
            parent->sizes[leftIndex + 1] += moved;
        } else {
            moved = weightOf(right, 0);
            insertSlot(left, left->count, right->keys[0], right->slots[0], moved);
            removeSlot(right, 0);
            parent->sizes[leftIndex] += moved;
            parent->sizes[leftIndex + 1] -= moved;
        }
        parent->keys[leftIndex + 1] = right->keys[0];
        break;
    }

    while (!root_->leaf && root_->count == 1) {
        Node* old = root_;
        root_ = childAt(old, 0);
        freeNode(old, &bytes_, leaves_);
        depth_--;
    }
}

size_t PositionIndex::appendedBytes(uint32_t count)
{
    // Appends fill every node but the rightmost of each level.
    uint64_t nodes = (uint64_t{count} + kFan - 1) / kFan;
    uint64_t bytes = nodes * nodeBytes(true);
    while (nodes > 1) {
        nodes = (nodes + kFan - 1) / kFan;
        bytes += nodes * nodeBytes(false);
    }
    return static_cast<size_t>(bytes);
}

void PositionIndex::clear()
{
    tail_ = nullptr;
    if (root_ == nullptr)
        return;
    Step stack[kMaxDepth + 1];
    uint32_t top = 0;
    stack[0] = {root_, 0};
    for (;;) {
        Step& step = stack[top];
        if (!step.node->leaf && step.index < step.node->count) {
            Node* next = childAt(step.node, step.index++);
            stack[++top] = {next, 0};
            continue;
        }
        freeNode(step.node, &bytes_, leaves_);
        if (top == 0)
            break;
        top--;
    }
    root_ = nullptr;
    count_ = 0;
    depth_ = 0;
}
