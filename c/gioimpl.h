// Private to the engine: not installed, not for host programs.
// Internals shared by the stream front end (c/gio), its two back ends (c/giofile, c/giomem), the platform
// side of the file back end (c/platform/giofile) and byte storages (c/bytestorage), which open files
// through the same platform code. Nothing else includes it.
#ifndef PLENWOOD_GIOIMPL_H
#define PLENWOOD_GIOIMPL_H

#include "c/rc.h"

#include <stdint.h>
#include <stdio.h>

// File back end: marks the handle's pending replacement as failed, so closing drops it.
RC GioFileDiscardHandle(void* handle);
// File back end: why the handle's last open or reopen failed (see GioQueryOpenFailure).
RC GioFileQueryOpenFailure(void* handle, RC* reason);
// Memory back end: the bytes written so far, owned by the handle.
RC GioMemoryQueryHandleData(void* handle, const uint8_t** data, uint64_t* count);

// Platform side of the file back end; the only code that touches descriptors and file-system calls.

// Opens an existing or new regular file for a stdio mode that does not truncate ("rb", "r+b", "ab", "a+b"),
// close-on-exec and without blocking on special files. Anything but a regular file is refused with
// RC_FILE_OPEN, and `reason` then receives why: the system's code (RC_ENOENT, RC_EACCES, RC_ELOOP,
// RC_ENAMETOOLONG...), RC_EISDIR for a directory, RC_EFTYPE for a FIFO, device or socket. The caller
// closes the stream with fclose.
RC GioPlatformOpen(const char* path, const char* mode, FILE** file, RC* reason);
// Creates an empty regular file in the folder of `path` (mode "wb" or "w+b") that is to replace `path` (or
// the file a symbolic link there points to). Hands back the stream and both paths (MemFree them);
// RC_FILE_OPEN when the target exists but is not a regular file or the folder refuses a new file, with
// `reason` as for GioPlatformOpen.
RC GioPlatformCreateReplacement(const char* path, const char* mode, FILE** file, char** replacementPath,
                                char** targetPath, RC* reason);
// Flushes, syncs and closes the replacement and renames it over the target; on any failure the target is
// left as it was, the replacement removed, and 27 returned. The stream is closed in every case.
RC GioPlatformCommitReplacement(FILE* file, const char* replacementPath, const char* targetPath);
// Closes and removes a replacement; the target is left as it was.
void GioPlatformDiscardReplacement(FILE* file, const char* replacementPath);
// fseeko/ftello with 64-bit offsets; 19 and 20 on failure.
RC GioPlatformSeek(FILE* file, int64_t offset, int32_t whence);
RC GioPlatformTell(FILE* file, uint64_t* position);

// Opens a regular file for reading, close-on-exec and non-blocking, and tells whether its reported size
// shows its content: not when it is 0, nor on a file system that makes content as it is read (proc, sys,
// debug, trace, security, cgroup, config, efivar, pstore, bpf, fusectl and their kin). A directory is
// RC_EISDIR, any other file that is not regular RC_EFTYPE, any other failure the system's code. The
// descriptor stays non-blocking, so a generated file with nothing to give yet fails a read with RC_EAGAIN
// rather than holding the reader. Closed with GioPlatformCloseDescriptor.
RC GioPlatformOpenForReading(const char* path, int* descriptor, bool* sizeReliable);
// Reads up to length bytes at the descriptor's position, an interrupted read tried again; count 0 at the
// end. A failure is the system's code (RC_EIO, RC_EAGAIN...).
RC GioPlatformReadDescriptor(int descriptor, void* buffer, uint64_t length, uint64_t* count);
void GioPlatformCloseDescriptor(int descriptor);

#endif
