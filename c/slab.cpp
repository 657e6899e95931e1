#include "c/slab.h"

#include "c/env.h"
#include "c/mem.h"
#include "c/pages.h"

#include <string.h>

#include <algorithm>
#include <atomic>

// Under the address sanitizer free blocks are poisoned, so that a record used after its release is reported
// as it would be with one allocation each. The link word of a free block is opened only to be read or
// written.
#if PLENWOOD_ADDRESS_SANITIZED
#include <sanitizer/asan_interface.h>
#define SLAB_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define SLAB_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define SLAB_POISON(block, size) ((void)(block), (void)(size))
#define SLAB_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

static const size_t kChunkSize = SLAB_CHUNK_SIZE; // also the alignment: a block finds its chunk by masking
static const size_t kRegionSize = SLAB_REGION_SIZE;
static const uint32_t kChunksPerRegion = static_cast<uint32_t>(kRegionSize / kChunkSize);
static_assert(kChunksPerRegion <= 64, "a region's free chunks are bits of one word");

// A region's bookkeeping, kept apart from its pages so that every chunk of it holds blocks.
struct SlabRegion {
    SlabRegion* prev;
    SlabRegion* next;
    char* base;
    uint64_t given;  // chunks given back and ready again, one bit each
    uint32_t carved; // chunks ever taken; those above are untouched
    uint32_t used;   // chunks taken and not given back
};

// The head of each chunk; its blocks follow.
struct SlabChunk {
    SlabRegion* region;
    void* owner;    // the allocator's
    void* freeList; // released blocks, linked through their first word
    SlabChunk* prev;
    SlabChunk* next;
    uint32_t live;   // blocks handed out
    uint32_t carved; // blocks ever handed out since the chunk was (re)started; those above are untouched
};

static const size_t kFirstBlock = (sizeof(SlabChunk) + 7) & ~static_cast<size_t>(7);

// Regions emptied by any allocator, kept for the next one that needs a region: a second mapping in the
// process then writes to pages faulted in already instead of fresh ones, whose first touch costs far more
// than the writes. Their pages are marked free, so the system may take them back when it needs memory (they
// then read as zeros and fault again; a slab never relies on what a region held). At most a share of
// physical memory is kept. Under the address sanitizer nothing is kept, so that every region's memory is
// checked as it is given back.
#if PLENWOOD_ADDRESS_SANITIZED
static const bool kKeepRegions = false;
#else
static const bool kKeepRegions = true;
#endif
static const uint64_t kKeptShare = 8; // of physical memory
static std::mutex& keptMutex()
{
    static std::mutex* mutex = new std::mutex; // never destroyed: allocators may outlive static destructors
    return *mutex;
}
static void** keptRegions = nullptr; // guarded by keptMutex()
static uint32_t keptCount = 0;
static uint32_t keptLimit = UINT32_MAX; // UINT32_MAX until first worked out

// A kept region, or NULL.
static void* takeKeptRegion()
{
    if (!kKeepRegions)
        return nullptr;
    std::lock_guard<std::mutex> hold(keptMutex());
    return keptCount > 0 ? keptRegions[--keptCount] : nullptr;
}

// Keeps an emptied region for reuse, else gives it back to the system.
static void keepRegion(void* base)
{
    if (kKeepRegions) {
        std::unique_lock<std::mutex> hold(keptMutex());
        if (keptLimit == UINT32_MAX) {
            uint64_t physical = 0;
            const uint64_t share = EnvQueryPhysicalMemory(&physical) == RC_SUCCESS ? physical / kKeptShare : 0;
            keptLimit = static_cast<uint32_t>(std::min<uint64_t>(share / kRegionSize, UINT32_MAX - 1));
            keptRegions = keptLimit > 0 ? static_cast<void**>(MemAlloc(sizeof(void*) * keptLimit)) : nullptr;
            if (keptRegions == nullptr)
                keptLimit = 0;
        }
        if (keptCount < keptLimit) {
            keptRegions[keptCount++] = base;
            hold.unlock();
            PagesMarkFree(base, kRegionSize);
            return;
        }
    }
    PagesUnmap(base, kRegionSize);
}

// A thread's free blocks of one SharedSlab: up to kCacheMax, taken and given back kBatch at a time.
static const uint32_t kCacheMax = 128;
static const uint32_t kBatch = 32;
// The slabs a thread caches at once; a thread that uses more goes to the others' shared chunks each time.
static const uint32_t kThreadCaches = 8;

