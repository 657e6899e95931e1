/*
 * Exercises the stream functions of c/gio.h against real files in a scratch folder and against the
 * memory back end. Tests hold streams in a StreamPtr, so leaving a test early still destroys them.
 * A file stream is created closed and opened by the test, while newMemoryStream hands back one
 * that is already open. Results are judged from outside where possible: by reading the target
 * file, listing the folder or looking at the process's descriptors. Output variables are often
 * preset to a wrong value, so that a call which writes nothing is noticed.
 */
#include "c/gio.h"

#include "c/strutil.h"
#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <limits.h>
#include <string>
#include <tuple>

using namespace bytes_test;

namespace {

struct StreamDeleter {
    void operator()(GioStream* stream) const { GioDestroy(stream); }
};
using StreamPtr = std::unique_ptr<GioStream, StreamDeleter>;

// Uses EXPECT because the ASSERT macros can only return from a void function. The stream is not
// open yet, so the caller chooses the path and flags.
StreamPtr newFileStream()
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateFile(&stream), RC_SUCCESS);
    return StreamPtr(stream);
}

// A memory stream has no path, hence the null passed to GioOpen. The flags decide which directions
// the caller may use.
StreamPtr newMemoryStream(uint32_t flags)
{
    GioStream* stream = nullptr;
    EXPECT_EQ(GioCreateMemory(&stream), RC_SUCCESS);
    EXPECT_EQ(GioOpen(stream, flags, nullptr), RC_SUCCESS);
    return StreamPtr(stream);
}

// The descriptor open on a file, or -1.
int descriptorOf(const std::string& file)
{
    // The links under /proc/self/fd hold resolved paths, so a file reached through a symbolic link
    // would not match without realpath.
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) == nullptr)
        return -1;
    // Only descriptors 0 to 1023 are looked at. A file open on a higher number is reported as -1.
    for (int fd = 0; fd < 1024; fd++) {
        char link[PATH_MAX] = {};
        const std::string entry = "/proc/self/fd/" + std::to_string(fd);
        // readlink adds no terminator, so the string is built from the returned length. Numbers
        // that are not open give -1 and are skipped.
        const ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, static_cast<size_t>(n)) == resolved)
            return fd;
    }
    return -1;
}

class GioFileTest : public testing::Test {
protected:
    // The fixture outlives the locals of a test body, so streams held there are destroyed before
    // the folder is.
    ScratchFolder folder;
};

