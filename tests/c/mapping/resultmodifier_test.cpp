/*
 * Checks how a result modifier counts its references, using a Hook as the data it carries.
 * newModifier passes the Hook and an operations table to ResultModifierCreate, and the release of
 * the last reference comes back to Hook::destroy with that same pointer. The tests then read what
 * the Hook recorded, so it has to outlive its modifier; it sits on the test's stack and destroy
 * frees nothing. A destroy that fails leaves the caller's reference in place, so the release has
 * to be made a second time.
 */
#include "c/resultmodifier.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The modifier's data: records which data each operation was called with, and fails destroy on demand.
struct Hook {
    std::vector<void*> destroyed;
    int modified = 0;
    // How many of the next destroy calls fail. Each failure takes one off, so 1 makes the first
    // release fail and the second succeed.
    int failuresLeft = 0;

    static RC modify(void* data, void*)
    {
        static_cast<Hook*>(data)->modified++;
        return RC_SUCCESS;
    }
    static RC destroy(void* data)
    {
        Hook* self = static_cast<Hook*>(data);
        // Recorded before the outcome is decided, so failed attempts count too: one failure and
        // one success leave two entries.
        self->destroyed.push_back(data);
        if (self->failuresLeft > 0) {
            self->failuresLeft--;
            return RC_INCONSISTENT_STATE;
        }
        return RC_SUCCESS;
    }
};

const RESULTMODIFIER_OPERATIONS kHookOperations = {Hook::modify, Hook::destroy};

ResultModifier* newModifier(Hook* hook, const RESULTMODIFIER_OPERATIONS* operations = &kHookOperations)
{
    ResultModifier* modifier = nullptr;
    EXPECT_EQ(ResultModifierCreate(&modifier, hook, operations), RC_SUCCESS);
    return modifier;
}

TEST(ResultModifier, DestroysItsDataWithTheLastReferenceOnly)
{
    Hook hook;
    ResultModifier* modifier = newModifier(&hook);
    ResultModifier* reference = nullptr;
    ASSERT_EQ(ResultModifierCreateReference(&reference, modifier), RC_SUCCESS);
    EXPECT_EQ(reference, modifier);

    EXPECT_EQ(ResultModifierRelease(reference), RC_SUCCESS);
    EXPECT_TRUE(hook.destroyed.empty());
    EXPECT_EQ(ResultModifierRelease(modifier), RC_SUCCESS);
    EXPECT_EQ(hook.destroyed, std::vector<void*>{&hook});
    EXPECT_EQ(hook.modified, 0); // only mapping modifies results
}

TEST(ResultModifier, KeepsTheModifierWhenDestroyFails)
{
    Hook hook;
    hook.failuresLeft = 1;
    ResultModifier* modifier = newModifier(&hook);
    EXPECT_EQ(ResultModifierRelease(modifier), RC_INCONSISTENT_STATE);
    ASSERT_EQ(hook.destroyed.size(), 1u);

    // Still alive with the caller's one reference, and still holding its data for the next try.
    ResultModifier* reference = nullptr;
    ASSERT_EQ(ResultModifierCreateReference(&reference, modifier), RC_SUCCESS);
    EXPECT_EQ(ResultModifierRelease(reference), RC_SUCCESS);
    EXPECT_EQ(hook.destroyed.size(), 1u);
    EXPECT_EQ(ResultModifierRelease(modifier), RC_SUCCESS);
    EXPECT_EQ(hook.destroyed, (std::vector<void*>{&hook, &hook}));
}

TEST(ResultModifier, IsJustFreedWithoutADestroyOperation)
{
    const RESULTMODIFIER_OPERATIONS withoutDestroy = {Hook::modify, nullptr};
    // Two ways to have no destroy: a table whose entry is null, and no table at all. The cast
    // gives both list entries one type, which the braced list needs.
    for (const RESULTMODIFIER_OPERATIONS* operations :
         {&withoutDestroy, (const RESULTMODIFIER_OPERATIONS*)nullptr}) {
        Hook hook;
        ResultModifier* modifier = newModifier(&hook, operations);
        ASSERT_NE(modifier, nullptr);
        EXPECT_EQ(ResultModifierRelease(modifier), RC_SUCCESS);
        EXPECT_TRUE(hook.destroyed.empty());
    }
}

TEST(ResultModifier, RefusesMissingArguments)
{
    Hook hook;
    ResultModifier* out = nullptr;
    EXPECT_EQ(ResultModifierRelease(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultModifierCreate(nullptr, &hook, &kHookOperations), RC_INVALID_PARAMETER);
    EXPECT_EQ(ResultModifierCreateReference(&out, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(out, nullptr);
}

} // namespace
