#include "c/trace.h"

#include "c/array.h"
#include "c/env.h"
#include "c/error.h"
#include "c/fileutil.h"
#include "c/log.h"
#include "c/mem.h"
#include "c/strutil.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

ENGINE_SOURCE("c/trace");

enum { TRACE_PREFIX_SIZE = 1024 };

struct _Trace {
    uint32_t initCount; // 0: not initialised
    // The host was told once that lines go nowhere; a host that never makes a trace is not told per line.
    bool toldUninitialised;
    Log* log;
    LogSrc* source;
    LogDest* destination; // NULL for a trace without a file
    bool fileOpened;      // the first line has tried to open the file
    bool onHeap;
    GrowArray<char> filePath; // UTF-8 with its NUL
    GrowArray<char> prefix;   // TRACE_PREFIX_SIZE bytes
    int32_t level;
    FNTRACECALLBACK callback;
    void* callbackContext;
    // The trace is where failures are reported, so its own lock must not be one that can report failures.
    // Recursive: a failure met while creating or destroying the process-wide trace reports to it again.
    std::recursive_mutex lock;
};

// Set while this thread writes a line: a failure reported from inside the write goes to stderr instead of
// recursing. Per thread, so that one thread writing does not silence the others.
static thread_local bool tWriting = false;

namespace {
// The line budget of a thread; `open` while its outermost TraceLineBudget lives.
struct LineBudget {
    bool open;
    uint64_t lines;
    uint64_t written;
    uint64_t leftOut;
};
} // namespace

static thread_local LineBudget tBudget = {};

TraceLineBudget::TraceLineBudget(uint64_t lines) : outermost_(!tBudget.open)
{
    if (outermost_)
        tBudget = LineBudget{true, lines, 0, 0};
}

TraceLineBudget::~TraceLineBudget()
{
    if (outermost_)
        tBudget = LineBudget{};
}

uint64_t TraceLineBudget::leftOut() const
{
    return tBudget.leftOut;
}

// Whether this thread may write one more line; a line past its budget is only counted.
static bool lineWithinBudget()
{
    if (!tBudget.open)
        return true;
    if (tBudget.written < tBudget.lines) {
        tBudget.written++;
        return true;
    }
    tBudget.leftOut++;
    return false;
}

namespace {
class WritingGuard {
public:
    WritingGuard() { tWriting = true; }
    ~WritingGuard() { tWriting = false; }
};

// Releases an engine string at the end of a scope.
struct ScopedString {
    TarnString* string = nullptr;
    ~ScopedString() { RC_RELEASE(StringDestroy, string); }
};
} // namespace

// The process-wide record lives in static storage that is never destroyed, so a line written while the
// process exits still finds it.
static Trace* globalTrace()
{
    alignas(Trace) static unsigned char storage[sizeof(Trace)];
    static Trace* const global = new (storage) Trace();
    return global;
}

Trace* TraceQueryGlobal(void)
{
    return globalTrace();
}

const char* TraceLevelName(int32_t level)
{
    switch (level) {
    case TRACE_LEVEL_FATAL:
        return "FATAL";
    case TRACE_LEVEL_HIGH:
        return "HIGH";
    case TRACE_LEVEL_LOW:
        return "LOW";
    case TRACE_LEVEL_INFO:
        return "INFO";
    default:
        return "UNKNOWN";
    }
}

static void releaseParts(Trace* trace)
{
    RC_RELEASE(LogSrcDestroy, trace->source);
    RC_RELEASE(LogDestDestroy, trace->destination);
    RC_RELEASE(LogDestroy, trace->log);
    trace->filePath.release();
    trace->prefix.release();
    trace->fileOpened = false;
}

