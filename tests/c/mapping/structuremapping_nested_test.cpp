// Runs nested through grammar references: they continue the caller's run (levels, cycle checks, cancel).
#include "c/grammarmgr.h"
#include "c/structuremapper.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace mapping_test;

using ManagerPtr = Owned<GrammarManager, GrammarManagerDestroy>;

// The checks here and in managedGrammar are EXPECT because gtest's ASSERT macros return without a
// value, which compiles only in functions returning void.
ManagerPtr newManager()
{
    GrammarManager* manager = nullptr;
    EXPECT_EQ(GrammarManagerCreate(&manager), RC_SUCCESS);
    return ManagerPtr(manager);
}

// A grammar of the manager read from the structures' text, found by its file extension.
GrammarPtr managedGrammar(GrammarManager* manager, const std::string& structures, const char* extension)
{
    Grammar* grammar = nullptr;
    EXPECT_EQ(GrammarCreate(&grammar, manager, true, "test", nullptr), RC_SUCCESS);
    // Ownership passes to the holder before the text is read, so a failed read is reported and the
    // grammar is still released by its holder.
    GrammarPtr held(grammar);
    // The grammars made here share the name G and the start structure S and differ by extension,
    // which is what a grammarref's fileextension attribute uses to pick one from the manager.
    EXPECT_EQ(readDocument(grammar, grammarDocument(structures,
                                                    std::string("name=\"G\" start=\"S\" fileextension=\"") +
                                                        extension + "\"")),
              RC_SUCCESS);
    return held;
}

// Runs the work on a thread of its own with an 8 MB stack, as the application's mapping thread has.
void onEightMegabyteStack(const std::function<void()>& work)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 8u << 20), 0);
    pthread_t thread;
    // pthread_create takes a plain function pointer, and a lambda converts to one only without
    // captures, so the work travels through the context pointer and is cast back here.
    auto run = [](void* context) -> void* {
        (*static_cast<const std::function<void()>*>(context))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    // Joining before the return keeps the caller's work, passed by address, and whatever it
    // captured by reference alive while the thread runs, and lets the caller read the results
    // without a race.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

// Counts lines, not occurrences: a line holding the text twice counts once.
size_t countOf(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

// Each level maps one byte and enters the grammar again one byte further on, so no position
// repeats and the level limit has to end the run. Levels 0 to 50 use 51 of the 100 bytes, which
// rules out the end of the data as the reason.
TEST(NestedMappingTest, AGrammarReferringToItselfStopsAtLevelFiftyOne)
{
    ManagerPtr manager = newManager();
    GrammarPtr grammar = managedGrammar(manager.get(), R"(
<structure name="S">
    <number name="a" type="integer" length="1"/>
    <grammarref name="again" fileextension="slf" repeatmin="0"/>
</structure>)",
                                        "slf");
    ArrayPtr array = arrayOf(Bytes(100, 1));
    LogMessages log(true);
    ResultsPtr results = newResults();
    onEightMegabyteStack([&] {
        // The mapper lives and dies on the thread with the set stack size; the log and the results
        // are declared outside so that they can be checked after the join.
        MapperPtr mapper = mapperOf(grammar.get(), array.get(), log.source());
        EXPECT_EQ(StructureMapperProcessFile(mapper.get(), results.get(), nullptr, nullptr), RC_SUCCESS);
    });
    EXPECT_EQ(loggedCount(log, "Structure recursion level reached '51' - stop here"), 1u);
    EXPECT_EQ(countOf(linesOf(results.get()), "a[0]"), 51u) << "levels 0 to 50 map one byte each";
}

// The reference comes before the element that takes a byte, so the nested run would start S at
// position 0 again while the outer S is still open there. The message shows that the nested run
// knows what its caller is mapping; the call still returns RC_SUCCESS.
TEST(NestedMappingTest, AGrammarReferringToItselfAtItsOwnStartStops)
{
    ManagerPtr manager = newManager();
    GrammarPtr grammar = managedGrammar(manager.get(), R"(
<structure name="S">
    <grammarref name="again" fileextension="slf"/>
    <number name="a" type="integer" length="1"/>
</structure>)",
                                        "slf");
    ArrayPtr array = arrayOf(Bytes(8, 1));
    LogMessages log(true);
    MapperPtr mapper = mapperOf(grammar.get(), array.get(), log.source());
    ResultsPtr results = newResults();
    EXPECT_EQ(StructureMapperProcessFile(mapper.get(), results.get(), nullptr, nullptr), RC_SUCCESS);
    EXPECT_TRUE(logged(log, "Structure 'S' already being mapped at pos '0' - stop here"));
}

