// Scripts that do not end on their own: a cancel of the mapping reaches a Lua or Python script (or a binary
// template) while it runs, also one that catches what stops it, and a mapper that a script makes and runs
// goes on with the levels and the cancel of the mapping the script runs in.
#include "c/structuremapper.h"

#include "tests/c/mapping_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace mapping_test;
using Clock = std::chrono::steady_clock;

// Seconds a runaway test script spins before it gives up by itself: without a working cancel the run ends
// after this, well past the bound below.
constexpr int kSpinSeconds = 90;
// Only a guard against a hang, not a speed bound: a run ended within this was ended by the cancel, not by
// its script's own deadline. The stop itself is far quicker (printed per case).
constexpr double kStopBoundSeconds = 45.0;

const char* languageName(SCRIPT_LANGUAGE language)
{
    switch (language) {
    case SCRIPT_LANGUAGE_LUA:
        return "Lua";
    case SCRIPT_LANGUAGE_PYTHON:
        return "Python";
    default:
        return "BinaryTemplate";
    }
}

std::string scriptElement(const char* name, int id, SCRIPT_LANGUAGE language, const std::string& source)
{
    return std::string("<scriptelement name=\"") + name + "\" id=\"" + std::to_string(id) +
           "\"><script name=\"X\" type=\"Element\"><source language=\"" + languageName(language) + "\">" +
           escaped(source) + "</source></script></scriptelement>";
}

// A file the script creates once it runs: the test cancels only after that.
struct Marker {
    Marker()
    {
        char pattern[] = "/tmp/script_stop_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir = made != nullptr ? made : "/tmp";
        path = dir + "/started";
    }
    ~Marker()
    {
        std::remove(path.c_str());
        EXPECT_EQ(rmdir(dir.c_str()), 0);
    }
    bool exists() const
    {
        struct stat info;
        return stat(path.c_str(), &info) == 0;
    }
    std::string dir;
    std::string path;
};

// What the script's first lines do: create the marker and set a deadline of kSpinSeconds.
std::string prologue(SCRIPT_LANGUAGE language, const Marker& marker)
{
    const std::string spin = std::to_string(kSpinSeconds);
    if (language == SCRIPT_LANGUAGE_LUA)
        return "io.open('" + marker.path + "', 'w'):close()\nlocal deadline = os.time() + " + spin + "\n";
    return "import time\nopen('" + marker.path + "', 'w').close()\ndeadline = time.monotonic() + " + spin +
           "\n";
}

struct CancelledRun {
    RC rc = RC_SUCCESS;
    bool cancelled = false;  // the marker was seen and the cancel given
    double stopSeconds = -1; // from the cancel to the end of the run
};

// Maps on this thread while another thread cancels once `ready` says so.
template <typename Ready> CancelledRun runCancelled(Mapping& mapping, Ready ready)
{
    CancelledRun out;
    std::atomic<bool> done{false};
    Clock::time_point cancelledAt;
    std::thread canceller([&] {
        const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(kSpinSeconds);
        while (!ready() && !done.load() && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done.load())
            return;
        cancelledAt = Clock::now();
        EXPECT_EQ(StructureMapperCancel(mapping.mapper.get()), RC_SUCCESS);
        out.cancelled = true;
    });
    out.rc = mapping.run();
    const Clock::time_point end = Clock::now();
    done.store(true);
    canceller.join();
    if (out.cancelled)
        out.stopSeconds = std::chrono::duration<double>(end - cancelledAt).count();
    return out;
}

void expectStopped(const CancelledRun& run, Mapping& mapping, const std::string& name)
{
    EXPECT_TRUE(run.cancelled) << name << ": the script never started";
    EXPECT_EQ(run.rc, RC_SUCCESS) << name;
    EXPECT_GE(run.stopSeconds, 0.0) << name;
    EXPECT_LT(run.stopSeconds, kStopBoundSeconds) << name << ": the cancel did not reach the script";
    EXPECT_TRUE(logged(mapping.log, "Structure mapping canceled"))
        << name << testing::PrintToString(mapping.log.messages());
    std::printf("[ stop     ] %s: %.1f ms from cancel to the end of the run\n", name.c_str(),
                run.stopSeconds * 1000.0);
}

