#include "c/slab.h"

#include "c/testing.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

const size_t kChunk = SLAB_CHUNK_SIZE;

// Fills a block with a pattern of its serial number, so that overlapping blocks or a block written after
// its release show up when it is checked.
void stamp(void* block, size_t size, uint64_t serial)
{
    uint8_t* bytes = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(serial * 31 + i);
}

bool stamped(const void* block, size_t size, uint64_t serial)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; i++)
        if (bytes[i] != static_cast<uint8_t>(serial * 31 + i))
            return false;
    return true;
}

// Random allocations and releases against a map of the blocks out, for block sizes from below a pointer to
// one block a chunk.
TEST(SlabAllocatorTest, BlocksAreDistinctAlignedAndChunksGoBack)
{
    const size_t sizes[] = {1, 8, 12, 24, 72, 200, 4000, 20000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        SlabAllocator slab(size);
        EXPECT_GE(slab.blockSize(), size);
        EXPECT_EQ(slab.blockSize() % 8, 0u);
        std::mt19937 random(static_cast<uint32_t>(size));
        std::map<void*, uint64_t> out;
        std::vector<void*> order;
        uint64_t serial = 0;
        size_t peak = 0;
        const int rounds = size > 1000 ? 2000 : 20000;
        for (int round = 0; round < rounds; round++) {
            // Grows for the first half, shrinks to nothing in the second.
            const bool grow = round < rounds / 2 ? random() % 3 != 0 : random() % 3 == 0;
            if (grow || order.empty()) {
                void* block = slab.allocate();
                ASSERT_NE(block, nullptr);
                ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
                ASSERT_EQ(out.count(block), 0u);
                stamp(block, size, ++serial);
                out[block] = serial;
                order.push_back(block);
            } else {
                const size_t pick = random() % order.size();
                void* block = order[pick];
                ASSERT_TRUE(stamped(block, size, out[block]));
                slab.release(block);
                out.erase(block);
                order[pick] = order.back();
                order.pop_back();
            }
            ASSERT_EQ(slab.liveBlocks(), out.size());
            peak = std::max(peak, out.size());
        }
        EXPECT_GE(slab.reservedBytes(), kChunk);
        for (void* block : order) {
            ASSERT_TRUE(stamped(block, size, out[block]));
            slab.release(block);
        }
        EXPECT_EQ(slab.liveBlocks(), 0u);
        EXPECT_LE(slab.reservedBytes(), kChunk); // one empty chunk kept against thrash
    }
}

TEST(SlabAllocatorTest, FillsChunksAndRefillsTheirHoles)
{
    SlabAllocator slab(48);
    const size_t perChunk = (kChunk - 64) / 48;
    std::vector<void*> blocks;
    for (size_t i = 0; i < 10 * perChunk; i++)
        blocks.push_back(slab.allocate());
    EXPECT_LE(slab.reservedBytes(), 10 * kChunk); // blocks packed: no chunk half used
    const size_t reserved = slab.reservedBytes();
    for (size_t i = 0; i < blocks.size(); i += 2)
        slab.release(blocks[i]);
    EXPECT_EQ(slab.reservedBytes(), reserved); // every chunk still holds blocks
    for (size_t i = 0; i < blocks.size(); i += 2)
        blocks[i] = slab.allocate();
    EXPECT_EQ(slab.reservedBytes(), reserved); // the holes were taken before any new chunk
    for (void* block : blocks)
        slab.release(block);
    EXPECT_LE(slab.reservedBytes(), kChunk);
}

TEST(SlabAllocatorTest, BlockLargerThanAChunkIsRefused)
{
    SlabAllocator slab(kChunk);
    EXPECT_EQ(slab.allocate(), nullptr);
    EXPECT_EQ(slab.reservedBytes(), 0u);
}

std::vector<void*>* heardFreed = nullptr;
void hearFree(void* block)
{
    if (heardFreed != nullptr)
        heardFreed->push_back(block);
}

