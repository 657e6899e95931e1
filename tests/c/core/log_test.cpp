/*
 * Checks how messages travel from a source through a log to a destination: filtered by severity
 * masks, written at once or queued while deferral is on, then formatted and flushed. Most tests
 * plug in a table of recorder functions whose handle is a Recorder owned by the test, so what
 * arrives can be compared directly. The rest use the built-in file destination with a scratch
 * folder or a device that refuses data. Source and destination must be attached to the log before
 * messages can arrive, and each test drops the references it created.
 */
#include "c/log.h"

#include "tests/c/bytes_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What a recording destination received for one message.
struct Received {
    std::string text;
    std::string tag;
    int32_t severity;
    int32_t number;
    bool highlight;
    LOG_POS position;
};

// Serves both as the destination's handle and as the test's control panel: the callbacks append to
// it, while tests set mask and failWrites to steer what the callbacks answer.
struct Recorder {
    std::vector<Received> messages;
    int flushes = 0;
    // Reported by recorderMask. Tests that change it do so before they call LogSetSeverityMask.
    uint32_t mask = LOG_MASK_ALL_SEVERITIES;
    // Any value but RC_SUCCESS makes recorderWrite return it and record nothing;
    // recorderWriteString does not look at it.
    RC failWrites = RC_SUCCESS;
    bool destroyed = false;
};

// The open parameter itself becomes the handle, so every later callback works on the Recorder the
// test passed in, and nothing is allocated.
RC recorderCreate(void** handle, void* openParameter)
{
    *handle = openParameter;
    return RC_SUCCESS;
}

RC recorderWrite(void* handle, const LOG_POS* position, const char* tag, const char* text, int32_t severity,
                 int32_t number, bool highlight)
{
    Recorder* recorder = static_cast<Recorder*>(handle);
    if (recorder->failWrites != RC_SUCCESS)
        return recorder->failWrites;
    // A null tag is stored as a marker text, which keeps it distinct from an empty tag. The
    // position starts as zeros and is replaced only if one was given.
    Received received{text, tag != nullptr ? tag : "<none>", severity, number, highlight, {}};
    if (position != nullptr)
        received.position = *position;
    recorder->messages.push_back(received);
    return RC_SUCCESS;
}

// Takes the text by its length rather than up to a terminator. The marker tag and the -1 values
// tell a test that a message came this way, without attributes.
RC recorderWriteString(void* handle, const LOG_POS* position, const char* text, uint32_t length)
{
    Recorder* recorder = static_cast<Recorder*>(handle);
    recorder->messages.push_back(Received{std::string(text, length), "<text only>", -1, -1, false, {}});
    return RC_SUCCESS;
}

RC recorderFlush(void* handle)
{
    static_cast<Recorder*>(handle)->flushes++;
    return RC_SUCCESS;
}

// Only notes the call. The Recorder belongs to the test, which still reads it afterwards, so it
// must not be freed here.
RC recorderDestroy(void* handle)
{
    static_cast<Recorder*>(handle)->destroyed = true;
    return RC_SUCCESS;
}

RC recorderMask(void* handle, uint32_t* mask)
{
    *mask = static_cast<Recorder*>(handle)->mask;
    return RC_SUCCESS;
}

// The entries are positional, so they must follow the order of the struct's fields. Neither table
// supplies an open or a close operation.
const LOGDEST_FUNCTIONS kFullRecorder = {recorderCreate, nullptr, recorderWrite,   recorderWriteString,
                                         recorderFlush,  nullptr, recorderDestroy, recorderMask};
// Without a mask query, as the file destination.
const LOGDEST_FUNCTIONS kTextRecorder = {recorderCreate, nullptr, nullptr,         recorderWriteString,
                                         recorderFlush,  nullptr, recorderDestroy, nullptr};

// A log with one source writing to a recording destination.
class LogTest : public testing::Test {
protected:
    void SetUp() override { attach(kFullRecorder, 0); }

    // Builds the chain from source through log to destination and overwrites the three pointers,
    // so earlier objects must be released first. A failed ASSERT leaves this helper only, not the
    // test that called it.
    void attach(const LOGDEST_FUNCTIONS& functions, uint32_t flags)
    {
        ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
        ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
        ASSERT_EQ(LogDestCreateWithFunctions(&destination, flags, &functions, &recorder), RC_SUCCESS);
        ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
        ASSERT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
    }

