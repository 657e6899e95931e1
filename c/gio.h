// Public header, installed for host programs (include/plenwood/c).
// Streams: a reference-counted record that forwards every call to a back end's table of ten operations.
// Two back ends exist: regular files (GioFileFunctions) and a growable memory buffer (GioMemoryFunctions).
//
// Threads: a stream's reference count may be touched from any thread; everything else is for one thread at
// a time. A stream shared through a byte storage is used only under that storage's semaphore.
#ifndef PLENWOOD_GIO_H
#define PLENWOOD_GIO_H

#include "c/rc.h"

#include <stdint.h>

typedef struct _TarnString TarnString;
typedef struct _GioStream GioStream;

// Open flags (a bit set).
enum GIO_OPEN_FLAGS {
    GIO_OPEN_READ = 1,
    GIO_OPEN_WRITE = 2,
    GIO_OPEN_TRUNCATE = 4,
    GIO_OPEN_APPEND = 8,
    GIO_OPEN_TEXT = 16,
};

// Origins of GioSeek; any other value means the start for files and no move for memory.
enum GIO_SEEK_WHENCE {
    GIO_SEEK_SET = 0,
    GIO_SEEK_CURRENT = 1,
    GIO_SEEK_END = 2,
};

// Copies never hold more than this many bytes at once.
enum { GIO_COPY_CHUNK = 52428800 };

// A back end's operations, in slot order. A NULL slot is an absent operation.
typedef struct _GioFunctions {
    RC (*create)(void** handle);
    RC (*destroy)(void* handle);
    RC (*open)(void* handle, uint32_t flags, const TarnString* path);
    RC (*reopen)(void* handle, uint32_t flags);
    RC (*close)(void* handle);
    RC (*read)(void* handle, void* buffer, uint64_t length, uint64_t* countRead);
    RC (*write)(void* handle, const void* buffer, uint64_t length);
    RC (*flush)(void* handle);
    RC (*seek)(void* handle, int64_t offset, int32_t whence);
    RC (*tell)(void* handle, uint64_t* position);
} GioFunctions;

extern const GioFunctions GioFileFunctions;
extern const GioFunctions GioMemoryFunctions;

// A closed stream over a back end with one reference; released with GioDestroy.
RC GioCreate(GioStream** stream, const GioFunctions* functions);
// A closed file stream; released with GioDestroy.
RC GioCreateFile(GioStream** stream);
// A closed memory stream (open it to choose reading and writing); released with GioDestroy.
RC GioCreateMemory(GioStream** stream);
// Takes one more reference and stores the stream in out.
RC GioRetain(GioStream** out, GioStream* stream);
// Drops a reference; the last one closes an open stream, destroys its back end and frees it. A close or
// back-end failure is returned and the stream kept, closed, with the caller's reference for a later try.
RC GioDestroy(GioStream* stream);

// Opens the back end on a path (the memory back end ignores it). A file stream opens regular files only,
// close-on-exec; with GIO_OPEN_TRUNCATE (and no append) it writes a new file beside the target that replaces
// it when the stream closes without a failure. RC_FILE_OPEN when the file cannot be opened
// (GioQueryOpenFailure tells why).
RC GioOpen(GioStream* stream, uint32_t flags, const TarnString* path);
// As GioOpen with a NUL-terminated UTF-8 path.
RC GioOpenFile(GioStream* stream, uint32_t flags, const char* path);
// Opens the stream's path again with other flags (an open stream only).
RC GioReopen(GioStream* stream, uint32_t flags);
// Closes an open stream; nothing for a closed one.
RC GioClose(GioStream* stream);
// Reads up to length bytes; countRead (optional) receives how many arrived. Files give RC_FILE_READ at the
// end.
RC GioRead(GioStream* stream, void* buffer, uint64_t length, uint64_t* countRead);
// Writes length bytes; nothing for length 0.
RC GioWrite(GioStream* stream, const void* buffer, uint64_t length);
// Writes a NUL-terminated text without its terminator.
RC GioWriteString(GioStream* stream, const char* text);
RC GioFlush(GioStream* stream);
RC GioSeek(GioStream* stream, int64_t offset, int32_t whence);
RC GioTell(GioStream* stream, uint64_t* position);
// The size of the stream's data; the position is left where it was.
RC GioQuerySize(GioStream* stream, uint64_t* size);
// Copies length bytes from sourceOffset of source to the destination's position, in chunks of at most
// GIO_COPY_CHUNK bytes; a length below 1 copies nothing. RC_FILE_READ when the source ends early.
RC GioCopy(GioStream* destination, int64_t sourceOffset, int64_t length, GioStream* source);
// Gives up the pending output of a stream whose writer failed: a file being replaced is left as it was.
RC GioDiscard(GioStream* stream);
// Whether the stream is open.
RC GioQueryOpen(GioStream* stream, bool* open);
// File streams only (RC_NOT_IMPLEMENTED for others): why the last open or reopen failed, where a failed
// open itself returns RC_FILE_OPEN. `reason` receives the system's code (RC_ENOENT, RC_EACCES, RC_ELOOP,
// RC_ENAMETOOLONG...), RC_EISDIR for a directory, RC_EFTYPE for a FIFO, device or socket, or the code the
// open returned when the system gave none; RC_SUCCESS when the last open worked or none was tried.
RC GioQueryOpenFailure(GioStream* stream, RC* reason);

// Memory back end only: the bytes written so far (owned by the stream, valid until the next write).
RC GioMemoryQueryData(GioStream* stream, const uint8_t** data, uint64_t* count);

#endif
