// The POSIX side of the file stream: opening regular files only (with the system's reason when that
// fails), writing replacements beside their target, 64-bit positioning, and the descriptor reads of byte
// storages that take a file whole.
#include "c/error.h"
#include "c/gioimpl.h"
#include "c/mem.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <atomic>
#include <string>

ENGINE_SOURCE("c/platform/giofile");

// A MemAlloc copy of a text, or NULL.
static char* copyText(const std::string& text)
{
    char* copy = static_cast<char*>(MemAlloc(text.size() + 1));
    if (copy != nullptr)
        memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Opens a path without blocking on special files and keeps it only when it is a regular file; the
// descriptor stays non-blocking. A directory is RC_EISDIR, any other kind of file RC_EFTYPE, a refused open
// the system's code. Nothing is traced: callers decide which code they report.
static RC openRegular(const char* path, int flags, int* descriptor, struct stat* status)
{
    const int fd = open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        // A FIFO without a reader or a socket is refused by open itself (ENXIO), a device without permission
        // too; that it is no regular file says more, since it would be refused whatever the permissions.
        const int failure = errno;
        struct stat found;
        if (stat(path, &found) == 0 && !S_ISREG(found.st_mode))
            return S_ISDIR(found.st_mode) ? RC_EISDIR : RC_EFTYPE;
        return ErrorFromSystemError(failure, RC_FILE_OPEN);
    }
    if (fstat(fd, status) != 0) {
        const int failure = errno;
        close(fd);
        return ErrorFromSystemError(failure, RC_FILE_OPEN);
    }
    if (!S_ISREG(status->st_mode)) {
        close(fd);
        return S_ISDIR(status->st_mode) ? RC_EISDIR : RC_EFTYPE;
    }
    *descriptor = fd;
    return RC_SUCCESS;
}

RC GioPlatformOpen(const char* path, const char* mode, FILE** file, RC* reason)
{
    RC_REQUIRE(path != nullptr && mode != nullptr && file != nullptr && reason != nullptr);
    const bool update = strchr(mode, '+') != nullptr;
    int flags = 0;
    if (mode[0] == 'r')
        flags = update ? O_RDWR : O_RDONLY;
    else if (mode[0] == 'a')
        flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    else
        return RC_FAIL(RC_INVALID_PARAMETER);
    int fd = -1;
    struct stat status;
    const RC opened = openRegular(path, flags, &fd, &status);
    if (opened != RC_SUCCESS) {
        *reason = opened;
        return RC_FAIL(RC_FILE_OPEN);
    }
    const int statusFlags = fcntl(fd, F_GETFL);
    if (statusFlags == -1 || fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) == -1) {
        *reason = ErrorFromSystemError(errno, RC_FILE_OPEN);
        close(fd);
        return RC_FAIL(RC_FILE_OPEN);
    }
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        *reason = ErrorFromSystemError(errno, RC_FILE_OPEN);
        close(fd);
        return RC_FAIL(RC_FILE_OPEN);
    }
    *file = stream;
    return RC_SUCCESS;
}

// Whether a file's reported size may be believed: not on a file system that makes its files' content when
// they are read, where sizes are 0 or a page whatever the content.
static bool sizeIsReported(int fd, RC* failure)
{
#if defined(__linux__)
    struct statfs system;
    if (fstatfs(fd, &system) != 0) {
        *failure = ErrorFromSystemError(errno, RC_FILE_SYSTEM_INFO);
        return false;
    }
    // Not every such file system has its number in the system's headers.
    static const unsigned long kConfigFsMagic = 0x62656570;
    static const unsigned long kFuseControlMagic = 0x65735543;
    static const unsigned long kGenerated[] = {
        PROC_SUPER_MAGIC,     SYSFS_MAGIC,    DEBUGFS_MAGIC,     TRACEFS_MAGIC,      SECURITYFS_MAGIC,
        SELINUX_MAGIC,        SMACK_MAGIC,    AAFS_MAGIC,        CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
        RDTGROUP_SUPER_MAGIC, kConfigFsMagic, EFIVARFS_MAGIC,    PSTOREFS_MAGIC,     BPF_FS_MAGIC,
        kFuseControlMagic,    BINFMTFS_MAGIC, XENFS_SUPER_MAGIC,
    };
    const unsigned long type = static_cast<unsigned long>(system.f_type);
    for (const unsigned long generated : kGenerated)
        if (type == generated)
            return false;
#else
    (void)fd;
#endif
    *failure = RC_SUCCESS;
    return true;
}

RC GioPlatformOpenForReading(const char* path, int* descriptor, bool* sizeReliable)
{
    RC_REQUIRE(path != nullptr && descriptor != nullptr && sizeReliable != nullptr);
    int fd = -1;
    struct stat status;
    const RC opened = openRegular(path, O_RDONLY, &fd, &status);
    if (opened != RC_SUCCESS)
        return RC_FAIL(opened);
    RC failure = RC_SUCCESS;
    const bool reported = status.st_size > 0 && sizeIsReported(fd, &failure);
    if (failure != RC_SUCCESS) {
        close(fd);
        return RC_FAIL(failure);
    }
    *descriptor = fd;
    *sizeReliable = reported;
    return RC_SUCCESS;
}

RC GioPlatformReadDescriptor(int descriptor, void* buffer, uint64_t length, uint64_t* count)
{
    RC_REQUIRE(buffer != nullptr && count != nullptr);
    // One call never asks for more than the system reads at once anyway.
    const size_t asked = static_cast<size_t>(std::min<uint64_t>(length, SSIZE_MAX));
    ssize_t got;
    do
        got = read(descriptor, buffer, asked);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return RC_FAIL(ErrorFromSystemError(errno, RC_FILE_READ));
    *count = static_cast<uint64_t>(got);
    return RC_SUCCESS;
}