TEST_F(GioFileTest, ReadsSeeksAndReportsSizeWithoutMovingThePosition)
{
    const std::string file = folder.write("data.bin", bytesOf("0123456789"));
    StreamPtr stream = newFileStream();
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_READ, file.c_str()), RC_SUCCESS);
    // The position is moved off 0 first: a size query that seeks to the end and stays there would
    // show 10 below, and one that rewinds would show 0.
    ASSERT_EQ(GioSeek(stream.get(), 3, GIO_SEEK_SET), RC_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(GioQuerySize(stream.get(), &size), RC_SUCCESS);
    EXPECT_EQ(size, 10u);
    uint64_t position = 0;
    ASSERT_EQ(GioTell(stream.get(), &position), RC_SUCCESS);
    EXPECT_EQ(position, 3u);

    char buffer[16] = {};
    uint64_t got = 0;
    // Asks for 16 bytes with 7 left, since the position is 3 in a file of 10.
    ASSERT_EQ(GioRead(stream.get(), buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "3456789"); // a short read that returns bytes is a success
    // At the end of a file a read fails, while the memory back end reports 0 bytes.
    EXPECT_EQ(GioRead(stream.get(), buffer, 1, &got), RC_FILE_READ);
    StreamPtr memory = newMemoryStream(GIO_OPEN_READ | GIO_OPEN_WRITE);
    // Preset to something other than 0, so the 0 expected below must have been stored by the read.
    got = 7;
    EXPECT_EQ(GioRead(memory.get(), buffer, 1, &got), RC_SUCCESS);
    EXPECT_EQ(got, 0u);

    // An origin other than 0, 1 and 2 seeks from the start.
    ASSERT_EQ(GioSeek(stream.get(), 2, 7), RC_SUCCESS);
    // The reads left the position at 10, so only counting from the start gives 2. Counting from
    // the current position or from the end would give 12.
    ASSERT_EQ(GioTell(stream.get(), &position), RC_SUCCESS);
    EXPECT_EQ(position, 2u);
}

TEST_F(GioFileTest, OpensPathsGivenAsUtf16)
{
    // The bytes are spelled out as UTF-8, so the name on disk does not depend on the compiler's
    // source encoding. A hex escape swallows any hex digits after it, so take care when changing
    // the letters that follow one.
    const std::string name = "\xC3\xA9t\xC3\xA9-\xE6\x96\x87.bin"; // "été-文.bin"
    folder.write(name, bytesOf("abc"));
    const std::string folderPath = folder.path() + "/";
    // Widens each byte to one UTF-16 unit, which is right only while the scratch folder's path is
    // plain ASCII.
    std::u16string units(folderPath.begin(), folderPath.end());
    units += u"\u00E9t\u00E9-\u6587.bin";
    TarnString* path = nullptr;
    ASSERT_EQ(StringCreateFromUtf16String(&path, nullptr, units.c_str(), -1), RC_SUCCESS);
    StreamPtr stream = newFileStream();
    // From here on the checks are EXPECT, so a failure still reaches StringDestroy at the end. The
    // path is a raw pointer with no owner to release it.
    EXPECT_EQ(GioOpen(stream.get(), GIO_OPEN_READ, path), RC_SUCCESS);
    uint64_t size = 0;
    EXPECT_EQ(GioQuerySize(stream.get(), &size), RC_SUCCESS);
    EXPECT_EQ(size, 3u);
    StringDestroy(path);
}

TEST_F(GioFileTest, OpensCloseOnExec)
{
    const std::string file = folder.write("data.bin", bytesOf("x"));
    StreamPtr stream = newFileStream();
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_READ, file.c_str()), RC_SUCCESS);
    // Looks the descriptor up by its path, since the flag can only be read from the descriptor
    // itself.
    const int opened = descriptorOf(file);
    ASSERT_NE(opened, -1);
    // Without this flag, a program started with exec would inherit the open file.
    EXPECT_NE(fcntl(opened, F_GETFD) & FD_CLOEXEC, 0);
}

