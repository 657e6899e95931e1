// The process-wide trace of a fuzz target: refused operations on hostile input are expected and traced,
// and a silent trace keeps the run fast and stderr readable.
#ifndef PLENWOOD_FUZZ_TRACE_H
#define PLENWOOD_FUZZ_TRACE_H

#include "c/trace.h"

// Makes the silent trace at the first call; later calls do nothing.
inline void FuzzSilenceTrace()
{
    static const bool made = [] {
        const TraceSettings settings = {nullptr, -1, nullptr, nullptr};
        return TraceCreate(nullptr, &settings) == RC_SUCCESS;
    }();
    (void)made;
}

#endif
