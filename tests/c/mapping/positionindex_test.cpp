/*
 * Checks PositionIndex, an ordered map from 64-bit keys to pointers that also answers the rank of
 * a key and the entry at a rank. Checked applies each change to the index and to a sorted vector,
 * and its probe() and checkAll() compare the two. The other tests look at what such a comparison
 * leaves out: single entries at the ends of the key range, refused duplicates, the memory the
 * nodes take, and replacing the last value. Values are fake pointers that are compared but never
 * dereferenced.
 */
#include "c/positionindex.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The result is odd and therefore never null, even for key 0, which gives 1. Large keys wrap
// around, which does not matter as the pointer is only compared.
void* valueFor(uint64_t key)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(key * 2 + 1));
}

// The index beside a sorted vector of the same entries, which answers ranks by position.
class Checked {
public:
    // The key must be absent from the model. A failed ASSERT only leaves this helper, so callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void insert(uint64_t key)
    {
        const auto at = std::lower_bound(model_.begin(), model_.end(), key);
        ASSERT_TRUE(at == model_.end() || *at != key);
        ASSERT_EQ(index_.insert(key, valueFor(key)), RC_SUCCESS);
        model_.insert(at, key);
        ASSERT_EQ(index_.count(), model_.size());
    }

    // The rank must be below the count, since erasing at end() is undefined for the vector.
    void removeAt(uint32_t rank)
    {
        index_.removeAt(rank);
        model_.erase(model_.begin() + rank);
        ASSERT_EQ(index_.count(), model_.size());
    }

    // A key present, a key absent, a rank: what the index answers.
    void probe(std::mt19937_64& random)
    {
        if (!model_.empty()) {
            const uint32_t rank = static_cast<uint32_t>(random() % model_.size());
            uint64_t key = 0;
            ASSERT_EQ(index_.valueAt(rank, &key), valueFor(model_[rank]));
            ASSERT_EQ(key, model_[rank]);
            bool found = false;
            void* value = nullptr;
            ASSERT_EQ(index_.find(model_[rank], &found, &value), rank);
            ASSERT_TRUE(found);
            ASSERT_EQ(value, valueFor(model_[rank]));
        }
        // The last entry, as appends see it.
        uint64_t lastKey = 0;
        void* last = index_.last(&lastKey);
        if (model_.empty()) {
            ASSERT_EQ(last, nullptr);
        } else {
            ASSERT_EQ(last, valueFor(model_.back()));
            ASSERT_EQ(lastKey, model_.back());
        }
        // A random 64-bit key is almost surely absent, but the check below allows for a hit. For
        // an absent key the rank is the number of smaller keys, the place where it would be
        // inserted.
        const uint64_t absent = random();
        const auto at = std::lower_bound(model_.begin(), model_.end(), absent);
        bool found = true;
        const uint32_t rank = index_.find(absent, &found, nullptr);
        ASSERT_EQ(rank, static_cast<uint32_t>(at - model_.begin()));
        ASSERT_EQ(found, at != model_.end() && *at == absent);
    }

    // Every entry in order.
    void checkAll()
    {
        ASSERT_EQ(index_.count(), model_.size());
        for (uint32_t rank = 0; rank < model_.size(); rank++) {
            uint64_t key = 0;
            ASSERT_EQ(index_.valueAt(rank, &key), valueFor(model_[rank]));
            ASSERT_EQ(key, model_[rank]);
        }
    }

    PositionIndex& index() { return index_; }
    std::vector<uint64_t>& model() { return model_; }

private:
    PositionIndex index_;
    // Ascending and without duplicates, so the position of a key is its rank.
    std::vector<uint64_t> model_;
};