// Tests that watch records through the free hook see slab records go like any other.
TEST(SlabAllocatorTest, ReleaseTellsTheFreeHook)
{
    SlabAllocator slab(32);
    SharedSlab shared(32);
    void* a = slab.allocate();
    void* b = shared.allocate();
    std::vector<void*> heard;
    heardFreed = &heard;
    MemSetFreeHook(hearFree);
    slab.release(a);
    shared.release(b);
    MemSetFreeHook(nullptr);
    heardFreed = nullptr;
    EXPECT_EQ(heard, (std::vector<void*>{a, b}));
}

TEST(SharedSlabTest, BlocksAreDistinctAndGoBackWhenTheThreadEnds)
{
    SharedSlab slab(24);
    std::thread worker([&slab] {
        std::map<void*, uint64_t> out;
        for (uint64_t i = 1; i <= 5000; i++) {
            void* block = slab.allocate();
            ASSERT_NE(block, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
            ASSERT_EQ(out.count(block), 0u);
            stamp(block, 24, i);
            out[block] = i;
        }
        for (auto& entry : out) {
            ASSERT_TRUE(stamped(entry.first, 24, entry.second));
            slab.release(entry.first);
        }
    });
    worker.join();
    // The thread's cache went back with it, and the chunks with the cache.
    EXPECT_LE(slab.reservedBytes(), kChunk);
}

// Threads make blocks and hand them to each other to release, through a shared pile.
TEST(SharedSlabTest, ThreadsReleaseEachOthersBlocks)
{
    const int kThreads = 6;
    const int kPerThread = 20000;
    SharedSlab slab(40);
    std::mutex mutex;
    std::vector<std::pair<void*, uint64_t>> pile;
    std::atomic<int> damaged{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int i = 0; i < kPerThread; i++) {
                const uint64_t serial = static_cast<uint64_t>(t) * kPerThread + i + 1;
                void* block = slab.allocate();
                if (block == nullptr) {
                    refused++;
                    continue;
                }
                stamp(block, 40, serial);
                std::pair<void*, uint64_t> taken{nullptr, 0};
                {
                    std::lock_guard<std::mutex> hold(mutex);
                    pile.emplace_back(block, serial);
                    if (random() % 2 == 0) {
                        const size_t pick = random() % pile.size();
                        taken = pile[pick];
                        pile[pick] = pile.back();
                        pile.pop_back();
                    }
                }
                if (taken.first != nullptr) {
                    if (!stamped(taken.first, 40, taken.second))
                        damaged++;
                    slab.release(taken.first);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(damaged.load(), 0);
    std::thread drain([&] {
        for (auto& entry : pile) {
            if (!stamped(entry.first, 40, entry.second))
                damaged++;
            slab.release(entry.first);
        }
    });
    drain.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_LE(slab.reservedBytes(), kChunk);
}

// A thread that caches blocks of a slab destroyed meanwhile drops them when it ends, and a slab made later
// (perhaps at the same address) does not take that cache for its own.
TEST(SharedSlabTest, ThreadOutlivesItsSlab)
{
    std::mutex mutex;
    std::condition_variable changed;
    int stage = 0;
    auto waitFor = [&](int wanted) {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return stage >= wanted; });
    };
    auto advance = [&] {
        std::lock_guard<std::mutex> hold(mutex);
        stage++;
        changed.notify_all();
    };
    std::unique_ptr<SharedSlab> first(new SharedSlab(16));
    std::unique_ptr<SharedSlab> second;
    std::thread worker([&] {
        void* block = first->allocate();
        first->release(block); // stays in this thread's cache
        advance();
        waitFor(2);
        void* again = second->allocate();
        stamp(again, 16, 7);
        EXPECT_TRUE(stamped(again, 16, 7));
        second->release(again);
    });
    waitFor(1);
    first.reset();
    second.reset(new SharedSlab(16));
    advance();
    worker.join();
    EXPECT_LE(second->reservedBytes(), kChunk);
}

// A thread using more slabs than it keeps caches for still gets and gives back every block.
TEST(SharedSlabTest, ManySlabsOnOneThread)
{
    std::vector<std::unique_ptr<SharedSlab>> slabs;
    for (size_t i = 0; i < 20; i++)
        slabs.emplace_back(new SharedSlab(8 + 8 * i));
    std::thread worker([&] {
        std::vector<std::pair<size_t, void*>> out;
        for (int round = 0; round < 3000; round++) {
            const size_t which = static_cast<size_t>(round) % slabs.size();
            void* block = slabs[which]->allocate();
            ASSERT_NE(block, nullptr);
            stamp(block, 8 + 8 * which, static_cast<uint64_t>(round));
            out.emplace_back(which, block);
        }
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_TRUE(stamped(out[i].second, 8 + 8 * out[i].first, i));
            slabs[out[i].first]->release(out[i].second);
        }
    });
    worker.join();
    for (auto& slab : slabs)
        EXPECT_LE(slab->reservedBytes(), kChunk);
}

} // namespace

