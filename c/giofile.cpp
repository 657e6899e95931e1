// The file back end of streams: buffered stdio streams over regular files.
#include "c/error.h"
#include "c/gio.h"
#include "c/gioimpl.h"
#include "c/mem.h"
#include "c/strutil.h"

#include <stdio.h>
#include <string.h>

#include <new>

ENGINE_SOURCE("c/giofile");

namespace {
struct FileHandle {
    FILE* file;            // NULL while closed
    TarnString* path;      // copy of the path given at open, kept for reopen
    char* replacementPath; // set while the stream writes a file that replaces targetPath on close
    char* targetPath;
    bool failed;    // a write or flush failed, or the writer gave up: the replacement is dropped
    RC openFailure; // why the last open or reopen failed; RC_SUCCESS after one that worked
};
} // namespace

// The stdio mode for a set of open flags; text and binary are the same on this platform.
static void buildMode(uint32_t flags, char mode[4])
{
    size_t n = 0;
    if (flags & GIO_OPEN_APPEND) {
        mode[n++] = 'a';
        if (flags & GIO_OPEN_READ)
            mode[n++] = '+';
    } else if (flags & GIO_OPEN_TRUNCATE) {
        mode[n++] = 'w';
        if (flags & GIO_OPEN_READ)
            mode[n++] = '+';
    } else {
        mode[n++] = 'r';
        if (flags & GIO_OPEN_WRITE)
            mode[n++] = '+';
    }
    mode[n++] = 'b';
    mode[n] = '\0';
}

static RC fileCreate(void** handle)
{
    RC_REQUIRE(handle != nullptr);
    FileHandle* created = MemAllocRecord<FileHandle>();
    if (created == nullptr)
        return RC_FAIL(RC_OUT_OF_MEMORY);
    *handle = created;
    return RC_SUCCESS;
}