// A closed or never-opened stream answers every data operation with a code, never with a crash.
TEST_F(GioFileTest, ClosedStreamsRefuseDataOperations)
{
    const std::string file = folder.write("data.bin", bytesOf("abc"));
    StreamPtr never = newFileStream();
    StreamPtr closed = newFileStream();
    ASSERT_EQ(GioOpenFile(closed.get(), GIO_OPEN_READ, file.c_str()), RC_SUCCESS);
    ASSERT_EQ(GioClose(closed.get()), RC_SUCCESS);
    EXPECT_EQ(GioClose(closed.get()), RC_SUCCESS); // closing what is not open is not a failure
    // Both states must give the same answers, so one loop checks them: a stream that was not
    // opened at all and one that was opened and closed.
    for (GioStream* stream : {never.get(), closed.get()}) {
        char buffer[4];
        uint64_t count = 0;
        EXPECT_EQ(GioRead(stream, buffer, 1, &count), RC_INVALID_CONTEXT);
        EXPECT_EQ(GioWrite(stream, "x", 1), RC_INVALID_CONTEXT);
        EXPECT_EQ(GioSeek(stream, 0, GIO_SEEK_SET), RC_INVALID_CONTEXT);
        EXPECT_EQ(GioTell(stream, &count), RC_INVALID_CONTEXT);
        EXPECT_EQ(GioFlush(stream), RC_INVALID_CONTEXT);
        EXPECT_EQ(GioQuerySize(stream, &count), RC_INVALID_CONTEXT);
        EXPECT_EQ(GioCopy(stream, 0, 1, stream), RC_INVALID_CONTEXT);
        // Nothing to write is done before the stream is looked at.
        EXPECT_EQ(GioWrite(stream, "x", 0), RC_SUCCESS);
        EXPECT_EQ(GioWriteString(stream, ""), RC_SUCCESS);
    }
    // A missing stream or path is a parameter error, kept apart from the context error that a
    // stream which is not open gives.
    EXPECT_EQ(GioRead(nullptr, nullptr, 0, nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GioOpenFile(never.get(), GIO_OPEN_READ, nullptr), RC_INVALID_PARAMETER);
}

// Directories, FIFOs, sockets and devices are refused at once: a directory would report a size of 2^63 - 1
// and a FIFO would block the caller. The open fails with 17 whatever the cause; the stream keeps the cause.
TEST_F(GioFileTest, OpensRegularFilesOnly)
{
    const std::string directory = folder.path() + "/sub";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string fifo = folder.path() + "/fifo";
    // Nobody holds the other end, so a plain blocking open for reading would wait for a writer.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = folder.path() + "/socket";
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // strcpy checks no bounds and sun_path is a small fixed array. The strict comparison leaves
    // room for the terminator.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    strcpy(address.sun_path, socketPath.c_str());
    // bind creates the socket's entry in the folder, which is all the test needs; nothing listens
    // or connects.
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    const struct {
        std::string path;
        uint32_t flags;
        // The cause GioQueryOpenFailure must give. GioOpenFile itself answers RC_FILE_OPEN in all
        // of these cases.
        RC reason;
    } cases[] = {
        {directory, GIO_OPEN_READ, RC_EISDIR},
        {directory, GIO_OPEN_READ | GIO_OPEN_WRITE, RC_EISDIR}, // refused by the system itself
        {directory, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, RC_EISDIR},
        {fifo, GIO_OPEN_READ, RC_EFTYPE},
        {fifo, GIO_OPEN_READ | GIO_OPEN_WRITE, RC_EFTYPE},
        {fifo, GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, RC_EFTYPE},
        {fifo, GIO_OPEN_WRITE | GIO_OPEN_APPEND, RC_EFTYPE}, // the system says ENXIO: no reader
        {socketPath, GIO_OPEN_READ, RC_EFTYPE},
        {"/dev/null", GIO_OPEN_READ, RC_EFTYPE},
        {"/dev/zero", GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, RC_EFTYPE},
        {folder.path() + "/missing", GIO_OPEN_READ, RC_ENOENT},
        {folder.path() + "/missing/file.bin", GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, RC_ENOENT},
        {"", GIO_OPEN_READ, RC_ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        // The open runs on a second thread so that its duration can be checked. std::launch::async
        // is needed: with the default policy the call may be deferred, and wait_for would then
        // report deferred instead of ready. The captured case stays valid because the result is
        // collected in the same loop pass.
        auto opened = std::async(std::launch::async, [&] {
            StreamPtr stream = newFileStream();
            const RC rc = GioOpenFile(stream.get(), c.flags, c.path.c_str());
            // Starts as true, so the false expected below has to come from the query.
            bool open = true;
            GioQueryOpen(stream.get(), &open);
            RC reason = RC_SUCCESS;
            EXPECT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
            return std::make_tuple(rc, open, reason);
        });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto result = opened.get();
        EXPECT_EQ(std::get<0>(result), RC_FILE_OPEN);
        EXPECT_FALSE(std::get<1>(result));
        EXPECT_EQ(std::get<2>(result), c.reason);
    }
    close(listening);
    // The device behind /dev/zero was not truncated or replaced.
    struct stat status;
    ASSERT_EQ(stat("/dev/zero", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
}

// A truncating open writes beside the target; the target changes only when the stream closes after
// everything was written, and keeps its permission bits.
// The cause of a failed open lasts until the next open of the stream; only file streams keep one.
TEST_F(GioFileTest, KeepsTheCauseOfTheLastFailedOpen)
{
    const std::string file = folder.write("data.bin", bytesOf("abc"));
    const std::string loop = folder.path() + "/loop";
    // The link points to itself, so resolving it cannot end and the system reports ELOOP.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    StreamPtr stream = newFileStream();
    // Starts as an error that no step here produces, so the success expected next must have been
    // stored by the query.
    RC reason = RC_EIO;
    ASSERT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
    EXPECT_EQ(reason, RC_SUCCESS); // nothing tried yet

    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_READ, loop.c_str()), RC_FILE_OPEN);
    ASSERT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
    EXPECT_EQ(reason, RC_ELOOP);
    // One character over the limit for a single name: on Linux NAME_MAX is 255, so the name has
    // 256.
    const std::string longName = folder.path() + "/" + std::string(NAME_MAX + 1, 'n');
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_READ, longName.c_str()), RC_FILE_OPEN);
    ASSERT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
    EXPECT_EQ(reason, RC_ENAMETOOLONG);

    // A successful open resets the cause, here from RC_ENAMETOOLONG back to RC_SUCCESS.
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_READ, file.c_str()), RC_SUCCESS);
    ASSERT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
    EXPECT_EQ(reason, RC_SUCCESS);
    // Opening an open stream is refused before any file is tried: the cause stays as it was.
    EXPECT_EQ(GioOpenFile(stream.get(), GIO_OPEN_READ, loop.c_str()), RC_INVALID_CONTEXT);
    ASSERT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
    EXPECT_EQ(reason, RC_SUCCESS);

    // A reopen that fails keeps its cause too.
    ASSERT_EQ(unlink(file.c_str()), 0);
    // Unlinking removed only the name, while the stream still had the file open. The reopen goes
    // by the path again and finds nothing there.
    EXPECT_EQ(GioReopen(stream.get(), GIO_OPEN_READ), RC_FILE_OPEN);
    ASSERT_EQ(GioQueryOpenFailure(stream.get(), &reason), RC_SUCCESS);
    EXPECT_EQ(reason, RC_ENOENT);

    StreamPtr memory = newMemoryStream(GIO_OPEN_READ);
    // The refused query must leave this value alone, which is checked after the call.
    reason = RC_EIO;
    EXPECT_EQ(GioQueryOpenFailure(memory.get(), &reason), RC_NOT_IMPLEMENTED);
    EXPECT_EQ(reason, RC_EIO);
    EXPECT_EQ(GioQueryOpenFailure(stream.get(), nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(GioQueryOpenFailure(nullptr, &reason), RC_INVALID_PARAMETER);
}

// Until GioClose the path must keep showing the old bytes, and afterwards the new ones with the
// old mode.
TEST_F(GioFileTest, TruncatingWriteReplacesTheTargetOnClose)
{
    const std::string file = folder.write("target.bin", bytesOf("old content"));
    // A mode that differs from the 0644 a new file gets under the common umask of 022, so kept
    // bits can be told from default ones.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    StreamPtr stream = newFileStream();
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, file.c_str()), RC_SUCCESS);
    ASSERT_EQ(GioWriteString(stream.get(), "new"), RC_SUCCESS);
    // Flushed before looking, so the old content below cannot be explained by bytes still waiting
    // in a buffer.
    ASSERT_EQ(GioFlush(stream.get()), RC_SUCCESS);
    EXPECT_EQ(ScratchFolder::read(file), bytesOf("old content"));
    ASSERT_EQ(GioClose(stream.get()), RC_SUCCESS);
    EXPECT_EQ(ScratchFolder::read(file), bytesOf("new"));
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // Whatever was written beside the target must be gone after the close, leaving a single entry.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"target.bin"});

    // Creating a new file works the same way.
    const std::string created = folder.path() + "/created.bin";
    // The same stream object is opened again, so a closed stream can be reused for another path.
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, created.c_str()), RC_SUCCESS);
    ASSERT_EQ(GioWriteString(stream.get(), "fresh"), RC_SUCCESS);
    ASSERT_EQ(GioClose(stream.get()), RC_SUCCESS);
    EXPECT_EQ(ScratchFolder::read(created), bytesOf("fresh"));
}