namespace {

// Blocks filling several regions: each answers its allocator's owner, the regions go back whole once
// their blocks do, and a region left with one block stays.
TEST(SlabAllocatorTest, RegionsGoBackWholeAndBlocksKnowTheirOwner)
{
    const size_t sizes[] = {16, 120, 3000};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        int owner = 0;
        SlabAllocator slab(size, &owner);
        std::vector<void*> blocks;
        // Three regions' worth and a little more.
        const size_t count = 3 * SLAB_REGION_SIZE / slab.blockSize() + 10;
        for (size_t i = 0; i < count; i++) {
            void* block = slab.allocate();
            ASSERT_NE(block, nullptr);
            stamp(block, size, i);
            blocks.push_back(block);
        }
        EXPECT_GE(slab.mappedBytes(), size_t{4} * SLAB_REGION_SIZE);
        for (size_t i = 0; i < count; i++) {
            ASSERT_EQ(SlabAllocator::ownerOf(blocks[i]), &owner);
            ASSERT_TRUE(stamped(blocks[i], size, i));
        }
        // All but the last block go back: the regions without a block go with them.
        for (size_t i = 0; i + 1 < count; i++)
            slab.release(blocks[i]);
        EXPECT_EQ(slab.liveBlocks(), 1u);
        EXPECT_LE(slab.mappedBytes(), size_t{2} * SLAB_REGION_SIZE); // the last block's, and the spare's
        EXPECT_TRUE(stamped(blocks[count - 1], size, count - 1));
        slab.release(blocks[count - 1]);
        EXPECT_LE(slab.mappedBytes(), size_t{SLAB_REGION_SIZE});
        EXPECT_LE(slab.reservedBytes(), kChunk);
        // Chunks given back are taken again.
        void* again = slab.allocate();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(SlabAllocator::ownerOf(again), &owner);
        slab.release(again);
    }
}

// An allocator's regions outlive it for the next allocator, whose blocks are as good as fresh ones; a region
// reused holds whatever its last blocks held, and a block is handed out for writing all the same.
TEST(SlabAllocatorTest, EmptiedRegionsAreKeptForTheNextAllocator)
{
    const size_t size = 64;
    const size_t before = SlabKeptRegions();
    {
        SlabAllocator first(size);
        const size_t count = 2 * SLAB_REGION_SIZE / first.blockSize() + 10;
        for (size_t i = 0; i < count; i++) {
            void* block = first.allocate();
            ASSERT_NE(block, nullptr);
            stamp(block, size, i);
        }
        EXPECT_GE(first.mappedBytes(), size_t{3} * SLAB_REGION_SIZE);
    }
    const size_t kept = SlabKeptRegions();
    if (!SlabKeepsRegions()) {
        EXPECT_EQ(kept, 0u);
    } else {
        // It may have taken regions kept before it; all of its own are kept now.
        EXPECT_GE(kept, std::max<size_t>(before, 3)) << "the three regions of the allocator that went are kept";
    }
    int owner = 0;
    SlabAllocator second(size, &owner);
    std::vector<void*> blocks;
    const size_t count = SLAB_REGION_SIZE / second.blockSize();
    for (size_t i = 0; i < count; i++) {
        void* block = second.allocate();
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(SlabAllocator::ownerOf(block), &owner);
        stamp(block, size, i + 7);
        blocks.push_back(block);
    }
    for (size_t i = 0; i < count; i++)
        ASSERT_TRUE(stamped(blocks[i], size, i + 7));
    if (SlabKeepsRegions()) {
        EXPECT_LT(SlabKeptRegions(), kept) << "the next allocator takes a kept region first";
    }
    for (void* block : blocks)
        second.release(block);
}

} // namespace
