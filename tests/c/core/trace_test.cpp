/*
 * Pins down where trace lines go: to a file, a callback or stderr, filtered by level and by a
 * per-thread line budget. A null trace argument selects the process-wide trace, whose creates are
 * counted and need as many destroys, while tests with a trace of their own pass its handle.
 * Trouble inside tracing shows on stderr while TraceMessage still returns success, so tests
 * capture stderr around the calls they check. Expected file lines rely on fixed columns, with the
 * level starting at offset 17.
 */
#include "c/trace.h"

#include "c/error.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test gets its own temporary directory as TMPDIR. The process-wide trace is shared by the whole
// binary, so every test that creates it destroys it as often before it ends.
class TraceTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
        // string literal.
        char pattern[] = "/tmp/trace_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        // Copied into oldTmpdir before setenv runs, as setenv may invalidate the pointer that
        // getenv returned.
        const char* old = getenv("TMPDIR");
        hadTmpdir = old != nullptr;
        if (hadTmpdir)
            oldTmpdir = old;
        setenv("TMPDIR", directory.c_str(), 1);
        defaultPath = directory + "/Plenwood.trc";
    }

    void TearDown() override
    {
        // A variable that was not set is removed again rather than left empty. This also undoes a
        // TMPDIR that the test itself changed.
        if (hadTmpdir)
            setenv("TMPDIR", oldTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        ASSERT_EQ(system(("rm -rf '" + directory + "'").c_str()), 0);
    }

    // The struct only points at the path and the context, so tests keep both alive until the trace
    // is destroyed.
    static TraceSettings settings(const char* path, int32_t level, FNTRACECALLBACK callback = nullptr,
                                  void* context = nullptr)
    {
        return TraceSettings{path, level, callback, context};
    }

    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is gone.
    static bool exists(const std::string& path)
    {
        struct stat status;
        return lstat(path.c_str(), &status) == 0;
    }

    static std::string contentsOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A missing file gives an empty list, which is what the level case -1 expects.
    static std::vector<std::string> linesOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string directory;
    std::string defaultPath;
    bool hadTmpdir = false;
    std::string oldTmpdir;
};