    void TearDown() override { release(); }

    // Drops the fixture's references and clears the pointers. Clearing them lets a test call this
    // and attach again, and keeps TearDown from destroying anything twice.
    void release()
    {
        if (source != nullptr) {
            EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
        }
        if (destination != nullptr) {
            EXPECT_EQ(LogDestDestroy(destination), RC_SUCCESS);
        }
        if (log != nullptr) {
            EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
        }
        source = nullptr;
        destination = nullptr;
        log = nullptr;
    }

    // Returns the texts in order of arrival, so one comparison checks content, order and the
    // absence of further messages.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Received& received : recorder.messages)
            result.push_back(received.text);
        return result;
    }

    // Lives in the fixture because the destination keeps its address as the handle: TearDown
    // releases the destination while this member still exists.
    Recorder recorder;
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;
};

using Texts = std::vector<std::string>;

// One filter case: the log's mask, the message's flags and severity, and whether the message
// should reach the recorder.
struct MaskCase {
    uint32_t mask;
    uint32_t flags;
    int32_t severity;
    bool passes;
};

// The destination states every severity and the pass-all bit, so the log's mask alone decides.
class LogMaskTest : public LogTest, public testing::WithParamInterface<MaskCase> {
protected:
    void SetUp() override
    {
        recorder.mask = LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES;
        attach(kFullRecorder, 0);
    }
};

TEST_P(LogMaskTest, PassesOnlyWhatTheMaskLets)
{
    const MaskCase& c = GetParam();
    ASSERT_EQ(LogSetSeverityMask(log, c.mask), RC_SUCCESS);
    // A filtered message still returns RC_SUCCESS, so only the recorder can tell whether it
    // passed.
    EXPECT_EQ(LogSrcMessage(source, c.flags, nullptr, "TST", 1, c.severity, "message"), RC_SUCCESS);
    EXPECT_EQ(recorder.messages.size(), c.passes ? 1u : 0u);
}

// The value 63 has its six low bits set and lets through both ends of the range, fatal and debug.
// The value 0x04 passes warnings but not errors. Severities without a bit of their own, here
// unknown, 7 and 9, need the pass-all bit, and a forced message passes even a mask of 0.
INSTANTIATE_TEST_SUITE_P(Masks, LogMaskTest,
                         testing::Values(MaskCase{0, 0, SEVERITY_FATAL, false},
                                         MaskCase{0, LOG_MESSAGE_FORCED, SEVERITY_DEBUG, true},
                                         MaskCase{63, 0, SEVERITY_FATAL, true},
                                         MaskCase{63, 0, SEVERITY_DEBUG, true},
                                         MaskCase{63, 0, SEVERITY_UNKNOWN, false}, MaskCase{63, 0, 7, false},
                                         MaskCase{0x04, 0, SEVERITY_WARNING, true},
                                         MaskCase{0x04, 0, SEVERITY_ERROR, false},
                                         MaskCase{LOG_MASK_ALL_MESSAGES, 0, SEVERITY_UNKNOWN, true},
                                         MaskCase{LOG_MASK_ALL_MESSAGES, 0, 9, true}));

TEST_F(LogTest, DestinationMaskNarrowsTheLogMask)
{
    // The effective mask holds the bits common to both sides: 0x01 and 63 give 0x01. The fatal
    // message passes and the error does not, though the log alone would take both.
    recorder.mask = 0x01;
    ASSERT_EQ(LogSetSeverityMask(log, 63), RC_SUCCESS);
    uint32_t mask = 0;
    ASSERT_EQ(LogQuerySeverityMask(log, &mask), RC_SUCCESS);
    EXPECT_EQ(mask, 0x01u);
    ASSERT_EQ(LogSrcQuerySeverityMask(source, &mask), RC_SUCCESS);
    EXPECT_EQ(mask, 0x01u);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "error");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_FATAL, "fatal");
    EXPECT_EQ(texts(), Texts({"fatal"}));
}

