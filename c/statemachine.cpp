/*
 * Builds and tears down reference-counted records: a machine holds up to two states and a log
 * source, and a state holds a name, a list of items and two callbacks. Creation takes references
 * on the parts it is given, and each Destroy drops one, with the last running a teardown.
 * Releasing a machine therefore reaches a state's callbacks only if no one else still holds that
 * state.
 */
#include "c/statemachine.h"

#include "c/array.h"
#include "c/error.h"
#include "c/log.h"
#include "c/record.h"
#include "c/strutil.h"
#include "c/testing.h"

ENGINE_SOURCE("c/statemachine");

struct _StateMachineState {
    RecordHeader header;
    TarnString* name;
    FNSTATEMACHINE_STATE_CLOSE close;
    void* closeContext;
    // Only the pointers are kept. With no itemRelease they are dropped and what they point to is
    // left alone.
    GrowArray<void*> items;
    FNSTATEMACHINE_ITEM_RELEASE itemRelease;
};

struct _StateMachine {
    RecordHeader header;
    LogSrc* log;
    // Either slot may be null, and both may hold the same state, each with its own reference.
    StateMachineState* states[2];
};

// ---- States ----

// The items go first and for good: a close that fails leaves no item to be handed over twice.
static RC teardownState(StateMachineState* state)
{
    if (state->itemRelease != nullptr)
        for (uint32_t i = 0; i < state->items.count; i++)
            state->itemRelease(state->items[i]);
    state->items.release();
    if (state->close != nullptr)
        RC_TRY(state->close(state->closeContext));
    RC_TRY_RELEASE(StringDestroy, state->name);
    // Freed last, because a failure above must leave a record that a later destroy can work on.
    RecordFree(state);
    return RC_SUCCESS;
}

RC StateMachineStateRetain(StateMachineState** out, StateMachineState* state)
{
    RC_REQUIRE(out != nullptr && state != nullptr);
    RecordRetain(state);
    *out = state;
    return RC_SUCCESS;
}

RC StateMachineStateDestroy(StateMachineState* state)
{
    RC_REQUIRE(state != nullptr);
    RC_TRY(RecordRelease(state, [state]() { return teardownState(state); }));
    return RC_SUCCESS;
}

// On success the state takes over the items and the close context, while the name is shared by
// reference. On failure they all remain the caller's.
RC StateMachineStateCreateForTest(StateMachineState** state, TarnString* name,
                                  FNSTATEMACHINE_STATE_CLOSE close, void* closeContext, void* const* items,
                                  uint32_t count, FNSTATEMACHINE_ITEM_RELEASE itemRelease)
{
    RC_REQUIRE(state != nullptr && (items != nullptr || count == 0));
    StateMachineState* created = RecordCreate<StateMachineState>(RecordTag("STST"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // An early return destroys the half-built state through the normal teardown, which then finds
    // no callbacks to call.
    ScopedRef<StateMachineState, StateMachineStateDestroy> held(created);
    if (count > 0)
        RC_TRY(created->items.insertAt(0, items, count));
    if (name != nullptr)
        RC_TRY(StringRetain(&created->name, name));
    // Set last, so that a failure above hands nothing over.
    created->close = close;
    created->closeContext = closeContext;
    created->itemRelease = itemRelease;
    *state = held.release();
    return RC_SUCCESS;
}

// ---- Machines ----

static RC teardownMachine(StateMachine* machine)
{
    // By reference, so that the slot itself is cleared. If the second state fails to close, the
    // next attempt skips the first.
    for (StateMachineState*& state : machine->states)
        RC_TRY_RELEASE(StateMachineStateDestroy, state);
    RC_TRY_RELEASE(LogSrcDestroy, machine->log);
    RecordFree(machine);
    return RC_SUCCESS;
}

RC StateMachineRetain(StateMachine** out, StateMachine* machine)
{
    RC_REQUIRE(out != nullptr && machine != nullptr);
    RecordRetain(machine);
    *out = machine;
    return RC_SUCCESS;
}

RC StateMachineDestroy(StateMachine* machine)
{
    RC_REQUIRE(machine != nullptr);
    RC_TRY(RecordRelease(machine, [machine]() { return teardownMachine(machine); }));
    return RC_SUCCESS;
}

RC StateMachineCreateForTest(StateMachine** machine, LogSrc* log, StateMachineState* first,
                             StateMachineState* second)
{
    RC_REQUIRE(machine != nullptr);
    StateMachine* created = RecordCreate<StateMachine>(RecordTag("STMC"));
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    ScopedRef<StateMachine, StateMachineDestroy> held(created);
    if (log != nullptr)
        RC_TRY(LogSrcRetain(&created->log, log));
    // Positions are kept: with first null and second given, states[0] stays null. One state passed
    // twice gains two references, and teardown drops both.
    StateMachineState* given[2] = {first, second};
    for (int i = 0; i < 2; i++)
        if (given[i] != nullptr)
            RC_TRY(StateMachineStateRetain(&created->states[i], given[i]));
    *machine = held.release();
    return RC_SUCCESS;
}
