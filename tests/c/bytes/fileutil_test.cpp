/*
 * Exercises a C file and path API against real files, checking result codes, output parameters and
 * the effect left on disk. Text goes in through makeString and comes back through textOf, while
 * strings returned by the API are put in a StringPtr so that they are released when the test ends.
 * Path joining and splitting work on text alone and run as table-driven cases. The tests that need
 * files derive from a fixture that makes a new directory before each test and removes it
 * afterwards. Failure cases often preset an output to a known value, to see whether the failed
 * call left it alone.
 */
#include "c/fileutil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Lets unique_ptr release strings through StringDestroy, the API's own function, instead of
// delete.
struct StringDeleter {
    void operator()(TarnString* string) const { StringDestroy(string); }
};
using StringPtr = std::unique_ptr<TarnString, StringDeleter>;

StringPtr makeString(const std::string& text)
{
    TarnString* string = nullptr;
    // EXPECT, not ASSERT: a fatal assertion needs a void function, and this one returns a value.
    EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, text.c_str()), RC_SUCCESS);
    return StringPtr(string);
}

std::string textOf(const TarnString* string)
{
    // Empty strings return here, so the tests do not depend on what StringQueryUTF8String yields
    // for them.
    if (StringIsEmpty(string))
        return "";
    const char* text = nullptr;
    EXPECT_EQ(StringQueryUTF8String(string, &text), RC_SUCCESS);
    // Building a std::string from a null pointer is undefined, so a null result becomes a visible
    // marker that shows up in the failed comparison.
    return text != nullptr ? text : "<null>";
}