TEST_F(LogTest, WritesAttributesThroughTheFullOperation)
{
    LogSetSeverityMask(log, 63);
    const LOG_POS position = {10, 20, 30, 40};
    // The trailing arguments are formatted as by printf, and the other attributes must reach the
    // destination unchanged.
    ASSERT_EQ(LogSrcMessage(source, 0, &position, "OFFSET", 7, SEVERITY_WARNING, "value %d of '%s'", 42, "x"),
              RC_SUCCESS);
    ASSERT_EQ(recorder.messages.size(), 1u);
    const Received& received = recorder.messages[0];
    EXPECT_EQ(received.text, "value 42 of 'x'");
    EXPECT_EQ(received.tag, "OFFSET"); // passed as given when written at once
    EXPECT_EQ(received.severity, SEVERITY_WARNING);
    EXPECT_EQ(received.number, 7);
    EXPECT_FALSE(received.highlight);
    EXPECT_EQ(received.position.offset, 10u);
    EXPECT_EQ(received.position.bitLength, 40u);
}

TEST_F(LogTest, FallsBackToTextOnlyWritesAndFlushesWhenAsked)
{
    // SetUp has already attached the full recorder. Without this release, attach would overwrite
    // the pointers and leak the three objects.
    release();
    attach(kTextRecorder, LOGDEST_FLUSH);
    LogSetSeverityMask(log, 63);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "plain");
    ASSERT_EQ(recorder.messages.size(), 1u);
    EXPECT_EQ(recorder.messages[0].text, "plain");
    EXPECT_EQ(recorder.messages[0].tag, "<text only>");
    EXPECT_EQ(recorder.flushes, 1);
}

TEST_F(LogTest, DoesNotFlushWithoutTheFlag)
{
    LogSetSeverityMask(log, 63);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "plain");
    EXPECT_EQ(recorder.flushes, 0);
}

// Of 2000 characters 1023 remain. Of two trailing newlines only one is removed, giving "two\n".
// The empty text is not written at all, so three calls leave two messages.
TEST_F(LogTest, CutsLongTextsAndStripsOneTrailingNewline)
{
    LogSetSeverityMask(log, 63);
    const std::string longText(2000, 'x');
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "%s", longText.c_str());
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "two\n\n");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "%s", "");
    EXPECT_EQ(texts(), Texts({std::string(1023, 'x'), "two\n"}));
}

// The first request gets the highlight and the second is written without it. Delivery starts a new
// cycle even with nothing queued, so the third request is granted again, this time by way of the
// queue.
TEST_F(LogTest, GrantsOneHighlightPerDeliveryCycle)
{
    LogSetSeverityMask(log, 63);
    LogSrcMessage(source, LOG_MESSAGE_HIGHLIGHT, nullptr, "TST", 1, SEVERITY_INFO, "first");
    LogSrcMessage(source, LOG_MESSAGE_HIGHLIGHT, nullptr, "TST", 1, SEVERITY_INFO, "second");
    ASSERT_EQ(LogSrcSetDeferred(source, true), RC_SUCCESS);
    ASSERT_EQ(LogSrcDeliverDeferred(source, true), RC_SUCCESS); // empties the queue: a new cycle
    LogSrcMessage(source, LOG_MESSAGE_HIGHLIGHT, nullptr, "TST", 1, SEVERITY_INFO, "third");
    ASSERT_EQ(LogSrcDeliverDeferred(source, true), RC_SUCCESS);
    ASSERT_EQ(recorder.messages.size(), 3u);
    EXPECT_TRUE(recorder.messages[0].highlight);
    EXPECT_FALSE(recorder.messages[1].highlight);
    EXPECT_TRUE(recorder.messages[2].highlight);
}

// The mask lets all five messages into the queue, but unforced delivery writes just the error, the
// forced debug message and the fatal one, in their original order. The warning and the information
// are discarded. The trailing newline of the fatal text is stripped on this path too.
TEST_F(LogTest, DeferredMessagesWaitAndUnforcedDeliveryWritesOnlyMarkedOnes)
{
    LogSetSeverityMask(log, 63);
    ASSERT_EQ(LogSrcSetDeferred(source, true), RC_SUCCESS);
    const LOG_POS position = {1, 2, 3, 4};
    LogSrcMessage(source, 0, &position, "LONGTAG", 5, SEVERITY_WARNING, "warning");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "error");
    LogSrcMessage(source, LOG_MESSAGE_FORCED, nullptr, "TST", 1, SEVERITY_DEBUG, "forced");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_FATAL, "fatal\n");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "info");
    EXPECT_TRUE(recorder.messages.empty());

    ASSERT_EQ(LogSrcDeliverDeferred(source, false), RC_SUCCESS);
    EXPECT_EQ(texts(), Texts({"error", "forced", "fatal"}));
    // Delivery empties the queue whether or not an entry was written.
    ASSERT_EQ(LogSrcDeliverDeferred(source, true), RC_SUCCESS);
    // The count is still 3 although this delivery was forced: the two entries skipped before are
    // gone, not waiting.
    EXPECT_EQ(recorder.messages.size(), 3u);
}

