// Scripts and script lists: what a new script and a copy hold, which changes reach the change callback and
// drop the compiled code, a refused change, comparison, and lists holding their own references.
#include "c/scripts.h"

#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace owned_test;
using ScriptPtr = Owned<Script, ScriptDestroy>;
using ListPtr = Owned<ScriptList, ScriptListDestroy>;

// A failed create is noted with EXPECT rather than ASSERT, because ASSERT returns without a value
// and does not compile in a function that returns one.
ScriptPtr newScript()
{
    Script* script = nullptr;
    EXPECT_EQ(ScriptCreate(&script), RC_SUCCESS);
    return ScriptPtr(script);
}

// Counts the callback's calls and answers a chosen code.
struct Observer {
    int calls = 0;
    RC answer = RC_SUCCESS;
    static RC onChange(void* context, Script*)
    {
        Observer* observer = static_cast<Observer*>(context);
        observer->calls++;
        return observer->answer;
    }
};

// The release function gets only the code pointer, so its count lives in a global; a test sets it
// to 0 just before the step it measures.
int releasedCode = 0;
RC releaseCode(void*)
{
    releasedCode++;
    return RC_SUCCESS;
}

TEST(Script, NewScriptIsAnEmptyLuaScriptWithoutType)
{
    ScriptPtr script = newScript();
    // Language, type, id and the modified flag start at values other than those expected, so a
    // query that reports success without writing is caught: id starts at 9 and must come back as
    // 0.
    SCRIPT_LANGUAGE language = SCRIPT_LANGUAGE_UNKNOWN;
    SCRIPT_TYPE type = SCRIPT_TYPE_GENERIC;
    TarnString* source = nullptr;
    TarnString* name = nullptr;
    uint32_t id = 9;
    bool modified = true;
    EXPECT_EQ(ScriptQueryLanguage(script.get(), &language), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryType(script.get(), &type), RC_SUCCESS);
    EXPECT_EQ(ScriptQuerySource(script.get(), &source), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryName(script.get(), &name), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryId(script.get(), &id), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryModified(script.get(), &modified), RC_SUCCESS);
    EXPECT_EQ(language, SCRIPT_LANGUAGE_LUA);
    EXPECT_EQ(type, SCRIPT_TYPE_NONE);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(utf8Of(source), "");
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(id, 0u);
    EXPECT_FALSE(modified);
    int64_t time = 0;
    EXPECT_EQ(ScriptQueryModificationTime(script.get(), &time), RC_SUCCESS);
    EXPECT_GT(time, 1600000000); // seconds, not milliseconds or ticks
    // The same moment in milliseconds would be at least 1600000000000 and break this bound; a time
    // left at 0 breaks the one before.
    EXPECT_LT(time, 100000000000);
}

