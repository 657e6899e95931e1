/*
 * Path and file helpers that put POSIX calls behind engine strings and result codes. The functions
 * that take an engine string first turn it into UTF-8 through queryUtf8, then make their system
 * call or edit the text, and pass new strings back through createPart or a UTF-8 constructor.
 * Queries gather their answer in locals and store it through the caller's pointers once nothing
 * more can fail, so a failed call leaves the outputs as they were. FileQueryStamp and
 * FileStampEqual work as a pair: take a stamp, take another later, and compare them to see whether
 * the file changed. No state is kept between calls.
 */
#include "c/fileutil.h"

#include "c/error.h"
#include "c/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

ENGINE_SOURCE("c/platform/fileutil");

// The UTF-8 form of a path; an empty string gives "".
static RC queryUtf8(const TarnString* path, const char** text)
{
    if (StringIsEmpty(path)) {
        *text = "";
        return RC_SUCCESS;
    }
    RC_TRY(StringQueryUTF8String(path, text));
    return RC_SUCCESS;
}

// Success says only that the path was valid and convertible: the result of unlink is dropped, so a
// file that could not be removed is not reported either. An empty path is refused.
RC FileDelete(const TarnString* path)
{
    RC_REQUIRE(path != nullptr && !StringIsEmpty(path));
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    // Deleting what is not there is what the caller wanted anyway.
    unlink(text);
    return RC_SUCCESS;
}

// Edits path in place, adding one '/' only where the text does not already end in one: "a" and
// "a/" with "b" both give "a/b", while an empty path gives "/b". A slash that starts name is kept,
// so "a" with "/b" becomes "a//b".
RC PathAppendComponent(TarnString* path, const TarnString* name)
{
    RC_REQUIRE(path != nullptr && name != nullptr);
    const char* pathText = nullptr;
    const char* nameText = nullptr;
    RC_TRY(queryUtf8(path, &pathText));
    // The path text is copied out before the string is rewritten, so the source of the new text
    // never lies inside the string being set.
    std::string joined(pathText);
    RC_TRY(queryUtf8(name, &nameText));
    if (joined.empty() || joined.back() != '/')
        joined += '/';
    joined += nameText;
    RC_TRY(StringSetUTF8String(path, joined.data(), joined.size()));
    return RC_SUCCESS;
}

// A new string of the source's factory holding `length` bytes of UTF-8 text.
static RC createPart(TarnString** part, const TarnString* source, const char* text, size_t length)
{
    TarnString* created = nullptr;
    // The copied text is overwritten right after; copying is how the new string comes by the
    // source's factory.
    RC_TRY(StringCreateCopy(&created, source));
    ScopedRef<TarnString, StringDestroy> held(created);
    RC_TRY(StringSetUTF8String(created, text, length));
    *part = held.release();
    return RC_SUCCESS;
}

// Cuts after the last '/', so the two parts joined give the path back: "/usr/a.txt" becomes
// "/usr/" and "a.txt", "a.txt" becomes "" and "a.txt", and "dir/" becomes "dir/" and "". Either
// output may be null when the caller does not want it; the caller owns the strings it receives.
RC PathSplit(TarnString** directory, TarnString** baseName, const TarnString* path)
{
    RC_REQUIRE(path != nullptr);
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    const std::string whole(text);
    const size_t slash = whole.rfind('/');
    const size_t directoryLength = slash == std::string::npos ? 0 : slash + 1;

    TarnString* directoryPart = nullptr;
    TarnString* namePart = nullptr;
    if (directory != nullptr)
        RC_TRY(createPart(&directoryPart, path, whole.data(), directoryLength));
    // Destroys the directory part if creating the name part fails; the outputs are set only after
    // both exist.
    ScopedRef<TarnString, StringDestroy> directoryHolder(directoryPart);
    if (baseName != nullptr)
        RC_TRY(createPart(&namePart, path, whole.data() + directoryLength, whole.size() - directoryLength));
    if (directory != nullptr)
        *directory = directoryHolder.release();
    if (baseName != nullptr)
        *baseName = namePart;
    return RC_SUCCESS;
}

// Follows symbolic links, so a link whose target is gone counts as absent. A stat failure of any
// kind, such as a folder that may not be searched, also gives false with RC_SUCCESS.
RC FileQueryExists(const TarnString* path, bool* exists)
{
    RC_REQUIRE(path != nullptr && exists != nullptr);
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    struct stat status;
    *exists = stat(text, &status) == 0;
    return RC_SUCCESS;
}