TEST_F(LogTest, ForcedDeliveryKeepsOrderAndAttributes)
{
    LogSetSeverityMask(log, 63);
    LogSrcSetDeferred(source, true);
    const LOG_POS position = {1, 2, 3, 4};
    LogSrcMessage(source, 0, &position, "LONGTAG", 5, SEVERITY_WARNING, "warning");
    LogSrcMessage(source, 0, nullptr, nullptr, 6, SEVERITY_INFO, "info");
    ASSERT_EQ(LogSrcDeliverDeferred(source, true), RC_SUCCESS);
    ASSERT_EQ(texts(), Texts({"warning", "info"}));
    EXPECT_EQ(recorder.messages[0].tag, "LON"); // the queue keeps at most three characters
    EXPECT_EQ(recorder.messages[0].position.bitOffset, 3u);
    EXPECT_EQ(recorder.messages[0].number, 5);
    // A null tag comes out of the queue as an empty string, not as null; otherwise the recorder
    // would have stored its marker. A null position likewise comes out as zeros.
    EXPECT_EQ(recorder.messages[1].tag, "");
    EXPECT_EQ(recorder.messages[1].position.offset, 0u);
}

TEST_F(LogTest, DestinationWithoutMaskQueryTakesTheSixSeverities)
{
    release();
    attach(kTextRecorder, 0);
    // Pairs each log mask with what remains after the destination's six severities are applied.
    // All bits shrink to those six, 0x05 stays as it is, and the pass-all bit alone leaves 0
    // because such a destination does not offer it.
    const struct {
        uint32_t logMask;
        uint32_t effective;
    } cases[] = {
        {0xFFFFFFFF, LOG_MASK_ALL_SEVERITIES},
        {LOG_MASK_ALL_SEVERITIES, LOG_MASK_ALL_SEVERITIES},
        {0x05, 0x05},
        {LOG_MASK_ALL_MESSAGES, 0},
    };
    // The order of the cases matters: the last one leaves the log with the pass-all bit alone, and
    // the messages after the loop depend on that.
    for (const auto& c : cases) {
        ASSERT_EQ(LogSetSeverityMask(log, c.logMask), RC_SUCCESS);
        // Starts at a value that is not 0, so the last case shows that the query really wrote its
        // result.
        uint32_t mask = 1;
        ASSERT_EQ(LogQuerySeverityMask(log, &mask), RC_SUCCESS);
        EXPECT_EQ(mask, c.effective) << c.logMask;
    }
    // The pass-all bit alone passes nothing through such a destination; forced messages still go.
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_FATAL, "dropped");
    LogSrcMessage(source, LOG_MESSAGE_FORCED, nullptr, "TST", 1, SEVERITY_DEBUG, "forced");
    EXPECT_EQ(texts(), Texts({"forced"}));
}

// Both sides have the pass-all bit here, so it survives in the effective mask. Unforced delivery
// then writes even debug and unknown messages, which otherwise stay behind without the forced
// flag.
TEST_F(LogTest, MaskAllMarksEveryQueuedMessage)
{
    recorder.mask = LOG_MASK_ALL_SEVERITIES | LOG_MASK_ALL_MESSAGES;
    LogSetSeverityMask(log, LOG_MASK_ALL_MESSAGES);
    uint32_t mask = 0;
    ASSERT_EQ(LogQuerySeverityMask(log, &mask), RC_SUCCESS);
    EXPECT_EQ(mask, static_cast<uint32_t>(LOG_MASK_ALL_MESSAGES));
    LogSrcSetDeferred(source, true);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_DEBUG, "debug");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_UNKNOWN, "unknown");
    LogSrcDeliverDeferred(source, false);
    EXPECT_EQ(texts(), Texts({"debug", "unknown"}));
}

