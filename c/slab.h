// Private to the engine: not installed, not for host programs.
// Slabs: fixed-size blocks carved from 32 KiB chunks, for records made by the million. A block costs its
// size and nothing more (no allocator header); a chunk whose blocks are all free goes back to its region.
// Chunks are carved from 2 MiB regions taken straight from the system (c/pages.h), each given back whole
// once none of its chunks is in use; an allocator's regions after its first ask for large pages.
#ifndef PLENWOOD_SLAB_H
#define PLENWOOD_SLAB_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

struct SlabChunk;
struct SlabRegion;

// For one thread at a time: the owner serialises every call.
// Bytes of a chunk, also its alignment; bytes of a region, also its alignment.
enum { SLAB_CHUNK_SIZE = 32 * 1024, SLAB_REGION_SIZE = 2 * 1024 * 1024 };

class SlabAllocator {
public:
    // Blocks answer `owner` through ownerOf, so that records need not point to what made them.
    // Blocks are aligned for any record of pointers and 64-bit numbers, or with `alignment` 4 only to 4, for
    // records packed that far (results): they then take no padding to a multiple of 8.
    explicit SlabAllocator(size_t blockSize, void* owner = nullptr, size_t alignment = 8);
    ~SlabAllocator(); // frees every chunk; blocks still handed out die with them
    SlabAllocator(const SlabAllocator&) = delete;
    SlabAllocator& operator=(const SlabAllocator&) = delete;

    // An uninitialised block, or NULL when memory is short.
    void* allocate();
    // Returns a block made by this allocator.
    void release(void* block);
    // The owner given to the allocator that made a block still handed out.
    static void* ownerOf(const void* block);
    // Blocks handed out and not released.
    size_t liveBlocks() const;
    // Bytes of the chunks held.
    size_t reservedBytes() const;
    // Bytes of the regions mapped (their untouched pages included).
    size_t mappedBytes() const;

    // The size blocks are rounded up to (a multiple of the alignment, at least a pointer).
    size_t blockSize() const { return blockSize_; }
    // Takes a block back without telling the free hook (for SharedSlab, which told it already).
    void releaseQuietly(void* block);

private:
    size_t blockSize_;
    uint32_t blocksPerChunk_;
    void* owner_;
    SlabChunk* partial_ = nullptr;  // chunks with free and used blocks, the one used last first
    SlabChunk* full_ = nullptr;     // chunks without a free block
    SlabChunk* spare_ = nullptr;    // one chunk without a used block, kept against thrash
    SlabRegion* regions_ = nullptr; // every region mapped
    SlabRegion* current_ = nullptr; // the region chunks were taken from last
    size_t live_ = 0;
    size_t chunks_ = 0;
    size_t regionCount_ = 0;
    size_t regionsMapped_ = 0; // ever: the first region keeps small pages

    SlabChunk* takeChunk();
    void giveChunk(SlabChunk* chunk);
};

// Regions emptied by allocators and kept for the next ones, in the whole process, and whether regions are
// kept at all (not under the address sanitizer, which checks each region's memory as it goes).
size_t SlabKeptRegions();
bool SlabKeepsRegions();

// For blocks made and released on any thread: each thread keeps a short cache of free blocks, refilled from
// and returned to shared chunks in batches under a mutex; a thread's cache goes back when the thread ends.
class SharedSlab {
public:
    explicit SharedSlab(size_t blockSize);
    ~SharedSlab(); // frees every chunk: no thread may use the slab any more, blocks still out die with it
    SharedSlab(const SharedSlab&) = delete;
    SharedSlab& operator=(const SharedSlab&) = delete;

    void* allocate();
    void release(void* block);
    // Bytes of the chunks held; blocks in the threads' caches keep theirs.
    size_t reservedBytes() const;

private:
    friend struct SlabThreadCaches;

    // Up to `count` blocks in a list linked through their first word, and how many (0: memory is short).
    uint32_t takeBatch(void** list, uint32_t count);
    // Takes back a list of blocks linked through their first word.
    void giveBatch(void* list);

    uint64_t id_;          // never reused, so a thread's cache of a slab that is gone matches no later one
    SharedSlab* nextLive_; // the list of slabs alive, for threads that end
    mutable std::mutex mutex_; // guards core_
    SlabAllocator core_;
};

#endif
