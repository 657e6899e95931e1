// Random edits on a file-backed byte array, each checked against a plain byte vector.
#include "tests/c/bytearray_model.h"

#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <random>

using namespace bytes_test;
using bytes_model::Model;

namespace {

class Generator {
public:
    explicit Generator(uint32_t seed) : random_(seed) {}

    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // A position in or just around an array of `size` bytes, now and then a hostile one.
    uint64_t position(uint64_t size)
    {
        if (chance(3))
            return hostile();
        return below(size + 2);
    }

    // A length for a range at `offset`: mostly inside, sometimes one too long, sometimes one that wraps.
    uint64_t length(uint64_t size, uint64_t offset)
    {
        if (chance(4))
            return hostile();
        const uint64_t room = offset < size ? size - offset : 0;
        if (chance(5))
            return room + 1;
        return below(std::min<uint64_t>(room, 300) + 1);
    }

    Bytes bytes(size_t maximum)
    {
        Bytes data(static_cast<size_t>(below(maximum) + 1));
        for (auto& b : data)
            b = static_cast<uint8_t>(random_());
        return data;
    }

private:
    uint64_t hostile()
    {
        const uint64_t values[] = {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 4, uint64_t(1) << 63,
                                   uint64_t(1) << 32};
        return values[below(5)];
    }

    std::mt19937_64 random_;
};

TEST(ByteArrayModel, RandomEditsMatchAPlainByteVector)
{
    ScratchFolder folder;
    const Bytes initial = randomBytes(4000, 21);
    const std::string file = folder.write("data.bin", initial);
    const Bytes otherContent = randomBytes(1500, 22);
    const std::string other = folder.write("other.bin", otherContent);
    ByteStorage* otherStorage = fileStorage(other);

    Model model(fileArray(file), initial);
    Generator next(20240611);
    std::string problem;
    BYTEARRAYRANGE lastRead = {0, 1};
    const int steps = 20000;
    for (int step = 0; step < steps && problem.empty(); step++) {
        const uint64_t size = model.bytes().size();
        // Keep the array between a few bytes and a few ten thousand.
        const uint64_t choice = next.below(size > 30000 ? 70 : 100);
        if (choice < 12) {
            const uint64_t offset = next.position(size);
            problem = model.remove(offset, next.chance(5) ? 0 : next.length(size, offset));
        } else if (choice < 22) {
            const uint64_t offset = next.position(size);
            // A fill allocates its range, so only ranges refused at once may be huge.
            uint64_t length = next.length(size, offset);
            if (offset == size && length > 4096)
                length = next.below(4096);
            problem = model.fill(offset, length, next.chance(5) ? Bytes() : next.bytes(7));
        } else if (choice < 32) {
            problem = model.replace(next.position(size), static_cast<uint8_t>(next.below(256)));
        } else if (choice < 36) {
            problem = model.insertStorage(0, otherStorage, otherContent, true);
        } else if (choice < 40) {
            problem = model.insertStorage(next.position(size), otherStorage, otherContent, false);
        } else if (choice < 44) {
            problem = model.push(next.below(size + 1));
        } else if (choice < 47) {
            problem = model.pop();
        } else if (choice < 58) {
            const uint64_t offset = next.position(size);
            lastRead = {offset, next.length(size, offset)};
            problem = model.read(lastRead.offset, lastRead.length, next.chance(10));
        } else if (choice < 70) {
            // Inside the range read last: the view's cache answers unless the array changed since.
            const uint64_t skip = next.below(std::min<uint64_t>(lastRead.length, 1000));
            const uint64_t length = 1 + next.below(std::min<uint64_t>(lastRead.length - skip, 1000));
            problem = model.read(lastRead.offset + skip, length, false);
        } else {
            problem =
                model.insert(next.position(size), next.bytes(next.chance(10) ? 600 : 6), next.chance(70));
        }
        if (problem.empty() && step % 97 == 0)
            problem = model.checkState(true);
        if (problem.empty() && step % 1000 == 999) {
            // Written over the very file the first pieces read from; the array goes on reading the old one.
            problem = model.writeTo(file);
            if (problem.empty() && ScratchFolder::read(file) != model.bytes())
                problem = "written file differs";
        }
        if (!problem.empty())
            problem = "step " + std::to_string(step) + ": " + problem;
    }
    EXPECT_EQ(problem, "");
    EXPECT_EQ(model.checkState(true), "");
    EXPECT_EQ(model.writeTo(file), "");
    EXPECT_EQ(ScratchFolder::read(file), model.bytes());
    ByteStorageDestroy(otherStorage);
}

} // namespace
