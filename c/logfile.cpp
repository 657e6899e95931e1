/*
 * Writes log messages to a text file through the operations table that a log destination calls.
 * The handle made by create carries the stream from open through writes and flushes to close and
 * destroy. While no stream is open, writes, flushes and closes succeed without doing anything.
 * There is no lock, so one thread at a time may use a handle.
 */
#include "c/logfile.h"

#include "c/error.h"
#include "c/fileutil.h"
#include "c/mem.h"

#include <stdint.h>
#include <stdio.h>

ENGINE_SOURCE("c/logfile");

struct LogFile {
    FILE* file;
    bool noFollow;
};

static RC logFileCreate(void** handle, void* openParameter)
{
    RC_REQUIRE(handle != nullptr);
    LogFile* created = MemAllocRecord<LogFile>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    // The flags travel in the pointer value itself, which is never dereferenced: 0x03 & 0x02 is
    // nonzero, so noFollow becomes true.
    created->noFollow = (reinterpret_cast<uintptr_t>(openParameter) & LOGDEST_NO_FOLLOW) != 0;
    *handle = created;
    return RC_SUCCESS;
}

static RC logFileClose(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    LogFile* logFile = static_cast<LogFile*>(handle);
    if (logFile->file == nullptr)
        return RC_SUCCESS;
    // fclose releases the stream even when it fails, so the pointer goes either way.
    const int closed = fclose(logFile->file);
    logFile->file = nullptr;
    if (closed != 0)
        return RC_FAIL(RC_FILE_CLOSE);
    return RC_SUCCESS;
}

static RC logFileOpen(void* handle, const char* path)
{
    RC_REQUIRE(handle != nullptr && path != nullptr);
    LogFile* logFile = static_cast<LogFile*>(handle);
    // Reopening closes the earlier file first; if that close fails, the new path is not touched. A
    // failed open leaves file null, so later lines are dropped.
    RC_TRY(logFileClose(logFile));
    FILE* opened = nullptr;
    if (logFile->noFollow) {
        RC_TRY(FileOpenForWriting(path, FILE_OPEN_NO_FOLLOW, &opened));
    } else {
        opened = fopen(path, "w");
        if (opened == nullptr)
            return RC_FAIL(RC_FILE_OPEN);
    }
    logFile->file = opened;
    return RC_SUCCESS;
}

static RC logFileWriteString(void* handle, const LOG_POS* position, const char* text, uint32_t length)
{
    RC_REQUIRE(handle != nullptr);
    LogFile* logFile = static_cast<LogFile*>(handle);
    // A destination that never opened drops the line instead of writing to no file.
    if (logFile->file == nullptr || length == 0)
        return RC_SUCCESS;
    RC_REQUIRE(text != nullptr);
    if (fwrite(text, 1, length, logFile->file) != length)
        return RC_FAIL(RC_FILE_WRITE);
    // Ends the text with exactly one added newline when it lacks one: "abc" gets it, "abc\n" does
    // not. The zero-length return above keeps length - 1 from wrapping.
    if (text[length - 1] != '\n' && fputc('\n', logFile->file) == EOF)
        return RC_FAIL(RC_FILE_WRITE);
    return RC_SUCCESS;
}

static RC logFileFlush(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    LogFile* logFile = static_cast<LogFile*>(handle);
    // fflush(NULL) would flush every stream of the process.
    if (logFile->file != nullptr && fflush(logFile->file) != 0)
        return RC_FAIL(RC_FILE_FLUSH);
    return RC_SUCCESS;
}

static RC logFileDestroy(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    // The handle is freed even when the close fails, so it is invalid after either result.
    const RC rc = logFileClose(handle);
    MemFree(handle);
    return rc;
}

// Entries are positional and must follow the field order of LOGDEST_FUNCTIONS. The null write
// entry makes messages go through writeString.
static const LOGDEST_FUNCTIONS kLogFileFunctions = {
    logFileCreate, logFileOpen,  nullptr,        logFileWriteString,
    logFileFlush,  logFileClose, logFileDestroy, nullptr,
};

const LOGDEST_FUNCTIONS* LogFileQueryFunctions(void)
{
    return &kLogFileFunctions;
}
