// Public header, installed for host programs (include/plenwood/c).
// The message log: sources write tagged, positioned messages through a log to one destination, filtered by
// a severity mask and optionally held back in a queue until the writer decides to deliver or drop them.
//
// Threads: logs, sources and destinations are for one thread at a time (a destination's line buffer and a
// log's queue have no lock); only their reference counts may be touched from any thread. A log shared by
// several threads needs a lock held by its users around every call.
#ifndef PLENWOOD_LOG_H
#define PLENWOOD_LOG_H

#include "c/rc.h"

#include <stdarg.h>
#include <stdint.h>

typedef enum _LOG_SEVERITY {
    SEVERITY_UNKNOWN = 0,
    SEVERITY_FATAL = 1,
    SEVERITY_ERROR = 2,
    SEVERITY_WARNING = 3,
    SEVERITY_INFO = 4,
    SEVERITY_VERBOSE = 5,
    SEVERITY_DEBUG = 6,
} LOG_SEVERITY;

enum {
    LOG_MASK_ALL_SEVERITIES = 0x3F,     // severities 1 to 6
    LOG_MASK_ALL_MESSAGES = 0x40000000, // every message passes and is marked
};

// Flags of LogSrcMessage.
enum {
    LOG_MESSAGE_FORCED = 0x01,    // no severity filter; delivered from the queue even when not forced
    LOG_MESSAGE_HIGHLIGHT = 0x02, // ask for the one highlight of the current delivery cycle
};

// Flags of LogDestCreate and LogDestCreateWithFunctions.
enum {
    LOGDEST_FLUSH = 0x01,     // flush after every message
    LOGDEST_NO_FOLLOW = 0x02, // file destination: refuse a symbolic link or a non-regular file at the path
};

// Where a message points into the analysed data. The log copies it whole and never reads its fields; the
// reporter decides their units.
typedef struct _LOG_POS {
    uint64_t offset;
    uint64_t length;
    uint64_t bitOffset;
    uint64_t bitLength;
} LOG_POS;

// A short tag such as "MAP": at most three characters and a NUL.
typedef char IDENTIFIER[4];

typedef RC (*FNLOGDEST_CREATE)(void** handle, void* openParameter);
typedef RC (*FNLOGDEST_OPEN)(void* handle, const char* path);
typedef RC (*FNLOGDEST_WRITE)(void* handle, const LOG_POS* position, const char* tag, const char* text,
                              int32_t severity, int32_t number, bool highlight);
typedef RC (*FNLOGDEST_WRITESTRING)(void* handle, const LOG_POS* position, const char* text, uint32_t length);
typedef RC (*FNLOGDEST_FLUSH)(void* handle);
typedef RC (*FNLOGDEST_CLOSE)(void* handle);
typedef RC (*FNLOGDEST_DESTROY)(void* handle);
typedef RC (*FNLOGDEST_QUERYSEVERITYMASK)(void* handle, uint32_t* mask);

// The operations of a destination; any of them may be NULL and is then skipped.
typedef struct _LOGDEST_FUNCTIONS {
    FNLOGDEST_CREATE create;
    FNLOGDEST_OPEN open;
    FNLOGDEST_WRITE write;             // preferred over writeString when present
    FNLOGDEST_WRITESTRING writeString; // text only
    FNLOGDEST_FLUSH flush;
    FNLOGDEST_CLOSE close;
    FNLOGDEST_DESTROY destroy;
    FNLOGDEST_QUERYSEVERITYMASK querySeverityMask; // absent: every severity
} LOGDEST_FUNCTIONS;

typedef struct _Log Log;
typedef struct _LogSrc LogSrc;
typedef struct _LogDest LogDest;

// A log with mask 0, no destination and an empty queue; released with LogDestroy.
RC LogCreate(Log** log);
// Takes one more reference and stores the log.
RC LogRetain(Log** out, Log* log);
// Drops a reference; the last one releases the destination, the queued messages and the log. When the
// destination cannot be released, its code is returned and the log kept with the caller's reference.
RC LogDestroy(Log* log);
// The log takes a reference on the destination and writes to it from now on.
RC LogAttachDest(Log* log, LogDest* destination);
// The source takes a reference on the log and writes to it from now on.
RC LogAttachSrc(Log* log, LogSrc* source);
// Severity n passes when bit n-1 is set; LOG_MASK_ALL_MESSAGES passes everything.
RC LogSetSeverityMask(Log* log, uint32_t mask);
// The log's mask AND the destination's (63 when it states none); 0 without a destination.
RC LogQuerySeverityMask(Log* log, uint32_t* mask);

// A source with no log; released with LogSrcDestroy.
RC LogSrcCreate(LogSrc** source);
// Takes one more reference and stores the source.
RC LogSrcRetain(LogSrc** out, LogSrc* source);
// Drops a reference; the last one ends the source's holding back and releases its log.
RC LogSrcDestroy(LogSrc* source);
// The effective mask of the source's log; 0 without a log.
RC LogSrcQuerySeverityMask(LogSrc* source, uint32_t* mask);
// Whether LogSrcMessage would take a message of these flags and severity (deliver or queue it); true when
// that cannot be told, so that the message itself reports the fault.
bool LogSrcPasses(LogSrc* source, uint32_t flags, int32_t severity);
// Formats and logs one message (flags LOG_MESSAGE_*); position and tag may be NULL.
RC LogSrcMessage(LogSrc* source, uint32_t flags, const LOG_POS* position, const char* tag, int32_t number,
                 int32_t severity, const char* format, ...) __attribute__((format(printf, 7, 8)));
// Starts or ends holding back messages; calls nest, and only the outermost end drops the queue.
RC LogSrcSetDeferred(LogSrc* source, bool on);
// Writes the queued messages (all when forced, else the marked ones), then empties the queue.
RC LogSrcDeliverDeferred(LogSrc* source, bool forced);
// Writes "<prefix> <message>\n" to the log's opened destination; RC_INVALID_CONTEXT when it is not opened.
RC LogSrcWriteLine(LogSrc* source, const LOG_POS* position, const char* prefix, const char* format,
                   va_list arguments) __attribute__((format(printf, 4, 0)));

// A text-file destination (flags LOGDEST_*), not yet opened; released with LogDestDestroy.
RC LogDestCreate(LogDest** destination, uint32_t flags);
// A destination over the caller's operations; the table is copied, openParameter goes to its create.
RC LogDestCreateWithFunctions(LogDest** destination, uint32_t flags, const LOGDEST_FUNCTIONS* functions,
                              void* openParameter);
// Takes one more reference and stores the destination.
RC LogDestRetain(LogDest** out, LogDest* destination);
// Opens the target once; after a failed open later calls only report it on stderr and return RC_SUCCESS.
RC LogDestOpen(LogDest* destination, const char* path);
// Flushes the target; afterwards the destination counts as opened (for targets without an open).
RC LogDestFlush(LogDest* destination);
// Drops a reference; the last one closes an opened target and frees the destination. A failing close or
// destroy of the target is returned and the destination kept (closed) with the caller's reference.
RC LogDestDestroy(LogDest* destination);

#endif
