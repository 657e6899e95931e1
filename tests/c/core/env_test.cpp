/*
 * Checks what the engine learns from its surroundings: the temporary folder, the running program's
 * folder and the byte order. Both path queries hand back a string object that the test has to
 * destroy, so they go through one helper that turns it into plain text. TMPDIR belongs to the
 * whole process, so a guard object sets it for one case and restores it.
 */
#include "c/env.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace {

// Uses up the string: it is destroyed here, after its text is copied, and the caller must not
// touch it again.
std::string takeText(TarnString* string)
{
    const char* text = nullptr;
    EXPECT_EQ(StringQueryUTF8String(string, &text), RC_SUCCESS);
    std::string copy = text != nullptr ? text : "<null>";
    StringDestroy(string);
    return copy;
}

// Sets or clears TMPDIR for one test and puts the old value back afterwards.
class TempDirVariable {
public:
    explicit TempDirVariable(const char* value)
    {
        const char* old = getenv("TMPDIR");
        // Kept apart from the text, because a variable set to an empty value must not come back as
        // unset.
        hadOld_ = old != nullptr;
        // Copied, since setenv and unsetenv may invalidate the pointer getenv returned.
        if (hadOld_)
            old_ = old;
        if (value != nullptr)
            setenv("TMPDIR", value, 1);
        else
            unsetenv("TMPDIR");
    }
    ~TempDirVariable()
    {
        if (hadOld_)
            setenv("TMPDIR", old_.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

struct TempCase {
    const char* variable; // NULL: unset
    const char* expected;
};

class EnvTempPathTest : public testing::TestWithParam<TempCase> {};

TEST_P(EnvTempPathTest, EndsWithOneSeparator)
{
    TempDirVariable variable(GetParam().variable);
    TarnString* path = nullptr;
    ASSERT_EQ(EnvQueryTempPath(&path), RC_SUCCESS);
    EXPECT_EQ(takeText(path), GetParam().expected);
}

// A separator is added only where it is missing, and an empty variable counts as unset.
INSTANTIATE_TEST_SUITE_P(Variables, EnvTempPathTest,
                         testing::Values(TempCase{"/var/scratch", "/var/scratch/"},
                                         TempCase{"/var/scratch/", "/var/scratch/"},
                                         TempCase{nullptr, "/tmp/"}, TempCase{"", "/tmp/"}));

TEST(EnvModuleFileName, IsTheFolderHoldingTheRunningProgram)
{
    TarnString* folder = nullptr;
    ASSERT_EQ(EnvQueryModuleFileName(&folder), RC_SUCCESS);
    const std::string text = takeText(folder);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '/');
    EXPECT_EQ(text.back(), '/');
    struct stat program;
    // Holds only while the test program's file is named engine_tests.
    EXPECT_EQ(stat((text + "engine_tests").c_str(), &program), 0) << text;
    EXPECT_EQ(EnvQueryModuleFileName(nullptr), RC_INVALID_PARAMETER);
}

TEST(EnvByteOrder, MatchesTheMachine)
{
    const uint16_t probe = 0x0102;
    const bool littleEndian = *reinterpret_cast<const uint8_t*>(&probe) == 0x02;
    EXPECT_EQ(GetCurrentByteOrder(), littleEndian ? ENDIAN_LITTLE : ENDIAN_BIG);
}

} // namespace