// The file appears with the first line, not at create. A line is the source right-aligned to 10
// characters, a space, the line number right-aligned to 5 and another space, so the level starts
// at 10 + 1 + 5 + 1 = 17. A longer source is not cut: the 11 characters of "c/bytearray" push the
// rest one place to the right.
TEST_F(TraceTest, BareNameGoesIntoTempDirectoryAtTheFirstLine)
{
    const TraceSettings s = settings("Plenwood.trc", TRACE_LEVEL_FATAL);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    EXPECT_FALSE(exists(defaultPath));
    EXPECT_EQ(TraceMessage(nullptr, "c/strutil", 2446, "Encountered error '%s' ('%d')", "Out of Memory", 1),
              RC_SUCCESS);
    ErrorReport("c/bytearray", 7, RC_NOT_FOUND);
    EXPECT_EQ(contentsOf(defaultPath), " c/strutil  2446 FATAL Encountered error 'Out of Memory' ('1')\n"
                                       "c/bytearray     7 FATAL Encountered error 'Not found' ('4')\n");
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

TEST_F(TraceTest, ReplacesTheFileOfTheLastRun)
{
    std::ofstream(defaultPath) << "line of the last run\n";
    const TraceSettings s = settings("Plenwood.trc", TRACE_LEVEL_FATAL);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    // The old file goes at create already, so a run that traces nothing leaves no lines of an
    // earlier run behind.
    EXPECT_FALSE(exists(defaultPath));
    TraceMessage(nullptr, "c/test", 1, "new");
    EXPECT_EQ(linesOf(defaultPath), std::vector<std::string>({"    c/test     1 FATAL new"}));
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

TEST_F(TraceTest, PathWithDirectoryStaysThere)
{
    const std::string path = directory + "/elsewhere.trc";
    // TMPDIR now names a missing directory: if the path were resolved against it, opening would
    // fail and no line would arrive.
    setenv("TMPDIR", "/nonexistent-temporary-directory", 1);
    const TraceSettings s = settings(path.c_str(), TRACE_LEVEL_FATAL);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    TraceMessage(nullptr, "c/test", 1, "here");
    EXPECT_EQ(linesOf(path).size(), 1u);
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

struct LevelCase {
    int32_t level;
    std::vector<std::string> written;
};

class TraceLevelTest : public TraceTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(TraceLevelTest, DropsLinesAboveTheTraceLevel)
{
    const TraceSettings s = settings("Plenwood.trc", GetParam().level);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    TraceMessage(nullptr, "c/test", 1, "fatal");
    TraceMessageHigh(nullptr, "c/test", 2, "high");
    TraceMessageInfo(nullptr, "c/test", 3, "info");
    std::vector<std::string> written;
    // Cuts the 17 characters of source and line number, which leaves "FATAL fatal" for the first
    // message. substr would throw on a line shorter than that.
    for (const std::string& line : linesOf(defaultPath))
        written.push_back(line.substr(17));
    EXPECT_EQ(written, GetParam().written);
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

// A line is written when its level is not above the trace level; -1 lies below TRACE_LEVEL_FATAL
// and so silences even fatal lines.
INSTANTIATE_TEST_SUITE_P(Levels, TraceLevelTest,
                         testing::Values(LevelCase{-1, {}}, LevelCase{TRACE_LEVEL_FATAL, {"FATAL fatal"}},
                                         LevelCase{TRACE_LEVEL_HIGH, {"FATAL fatal", "HIGH high"}},
                                         LevelCase{TRACE_LEVEL_INFO,
                                                   {"FATAL fatal", "HIGH high", "INFO info"}}));

TEST_F(TraceTest, NestedCreateOnlyCountsAndTheLastDestroyCloses)
{
    const std::string otherPath = directory + "/other.trc";
    const TraceSettings first = settings("Plenwood.trc", TRACE_LEVEL_FATAL);
    const TraceSettings second = settings(otherPath.c_str(), TRACE_LEVEL_INFO);
    ASSERT_EQ(TraceCreate(nullptr, &first), RC_SUCCESS);
    // Only raises the count. These settings are ignored, so the info line is still dropped and
    // other.trc never appears.
    ASSERT_EQ(TraceCreate(nullptr, &second), RC_SUCCESS);
    TraceMessageInfo(nullptr, "c/test", 1, "dropped: the first level holds");
    TraceMessage(nullptr, "c/test", 2, "one");
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
    TraceMessage(nullptr, "c/test", 3, "two");
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);

    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceMessage(nullptr, "c/test", 4, "three"), RC_SUCCESS);
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS); // nothing left to destroy
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trace not initialized\n");

    EXPECT_EQ(linesOf(defaultPath).size(), 2u);
    EXPECT_FALSE(exists(otherPath));
}

// Create succeeds although the directory is missing, because the file is opened only when a line
// is written. The three messages give different output: the first reports just the failed write,
// the second also names the file that would not open, the third again just the write. Capturing
// each call by itself tells them apart.
TEST_F(TraceTest, UnwritablePathReportsOnStderrAndSkipsTheCallback)
{
    const std::string path = directory + "/missing/Plenwood.trc";
    int calls = 0;
    // Without captures the lambda converts to a plain function pointer, so the counter has to
    // travel through the context.
    FNTRACECALLBACK count = [](void* context, const char*, va_list) -> RC {
        ++*static_cast<int*>(context);
        return RC_SUCCESS;
    };
    const TraceSettings s = settings(path.c_str(), TRACE_LEVEL_FATAL, count, &calls);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);

    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceMessage(nullptr, "c/test", 1, "first"), RC_SUCCESS);
    const std::string first = testing::internal::GetCapturedStderr();
    // The notice quotes an unexpanded format string, the one behind the lines of ErrorReport, and
    // not the text "first".
    EXPECT_NE(first.find("Error writing trace message 'Encountered error '%s' ('%d')'\n"), std::string::npos);
    EXPECT_EQ(first.find("Error opening trace file"), std::string::npos);

    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceMessage(nullptr, "c/test", 2, "second"), RC_SUCCESS);
    const std::string second = testing::internal::GetCapturedStderr();
    EXPECT_NE(second.find("Error opening trace file '" + path + "'\n"), std::string::npos);
    EXPECT_NE(second.find("Error writing trace message"), std::string::npos);

    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceMessage(nullptr, "c/test", 3, "third"), RC_SUCCESS);
    const std::string third = testing::internal::GetCapturedStderr();
    EXPECT_EQ(third.find("Error opening trace file"), std::string::npos);
    EXPECT_NE(third.find("Error writing trace message"), std::string::npos);

    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