// Ends whatever the handle has open: a replacement is committed, or dropped after a failure.
static RC closeFile(FileHandle* h)
{
    if (h->file == nullptr)
        return RC_SUCCESS;
    FILE* file = h->file;
    h->file = nullptr;
    RC rc = RC_SUCCESS;
    if (h->replacementPath != nullptr) {
        if (h->failed)
            GioPlatformDiscardReplacement(file, h->replacementPath);
        else
            rc = GioPlatformCommitReplacement(file, h->replacementPath, h->targetPath);
        MemFree(h->replacementPath);
        MemFree(h->targetPath);
        h->replacementPath = nullptr;
        h->targetPath = nullptr;
    } else if (fclose(file) != 0) {
        // fclose lets go of the stream whatever it returns, so the handle never closes it twice.
        rc = RC_FILE_CLOSE;
    }
    h->failed = false;
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC fileDestroy(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    FileHandle* h = static_cast<FileHandle*>(handle);
    const RC rc = closeFile(h);
    RC_RELEASE(StringDestroy, h->path);
    MemFree(h);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}

// Opens the UTF-8 path for the flags: truncating writes go to a replacement beside the target, so the
// target (which a byte array may still be reading) stays whole until the new content is complete. The
// handle remembers why an attempt failed: the system's reason when it gave one, else the code returned.
static RC openPath(FileHandle* h, uint32_t flags, const char* path)
{
    char mode[4];
    buildMode(flags, mode);
    FILE* file = nullptr;
    char* replacement = nullptr;
    char* target = nullptr;
    RC reason = RC_SUCCESS;
    const RC rc = mode[0] == 'w'
                      ? GioPlatformCreateReplacement(path, mode, &file, &replacement, &target, &reason)
                      : GioPlatformOpen(path, mode, &file, &reason);
    if (rc != RC_SUCCESS) {
        h->openFailure = reason != RC_SUCCESS ? reason : rc;
        return RC_FAIL(rc);
    }
    h->file = file;
    h->replacementPath = replacement;
    h->targetPath = target;
    h->failed = false;
    h->openFailure = RC_SUCCESS;
    return RC_SUCCESS;
}

// The path's text for the system and a copy of the path for the handle.
static RC pathTextAndCopy(const TarnString* path, const char** text, TarnString** copy)
{
    RC_TRY(StringQueryUTF8String(path, text));
    RC_TRY(StringCreateCopy(copy, path));
    return RC_SUCCESS;
}

static RC fileOpen(void* handle, uint32_t flags, const TarnString* path)
{
    RC_REQUIRE(handle != nullptr && path != nullptr);
    FileHandle* h = static_cast<FileHandle*>(handle);
    if (h->file != nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    if (StringIsEmpty(path)) {
        h->openFailure = RC_ENOENT; // what the system says of an empty path
        return RC_FAIL(RC_FILE_OPEN);
    }
    const char* text = nullptr;
    TarnString* copy = nullptr;
    const RC prepared = pathTextAndCopy(path, &text, &copy);
    if (prepared != RC_SUCCESS) {
        h->openFailure = prepared;
        return RC_FAIL(prepared);
    }
    ScopedRef<TarnString, StringDestroy> held(copy);
    RC_TRY(openPath(h, flags, text));
    RC_RELEASE(StringDestroy, h->path);
    h->path = held.release();
    return RC_SUCCESS;
}

static RC fileReopen(void* handle, uint32_t flags)
{
    RC_REQUIRE(handle != nullptr);
    FileHandle* h = static_cast<FileHandle*>(handle);
    if (h->path == nullptr)
        return RC_FAIL(RC_INVALID_CONTEXT);
    RC_TRY(closeFile(h));
    const char* text = nullptr;
    RC_TRY(StringQueryUTF8String(h->path, &text));
    RC_TRY(openPath(h, flags, text));
    return RC_SUCCESS;
}

static RC fileClose(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    RC_TRY(closeFile(static_cast<FileHandle*>(handle)));
    return RC_SUCCESS;
}

// The open stream of a handle, or 12 for a closed or never-opened one.
static RC openFileOf(void* handle, FileHandle** h)
{
    if (handle == nullptr)
        return RC_INVALID_PARAMETER;
    FileHandle* file = static_cast<FileHandle*>(handle);
    if (file->file == nullptr)
        return RC_INVALID_CONTEXT;
    *h = file;
    return RC_SUCCESS;
}

static RC fileRead(void* handle, void* buffer, uint64_t length, uint64_t* countRead)
{
    FileHandle* h = nullptr;
    RC_TRY(openFileOf(handle, &h));
    if (length == 0) {
        if (countRead != nullptr)
            *countRead = 0;
        return RC_SUCCESS;
    }
    const size_t got = fread(buffer, 1, static_cast<size_t>(length), h->file);
    if (got == 0)
        return RC_FAIL(RC_FILE_READ);
    if (countRead != nullptr)
        *countRead = got;
    return RC_SUCCESS;
}

static RC fileWrite(void* handle, const void* buffer, uint64_t length)
{
    FileHandle* h = nullptr;
    RC_TRY(openFileOf(handle, &h));
    if (fwrite(buffer, static_cast<size_t>(length), 1, h->file) != 1) {
        h->failed = true;
        return RC_FAIL(RC_FILE_WRITE);
    }
    return RC_SUCCESS;
}

static RC fileFlush(void* handle)
{
    FileHandle* h = nullptr;
    RC_TRY(openFileOf(handle, &h));
    if (fflush(h->file) == EOF) {
        h->failed = true;
        return RC_FAIL(RC_FILE_FLUSH);
    }
    return RC_SUCCESS;
}

static RC fileSeek(void* handle, int64_t offset, int32_t whence)
{
    FileHandle* h = nullptr;
    RC_TRY(openFileOf(handle, &h));
    RC_TRY(GioPlatformSeek(h->file, offset, whence));
    return RC_SUCCESS;
}

static RC fileTell(void* handle, uint64_t* position)
{
    FileHandle* h = nullptr;
    RC_TRY(openFileOf(handle, &h));
    RC_REQUIRE(position != nullptr);
    RC_TRY(GioPlatformTell(h->file, position));
    return RC_SUCCESS;
}

RC GioFileQueryOpenFailure(void* handle, RC* reason)
{
    RC_REQUIRE(handle != nullptr && reason != nullptr);
    *reason = static_cast<FileHandle*>(handle)->openFailure;
    return RC_SUCCESS;
}

RC GioFileDiscardHandle(void* handle)
{
    RC_REQUIRE(handle != nullptr);
    static_cast<FileHandle*>(handle)->failed = true;
    return RC_SUCCESS;
}

const GioFunctions GioFileFunctions = {
    fileCreate, fileDestroy, fileOpen,  fileReopen, fileClose,
    fileRead,   fileWrite,   fileFlush, fileSeek,   fileTell,
};
