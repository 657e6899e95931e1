// The mapper record: creation, its queries and setters, the entry points scripts call, the dump, progress and
// cancel.
#include "c/mapperimpl.h"
#include "c/structuremapper.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace mapping_test;

// A record takes two bytes and may repeat without limit, so the data length alone sets the number
// of records: 4 bytes give two, 16 give eight.
const char* const kRecords = R"(
<structure name="S" length="remaining">
    <structure name="Record" repeatmax="unlimited">
        <number name="a" type="integer" length="1"/>
        <number name="b" type="integer" length="1"/>
    </structure>
</structure>)";

TEST(StructureMapperTest, CreationChoosesEngineKindAndVerbosity)
{
    GrammarPtr grammar = grammarOf(kRecords);
    ArrayPtr array = arrayOf(bytes_test::countingBytes(16));
    // The engine kind is not simply the environment number: 0 gives 1, 1 gives 2 and 3 gives 4,
    // but 7 gives 0.
    struct Case {
        uint32_t environment;
        SCRIPT_ENGINE_KIND kind;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{7, 0}}) {
        MapperPtr mapper = mapperOf(grammar.get(), array.get(), nullptr, c.environment);
        ASSERT_NE(mapper, nullptr);
        EXPECT_EQ(mapper->engineKind, c.kind) << c.environment;
        EXPECT_EQ(mapper->verbose, 1u) << "no log source";
    }
    LogMessages log(true);
    // A new mapper is created after each mask change, so each one is judged by the mask in force
    // when it was made. Verbosity is 0 with this mask, 2 with all severities and messages, and 1
    // when there is no log source at all.
    ASSERT_EQ(LogSetSeverityMask(log.log(), 31), RC_SUCCESS);
    EXPECT_EQ(mapperOf(grammar.get(), array.get(), log.source())->verbose, 0u);
    ASSERT_EQ(LogSetSeverityMask(log.log(), LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES), RC_SUCCESS);
    EXPECT_EQ(mapperOf(grammar.get(), array.get(), log.source())->verbose, 2u);

    StructureMapper* mapper = nullptr;
    // Grammar and array are required, while the log source may be null, as the mappers above show.
    // A refused creation must leave the caller's pointer null.
    EXPECT_EQ(StructureMapperCreate(&mapper, 1, nullptr, array.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StructureMapperCreate(&mapper, 1, grammar.get(), nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(mapper, nullptr);
    EXPECT_EQ(StructureMapperSetTopLevel(nullptr, false), RC_INVALID_PARAMETER);
}

TEST(StructureMapperTest, CurrentOffsetStaysWithinTheData)
{
    Mapping m(kRecords, bytes_test::countingBytes(16));
    int64_t offset = -1;
    EXPECT_EQ(StructureMapperSetCurrentOffset(m.mapper.get(), 5), RC_SUCCESS);
    EXPECT_EQ(StructureMapperQueryCurrentOffset(m.mapper.get(), &offset), RC_SUCCESS);
    EXPECT_EQ(offset, 5);
    // With 16 bytes the valid offsets are 0 to 15, so 16 is the first one refused. Each refusal
    // must leave the earlier offset of 5 in place.
    for (int64_t refused : {int64_t{16}, int64_t{-1}, INT64_MAX}) {
        EXPECT_EQ(StructureMapperSetCurrentOffset(m.mapper.get(), refused), RC_OUT_OF_RANGE) << refused;
        EXPECT_EQ(StructureMapperQueryCurrentOffset(m.mapper.get(), &offset), RC_SUCCESS);
        EXPECT_EQ(offset, 5);
    }
    EXPECT_TRUE(logged(m.log, "MAP Can't set current offset '16' - length is only '16'"));
    // Without a log source the refusal is the same.
    MapperPtr quiet = mapperOf(m.grammar.get(), m.array.get(), nullptr);
    EXPECT_EQ(StructureMapperSetCurrentOffset(quiet.get(), 16), RC_OUT_OF_RANGE);
}

TEST(StructureMapperTest, DynamicEndiannessFallsBackToTheCurrentStructure)
{
    GrammarPtr grammar = grammarOf(
        R"(<structure name="S" endian="little"><number name="a" type="integer" length="1"/></structure>)");
    ArrayPtr array = arrayOf(bytes_test::countingBytes(4));
    MapperPtr mapper = mapperOf(grammar.get(), array.get(), nullptr);
    ENDIAN_TYPE order = ENDIAN_UNKNOWN;
    EXPECT_EQ(StructureMapperQueryDynamicEndianness(mapper.get(), nullptr), RC_INVALID_PARAMETER);
    // An order set explicitly is what the mapper reports. Setting it to undefined clears it again,
    // and only then does the structure's own order count.
    EXPECT_EQ(StructureMapperSetDynamicEndianness(mapper.get(), ENDIAN_BIG), RC_SUCCESS);
    EXPECT_EQ(StructureMapperQueryEndianness(mapper.get(), &order), RC_SUCCESS);
    EXPECT_EQ(order, ENDIAN_BIG);
    EXPECT_EQ(StructureMapperSetDynamicEndianness(mapper.get(), ENDIAN_UNDEFINED), RC_SUCCESS);
    // No mapping is running that would set the current structure, so the test writes the field
    // directly and takes the borrowed pointer out again afterwards.
    mapper->currentStructure = structureNamed(grammar.get(), "S");
    EXPECT_EQ(StructureMapperQueryDynamicEndianness(mapper.get(), &order), RC_SUCCESS);
    EXPECT_EQ(order, ENDIAN_LITTLE);
    mapper->currentStructure = nullptr;

    // The made-up pointer is never dereferenced. It is there so that a null afterwards proves the
    // query wrote its output, although it found no engine and still returned success.
    ScriptEngine* engine = reinterpret_cast<ScriptEngine*>(1);
    EXPECT_EQ(StructureMapperQueryScriptEngine(mapper.get(), static_cast<SCRIPT_LANGUAGE>(2), &engine),
              RC_SUCCESS);
    EXPECT_EQ(engine, nullptr);
}

TEST(StructureMapperTest, EntryPointsCheckTheirRange)
{
    Mapping m(kRecords, bytes_test::countingBytes(16));
    // Despite the variable's name this is the outer structure S, not the repeated one inside it.
    Structure* record = structureNamed(m.grammar.get(), "S");
    ASSERT_NE(record, nullptr);
    int64_t length = -1;
    bool stop = true;
    // The pair is position and length. An empty range exactly at the end of the data is accepted,
    // and the stop flag, which starts as true, must come back false.
    const uint64_t atEnd[2] = {16, 0};
    EXPECT_EQ(StructureMapperProcessStructureAtPosition(m.mapper.get(), record, atEnd, &length, nullptr,
                                                        &stop, nullptr),
              RC_SUCCESS);
    EXPECT_FALSE(stop);
    struct Case {
        uint64_t position;
        uint64_t length;
    };
    // The first case ends at 17, one byte too far, and the second starts behind the end. The other
    // two overflow: 5 plus the largest 64-bit number wraps to 4, and that number plus 2 wraps to
    // 1. A check that only compared the sum with 16 would let both through.
    for (const Case& c : {Case{10, 7}, Case{17, 0}, Case{5, UINT64_MAX}, Case{UINT64_MAX, 2}}) {
        const uint64_t range[2] = {c.position, c.length};
        EXPECT_EQ(StructureMapperProcessStructureAtPosition(m.mapper.get(), record, range, &length, nullptr,
                                                            &stop, nullptr),
                  RC_OUT_OF_RANGE)
            << c.position << "+" << c.length;
        // The refusal must not depend on being able to log it, so each range is tried again on a
        // mapper without a log source.
        MapperPtr quiet = mapperOf(m.grammar.get(), m.array.get(), nullptr);
        EXPECT_EQ(StructureMapperProcessStructureAtPosition(quiet.get(), record, range, &length, nullptr,
                                                            &stop, nullptr),
                  RC_OUT_OF_RANGE);
    }
    EXPECT_TRUE(logged(m.log,
                       "Trying to map structure at position '5' with length '18446744073709551615' - exceeds "
                       "file length '16'"));
    // Scripts call these while a structure is mapped; outside a mapping there is no frame to work on.
    EXPECT_EQ(StructureMapperProcessStructure(m.mapper.get(), record, &length, nullptr, &stop, nullptr),
              RC_INVALID_CONTEXT);
    StructureElement* element = nullptr;
    ASSERT_EQ(StructureQueryElementByIndex(structureNamed(m.grammar.get(), "S"), 0, &element), RC_SUCCESS);
    bool notMatched = false;
    EXPECT_EQ(StructureMapperProcessElementWithSize(m.mapper.get(), element, 1, &length, &notMatched),
              RC_INVALID_CONTEXT);
    EXPECT_EQ(StructureMapperProcessElementWithSizeBits(m.mapper.get(), element, 8, &length, &notMatched),
              RC_INVALID_CONTEXT);
}

TEST(StructureMapperTest, DumpWritesTheTreeWithBraces)
{
    Mapping m(kRecords, Bytes{1, 2, 3, 4});
    // Four bytes make two records. The line "Record [1] (2)" is the second repeat, counted from
    // zero, and it starts at byte 2.
    const std::string dump = dumpOf(m.mapper.get());
    EXPECT_EQ(dump, " Root [0] (0)\n"
                    " {\n"
                    "    S [0] (0)\n"
                    "    {\n"
                    "        Record [0] (0)\n"
                    "        {\n"
                    "            a: 1 [0]\n"
                    "            b: 2 [0]\n"
                    "        }\n"
                    "        Record [1] (2)\n"
                    "        {\n"
                    "            a: 3 [0]\n"
                    "            b: 4 [0]\n"
                    "        }\n"
                    "    }\n"
                    " }\n");
    // Starting from a non-null marker shows that the query really stores null.
    Results* current = reinterpret_cast<Results*>(1);
    EXPECT_EQ(StructureMapperQueryCurrentResults(m.mapper.get(), &current), RC_SUCCESS);
    EXPECT_EQ(current, nullptr) << "the dump lets its results go";
}

TEST(StructureMapperTest, TheMapperHoldsItsCurrentResults)
{
    Mapping m(kRecords, Bytes{1, 2, 3, 4});
    bool failed = true;
    // No results container is passed in, so the mapper works on one of its own and keeps it after
    // the run, unlike the dump. The flag starts as true to prove that the call writes it.
    ASSERT_EQ(StructureMapperProcessFile(m.mapper.get(), nullptr, &failed, nullptr), RC_SUCCESS);
    EXPECT_FALSE(failed);
    Results* current = nullptr;
    ASSERT_EQ(StructureMapperQueryCurrentResults(m.mapper.get(), &current), RC_SUCCESS);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(linesOf(current).size(), 8u) << "root, S, two records of a start and two elements";
}

// The mapper hands the context pointer back to the static callback, which finds its log through
// it. The object must therefore outlive the run.
struct ProgressLog {
    std::vector<double> reports;
    int cancelAt = -1;
    static RC report(void* context, StructureMapper*, const char* text, double progress, bool* cancel)
    {
        auto* self = static_cast<ProgressLog*>(context);
        EXPECT_STREQ(text, "Mapping structures ...");
        self->reports.push_back(progress);
        // The report is stored before the count is compared, so the setting is one-based: 3
        // cancels during the third report. The default of -1 never matches, and the flag is
        // otherwise left untouched.
        if (static_cast<int>(self->reports.size()) == self->cancelAt)
            *cancel = true;
        return RC_SUCCESS;
    }
};

TEST(StructureMapperTest, ProgressRisesAndACancelEndsTheRun)
{
    Mapping m(kRecords, bytes_test::countingBytes(8));
    ProgressLog progress;
    ASSERT_EQ(StructureMapperSetProgressCallback(m.mapper.get(), ProgressLog::report, &progress), RC_SUCCESS);
    ASSERT_EQ(m.run(), RC_SUCCESS);
    // The cancelled run below uses the same grammar and data and stops at its third report, so at
    // least three must occur.
    ASSERT_GE(progress.reports.size(), 3u);
    EXPECT_EQ(progress.reports.front(), 0.0);
    EXPECT_EQ(progress.reports.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(progress.reports.begin(), progress.reports.end()));

    Mapping cancelled(kRecords, bytes_test::countingBytes(8));
    ProgressLog stopper;
    stopper.cancelAt = 3;
    ASSERT_EQ(StructureMapperSetProgressCallback(cancelled.mapper.get(), ProgressLog::report, &stopper),
              RC_SUCCESS);
    const std::string dump = dumpOf(cancelled.mapper.get());
    EXPECT_TRUE(logged(cancelled.log, "MAP Structure mapping canceled"));
    // This text occurs only where the root's brace closes directly after that of S, at the very
    // end of a complete dump. Inner braces are indented further and don't match.
    EXPECT_EQ(dump.find(" }\n }\n"), std::string::npos) << "no final post-pass after a cancel:\n" << dump;
}

TEST(StructureMapperTest, ACancelFromAnotherThreadEndsTheRunFast)
{
    // Unlimited records over 4 MB: long enough to be cancelled while it runs.
    Mapping m(kRecords, Bytes(4u << 20, 7), false);
    std::atomic<bool> started{false};
    ProgressLog progress;
    // The callback only signals that mapping has begun and never sets the cancel flag, so the run
    // can be ended only by the other thread. The flag is atomic because the two threads share it.
    const auto mark = [](void* context, StructureMapper*, const char*, double, bool*) -> RC {
        static_cast<std::atomic<bool>*>(context)->store(true);
        return RC_SUCCESS;
    };
    ASSERT_EQ(StructureMapperSetProgressCallback(m.mapper.get(), mark, &started), RC_SUCCESS);
    std::thread canceller([&] {
        // Waiting for the first report keeps the cancel from arriving before the run, and the
        // short sleep lets some records be mapped first.
        while (!started.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(StructureMapperCancel(m.mapper.get()), RC_SUCCESS);
    });
    // A cancelled run still returns success. EXPECT matters here: an ASSERT that failed would
    // leave the test before the join, and destroying a thread that was not joined terminates the
    // program.
    EXPECT_EQ(m.run(), RC_SUCCESS);
    canceller.join();
    uint32_t live = 0;
    ASSERT_EQ(ResultsQueryLiveCount(m.results.get(), &live), RC_SUCCESS);
    // A full run would have 2097152 records with three results each, 6291456 in all, besides the
    // root and S.
    EXPECT_LT(live, (4u << 20) / 2 * 3) << "stopped before the last record";
    // Every later run on the mapper ends at once.
    ResultsPtr again = newResults();
    // The cancel stays in force on the mapper, yet the call reports success. An untouched
    // container serves as the baseline, as it already has a line for its root.
    ASSERT_EQ(StructureMapperProcessFile(m.mapper.get(), again.get(), nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(linesOf(again.get()), linesOf(newResults().get())) << "nothing added";
}

} // namespace
