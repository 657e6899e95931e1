// Every counted record family keeps its count across threads and frees itself exactly once, and a last
// release whose teardown fails keeps the record for a later destroy.
#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/byteview.h"
#include "c/gio.h"
#include "c/gioimpl.h"
#include "c/lineproducer.h"
#include "c/lineproducersimple.h"
#include "c/log.h"
#include "c/record.h"
#include "c/sortedcollection.h"
#include "c/strfactory.h"
#include "c/strutil.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// One family: how to make a record, take and drop a reference, and use it (which a sanitizer build
// reports when the record was freed too early).
struct Family {
    std::string name;
    // Must return a record with one reference, which the caller has to drop through destroy.
    std::function<void*()> create;
    std::function<RC(void*)> retain;
    std::function<RC(void*)> destroy;
    std::function<RC(void*)> use;
};

// Wraps one family's typed functions in functions on void*, so that a single test body can serve
// them all. The casts back to T are valid because every record passed in came from the same
// family's create.
template <typename T>
Family family(const char* name, std::function<T*()> create, RC (*retain)(T**, T*), RC (*destroy)(T*),
              std::function<RC(T*)> use)
{
    return Family{
        name,
        [create]() -> void* { return create(); },
        [retain](void* record) {
            // Retain hands back a pointer through its first argument. It is discarded here,
            // because the test goes on using the pointer it already has and needs only the raised
            // count.
            T* out = nullptr;
            return retain(&out, static_cast<T*>(record));
        },
        [destroy](void* record) { return destroy(static_cast<T*>(record)); },
        [use](void* record) { return use(static_cast<T*>(record)); },
    };
}

// Gives the three-way result a comparison callback needs: -1, 0 or 1. The collection in this test
// stays empty, so the order of its entries plays no part.
int compareAddresses(const void* a, const void* b, int)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Returns an array of 8 bytes, without the string's terminator, and with one reference that the
// caller must drop.
ByteArray* makeArray()
{
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayInsertBytes(array, 0, "plenwood", 8), RC_SUCCESS);
    return array;
}

// The names become part of the test names, so each must be unique and contain only letters, digits
// or underscores. The values filled in by the use functions are ignored; what counts is that the
// record can still be read.
std::vector<Family> families()
{
    return {
        family<ByteArray>("ByteArray", makeArray, ByteArrayRetain, ByteArrayDestroy,
                          [](ByteArray* a) {
                              BYTEARRAYLENGTH length = 0;
                              return ByteArrayQueryLength(a, &length);
                          }),
        family<ByteStorage>(
            "ByteStorage",
            []() {
                ByteStorage* storage = nullptr;
                EXPECT_EQ(ByteStorageCreateFromMemory(&storage, "abc", 3, false), RC_SUCCESS);
                return storage;
            },
            ByteStorageRetain, ByteStorageDestroy,
            [](ByteStorage* s) {
                uint64_t length = 0;
                return ByteStorageQueryLength(s, &length);
            }),
        family<ByteView>(
            "ByteView",
            []() {
                ByteArray* array = makeArray();
                ByteView* view = nullptr;
                EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
                // Leaves the view as the array's holder: the later use reads through the view, so
                // it must have kept a reference of its own. The array then has to go together with
                // the view's last release.
                ByteArrayDestroy(array);
                return view;
            },
            ByteViewRetain, ByteViewDestroy,
            [](ByteView* v) {
                BYTEARRAYLENGTH length = 0;
                return ByteViewQueryLength(v, &length);
            }),
        family<GioStream>(
            "GioStream",
            []() {
                GioStream* stream = nullptr;
                EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
                return stream;
            },
            GioRetain, GioDestroy,
            [](GioStream* s) {
                bool open = true;
                return GioQueryOpen(s, &open);
            }),
        family<LineProducer>(
            "LineProducer",
            []() {
                ByteArray* array = makeArray();
                LineProducer* producer = nullptr;
                EXPECT_EQ(LineProducerSimpleCreate(&producer, array, nullptr), RC_SUCCESS);
                // As with the view, the producer must hold its own reference to the array from
                // here on.
                ByteArrayDestroy(array);
                return producer;
            },
            LineProducerRetain, LineProducerDestroy,
            [](LineProducer* p) {
                uint64_t count = 0;
                return LineProducerQueryLineCount(p, &count);
            }),
        family<SortedCollection>(
            "SortedCollection",
            []() {
                SortedCollection* collection = nullptr;
                EXPECT_EQ(SortedCollectionCreate(&collection, compareAddresses, nullptr, nullptr),
                          RC_SUCCESS);
                return collection;
            },
            SortedCollectionRetain, SortedCollectionDestroy,
            [](SortedCollection* c) {
                int32_t count = 0;
                return SortedCollectionQueryCount(c, &count);
            }),
        family<StringFactory>(
            "StringFactory",
            []() {
                StringFactory* factory = nullptr;
                EXPECT_EQ(StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL), RC_SUCCESS);
                return factory;
            },
            StringFactoryRetain, StringFactoryDestroy,
            [](StringFactory* f) {
                StringEncoding encoding = nullptr;
                return StringFactoryQueryEncodingName(f, &encoding, "UTF-8");
            }),
        family<TarnString>(
            "TarnString",
            []() {
                TarnString* string = nullptr;
                EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, "plenwood"), RC_SUCCESS);
                return string;
            },
            StringRetain, StringDestroy,
            [](TarnString* s) {
                bool empty = true;
                return StringQueryEmpty(s, &empty);
            }),
        family<Log>(
            "Log",
            []() {
                Log* log = nullptr;
                EXPECT_EQ(LogCreate(&log), RC_SUCCESS);
                return log;
            },
            LogRetain, LogDestroy,
            [](Log* l) {
                uint32_t mask = 0;
                return LogQuerySeverityMask(l, &mask);
            }),
        family<LogSrc>(
            "LogSrc",
            []() {
                LogSrc* source = nullptr;
                EXPECT_EQ(LogSrcCreate(&source), RC_SUCCESS);
                return source;
            },
            LogSrcRetain, LogSrcDestroy,
            [](LogSrc* s) {
                uint32_t mask = 0;
                return LogSrcQuerySeverityMask(s, &mask);
            }),
        family<LogDest>(
            "LogDest",
            []() {
                LogDest* destination = nullptr;
                EXPECT_EQ(LogDestCreate(&destination, 0), RC_SUCCESS);
                return destination;
            },
            LogDestRetain, LogDestDestroy, [](LogDest* d) { return LogDestFlush(d); }),
    };
}