TEST_F(LogTest, EndingDeferralDropsTheQueueAndWritesDirectlyAgain)
{
    LogSetSeverityMask(log, 63);
    LogSrcSetDeferred(source, true);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_FATAL, "dropped");
    // Ends deferral without a delivery first, which discards what is queued. A caller who wants
    // those messages must deliver before this call.
    ASSERT_EQ(LogSrcSetDeferred(source, false), RC_SUCCESS);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_FATAL, "direct");
    EXPECT_EQ(texts(), Texts({"direct"}));
    // Delivering outside deferral does nothing.
    EXPECT_EQ(LogSrcDeliverDeferred(source, true), RC_SUCCESS);
    EXPECT_EQ(texts(), Texts({"direct"}));
}

// Deferral nests: two starts need two ends, and both levels share one queue. The inner end neither
// writes nor drops anything, so the delivery that follows finds both messages in order. Direct
// writing resumes after the second end.
TEST_F(LogTest, NestedDeferralEndKeepsTheOuterQueue)
{
    LogSetSeverityMask(log, 63);
    LogSrcSetDeferred(source, true);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "outer");
    LogSrcSetDeferred(source, true); // a nested run on the same source
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "inner");
    LogSrcSetDeferred(source, false);
    EXPECT_TRUE(recorder.messages.empty()); // still held back
    ASSERT_EQ(LogSrcDeliverDeferred(source, false), RC_SUCCESS);
    EXPECT_EQ(texts(), Texts({"outer", "inner"}));
    LogSrcSetDeferred(source, false);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "after");
    EXPECT_EQ(texts(), Texts({"outer", "inner", "after"}));
}

// Deferral started on one source also holds back messages from another source of the same log.
// Destroying the source that started it must therefore end it, or the log would stay silent. The
// message held until then is dropped, as with an ordinary end.
TEST_F(LogTest, DestroyingADeferringSourceEndsItsDeferral)
{
    LogSetSeverityMask(log, 63);
    LogSrc* other = nullptr;
    ASSERT_EQ(LogSrcCreate(&other), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(log, other), RC_SUCCESS);
    LogSrcSetDeferred(other, true);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "held");
    ASSERT_EQ(LogSrcDestroy(other), RC_SUCCESS);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "direct");
    EXPECT_EQ(texts(), Texts({"direct"}));
}

TEST_F(LogTest, DeliveryReportsAWriteFailureAndStillEmptiesTheQueue)
{
    LogSetSeverityMask(log, 63);
    LogSrcSetDeferred(source, true);
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "first");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_ERROR, "second");
    // Switched on only after both messages are queued, so the failure arises during delivery and
    // not while they are being logged.
    recorder.failWrites = RC_FILE_WRITE;
    EXPECT_EQ(LogSrcDeliverDeferred(source, true), RC_FILE_WRITE);
    recorder.failWrites = RC_SUCCESS;
    // With writes working again, an entry left in the queue would be recorded now. Success and an
    // empty recorder show that the failed delivery kept nothing for a retry.
    EXPECT_EQ(LogSrcDeliverDeferred(source, true), RC_SUCCESS);
    EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(LogTest, RefusesMissingArguments)
{
    LogSrc* unattached = nullptr;
    ASSERT_EQ(LogSrcCreate(&unattached), RC_SUCCESS);
    EXPECT_EQ(LogSrcMessage(nullptr, 0, nullptr, "TST", 1, SEVERITY_FATAL, "x"), RC_INVALID_PARAMETER);
    // Even the forced flag does not help a source without a log: the call is refused, not silently
    // dropped.
    EXPECT_EQ(LogSrcMessage(unattached, LOG_MESSAGE_FORCED, nullptr, "TST", 1, SEVERITY_FATAL, "x"),
              RC_INVALID_PARAMETER);
    EXPECT_EQ(LogCreate(nullptr), RC_INVALID_PARAMETER);
    EXPECT_EQ(LogAttachDest(log, nullptr), RC_INVALID_PARAMETER);
    // The fixture does not know this source, so the test has to destroy it itself.
    EXPECT_EQ(LogSrcDestroy(unattached), RC_SUCCESS);
}

