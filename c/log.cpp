/*
 * Carries printf-style messages from sources through a log to one destination, which writes them
 * through a table of functions. Sources hold a counted reference to their log and the log one to
 * its destination. A message is checked against the combined mask of log and destination, then
 * written at once or, while some source of the log is holding back, copied into the log's queue.
 * LogSrcDeliverDeferred writes the queue and empties it; ending the holding back drops what is
 * left. Queue, highlight state and line buffer are shared without a lock here, so callers must not
 * use them from two threads at once.
 */
#include "c/log.h"

#include "c/array.h"
#include "c/error.h"
#include "c/logfile.h"
#include "c/mem.h"
#include "c/record.h"
#include "c/strfactory.h"
#include "c/strutil.h"

#include <stdio.h>
#include <string.h>

#include <new>

ENGINE_SOURCE("c/log");

// One line of text with its NUL; longer messages are cut.
enum { LOG_LINE_SIZE = 1024 };

// A message held back, complete in itself: position and tag are copies, and the entry owns its
// text until dropQueue releases it.
struct DeferredEntry {
    LOG_POS position;
    IDENTIFIER tag;
    int32_t severity;
    int32_t number;
    TarnString* text; // a string of the log's factory
    uint8_t highlight;
    uint8_t marked; // delivered even when delivery is not forced
};
static_assert(sizeof(DeferredEntry) == 64, "a queued message takes 64 bytes");

struct _Log {
    RecordHeader header;
    uint32_t severityMask;
    LogDest* destination;
    StringFactory* factory;
    int32_t deferringCount; // sources currently holding messages back
    uint8_t highlightPending;
    // Set when a message takes the highlight; later requests go out plain until dropQueue clears
    // it.
    uint8_t highlightGranted;
    GrowArray<DeferredEntry> queue;
};

struct _LogSrc {
    RecordHeader header;
    // A counted reference; null until LogAttachSrc, and most calls on a source refuse to run
    // without it.
    Log* log;
    // Nesting depth of holding back: a nested run that ends its deferral must not drop the outer queue.
    uint32_t deferDepth;
};

struct _LogDest {
    RecordHeader header;
    uint8_t opened;
    // Remembers a failed open, so that LogDestOpen does not try again.
    uint8_t openFailed;
    uint8_t flushAfterWrite;
    // One line buffer for everything written directly to this destination, so its text lasts only
    // until the next message.
    char* buffer; // LOG_LINE_SIZE bytes
    // A copy of the caller's table, because LogDestDestroy changes it to note what is done.
    LOGDEST_FUNCTIONS functions;
    void* handle;
};

