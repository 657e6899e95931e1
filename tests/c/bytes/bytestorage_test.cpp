#include "c/bytestorage.h"

#include "c/bytearray.h"
#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using namespace bytes_test;

namespace {

// A storage pointer no call should touch when it fails.
ByteStorage* const kUntouched = reinterpret_cast<ByteStorage*>(0x5a5a);

// The number of descriptors this process has open.
int openDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1; // the one opendir holds
}

// Runs a check in a child process and hands back its exit status, or -signal when a signal ended it. The
// watchdog alarm turns a child that would wait for ever into a failure instead of a hung suite.
int inChild(const std::function<int()>& check)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        _exit(check());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// What ByteStorageCreateFromPath gives for a path: its code, whether the storage was left alone on
// failure, and whether the descriptors open afterwards are those open before.
struct Outcome {
    RC rc;
    bool untouched;
    bool descriptorsKept;
};

Outcome openPath(const std::string& path, uint64_t limit = BYTE_STORAGE_WHOLE_READ_LIMIT)
{
    const int before = openDescriptors();
    ByteStorage* storage = kUntouched;
    const RC rc = ByteStorageCreateFromPath(&storage, path.c_str(), limit);
    const bool untouched = storage == kUntouched;
    if (rc == RC_SUCCESS) {
        EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    }
    return Outcome{rc, untouched, openDescriptors() == before};
}

// The bytes an array shows over the storage made from a path, and the storage's type.
Bytes viewedBytes(const std::string& path, BYTE_STORAGE_TYPE* type = nullptr,
                  uint64_t limit = BYTE_STORAGE_WHOLE_READ_LIMIT)
{
    ByteStorage* storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromPath(&storage, path.c_str(), limit), RC_SUCCESS);
    if (storage == nullptr)
        return Bytes();
    if (type != nullptr) {
        EXPECT_EQ(ByteStorageQueryType(storage, type), RC_SUCCESS);
    }
    ByteArray* array = nullptr;
    EXPECT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
    EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
    const Bytes bytes = contentOf(array);
    EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    return bytes;
}

std::string textOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class StorageFromPath : public testing::Test {
protected:
    ScratchFolder folder;
};

