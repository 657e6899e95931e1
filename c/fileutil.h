// Public header, installed for host programs (include/plenwood/c).
// File-system helpers over engine-string paths: deleting, joining and splitting paths with '/', existence,
// canonical paths, times, owner and group, permission bits.
#ifndef PLENWOOD_FILEUTIL_H
#define PLENWOOD_FILEUTIL_H

#include "c/rc.h"
#include "c/strutil.h"

#include <stdint.h>
#include <stdio.h>

// A file time in UTC as the file system records it.
typedef struct _DATETIME {
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t day;            // of the month, 1 to 31
    int32_t month;          // 1 to 12
    int32_t year;           // four digits
    int32_t dayOfWeek;      // always 0
    int32_t dayOfYear;      // always 0
    int32_t daylightSaving; // always 0: times are UTC
} DATETIME;

// The nine permission bits of a file.
typedef struct _FILE_PERMISSIONS {
    bool ownerRead;
    bool ownerWrite;
    bool ownerExecute;
    bool otherRead;
    bool otherWrite;
    bool otherExecute;
    bool groupRead;
    bool groupWrite;
    bool groupExecute;
} FILE_PERMISSIONS;

// Flags of FileOpenForWriting.
enum {
    FILE_OPEN_NO_FOLLOW = 0x01, // refuse a symbolic link or a non-regular file at the path
};

// Removes the file; a missing file is no failure. RC_INVALID_PARAMETER for an empty path.
RC FileDelete(const TarnString* path);
// Appends '/' unless the path already ends with one, then the name; the path is changed in place.
RC PathAppendComponent(TarnString* path, const TarnString* name);
// Splits at the last '/': the directory keeps its trailing '/', a bare name gives an empty directory.
// Either out-pointer may be NULL; each string handed back is the caller's to release.
RC PathSplit(TarnString** directory, TarnString** baseName, const TarnString* path);
// Whether the path names something that exists (a dangling link does not).
RC FileQueryExists(const TarnString* path, bool* exists);
// The absolute path of an existing file with every link, "." and ".." resolved (a new string of the path's
// factory, the caller's to release); the system's error code (RC_ENOENT, ...) when it cannot be resolved.
RC FileQueryCanonicalPath(const TarnString* path, TarnString** canonical);
// Creation (birth, or status change where the file system keeps no birth time), modification and access.
RC FileQueryTimes(const TarnString* path, DATETIME* created, DATETIME* modified, DATETIME* accessed);
// What tells one state of a file from another: device and inode, size, modification and status-change
// times to the nanosecond. Two equal stamps mean the file was not written in between, as far as the file
// system can tell.
typedef struct _FILE_STAMP {
    uint64_t device;
    uint64_t inode;
    uint64_t size;
    int64_t modifiedSeconds;
    int64_t modifiedNanoseconds;
    int64_t changedSeconds;
    int64_t changedNanoseconds;
} FILE_STAMP;

// The stamp of the file the path names (links followed); the system's error code when there is none.
RC FileQueryStamp(const TarnString* path, FILE_STAMP* stamp);
// Whether two stamps are of one state of one file.
bool FileStampEqual(const FILE_STAMP* a, const FILE_STAMP* b);
// Owner and group account names (new strings for the caller, empty for an id without account) and ids;
// the id pointers may be NULL.
RC FileQueryOwner(const TarnString* path, TarnString** ownerName, uint32_t* ownerId, TarnString** groupName,
                  uint32_t* groupId);
// The read/write/execute bits of owner, group and others.
RC FileQueryPermissions(const TarnString* path, FILE_PERMISSIONS* permissions);
// Creates or empties a file at a UTF-8 path for writing (FILE_OPEN_* flags); the caller closes it with
// fclose. RC_FILE_OPEN when it cannot be opened.
RC FileOpenForWriting(const char* path, uint32_t flags, FILE** file);

#endif
