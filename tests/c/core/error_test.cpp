#include "c/error.h"

#include "tests/c/bytes_fixture.h"
#include "c/trace.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

struct CodeText {
    RC code;
    const char* text;
};

class ErrorText : public testing::TestWithParam<CodeText> {};

TEST_P(ErrorText, MapsCodeToItsText)
{
    const char* text = nullptr;
    EXPECT_EQ(ErrorQueryText(GetParam().code, &text), RC_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Bands, ErrorText,
                         testing::Values(CodeText{0, "SUCCESS"}, CodeText{1, "Out of Memory"},
                                         CodeText{11, "Invalid Parameter"}, CodeText{63, "Get file owner"},
                                         CodeText{1000, "Unknown error"},
                                         CodeText{1023, "A bad value was passed to a function"},
                                         CodeText{2000, "Error creating function list"},
                                         CodeText{2008, "Error evaluating expression"},
                                         CodeText{4000, "EPERM: Operation not permitted"},
                                         CodeText{4034, "EAGAIN: Resource temporarily unavailable"},
                                         CodeText{4035, "EWOULDBLOCK: Operation would block"},
                                         CodeText{4045, "ENOTSUP: Operation not supported"},
                                         CodeText{4046, "EOPNOTSUPP: Operation not supported on socket"},
                                         CodeText{4050, "EADDRNOTAVAIL: Can't assign requested address"},
                                         CodeText{4103, "ENOPOLICY: No such policy registered"},
                                         // Between and beyond the bands.
                                         CodeText{64, "<unknown>"}, CodeText{999, "<unknown>"},
                                         CodeText{1024, "<unknown>"}, CodeText{1999, "<unknown>"},
                                         CodeText{2009, "<unknown>"}, CodeText{3999, "<unknown>"},
                                         CodeText{4104, "<unknown>"}, CodeText{-1, "<unknown>"},
                                         CodeText{INT32_MIN, "<unknown>"}));

TEST(ErrorText, EveryCodeInTheBandsHasItsOwnText)
{
    struct Band {
        RC first, last;
    };
    for (const Band band : {Band{0, 63}, Band{1000, 1023}, Band{2000, 2008}, Band{4000, 4103}}) {
        for (RC code = band.first; code <= band.last; code++) {
            const char* text = nullptr;
            ErrorQueryText(code, &text);
            EXPECT_STRNE(text, "<unknown>") << code;
            if (code > band.first) {
                const char* before = nullptr;
                ErrorQueryText(code - 1, &before);
                EXPECT_STRNE(text, before) << code;
            }
        }
    }
}

TEST(ErrorText, SystemTextsStartWithTheirSymbol)
{
    const char* text = nullptr;
    ErrorQueryText(RC_ENOENT, &text);
    EXPECT_STREQ(text, "ENOENT: No such file or directory");
    ErrorQueryText(RC_ETIMEDOUT, &text);
    EXPECT_EQ(std::string(text).rfind("ETIMEDOUT: ", 0), 0u);
    EXPECT_EQ(RC_ETIMEDOUT, 4061);
    EXPECT_EQ(RC_EILSEQ, 4093);
}

// The system's numbers are not in the band's order (ELOOP is 40 here, RC_ELOOP 4063), so the mapping goes
// by name.
TEST(ErrorFromSystemError, MapsByNameAndFallsBack)
{
    const struct {
        int errnum;
        RC expected;
    } cases[] = {
        {EPERM, RC_EPERM},
        {ENOENT, RC_ENOENT},
        {EIO, RC_EIO},
        {EACCES, RC_EACCES},
        {EISDIR, RC_EISDIR},
        {EFBIG, RC_EFBIG},
        {EAGAIN, RC_EAGAIN},
        {EWOULDBLOCK, RC_EAGAIN}, // one number for both names here: the band's first code
        {ELOOP, RC_ELOOP},
        {ENAMETOOLONG, RC_ENAMETOOLONG},
        {EOVERFLOW, RC_EOVERFLOW},
        {ECANCELED, RC_ECANCELED},
        {ETIME, RC_ETIME},
        // Numbers without a code of their own, and no error at all.
        {ECHRNG, RC_FILE_OPEN},
        {EKEYREVOKED, RC_FILE_OPEN},
        {0, RC_FILE_OPEN},
        {-1, RC_FILE_OPEN},
        {100000, RC_FILE_OPEN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorFromSystemError(c.errnum, RC_FILE_OPEN), c.expected) << c.errnum;
    EXPECT_EQ(ErrorFromSystemError(ECHRNG, RC_FILE_READ), RC_FILE_READ);
}

// Every number the system names: mapped to the code whose text begins with that name when the band has
// it, to the fallback when it has not. Catches a name paired with the wrong code or left out.
TEST(ErrorFromSystemError, EveryNamedNumberFindsItsNamesake)
{
    const auto bandCodeNamed = [](const std::string& name) -> RC {
        for (RC code = RC_EPERM; code <= RC_ENOPOLICY; code++) {
            const char* text = nullptr;
            ErrorQueryText(code, &text);
            if (std::string(text).rfind(name + ": ", 0) == 0)
                return code;
        }
        return RC_SUCCESS;
    };
    int named = 0;
    for (int errnum = 1; errnum < 256; errnum++) {
        const char* name = strerrorname_np(errnum);
        if (name == nullptr)
            continue;
        named++;
        RC expected = bandCodeNamed(name);
        // Two names for one number: the band has both, and the first of them is used.
        if (errnum == EOPNOTSUPP && EOPNOTSUPP == ENOTSUP)
            expected = RC_ENOTSUP;
        if (errnum == EDEADLOCK && EDEADLOCK == EDEADLK)
            expected = RC_EDEADLK;
        EXPECT_EQ(ErrorFromSystemError(errnum, RC_SUCCESS), expected) << name;
    }
    EXPECT_GT(named, 100);
}

// Two levels of a call chain and a clean-up, each in a source of its own, as engine files are.
namespace inner {
ENGINE_SOURCE("c/inner");
RC refuse(const void* argument)
{
    RC_REQUIRE(argument != nullptr);
    return RC_SUCCESS;
}
} // namespace inner

namespace outer {
ENGINE_SOURCE("c/outer");
RC failingRelease(int*)
{
    return RC_INCONSISTENT_STATE;
}
RC query(const void* argument, int* out)
{
    RC_TRY(inner::refuse(argument));
    *out = 7;
    return RC_SUCCESS;
}
// Fails like query, then releases a temporary that refuses to go.
RC queryAndRelease(const void* argument, int* out, int** temporary)
{
    const RC rc = query(argument, out);
    RC_RELEASE(failingRelease, *temporary);
    if (rc != RC_SUCCESS)
        return RC_FAIL(rc);
    return RC_SUCCESS;
}
} // namespace outer

TEST(ErrorIdiom, EachLevelTracesOnceAndPassesTheCodeOnUnchanged)
{
    const bytes_test::ScratchFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder.path() + "/idiom.trc";
    const TraceSettings settings = {path.c_str(), TRACE_LEVEL_FATAL, nullptr, nullptr};
    ASSERT_EQ(TraceCreate(nullptr, &settings), RC_SUCCESS);

    int out = -1;
    int held = 0;
    int* temporary = &held;
    EXPECT_EQ(outer::queryAndRelease(nullptr, &out, &temporary), RC_INVALID_PARAMETER);
    EXPECT_EQ(out, -1);            // written only on success
    EXPECT_EQ(temporary, nullptr); // cleared although its release failed
    EXPECT_EQ(outer::queryAndRelease(&held, &out, &temporary), RC_SUCCESS);
    EXPECT_EQ(out, 7);
    TraceDestroy(nullptr);

    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, 10) + "|" + line.substr(17));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "   c/inner|FATAL Encountered error 'Invalid Parameter' ('11')",
                         "   c/outer|FATAL Encountered error 'Invalid Parameter' ('11')",
                         "   c/outer|FATAL Error destroying '*temporary' by 'failingRelease'",
                         "   c/outer|FATAL Encountered error 'Invalid Parameter' ('11')",
                     }));
}