static void* nextOf(void* block)
{
    SLAB_UNPOISON(block, sizeof(void*));
    void* next;
    memcpy(&next, block, sizeof next);
    SLAB_POISON(block, sizeof(void*));
    return next;
}

static void setNext(void* block, void* next)
{
    SLAB_UNPOISON(block, sizeof(void*));
    memcpy(block, &next, sizeof next);
    SLAB_POISON(block, sizeof(void*));
}

static SlabChunk* chunkOf(void* block)
{
    return reinterpret_cast<SlabChunk*>(reinterpret_cast<uintptr_t>(block) & ~(kChunkSize - 1));
}

static void pushChunk(SlabChunk** head, SlabChunk* chunk)
{
    chunk->prev = nullptr;
    chunk->next = *head;
    if (*head != nullptr)
        (*head)->prev = chunk;
    *head = chunk;
}

static void unlinkChunk(SlabChunk** head, SlabChunk* chunk)
{
    if (chunk->prev != nullptr)
        chunk->prev->next = chunk->next;
    else
        *head = chunk->next;
    if (chunk->next != nullptr)
        chunk->next->prev = chunk->prev;
}

static bool regionHasRoom(const SlabRegion* region)
{
    return region->given != 0 || region->carved < kChunksPerRegion;
}

// A chunk with its head set and its blocks poisoned, from a region with room or a new one; NULL when memory
// is short.
SlabChunk* SlabAllocator::takeChunk()
{
    SlabRegion* region = current_;
    if (region == nullptr || !regionHasRoom(region)) {
        region = regions_;
        while (region != nullptr && !regionHasRoom(region))
            region = region->next;
    }
    if (region == nullptr) {
        region = static_cast<SlabRegion*>(MemAlloc(sizeof(SlabRegion)));
        if (region == nullptr)
            return nullptr;
        void* base = takeKeptRegion();
        if (base == nullptr && PagesMap(kRegionSize, kRegionSize, regionsMapped_ > 0, &base) != RC_SUCCESS) {
            MemFree(region);
            return nullptr;
        }
        region->base = static_cast<char*>(base);
        region->given = 0;
        region->carved = 0;
        region->used = 0;
        region->prev = nullptr;
        region->next = regions_;
        if (regions_ != nullptr)
            regions_->prev = region;
        regions_ = region;
        regionCount_++;
        regionsMapped_++;
    }
    current_ = region;
    uint32_t index = 0;
    if (region->given != 0) {
        index = static_cast<uint32_t>(__builtin_ctzll(region->given));
        region->given &= region->given - 1;
    } else {
        index = region->carved++;
    }
    region->used++;
    auto* chunk = reinterpret_cast<SlabChunk*>(region->base + static_cast<size_t>(index) * kChunkSize);
    SLAB_UNPOISON(chunk, kFirstBlock);
    chunk->region = region;
    chunk->owner = owner_;
    chunk->freeList = nullptr;
    chunk->prev = chunk->next = nullptr;
    chunk->live = 0;
    chunk->carved = 0;
    SLAB_POISON(reinterpret_cast<char*>(chunk) + kFirstBlock, kChunkSize - kFirstBlock);
    chunks_++;
    return chunk;
}

// A chunk back to its region; a region with no chunk in use goes back to the system.
void SlabAllocator::giveChunk(SlabChunk* chunk)
{
    SlabRegion* region = chunk->region;
    const uint32_t index = static_cast<uint32_t>((reinterpret_cast<char*>(chunk) - region->base) /
                                                 static_cast<ptrdiff_t>(kChunkSize));
    SLAB_POISON(chunk, kChunkSize);
    chunks_--;
    region->given |= uint64_t{1} << index;
    if (--region->used != 0)
        return;
    if (region->prev != nullptr)
        region->prev->next = region->next;
    else
        regions_ = region->next;
    if (region->next != nullptr)
        region->next->prev = region->prev;
    if (current_ == region)
        current_ = nullptr;
    SLAB_UNPOISON(region->base, kRegionSize);
    keepRegion(region->base);
    MemFree(region);
    regionCount_--;
}

size_t SlabKeptRegions()
{
    std::lock_guard<std::mutex> hold(keptMutex());
    return keptCount;
}

bool SlabKeepsRegions()
{
    return kKeepRegions;
}