void GioPlatformCloseDescriptor(int descriptor)
{
    if (descriptor >= 0)
        close(descriptor);
}

// The file that writing to `path` is meant to change: the path itself, or what a symbolic link there
// points to. `existing` tells whether it exists; its permission bits come back in `permissions`. A failure
// is the system's code, RC_EISDIR or RC_EFTYPE for a target that is not a regular file.
static RC resolveTarget(const char* path, std::string* target, bool* existing, mode_t* permissions)
{
    struct stat status;
    if (lstat(path, &status) != 0) {
        if (errno != ENOENT)
            return ErrorFromSystemError(errno, RC_FILE_OPEN);
        *target = path;
        *existing = false;
        return RC_SUCCESS;
    }
    if (S_ISLNK(status.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path, resolved) == nullptr || stat(resolved, &status) != 0)
            return ErrorFromSystemError(errno, RC_FILE_OPEN);
        *target = resolved;
    } else {
        *target = path;
    }
    if (!S_ISREG(status.st_mode))
        return S_ISDIR(status.st_mode) ? RC_EISDIR : RC_EFTYPE;
    *existing = true;
    *permissions = status.st_mode & 07777;
    return RC_SUCCESS;
}

RC GioPlatformCreateReplacement(const char* path, const char* mode, FILE** file, char** replacementPath,
                                char** targetPath, RC* reason)
{
    RC_REQUIRE(path != nullptr && mode != nullptr && file != nullptr && replacementPath != nullptr &&
               targetPath != nullptr && reason != nullptr);
    std::string target;
    bool existing = false;
    mode_t permissions = 0;
    const RC resolved = resolveTarget(path, &target, &existing, &permissions);
    if (resolved != RC_SUCCESS) {
        *reason = resolved;
        return RC_FAIL(RC_FILE_OPEN);
    }

    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200)
        base.resize(200);

    // A hidden name in the same folder, so the final rename stays on one file system.
    static std::atomic<uint32_t> sequence{0};
    const bool update = strchr(mode, '+') != nullptr;
    std::string replacement;
    int fd = -1;
    int failure = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        char suffix[40];
        snprintf(suffix, sizeof suffix, ".%ld.%u.%lx", static_cast<long>(getpid()), sequence.fetch_add(1),
                 static_cast<unsigned long>(time(nullptr)) ^ static_cast<unsigned long>(attempt * 7919));
        replacement = folder + "." + base + suffix;
        // 0666 lets the umask decide, as for any new file; an existing target's bits are copied below.
        fd = open(replacement.c_str(), (update ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                  0666);
        failure = fd < 0 ? errno : 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *reason = ErrorFromSystemError(failure, RC_FILE_OPEN);
        return RC_FAIL(RC_FILE_OPEN);
    }
    if (existing)
        (void)fchmod(fd, permissions);
    FILE* stream = fdopen(fd, mode);
    const int streamFailure = stream == nullptr ? errno : 0;
    char* replacementCopy = copyText(replacement);
    char* targetCopy = copyText(target);
    if (stream == nullptr || replacementCopy == nullptr || targetCopy == nullptr) {
        if (stream != nullptr)
            fclose(stream);
        else
            close(fd);
        unlink(replacement.c_str());
        MemFree(replacementCopy);
        MemFree(targetCopy);
        *reason = stream == nullptr ? ErrorFromSystemError(streamFailure, RC_FILE_OPEN) : RC_OUT_OF_MEMORY;
        return RC_FAIL(stream == nullptr ? RC_FILE_OPEN : RC_OUT_OF_MEMORY);
    }
    *file = stream;
    *replacementPath = replacementCopy;
    *targetPath = targetCopy;
    return RC_SUCCESS;
}

RC GioPlatformCommitReplacement(FILE* file, const char* replacementPath, const char* targetPath)
{
    RC_REQUIRE(file != nullptr && replacementPath != nullptr && targetPath != nullptr);
    bool written = fflush(file) == 0;
    // The new content must be on disk before it takes the old file's name.
    written = written && fsync(fileno(file)) == 0;
    written = fclose(file) == 0 && written;
    if (written && rename(replacementPath, targetPath) == 0)
        return RC_SUCCESS;
    unlink(replacementPath);
    return RC_FAIL(RC_COMMIT_SAVE_FILE);
}

void GioPlatformDiscardReplacement(FILE* file, const char* replacementPath)
{
    if (file != nullptr)
        fclose(file);
    if (replacementPath != nullptr)
        unlink(replacementPath);
}

RC GioPlatformSeek(FILE* file, int64_t offset, int32_t whence)
{
    RC_REQUIRE(file != nullptr);
    int origin = SEEK_SET;
    if (whence == 1)
        origin = SEEK_CUR;
    else if (whence == 2)
        origin = SEEK_END;
    if (fseeko(file, static_cast<off_t>(offset), origin) != 0)
        return RC_FAIL(RC_FILE_SEEK);
    return RC_SUCCESS;
}

RC GioPlatformTell(FILE* file, uint64_t* position)
{
    RC_REQUIRE(file != nullptr && position != nullptr);
    const off_t at = ftello(file);
    if (at < 0)
        return RC_FAIL(RC_FILE_TELL);
    *position = static_cast<uint64_t>(at);
    return RC_SUCCESS;
}
