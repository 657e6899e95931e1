/*
 * Checks the texts of error codes and the macros that pass codes up a call chain. The texts are
 * looked up through ErrorQueryText, by table and by a loop over the bands of known codes. For the
 * macros, a small chain of outer over inner fails on purpose while a trace file is open, and the
 * lines found there show which level reported what. The trace has to be destroyed by the test, as
 * it is the process-wide one.
 */
#include "c/error.h"

#include "bytes_fixture.h"
#include "c/trace.h"

#include <gtest/gtest.h>

#include <stdlib.h>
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
    // The lookup succeeds for unknown codes as well; they get the text "<unknown>" instead of an
    // error.
    EXPECT_EQ(ErrorQueryText(GetParam().code, &text), RC_SUCCESS);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, GetParam().text);
}

// Holds the first and last code of each band and their neighbours outside it, such as 63 and 64 or
// 999 and 1000.
INSTANTIATE_TEST_SUITE_P(
    Bands, ErrorText,
    testing::Values(CodeText{0, "SUCCESS"}, CodeText{1, "Out of Memory"}, CodeText{11, "Invalid Parameter"},
                    CodeText{63, "Get file owner"}, CodeText{1000, "Unknown error"},
                    CodeText{1023, "A bad value was passed to a function"},
                    CodeText{2000, "Error creating function list"}, CodeText{2008, "Error evaluating expression"},
                    CodeText{4000, "EPERM: Operation not permitted"},
                    CodeText{4034, "EAGAIN: Resource temporarily unavailable"},
                    CodeText{4035, "EWOULDBLOCK: Operation would block"},
                    CodeText{4045, "ENOTSUP: Operation not supported"},
                    CodeText{4046, "EOPNOTSUPP: Operation not supported on socket"},
                    CodeText{4050, "EADDRNOTAVAIL: Can't assign requested address"},
                    CodeText{4103, "ENOPOLICY: No such policy registered"},
                    // Between and beyond the bands.
                    CodeText{64, "<unknown>"}, CodeText{999, "<unknown>"}, CodeText{1024, "<unknown>"},
                    CodeText{1999, "<unknown>"}, CodeText{2009, "<unknown>"}, CodeText{3999, "<unknown>"},
                    CodeText{4104, "<unknown>"}, CodeText{-1, "<unknown>"}, CodeText{INT32_MIN, "<unknown>"}));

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
            // The first code of a band is left out, as the code before it lies outside: for 1000
            // that would be 999, an unknown code.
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
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(text).rfind("ETIMEDOUT: ", 0), 0u);
    EXPECT_EQ(RC_ETIMEDOUT, 4061);
    EXPECT_EQ(RC_EILSEQ, 4093);
}

// Two levels of a call chain and a clean-up, each in a source of its own, as engine files are.
namespace inner {
ENGINE_SOURCE("c/inner");
// With a null argument RC_REQUIRE traces under "c/inner" and returns RC_INVALID_PARAMETER.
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
    // On failure RC_TRY adds a line under "c/outer" and returns the same code before out is
    // written.
    RC_TRY(inner::refuse(argument));
    *out = 7;
    return RC_SUCCESS;
}
// Fails like query, then releases a temporary that refuses to go.
RC queryAndRelease(const void* argument, int* out, int** temporary)
{
    // Kept before the release runs, so a failing release is traced but cannot replace the code of
    // the query.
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
    EXPECT_EQ(out, -1); // written only on success
    EXPECT_EQ(temporary, nullptr); // cleared although its release failed
    // temporary is null by now, so failingRelease, which fails on every call, is not run. The file
    // therefore holds only the four lines of the first call.
    EXPECT_EQ(outer::queryAndRelease(&held, &out, &temporary), RC_SUCCESS);
    EXPECT_EQ(out, 7);
    TraceDestroy(nullptr);

    std::vector<std::string> lines;
    std::ifstream in(path);
    // Keeps the 10 characters of the source and everything from offset 17 on. The line number
    // between them is dropped, so moving code does not break the comparison.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, 10) + "|" + line.substr(17));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "   c/inner|FATAL Encountered error 'Invalid Parameter' ('11')",
                         "   c/outer|FATAL Encountered error 'Invalid Parameter' ('11')",
                         "   c/outer|FATAL Error destroying '*temporary' by 'failingRelease'",
                         "   c/outer|FATAL Encountered error 'Invalid Parameter' ('11')",
                     }));
}