TEST(ScriptStopTest, ACancelStopsARunningScript)
{
    const struct {
        const char* name;
        SCRIPT_LANGUAGE language;
        const char* body; // after the prologue
    } cases[] = {
        {"Lua loop", SCRIPT_LANGUAGE_LUA, "while os.time() < deadline do end\nreturn 1\n"},
        {"Lua loop catching the error", SCRIPT_LANGUAGE_LUA,
         "while os.time() < deadline do\n"
         "  pcall(function() while os.time() < deadline do end end)\n"
         "end\nreturn 1\n"},
        {"Lua loop in coroutines, caught", SCRIPT_LANGUAGE_LUA,
         "while os.time() < deadline do\n"
         "  pcall(coroutine.wrap(function() while os.time() < deadline do end end))\n"
         "end\nreturn 1\n"},
        {"Python loop", SCRIPT_LANGUAGE_PYTHON, "while time.monotonic() < deadline:\n    pass\n"},
        {"Python loop catching every exception", SCRIPT_LANGUAGE_PYTHON,
         "while time.monotonic() < deadline:\n"
         "    try:\n"
         "        while time.monotonic() < deadline:\n"
         "            pass\n"
         "    except BaseException:\n"
         "        pass\n"},
        {"Python function spinning in its finally", SCRIPT_LANGUAGE_PYTHON,
         "def spin():\n"
         "    try:\n"
         "        while time.monotonic() < deadline:\n"
         "            pass\n"
         "    finally:\n"
         "        while time.monotonic() < deadline:\n"
         "            try:\n"
         "                pass\n"
         "            except BaseException:\n"
         "                pass\n"
         "spin()\n"},
    };
    for (const auto& c : cases) {
        Marker marker;
        Mapping mapping("<structure name=\"S\" id=\"1\">" +
                            scriptElement("x", 2, c.language, prologue(c.language, marker) + c.body) +
                            "</structure>",
                        Bytes(8, 1));
        const CancelledRun run = runCancelled(mapping, [&marker] { return marker.exists(); });
        expectStopped(run, mapping, c.name);
    }
}

// An element's own script, run after the element is mapped, is stopped as a script element is.
TEST(ScriptStopTest, ACancelStopsAnElementsOwnScript)
{
    const struct {
        SCRIPT_LANGUAGE language;
        const char* body; // after the prologue
    } cases[] = {
        {SCRIPT_LANGUAGE_LUA, "while os.time() < deadline do end\n"},
        {SCRIPT_LANGUAGE_PYTHON, "while time.monotonic() < deadline:\n    pass\n"},
    };
    for (const auto& c : cases) {
        Marker marker;
        Mapping mapping(std::string("<structure name=\"S\" id=\"1\"><number name=\"n\" type=\"integer\" "
                                    "length=\"1\"><script name=\"X\" type=\"Element\"><source language=\"") +
                            languageName(c.language) + "\">" +
                            escaped(prologue(c.language, marker) + c.body) +
                            "</source></script></number></structure>",
                        Bytes(8, 1));
        const CancelledRun run = runCancelled(mapping, [&marker] { return marker.exists(); });
        expectStopped(run, mapping, std::string(languageName(c.language)) + " element script");
    }
}

// The cancel of the mapping reaches a script run by a mapper that another script made and runs.
TEST(ScriptStopTest, ACancelReachesTheScriptsOfAMapperMadeByAScript)
{
    for (SCRIPT_LANGUAGE language : {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON}) {
        Marker marker;
        const bool lua = language == SCRIPT_LANGUAGE_LUA;
        const std::string outer =
            lua ? "local g = currentMapper:getCurrentGrammar()\n"
                  "tarnwick.StructureMapper(g, currentMapper:getCurrentByteArray(), nil)"
                  ":mapStructureAtPosition(g:getStructureByName('T'), 0, 1)\n"
                  "return 1\n"
                : "g = currentMapper.getCurrentGrammar()\n"
                  "StructureMapper(g, currentMapper.getCurrentByteArray(), None)"
                  ".mapStructureAtPosition(g.getStructureByName('T'), 0, 1)\n";
        const std::string inner =
            prologue(language, marker) + (lua ? "while os.time() < deadline do end\nreturn 1\n"
                                              : "while time.monotonic() < deadline:\n    pass\n");
        Mapping mapping("<structure name=\"S\" id=\"1\">" + scriptElement("x", 2, language, outer) +
                            "</structure><structure name=\"T\" id=\"3\">" +
                            scriptElement("y", 4, language, inner) + "</structure>",
                        Bytes(8, 1));
        const CancelledRun run = runCancelled(mapping, [&marker] { return marker.exists(); });
        expectStopped(run, mapping, std::string(languageName(language)) + " nested");
    }
}