TEST_F(TraceTest, RefusesALinkPlantedAtTheTraceName)
{
    const TraceSettings s = settings("Plenwood.trc", TRACE_LEVEL_FATAL);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    // Planted between start-up, which removed any old file, and the first line.
    const std::string victim = directory + "/victim";
    std::ofstream(victim) << "precious\n";
    ASSERT_EQ(symlink(victim.c_str(), defaultPath.c_str()), 0);

    testing::internal::CaptureStderr();
    // The write has to fail here: following the link would change the file it points to.
    EXPECT_EQ(TraceMessage(nullptr, "c/test", 1, "secret"), RC_SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error writing trace message"), std::string::npos);
    EXPECT_EQ(contentsOf(victim), "precious\n");
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

// Eight threads write 10000 lines each into one file, and the 80000 lines are then parsed back.
// Mixed-up writes would break the shape of a line, a lost line leaves a 0 in the table and a
// repeated one a 2.
TEST_F(TraceTest, ThreadsWriteWholeLinesWithoutStderr)
{
    const TraceSettings s = settings("Plenwood.trc", TRACE_LEVEL_FATAL);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    // The last digit of a name is the thread's index, which is how a line is matched to its thread
    // later. Static storage lets the lambda use the array without capturing it.
    static const char* const kSources[] = {"c/worker0", "c/worker1", "c/worker2", "c/worker3",
                                           "c/worker4", "c/worker5", "c/worker6", "c/worker7"};
    const int kThreads = 8;
    const int kLines = 10000;

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int line = 0; line < kLines; line++)
                ErrorReport(kSources[t], line, RC_OUT_OF_MEMORY);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);

    // Every (thread, line) pair exactly once, each line whole.
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
    int wellFormed = 0;
    const std::vector<std::string> lines = linesOf(defaultPath);
    for (const std::string& line : lines) {
        char source[32] = {};
        int number = -1;
        int consumed = 0;
        // %n stores the length read so far, including the blanks after the number, and does not
        // add to the result, so 2 means that source and number both matched. For " c/worker3    42
        // FATAL ..." consumed is 17 and rest starts at "FATAL".
        if (sscanf(line.c_str(), "%31s %d %n", source, &number, &consumed) != 2)
            continue;
        const std::string rest = line.substr(static_cast<size_t>(consumed));
        if (line.size() < 17 || line[10] != ' ' || line[16] != ' ' ||
            rest != "FATAL Encountered error 'Out of Memory' ('1')")
            continue;
        const int thread = source[strlen(source) - 1] - '0';
        // Checked before the table is indexed; a garbled line is skipped and then missing from
        // wellFormed.
        if (thread < 0 || thread >= kThreads || number < 0 || number >= kLines)
            continue;
        seen[thread][number]++;
        wellFormed++;
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(wellFormed, kThreads * kLines);
    for (int t = 0; t < kThreads; t++)
        for (int line = 0; line < kLines; line++)
            ASSERT_EQ(seen[t][line], 1) << "thread " << t << " line " << line;
}

struct CallbackLog {
    std::vector<std::string> messages;
    RC result = RC_SUCCESS;
};

// The callback receives the format and its arguments separately and has to expand them itself;
// text beyond 255 characters is cut. The message is recorded before the result is returned, so
// failing calls are counted too.
RC recordCallback(void* context, const char* format, va_list arguments)
{
    CallbackLog* log = static_cast<CallbackLog*>(context);
    char text[256];
    vsnprintf(text, sizeof(text), format, arguments);
    log->messages.push_back(text);
    return log->result;
}

// A null path together with a callback is a valid setup. The callback sees the bare message,
// without the source, number and level of a file line.
TEST_F(TraceTest, CallbackSeesEachLineAlsoWithoutFile)
{
    CallbackLog calls;
    const TraceSettings s = settings(nullptr, TRACE_LEVEL_INFO, recordCallback, &calls);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    TraceMessage(nullptr, "c/test", 1, "value %d", 5);
    TraceMessageInfo(nullptr, "c/test", 2, "%s", "info");
    EXPECT_EQ(calls.messages, std::vector<std::string>({"value 5", "info"}));
    EXPECT_FALSE(exists(defaultPath));
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

// The file line is written before the callback runs, so it stays. The error about the callback
// goes to stderr, not to the file and not back into the callback, which would fail again.
TEST_F(TraceTest, FailingCallbackReportsOnStderrWithoutAnotherFileLine)
{
    CallbackLog calls;
    calls.result = RC_INVALID_CONTEXT;
    const TraceSettings s = settings("Plenwood.trc", TRACE_LEVEL_FATAL, recordCallback, &calls);
    ASSERT_EQ(TraceCreate(nullptr, &s), RC_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TraceMessage(nullptr, "c/test", 1, "only line"), RC_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error writing trace message 'Encountered error '%s' ('%d')'\n");
    EXPECT_EQ(linesOf(defaultPath), std::vector<std::string>({"    c/test     1 FATAL only line"}));
    EXPECT_EQ(calls.messages.size(), 1u);
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
}

// Passing a place for the handle makes a separate trace with its own path and level; the process
// trace stays uncreated.
TEST_F(TraceTest, HeapTraceIsIndependentOfTheProcessTrace)
{
    const std::string path = directory + "/own.trc";
    const TraceSettings s = settings(path.c_str(), TRACE_LEVEL_INFO);
    Trace* trace = nullptr;
    ASSERT_EQ(TraceCreate(&trace, &s), RC_SUCCESS);
    ASSERT_NE(trace, nullptr);
    EXPECT_NE(trace, TraceQueryGlobal());
    TraceMessageInfo(trace, "c/test", 9, "mine");
    EXPECT_EQ(linesOf(path), std::vector<std::string>({"    c/test     9 INFO mine"}));
    EXPECT_FALSE(exists(defaultPath));
    EXPECT_EQ(TraceDestroy(trace), RC_SUCCESS);
}

TEST_F(TraceTest, CreateRefusesMissingSettings)
{
    EXPECT_EQ(TraceCreate(nullptr, nullptr), RC_INVALID_PARAMETER);
    const TraceSettings empty = settings("", TRACE_LEVEL_FATAL);
    Trace* trace = nullptr;
    EXPECT_EQ(TraceCreate(&trace, &empty), RC_INVALID_PARAMETER);
    EXPECT_EQ(trace, nullptr);
    testing::internal::CaptureStderr();
    // The notice comes once per stretch without a process trace, so it shows here only if nothing
    // was sent to the missing trace since the last one was destroyed.
    TraceMessage(nullptr, "c/test", 1, "still uninitialised");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Trace not initialized\n");
}

// Lines past a thread's budget are counted instead of written, at every level and to every trace; an inner
// budget changes nothing; once the outermost one goes, lines are written again.
TEST_F(TraceTest, LineBudgetCountsWhatItLeavesOut)
{
    CallbackLog own;
    const TraceSettings ownSettings = settings(nullptr, TRACE_LEVEL_HIGH, recordCallback, &own);
    Trace* trace = nullptr;
    ASSERT_EQ(TraceCreate(&trace, &ownSettings), RC_SUCCESS);
    CallbackLog global;
    const TraceSettings globalSettings = settings(nullptr, TRACE_LEVEL_FATAL, recordCallback, &global);
    ASSERT_EQ(TraceCreate(nullptr, &globalSettings), RC_SUCCESS);
    {
        // Both traces draw on these 3 lines. "one", the first ErrorReport and "three" are written;
        // "four", the second ErrorReport and "six" are left out, which makes leftOut 3.
        TraceLineBudget budget(3);
        TraceMessage(trace, "c/test", 1, "one");
        TraceMessageInfo(trace, "c/test", 2, "above the level: neither written nor counted");
        ErrorReport("c/test", 3, RC_NOT_FOUND);
        {
            // The larger inner budget does not extend the outer one: two lines are used by now, so
            // "three" still fits and "four" does not.
            TraceLineBudget inner(100);
            TraceMessageHigh(trace, "c/test", 4, "three");
            TraceMessageHigh(trace, "c/test", 5, "four");
            EXPECT_EQ(inner.leftOut(), 1u);
        }
        ErrorReport("c/test", 6, RC_NOT_FOUND);
        TraceMessage(trace, "c/test", 7, "six");
        EXPECT_EQ(budget.leftOut(), 3u);
    }
    TraceMessage(trace, "c/test", 8, "after");
    EXPECT_EQ(own.messages, std::vector<std::string>({"one", "three", "after"}));
    EXPECT_EQ(global.messages, std::vector<std::string>({"Encountered error 'Not found' ('4')"}));
    {
        TraceLineBudget none(0);
        TraceMessage(trace, "c/test", 9, "left out");
        EXPECT_EQ(none.leftOut(), 1u);
    }
    EXPECT_EQ(own.messages.size(), 3u);
    EXPECT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
    EXPECT_EQ(TraceDestroy(trace), RC_SUCCESS);
}

// A budget binds only the thread that made it: one of this thread's two lines is written and all
// five of the other's, 6 in all. This thread traces nothing between start and join, so the
// unlocked log is never written by both at once.
TEST_F(TraceTest, LineBudgetLeavesOtherThreadsAlone)
{
    CallbackLog calls;
    const TraceSettings s = settings(nullptr, TRACE_LEVEL_FATAL, recordCallback, &calls);
    Trace* trace = nullptr;
    ASSERT_EQ(TraceCreate(&trace, &s), RC_SUCCESS);
    TraceLineBudget budget(1);
    TraceMessage(trace, "c/test", 1, "mine");
    TraceMessage(trace, "c/test", 2, "mine, left out");
    std::thread other([trace] {
        for (int i = 0; i < 5; i++)
            TraceMessage(trace, "c/test", 3, "other");
    });
    other.join();
    EXPECT_EQ(budget.leftOut(), 1u);
    EXPECT_EQ(calls.messages.size(), 6u);
    EXPECT_EQ(calls.messages.front(), "mine");
    EXPECT_EQ(TraceDestroy(trace), RC_SUCCESS);
}

} // namespace