// The final path of the file: a bare name goes into the temporary directory. Any old file there is
// deleted, so each run starts a new one.
static RC preparePath(Trace* trace, const char* filePath)
{
    ScopedString given, directory, baseName, inTemp;
    RC_TRY(StringCreateFromUtf8String(&given.string, nullptr, filePath));
    RC_TRY(PathSplit(&directory.string, &baseName.string, given.string));
    const char* finalPath = filePath;
    if (StringIsEmpty(directory.string)) {
        RC_TRY(EnvQueryTempPath(&inTemp.string));
        RC_TRY(PathAppendComponent(inTemp.string, baseName.string));
        RC_TRY(StringQueryUTF8String(inTemp.string, &finalPath));
        RC_TRY(FileDelete(inTemp.string));
    } else {
        RC_TRY(FileDelete(given.string));
    }
    const uint64_t length = strlen(finalPath) + 1;
    if (length > UINT32_MAX)
        return RC_FAIL(RC_OUT_OF_RANGE);
    if (trace->filePath.insertAt(0, finalPath, static_cast<uint32_t>(length)) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    return RC_SUCCESS;
}

static RC setUpLog(Trace* trace)
{
    RC_TRY(LogCreate(&trace->log));
    RC_TRY(LogSrcCreate(&trace->source));
    // The fixed name lies in a shared directory: never write through a link someone planted there.
    RC_TRY(LogDestCreate(&trace->destination, LOGDEST_FLUSH | LOGDEST_NO_FOLLOW));
    RC_TRY(LogAttachSrc(trace->log, trace->source));
    RC_TRY(LogAttachDest(trace->log, trace->destination));
    return RC_SUCCESS;
}

static RC initialise(Trace* trace, const TraceSettings* settings)
{
    trace->level = settings->level;
    trace->callback = settings->callback;
    trace->callbackContext = settings->callbackContext;
    trace->fileOpened = false;
    if (trace->prefix.insertAt(0, nullptr, TRACE_PREFIX_SIZE) != RC_SUCCESS)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    if (settings->filePath != nullptr) {
        RC_REQUIRE(settings->filePath[0] != '\0');
        RC_TRY(preparePath(trace, settings->filePath));
        RC_TRY(setUpLog(trace));
    }
    return RC_SUCCESS;
}

static void freeHeapTrace(Trace* trace)
{
    trace->~Trace();
    MemFree(trace);
}

// Moves what initialise() built in a private record into the shared one.
static void adoptParts(Trace* to, Trace* from)
{
    std::swap(to->log, from->log);
    std::swap(to->source, from->source);
    std::swap(to->destination, from->destination);
    to->filePath.swap(from->filePath);
    to->prefix.swap(from->prefix);
    to->level = from->level;
    to->callback = from->callback;
    to->callbackContext = from->callbackContext;
    to->fileOpened = false;
}

static Trace* allocateTrace()
{
    void* memory = MemAllocZero(sizeof(Trace));
    if (memory == nullptr)
        return nullptr;
    Trace* record = new (memory) Trace();
    record->onHeap = true;
    return record;
}

RC TraceCreate(Trace** trace, const TraceSettings* settings)
{
    // A host that sets up a trace, or fails to, is told again should its lines still go nowhere; the lines
    // of a failure here are written before that.
    struct RetellUninitialised {
        ~RetellUninitialised()
        {
            Trace* global = globalTrace();
            std::lock_guard<std::recursive_mutex> hold(global->lock);
            global->toldUninitialised = false;
        }
    } retell;
    RC_REQUIRE(settings != nullptr);
    if (trace == nullptr) {
        Trace* global = globalTrace();
        {
            std::lock_guard<std::recursive_mutex> hold(global->lock);
            if (global->initCount > 0) {
                global->initCount++;
                return RC_SUCCESS;
            }
        }
        // Built outside the trace's lock: building makes strings under the string factory's lock, and a
        // thread that fails while holding that lock writes to the trace.
        Trace* staged = allocateTrace();
        if (staged == nullptr)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        const RC rc = initialise(staged, settings);
        if (rc == RC_SUCCESS) {
            std::lock_guard<std::recursive_mutex> hold(global->lock);
            if (global->initCount == 0)
                adoptParts(global, staged);
            global->initCount++;
        }
        releaseParts(staged);
        freeHeapTrace(staged);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
        return RC_SUCCESS;
    }

    Trace* record = allocateTrace();
    if (record == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    const RC rc = initialise(record, settings);
    if (rc != RC_SUCCESS) {
        releaseParts(record);
        freeHeapTrace(record);
        return RC_FAIL(rc);
    }
    record->initCount = 1;
    *trace = record;
    return RC_SUCCESS;
}

RC TraceDestroy(Trace* trace)
{
    Trace* record = trace != nullptr ? trace : globalTrace();
    Trace released{};
    {
        std::lock_guard<std::recursive_mutex> hold(record->lock);
        if (record->initCount == 0)
            return RC_SUCCESS;
        if (--record->initCount > 0)
            return RC_SUCCESS;
        // Released outside the lock, for the same reason the parts are built outside it.
        adoptParts(&released, record);
        record->fileOpened = false;
        record->toldUninitialised = false;
    }
    releaseParts(&released);
    if (record->onHeap)
        freeHeapTrace(record);
    return RC_SUCCESS;
}

RC TraceWrite(Trace* trace, const char* sourceFile, int sourceLine, int32_t level, const char* format,
              va_list arguments)
{
    if (format == nullptr)
        return RC_INVALID_PARAMETER;
    if (tWriting) {
        fprintf(stderr, "Error writing trace message '%s'\n", format);
        return RC_SUCCESS;
    }
    WritingGuard writing;
    Trace* record = trace != nullptr ? trace : globalTrace();
    std::lock_guard<std::recursive_mutex> hold(record->lock);
    if (record->initCount == 0) {
        if (!record->toldUninitialised)
            fputs("Trace not initialized\n", stderr);
        record->toldUninitialised = true;
        return RC_SUCCESS;
    }
    if (level > record->level || !lineWithinBudget())
        return RC_SUCCESS;

    snprintf(record->prefix.data, TRACE_PREFIX_SIZE, "%10s %5d %s", sourceFile != nullptr ? sourceFile : "",
             sourceLine, TraceLevelName(level));
    if (record->destination != nullptr) {
        if (!record->fileOpened) {
            // After a failed first open the destination only reports itself; the line then fails below.
            RC_TRY(LogDestOpen(record->destination, record->filePath.data));
            record->fileOpened = true;
        }
        va_list line;
        va_copy(line, arguments);
        const RC rc = LogSrcWriteLine(record->source, nullptr, record->prefix.data, format, line);
        va_end(line);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    if (record->callback != nullptr) {
        va_list callbackArguments;
        va_copy(callbackArguments, arguments);
        const RC rc = record->callback(record->callbackContext, format, callbackArguments);
        va_end(callbackArguments);
        if (rc != RC_SUCCESS)
            return RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

static void writeAtLevel(Trace* trace, const char* sourceFile, int sourceLine, int32_t level,
                         const char* format, va_list arguments)
{
    TraceWrite(trace != nullptr ? trace : globalTrace(), sourceFile, sourceLine, level, format, arguments);
}

// The message functions differ only in their level; a C variadic function cannot hand its arguments on, so
// each one is spelled out by this macro.
#define TRACE_MESSAGE_AT_LEVEL(name, level)                                                                  \
    RC name(Trace* trace, const char* sourceFile, int sourceLine, const char* format, ...)                   \
    {                                                                                                        \
        va_list arguments;                                                                                   \
        va_start(arguments, format);                                                                         \
        writeAtLevel(trace, sourceFile, sourceLine, level, format, arguments);                               \
        va_end(arguments);                                                                                   \
        return RC_SUCCESS;                                                                                   \
    }

TRACE_MESSAGE_AT_LEVEL(TraceMessage, TRACE_LEVEL_FATAL)
TRACE_MESSAGE_AT_LEVEL(TraceMessageHigh, TRACE_LEVEL_HIGH)
TRACE_MESSAGE_AT_LEVEL(TraceMessageInfo, TRACE_LEVEL_INFO)
#undef TRACE_MESSAGE_AT_LEVEL
