// Private to the engine: not installed, not for host programs.
// Hooks for the tests and fuzzers alone: faults they inject and counts they check. The product includes this
// header only where a hook is defined; nothing the product runs calls a hook.
#ifndef PLENWOOD_TESTING_H
#define PLENWOOD_TESTING_H

#include "c/rc.h"
#include "c/statemachine.h"

#include <stddef.h>
#include <stdint.h>

// --- Memory ---

// Called with each block just before MemFree frees it, so that a test can look at a record's last bytes.
typedef void (*FNMEMFREEHOOK)(void* pointer);
// Sets the free hook (NULL: none). Set it while no other thread allocates.
void MemSetFreeHook(FNMEMFREEHOOK hook);

// --- State machines ---

// The product makes no state machine: the tests make theirs with these two.

// A state with a reference on the name (or none), the close callback and its context (or none) and a copy
// of the `count` item pointers, released by itemRelease (or not at all).
RC StateMachineStateCreateForTest(StateMachineState** state, TarnString* name,
                                  FNSTATEMACHINE_STATE_CLOSE close, void* closeContext, void* const* items,
                                  uint32_t count, FNSTATEMACHINE_ITEM_RELEASE itemRelease);
// A machine holding a reference of its own on the log source and on each state (any may be NULL).
RC StateMachineCreateForTest(StateMachine** machine, LogSrc* log, StateMachineState* first,
                             StateMachineState* second);

// --- Results ---

typedef struct _Results Results;

// Freed records the container keeps for reuse.
RC ResultsQueryPoolCount(Results* results, uint32_t* pooled);
// Containers made and not yet released by their last reference, in the whole process.
RC ResultsQueryContainerCount(uint64_t* count);

// --- Mapping ---

// For fuzzing grammars: with scripts not allowed, every engine request of a mapping is refused with
// RC_INVALID_CONTEXT, so that hostile grammars cannot run hostile scripts. Process-wide; allowed by default.
void StructureMapperAllowScripts(bool allowed);

// --- Scripts ---

// Python engines entered by the calling thread.
int32_t PythonQueryEnteredEngines(void);
// Makes the next sub-interpreter fail to start, as a refused Py_NewInterpreter does.
void PythonFailNextInterpreter(void);
// Interpreters alive in the process, the main one included; 0 before the module started.
int32_t PythonQueryInterpreterCount(void);
// Bytes the engine's interpreter holds; -1 without an account.
typedef struct _ScriptEngine ScriptEngine;
int64_t PythonMemoryQueryHeld(ScriptEngine* engine);
// The module "tarnwick" of the byte view type, borrowed; NULL before the type was readied.
typedef struct _object PyObject;
PyObject* PythonByteViewModule(void);
// Sets the mode of a language module (the shared mode, which nothing else asks for).
typedef struct _ScriptEngineModule* HSCRIPTENGINE_MODULE;
RC ScriptEngineModuleSetMode(HSCRIPTENGINE_MODULE module, int32_t mode);

#endif