// realpath resolves links, "." and ".." and needs the file to exist; otherwise the system's reason
// comes back. The caller owns the new string.
RC FileQueryCanonicalPath(const TarnString* path, TarnString** canonical)
{
    RC_REQUIRE(path != nullptr && canonical != nullptr && !StringIsEmpty(path));
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    char* resolved = realpath(text, nullptr);
    if (resolved == nullptr)
        return RC_FAIL(ErrorFromSystemError(errno, RC_STAT));
    TarnString* created = nullptr;
    // The result is kept rather than returned at once, because the buffer realpath allocated must
    // be freed on failure too.
    const RC rc = createPart(&created, path, resolved, strlen(resolved));
    free(resolved);
    RC_TRY(rc);
    *canonical = created;
    return RC_SUCCESS;
}

// Gives UTC, not local time, and drops the nanoseconds. struct tm counts months from 0 and years
// from 1900, so tm_mon 0 with tm_year 124 becomes month 1 of 2024.
static RC convertTime(const struct statx_timestamp& stamp, DATETIME* dateTime)
{
    const time_t seconds = static_cast<time_t>(stamp.tv_sec);
    struct tm parts;
    if (gmtime_r(&seconds, &parts) == nullptr)
        return RC_FAIL(RC_FILE_DATE_TIME);
    DATETIME converted = {};
    converted.hour = parts.tm_hour;
    converted.minute = parts.tm_min;
    converted.second = parts.tm_sec;
    converted.day = parts.tm_mday;
    converted.month = parts.tm_mon + 1;
    converted.year = parts.tm_year + 1900;
    *dateTime = converted;
    return RC_SUCCESS;
}

RC FileQueryTimes(const TarnString* path, DATETIME* created, DATETIME* modified, DATETIME* accessed)
{
    RC_REQUIRE(path != nullptr && created != nullptr && modified != nullptr && accessed != nullptr);
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    struct statx status;
    if (statx(AT_FDCWD, text, AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_CTIME | STATX_MTIME | STATX_ATIME,
              &status) != 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "CreateFile error = %d", errno);
        return RC_FAIL(RC_FILE_OPEN);
    }
    // Not every file system records a birth time, and some layered ones report it as the epoch; the
    // status change is the closest time such a file system keeps.
    const bool birthRecorded = (status.stx_mask & STATX_BTIME) != 0 &&
                               (status.stx_btime.tv_sec != 0 || status.stx_btime.tv_nsec != 0);
    const struct statx_timestamp& birth = birthRecorded ? status.stx_btime : status.stx_ctime;
    DATETIME createdTime, modifiedTime, accessedTime;
    RC_TRY(convertTime(birth, &createdTime));
    RC_TRY(convertTime(status.stx_mtime, &modifiedTime));
    RC_TRY(convertTime(status.stx_atime, &accessedTime));
    *created = createdTime;
    *modified = modifiedTime;
    *accessed = accessedTime;
    return RC_SUCCESS;
}

// Identifies a file's state by device, inode, size and both times. The status change time is
// included because it moves even when a program sets the modification time back.
RC FileQueryStamp(const TarnString* path, FILE_STAMP* stamp)
{
    RC_REQUIRE(path != nullptr && stamp != nullptr);
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    struct stat status;
    if (stat(text, &status) != 0)
        return RC_FAIL(ErrorFromSystemError(errno, RC_STAT));
    *stamp = FILE_STAMP{static_cast<uint64_t>(status.st_dev),     static_cast<uint64_t>(status.st_ino),
                        static_cast<uint64_t>(status.st_size),    status.st_mtim.tv_sec,
                        status.st_mtim.tv_nsec,                    status.st_ctim.tv_sec,
                        status.st_ctim.tv_nsec};
    return RC_SUCCESS;
}

// Every field must match. A change of permissions alone moves the status change time, so the
// stamps then differ although the content is the same.
bool FileStampEqual(const FILE_STAMP* a, const FILE_STAMP* b)
{
    return a->device == b->device && a->inode == b->inode && a->size == b->size &&
           a->modifiedSeconds == b->modifiedSeconds && a->modifiedNanoseconds == b->modifiedNanoseconds &&
           a->changedSeconds == b->changedSeconds && a->changedNanoseconds == b->changedNanoseconds;
}

// The account name of a user or group id; empty when the id has no account.
static RC accountName(uint32_t id, bool isGroup, std::string* name)
{
    long suggested = sysconf(isGroup ? _SC_GETGR_R_SIZE_MAX : _SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; 1024 bytes is then the start.
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    for (;;) {
        int error = 0;
        const char* found = nullptr;
        if (isGroup) {
            struct group entry;
            struct group* result = nullptr;
            error = getgrgid_r(static_cast<gid_t>(id), &entry, buffer.data(), buffer.size(), &result);
            if (error == 0 && result != nullptr)
                found = result->gr_name;
        } else {
            struct passwd entry;
            struct passwd* result = nullptr;
            error = getpwuid_r(static_cast<uid_t>(id), &entry, buffer.data(), buffer.size(), &result);
            if (error == 0 && result != nullptr)
                found = result->pw_name;
        }
        // The size hint is only a hint; large group lists need more room.
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // Systems differ in how they report an unknown id: some return 0 with no result, others
        // one of these codes. They all count as "no name", not as a failure.
        if (error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error calling LookupAccountSid - last error '%d'",
                         error);
            return RC_FAIL(RC_FILE_OWNER);
        }
        if (found == nullptr) {
            TraceMessage(nullptr, kEngineSource, __LINE__, "Name not found for specified SID");
            name->clear();
        } else {
            // found points into buffer, which goes away on return, so the name is copied here.
            name->assign(found);
        }
        return RC_SUCCESS;
    }
}