// Phases of ascending, descending and random inserts and random removals; the index is checked against the
// model after each operation and in full after each phase. Sizes reach two levels of inner nodes.
TEST(PositionIndexTest, MatchesASortedModel)
{
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        Checked checked;
        // Both runs start at 2^62 and move apart by steps of 1 to 1000, so they never meet and
        // come nowhere near wrapping. Random keys fall on either side of them, and later runs then
        // insert in the middle of the index and not at its end.
        uint64_t high = 1ull << 62;
        uint64_t low = 1ull << 62;
        enum Phase { ASCENDING, DESCENDING, RANDOM, REMOVE, CHURN };
        // The first three phases lead to 60000, 80000 and 30000 entries. Churn keeps the size
        // about level, and the last three phases end near 40000, near 45000 and at 0.
        const std::pair<Phase, int> phases[] = {{ASCENDING, 60000},  {RANDOM, 20000},   {REMOVE, 50000},
                                                {DESCENDING, 40000}, {CHURN, 60000},    {REMOVE, 60000},
                                                {RANDOM, 30000},     {ASCENDING, 5000}, {REMOVE, 60000}};
        for (const auto& phase : phases) {
            for (int op = 0; op < phase.second; op++) {
                switch (phase.first) {
                case ASCENDING:
                    high += 1 + random() % 1000;
                    ASSERT_NO_FATAL_FAILURE(checked.insert(high));
                    break;
                case DESCENDING:
                    low -= 1 + random() % 1000;
                    ASSERT_NO_FATAL_FAILURE(checked.insert(low));
                    break;
                case RANDOM: {
                    const uint64_t key = random();
                    if (!std::binary_search(checked.model().begin(), checked.model().end(), key)) {
                        ASSERT_NO_FATAL_FAILURE(checked.insert(key));
                    }
                    break;
                }
                case REMOVE:
                    // An empty model would make the modulo divide by zero; the last phase gets
                    // here with nothing left.
                    if (!checked.model().empty()) {
                        ASSERT_NO_FATAL_FAILURE(
                            checked.removeAt(static_cast<uint32_t>(random() % checked.model().size())));
                    }
                    break;
                case CHURN:
                    if (random() % 2 == 0 && !checked.model().empty()) {
                        ASSERT_NO_FATAL_FAILURE(
                            checked.removeAt(static_cast<uint32_t>(random() % checked.model().size())));
                    } else {
                        const uint64_t key = random();
                        if (!std::binary_search(checked.model().begin(), checked.model().end(), key)) {
                            ASSERT_NO_FATAL_FAILURE(checked.insert(key));
                        }
                    }
                    break;
                }
                if (op % 8 == 0) {
                    ASSERT_NO_FATAL_FAILURE(checked.probe(random));
                }
            }
            ASSERT_NO_FATAL_FAILURE(checked.checkAll());
        }
        // Ended empty: the last removals outnumber what was left.
        EXPECT_EQ(checked.index().count(), 0u);
        EXPECT_EQ(checked.index().memoryBytes(), 0u);
    }
}

TEST(PositionIndexTest, EmptySingleAndLastEntry)
{
    PositionIndex index;
    bool found = true;
    void* value = &found;
    EXPECT_EQ(index.count(), 0u);
    EXPECT_EQ(index.find(5, &found, &value), 0u);
    EXPECT_FALSE(found);
    EXPECT_EQ(value, &found); // untouched when not found
    EXPECT_EQ(index.valueAt(0), nullptr);

    // The keys are both ends of the range and one in between. The guards below keep key - 1 and
    // key + 1 from wrapping. Each round ends with an empty index, so the next starts anew.
    for (uint64_t key : {uint64_t(0), uint64_t(5), UINT64_MAX}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(index.insert(key, valueFor(key)), RC_SUCCESS);
        EXPECT_EQ(index.count(), 1u);
        EXPECT_EQ(index.find(key, &found, &value), 0u);
        EXPECT_TRUE(found);
        EXPECT_EQ(value, valueFor(key));
        if (key > 0) {
            // A smaller key gets rank 0, in front of the only entry, and a larger one rank 1,
            // behind it.
            EXPECT_EQ(index.find(key - 1, &found, nullptr), 0u);
            EXPECT_FALSE(found);
        }
        if (key < UINT64_MAX) {
            EXPECT_EQ(index.find(key + 1, &found, nullptr), 1u);
            EXPECT_FALSE(found);
        }
        index.replaceAt(0, &found);
        EXPECT_EQ(index.valueAt(0), &found);
        index.removeAt(0);
        EXPECT_EQ(index.count(), 0u);
        EXPECT_EQ(index.memoryBytes(), 0u);
        EXPECT_EQ(index.find(key, &found, nullptr), 0u);
        EXPECT_FALSE(found);
    }
}

TEST(PositionIndexTest, DuplicateKeyIsRefusedAndChangesNothing)
{
    PositionIndex index;
    for (uint64_t key = 0; key < 1000; key++)
        ASSERT_EQ(index.insert(key * 3, valueFor(key * 3)), RC_SUCCESS);
    const size_t bytes = index.memoryBytes();
    // First, inner and last key. As the keys are multiples of 3, the rank is key / 3, for instance
    // 100 for 300.
    for (uint64_t key : {uint64_t(0), uint64_t(300), uint64_t(2997)}) {
        // The null value would show in the check below if the refused insert had overwritten the
        // entry.
        EXPECT_EQ(index.insert(key, nullptr), RC_INVALID_PARAMETER);
        EXPECT_EQ(index.count(), 1000u);
        EXPECT_EQ(index.memoryBytes(), bytes);
        void* value = nullptr;
        bool found = false;
        EXPECT_EQ(index.find(key, &found, &value), key / 3);
        EXPECT_EQ(value, valueFor(key));
    }
}