TEST(Script, CopyTakesTheTextsLanguageAndTypeOnly)
{
    ScriptPtr source = newScript();
    Observer observer;
    int code = 0;
    ASSERT_EQ(ScriptSetName(source.get(), text("reader").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptSetDescription(source.get(), text("reads").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptSetSource(source.get(), text("return 4").get()), RC_SUCCESS);
    ASSERT_EQ(ScriptSetLanguage(source.get(), SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    ASSERT_EQ(ScriptSetType(source.get(), SCRIPT_TYPE_DATA_TYPE), RC_SUCCESS);
    ASSERT_EQ(ScriptSetId(source.get(), 12), RC_SUCCESS);
    // Goes in after the source and the type, since setting either one drops the compiled code.
    ASSERT_EQ(ScriptSetCompiledCode(source.get(), &code, releaseCode), RC_SUCCESS);
    // Registered after the setters above, so the count is still 0 when the copy is made and must
    // be 0 after it.
    ASSERT_EQ(ScriptSetChangeCallback(source.get(), Observer::onChange, &observer), RC_SUCCESS);

    Script* made = nullptr;
    ASSERT_EQ(ScriptCreateCopy(&made, source.get()), RC_SUCCESS);
    ScriptPtr copy(made);
    // The ids are 12 and 0 here, yet the scripts compare equal: the comparison leaves out id,
    // compiled code and callback, so these are queried one by one below.
    EXPECT_EQ(ScriptCompare(copy.get(), source.get()), 0);
    uint32_t id = 1;
    void* compiled = &code;
    void* context = &observer;
    EXPECT_EQ(ScriptQueryId(copy.get(), &id), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryCompiledCode(copy.get(), &compiled), RC_SUCCESS);
    EXPECT_EQ(ScriptQueryChangeContext(copy.get(), Observer::onChange, &context), RC_SUCCESS);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(compiled, nullptr);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(observer.calls, 0);
    releasedCode = 0;
    // The copy is still alive at this point, so a single release shows that the compiled code
    // belonged to the source alone.
    source.reset();
    EXPECT_EQ(releasedCode, 1) << "the last reference releases the compiled code";
}

TEST(Script, ChangesReachTheCallbackAndDropCompiledCodeAsTheirKindSays)
{
    struct Case {
        const char* what;
        std::function<RC(Script*)> change;
        int calls;      // callback calls for doing it twice
        bool dropsCode; // after the first
    };
    // Setting a text equal to the one held is no change, so setting a name twice reaches the
    // callback once. Language, type and id report each call, equal or not: a new script is Lua
    // already, and setting Lua twice still counts 2. Among these setters, source and type are the
    // two that drop the compiled code.
    const Case cases[] = {
        {"same name twice", [](Script* s) { return ScriptSetName(s, text("n").get()); }, 1, false},
        {"same description twice", [](Script* s) { return ScriptSetDescription(s, text("d").get()); }, 1,
         false},
        {"same source twice", [](Script* s) { return ScriptSetSource(s, text("x = 1").get()); }, 1, true},
        {"same language twice", [](Script* s) { return ScriptSetLanguage(s, SCRIPT_LANGUAGE_LUA); }, 2,
         false},
        {"same type twice", [](Script* s) { return ScriptSetType(s, SCRIPT_TYPE_FILE); }, 2, true},
        {"same id twice", [](Script* s) { return ScriptSetId(s, 7); }, 2, false},
        {"no name over none", [](Script* s) { return ScriptSetName(s, nullptr); }, 0, false},
    };
    for (const Case& c : cases) {
        ScriptPtr script = newScript();
        Observer observer;
        int code = 0;
        ASSERT_EQ(ScriptSetChangeCallback(script.get(), Observer::onChange, &observer), RC_SUCCESS);
        ASSERT_EQ(ScriptSetCompiledCode(script.get(), &code, releaseCode), RC_SUCCESS);
        releasedCode = 0;
        EXPECT_EQ(c.change(script.get()), RC_SUCCESS) << c.what;
        void* compiled = nullptr;
        EXPECT_EQ(ScriptQueryCompiledCode(script.get(), &compiled), RC_SUCCESS);
        // Checked between the two changes: the code goes with the first one, and the second has
        // nothing left to release.
        EXPECT_EQ(compiled == nullptr, c.dropsCode) << c.what;
        EXPECT_EQ(releasedCode, c.dropsCode ? 1 : 0) << c.what;
        EXPECT_EQ(c.change(script.get()), RC_SUCCESS) << c.what;
        EXPECT_EQ(observer.calls, c.calls) << c.what;
        bool modified = false;
        EXPECT_EQ(ScriptQueryModified(script.get(), &modified), RC_SUCCESS);
        // The flag agrees with the callback count: null over no name gives 0 calls and leaves the
        // script unmodified.
        EXPECT_EQ(modified, c.calls > 0) << c.what;
    }
}

TEST(Script, RefusedChangeKeepsTheNewValueAndReturnsTheCode)
{
    ScriptPtr script = newScript();
    Observer observer;
    observer.answer = RC_INVALID_CONTEXT;
    ASSERT_EQ(ScriptSetChangeCallback(script.get(), Observer::onChange, &observer), RC_SUCCESS);
    // A refusal does not roll the name back. The setter passes the callback's code on, and the
    // caller still finds the new value in the script.
    EXPECT_EQ(ScriptSetName(script.get(), text("kept").get()), RC_INVALID_CONTEXT);
    TarnString* name = nullptr;
    EXPECT_EQ(ScriptQueryName(script.get(), &name), RC_SUCCESS);
    EXPECT_EQ(utf8Of(name), "kept");
    // Replacing the pair: the old one hears of nothing more.
    Observer other;
    // One pair of function and context is held at a time. The name change went to observer and the
    // type change goes to other, so each ends at 1.
    ASSERT_EQ(ScriptSetChangeCallback(script.get(), Observer::onChange, &other), RC_SUCCESS);
    EXPECT_EQ(ScriptSetType(script.get(), SCRIPT_TYPE_GRAMMAR), RC_SUCCESS);
    EXPECT_EQ(observer.calls, 1);
    EXPECT_EQ(other.calls, 1);
}

// The steps build on each other: a lower difference stays in place while a field of higher rank is
// made to differ, and the sign shows which one decides.
TEST(Script, CompareOrdersByDescriptionLanguageNameSourceType)
{
    ScriptPtr a = newScript();
    ScriptPtr b = newScript();
    EXPECT_EQ(ScriptCompare(a.get(), b.get()), 0);
    EXPECT_EQ(ScriptCompare(a.get(), a.get()), 0);
    ASSERT_EQ(ScriptSetType(b.get(), SCRIPT_TYPE_FILE), RC_SUCCESS);
    EXPECT_LT(ScriptCompare(a.get(), b.get()), 0);
    ASSERT_EQ(ScriptSetSource(a.get(), text("return 1").get()), RC_SUCCESS);
    EXPECT_NE(ScriptCompare(a.get(), b.get()), 0) << "sources alone differ";
    ASSERT_EQ(ScriptSetSource(b.get(), text("return 1").get()), RC_SUCCESS);
    EXPECT_LT(ScriptCompare(a.get(), b.get()), 0) << "then the types";
    ASSERT_EQ(ScriptSetLanguage(a.get(), SCRIPT_LANGUAGE_PYTHON), RC_SUCCESS);
    // Python sorts after Lua. The types alone would still give a negative result, so a positive
    // one has to come from the language.
    EXPECT_GT(ScriptCompare(a.get(), b.get()), 0) << "the language before the type";
    ASSERT_EQ(ScriptSetDescription(b.get(), text("d").get()), RC_SUCCESS);
    // A missing description compares as a null string, with the same result as StringCompare
    // gives.
    EXPECT_EQ(ScriptCompare(a.get(), b.get()), StringCompare(nullptr, text("d").get()))
        << "the description first";
    EXPECT_EQ(ScriptCompare(nullptr, nullptr), 0);
}

TEST(Script, ListsHoldTheirOwnReferencesAndCheckTheIndex)
{
    // A raw pointer instead of an owner, because the test gives up its own reference halfway,
    // while the list still holds one.
    Script* made = nullptr;
    ASSERT_EQ(ScriptCreate(&made), RC_SUCCESS);
    ScriptList* list = nullptr;
    ASSERT_EQ(ScriptListCreate(&list), RC_SUCCESS);
    ListPtr held(list);
    EXPECT_EQ(ScriptListAddScript(list, made), RC_SUCCESS);
    EXPECT_EQ(ScriptListAddScript(list, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptListAddScript(nullptr, made), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptDestroy(made), RC_SUCCESS);
    int32_t count = 0;
    EXPECT_EQ(ScriptListQueryScriptCount(list, &count), RC_SUCCESS);
    EXPECT_EQ(count, 1);
    Script* at = nullptr;
    // The pointer is borrowed: the query adds no reference for the caller, so the test does not
    // destroy it.
    EXPECT_EQ(ScriptListQueryScriptByIndex(list, 0, &at), RC_SUCCESS);
    EXPECT_EQ(at, made) << "the list's reference keeps the script";
    EXPECT_EQ(ScriptSetName(at, text("still here").get()), RC_SUCCESS);
    for (const int32_t index : {1, -1, INT32_MAX}) {
        EXPECT_EQ(ScriptListQueryScriptByIndex(list, index, &at), RC_OUT_OF_RANGE) << index;
    }
}

TEST(Script, NullRecordsAreRefused)
{
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    EXPECT_EQ(ScriptSetName(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptSetLanguage(nullptr, SCRIPT_LANGUAGE_LUA), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptQueryType(nullptr, &type), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptCreateCopy(nullptr, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ScriptListQueryScriptCount(nullptr, nullptr), RC_INVALID_PARAMETER);
}

TEST(Script, ReferencesAreTakenAndDroppedOnSeveralThreads)
{
    ScriptPtr script = newScript();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // Four threads take and drop 2000 references each, 8000 pairs on one script. A count that
        // was not updated atomically could lose a step and free the script early or keep it alive.
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                Script* reference = nullptr;
                EXPECT_EQ(ScriptCreateReference(&reference, script.get()), RC_SUCCESS);
                EXPECT_EQ(ScriptDestroy(reference), RC_SUCCESS);
            }
        });
    }
    // The threads use script by reference, so they must end before it goes out of scope;
    // destroying an unjoined std::thread also ends the program.
    for (std::thread& thread : threads)
        thread.join();
    // Exactly the first reference is left: the last drop frees the script without complaint.
}

} // namespace