// An id without an account still succeeds, with an empty name; the numeric ids, which may be asked
// for through the optional pointers, then tell the owner. The caller owns both strings.
RC FileQueryOwner(const TarnString* path, TarnString** ownerName, uint32_t* ownerId, TarnString** groupName,
                  uint32_t* groupId)
{
    RC_REQUIRE(path != nullptr && ownerName != nullptr && groupName != nullptr);
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    struct stat status;
    if (stat(text, &status) != 0) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating file handle - last error '%d'", errno);
        return RC_FAIL(RC_FILE_OWNER);
    }
    std::string owner, group;
    RC_TRY(accountName(status.st_uid, false, &owner));
    RC_TRY(accountName(status.st_gid, true, &group));
    TarnString* ownerString = nullptr;
    TarnString* groupString = nullptr;
    RC_TRY(StringCreateFromUtf8String(&ownerString, nullptr, owner.c_str()));
    ScopedRef<TarnString, StringDestroy> ownerHolder(ownerString);
    RC_TRY(StringCreateFromUtf8String(&groupString, nullptr, group.c_str()));
    *ownerName = ownerHolder.release();
    *groupName = groupString;
    if (ownerId != nullptr)
        *ownerId = status.st_uid;
    if (groupId != nullptr)
        *groupId = status.st_gid;
    return RC_SUCCESS;
}

// Reports the mode bits as stored, not whether this process may use the file.
RC FileQueryPermissions(const TarnString* path, FILE_PERMISSIONS* permissions)
{
    RC_REQUIRE(path != nullptr && permissions != nullptr);
    const char* text = nullptr;
    RC_TRY(queryUtf8(path, &text));
    struct stat status;
    if (stat(text, &status) != 0)
        return RC_FAIL(RC_STAT);
    const mode_t mode = status.st_mode;
    FILE_PERMISSIONS found = {};
    found.ownerRead = (mode & S_IRUSR) != 0;
    found.ownerWrite = (mode & S_IWUSR) != 0;
    found.ownerExecute = (mode & S_IXUSR) != 0;
    found.otherRead = (mode & S_IROTH) != 0;
    found.otherWrite = (mode & S_IWOTH) != 0;
    found.otherExecute = (mode & S_IXOTH) != 0;
    found.groupRead = (mode & S_IRGRP) != 0;
    found.groupWrite = (mode & S_IWGRP) != 0;
    found.groupExecute = (mode & S_IXGRP) != 0;
    *permissions = found;
    return RC_SUCCESS;
}

// Opens or creates a file and empties it; the caller closes the stream. FILE_OPEN_NO_FOLLOW
// selects the strict path, which also creates the file readable and writable by its owner only
// (0600) instead of leaving that to the umask.
RC FileOpenForWriting(const char* path, uint32_t flags, FILE** file)
{
    RC_REQUIRE(path != nullptr && file != nullptr);
    const bool noFollow = (flags & FILE_OPEN_NO_FOLLOW) != 0;
    int fd = -1;
    if (!noFollow) {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } else {
        // A fixed name in a shared directory may have been planted: no link is followed, a FIFO cannot block
        // the open, and nothing is truncated before it proves to be our own plain file.
        fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0) {
            struct stat status;
            // Checked on the descriptor, not the path, so the file examined is the one written. A
            // link count above 1 means the same file has another name elsewhere, which truncating
            // would empty too.
            const bool ours = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
                              status.st_uid == geteuid();
            const int statusFlags = ours ? fcntl(fd, F_GETFL) : -1;
            // The order matters: ftruncate comes last, so a file that fails an earlier test keeps
            // its content.
            if (!ours || statusFlags < 0 || fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0 ||
                ftruncate(fd, 0) != 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0)
        return RC_FAIL(RC_FILE_OPEN);
    // fdopen with "w" does not truncate, unlike fopen, which is why both branches empty the file
    // themselves. Once it succeeds the stream owns the descriptor; until then it must be closed
    // here.
    FILE* opened = fdopen(fd, "w");
    if (opened == nullptr) {
        close(fd);
        return RC_FAIL(RC_FILE_OPEN);
    }
    *file = opened;
    return RC_SUCCESS;
}
