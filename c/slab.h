// Slabs: fixed-size blocks carved from 64 KiB chunks, for records made by the million. A block costs its
// size and nothing more (no allocator header); a chunk whose blocks are all free goes back to memory.
#ifndef PLENWOOD_SLAB_H
#define PLENWOOD_SLAB_H

#include <stddef.h>
#include <stdint.h>

// For one thread at a time: the owner serialises every call.
class SlabAllocator {
public:
    explicit SlabAllocator(size_t blockSize);
    ~SlabAllocator(); // frees every chunk; blocks still handed out die with them
    SlabAllocator(const SlabAllocator&) = delete;
    SlabAllocator& operator=(const SlabAllocator&) = delete;

    // An uninitialised block, or NULL when memory is short.
    void* allocate();
    // Returns a block made by this allocator.
    void release(void* block);
    // Blocks handed out and not released.
    size_t liveBlocks() const;
    // Bytes of the chunks held.
    size_t reservedBytes() const;
};

// For blocks made and released on any thread: each thread keeps a short cache of free blocks, refilled from
// and returned to shared chunks in batches under a mutex; a thread's cache goes back when the thread ends.
class SharedSlab {
public:
    explicit SharedSlab(size_t blockSize);
    ~SharedSlab();
    SharedSlab(const SharedSlab&) = delete;
    SharedSlab& operator=(const SharedSlab&) = delete;

    void* allocate();
    void release(void* block);
};

#endif