SlabAllocator::SlabAllocator(size_t blockSize, void* owner, size_t alignment) : owner_(owner)
{
    // Every block holds a link while free (copied in and out, so at any alignment).
    const size_t step = alignment == 4 ? 4 : 8;
    blockSize_ = blockSize < sizeof(void*) ? sizeof(void*) : (blockSize + step - 1) & ~(step - 1);
    const size_t room = kChunkSize - kFirstBlock;
    blocksPerChunk_ = blockSize_ > room ? 0 : static_cast<uint32_t>(room / blockSize_);
}

SlabAllocator::~SlabAllocator()
{
    // Blocks still handed out die with their regions.
    while (regions_ != nullptr) {
        SlabRegion* region = regions_;
        regions_ = region->next;
        SLAB_UNPOISON(region->base, kRegionSize);
        keepRegion(region->base);
        MemFree(region);
    }
}

void* SlabAllocator::allocate()
{
    SlabChunk* chunk = partial_;
    if (chunk == nullptr) {
        if (spare_ != nullptr) {
            chunk = spare_;
            spare_ = nullptr;
        } else {
            if (blocksPerChunk_ == 0)
                return nullptr;
            chunk = takeChunk();
            if (chunk == nullptr)
                return nullptr;
        }
        pushChunk(&partial_, chunk);
    }
    void* block = chunk->freeList;
    if (block != nullptr)
        chunk->freeList = nextOf(block);
    else // blocks are carved as they are first needed, so a young chunk touches only the pages it uses
        block = reinterpret_cast<char*>(chunk) + kFirstBlock + chunk->carved++ * blockSize_;
    SLAB_UNPOISON(block, blockSize_);
    chunk->live++;
    live_++;
    if (chunk->live == blocksPerChunk_) {
        unlinkChunk(&partial_, chunk);
        pushChunk(&full_, chunk);
    }
    return block;
}

void SlabAllocator::release(void* block)
{
    if (block == nullptr)
        return;
    MemNoteFree(block);
    releaseQuietly(block);
}

void SlabAllocator::releaseQuietly(void* block)
{
    SlabChunk* chunk = chunkOf(block);
    SLAB_POISON(block, blockSize_);
    setNext(block, chunk->freeList);
    chunk->freeList = block;
    if (chunk->live == blocksPerChunk_) {
        // The chunk that just got room goes first, so the next blocks fill it before any other.
        unlinkChunk(&full_, chunk);
        pushChunk(&partial_, chunk);
    }
    chunk->live--;
    live_--;
    if (chunk->live != 0)
        return;
    unlinkChunk(&partial_, chunk);
    if (spare_ == nullptr) {
        chunk->freeList = nullptr;
        chunk->carved = 0;
        chunk->next = nullptr;
        spare_ = chunk;
    } else {
        giveChunk(chunk);
    }
}

void* SlabAllocator::ownerOf(const void* block)
{
    return chunkOf(const_cast<void*>(block))->owner;
}

size_t SlabAllocator::liveBlocks() const
{
    return live_;
}

size_t SlabAllocator::reservedBytes() const
{
    return chunks_ * kChunkSize;
}

size_t SlabAllocator::mappedBytes() const
{
    return regionCount_ * kRegionSize;
}

// The slabs alive, for threads that end and give their caches back. Made once and never destroyed, so that
// a thread ending during or after the static destructors still finds it.
static std::mutex& liveSlabsMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
static SharedSlab* liveSlabs = nullptr; // guarded by liveSlabsMutex()
static std::atomic<uint64_t> nextSlabId{1};

// A thread's caches: free blocks of up to kThreadCaches slabs, each a list linked through the blocks.
struct SlabCache {
    uint64_t id; // the slab's, 0 for an unused entry
    void* blocks;
    uint32_t count;
};

struct SlabThreadCaches {
    SlabCache caches[kThreadCaches];

    ~SlabThreadCaches();
    static SlabCache* cacheFor(SharedSlab* slab);
    static SharedSlab* liveSlab(uint64_t id);
    void dropDeadSlabs();
};

static thread_local SlabThreadCaches threadCaches;
// Set once the thread's caches were given back: blocks released later (by other thread-local objects'
// destructors) go straight to the shared chunks.
static thread_local bool threadCachesEnded = false;
// The cache found last: a thread allocates from one slab in long runs, so it is looked at before the search.
// A plain pointer, so that reaching it costs no check that the thread's caches were made.
static thread_local SlabCache* lastCache = nullptr;

SlabThreadCaches::~SlabThreadCaches()
{
    threadCachesEnded = true;
    lastCache = nullptr;
    std::lock_guard<std::mutex> hold(liveSlabsMutex());
    for (SlabCache& cache : caches) {
        if (cache.id == 0)
            continue;
        // A slab that is gone took its chunks, and with them the blocks listed here.
        SharedSlab* slab = liveSlab(cache.id);
        if (slab != nullptr)
            slab->giveBatch(cache.blocks);
        cache = SlabCache();
    }
}

