// Private to the engine: not installed, not for host programs.
// The state machine record a structure mapper may carry: two states and a log source, released with the
// mapper. Nothing in the engine makes one yet; the tests make theirs with the constructors in c/testing.h.
//
// Threads: none of its own; only the reference counts are atomic (c/record.h).
#ifndef PLENWOOD_STATEMACHINE_H
#define PLENWOOD_STATEMACHINE_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _StateMachine StateMachine;
typedef struct _StateMachineState StateMachineState;
typedef struct _LogSrc LogSrc;
typedef struct _TarnString TarnString;

// Called with each item of a state when the state's last reference goes.
typedef void (*FNSTATEMACHINE_ITEM_RELEASE)(void* item);
// Called with its context when a state's last reference goes, after its items; a failure keeps the state.
typedef RC (*FNSTATEMACHINE_STATE_CLOSE)(void* context);

// One more reference on the machine.
RC StateMachineRetain(StateMachine** out, StateMachine* machine);
// Drops a reference; the last releases the first state, the second state, the log source, then frees the
// machine. A failure stops there and is returned, the machine kept with the caller's reference for a later
// destroy to finish.
RC StateMachineDestroy(StateMachine* machine);

// One more reference on the state.
RC StateMachineStateRetain(StateMachineState** out, StateMachineState* state);
// Drops a reference; the last hands every item to the item release function (when there is one) and frees
// the array, calls the close callback (its failure is returned and the state kept, items already gone),
// releases the name and frees the state.
RC StateMachineStateDestroy(StateMachineState* state);

#endif