TEST(NestedMappingTest, ACancelReachesANestedRun)
{
    // The outer grammar hands the whole file to a grammar of unlimited two-byte records.
    ManagerPtr manager = newManager();
    GrammarPtr inner = managedGrammar(manager.get(), R"(
<structure name="S" length="remaining">
    <structure name="R" repeatmax="unlimited">
        <number name="a" type="integer" length="1"/>
        <number name="b" type="integer" length="1"/>
    </structure>
</structure>)",
                                      "inr");
    GrammarPtr outer = managedGrammar(
        manager.get(), R"(<structure name="S"><grammarref name="all" fileextension="inr"/></structure>)",
        "out");
    // 8 MiB at two bytes a record makes 4194304 records, meant to keep the run busy well past the
    // 50 ms after which the cancel comes.
    ArrayPtr array = arrayOf(Bytes(8u << 20, 3));
    LogMessages log(true);
    MapperPtr mapper = mapperOf(outer.get(), array.get(), log.source());
    ResultsPtr results = newResults();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(StructureMapperCancel(mapper.get()), RC_SUCCESS);
    });
    EXPECT_EQ(StructureMapperProcessFile(mapper.get(), results.get(), nullptr, nullptr), RC_SUCCESS);
    // The thread uses the mapper by reference, so it must end before the mapper goes out of scope;
    // destroying a std::thread that is still joinable would also terminate the program.
    canceller.join();
    EXPECT_TRUE(logged(log, "Structure mapping canceled")) << ::testing::PrintToString(log.messages());
    uint32_t live = 0;
    ASSERT_EQ(ResultsQueryLiveCount(results.get(), &live), RC_SUCCESS);
    // A complete run would hold three results a record, the start of R plus a and b, so at least
    // 4194304 * 3 = 12582912. Fewer live results mean it was cut short.
    EXPECT_LT(live, (8u << 20) / 2 * 3) << "stopped before the last record";
}

// Each grammar file of the reader's fixtures maps the same bytes to the same results whether or not the
// mapper has a log source to write its messages to.
TEST(NestedMappingTest, EveryFixtureMapsAlikeWithAndWithoutALogSource)
{
    const Bytes bytes = bytes_test::randomBytes(4096, 23);
    size_t mapped = 0;
    for (const char* name : {"all-kinds.xml", "forward-references.xml", "inheritance.xml", "iso-8859-1.xml",
                             "legacy-cdata.xml", "minimal.xml", "relative-main.xml", "scripts.xml"}) {
        ManagerPtr manager = newManager();
        LogMessages readLog;
        Grammar* read = nullptr;
        char version[GRAMMAR_VERSION_SIZE] = "";
        const std::string path = std::string(PLENWOOD_SOURCE_DIR) + "/tests/c/data/grammars/" + name;
        ASSERT_EQ(
            GrammarManagerReadGrammarFile(manager.get(), version, text(path).get(), readLog.log(), &read),
            RC_SUCCESS)
            << name;
        // Declared after the manager and therefore destroyed before it.
        GrammarPtr grammar(read);
        std::vector<std::string> lines[2];
        bool failed[2] = {false, false};
        // Pass 0 has no log source and pass 1 has one. Both share the grammar and the bytes but
        // get a fresh mapper and fresh results.
        for (int withLog = 0; withLog < 2; withLog++) {
            ArrayPtr array = arrayOf(bytes);
            LogMessages log(true);
            MapperPtr mapper = mapperOf(grammar.get(), array.get(), withLog != 0 ? log.source() : nullptr);
            ResultsPtr results = newResults();
            // What the run prints is captured and shown only if the return code is wrong.
            testing::internal::CaptureStdout();
            const RC rc = StructureMapperProcessFile(mapper.get(), results.get(), &failed[withLog], nullptr);
            const std::string printed = testing::internal::GetCapturedStdout();
            EXPECT_EQ(rc, RC_SUCCESS) << name << " " << printed << ::testing::PrintToString(log.messages());
            lines[withLog] = linesOf(results.get());
        }
        EXPECT_EQ(lines[0], lines[1]) << name;
        EXPECT_EQ(failed[0], failed[1]) << name;
        // Counting one pass is enough, as the two lists were just compared. The total guards
        // against comparing nothing but empty lists, which would pass without proving anything.
        mapped += lines[1].size();
    }
    // Fixtures whose start structure must match a magic number map nothing over random bytes; the others do.
    EXPECT_GT(mapped, 10u);
}

} // namespace
