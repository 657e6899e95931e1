// Public header, installed for host programs (include/plenwood/c).
// Byte storages: immutable sources of bytes that the pieces of a byte array point into, either a memory
// buffer or a stream read on demand. Every access waits on the storage's own semaphore.
//
// Threads: a storage is shared. Its count is atomic, and every call of the operation table that reads
// (length, append a range, write a range) is made under the storage's semaphore, so views on several
// threads may read one storage at once. Bytes a piece can see never change: a memory storage's bytes never
// move, and an appendable one only adds bytes after those already counted, on the thread that edits the
// array that owns it, so pointers into memory storages are read without a lock.
#ifndef PLENWOOD_BYTESTORAGE_H
#define PLENWOOD_BYTESTORAGE_H

#include "c/array.h"
#include "c/rc.h"

#include <stdint.h>

typedef struct _GioStream GioStream;
typedef struct _ByteStorage ByteStorage;

// Positions and lengths in a byte array or storage.
typedef uint64_t BYTEARRAYPOS;
typedef uint64_t BYTEARRAYLENGTH;
typedef struct _BYTEARRAYRANGE {
    BYTEARRAYPOS offset;
    BYTEARRAYLENGTH length;
} BYTEARRAYRANGE;

// Whether offset + length is at most the size, tested without a sum that could wrap.
inline bool ByteRangeInside(const BYTEARRAYRANGE* range, uint64_t size)
{
    return range->length <= size && range->offset <= size - range->length;
}

typedef enum _BYTE_STORAGE_TYPE {
    BYTE_STORAGE_TYPE_MEMORY = 0,
    BYTE_STORAGE_TYPE_STREAM = 2,
} BYTE_STORAGE_TYPE;

// Reads and writes take the semaphore for at most this many bytes at a time, so a long read on one thread
// delays a short read on another by one sub-read only.
enum { BYTE_STORAGE_SUB_READ = 1048576 };

// A back end's operations, in slot order; a NULL slot is an absent operation. They do no locking: callers
// of the table hold the storage's semaphore (ByteStorageLock) around queryLength, appendRange and
// writeRange.
typedef struct _ByteStorageFunctions {
    RC (*destroy)(void* backEnd);
    RC (*queryLength)(void* backEnd, uint64_t* length);
    // Memory only: a pointer into the storage's bytes.
    RC (*queryPointer)(void* backEnd, const BYTEARRAYRANGE* range, const uint8_t** pointer);
    // Appends the range's bytes after the buffer's count; a range the storage cannot deliver whole fails.
    RC (*appendRange)(void* backEnd, const BYTEARRAYRANGE* range, GrowArray<uint8_t>* buffer);
    RC (*writeRange)(void* backEnd, const BYTEARRAYRANGE* range, GioStream* stream);
} ByteStorageFunctions;

extern const ByteStorageFunctions ByteStorageMemoryFunctions;
extern const ByteStorageFunctions ByteStorageStreamFunctions;

// A memory storage of size bytes. With adopt the buffer (from MemAlloc) is taken over and freed with the
// storage; otherwise the bytes are copied (copying 0 bytes is RC_OUT_OF_MEMORY). The caller releases it
// with ByteStorageDestroy.
RC ByteStorageCreateFromMemory(ByteStorage** storage, const void* data, uint64_t size, bool adopt);
// An empty memory storage with room for capacity bytes, filled by ByteStorageAppendPattern; its length is
// what has been appended. Its buffer never moves. The caller releases it with ByteStorageDestroy.
RC ByteStorageCreateAppendable(ByteStorage** storage, uint64_t capacity);
// The room left in an appendable storage; 0 for any other.
uint64_t ByteStorageQueryRoom(const ByteStorage* storage);
// Appends length bytes of the pattern repeated (the last copy cut short) after the stored ones; offset
// receives where they start. RC_BUFFER_TOO_SMALL (nothing appended) when they do not fit,
// RC_NOT_IMPLEMENTED for a storage that is not appendable. Only the thread editing the owning array
// appends.
RC ByteStorageAppendPattern(ByteStorage* storage, const void* pattern, uint64_t patternLength,
                            uint64_t length, uint64_t* offset);
// A storage that reads an open stream on demand and keeps a reference on it; released with
// ByteStorageDestroy.
RC ByteStorageCreateFromFile(ByteStorage** storage, GioStream* stream);

// The most a file whose size cannot be trusted is read into memory when it is opened for viewing.
enum { BYTE_STORAGE_WHOLE_READ_LIMIT = 67108864 };

// The storage that shows the file at a path (its bytes passed to the system as they are, UTF-8 or not),
// opened for reading; the caller releases it with ByteStorageDestroy. A regular file whose size is known
// is read on demand through a file stream, as ByteStorageCreateFromFile does. One whose reported size
// says nothing of its content (0, or a file made as it is read, under /proc or /sys) is read once, from
// its start to its end, into a memory storage, which may hold 0 bytes. Nothing is made on failure:
// - RC_EFBIG: such a file holds more than wholeReadLimit bytes;
// - RC_EISDIR: a directory; RC_EFTYPE: any other file that is not regular (FIFO, device, socket), refused
//   without waiting for a writer;
// - the system's own code for a refused open or a failed read: RC_ENOENT (missing file or dangling
//   symbolic link), RC_EACCES (no permission), RC_ELOOP (symbolic link loop), RC_ENAMETOOLONG (a name
//   longer than the system allows), RC_ENOTDIR, RC_EIO, RC_EAGAIN (a generated file with nothing to give
//   yet) and the like;
// - RC_OUT_OF_MEMORY, and the codes of the stream and the semaphore.
RC ByteStorageCreateFromPath(ByteStorage** storage, const char* path, uint64_t wholeReadLimit);

// Takes one more reference and stores the storage in out.
RC ByteStorageRetain(ByteStorage** out, ByteStorage* storage);
// Drops a reference; the last one releases the back end (and its stream) and frees the storage. When that
// fails (a stream that cannot close) the failure is returned and the storage kept with the caller's
// reference, so that a later ByteStorageDestroy finishes the job.
RC ByteStorageDestroy(ByteStorage* storage);

RC ByteStorageQueryType(ByteStorage* storage, BYTE_STORAGE_TYPE* type);
// The storage's length, read under its semaphore.
RC ByteStorageQueryLength(ByteStorage* storage, uint64_t* length);
// Whether the storage hands out pointers into its bytes (memory storages).
bool ByteStorageOffersPointer(const ByteStorage* storage);
// A pointer to a range of a memory storage, valid while the storage lives; no lock is needed since the
// bytes never change. RC_OUT_OF_RANGE for a range beyond the storage, RC_NOT_IMPLEMENTED for storages
// without pointers.
RC ByteStorageQueryPointer(ByteStorage* storage, const BYTEARRAYRANGE* range, const uint8_t** pointer);
// Appends a range's bytes to the buffer, in sub-reads of at most BYTE_STORAGE_SUB_READ bytes, each under
// the semaphore. On failure the buffer keeps its earlier count.
RC ByteStorageAppendRange(ByteStorage* storage, const BYTEARRAYRANGE* range, GrowArray<uint8_t>* buffer);
// Writes a range's bytes to a stream, in pieces of at most BYTE_STORAGE_SUB_READ bytes, each under the
// semaphore.
RC ByteStorageWriteRange(ByteStorage* storage, const BYTEARRAYRANGE* range, GioStream* stream);
// Waits on and signals the storage's semaphore, for callers of the operation table.
RC ByteStorageLock(ByteStorage* storage);
RC ByteStorageUnlock(ByteStorage* storage);

#endif
