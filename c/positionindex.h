// Public header, installed for host programs (include/plenwood/c).
// An ordered index of distinct 64-bit keys, each with a pointer, answering by key and by rank: insert,
// remove and rank access take logarithmic time, an append above the last key a constant one. Entries live in
// leaves of up to 63; appends in rising order fill them completely.
//
// Threads: none; the owner serialises every call.
#ifndef PLENWOOD_POSITIONINDEX_H
#define PLENWOOD_POSITIONINDEX_H

#include "c/rc.h"

#include <stddef.h>
#include <stdint.h>

struct PositionIndexNode;
class SlabAllocator;

class PositionIndex {
public:
    PositionIndex();
    ~PositionIndex(); // frees the index's own memory; the values are the owner's
    PositionIndex(const PositionIndex&) = delete;
    PositionIndex& operator=(const PositionIndex&) = delete;

    uint32_t count() const;
    // The rank of the key when found (and its value), else the rank it would be inserted at.
    uint32_t find(uint64_t key, bool* found, void** value) const;
    // Inserts a key not in the index; RC_OUT_OF_MEMORY leaves the index as it was.
    RC insert(uint64_t key, void* value);
    // The entry at a rank below count().
    void* valueAt(uint32_t rank, uint64_t* key = nullptr) const;
    // The entry with the largest key, NULL when the index is empty: down the right edge, without a search.
    void* last(uint64_t* key) const;
    void replaceAt(uint32_t rank, void* value);
    // Replaces the value of the entry with the largest key, in an index that is not empty.
    void replaceLast(void* value);
    // Removes the entry at a rank below count(); never allocates.
    void removeAt(uint32_t rank);
    // Empties the index.
    void clear();
    // Bytes of the index's own nodes.
    size_t memoryBytes() const { return bytes_; }
    // About the bytes an index of `count` keys inserted in rising order takes.
    static size_t appendedBytes(uint32_t count);

private:
    PositionIndexNode* root_ = nullptr;
    mutable PositionIndexNode* tail_ = nullptr; // the rightmost leaf, NULL until looked for again
    PositionIndexNode* rightLeaf() const;
    uint32_t count_ = 0;
    uint32_t depth_ = 0; // levels of inner nodes above the leaves
    size_t bytes_ = 0;
    SlabAllocator* leaves_ = nullptr; // where leaves come from, made with the first
};

#endif
