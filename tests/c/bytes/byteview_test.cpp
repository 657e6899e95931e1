#include "c/byteview.h"

#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <thread>

using namespace bytes_test;

namespace {

struct ViewDeleter {
    void operator()(ByteView* view) const { ByteViewDestroy(view); }
};
using ViewPtr = std::unique_ptr<ByteView, ViewDeleter>;

ViewPtr newView(ByteArray* array)
{
    ByteView* view = nullptr;
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    return ViewPtr(view);
}

Bytes access(ByteView* view, BYTEARRAYPOS offset, BYTEARRAYLENGTH length, RC expected = RC_SUCCESS)
{
    const uint8_t* data = nullptr;
    const BYTEARRAYRANGE range = {offset, length};
    EXPECT_EQ(ByteViewAccess(view, &range, &data), expected);
    if (expected != RC_SUCCESS || data == nullptr)
        return Bytes();
    return Bytes(data, data + length);
}

// Overwrites bytes of a file in place, behind the back of any stream that has it open.
void overwrite(const std::string& file, off_t offset, const Bytes& bytes)
{
    const int fd = open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class ByteViewTest : public testing::Test {
protected:
    void open(size_t size)
    {
        original = randomBytes(size, 11);
        file = folder.write("data.bin", original);
        array = fileArray(file);
        view = newView(array);
    }
    void TearDown() override
    {
        view.reset();
        if (array != nullptr)
            ByteArrayDestroy(array);
    }

    ScratchFolder folder;
    Bytes original;
    std::string file;
    ByteArray* array = nullptr;
    ViewPtr view;
};

TEST_F(ByteViewTest, ChecksRangesWithoutWrapping)
{
    open(64);
    EXPECT_EQ(access(view.get(), 63, 1), Bytes{original[63]});
    access(view.get(), 64, 1, RC_OUT_OF_RANGE);
    access(view.get(), 0, 65, RC_OUT_OF_RANGE);
    access(view.get(), 0, 0, RC_INVALID_PARAMETER);
    access(view.get(), UINT64_MAX, 2, RC_OUT_OF_RANGE);
    access(view.get(), 2, UINT64_MAX, RC_OUT_OF_RANGE);
    BYTEARRAYLENGTH length = 0;
    ASSERT_EQ(ByteViewQueryLength(view.get(), &length), RC_SUCCESS);
    EXPECT_EQ(length, 64u);
    ByteArray* seen = nullptr;
    ASSERT_EQ(ByteViewQueryByteArray(view.get(), &seen), RC_SUCCESS);
    EXPECT_EQ(seen, array);
    EXPECT_EQ(ByteViewCreate(nullptr, array), RC_INVALID_PARAMETER);
    ByteView* none = nullptr;
    EXPECT_EQ(ByteViewCreate(&none, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteViewQueryLength(nullptr, &length), RC_INVALID_PARAMETER);
}

TEST_F(ByteViewTest, GathersAcrossPiecesOfBothKinds)
{
    open(1000);
    Bytes expected = original;
    ASSERT_EQ(ByteArrayInsertBytes(array, 500, "0123456789", 10), RC_SUCCESS);
    expected.insert(expected.begin() + 500, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EXPECT_EQ(access(view.get(), 495, 20), Bytes(expected.begin() + 495, expected.begin() + 515));
    EXPECT_EQ(access(view.get(), 0, expected.size()), expected);

    // A range inside a memory piece is handed out in place, with no copy into the view.
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    const BYTEARRAYRANGE inMemory = {502, 5};
    ASSERT_EQ(ByteViewAccess(view.get(), &inMemory, &first), RC_SUCCESS);
    const BYTEARRAYRANGE wholePiece = {500, 10};
    ASSERT_EQ(ByteViewAccess(view.get(), &wholePiece, &second), RC_SUCCESS);
    EXPECT_EQ(first, second + 2);
    EXPECT_EQ(Bytes(first, first + 5), bytesOf("23456"));
}

// The cache answers only while it holds the range and the array has not changed since it was filled.
TEST_F(ByteViewTest, ServesTheCacheUntilTheArrayChanges)
{
    open(65536);
    // Another reader moves the file stream's own read-ahead away, so what this view gets is either its
    // cache or the file as it is now.
    ViewPtr other = newView(array);
    const Bytes before = access(view.get(), 100, 200);
    EXPECT_EQ(before, Bytes(original.begin() + 100, original.begin() + 300));
    overwrite(file, 100, Bytes(300, 0xEE));
    // Same range and a range inside it: served from the cache, the file is not read again.
    EXPECT_EQ(access(view.get(), 100, 200), before);
    EXPECT_EQ(access(view.get(), 150, 10), Bytes(before.begin() + 50, before.begin() + 60));
    // A range reaching outside the cache (which reads ahead from where a read begins) is gathered again.
    access(other.get(), 60000, 100);
    const Bytes wider = access(view.get(), 50, 300);
    EXPECT_EQ(Bytes(wider.begin() + 50, wider.begin() + 251), Bytes(201, 0xEE));
    // After an edit anywhere the counter differs and the bytes are read again.
    overwrite(file, 100, Bytes(200, 0x11));
    access(other.get(), 50000, 100);
    EXPECT_EQ(access(view.get(), 100, 200), Bytes(200, 0xEE));
    ASSERT_EQ(ByteArrayInsertBytes(array, 40000, "z", 1), RC_SUCCESS);
    EXPECT_EQ(access(view.get(), 100, 200), Bytes(200, 0x11));
}

// A gather that fails part-way used to leave the old range marked as cached over a buffer now holding
// other bytes.
TEST_F(ByteViewTest, FailedGatherInvalidatesTheCache)
{
    open(200000);
    const Bytes head = access(view.get(), 0, 100);
    ASSERT_EQ(truncate(file.c_str(), 100000), 0);
    access(view.get(), 99950, 200, RC_FILE_READ);
    EXPECT_EQ(access(view.get(), 0, 100), head);
    EXPECT_EQ(access(view.get(), 50, 20), Bytes(original.begin() + 50, original.begin() + 70));
}

// The bits of a field, gathered one by one from the covering bytes, as a reference for ByteViewAccessBits.
Bytes referenceBits(const Bytes& data, uint64_t offset, uint64_t length, uint32_t alignment)
{
    const size_t bytes = static_cast<size_t>((length + 7) / 8);
    Bytes result(bytes, 0);
    const uint64_t shift = alignment == BYTEVIEW_ALIGN_LEFT ? 0 : bytes * 8 - length;
    for (uint64_t k = 0; k < length; k++) {
        const uint64_t source = offset + k;
        if ((data[source / 8] >> (7 - source % 8)) & 1) {
            const uint64_t target = shift + k;
            result[target / 8] |= static_cast<uint8_t>(0x80 >> (target % 8));
        }
    }
    return result;
}

TEST_F(ByteViewTest, ReadsBitFieldsAlignedEitherWay)
{
    open(64);
    // 0xAB 0xCD: the field of 12 bits at bit 4 is 0xBCD.
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, "\xAB\xCD", 2), RC_SUCCESS);
    const struct {
        uint64_t offset;
        uint64_t length;
        uint32_t alignment;
        Bytes expected;
    } cases[] = {
        {4, 12, BYTEVIEW_ALIGN_LEFT, {0xBC, 0xD0}},
        {4, 12, BYTEVIEW_ALIGN_RIGHT, {0x0B, 0xCD}}, // ends on a byte boundary: no shift, not one of 8
        {4, 4, BYTEVIEW_ALIGN_RIGHT, {0x0B}},
        {4, 4, BYTEVIEW_ALIGN_LEFT, {0xB0}},
        {0, 16, BYTEVIEW_ALIGN_RIGHT, {0xAB, 0xCD}},
        {0, 4, BYTEVIEW_ALIGN_RIGHT, {0x0A}},
        {6, 4, BYTEVIEW_ALIGN_RIGHT, {0x0F}},
        {6, 4, BYTEVIEW_ALIGN_LEFT, {0xF0}},
        {3, 9, BYTEVIEW_ALIGN_RIGHT, {0x00, 0xBC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + " align " +
                     std::to_string(c.alignment));
        const uint8_t* data = nullptr;
        uint64_t count = 0;
        const BYTEARRAYRANGE bits = {c.offset, c.length};
        ASSERT_EQ(ByteViewAccessBits(view.get(), &bits, c.alignment, &data, &count), RC_SUCCESS);
        EXPECT_EQ(Bytes(data, data + count), c.expected);
    }

    const uint8_t* data = nullptr;
    const BYTEARRAYRANGE empty = {0, 0};
    EXPECT_EQ(ByteViewAccessBits(view.get(), &empty, BYTEVIEW_ALIGN_LEFT, &data, nullptr),
              RC_INVALID_PARAMETER);
    const BYTEARRAYRANGE lastBit = {66 * 8 - 1, 1};
    EXPECT_EQ(ByteViewAccessBits(view.get(), &lastBit, BYTEVIEW_ALIGN_RIGHT, &data, nullptr), RC_SUCCESS);
    const BYTEARRAYRANGE beyond = {66 * 8 - 1, 2};
    EXPECT_EQ(ByteViewAccessBits(view.get(), &beyond, BYTEVIEW_ALIGN_RIGHT, &data, nullptr), RC_OUT_OF_RANGE);
    const BYTEARRAYRANGE wrapping = {UINT64_MAX - 3, 8};
    EXPECT_EQ(ByteViewAccessBits(view.get(), &wrapping, BYTEVIEW_ALIGN_RIGHT, &data, nullptr),
              RC_OUT_OF_RANGE);
}

TEST_F(ByteViewTest, BitFieldsMatchABitByBitReading)
{
    open(300);
    ASSERT_EQ(ByteArrayInsertBytes(array, 150, "\x01\x80\xFF", 3), RC_SUCCESS); // a memory piece to cross
    const Bytes content = contentOf(array);
    const auto check = [&](uint64_t offset, uint64_t width, uint32_t alignment) {
        const uint8_t* data = nullptr;
        uint64_t count = 0;
        const BYTEARRAYRANGE bits = {offset, width};
        ASSERT_EQ(ByteViewAccessBits(view.get(), &bits, alignment, &data, &count), RC_SUCCESS);
        EXPECT_EQ(Bytes(data, data + count), referenceBits(content, offset, width, alignment))
            << offset << "+" << width << " align " << alignment;
    };
    // Every start inside a byte for the widths readers use, across the memory piece, both alignments.
    for (const uint64_t width : {1u, 4u, 12u, 33u, 64u})
        for (uint64_t offset = 148 * 8; offset < 148 * 8 + 8; offset++)
            for (const uint32_t alignment : {BYTEVIEW_ALIGN_LEFT, BYTEVIEW_ALIGN_RIGHT})
                check(offset, width, alignment);
    std::mt19937 random(5);
    for (int i = 0; i < 3000; i++) {
        const uint64_t length = 1 + random() % 80;
        const uint64_t offset = random() % (content.size() * 8 - length + 1);
        check(offset, length, random() % 2 ? BYTEVIEW_ALIGN_LEFT : BYTEVIEW_ALIGN_RIGHT);
    }
}

ByteViewSearch patternSearch(const Bytes& pattern, BYTEARRAYPOS start, BYTEARRAYLENGTH length,
                             uint32_t kind = 1)
{
    ByteViewSearch search = {};
    search.kind = kind;
    search.start = start;
    search.length = length;
    search.pattern = pattern.data();
    search.patternLength = pattern.size();
    return search;
}

struct Hit {
    RC rc;
    bool found;
    BYTEARRAYRANGE range;
};

Hit find(ByteView* view, const ByteViewSearch& search)
{
    Hit hit = {RC_SUCCESS, false, {0, 0}};
    hit.rc = ByteViewFind(view, &search, &hit.range, &hit.found);
    return hit;
}

TEST_F(ByteViewTest, FindsPatternsByBytesAndByBits)
{
    open(0);
    const Bytes data = bytesOf("..abcab.abd.\xF3\x10..");
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, data.data(), data.size()), RC_SUCCESS);
    const Bytes abd = bytesOf("abd");
    Hit hit = find(view.get(), patternSearch(abd, 0, data.size()));
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, 8u);
    EXPECT_EQ(hit.range.length, 3u);
    // The range limits the search: a match must lie wholly inside it.
    EXPECT_FALSE(find(view.get(), patternSearch(abd, 0, 10)).found);
    EXPECT_FALSE(find(view.get(), patternSearch(abd, 9, 7)).found);
    EXPECT_EQ(find(view.get(), patternSearch(abd, 10, 100)).rc, RC_OUT_OF_RANGE);
    // Kind 3: every bit of the pattern set in the data.
    const Bytes bits = {0x81, 0x10};
    hit = find(view.get(), patternSearch(bits, 0, data.size(), BYTEVIEW_SEARCH_BITS_SET));
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, 12u);
}