// Rising or falling keys fill leaves to the brim; churn keeps them at least a quarter full.
TEST(PositionIndexTest, NodesStayFull)
{
    const uint32_t kEntries = 200000;
    // A full leaf: 64 keys and values and a small header.
    const double perEntry = (64 * 16 + 16) / 64.0;
    const double ideal = kEntries * perEntry;
    {
        PositionIndex rising;
        for (uint32_t i = 0; i < kEntries; i++)
            ASSERT_EQ(rising.insert(i, nullptr), RC_SUCCESS);
        EXPECT_LT(rising.memoryBytes(), ideal * 1.05);
    }
    {
        PositionIndex falling;
        for (uint32_t i = kEntries; i > 0; i--)
            ASSERT_EQ(falling.insert(i, nullptr), RC_SUCCESS);
        EXPECT_LT(falling.memoryBytes(), ideal * 1.05);
        falling.clear();
        EXPECT_EQ(falling.count(), 0u);
        EXPECT_EQ(falling.memoryBytes(), 0u);
        ASSERT_EQ(falling.insert(7, nullptr), RC_SUCCESS); // usable after clear
        EXPECT_EQ(falling.count(), 1u);
    }
    {
        std::mt19937_64 random(9);
        PositionIndex churned;
        std::vector<uint64_t> keys;
        while (churned.count() < 20000) {
            const uint64_t key = random();
            bool found = false;
            churned.find(key, &found, nullptr);
            if (!found) {
                ASSERT_EQ(churned.insert(key, nullptr), RC_SUCCESS);
            }
        }
        // Removals and inserts alternate, so the count stays close to 20000 while the entries are
        // exchanged.
        for (int op = 0; op < 200000; op++) {
            if (op % 2 == 0) {
                churned.removeAt(static_cast<uint32_t>(random() % churned.count()));
            } else {
                const uint64_t key = random();
                bool found = false;
                churned.find(key, &found, nullptr);
                if (!found) {
                    ASSERT_EQ(churned.insert(key, nullptr), RC_SUCCESS);
                }
            }
        }
        // Leaves at least a quarter full, plus the inner nodes.
        EXPECT_LT(churned.memoryBytes(), churned.count() * perEntry * 4 * 1.25);
        // Removing most entries gives their nodes back.
        while (churned.count() > 100)
            churned.removeAt(static_cast<uint32_t>(random() % churned.count()));
        // 100 * 16.25 * 5 + 4096 is 12221 bytes, far less than 20000 entries can fit in, so nodes
        // must have been freed on the way down.
        EXPECT_LT(churned.memoryBytes(), 100 * perEntry * 4 * 1.25 + 4096);
    }
}

// What a container counts for an index it has not built yet: the bytes the same keys take when appended.
TEST(PositionIndexTest, AppendedBytesAreWhatAppendsTake)
{
    for (const uint32_t count : {0u, 1u, 62u, 63u, 64u, 63u * 63u, 63u * 63u + 1u, 300000u}) {
        PositionIndex rising;
        for (uint32_t i = 0; i < count; i++)
            ASSERT_EQ(rising.insert(uint64_t{i} * 8, nullptr), RC_SUCCESS);
        // appendedBytes sees only the count, so it has to foresee each node that appending
        // creates, for no keys as well as for 300000.
        EXPECT_EQ(PositionIndex::appendedBytes(count), rising.memoryBytes()) << count << " keys";
    }
}

// Replacing the last entry's value reaches the entry of the largest key and no other, through leaf and
// inner splits, as groups replace the entry an append just made.
TEST(PositionIndexTest, ReplaceLastChangesOnlyTheLastEntry)
{
    PositionIndex index;
    // 8197 entries, which need at least 129 leaves of 64.
    const uint32_t kCount = 64 * 64 * 2 + 5;
    for (uint32_t i = 0; i < kCount; i++) {
        const uint64_t key = 10 + 3 * static_cast<uint64_t>(i);
        ASSERT_EQ(index.insert(key, valueFor(key)), RC_SUCCESS);
        // An even number, which valueFor never returns: key 10 has 20 as its marker and 21 as its
        // value.
        void* marker = reinterpret_cast<void*>(static_cast<uintptr_t>(key * 2));
        index.replaceLast(marker);
        ASSERT_EQ(index.valueAt(i), marker);
        if (i > 0) {
            ASSERT_EQ(index.valueAt(i - 1), valueFor(key - 3));
        }
        // Restored so that the final pass can expect valueFor at each rank; a marker left in a
        // wrong entry would show there.
        index.replaceLast(valueFor(key));
    }
    for (uint32_t i = 0; i < kCount; i++) {
        const uint64_t key = 10 + 3 * static_cast<uint64_t>(i);
        ASSERT_EQ(index.valueAt(i), valueFor(key));
    }
}

} // namespace
