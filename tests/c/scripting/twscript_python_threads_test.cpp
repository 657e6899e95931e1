// Python engines used from several threads at once: each thread runs its scripts through engines of its
// own, and the engines of the language take turns.
#include "c/testing.h"
#include "tests/c/log_fixture.h"
#include "python_engine_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace python_test;
using log_test::LogMessages;

// Two threads each create, run and destroy fifty engines in turn, every script printing a line
// that names its thread and number. After both are joined, the main thread merges the logs into
// one count per message, so a lost, doubled or mixed-up line shows.
TEST(PythonEngineThreads, ScriptsOfTwoThreadsEachLogTheirLineOnce)
{
    constexpr int kThreads = 2;
    constexpr int kScripts = 50;
    // Logs are for one thread at a time: each thread logs to its own.
    std::vector<std::unique_ptr<LogMessages>> logs;
    for (int t = 0; t < kThreads; ++t)
        logs.push_back(std::make_unique<LogMessages>());
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &logs, &failures] {
            for (int i = 0; i < kScripts; ++i) {
                const std::string line = "thread " + std::to_string(t) + " script " + std::to_string(i);
                // time.sleep releases Python's interpreter lock, which lets the other thread in
                // before this script prints.
                ScriptPtr script = pythonScript("import time\ntime.sleep(0.001)\nprint('" + line + "')\n");
                ScriptEngine* engine = nullptr;
                RC rc = ScriptEngineCreateForScript(&engine, SCRIPT_ENGINE_KIND_OWN, 0, script.get(),
                                                    logs[t]->source(), nullptr);
                if (rc == RC_SUCCESS)
                    rc = ScriptEngineExecute(engine);
                // An engine is destroyed even when its script failed, and a script counts as one
                // failure at most.
                if (engine != nullptr && ScriptEngineDestroy(engine) != RC_SUCCESS)
                    rc = RC_INCONSISTENT_STATE;
                failures[t] += rc != RC_SUCCESS;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    std::map<std::string, int> seen;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        for (const std::string& message : logs[t]->messages())
            ++seen[message];
    }
    // 2 * 50 = 100 distinct messages; checked before the lookups below, because seen[message]
    // inserts missing keys.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kScripts));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kScripts; ++i) {
            const std::string message =
                "PYT Python: 'thread " + std::to_string(t) + " script " + std::to_string(i) + "'";
            EXPECT_EQ(seen[message], 1) << message;
        }
    EXPECT_EQ(PythonQueryEnteredEngines(), 0);
}
