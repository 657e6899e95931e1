// Public header, installed for host programs (include/plenwood/c).
// The process-wide diagnostic trace: one line per failure, written to a file in the temp directory.
//
// Threads: shared. Any thread may write to a trace at any time (each write holds the trace's mutex, so
// lines never interleave); creating and destroying the process-wide trace belong to start-up and exit.
#ifndef PLENWOOD_TRACE_H
#define PLENWOOD_TRACE_H

#include "c/rc.h"

#include <stdarg.h>
#include <stdint.h>

enum TRACE_LEVEL {
    TRACE_LEVEL_FATAL = 0,
    TRACE_LEVEL_HIGH = 1,
    TRACE_LEVEL_LOW = 2,
    TRACE_LEVEL_INFO = 3,
};

typedef RC (*FNTRACECALLBACK)(void* context, const char* format, va_list arguments);

typedef struct _TraceSettings {
    const char* filePath; // UTF-8; a bare name goes into the temporary directory; NULL: no file
    int32_t level;        // highest level written; negative silences everything
    FNTRACECALLBACK callback;
    void* callbackContext;
} TraceSettings;

typedef struct _Trace Trace;

// With a NULL out-pointer initialises the process-wide trace; otherwise creates a heap trace that the
// caller releases with TraceDestroy. A trace already initialised only counts one more user.
RC TraceCreate(Trace** trace, const TraceSettings* settings);
// Drops one user; the last one closes the file. NULL means the process-wide trace. Always RC_SUCCESS.
RC TraceDestroy(Trace* trace);

// Write one line at FATAL, HIGH or INFO; NULL means the process-wide trace. Always RC_SUCCESS.
RC TraceMessage(Trace* trace, const char* sourceFile, int sourceLine, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
RC TraceMessageHigh(Trace* trace, const char* sourceFile, int sourceLine, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
RC TraceMessageInfo(Trace* trace, const char* sourceFile, int sourceLine, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The writer behind the three above; needs an initialised record and returns the write's result.
RC TraceWrite(Trace* trace, const char* sourceFile, int sourceLine, int32_t level, const char* format,
              va_list arguments);

// "FATAL", "HIGH", "LOW", "INFO" or "UNKNOWN".
const char* TraceLevelName(int32_t level);

// The process-wide record, for callers that must hand a record to TraceWrite.
Trace* TraceQueryGlobal(void);

// A budget of trace lines for the calling thread. While the outermost budget lives, the lines this thread
// writes beyond it (to any trace, at any level the trace lets through) are counted, not written. A budget
// made inside an open one changes nothing and reports the outermost one's count. Other threads are not
// affected. It lives on the stack of the thread that made it and is asked there. Write any line about the
// count after the outermost budget has gone, or that line may be left out too.
class TraceLineBudget {
public:
    explicit TraceLineBudget(uint64_t lines);
    ~TraceLineBudget();
    TraceLineBudget(const TraceLineBudget&) = delete;
    TraceLineBudget& operator=(const TraceLineBudget&) = delete;

    // Lines left out so far while the outermost budget is open.
    uint64_t leftOut() const;

private:
    bool outermost_;
};

#endif