// A fresh directory with helpers to make files in it.
class FileUtilTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and can
        // be copied to directory only after the call.
        char pattern[] = "/tmp/fileutil_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
    }

    // The recursive removal deletes symbolic links themselves, not what they point to. A non-zero
    // exit status fails the test that has just run.
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + directory + "'").c_str()), 0); }

    std::string makeFile(const std::string& name, const std::string& contents = "data")
    {
        const std::string path = directory + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the contents are
        // flushed and the file is closed before the path is returned.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // Gives an empty string for a missing file as well as for an empty one, so only a comparison
    // with non-empty text also proves that the file exists.
    static std::string contentsOf(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string directory;
};

struct AppendCase {
    const char* path;
    const char* name;
    const char* joined;
};

class PathAppendTest : public testing::TestWithParam<AppendCase> {};

TEST_P(PathAppendTest, JoinsWithOneSeparator)
{
    StringPtr path = makeString(GetParam().path);
    StringPtr name = makeString(GetParam().name);
    // The first argument is both input and result: the name is appended to the path string in
    // place.
    ASSERT_EQ(PathAppendComponent(path.get(), name.get()), RC_SUCCESS);
    EXPECT_EQ(textOf(path.get()), GetParam().joined);
}

// The second case already ends in a slash and must not get another. The third checks that a
// two-byte UTF-8 character passes through unchanged.
INSTANTIATE_TEST_SUITE_P(Paths, PathAppendTest,
                         testing::Values(AppendCase{"/tmp", "Plenwood.trc", "/tmp/Plenwood.trc"},
                                         AppendCase{"/tmp/", "Plenwood.trc", "/tmp/Plenwood.trc"},
                                         AppendCase{"dir/sub", "f\xC3\xA9.txt", "dir/sub/f\xC3\xA9.txt"}));

struct SplitCase {
    const char* path;
    const char* directory;
    const char* baseName;
};

class PathSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(PathSplitTest, SplitsAtTheLastSeparator)
{
    StringPtr path = makeString(GetParam().path);
    TarnString* directory = nullptr;
    TarnString* baseName = nullptr;
    ASSERT_EQ(PathSplit(&directory, &baseName, path.get()), RC_SUCCESS);
    // Takes ownership of both results; the raw pointers stay usable below because the holders live
    // until the end of the test.
    StringPtr directoryHolder(directory), baseNameHolder(baseName);
    EXPECT_EQ(textOf(directory), GetParam().directory);
    EXPECT_EQ(textOf(baseName), GetParam().baseName);
}

// The directory keeps its trailing slash, so directory plus base name gives back the input:
// "/home/user/" + "file.bin". Without a slash the directory is empty, with a slash at the end the
// base name is, and dots play no part in the split.
INSTANTIATE_TEST_SUITE_P(Paths, PathSplitTest,
                         testing::Values(SplitCase{"/home/user/file.bin", "/home/user/", "file.bin"},
                                         SplitCase{"Plenwood.trc", "", "Plenwood.trc"},
                                         SplitCase{"/file", "/", "file"},
                                         SplitCase{"dir/sub/", "dir/sub/", ""},
                                         SplitCase{"a.b/c.d.e", "a.b/", "c.d.e"}, SplitCase{"", "", ""}));

TEST(PathSplit, HandlesPathsLongerThanOldFixedBuffers)
{
    // The directory is 1 + 700 + 1 + 300 + 1 = 1003 bytes and the name 404, so the whole path has
    // 1407. None of it exists on disk; the split needs only the text.
    const std::string folder = "/" + std::string(700, 'd') + "/" + std::string(300, 'e') + "/";
    const std::string name = std::string(400, 'n') + ".ext";
    StringPtr path = makeString(folder + name);
    TarnString* directory = nullptr;
    TarnString* baseName = nullptr;
    ASSERT_EQ(PathSplit(&directory, &baseName, path.get()), RC_SUCCESS);
    StringPtr directoryHolder(directory), baseNameHolder(baseName);
    EXPECT_EQ(textOf(directory), folder);
    EXPECT_EQ(textOf(baseName), name);
}

TEST(PathSplit, LeavesUnaskedPartsAlone)
{
    StringPtr path = makeString("/a/b");
    TarnString* baseName = nullptr;
    // A null output pointer means that the part is not wanted. The path itself is required, as the
    // last check shows.
    ASSERT_EQ(PathSplit(nullptr, &baseName, path.get()), RC_SUCCESS);
    StringPtr holder(baseName);
    EXPECT_EQ(textOf(baseName), "b");
    EXPECT_EQ(PathSplit(nullptr, nullptr, nullptr), RC_INVALID_PARAMETER);
}

TEST_F(FileUtilTest, DeletesFilesAndIgnoresMissingOnes)
{
    const std::string path = makeFile("gone");
    StringPtr pathString = makeString(path);
    ASSERT_EQ(FileDelete(pathString.get()), RC_SUCCESS);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The file is already gone, and deleting it again still counts as success; only the empty path
    // is refused.
    EXPECT_EQ(FileDelete(pathString.get()), RC_SUCCESS);
    StringPtr empty = makeString("");
    EXPECT_EQ(FileDelete(empty.get()), RC_INVALID_PARAMETER);
}

TEST_F(FileUtilTest, DeletingALinkKeepsItsTarget)
{
    const std::string target = makeFile("target", "keep");
    const std::string link = directory + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    StringPtr linkString = makeString(link);
    ASSERT_EQ(FileDelete(linkString.get()), RC_SUCCESS);
    EXPECT_EQ(contentsOf(target), "keep");
    struct stat status;
    // lstat looks at the link itself, so it would also notice a link that was left behind
    // dangling.
    EXPECT_NE(lstat(link.c_str(), &status), 0);
}

TEST_F(FileUtilTest, ReportsWhetherAFileExists)
{
    StringPtr present = makeString(makeFile("here"));
    StringPtr missing = makeString(directory + "/not-here");
    bool exists = false;
    ASSERT_EQ(FileQueryExists(present.get(), &exists), RC_SUCCESS);
    EXPECT_TRUE(exists);
    // A missing file is an answer, not an error: the call succeeds and must turn the true left by
    // the previous query into false.
    ASSERT_EQ(FileQueryExists(missing.get(), &exists), RC_SUCCESS);
    EXPECT_FALSE(exists);
}

// Every spelling of one file gives one canonical path: dot segments, doubled slashes and links resolve.
TEST_F(FileUtilTest, CanonicalPathResolvesEverySpellingOfAFile)
{
    // The directory has to exist, because resolving "/sub/../target.xml" walks through it.
    ASSERT_EQ(mkdir((directory + "/sub").c_str(), 0700), 0);
    const std::string file = makeFile("target.xml");
    ASSERT_EQ(symlink(file.c_str(), (directory + "/sub/link.xml").c_str()), 0);
    TarnString* expected = nullptr;
    // The reference comes from the same function and not from the file variable, since the
    // temporary directory may itself be reached through a link. The string made inside the call
    // lives until the call has returned.
    ASSERT_EQ(FileQueryCanonicalPath(makeString(file).get(), &expected), RC_SUCCESS);
    StringPtr expectedHolder(expected);
    EXPECT_EQ(textOf(expected).front(), '/');
    for (const std::string& spelling :
         {directory + "/sub/../target.xml", directory + "//./target.xml", directory + "/sub/link.xml"}) {
        TarnString* canonical = nullptr;
        ASSERT_EQ(FileQueryCanonicalPath(makeString(spelling).get(), &canonical), RC_SUCCESS) << spelling;
        StringPtr holder(canonical);
        EXPECT_EQ(textOf(canonical), textOf(expected)) << spelling;
    }

    TarnString* missing = nullptr;
    // Resolving needs an existing file; on failure the output stays null and there is nothing to
    // release.
    EXPECT_EQ(FileQueryCanonicalPath(makeString(directory + "/none.xml").get(), &missing), RC_ENOENT);
    EXPECT_EQ(missing, nullptr);
}

TEST_F(FileUtilTest, ReportsTimesInUtc)
{
    const time_t before = time(nullptr);
    const std::string path = makeFile("times");
    // 2001-02-03 04:05:06 and 1999-12-31 23:59:58, UTC.
    const struct timespec stamps[2] = {{946684798, 0}, {981173106, 0}};
    // utimensat takes the access time first and the modification time second, so the 1999 stamp is
    // the access time and the 2001 stamp the modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), stamps, 0), 0);
    StringPtr pathString = makeString(path);
    DATETIME created = {}, modified = {}, accessed = {};
    ASSERT_EQ(FileQueryTimes(pathString.get(), &created, &modified, &accessed), RC_SUCCESS);

    EXPECT_EQ(modified.year, 2001);
    EXPECT_EQ(modified.month, 2);
    EXPECT_EQ(modified.day, 3);
    EXPECT_EQ(modified.hour, 4);
    EXPECT_EQ(modified.minute, 5);
    EXPECT_EQ(modified.second, 6);
    // 3 February 2001 was a Saturday, which struct tm counts as 6, so the expected value does not
    // follow tm_wday.
    EXPECT_EQ(modified.dayOfWeek, 0);
    EXPECT_EQ(accessed.year, 1999);
    EXPECT_EQ(accessed.month, 12);
    EXPECT_EQ(accessed.day, 31);
    EXPECT_EQ(accessed.hour, 23);
    EXPECT_EQ(accessed.second, 58);

    // Birth or status change: both happened during this test, not at the times set above.
    struct tm expected;
    // tm_year counts from 1900 and tm_mon from 0: February 2001 would be 101 and 1. Only year and
    // month are compared, as the exact moment of creation is not known.
    gmtime_r(&before, &expected);
    EXPECT_EQ(created.year, expected.tm_year + 1900);
    EXPECT_EQ(created.month, expected.tm_mon + 1);
}

TEST_F(FileUtilTest, TimesOfAMissingFileFailWithFileOpen)
{
    StringPtr missing = makeString(directory + "/absent");
    DATETIME created = {}, modified = {}, accessed = {};
    // A marker value: it must survive the failed call, which shows that outputs are not touched on
    // error.
    modified.year = 1234;
    EXPECT_EQ(FileQueryTimes(missing.get(), &created, &modified, &accessed), RC_FILE_OPEN);
    EXPECT_EQ(modified.year, 1234);
}

TEST_F(FileUtilTest, ReportsOwnerAndGroupWithRealIds)
{
    StringPtr path = makeString(makeFile("owned"));
    TarnString* owner = nullptr;
    TarnString* group = nullptr;
    // The start values are not 0, because 0 is root's real id and an id that was never written
    // would go unnoticed when running as root.
    uint32_t ownerId = 12345, groupId = 12345;
    ASSERT_EQ(FileQueryOwner(path.get(), &owner, &ownerId, &group, &groupId), RC_SUCCESS);
    StringPtr ownerHolder(owner), groupHolder(group);
    EXPECT_EQ(ownerId, geteuid());
    EXPECT_EQ(groupId, getegid());
    const struct passwd* account = getpwuid(geteuid());
    const struct group* accountGroup = getgrgid(getegid());
    // The current id may have no account entry, for instance in a container; the expected name is
    // then empty.
    EXPECT_EQ(textOf(owner), account != nullptr ? account->pw_name : "");
    EXPECT_EQ(textOf(group), accountGroup != nullptr ? accountGroup->gr_name : "");
    // The ids are optional.
    TarnString* ownerAgain = nullptr;
    TarnString* groupAgain = nullptr;
    ASSERT_EQ(FileQueryOwner(path.get(), &ownerAgain, nullptr, &groupAgain, nullptr), RC_SUCCESS);
    StringDestroy(ownerAgain);
    StringDestroy(groupAgain);
}

TEST_F(FileUtilTest, OwnerWithoutAccountGivesEmptyNameAndItsId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to an id without account";
    const uint32_t stranger = 54321;
    if (getpwuid(stranger) != nullptr || getgrgid(stranger) != nullptr)
        GTEST_SKIP() << "id 54321 has an account here";
    const std::string file = makeFile("stranger");
    ASSERT_EQ(chown(file.c_str(), stranger, stranger), 0);
    StringPtr path = makeString(file);
    TarnString* owner = nullptr;
    TarnString* group = nullptr;
    uint32_t ownerId = 0, groupId = 0;
    ASSERT_EQ(FileQueryOwner(path.get(), &owner, &ownerId, &group, &groupId), RC_SUCCESS);
    StringPtr ownerHolder(owner), groupHolder(group);
    // A missing account is not an error: the call succeeds with empty names, and the numeric ids
    // still identify the owner.
    EXPECT_EQ(textOf(owner), "");
    EXPECT_EQ(textOf(group), "");
    EXPECT_EQ(ownerId, stranger);
    EXPECT_EQ(groupId, stranger);
}

TEST_F(FileUtilTest, OwnerOfAMissingFileFails)
{
    StringPtr missing = makeString(directory + "/absent");
    TarnString* owner = nullptr;
    TarnString* group = nullptr;
    EXPECT_EQ(FileQueryOwner(missing.get(), &owner, nullptr, &group, nullptr), RC_FILE_OWNER);
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(group, nullptr);
}

struct PermissionCase {
    mode_t mode;
    // Filled by position, so the declared order of the fields matters. Mode 0705 becomes {1,1,1,
    // 1,0,1, 0,0,0}: the 5 for others comes before the 0 for the group.
    FILE_PERMISSIONS expected;
};

// Combines the directory fixture with a parameter. WithParamInterface is used because
// TestWithParam would bring in a second testing::Test base.
class FilePermissionsTest : public FileUtilTest, public testing::WithParamInterface<PermissionCase> {};

TEST_P(FilePermissionsTest, ReadsTheNineModeBits)
{
    const std::string file = makeFile("mode");
    // chmod sets the exact mode, whereas a mode given at creation would be reduced by the umask.
    // With mode 0000 an ordinary user cannot open the file, but its mode can still be read.
    ASSERT_EQ(chmod(file.c_str(), GetParam().mode), 0);
    StringPtr path = makeString(file);
    FILE_PERMISSIONS found = {};
    ASSERT_EQ(FileQueryPermissions(path.get(), &found), RC_SUCCESS);
    const FILE_PERMISSIONS& e = GetParam().expected;
    EXPECT_EQ(found.ownerRead, e.ownerRead);
    EXPECT_EQ(found.ownerWrite, e.ownerWrite);
    EXPECT_EQ(found.ownerExecute, e.ownerExecute);
    EXPECT_EQ(found.groupRead, e.groupRead);
    EXPECT_EQ(found.groupWrite, e.groupWrite);
    EXPECT_EQ(found.groupExecute, e.groupExecute);
    EXPECT_EQ(found.otherRead, e.otherRead);
    EXPECT_EQ(found.otherWrite, e.otherWrite);
    EXPECT_EQ(found.otherExecute, e.otherExecute);
}

// Fields in record order: owner rwx, other rwx, group rwx.
INSTANTIATE_TEST_SUITE_P(Modes, FilePermissionsTest,
                         testing::Values(PermissionCase{0640, {1, 1, 0, 0, 0, 0, 1, 0, 0}},
                                         PermissionCase{0705, {1, 1, 1, 1, 0, 1, 0, 0, 0}},
                                         PermissionCase{0072, {0, 0, 0, 0, 1, 0, 1, 1, 1}},
                                         PermissionCase{0000, {0, 0, 0, 0, 0, 0, 0, 0, 0}}));

TEST_F(FileUtilTest, PermissionsOfAMissingFileFail)
{
    StringPtr missing = makeString(directory + "/absent");
    FILE_PERMISSIONS found = {};
    EXPECT_EQ(FileQueryPermissions(missing.get(), &found), RC_STAT);
}

TEST_F(FileUtilTest, NoFollowOpenRefusesLinksAndSpecialFiles)
{
    const std::string target = makeFile("victim", "precious");
    const std::string link = directory + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Opening a FIFO for writing normally waits for a reader. There is none here, so a blocking
    // open would hang the test.
    const std::string fifo = directory + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    FILE* file = nullptr;
    EXPECT_EQ(FileOpenForWriting(link.c_str(), FILE_OPEN_NO_FOLLOW, &file), RC_FILE_OPEN);
    EXPECT_EQ(FileOpenForWriting(fifo.c_str(), FILE_OPEN_NO_FOLLOW, &file), RC_FILE_OPEN); // must not block
    EXPECT_EQ(file, nullptr);
    // The refused open must not have emptied the file behind the link either.
    EXPECT_EQ(contentsOf(target), "precious");

    // A plain file of our own is emptied and written.
    ASSERT_EQ(FileOpenForWriting(target.c_str(), FILE_OPEN_NO_FOLLOW, &file), RC_SUCCESS);
    // Shorter than the old text on purpose of the check below: without truncation the file would
    // read "newcious".
    fputs("new", file);
    fclose(file);
    EXPECT_EQ(contentsOf(target), "new");
}

TEST_F(FileUtilTest, NoFollowOpenCreatesPrivateFile)
{
    const std::string path = directory + "/fresh";
    FILE* file = nullptr;
    ASSERT_EQ(FileOpenForWriting(path.c_str(), FILE_OPEN_NO_FOLLOW, &file), RC_SUCCESS);
    fclose(file);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // 0077 covers all group and other bits. A file created as 0644 would leave 0044 here and fail.
    EXPECT_EQ(status.st_mode & 0077, 0u);
}

} // namespace