TEST_F(LogTest, ForcedMessageWithoutDestinationIsDropped)
{
    Log* bare = nullptr;
    LogSrc* bareSource = nullptr;
    ASSERT_EQ(LogCreate(&bare), RC_SUCCESS);
    ASSERT_EQ(LogSrcCreate(&bareSource), RC_SUCCESS);
    ASSERT_EQ(LogAttachSrc(bare, bareSource), RC_SUCCESS);
    // Preset to 1 so that the 0 below must come from the query: a log without destinations has
    // nothing that could take a severity.
    uint32_t mask = 1;
    EXPECT_EQ(LogQuerySeverityMask(bare, &mask), RC_SUCCESS);
    EXPECT_EQ(mask, 0u);
    EXPECT_EQ(LogSrcMessage(bareSource, LOG_MESSAGE_FORCED, nullptr, "TST", 1, SEVERITY_FATAL, "x"),
              RC_SUCCESS);
    // The source keeps the log alive after its creator lets go.
    EXPECT_EQ(LogDestroy(bare), RC_SUCCESS);
    EXPECT_EQ(LogSrcMessage(bareSource, LOG_MESSAGE_FORCED, nullptr, "TST", 1, SEVERITY_FATAL, "x"),
              RC_SUCCESS);
    EXPECT_EQ(LogSrcDestroy(bareSource), RC_SUCCESS);
}

// LogSrcWriteLine takes a va_list, so this wrapper gathers the variable arguments for it. The
// result is held in a local because va_end must run before the function returns.
RC writeLine(LogSrc* source, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const RC rc = LogSrcWriteLine(source, nullptr, "prefix", format, arguments);
    va_end(arguments);
    return rc;
}

TEST_F(LogTest, WriteLineNeedsAnOpenedDestination)
{
    EXPECT_EQ(writeLine(source, "%s", "too early"), RC_INVALID_CONTEXT);
    // The flush is what makes the destination count as opened here: the same kind of write is
    // refused before it and accepted after it.
    ASSERT_EQ(LogDestFlush(destination), RC_SUCCESS); // a destination without open counts as opened
    EXPECT_EQ(writeLine(source, "%s %d", "line", 3), RC_SUCCESS);
    const std::string longText(2000, 'y');
    EXPECT_EQ(writeLine(source, "%s", longText.c_str()), RC_SUCCESS);
    ASSERT_EQ(recorder.messages.size(), 2u);
    EXPECT_EQ(recorder.messages[0].text, "prefix line 3\n");
    EXPECT_EQ(recorder.messages[0].tag, "XXX");
    EXPECT_EQ(recorder.messages[0].number, 1);
    // The whole line is limited to 1023 characters: 7 for the prefix and its space, 1015 of the
    // 2000 letters, and 1 for the newline, which is kept even when the text is cut.
    EXPECT_EQ(recorder.messages[1].text, "prefix " + std::string(1015, 'y') + "\n");
}

TEST(LogDestTest, FailedCreateLeavesNothingBehind)
{
    // Every operation except create is left null. With create failing, no handle exists, and the
    // caller's pointer must stay null.
    LOGDEST_FUNCTIONS failing = {};
    failing.create = [](void**, void*) -> RC { return RC_OUT_OF_MEMORY; };
    LogDest* destination = nullptr;
    EXPECT_EQ(LogDestCreateWithFunctions(&destination, 0, &failing, nullptr), RC_OUT_OF_MEMORY);
    EXPECT_EQ(destination, nullptr);
}

// Retain adds a second reference, so the first destroy only lowers the count. The handle's own
// destroy callback runs with the second.
TEST(LogDestTest, DestroyRunsTheHandleDestructorAtTheLastReference)
{
    Recorder recorder;
    LogDest* destination = nullptr;
    LogDest* second = nullptr;
    ASSERT_EQ(LogDestCreateWithFunctions(&destination, 0, &kFullRecorder, &recorder), RC_SUCCESS);
    ASSERT_EQ(LogDestRetain(&second, destination), RC_SUCCESS);
    EXPECT_EQ(LogDestDestroy(destination), RC_SUCCESS);
    EXPECT_FALSE(recorder.destroyed);
    EXPECT_EQ(LogDestDestroy(second), RC_SUCCESS);
    EXPECT_TRUE(recorder.destroyed);
}

// The file destination, through a log that writes to a file in a fresh directory.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.path().empty());
        directory = folder.path();
        path = directory + "/out.log";
        ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
        ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
        // The flush flag pushes each message out to the file at once, so contents can read it
        // while the destination is still open.
        ASSERT_EQ(LogDestCreate(&destination, LOGDEST_FLUSH), RC_SUCCESS);
        ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
        ASSERT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
        LogSetSeverityMask(log, 63);
    }

    // Drops the fixture's own references. The log holds another one to the destination, so that
    // may live on until the log itself goes.
    void TearDown() override
    {
        EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
        EXPECT_EQ(LogDestDestroy(destination), RC_SUCCESS);
        EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
    }

    // Reads in binary mode so that line ends are compared exactly as written. A file that does not
    // exist yields an empty string, the same as an empty file.
    std::string contents() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    const bytes_test::ScratchFolder folder;
    std::string directory, path;
    Log* log = nullptr;
    LogSrc* source = nullptr;
    LogDest* destination = nullptr;
};