// Under liveSlabsMutex().
SharedSlab* SlabThreadCaches::liveSlab(uint64_t id)
{
    for (SharedSlab* slab = liveSlabs; slab != nullptr; slab = slab->nextLive_)
        if (slab->id_ == id)
            return slab;
    return nullptr;
}

void SlabThreadCaches::dropDeadSlabs()
{
    std::lock_guard<std::mutex> hold(liveSlabsMutex());
    for (SlabCache& cache : caches)
        if (cache.id != 0 && liveSlab(cache.id) == nullptr)
            cache = SlabCache();
}

// This thread's cache for the slab, NULL when the thread has ended or caches too many other slabs.
SlabCache* SlabThreadCaches::cacheFor(SharedSlab* slab)
{
    // An entry dropped or taken by another slab since has another id.
    SlabCache* last = lastCache;
    if (last != nullptr && last->id == slab->id_)
        return last;
    if (threadCachesEnded)
        return nullptr;
    SlabThreadCaches& self = threadCaches;
    for (int pass = 0; pass < 2; pass++) {
        SlabCache* unused = nullptr;
        for (SlabCache& cache : self.caches) {
            if (cache.id == slab->id_)
                return lastCache = &cache;
            if (cache.id == 0 && unused == nullptr)
                unused = &cache;
        }
        if (unused != nullptr) {
            unused->id = slab->id_;
            return lastCache = unused;
        }
        self.dropDeadSlabs();
    }
    return nullptr;
}

SharedSlab::SharedSlab(size_t blockSize)
    : id_(nextSlabId.fetch_add(1, std::memory_order_relaxed)), nextLive_(nullptr), core_(blockSize)
{
    std::lock_guard<std::mutex> hold(liveSlabsMutex());
    nextLive_ = liveSlabs;
    liveSlabs = this;
}

SharedSlab::~SharedSlab()
{
    std::lock_guard<std::mutex> hold(liveSlabsMutex());
    SharedSlab** link = &liveSlabs;
    while (*link != this)
        link = &(*link)->nextLive_;
    *link = nextLive_;
}

void* SharedSlab::allocate()
{
    SlabCache* cache = SlabThreadCaches::cacheFor(this);
    if (cache == nullptr) {
        std::lock_guard<std::mutex> hold(mutex_);
        return core_.allocate();
    }
    if (cache->count == 0) {
        cache->count = takeBatch(&cache->blocks, kBatch);
        if (cache->count == 0)
            return nullptr;
    }
    void* block = cache->blocks;
    cache->blocks = nextOf(block);
    cache->count--;
    SLAB_UNPOISON(block, core_.blockSize());
    return block;
}

void SharedSlab::release(void* block)
{
    if (block == nullptr)
        return;
    MemNoteFree(block);
    SlabCache* cache = SlabThreadCaches::cacheFor(this);
    if (cache == nullptr) {
        std::lock_guard<std::mutex> hold(mutex_);
        core_.releaseQuietly(block);
        return;
    }
    SLAB_POISON(block, core_.blockSize());
    setNext(block, cache->blocks);
    cache->blocks = block;
    if (++cache->count < kCacheMax)
        return;
    // Keeps the blocks released last, which are likeliest in the processor's cache, and gives back the rest.
    void* last = cache->blocks;
    for (uint32_t i = 1; i < kCacheMax - kBatch; i++)
        last = nextOf(last);
    void* rest = nextOf(last);
    setNext(last, nullptr);
    cache->count = kCacheMax - kBatch;
    giveBatch(rest);
}

size_t SharedSlab::reservedBytes() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return core_.reservedBytes();
}

uint32_t SharedSlab::takeBatch(void** list, uint32_t count)
{
    std::lock_guard<std::mutex> hold(mutex_);
    void* head = nullptr;
    uint32_t taken = 0;
    for (; taken < count; taken++) {
        void* block = core_.allocate();
        if (block == nullptr)
            break;
        SLAB_POISON(block, core_.blockSize());
        setNext(block, head);
        head = block;
    }
    *list = head;
    return taken;
}

void SharedSlab::giveBatch(void* list)
{
    std::lock_guard<std::mutex> hold(mutex_);
    while (list != nullptr) {
        void* next = nextOf(list);
        core_.releaseQuietly(list);
        list = next;
    }
}