TEST_F(GioFileTest, DiscardedWriteLeavesTheTargetAsItWas)
{
    const std::string file = folder.write("target.bin", bytesOf("old content"));
    {
        // The inner scope makes the deleter run before the checks below look at the file and the
        // folder.
        StreamPtr stream = newFileStream();
        ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, file.c_str()), RC_SUCCESS);
        ASSERT_EQ(GioWriteString(stream.get(), "half"), RC_SUCCESS);
        ASSERT_EQ(GioDiscard(stream.get()), RC_SUCCESS);
    } // destroyed while open: closes without committing
    EXPECT_EQ(ScratchFolder::read(file), bytesOf("old content"));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"target.bin"});

    // A write into a folder that does not exist creates nothing.
    StreamPtr stream = newFileStream();
    const std::string nowhere = folder.path() + "/missing/file.bin";
    EXPECT_EQ(GioOpenFile(stream.get(), GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE, nowhere.c_str()), RC_FILE_OPEN);
}

TEST_F(GioFileTest, AppendsAndReopens)
{
    const std::string file = folder.write("log.txt", bytesOf("ab"));
    StreamPtr stream = newFileStream();
    ASSERT_EQ(GioOpenFile(stream.get(), GIO_OPEN_WRITE | GIO_OPEN_APPEND, file.c_str()), RC_SUCCESS);
    ASSERT_EQ(GioWriteString(stream.get(), "cd"), RC_SUCCESS);
    // Takes no path: the stream goes back to the file it had open. The appended bytes must be in
    // the file by then, and reading starts at its first byte.
    ASSERT_EQ(GioReopen(stream.get(), GIO_OPEN_READ), RC_SUCCESS);
    char buffer[8] = {};
    uint64_t got = 0;
    ASSERT_EQ(GioRead(stream.get(), buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "abcd");
}

TEST_F(GioFileTest, CopiesRangesAndReportsAShortSource)
{
    const Bytes source = randomBytes(5000, 1);
    const std::string from = folder.write("from.bin", source);
    StreamPtr input = newFileStream();
    ASSERT_EQ(GioOpenFile(input.get(), GIO_OPEN_READ, from.c_str()), RC_SUCCESS);
    StreamPtr output = newMemoryStream(GIO_OPEN_WRITE);
    const uint8_t* data = nullptr;
    uint64_t count = 0;

    // A count of zero or less copies nothing and still succeeds.
    EXPECT_EQ(GioCopy(output.get(), 0, 0, input.get()), RC_SUCCESS);
    EXPECT_EQ(GioCopy(output.get(), 0, -5, input.get()), RC_SUCCESS);
    ASSERT_EQ(GioMemoryQueryData(output.get(), &data, &count), RC_SUCCESS);
    EXPECT_EQ(count, 0u);

    // The offset is absolute in the source, while the output goes on where it stands: source bytes
    // 100 to 1099 become output bytes 0 to 999.
    ASSERT_EQ(GioCopy(output.get(), 100, 1000, input.get()), RC_SUCCESS);
    // Past the end of the source: what was read is written, then 21.
    EXPECT_EQ(GioCopy(output.get(), 4900, 200, input.get()), RC_FILE_READ);
    ASSERT_EQ(GioMemoryQueryData(output.get(), &data, &count), RC_SUCCESS);
    // The second copy found only 100 of its 200 bytes, 4900 to 4999, so the output holds 1000 +
    // 100 = 1100 bytes.
    Bytes expected(source.begin() + 100, source.begin() + 1100);
    expected.insert(expected.end(), source.begin() + 4900, source.end());
    EXPECT_EQ(Bytes(data, data + count), expected);
}

TEST(GioMemory, SeeksStayInsideTheData)
{
    StreamPtr stream = newMemoryStream(GIO_OPEN_READ | GIO_OPEN_WRITE);
    ASSERT_EQ(GioWriteString(stream.get(), "0123456789"), RC_SUCCESS);
    // The cases share one stream and run in order, so each starts where the one before ended: 4,
    // then 4 + 3 = 7, then 10 - 2 = 8, then 10. The refused ones must leave it at 10. INT64_MAX
    // from position 10 has a sum that does not fit in 64 signed bits and must be refused, not
    // wrapped.
    const struct {
        int64_t offset;
        int32_t whence;
        RC rc;
        uint64_t position; // after the seek
    } cases[] = {
        {4, GIO_SEEK_SET, RC_SUCCESS, 4},
        {3, GIO_SEEK_CURRENT, RC_SUCCESS, 7},
        {-2, GIO_SEEK_END, RC_SUCCESS, 8},
        {0, GIO_SEEK_END, RC_SUCCESS, 10},
        {11, GIO_SEEK_SET, RC_FILE_SEEK, 10},
        {-1, GIO_SEEK_SET, RC_FILE_SEEK, 10},
        {INT64_MAX, GIO_SEEK_CURRENT, RC_FILE_SEEK, 10},
        {INT64_MIN, GIO_SEEK_END, RC_FILE_SEEK, 10},
        {5, 9, RC_SUCCESS, 10}, // other origins leave the position
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.whence));
        EXPECT_EQ(GioSeek(stream.get(), c.offset, c.whence), c.rc);
        uint64_t position = 0;
        ASSERT_EQ(GioTell(stream.get(), &position), RC_SUCCESS);
        EXPECT_EQ(position, c.position);
    }
    // After a refused seek a read finds the end, not memory beyond it.
    char buffer[4];
    uint64_t got = 9;
    ASSERT_EQ(GioRead(stream.get(), buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(got, 0u);
    // Two bytes remain after offset 8, so a read of four comes back short with "89".
    ASSERT_EQ(GioSeek(stream.get(), 8, GIO_SEEK_SET), RC_SUCCESS);
    ASSERT_EQ(GioRead(stream.get(), buffer, sizeof buffer, &got), RC_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "89");
}

TEST(GioMemory, DirectionFlagsAndTruncation)
{
    StreamPtr readOnly = newMemoryStream(GIO_OPEN_READ);
    EXPECT_EQ(GioWrite(readOnly.get(), "x", 1), RC_INVALID_CONTEXT);
    StreamPtr writeOnly = newMemoryStream(GIO_OPEN_WRITE);
    char buffer[4];
    EXPECT_EQ(GioRead(writeOnly.get(), buffer, 1, nullptr), RC_INVALID_CONTEXT);

    ASSERT_EQ(GioWriteString(writeOnly.get(), "abc"), RC_SUCCESS);
    // Reopening a memory stream keeps its three bytes, and appending puts the position behind
    // them. The truncating reopen further down drops them.
    ASSERT_EQ(GioReopen(writeOnly.get(), GIO_OPEN_READ | GIO_OPEN_WRITE | GIO_OPEN_APPEND), RC_SUCCESS);
    uint64_t position = 0;
    ASSERT_EQ(GioTell(writeOnly.get(), &position), RC_SUCCESS);
    EXPECT_EQ(position, 3u);
    ASSERT_EQ(GioReopen(writeOnly.get(), GIO_OPEN_READ | GIO_OPEN_WRITE | GIO_OPEN_TRUNCATE), RC_SUCCESS);
    uint64_t size = 9;
    ASSERT_EQ(GioQuerySize(writeOnly.get(), &size), RC_SUCCESS);
    EXPECT_EQ(size, 0u);
}

} // namespace
