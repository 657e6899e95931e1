// An engine whose host never made a trace is quiet: the missing trace is told once on stderr, not once per
// line, until the host sets up a trace again.
#include "c/trace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string stderrOfLines(int lines)
{
    testing::internal::CaptureStderr();
    for (int i = 0; i < lines; i++)
        TraceMessage(nullptr, "c/test", i, "line %d", i);
    return testing::internal::GetCapturedStderr();
}

TEST(TraceQuiet, AMissingTraceIsToldOncePerStretchWithoutOne)
{
    const TraceSettings silent = {nullptr, TRACE_LEVEL_INFO, nullptr, nullptr};
    ASSERT_EQ(TraceCreate(nullptr, &silent), RC_SUCCESS);
    EXPECT_EQ(stderrOfLines(3), "");
    ASSERT_EQ(TraceDestroy(nullptr), RC_SUCCESS);

    EXPECT_EQ(stderrOfLines(500), "Trace not initialized\n");
    EXPECT_EQ(stderrOfLines(500), "");

    // Once a trace was made and let go, the host is told again.
    ASSERT_EQ(TraceCreate(nullptr, &silent), RC_SUCCESS);
    ASSERT_EQ(TraceDestroy(nullptr), RC_SUCCESS);
    EXPECT_EQ(stderrOfLines(500), "Trace not initialized\n");
}

} // namespace