ByteViewSearch runSearch(uint8_t member, uint64_t minimum, bool longer, BYTEARRAYPOS start,
                         BYTEARRAYLENGTH length)
{
    ByteViewSearch search = {};
    search.kind = BYTEVIEW_SEARCH_BYTE_CLASS;
    search.start = start;
    search.length = length;
    search.byteClass[member] = 1;
    search.minimumRunLength = minimum;
    search.longerRunsAccepted = longer;
    return search;
}

TEST_F(ByteViewTest, RefusesMissingAndEmptyPatterns)
{
    open(100);
    ByteViewSearch search = patternSearch(Bytes{1}, 0, 100);
    search.pattern = nullptr;
    EXPECT_EQ(find(view.get(), search).rc, RC_INVALID_PARAMETER);
    const Bytes pattern = {1, 2};
    search = patternSearch(pattern, 0, 100);
    search.patternLength = 0;
    EXPECT_EQ(find(view.get(), search).rc, RC_INVALID_PARAMETER);
    // A run of no bytes and kinds that no caller uses find nothing.
    search = runSearch(original[0], 0, true, 0, 100);
    Hit hit = find(view.get(), search);
    EXPECT_EQ(hit.rc, RC_SUCCESS);
    EXPECT_FALSE(hit.found);
    EXPECT_EQ(hit.range.offset, 0u);
    EXPECT_EQ(hit.range.length, 0u);
    search = patternSearch(pattern, 0, 100, 9);
    hit = find(view.get(), search);
    EXPECT_EQ(hit.rc, RC_SUCCESS);
    EXPECT_FALSE(hit.found);
}