// Formats into a LOG_LINE_SIZE buffer, cut at 1,023 characters, one trailing newline removed; the length.
static uint32_t formatMessage(char* buffer, const char* format, va_list arguments)
{
    const int written = vsnprintf(buffer, LOG_LINE_SIZE, format, arguments);
    if (written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would need, not what it stored: a message of
    // 1,500 characters returns 1,500 and is brought down to the 1,023 in the buffer.
    uint32_t length = static_cast<uint32_t>(written) < LOG_LINE_SIZE - 1 ? static_cast<uint32_t>(written)
                                                                         : LOG_LINE_SIZE - 1;
    if (length > 0 && buffer[length - 1] == '\n')
        buffer[--length] = '\0';
    return length;
}

static RC destinationWrite(LogDest* destination, const LOG_POS* position, const char* tag, const char* text,
                           uint32_t length, int32_t severity, int32_t number, bool highlight)
{
    // The full write function is preferred. A table with writeString alone gets no tag, severity,
    // number or highlight, and one with neither function takes the message without an error.
    if (destination->functions.write != nullptr)
        RC_TRY(destination->functions.write(destination->handle, position, tag, text, severity, number,
                                            highlight));
    else if (destination->functions.writeString != nullptr)
        RC_TRY(destination->functions.writeString(destination->handle, position, text, length));
    return RC_SUCCESS;
}

static RC destinationFlushIfAsked(LogDest* destination)
{
    if (destination->flushAfterWrite && destination->functions.flush != nullptr)
        RC_TRY(destination->functions.flush(destination->handle));
    return RC_SUCCESS;
}

// A severity must be allowed on both sides: a log mask of 0x0F and a destination mask of 0x03
// leave 0x03. Without a destination the mask is 0, which stops everything but forced messages.
static RC effectiveMask(Log* log, uint32_t* mask)
{
    if (log->destination == nullptr) {
        *mask = 0;
        return RC_SUCCESS;
    }
    // A destination that states no mask takes the six severities; only one that states the pass-all bit
    // lets it through.
    uint32_t destinationMask = LOG_MASK_ALL_SEVERITIES;
    if (log->destination->functions.querySeverityMask != nullptr)
        RC_TRY(log->destination->functions.querySeverityMask(log->destination->handle, &destinationMask));
    *mask = log->severityMask & destinationMask;
    return RC_SUCCESS;
}

// Empties the queue without delivering; a new delivery cycle may grant a highlight again.
static void dropQueue(Log* log)
{
    // The entries own their strings, so each is released before the queue forgets it.
    for (DeferredEntry& entry : log->queue)
        RC_RELEASE(StringDestroy, entry.text);
    log->queue.clear();
    log->highlightPending = 0;
    log->highlightGranted = 0;
}

// Ends every level of the source's holding back, dropping what the log has queued.
static void endDeferring(LogSrc* source)
{
    // The log counts a source once, however deep it is nested, so a source at depth 3 lowers
    // deferringCount by one and goes straight to 0. Calling this for a source that holds nothing
    // back changes nothing.
    if (source->deferDepth == 0 || source->log == nullptr)
        return;
    dropQueue(source->log);
    source->log->deferringCount--;
    source->deferDepth = 0;
}

RC LogCreate(Log** log)
{
    RC_REQUIRE(log != nullptr);
    Log* created = RecordCreate<Log>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // The factory is made without thread support, so queueing and dropping strings relies on the
    // log being used by one thread at a time.
    const RC rc =
        StringFactoryCreate(&created->factory, nullptr, STRING_FACTORY_NOT_THREAD_SAFE | STRING_FACTORY_POOL);
    if (rc != RC_SUCCESS) {
        RecordFree(created);
        return RC_FAIL(rc);
    }
    *log = created;
    return RC_SUCCESS;
}

RC LogRetain(Log** out, Log* log)
{
    RC_REQUIRE(out != nullptr && log != nullptr);
    RecordRetain(log);
    *out = log;
    return RC_SUCCESS;
}

RC LogDestroy(Log* log)
{
    RC_REQUIRE(log != nullptr);
    RC_TRY(RecordRelease(log, [log]() -> RC {
        RC_TRY_RELEASE(LogDestDestroy, log->destination);
        // The queued strings come from the log's factory, so they must go before the factory does.
        dropQueue(log);
        log->queue.release();
        RC_TRY_RELEASE(StringFactoryDestroy, log->factory);
        RecordFree(log);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC LogAttachDest(Log* log, LogDest* destination)
{
    RC_REQUIRE(log != nullptr && destination != nullptr);
    if (log->destination == destination)
        return RC_SUCCESS;
    // LogDestRetain overwrites the field, so the old pointer is saved first. It is released last,
    // when the log already refers to the new destination.
    LogDest* previous = log->destination;
    RC_TRY(LogDestRetain(&log->destination, destination));
    RC_RELEASE(LogDestDestroy, previous);
    return RC_SUCCESS;
}

RC LogAttachSrc(Log* log, LogSrc* source)
{
    RC_REQUIRE(log != nullptr && source != nullptr);
    if (source->log == log)
        return RC_SUCCESS;
    // endDeferring works on source->log, so it has to run before LogRetain replaces that field.
    // The source joins the new log without holding anything back.
    Log* previous = source->log;
    // Holding back belongs to the old log; leaving it on would keep that log deferring for good.
    endDeferring(source);
    RC_TRY(LogRetain(&source->log, log));
    RC_RELEASE(LogDestroy, previous);
    return RC_SUCCESS;
}

RC LogSetSeverityMask(Log* log, uint32_t mask)
{
    RC_REQUIRE(log != nullptr);
    // Takes effect with the next message; entries already queued are not checked against the mask
    // again.
    log->severityMask = mask;
    return RC_SUCCESS;
}

RC LogQuerySeverityMask(Log* log, uint32_t* mask)
{
    RC_REQUIRE(log != nullptr && mask != nullptr);
    // Gives the combined mask, not the one that was set: without a destination it is 0, whatever
    // LogSetSeverityMask stored.
    RC_TRY(effectiveMask(log, mask));
    return RC_SUCCESS;
}

RC LogSrcCreate(LogSrc** source)
{
    RC_REQUIRE(source != nullptr);
    LogSrc* created = RecordCreate<LogSrc>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *source = created;
    return RC_SUCCESS;
}

RC LogSrcRetain(LogSrc** out, LogSrc* source)
{
    RC_REQUIRE(out != nullptr && source != nullptr);
    RecordRetain(source);
    *out = source;
    return RC_SUCCESS;
}

RC LogSrcDestroy(LogSrc* source)
{
    RC_REQUIRE(source != nullptr);
    RC_TRY(RecordRelease(source, [source]() -> RC {
        // A source that goes away while holding back must not leave its log deferring for good.
        endDeferring(source);
        // This may be the log's last reference, so it is given up only after endDeferring has used
        // the log.
        RC_TRY_RELEASE(LogDestroy, source->log);
        RecordFree(source);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}

RC LogSrcQuerySeverityMask(LogSrc* source, uint32_t* mask)
{
    RC_REQUIRE(source != nullptr && mask != nullptr);
    uint32_t found = 0;
    // A source without a log reports 0 instead of failing.
    if (source->log != nullptr)
        RC_TRY(effectiveMask(source->log, &found));
    *mask = found;
    return RC_SUCCESS;
}

static RC queueMessage(Log* log, const LOG_POS* position, const char* tag, int32_t number, int32_t severity,
                       bool highlight, bool marked, const char* format, va_list arguments)
{
    // The text is formatted now, since the arguments do not outlive the call. A local buffer is
    // used because a forced message can be queued while the log has no destination.
    char text[LOG_LINE_SIZE];
    formatMessage(text, format, arguments);
    // Starting from zeros gives a message without a position an all-zero one, and keeps the tag
    // terminated, as strncpy leaves the last byte alone when it cuts a long tag.
    DeferredEntry entry = {};
    if (position != nullptr)
        entry.position = *position;
    if (tag != nullptr)
        strncpy(entry.tag, tag, sizeof(entry.tag) - 1);
    entry.severity = severity;
    entry.number = number;
    entry.highlight = highlight;
    entry.marked = marked;
    RC_TRY(StringCreateFromUtf8String(&entry.text, log->factory, text));
    // The queue owns the string only once the append succeeds, so on failure it is released here.
    if (log->queue.append(entry) != RC_SUCCESS) {
        RC_RELEASE(StringDestroy, entry.text);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    if (highlight)
        log->highlightPending = 1;
    return RC_SUCCESS;
}

// Whether a message passes the mask: a forced one always, any with LOG_MASK_ALL_MESSAGES, else its bit.
static bool severityPasses(uint32_t mask, uint32_t flags, int32_t severity)
{
    if ((flags & LOG_MESSAGE_FORCED) != 0 || (mask & LOG_MASK_ALL_MESSAGES) != 0)
        return true;
    // Severity s has bit s - 1, so severity 3 tests 0x04. The range check comes first, so a
    // severity outside it never reaches the shift.
    return severity >= SEVERITY_FATAL && severity <= SEVERITY_DEBUG && (mask & (1u << (severity - 1))) != 0;
}

// Applies the same mask test as logMessage without formatting or queueing, so a caller can skip
// the work for a message that would be filtered out.
bool LogSrcPasses(LogSrc* source, uint32_t flags, int32_t severity)
{
    uint32_t mask = 0;
    if (source == nullptr || source->log == nullptr || effectiveMask(source->log, &mask) != RC_SUCCESS)
        return true; // the message itself then says what is wrong
    return severityPasses(mask, flags, severity);
}

static RC logMessage(LogSrc* source, uint32_t flags, const LOG_POS* position, const char* tag, int32_t number,
                     int32_t severity, const char* format, va_list arguments)
{
    RC_REQUIRE(source != nullptr && source->log != nullptr && format != nullptr);
    Log* log = source->log;

    bool highlight = false;
    if ((flags & LOG_MESSAGE_HIGHLIGHT) != 0 && !log->highlightGranted) {
        highlight = true;
        log->highlightGranted = 1;
    }

    const bool forced = (flags & LOG_MESSAGE_FORCED) != 0;
    // Decides what an unforced delivery writes from the queue: forced, fatal and error messages,
    // and below also everything that arrives while the pass-all bit is set.
    bool marked = forced || severity == SEVERITY_FATAL || severity == SEVERITY_ERROR;
    // A forced message does not ask for the mask at all, so a failing mask query cannot hold it
    // up.
    if (!forced) {
        uint32_t mask = 0;
        RC_TRY(effectiveMask(log, &mask));
        if (!severityPasses(mask, flags, severity))
            return RC_SUCCESS;
        marked = marked || (mask & LOG_MASK_ALL_MESSAGES) != 0;
    }

    // The count belongs to the log, so one source holding back queues the messages of all its
    // sources. This test comes before the one for a destination, so a forced message can wait for
    // a destination attached before delivery.
    if (log->deferringCount > 0) {
        RC_TRY(queueMessage(log, position, tag, number, severity, highlight, marked, format, arguments));
        return RC_SUCCESS;
    }

    LogDest* destination = log->destination;
    if (destination == nullptr)
        return RC_SUCCESS;
    // A write function that logs to this same destination could overwrite the text it was just
    // given.
    const uint32_t length = formatMessage(destination->buffer, format, arguments);
    // A message of a lone newline loses it in formatMessage, has length 0 and is not written.
    if (length == 0)
        return RC_SUCCESS;
    RC_TRY(destinationWrite(destination, position, tag, destination->buffer, length, severity, number,
                            highlight));
    RC_TRY(destinationFlushIfAsked(destination));
    return RC_SUCCESS;
}

RC LogSrcMessage(LogSrc* source, uint32_t flags, const LOG_POS* position, const char* tag, int32_t number,
                 int32_t severity, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // The helper has traced any failure with its own line already.
    const RC rc = logMessage(source, flags, position, tag, number, severity, format, arguments);
    // The result is kept in rc and not passed through RC_TRY, so that va_end also runs after a
    // failure.
    va_end(arguments);
    return rc;
}

// Calls nest: on, on, off, off takes the depth through 1, 2, 1, 0, and the log's count changes
// only at the first and the last. The last off drops the queue, so call LogSrcDeliverDeferred
// before it to keep the messages. An extra off at depth 0 does nothing.
RC LogSrcSetDeferred(LogSrc* source, bool on)
{
    RC_REQUIRE(source != nullptr && source->log != nullptr);
    if (on) {
        if (source->deferDepth == 0)
            source->log->deferringCount++;
        source->deferDepth++;
    } else if (source->deferDepth == 1) {
        endDeferring(source);
    } else if (source->deferDepth > 1) {
        source->deferDepth--;
    }
    return RC_SUCCESS;
}

// Writes the queued entries (the marked ones unless forced), then flushes when any was written. A failure
// comes back untraced: a trace line written now could join the queue being walked.
static RC writeDeferred(Log* log, LogDest* destination, bool forced)
{
    bool wrote = false;
    for (const DeferredEntry& entry : log->queue) {
        // Entries passed over here are not kept for later, since the caller drops the whole queue
        // afterwards.
        if (!forced && !entry.marked)
            continue;
        const char* text = "";
        if (!StringIsEmpty(entry.text)) {
            const RC rc = StringQueryUTF8String(entry.text, &text);
            if (rc != RC_SUCCESS)
                return rc;
        }
        const RC rc = destinationWrite(destination, &entry.position, entry.tag, text,
                                       static_cast<uint32_t>(strlen(text)), entry.severity, entry.number,
                                       entry.highlight != 0);
        if (rc != RC_SUCCESS)
            return rc;
        wrote = true;
    }
    return wrote ? destinationFlushIfAsked(destination) : RC_SUCCESS;
}

RC LogSrcDeliverDeferred(LogSrc* source, bool forced)
{
    RC_REQUIRE(source != nullptr);
    Log* log = source->log;
    // Only a source that is holding back can deliver, and it goes on holding back afterwards.
    if (log == nullptr || source->deferDepth == 0)
        return RC_SUCCESS;
    LogDest* destination = log->destination;
    const RC rc = destination != nullptr ? writeDeferred(log, destination, forced) : RC_SUCCESS;
    // The queue is emptied even after a failed write: the next delivery then repeats nothing
    // already written, but the unwritten rest is lost too. It also comes before RC_FAIL, whose
    // trace line could otherwise join the old entries.
    dropQueue(log);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// Writes a line directly, past the mask, the queue and the highlight, and so in front of messages
// still held back. It needs a destination marked as opened.
RC LogSrcWriteLine(LogSrc* source, const LOG_POS* position, const char* prefix, const char* format,
                   va_list arguments)
{
    RC_REQUIRE(source != nullptr && source->log != nullptr && prefix != nullptr && format != nullptr);
    LogDest* destination = source->log->destination;
    if (destination == nullptr || !destination->opened)
        return RC_FAIL(RC_INVALID_CONTEXT);

    // The newline always survives the cut, so every line stays one line.
    char* buffer = destination->buffer;
    // Leaves space for the newline and the NUL: at most 1,022 characters of text, then the newline
    // at index 1,022 and the NUL at 1,023.
    const size_t room = LOG_LINE_SIZE - 2;
    int written = snprintf(buffer, room + 1, "%s ", prefix);
    size_t used =
        written < 0 ? 0 : (static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room);
    buffer[used] = '\0';
    // Only the space after the prefix is offered; if the prefix filled all 1,022, the size is 1
    // and just the NUL fits. The returned length may again exceed what was stored, so it is
    // limited below.
    written = vsnprintf(buffer + used, room + 1 - used, format, arguments);
    if (written > 0)
        used += static_cast<size_t>(written) < room - used ? static_cast<size_t>(written) : room - used;
    buffer[used] = '\0';
    // A newline from the format is taken off before one is added, so messages with and without it
    // end alike.
    if (used > 0 && buffer[used - 1] == '\n')
        used--;
    buffer[used++] = '\n';
    buffer[used] = '\0';

    const uint32_t length = static_cast<uint32_t>(used);
    if (destination->functions.write != nullptr)
        RC_TRY(destination->functions.write(destination->handle, position, "XXX", buffer, SEVERITY_UNKNOWN, 1,
                                            false));
    else if (destination->functions.writeString != nullptr)
        RC_TRY(destination->functions.writeString(destination->handle, position, buffer, length));
    RC_TRY(destinationFlushIfAsked(destination));
    return RC_SUCCESS;
}

RC LogDestCreate(LogDest** destination, uint32_t flags)
{
    RC_REQUIRE(destination != nullptr);
    // The flags are used twice: as bits for this layer, and as the open parameter, where the
    // pointer carries the number itself and must not be dereferenced.
    RC_TRY(LogDestCreateWithFunctions(destination, flags, LogFileQueryFunctions(),
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(flags))));
    return RC_SUCCESS;
}

// Calls none of the destination's functions, so it fits only where the handle was never made or is
// already destroyed.
static void freeDestination(LogDest* destination)
{
    MemFree(destination->buffer);
    RecordFree(destination);
}

RC LogDestCreateWithFunctions(LogDest** destination, uint32_t flags, const LOGDEST_FUNCTIONS* functions,
                              void* openParameter)
{
    RC_REQUIRE(destination != nullptr && functions != nullptr);
    LogDest* created = RecordCreate<LogDest>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    created->buffer = static_cast<char*>(MemAllocZero(LOG_LINE_SIZE));
    if (created->buffer == nullptr) {
        freeDestination(created);
        return RC_FAIL(RC_OUT_OF_MEMORY);
    }
    created->flushAfterWrite = (flags & LOGDEST_FLUSH) != 0;
    created->functions = *functions;
    if (functions->create != nullptr) {
        // A handle whose create failed is not passed to destroy; only the record and its buffer
        // are freed.
        const RC rc = functions->create(&created->handle, openParameter);
        if (rc != RC_SUCCESS) {
            freeDestination(created);
            return RC_FAIL(rc);
        }
    }
    *destination = created;
    return RC_SUCCESS;
}

RC LogDestRetain(LogDest** out, LogDest* destination)
{
    RC_REQUIRE(out != nullptr && destination != nullptr);
    RecordRetain(destination);
    *out = destination;
    return RC_SUCCESS;
}

RC LogDestOpen(LogDest* destination, const char* path)
{
    RC_REQUIRE(destination != nullptr && path != nullptr);
    // After a failed open, further calls only print the path and report success, so the failure
    // code is returned once.
    if (destination->openFailed) {
        fprintf(stderr, "Error opening trace file '%s'\n", path);
        return RC_SUCCESS;
    }
    // A destination already open ignores a new path. Without an open function the call succeeds
    // but leaves opened as it was.
    if (destination->opened || destination->functions.open == nullptr)
        return RC_SUCCESS;
    const RC rc = destination->functions.open(destination->handle, path);
    if (rc != RC_SUCCESS) {
        destination->openFailed = 1;
        return RC_FAIL(rc);
    }
    destination->opened = 1;
    return RC_SUCCESS;
}

RC LogDestFlush(LogDest* destination)
{
    RC_REQUIRE(destination != nullptr);
    if (destination->functions.flush != nullptr)
        RC_TRY(destination->functions.flush(destination->handle));
    destination->opened = 1;
    return RC_SUCCESS;
}

RC LogDestDestroy(LogDest* destination)
{
    RC_REQUIRE(destination != nullptr);
    RC_TRY(RecordRelease(destination, [destination]() -> RC {
        // Each step that went through is not repeated when a later destroy finishes the job.
        if (destination->opened && destination->functions.close != nullptr) {
            // Cleared before the call, so a close that fails is not tried a second time.
            destination->opened = 0;
            RC_TRY(destination->functions.close(destination->handle));
        }
        destination->opened = 0;
        if (destination->functions.destroy != nullptr) {
            RC_TRY(destination->functions.destroy(destination->handle));
            // Cleared only after success, so a destroy that failed is tried again with the handle
            // still in place.
            destination->functions.destroy = nullptr;
        }
        freeDestination(destination);
        return RC_SUCCESS;
    }));
    return RC_SUCCESS;
}
