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

// --- Mapping ---

// For fuzzing grammars: with scripts not allowed, every engine request of a mapping is refused with
// RC_INVALID_CONTEXT, so that hostile grammars cannot run hostile scripts. Process-wide; allowed by default.
void StructureMapperAllowScripts(bool allowed);

// --- Scripts ---

#endif