TEST_F(ByteViewTest, FindsRunsOfAByteClass)
{
    open(0);
    const Bytes data = bytesOf("xxAAAAAxAAAAxAAx");
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, data.data(), data.size()), RC_SUCCESS);
    Hit hit = find(view.get(), runSearch('A', 4, false, 0, data.size()));
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, 8u); // the run of five is not exactly four
    EXPECT_EQ(hit.range.length, 4u);
    hit = find(view.get(), runSearch('A', 4, true, 0, data.size()));
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, 2u);
    EXPECT_EQ(hit.range.length, 5u);
    // A run open at the end of the searched range ends there.
    hit = find(view.get(), runSearch('A', 3, false, 0, 11));
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, 8u);
    EXPECT_EQ(hit.range.length, 3u);
}

// A run that straddles a window boundary used to be judged at the window's end, and where windows end
// depended on what the view had cached before.
TEST_F(ByteViewTest, RunsAcrossWindowBoundariesDoNotDependOnTheCache)
{
    open(4000);
    Bytes content = original;
    for (auto& b : content)
        if (b == 0xAA)
            b = 0;
    for (size_t i = 996; i < 1002; i++)
        content[i] = 0xAA; // a run of six across position 1000
    for (size_t i = 2000; i < 2008; i++)
        content[i] = 0xAA; // a run of eight
    overwrite(file, 0, content);
    ByteArrayDestroy(array);
    array = fileArray(file);
    for (bool primed : {false, true}) {
        SCOPED_TRACE(primed ? "cache holds [0, 1000)" : "empty cache");
        view = newView(array);
        if (primed)
            access(view.get(), 0, 1000);
        Hit hit = find(view.get(), runSearch(0xAA, 4, false, 0, 4000));
        EXPECT_FALSE(hit.found);
        hit = find(view.get(), runSearch(0xAA, 4, true, 0, 4000));
        ASSERT_TRUE(hit.found);
        EXPECT_EQ(hit.range.offset, 996u);
        EXPECT_EQ(hit.range.length, 6u);
    }
}

