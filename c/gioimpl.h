// Internals shared by the stream front end (c/gio), its two back ends (c/giofile, c/giomem) and the
// platform side of the file back end (c/platform/giofile). Nothing outside these files includes it.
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

#endif
