// Private to the engine: not installed, not for host programs.
// Hooks for the tests and fuzzers alone: faults they inject and counts they check. The product includes this
// header only where a hook is defined; nothing the product runs calls a hook.
#ifndef PLENWOOD_TESTING_H
#define PLENWOOD_TESTING_H

#include "c/rc.h"

#include <stddef.h>
#include <stdint.h>

// --- Memory ---

// --- State machines ---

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

#endif