// Windows of 100 MiB overlap by the needle length - 1, so matches across their boundary are found; the
// array is a sparse file, read through the gather path.
TEST_F(ByteViewTest, FindsMatchesAcrossTheHundredMebibyteWindow)
{
    const uint64_t window = BYTEVIEW_SEARCH_WINDOW;
    file = folder.path() + "/sparse.bin";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(window + 4096)), 0);
        close(fd);
    }
    overwrite(file, static_cast<off_t>(window - 1), bytesOf("XYZ"));
    array = fileArray(file);
    view = newView(array);
    const Bytes xyz = bytesOf("XYZ");
    Hit hit = find(view.get(), patternSearch(xyz, 0, window + 4096));
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, window - 1);
    // The same bytes as a run of a class that straddles the boundary.
    view = newView(array);
    ByteViewSearch search = runSearch('X', 2, true, 0, window + 4096);
    search.byteClass['Y'] = search.byteClass['Z'] = 1;
    hit = find(view.get(), search);
    ASSERT_TRUE(hit.found);
    EXPECT_EQ(hit.range.offset, window - 1);
    EXPECT_EQ(hit.range.length, 3u);
}

struct ProgressLog {
    std::vector<double> percents;
    double cancelAt = -1;
    RC failWith = RC_SUCCESS;

    static RC report(void* context, double percent, bool* cancel)
    {
        ProgressLog* self = static_cast<ProgressLog*>(context);
        self->percents.push_back(percent);
        *cancel = percent == self->cancelAt;
        return self->failWith;
    }
};