// A script that maps its own grammar again from the start, as often as it is run, ends at the level limit
// of the mapping it runs in instead of exhausting the stack.
TEST(ScriptStopTest, AMapperMadeByAScriptContinuesTheLevels)
{
    for (SCRIPT_LANGUAGE language : {SCRIPT_LANGUAGE_LUA, SCRIPT_LANGUAGE_PYTHON}) {
        const std::string source =
            language == SCRIPT_LANGUAGE_LUA
                ? "tarnwick.StructureMapper(currentMapper:getCurrentGrammar(), "
                  "currentMapper:getCurrentByteArray(), nil):process()\nreturn 1\n"
                : "StructureMapper(currentMapper.getCurrentGrammar(), currentMapper.getCurrentByteArray(), "
                  "None).process()\n";
        Mapping mapping("<structure name=\"S\" id=\"1\">" + scriptElement("x", 2, language, source) +
                            "</structure>",
                        Bytes(8, 1));
        EXPECT_EQ(mapping.run(), RC_SUCCESS) << languageName(language);
        const std::string reached = "Structure recursion level reached '" +
                                    std::to_string(STRUCTURE_MAPPER_MAX_LEVEL + 1) + "' - stop here";
        EXPECT_EQ(loggedCount(mapping.log, reached), 1u)
            << languageName(language) << testing::PrintToString(mapping.log.messages());
    }
}

// Cancels from several threads at once, some while the script runs (itself running a script of a mapper it
// made), some as it ends: each returns, the run ends, and no canceller is left using an interpreter that the
// run has left (ASan, TSan).
TEST(ScriptStopTest, SeveralCancelsAtOnceRaceTheScriptsEnd)
{
    constexpr int kRounds = 24; // every spin length with every canceller offset
    constexpr int kCancellers = 4;
    for (int round = 0; round < kRounds; ++round) {
        // The inner script spins a little longer each round, so that the cancels fall before, during and
        // after it.
        const std::string inner = "import time\nend = time.monotonic() + " + std::to_string(round % 8) +
                                  " / 1000.0\nwhile time.monotonic() < end:\n    pass\n";
        const std::string outer = "g = currentMapper.getCurrentGrammar()\n"
                                  "StructureMapper(g, currentMapper.getCurrentByteArray(), None)"
                                  ".mapStructureAtPosition(g.getStructureByName('T'), 0, 1)\n";
        Mapping mapping("<structure name=\"S\" id=\"1\">" +
                            scriptElement("x", 2, SCRIPT_LANGUAGE_PYTHON, outer) +
                            "</structure><structure name=\"T\" id=\"3\">" +
                            scriptElement("y", 4, SCRIPT_LANGUAGE_PYTHON, inner) + "</structure>",
                        Bytes(8, 1));
        std::atomic<bool> go{false};
        std::atomic<int> failedCancels{0};
        std::vector<std::thread> cancellers;
        for (int c = 0; c < kCancellers; ++c)
            cancellers.emplace_back([&, c] {
                while (!go.load())
                    std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (c + round % 3)));
                if (StructureMapperCancel(mapping.mapper.get()) != RC_SUCCESS)
                    failedCancels.fetch_add(1);
            });
        go.store(true);
        const Clock::time_point start = Clock::now();
        const RC rc = mapping.run();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (std::thread& canceller : cancellers)
            canceller.join();
        EXPECT_EQ(rc, RC_SUCCESS) << "round " << round;
        EXPECT_EQ(failedCancels.load(), 0) << "round " << round;
        EXPECT_LT(seconds, kStopBoundSeconds) << "round " << round;
    }
}

// A binary template whose parse does not end is stopped by the cancel in the engine that runs its driver.
TEST(ScriptStopTemplatePackagesTest, ACancelStopsARunningTemplate)
{
    ASSERT_NE(getenv("PLENWOOD_PYTHON_PATH"), nullptr)
        << "run with PLENWOOD_PYTHON_PATH=<source>/tests/c/data/python, as ctest does";
    Mapping mapping("<structure name=\"S\" id=\"1\">" +
                        scriptElement("t", 2, SCRIPT_LANGUAGE_BINARY_TEMPLATE, "repeat 1000000000000 { }") +
                        "</structure>",
                    Bytes(8, 1));
    // Nothing the template does can be seen from outside: the cancel comes a while after the start.
    const Clock::time_point start = Clock::now();
    const CancelledRun run =
        runCancelled(mapping, [start] { return Clock::now() - start > std::chrono::milliseconds(500); });
    expectStopped(run, mapping, "binary template");
}

} // namespace