// Each path that shows no file gives the system's reason, makes nothing and keeps no descriptor.
TEST_F(StorageFromPath, RefusesWhatIsNoReadableFileWithTheSystemsReason)
{
    const std::string dir = folder.path();
    const std::string file = folder.write("plain.bin", bytesOf("abc"));
    ASSERT_EQ(symlink((dir + "/missing").c_str(), (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/loop-b").c_str(), (dir + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/loop-a").c_str(), (dir + "/loop-b").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    std::string tooLong = dir;
    while (tooLong.size() <= PATH_MAX)
        tooLong += "/component";

    const struct {
        std::string path;
        RC rc;
    } cases[] = {
        {dir + "/missing", RC_ENOENT},
        {"", RC_ENOENT},
        {dir + "/dangling", RC_ENOENT},
        {dir + "/loop-a", RC_ELOOP},
        {dir + "/sub", RC_EISDIR},
        {"/dev/zero", RC_EFTYPE},
        {"/dev/null", RC_EFTYPE},
        {file + "/inside", RC_ENOTDIR},
        {dir + "/" + std::string(NAME_MAX + 1, 'x'), RC_ENAMETOOLONG},
        {tooLong, RC_ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        const Outcome outcome = openPath(c.path);
        EXPECT_EQ(outcome.rc, c.rc);
        EXPECT_TRUE(outcome.untouched);
        EXPECT_TRUE(outcome.descriptorsKept);
    }
    ByteStorage* storage = nullptr;
    EXPECT_EQ(ByteStorageCreateFromPath(&storage, nullptr, 1), RC_INVALID_PARAMETER);
    EXPECT_EQ(ByteStorageCreateFromPath(nullptr, file.c_str(), 1), RC_INVALID_PARAMETER);
}

// A FIFO without a writer would hold a blocking open or read for ever; it is refused at once. The child
// carries the check so that a regression fails this test rather than hanging the suite.
TEST_F(StorageFromPath, RefusesAFifoWithoutWaitingForAWriter)
{
    const std::string fifo = folder.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int status = inChild([&] {
        const Outcome outcome = openPath(fifo);
        return outcome.rc == RC_EFTYPE && outcome.untouched && outcome.descriptorsKept ? 0 : 1;
    });
    EXPECT_NE(status, -SIGALRM) << "the open waited for a writer";
    EXPECT_EQ(status, 0);
}

// Root reads every file, so the check runs as the unprivileged user 65534 in a child.
TEST_F(StorageFromPath, RefusesAFileWithoutReadPermission)
{
    const std::string file = folder.write("secret.bin", bytesOf("hidden"));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0); // the folder itself may be searched
    const bool root = geteuid() == 0;
    const int status = inChild([&] {
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            return 2;
        if (!root && chmod(file.c_str(), 0) != 0)
            return 3;
        const Outcome outcome = openPath(file);
        return outcome.rc == RC_EACCES && outcome.untouched && outcome.descriptorsKept ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "2 or 3: could not drop the permission; 1: wrong outcome";
}

// Names are bytes to the system: neither their encoding nor their length up to the system's limit stands
// in the way.
TEST_F(StorageFromPath, OpensEveryNameWithItsBytes)
{
    std::string deep = folder.path();
    for (char level = 'a'; deep.size() < 3800; level++) {
        deep += "/" + std::string(190, level);
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
    }
    const std::string deepName = deep + "/" + std::string(4000 - deep.size() - 1, 'f');
    ASSERT_EQ(deepName.size(), 4000u);

    const struct {
        std::string path;
        Bytes contents;
    } cases[] = {
        {folder.path() + "/\xff\xfe.bin", bytesOf("not UTF-8")},
        {folder.path() + "/with spaces\nand a newline.bin", randomBytes(3000, 7)},
        {deepName, bytesOf("deep down")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.size());
        std::ofstream(c.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.contents.data()),
                   static_cast<std::streamsize>(c.contents.size()));
        ASSERT_EQ(ScratchFolder::read(c.path), c.contents);
        BYTE_STORAGE_TYPE type = BYTE_STORAGE_TYPE_MEMORY;
        EXPECT_EQ(viewedBytes(c.path, &type), c.contents);
        EXPECT_EQ(type, BYTE_STORAGE_TYPE_STREAM);
    }
}

// A file with a known size stays on disk and is read as it is asked for, so bytes added after the open
// are there to read.
TEST_F(StorageFromPath, ReadsARegularFileOnDemand)
{
    const std::string file = folder.write("growing.log", bytesOf("first"));
    ByteStorage* storage = nullptr;
    ASSERT_EQ(ByteStorageCreateFromPath(&storage, file.c_str(), 1), RC_SUCCESS); // the limit plays no part
    BYTE_STORAGE_TYPE type = BYTE_STORAGE_TYPE_MEMORY;
    ASSERT_EQ(ByteStorageQueryType(storage, &type), RC_SUCCESS);
    EXPECT_EQ(type, BYTE_STORAGE_TYPE_STREAM);
    std::ofstream(file, std::ios::binary | std::ios::app) << " second";

    uint64_t length = 0;
    ASSERT_EQ(ByteStorageQueryLength(storage, &length), RC_SUCCESS);
    EXPECT_EQ(length, 12u);
    GrowArray<uint8_t> buffer;
    const BYTEARRAYRANGE added = {5, 7};
    ASSERT_EQ(ByteStorageAppendRange(storage, &added, &buffer), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer.data, buffer.data + buffer.count), " second");
    EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
}

// The kernel makes these files as they are read: /proc reports a size of 0, sysfs a page. Their content
// is read whole into memory.
TEST_F(StorageFromPath, ReadsGeneratedFilesWhole)
{
    const std::string version = textOf("/proc/version");
    ASSERT_FALSE(version.empty());
    BYTE_STORAGE_TYPE type = BYTE_STORAGE_TYPE_STREAM;
    EXPECT_EQ(viewedBytes("/proc/version", &type), bytesOf(version));
    EXPECT_EQ(type, BYTE_STORAGE_TYPE_MEMORY);

    // A sysfs file whose reported size is larger than what it holds.
    for (const char* path : {"/sys/devices/system/cpu/possible",
                             "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state"}) {
        struct stat status;
        const std::string text = textOf(path);
        if (stat(path, &status) != 0 || text.empty() || static_cast<uint64_t>(status.st_size) == text.size())
            continue;
        SCOPED_TRACE(path);
        type = BYTE_STORAGE_TYPE_STREAM;
        EXPECT_EQ(viewedBytes(path, &type), bytesOf(text));
        EXPECT_EQ(type, BYTE_STORAGE_TYPE_MEMORY);
        return;
    }
    GTEST_SKIP() << "no sysfs file here reports a size other than its content's";
}

// The limit bounds what a generated file may bring into memory; at the limit it still opens.
TEST_F(StorageFromPath, RefusesAWholeReadBeyondTheLimit)
{
    const std::string version = textOf("/proc/version");
    ASSERT_GT(version.size(), 2u);
    const struct {
        uint64_t limit;
        RC rc;
    } cases[] = {
        {0, RC_EFBIG},
        {10, RC_EFBIG},
        {version.size() - 1, RC_EFBIG},
        {version.size(), RC_SUCCESS},
        {version.size() + 1, RC_SUCCESS},
        {UINT64_MAX, RC_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const Outcome outcome = openPath("/proc/version", c.limit);
        EXPECT_EQ(outcome.rc, c.rc);
        EXPECT_EQ(outcome.untouched, c.rc != RC_SUCCESS);
        EXPECT_TRUE(outcome.descriptorsKept);
    }
    EXPECT_EQ(viewedBytes("/proc/version", nullptr, version.size()), bytesOf(version));
}

// An empty file on an ordinary file system is read whole too (its size says nothing) and shows 0 bytes,
// without any step failing on the way.
TEST_F(StorageFromPath, OpensAnEmptyFileAsZeroBytes)
{
    const std::string file = folder.write("empty.bin", Bytes());
    const TraceLines trace;
    for (const uint64_t limit : {uint64_t{0}, uint64_t{BYTE_STORAGE_WHOLE_READ_LIMIT}}) {
        ByteStorage* storage = nullptr;
        ASSERT_EQ(ByteStorageCreateFromPath(&storage, file.c_str(), limit), RC_SUCCESS);
        uint64_t length = 99;
        EXPECT_EQ(ByteStorageQueryLength(storage, &length), RC_SUCCESS);
        EXPECT_EQ(length, 0u);
        ByteArray* array = nullptr;
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        EXPECT_EQ(ByteArrayAppend(array, storage), RC_SUCCESS);
        EXPECT_EQ(ByteStorageDestroy(storage), RC_SUCCESS);
        BYTEARRAYLENGTH arrayLength = 99;
        EXPECT_EQ(ByteArrayQueryLength(array, &arrayLength), RC_SUCCESS);
        EXPECT_EQ(arrayLength, 0u);
        EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    }
    EXPECT_EQ(trace.lines(), std::vector<std::string>());
}

} // namespace