TEST_F(ByteViewTest, ReportsProgressAndStopsWhenCancelled)
{
    open(1000);
    const Bytes absent = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    ProgressLog log;
    ByteViewSearch search = patternSearch(absent, 0, 1000);
    search.progress = ProgressLog::report;
    search.progressContext = &log;
    Hit hit = find(view.get(), search);
    EXPECT_FALSE(hit.found);
    ASSERT_EQ(log.percents.size(), 99u); // positions 0 to 991: 1 % to 99 %, each once
    for (size_t i = 0; i < log.percents.size(); i++)
        EXPECT_EQ(log.percents[i], static_cast<double>(i + 1));

    // Positions before a hit are reported first, so a cancel there wins over the later hit.
    const Bytes present(original.begin() + 600, original.begin() + 604);
    search = patternSearch(present, 0, 1000);
    search.progress = ProgressLog::report;
    search.progressContext = &log;
    log = ProgressLog();
    log.cancelAt = 30;
    hit = find(view.get(), search);
    EXPECT_EQ(hit.rc, RC_SUCCESS);
    EXPECT_FALSE(hit.found);
    EXPECT_EQ(log.percents.back(), 30.0);

    log = ProgressLog();
    log.failWith = RC_CANCELED;
    EXPECT_EQ(find(view.get(), search).rc, RC_CANCELED);
    log = ProgressLog();
    hit = find(view.get(), search);
    ASSERT_TRUE(hit.found);
    EXPECT_LE(hit.range.offset, 600u);
    // The last position examined without a hit is the one before it.
    EXPECT_EQ(log.percents.back(), static_cast<double>((hit.range.offset - 1) / 10));
}

// Four pool tasks create and destroy views on an array that the GUI thread holds; the counts of arrays,
// storages and views must stay exact (run under TSan to see the races of plain counters).
TEST_F(ByteViewTest, ViewsOnSeveralThreadsShareOneArray)
{
    open(1 << 20);
    Bytes expected = original;
    ASSERT_EQ(ByteArrayInsertBytes(array, 4096, "memory piece", 12), RC_SUCCESS);
    expected.insert(expected.begin() + 4096, {'m', 'e', 'm', 'o', 'r', 'y', ' ', 'p', 'i', 'e', 'c', 'e'});
    std::vector<std::thread> tasks;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; t++) {
        tasks.emplace_back([&, t] {
            std::mt19937 random(static_cast<uint32_t>(t));
            for (int i = 0; i < 300; i++) {
                ByteArray* held = nullptr;
                ByteArrayRetain(&held, array);
                ByteView* own = nullptr;
                ByteViewCreate(&own, held);
                ByteView* extra = nullptr;
                ByteViewRetain(&extra, own);
                const uint64_t length = 1 + random() % 70000;
                const uint64_t offset = random() % (expected.size() - length);
                const uint8_t* data = nullptr;
                const BYTEARRAYRANGE range = {offset, length};
                if (ByteViewAccess(own, &range, &data) != RC_SUCCESS ||
                    memcmp(data, expected.data() + offset, length) != 0)
                    mismatches++;
                ByteViewDestroy(extra);
                ByteViewDestroy(own);
                ByteArrayDestroy(held);
            }
        });
    }
    for (int i = 0; i < 100; i++)
        if (access(view.get(), static_cast<uint64_t>(i) * 1000, 5000) !=
            Bytes(expected.begin() + i * 1000, expected.begin() + i * 1000 + 5000))
            mismatches++;
    for (auto& task : tasks)
        task.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(contentOf(array), expected);
}

// A view whose array cannot be torn down returns the failure and stays, holding the array; the next
// destroy finishes both.
TEST(ByteView, DestroyKeepsTheViewWhenItsArrayCannotBeTornDown)
{
    const Bytes bytes = bytesOf("held by the view");
    ByteStorage* storage = FailingClose::storage(bytes, 1);
    ByteArray* array = nullptr;
    ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    ASSERT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    ByteView* view = nullptr;
    ASSERT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    ASSERT_EQ(ByteArrayDestroy(array), RC_SUCCESS); // the view holds the last reference
    EXPECT_EQ(ByteViewDestroy(view), RC_FILE_CLOSE);
    ByteArray* kept = nullptr;
    ASSERT_EQ(ByteViewQueryByteArray(view, &kept), RC_SUCCESS);
    EXPECT_EQ(kept, array);
    BYTEARRAYLENGTH length = 1;
    ASSERT_EQ(ByteViewQueryLength(view, &length), RC_SUCCESS);
    EXPECT_EQ(length, bytes.size()); // the piece keeps the storage it could not release
    EXPECT_EQ(FailingClose::destroys, 0);
    EXPECT_EQ(ByteViewDestroy(view), RC_SUCCESS);
    EXPECT_EQ(FailingClose::destroys, 1);
}

} // namespace
