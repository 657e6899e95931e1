#include "c/error.h"

#include <gtest/gtest.h>

#include <string>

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