class RecordFamily : public ::testing::TestWithParam<Family> {};

// Eight threads each take and drop 100,000 references while the creator and one extra reference stay;
// afterwards one destroy must leave the record usable and the next must free it (a sanitizer build
// reports a use after free or a leak if the count went astray).
TEST_P(RecordFamily, CountSurvivesConcurrentRetainReleaseAndLastReleaseFreesOnce)
{
    const Family& f = GetParam();
    void* record = f.create();
    ASSERT_NE(record, nullptr);
    // Raises the count to 2, so the threads below can never bring it to zero however their calls
    // interleave.
    ASSERT_EQ(f.retain(record), RC_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&f, record]() {
            // Each thread holds at most one extra reference at a time, so the count moves between
            // 2 and 10. An increment or decrement that was not atomic would very likely go astray
            // over this many rounds.
            for (int i = 0; i < 100000; i++) {
                // Reports a failure without leaving the loop, so each retain is still followed by
                // its release check in the next round.
                if (f.retain(record) != RC_SUCCESS || f.destroy(record) != RC_SUCCESS)
                    ADD_FAILURE() << "retain or release failed";
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // With the threads joined the count is back at 2. This destroy brings it to 1, the use below
    // must still work, and the final destroy frees the record.
    EXPECT_EQ(f.destroy(record), RC_SUCCESS);
    EXPECT_EQ(f.use(record), RC_SUCCESS);
    EXPECT_EQ(f.destroy(record), RC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Engine, RecordFamily, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

// A counted record of this file's own, to check the rule in one place.
struct Probe {
    RecordHeader header;
    // Counts how often a release ran the teardown, including the attempts that failed.
    int teardowns;
    // What the next teardown returns, which lets a test make the last release fail and later
    // succeed.
    RC teardownResult;
};

// Drops one reference and reports through freed whether the record is gone. A separate flag is
// needed because after a successful last release the probe can no longer be read.
RC releaseProbe(Probe* probe, bool* freed)
{
    *freed = false;
    // RecordRelease runs this function only when the last reference is being dropped. An error
    // from it must leave that reference in place.
    return RecordRelease(probe, [probe, freed]() -> RC {
        probe->teardowns++;
        // The failure has to return before RecordFree, since the caller keeps using the record
        // afterwards.
        if (probe->teardownResult != RC_SUCCESS)
            return probe->teardownResult;
        RecordFree(probe);
        *freed = true;
        return RC_SUCCESS;
    });
}

TEST(Record, CreateGivesAZeroedRecordWithOneReferenceAndItsTag)
{
    Probe* probe = RecordCreate<Probe>(RecordTag("STRU"));
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(RecordQueryReferences(probe), 1u);
    // The character codes are 0x53, 0x54, 0x52 and 0x55. With the first in the lowest byte they
    // read 0x55525453 as a number.
    EXPECT_EQ(probe->header.tag, 0x55525453u); // 'S' 'T' 'R' 'U' from the low byte up
    EXPECT_EQ(probe->teardowns, 0);
    // Frees the record directly, without going through the reference count.
    RecordFree(probe);
}

TEST(Record, FailedTeardownKeepsTheRecordWithTheCallersReference)
{
    Probe* probe = RecordCreate<Probe>();
    ASSERT_NE(probe, nullptr);
    // Raises the count to 2. The first release then only lowers it to 1 and runs no teardown,
    // which is why the counter is still 0 below.
    RecordRetain(probe);
    bool freed = false;
    EXPECT_EQ(releaseProbe(probe, &freed), RC_SUCCESS);
    EXPECT_FALSE(freed);
    EXPECT_EQ(probe->teardowns, 0);

    probe->teardownResult = RC_FILE_CLOSE;
    EXPECT_EQ(releaseProbe(probe, &freed), RC_FILE_CLOSE);
    EXPECT_FALSE(freed);
    EXPECT_EQ(probe->teardowns, 1);
    // The failed release gave the last reference back, so the count reads 1 and not 0, and the
    // caller still owes one release.
    EXPECT_EQ(RecordQueryReferences(probe), 1u);

    // With the teardown able to succeed, the same reference can be dropped again, and this time
    // the record is freed.
    probe->teardownResult = RC_SUCCESS;
    EXPECT_EQ(releaseProbe(probe, &freed), RC_SUCCESS);
    EXPECT_TRUE(freed);
}

// Back ends whose close fails once: the record that owns them must survive the failed destroy and go with
// the next one, closing only once.
struct FailingBackEnd {
    // Counts close calls, failed ones included, so a repeated close shows as 2.
    int closes = 0;
    int destroys = 0;
    bool failClose = true;
};
// Every back-end handle in these tests points to this one object, so each test resets it first,
// and two of them cannot run at the same time in one process.
FailingBackEnd gBackEnd;

RC failingCreate(void** handle)
{
    *handle = &gBackEnd;
    return RC_SUCCESS;
}
// Counts the call and frees nothing, since the handle points to a global.
RC failingDestroy(void*)
{
    gBackEnd.destroys++;
    return RC_SUCCESS;
}
// Has to succeed, because the tests need an opened record whose destroy has something to close.
RC failingOpen(void*, uint32_t, const TarnString*)
{
    return RC_SUCCESS;
}
RC failingClose(void*)
{
    // Counted before the result is chosen, so the failing call is included.
    gBackEnd.closes++;
    return gBackEnd.failClose ? RC_FILE_CLOSE : RC_SUCCESS;
}

TEST(Record, StreamWhoseCloseFailsIsKeptAndFinishedByTheNextDestroy)
{
    gBackEnd = FailingBackEnd();
    // Operations not set below stay null; this test uses just these four.
    GioFunctions functions = {};
    functions.create = failingCreate;
    functions.destroy = failingDestroy;
    functions.open = failingOpen;
    functions.close = failingClose;
    GioStream* stream = nullptr;
    ASSERT_EQ(GioCreate(&stream, &functions), RC_SUCCESS);
    TarnString* path = nullptr;
    ASSERT_EQ(StringCreateFromUtf8String(&path, nullptr, "unused"), RC_SUCCESS);
    ASSERT_EQ(GioOpen(stream, 0, path), RC_SUCCESS);
    StringDestroy(path);

    // Dropping the last reference closes the stream, and the failure is passed on. The back end
    // must not be destroyed yet, because the record still owns it.
    EXPECT_EQ(GioDestroy(stream), RC_FILE_CLOSE);
    EXPECT_EQ(gBackEnd.destroys, 0);
    // The back end would still fail if it were closed again. Success, with the close count staying
    // at 1, shows that the second destroy goes straight to the back end's own destroy.
    EXPECT_EQ(GioDestroy(stream), RC_SUCCESS);
    EXPECT_EQ(gBackEnd.closes, 1);
    EXPECT_EQ(gBackEnd.destroys, 1);
}

// Does the same as failingCreate, but with the extra open parameter that a log destination's
// create receives.
RC destinationCreate(void** handle, void*)
{
    *handle = &gBackEnd;
    return RC_SUCCESS;
}
RC destinationOpen(void*, const char*)
{
    return RC_SUCCESS;
}

TEST(Record, LogDestinationWhoseCloseFailsKeepsItsLogUntilTheNextDestroy)
{
    gBackEnd = FailingBackEnd();
    LOGDEST_FUNCTIONS functions = {};
    functions.create = destinationCreate;
    functions.open = destinationOpen;
    functions.close = failingClose;
    functions.destroy = failingDestroy;
    LogDest* destination = nullptr;
    ASSERT_EQ(LogDestCreateWithFunctions(&destination, 0, &functions, nullptr), RC_SUCCESS);
    // Opening matters here: the test relies on a close during the log's teardown, and that close
    // is what fails.
    ASSERT_EQ(LogDestOpen(destination, "unused"), RC_SUCCESS);
    Log* log = nullptr;
    ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
    ASSERT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
    ASSERT_EQ(LogDestDestroy(destination), RC_SUCCESS); // the log holds the last reference now

    // The log's teardown meets the failing close: both records stay.
    EXPECT_EQ(LogDestroy(log), RC_FILE_CLOSE);
    EXPECT_EQ(gBackEnd.destroys, 0);
    uint32_t mask = 0;
    // A query on the log after the failed destroy shows that the log is still usable and not
    // partly freed.
    EXPECT_EQ(LogQuerySeverityMask(log, &mask), RC_SUCCESS);
    // Finishes the interrupted teardown: the destination is released without a second close, its
    // handle is destroyed once, and the log goes with it.
    EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
    EXPECT_EQ(gBackEnd.closes, 1);
    EXPECT_EQ(gBackEnd.destroys, 1);
}

} // namespace
