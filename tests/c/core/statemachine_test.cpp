/*
 * Checks when state machines and their states let go of what they hold. Tests build states through
 * newState, and the release and close functions append to one Events log, so comparing that log
 * with an expected list proves both the calls and their order. The log belongs to the fixture:
 * item releases reach it through a global pointer, closes through their context. Arming a number
 * of failures in the log makes that many of the next closes fail.
 */
#include "c/statemachine.h"

#include "c/log.h"
#include "c/strutil.h"
#include "c/testing.h"

#include "tests/c/owned_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace owned_test;

namespace {

// What the states hand over and close, in order; a close fails while `failures` is above 0.
struct Events {
    std::vector<std::string> seen;
    int failures = 0;
};

// An item release gets only the item itself, so the log has to be reachable from a global. Null
// outside a running test.
Events* gEvents = nullptr;

// The context handed to closeState. It has to live until the last close of its state, so tests
// declare it before they create the state.
struct Closing {
    Events* events;
    const char* name;
};

void releaseItem(void* item)
{
    gEvents->seen.push_back("item " + std::string(static_cast<const char*>(item)));
}

RC closeState(void* context)
{
    auto* closing = static_cast<Closing*>(context);
    // Logged before the failure is decided, so a failed close shows up in the list as well.
    closing->events->seen.push_back("close " + std::string(closing->name));
    if (closing->events->failures > 0) {
        closing->events->failures--;
        return RC_INVALID_CONTEXT;
    }
    return RC_SUCCESS;
}

class StateMachineTest : public testing::Test {
protected:
    void SetUp() override { gEvents = &events; }
    void TearDown() override { gEvents = nullptr; }

    // The pointer array is local to this call, while the items are string literals that outlive
    // the state. The const_cast only fits them to the void* interface; releaseItem just reads
    // them.
    StateMachineState* newState(Closing* closing, std::vector<const char*> items, bool withRelease = true)
    {
        std::vector<void*> pointers;
        for (const char* item : items)
            pointers.push_back(const_cast<char*>(item));
        StateMachineState* state = nullptr;
        StringPtr name = text(closing->name);
        EXPECT_EQ(StateMachineStateCreateForTest(&state, name.get(), closeState, closing, pointers.data(),
                                                 static_cast<uint32_t>(pointers.size()),
                                                 withRelease ? releaseItem : nullptr),
                  RC_SUCCESS);
        return state;
    }

    Events events;
};

TEST_F(StateMachineTest, ReleasesStatesInOrderItemsBeforeTheirClose)
{
    Closing first{&events, "first"};
    Closing second{&events, "second"};
    StateMachineState* a = newState(&first, {"a1", "a2"});
    StateMachineState* b = newState(&second, {"b1"});
    LogSrc* log = nullptr;
    ASSERT_EQ(LogSrcCreate(&log), RC_SUCCESS);
    StateMachine* machine = nullptr;
    ASSERT_EQ(StateMachineCreateForTest(&machine, log, a, b), RC_SUCCESS);
    // The machine holds its own references from here on.
    EXPECT_EQ(LogSrcDestroy(log), RC_SUCCESS);
    EXPECT_EQ(StateMachineStateDestroy(a), RC_SUCCESS);
    EXPECT_EQ(StateMachineStateDestroy(b), RC_SUCCESS);
    EXPECT_TRUE(events.seen.empty());

    EXPECT_EQ(StateMachineDestroy(machine), RC_SUCCESS);
    EXPECT_EQ(events.seen,
              std::vector<std::string>({"item a1", "item a2", "close first", "item b1", "close second"}));
}

TEST_F(StateMachineTest, TheLastReferenceReleases)
{
    Closing closing{&events, "only"};
    StateMachineState* state = newState(&closing, {"x"});
    StateMachine* machine = nullptr;
    ASSERT_EQ(StateMachineCreateForTest(&machine, nullptr, state, nullptr), RC_SUCCESS);
    StateMachine* again = nullptr;
    // Retain hands back the same pointer and adds a reference, so the two destroys below balance
    // one create and one retain.
    ASSERT_EQ(StateMachineRetain(&again, machine), RC_SUCCESS);
    EXPECT_EQ(again, machine);

    EXPECT_EQ(StateMachineDestroy(machine), RC_SUCCESS);
    EXPECT_TRUE(events.seen.empty());
    // The state outlives the machine while the test holds it.
    EXPECT_EQ(StateMachineDestroy(again), RC_SUCCESS);
    EXPECT_TRUE(events.seen.empty());
    // This is the state's last reference; only now do the item release and the close follow.
    EXPECT_EQ(StateMachineStateDestroy(state), RC_SUCCESS);
    EXPECT_EQ(events.seen, std::vector<std::string>({"item x", "close only"}));
    EXPECT_EQ(StateMachineDestroy(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(StateMachineStateDestroy(nullptr), RC_INVALID_PARAMETER);
}

// A failing close returns its code and keeps the state, its items already handed over once; the next
// destroy closes it again and finishes. Through a machine the second state waits for that retry.
TEST_F(StateMachineTest, FailingCloseStopsTheReleaseUntilItIsRetried)
{
    Closing first{&events, "first"};
    Closing second{&events, "second"};
    StateMachineState* a = newState(&first, {"a1"});
    StateMachineState* b = newState(&second, {});
    StateMachine* machine = nullptr;
    ASSERT_EQ(StateMachineCreateForTest(&machine, nullptr, a, b), RC_SUCCESS);
    EXPECT_EQ(StateMachineStateDestroy(a), RC_SUCCESS);
    EXPECT_EQ(StateMachineStateDestroy(b), RC_SUCCESS);

    // One failure is armed: the first close uses it up, counting it down to 0, and the retry
    // succeeds. That is why "close first" ends up in the list twice and "item a1" once.
    events.failures = 1;
    EXPECT_EQ(StateMachineDestroy(machine), RC_INVALID_CONTEXT);
    EXPECT_EQ(events.seen, std::vector<std::string>({"item a1", "close first"}));
    EXPECT_EQ(StateMachineDestroy(machine), RC_SUCCESS);
    EXPECT_EQ(events.seen,
              std::vector<std::string>({"item a1", "close first", "close first", "close second"}));
}

// Without a release function the items are not handed anywhere; the state still closes and goes.
TEST_F(StateMachineTest, ItemsWithoutAReleaseFunctionAreLeftToTheirOwner)
{
    Closing closing{&events, "plain"};
    StateMachineState* state = newState(&closing, {"kept", "kept too"}, false);
    EXPECT_EQ(StateMachineStateDestroy(state), RC_SUCCESS);
    EXPECT_EQ(events.seen, std::vector<std::string>({"close plain"}));

    StateMachineState* bare = nullptr;
    // Name, close function, context, items and release function may all be null while the count is
    // 0; a count of 2 with no array behind it is refused.
    ASSERT_EQ(StateMachineStateCreateForTest(&bare, nullptr, nullptr, nullptr, nullptr, 0, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(StateMachineStateDestroy(bare), RC_SUCCESS);
    EXPECT_EQ(StateMachineStateCreateForTest(&bare, nullptr, nullptr, nullptr, nullptr, 2, nullptr),
              RC_INVALID_PARAMETER);
}

} // namespace