TEST_F(LogFileTest, WritesOneLinePerMessage)
{
    ASSERT_EQ(LogDestOpen(destination, path.c_str()), RC_SUCCESS);
    // The text's own newline is removed and one is added for the line, so this message and the
    // next, which has none, both end in exactly one.
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "first\n");
    LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "second %d", 2);
    EXPECT_EQ(contents(), "first\nsecond 2\n");
}

TEST_F(LogFileTest, UnopenedFileDropsMessages)
{
    EXPECT_EQ(LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "nowhere"), RC_SUCCESS);
    EXPECT_EQ(LogDestFlush(destination), RC_SUCCESS);
    // Neither creating the destination nor logging to it may create the file; that is left to
    // LogDestOpen.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(LogFileTest, FailedOpenIsReportedOnceThenOnStderr)
{
    // The parent folder does not exist, so the open fails regardless of the user's permissions.
    const std::string unwritable = directory + "/missing/out.log";
    EXPECT_EQ(LogDestOpen(destination, unwritable.c_str()), RC_FILE_OPEN);
    testing::internal::CaptureStderr();
    // Only the first failure is returned. The second attempt reports success and names the file on
    // stderr instead, and later messages are dropped without an error.
    EXPECT_EQ(LogDestOpen(destination, unwritable.c_str()), RC_SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error opening trace file '" + unwritable + "'"),
              std::string::npos);
    EXPECT_EQ(LogSrcMessage(source, 0, nullptr, "TST", 1, SEVERITY_INFO, "dropped"), RC_SUCCESS);
}

TEST(LogFileDestination, ReportsWriteAndCloseFailuresAndStillFreesItself)
{
    // /dev/full takes the open but fails every flush and close with data pending.
    struct Case {
        const char* name;
        uint32_t flags;
        const char* text;
        // The result expected when the message is sent, followed by the one expected from the
        // first destroy. Each case has its failure in just one of the two places.
        RC message;
        RC destroy;
    };
    const Case cases[] = {
        {"flushing", LOGDEST_FLUSH, "lost", RC_FILE_FLUSH, RC_SUCCESS},
        // The last reference closes: the failure comes back, the record stays, and the next destroy frees it
        // without closing again (ASan checks both).
        {"buffered", 0, "pending", RC_SUCCESS, RC_FILE_CLOSE},
    };
    // With flushing, the device refuses the data during the message itself and the later close
    // succeeds. Without it, the short text stays in the buffer, so the message succeeds and the
    // failure first appears at the close.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogDest* destination = nullptr;
        Log* log = nullptr;
        LogSrc* source = nullptr;
        ASSERT_EQ(LogDestCreate(&destination, c.flags), RC_SUCCESS);
        ASSERT_EQ(LogDestOpen(destination, "/dev/full"), RC_SUCCESS);
        ASSERT_EQ(LogCreate(&log), RC_SUCCESS);
        ASSERT_EQ(LogSrcCreate(&source), RC_SUCCESS);
        ASSERT_EQ(LogAttachSrc(log, source), RC_SUCCESS);
        ASSERT_EQ(LogAttachDest(log, destination), RC_SUCCESS);
        // Forced, because this test sets no severity mask on the log.
        EXPECT_EQ(LogSrcMessage(source, LOG_MESSAGE_FORCED, nullptr, "TST", 1, SEVERITY_FATAL, c.text),
                  c.message);
        // Source and log go first so that the test holds the last reference to the destination.
        // The close then happens inside LogDestDestroy, which can return its result.
        EXPECT_EQ(LogSrcDestroy(source), RC_SUCCESS);
        EXPECT_EQ(LogDestroy(log), RC_SUCCESS);
        EXPECT_EQ(LogDestDestroy(destination), c.destroy);
        if (c.destroy != RC_SUCCESS) {
            EXPECT_EQ(LogDestDestroy(destination), RC_SUCCESS);
        }
    }
}

} // namespace
