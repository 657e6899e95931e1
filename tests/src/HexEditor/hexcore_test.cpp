/*
 * Drives an in-memory hex editor core with simulated keys, mouse gestures, scrolling and painting,
 * and checks the bytes, the selection and the recorded drawing calls that result. The fixture ties
 * a ByteArray to a fake platform: show() fills the array and hands it to the core, key(), type()
 * and the mouse calls act on it, and content(), span() and the call record are read back. Pixel
 * expectations rest on the fake platform's fixed line height and character width. Tests that add
 * an observer or a result source detach it before it goes out of scope, because the fixture
 * outlives their locals.
 */
#include "src/HexEditor/HexEditorCore.h"

#include "c/strutil.h"
#include "c/trace.h"
#include "tests/c/bytes_fixture.h"
#include "tests/src/fake_hexplatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using bytes_test::Bytes;
using bytes_test::countingBytes;
using hexfake::DrawCall;
using hexfake::FakeHexPlatform;
using hexfake::Path;
using hexfake::pathsOf;
using hexfake::sameColor;

const RGBCOLOR kMainFill = {0, 0, 0.7f};
const RGBCOLOR kSecondaryFill = {0, 0, 0.6f};
// Equal to kMainFill, so a colour check alone cannot tell the outline from the fill; the tests
// that use it also look at the path's stroked flag.
const RGBCOLOR kMainStroke = {0, 0, 0.7f};
const RGBCOLOR kPending = {1.0f, 0.85f, 0.4f};
const RGBCOLOR kSearch = {1.0f, 1.0f, 0};
const RGBCOLOR kOffsetColumn = {1.0f, 0.5f, 0.8f};
const RGBCOLOR kBackground = {0.8f, 0.8f, 0.8f};
const RGBCOLOR kStripe = {0.7f, 0.7f, 0.7f};
const double kLine = 14.0; // line height of the fake platform
const double kChar = FakeHexPlatform::kCharWidth;

class HexCore : public testing::Test {
protected:
    void SetUp() override { trace.clear(); }
    // The core lets go of the array before the array is destroyed. The members themselves go
    // afterwards in reverse order of declaration, so the core is still alive while this body runs.
    ~HexCore() override
    {
        core.setByteArray(nullptr);
        // Stays null when a test never called show(), or when it destroyed the array itself and
        // reset the pointer; destroying is skipped then.
        if (array != nullptr) {
            EXPECT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
        }
        for (TarnString* string : strings)
            StringDestroy(string);
    }

    // Creates the fixture's array, so a test that calls it a second time must first destroy the
    // previous array or lose its handle. A failed ASSERT here leaves only this helper, and the
    // calling test carries on.
    void show(const Bytes& bytes, int bytesPerLine = 16)
    {
        ASSERT_EQ(ByteArrayCreate(&array), RC_SUCCESS);
        // An empty vector makes an array of length zero without any insert call.
        if (!bytes.empty()) {
            ASSERT_EQ(ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()), RC_SUCCESS);
        }
        // The width is set before the array is handed over, so the first layout of the new array
        // already uses it.
        core.setBytesPerLine(bytesPerLine);
        core.setByteArray(array);
    }
    Bytes content() { return bytes_test::contentOf(array); }

    // The fixture keeps the string and destroys it at the end of the test, so callers pass the
    // result straight on and must not destroy it.
    TarnString* text(const char* utf8)
    {
        TarnString* string = nullptr;
        EXPECT_EQ(StringCreateFromUtf8String(&string, nullptr, utf8), RC_SUCCESS);
        strings.push_back(string);
        return string;
    }
    bool key(HEX_KEY k, uint32_t modifiers = HEX_MODIFIER_NONE, bool interactive = true)
    {
        return core.keyPress(k, modifiers, nullptr, interactive);
    }
    // Sends the whole text as a single key press, so a string of several characters arrives at
    // once rather than digit by digit.
    bool type(const char* utf8, bool interactive = true)
    {
        return core.keyPress(HEX_KEY_OTHER, HEX_MODIFIER_NONE, text(utf8), interactive);
    }
    // Ctrl+K toggles, so it is sent only when overwrite mode is on; sending it regardless would
    // switch a second call back to overwrite. The caret is placed after the switch, which makes
    // the requested position the final one.
    void insertMode(BYTEARRAYPOS caret)
    {
        if (!manager().isInsertMode())
            key(HEX_KEY_K, HEX_MODIFIER_CONTROL);
        manager().setCaretPosition(caret);
    }

    // The middle of a byte's left or right half in the hex pane, and of a text cell.
    HexPoint hexPoint(BYTEARRAYPOS offset, bool rightHalf = false)
    {
        const uint64_t perLine = static_cast<uint64_t>(core.bytesPerLine());
        const double x0 = core.hexPaneStart() - kChar / 2;
        return HexPoint{x0 + 3 * kChar * static_cast<double>(offset % perLine) + (rightHalf ? 18 : 6),
                        static_cast<double>(offset / perLine) * kLine + 7 -
                            static_cast<double>(core.scrollOffset())};
    }
    HexPoint textPoint(BYTEARRAYPOS offset)
    {
        const uint64_t perLine = static_cast<uint64_t>(core.bytesPerLine());
        return HexPoint{core.textPaneStart() + kChar * static_cast<double>(offset % perLine) + 6,
                        static_cast<double>(offset / perLine) * kLine + 7 -
                            static_cast<double>(core.scrollOffset())};
    }

    SelectionManager& manager() { return core.manager(); }
    // Both ends are inclusive, so a single selected byte 3 reads as (3, 3). A bare caret at 3
    // gives the same pair, which is why tests that care about the difference also look at
    // mainSelection().
    std::pair<BYTEARRAYPOS, BYTEARRAYPOS> span()
    {
        const Selection* main = manager().mainSelection();
        if (main == nullptr)
            return {manager().caretPosition(), manager().caretPosition()};
        return {main->start(), main->end()};
    }
    static std::pair<BYTEARRAYPOS, BYTEARRAYPOS> at(BYTEARRAYPOS start, BYTEARRAYPOS end)
    {
        return {start, end};
    }

    // Trace lines written while a test runs: "nothing traced" is part of some behaviours. First, so that it
    // outlives the cleanup of the members below.
    bytes_test::TraceLines trace;
    FakeHexPlatform core;
    ByteArray* array = nullptr;
    std::vector<TarnString*> strings;
};

const Bytes kABCDEF = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46};
const Bytes kABCD = {0x41, 0x42, 0x43, 0x44};

// ---------------------------------------------------------------------------------------------------------
// Editing

TEST_F(HexCore, OverwriteTypesTwoDigitsIntoClickedByte)
{
    show(kABCDEF);
    core.mouseDown(hexPoint(3), false);
    EXPECT_EQ(span(), at(3, 3));
    // The first digit replaces the whole byte, 0x44 becoming 0x07, and leaves it selected. The
    // second digit moves the 7 into the high half, giving 0x7F, and only then does the selection
    // advance to byte 4.
    type("7");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x43, 0x07, 0x45, 0x46}));
    EXPECT_EQ(span(), at(3, 3));
    EXPECT_TRUE(core.isNibblePending());
    type("F");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x43, 0x7F, 0x45, 0x46}));
    EXPECT_EQ(span(), at(4, 4));
    EXPECT_FALSE(core.isNibblePending());
}

TEST_F(HexCore, InsertTypesTwoDigitsAsOneByte)
{
    show(kABCD);
    insertMode(2);
    // The first digit inserts a new byte 0x01 and leaves the caret in front of it. The second
    // digit rewrites that byte as 0x12 instead of inserting another, and moves the caret behind
    // it.
    type("1");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x01, 0x43, 0x44}));
    EXPECT_EQ(manager().caretPosition(), 2u);
    type("2");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x12, 0x43, 0x44}));
    EXPECT_EQ(manager().caretPosition(), 3u);
    EXPECT_EQ(manager().mainSelection(), nullptr);
}

// A key pressed between the digits 1 and 2, and the bytes expected afterwards. The name becomes
// part of the test's name, where GoogleTest accepts only letters, digits and underscores.
struct InterruptCase {
    const char* name;
    HEX_KEY key;
    Bytes expected;
};

class PendingDigitInterrupted : public HexCore, public testing::WithParamInterface<InterruptCase> {};

// A caret move or a deletion between the two digits starts a new byte: the second digit must not replace
// whatever byte now stands at the caret.
TEST_P(PendingDigitInterrupted, SecondDigitStartsNewByte)
{
    show(kABCD);
    insertMode(2);
    type("1");
    // At this point the data is 41 42 01 43 44 with the caret at 2. Right moves to 3, so 02 lands
    // behind 01; Left moves to 1, so it lands before 42. Delete removes the provisional 01 itself,
    // while Backspace removes 42 and leaves 01 in place with the caret at 1.
    key(GetParam().key);
    EXPECT_FALSE(core.isNibblePending());
    type("2");
    EXPECT_EQ(content(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, PendingDigitInterrupted,
    testing::Values(InterruptCase{"Right", HEX_KEY_RIGHT, {0x41, 0x42, 0x01, 0x02, 0x43, 0x44}},
                    InterruptCase{"Left", HEX_KEY_LEFT, {0x41, 0x02, 0x42, 0x01, 0x43, 0x44}},
                    InterruptCase{"Delete", HEX_KEY_DELETE, {0x41, 0x42, 0x02, 0x43, 0x44}},
                    InterruptCase{"Backspace", HEX_KEY_BACKSPACE, {0x41, 0x02, 0x01, 0x43, 0x44}}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

TEST_F(HexCore, OverwriteModeEnteredWithoutSelectionTypesAtCaret)
{
    show(kABCDEF);
    insertMode(3);
    // span() would give (3, 3) with or without a selection, so its absence is asserted before the
    // switch and its presence after it.
    ASSERT_EQ(manager().mainSelection(), nullptr);
    key(HEX_KEY_K, HEX_MODIFIER_CONTROL);
    EXPECT_FALSE(manager().isInsertMode());
    ASSERT_NE(manager().mainSelection(), nullptr);
    EXPECT_EQ(span(), at(3, 3));
    type("7");
    type("F");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x43, 0x7F, 0x45, 0x46}));

    // Position 6 is behind the last of six bytes, where overwrite mode has nothing to select. The
    // switch falls back to byte 5, and the z typed in the text pane replaces that byte rather than
    // appending.
    insertMode(6);
    key(HEX_KEY_K, HEX_MODIFIER_CONTROL);
    key(HEX_KEY_TAB);
    type("z");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x43, 0x7F, 0x45, 0x7A}));
}

TEST_F(HexCore, HexPaneAcceptsFirstHexDigitOnly)
{
    show(kABCDEF);
    manager().setCaretPosition(1);
    type("g");
    EXPECT_EQ(core.beeps, 1);
    EXPECT_EQ(content(), kABCDEF);
    // Only the first character of the text is used: A gives the provisional byte 0x0A, and B is
    // dropped instead of completing it to 0xAB.
    type("AB");
    EXPECT_EQ(content(), (Bytes{0x41, 0x0A, 0x43, 0x44, 0x45, 0x46}));
}

TEST_F(HexCore, TabBetweenDigitsKeepsProvisionalByte)
{
    show(kABCDEF);
    manager().setCaretPosition(3);
    type("7");
    // Leaving the pane ends the pending digit but keeps the 0x07 already written. Back in the hex
    // pane F therefore starts over and writes 0x0F; with the digit still pending it would have
    // been 0x7F.
    key(HEX_KEY_TAB);
    EXPECT_TRUE(core.isTextPaneActive());
    EXPECT_FALSE(core.isNibblePending());
    key(HEX_KEY_TAB);
    type("F");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x43, 0x0F, 0x45, 0x46}));
}

TEST_F(HexCore, TextPaneTypingReplacesSelectionAndStandsBehindText)
{
    show(kABCDEF);
    manager().setCaretPosition(2);
    key(HEX_KEY_TAB);
    // Three characters replace the one selected byte, 0x43, so even in overwrite mode the array
    // grows from six to eight bytes. The selection then stands on byte 5, just behind the new
    // text.
    type("xyz");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x78, 0x79, 0x7A, 0x44, 0x45, 0x46}));
    EXPECT_EQ(span(), at(5, 5));

    insertMode(1);
    type("\xC3\xA9"); // one character, one byte in the text pane's encoding
    EXPECT_EQ(content(), (Bytes{0x41, 0xE9, 0x42, 0x78, 0x79, 0x7A, 0x44, 0x45, 0x46}));
    EXPECT_EQ(manager().caretPosition(), 2u);
}

TEST_F(HexCore, BackspaceAndDeleteRemoveCaretByte)
{
    show(kABCDEF);
    manager().setCaretPosition(5);
    // In overwrite mode Backspace removes the selected byte itself, not the one before it. Byte 5
    // was the last, so the selection falls back to 4.
    key(HEX_KEY_BACKSPACE);
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x43, 0x44, 0x45}));
    EXPECT_EQ(span(), at(4, 4));
    manager().setCaretPosition(0);
    // Delete leaves the selection at 0, where the following byte has moved up.
    key(HEX_KEY_DELETE);
    EXPECT_EQ(content(), (Bytes{0x42, 0x43, 0x44, 0x45}));
    EXPECT_EQ(span(), at(0, 0));

    // In insert mode Backspace needs a byte before the caret and Delete one after it. At 0 and at
    // 4, the end of the four remaining bytes, there is none, so both only beep; Backspace at 4
    // then removes byte 3.
    insertMode(0);
    key(HEX_KEY_BACKSPACE);
    EXPECT_EQ(core.beeps, 1);
    insertMode(4);
    key(HEX_KEY_DELETE);
    EXPECT_EQ(core.beeps, 2);
    key(HEX_KEY_BACKSPACE);
    EXPECT_EQ(content(), (Bytes{0x42, 0x43, 0x44}));
    EXPECT_EQ(manager().caretPosition(), 3u);
}

// With interactive false, Up, Down and Page Down move the view and leave the caret alone; the
// other keys sent here change neither view, caret, pane, mode nor data.
TEST_F(HexCore, WithoutInteractionOnlyScrolls)
{
    show(countingBytes(1000));
    manager().setCaretPosition(20);
    EXPECT_TRUE(key(HEX_KEY_DOWN, HEX_MODIFIER_NONE, false));
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(kLine));
    key(HEX_KEY_PAGE_DOWN, HEX_MODIFIER_NONE, false);
    // One line from Down plus a page, which is the viewport height less one line so that a line of
    // the previous page stays visible. The sum is exactly one viewport height.
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(kLine + FakeHexPlatform::kViewportHeight - kLine));
    // Up takes one line back. The keys after it must add nothing, which the scroll offset checked
    // at the end confirms.
    key(HEX_KEY_UP, HEX_MODIFIER_NONE, false);
    key(HEX_KEY_RIGHT, HEX_MODIFIER_NONE, false);
    key(HEX_KEY_BACKSPACE, HEX_MODIFIER_NONE, false);
    key(HEX_KEY_TAB, HEX_MODIFIER_NONE, false);
    key(HEX_KEY_A, HEX_MODIFIER_CONTROL, false);
    key(HEX_KEY_K, HEX_MODIFIER_CONTROL, false);
    type("7", false);
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(FakeHexPlatform::kViewportHeight - kLine));
    EXPECT_EQ(span(), at(20, 20));
    EXPECT_FALSE(core.isTextPaneActive());
    EXPECT_FALSE(manager().isInsertMode());
    EXPECT_EQ(content(), countingBytes(1000));
}

TEST_F(HexCore, KeysOutsideTheTableGoToTheWidget)
{
    show(kABCDEF);
    // A false result means the key was not consumed: here there is no text to enter, and in the
    // next call the text comes with Control held.
    EXPECT_FALSE(core.keyPress(HEX_KEY_OTHER, HEX_MODIFIER_NONE, nullptr, true));
    EXPECT_FALSE(core.keyPress(HEX_KEY_OTHER, HEX_MODIFIER_CONTROL, text("c"), true));
    // Control with Up or Down is consumed but not acted on by the core's own caret code; it
    // reaches the platform's handlers, which the fake counts.
    EXPECT_TRUE(key(HEX_KEY_UP, HEX_MODIFIER_CONTROL));
    EXPECT_EQ(core.controlUps, 1);
    EXPECT_TRUE(key(HEX_KEY_DOWN, HEX_MODIFIER_CONTROL));
    EXPECT_EQ(core.controlDowns, 1);
}

// A composition is shown, not written: abandoning it leaves the data as it was, and committing it writes the
// committed text once.
TEST_F(HexCore, PreEditNeverChangesData)
{
    show(kABCD);
    insertMode(2);
    core.preEdit(text("a"));
    EXPECT_EQ(core.beeps, 1); // the hex pane takes no composition
    key(HEX_KEY_TAB);
    // Each call replaces the composition shown before it, so "abc" follows "ab" without either
    // reaching the array.
    core.preEdit(text("ab"));
    core.preEdit(text("abc"));
    EXPECT_TRUE(core.isPreEditActive());
    EXPECT_EQ(content(), kABCD);
    // An empty composition text ends the composition, which is how abandoning it arrives here.
    core.preEdit(text(""));
    EXPECT_FALSE(core.isPreEditActive());
    EXPECT_EQ(content(), kABCD);

    core.preEdit(text("xy"));
    // Committing both ends the composition and writes the text once at the caret, moving it from 2
    // to 4. Had the preceding preEdit also written, x and y would stand there twice.
    core.enterText(text("xy"));
    EXPECT_FALSE(core.isPreEditActive());
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x78, 0x79, 0x43, 0x44}));
    EXPECT_EQ(manager().caretPosition(), 4u);
}

TEST_F(HexCore, GesturesOnEmptyFileDoNothing)
{
    show(Bytes{});
    for (bool insert : {false, true}) {
        manager().setInsertMode(insert);
        // Read after the mode is set, so a redraw caused by the switch itself is not charged to
        // the gestures below.
        const int redraws = core.redraws;
        core.mouseDown(HexPoint{100, 5}, false);
        core.mouseDown(HexPoint{100, 5}, true);
        core.mouseDrag(HexPoint{300, -40});
        core.mouseUp(HexPoint{300, 40});
        for (HEX_KEY k : {HEX_KEY_LEFT, HEX_KEY_RIGHT, HEX_KEY_UP, HEX_KEY_DOWN})
            for (uint32_t modifiers : {0u, 1u, 3u})
                key(k, modifiers);
        key(HEX_KEY_A, HEX_MODIFIER_CONTROL);
        EXPECT_EQ(manager().selectionCount(), 0);
        EXPECT_EQ(manager().caretPosition(), 0u);
        EXPECT_EQ(core.redraws, redraws);
    }
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();

    // A position handed in from outside stays the caret of the empty array; deleting at it only beeps.
    manager().setInsertMode(false);
    manager().setCaretPosition(5);
    EXPECT_EQ(manager().caretPosition(), 5u);
    const int beeps = core.beeps;
    key(HEX_KEY_BACKSPACE);
    key(HEX_KEY_DELETE);
    // Two keys beep in overwrite mode and the same two again after this switch to insert mode,
    // which makes the four beeps counted below.
    key(HEX_KEY_K, HEX_MODIFIER_CONTROL);
    key(HEX_KEY_BACKSPACE);
    key(HEX_KEY_DELETE);
    EXPECT_EQ(core.beeps, beeps + 4);
    EXPECT_EQ(content(), Bytes{});
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
    core.paint();
    EXPECT_TRUE(trace.lines().empty()) << trace.lines().front();
}

// An observer that refuses inserts, to make an edit fail inside its bracket.
struct RefusingObserver : bytes_test::Recorder {
    static RC observe(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                      BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range)
    {
        Recorder::observe(array, context, begin, change, operation, range);
        return begin && operation == BYTEARRAY_OPERATION_INSERT ? RC_CANCELED : RC_SUCCESS;
    }
};

TEST_F(HexCore, FailedEditStillClosesItsBracket)
{
    show(kABCD);
    RefusingObserver observer;
    ASSERT_EQ(ByteArrayAddObserver(array, RefusingObserver::observe, &observer), RC_SUCCESS);
    insertMode(1);
    type("5");
    ASSERT_FALSE(observer.calls.empty());
    // Typing opens an edit bracket at offset 1 with length 0, and the insert is refused inside it.
    // The last call must be the matching end, since an observer would otherwise be left waiting
    // for an edit that never finishes.
    EXPECT_EQ(observer.calls.front(),
              bytes_test::call(true, BYTEARRAY_CHANGE_TYPING, BYTEARRAY_OPERATION_EDIT, 1, 0));
    EXPECT_EQ(observer.calls.back(),
              bytes_test::call(false, BYTEARRAY_CHANGE_TYPING, BYTEARRAY_OPERATION_EDIT, 1, 0));
    EXPECT_EQ(content(), kABCD);
    EXPECT_FALSE(trace.lines().empty());

    // Emptied so that the second half judges only the text pane, which must close its bracket
    // after a refused insert too.
    observer.calls.clear();
    manager().setCaretPosition(2);
    key(HEX_KEY_TAB);
    type("q");
    ASSERT_FALSE(observer.calls.empty());
    EXPECT_FALSE(observer.calls.back().begin);
    EXPECT_EQ(observer.calls.back().operation, BYTEARRAY_OPERATION_EDIT);
    // The observer is a local variable, while the array lives until the fixture is destroyed. It
    // has to be removed before this scope ends.
    ASSERT_EQ(ByteArrayRemoveObserver(array, RefusingObserver::observe, &observer), RC_SUCCESS);
}

// ---------------------------------------------------------------------------------------------------------
// Layout, array changes and scrolling

TEST_F(HexCore, FollowsLengthOfEditsMadeElsewhere)
{
    show(countingBytes(15), 16);
    EXPECT_EQ(core.reportedContentHeight, static_cast<uint64_t>(kLine));
    EXPECT_EQ(core.offsetColumnWidth(), 3 * kChar); // "0x" and one digit
    const int notified = core.linePropertyNotifications;
    const Bytes more = countingBytes(300);
    // The insert goes straight to the array, so the core can learn of it only through the array's
    // change notifications. 315 bytes need 20 lines, as 19 * 16 = 304, and three hexadecimal
    // digits, which with "0x" make a column of five characters.
    ASSERT_EQ(ByteArrayInsertBytes(array, 0, more.data(), more.size()), RC_SUCCESS);
    EXPECT_EQ(core.dataLength(), 315u);
    EXPECT_EQ(manager().dataLength(), 315u);
    EXPECT_EQ(core.reportedContentHeight, static_cast<uint64_t>(20 * kLine));
    EXPECT_EQ(core.offsetColumnWidth(), 5 * kChar);
    EXPECT_GT(core.linePropertyNotifications, notified);
    manager().setCaretPosition(314);
    // Removes bytes 10 to 314 and with them the selected byte 314. Ten bytes remain, so the
    // selection is pulled back to the last one, 9.
    const BYTEARRAYRANGE tail = {10, 305};
    ASSERT_EQ(ByteArrayDeleteRange(array, &tail), RC_SUCCESS);
    EXPECT_EQ(manager().dataLength(), 10u);
    EXPECT_EQ(span(), at(9, 9));
}

TEST_F(HexCore, NewArrayKeepsViewSettingsAndPutsCaretAtStart)
{
    // These are set before there is an array, so the core itself has to remember them and pass
    // them on to the producer of each array it is given.
    core.setLineNumberFormat(LINE_NUMBER_FORMAT_OCTAL);
    core.setDisplayPrefix(false);
    core.setHighlightInvalidBytes(true);
    core.setEncoding("UTF-8");
    show(countingBytes(100), 8);
    manager().setCaretPosition(50);
    core.scrollTo(5 * kLine, false);

    ByteArray* second = nullptr;
    ASSERT_EQ(ByteArrayCreate(&second), RC_SUCCESS);
    const Bytes bytes = {0x41, 0xFF, 0x42};
    ASSERT_EQ(ByteArrayInsertBytes(second, 0, bytes.data(), bytes.size()), RC_SUCCESS);
    core.setByteArray(second);
    // The test gives up its own handle at once, yet the core goes on reading this array below, so
    // the core must keep the array alive by itself.
    ASSERT_EQ(ByteArrayDestroy(second), RC_SUCCESS);

    LineProducer* producer = core.lineProducer();
    ASSERT_NE(producer, nullptr);
    // These start with values other than the expected ones, so a query that succeeds without
    // writing its result is noticed.
    uint32_t bytesPerLine = 0;
    LINE_NUMBER_FORMAT format = LINE_NUMBER_FORMAT_HEX;
    bool prefix = true;
    bool option = false;
    bool mark = false;
    ASSERT_EQ(LineProducerQueryBytesPerLine(producer, &bytesPerLine), RC_SUCCESS);
    ASSERT_EQ(LineProducerQueryLineNumberFormat(producer, &format), RC_SUCCESS);
    ASSERT_EQ(LineProducerQueryDisplayPrefix(producer, &prefix), RC_SUCCESS);
    ASSERT_EQ(LineProducerQueryDisplayOption(producer, &option), RC_SUCCESS);
    ASSERT_EQ(LineProducerQueryMarkUndecodable(producer, &mark), RC_SUCCESS);
    EXPECT_EQ(bytesPerLine, 8u);
    EXPECT_EQ(format, LINE_NUMBER_FORMAT_OCTAL);
    EXPECT_FALSE(prefix);
    EXPECT_TRUE(option);
    EXPECT_TRUE(mark);
    LineProducerLine* line = nullptr;
    LineProducerTextSlice slice;
    ASSERT_EQ(LineProducerQueryLine(producer, 0, &line, &slice), RC_SUCCESS);
    EXPECT_EQ(std::u16string(slice.characters, 3), u"A.B"); // decoded as UTF-8
    EXPECT_EQ(span(), at(0, 0));
    EXPECT_EQ(core.scrollOffset(), 0u);
}

TEST_F(HexCore, ChangingBytesPerLineKeepsTopByteInView)
{
    show(countingBytes(1600), 16);
    core.scrollTo(10 * kLine, false);
    core.setBytesPerLine(8);
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(20 * kLine));
    EXPECT_EQ(core.bytesPerLine(), 8u);
    EXPECT_EQ(manager().bytesPerLine(), 8u);
    const size_t minimumWidths = core.minimumWidths.size();
    core.setBytesPerLine(8);
    // Zero is refused and the width stays 8. Both this call and the unchanged one before it still
    // report a minimum width, hence the two extra entries.
    core.setBytesPerLine(0);
    EXPECT_EQ(core.minimumWidths.size(), minimumWidths + 2);
    EXPECT_EQ(core.bytesPerLine(), 8u);
}

// Bytes per line live in the line producer alone; the core and the selection manager ask it. A change through
// the core reaches both, a refused value changes none of them, and the value outlives the producer.
TEST_F(HexCore, BytesPerLineHasOneOwnerThatTheOthersAsk)
{
    // Asks the producer directly, bypassing the core, so that the two answers can be compared. It
    // needs a producer and so cannot be used while no array is set.
    auto produced = [this] {
        uint32_t bytesPerLine = 0;
        EXPECT_EQ(LineProducerQueryBytesPerLine(core.lineProducer(), &bytesPerLine), RC_SUCCESS);
        return bytesPerLine;
    };
    show(countingBytes(200), 16);
    core.scrollTo(2 * kLine, false);
    core.setBytesPerLine(10);
    EXPECT_EQ(produced(), 10u);
    EXPECT_EQ(core.bytesPerLine(), 10u);
    EXPECT_EQ(manager().bytesPerLine(), 10u);
    manager().setCaretPosition(3);
    // Down moves by one line, so the distance shows the width the selection manager really uses: 3
    // + 10 = 13 here, and 3 + 6 = 9 after the last change.
    key(HEX_KEY_DOWN);
    EXPECT_EQ(span(), at(13, 13));
    // A byte takes three characters in the hex pane and one more character separates the panes, so
    // ten bytes make 31 characters.
    EXPECT_DOUBLE_EQ(core.textPaneStart() - core.hexPaneStart(), 3 * kChar * 10 + kChar);

    // Remembered because a refused width must not go through the scroll adjustment that a real
    // change makes.
    const uint64_t scrolled = core.scrollOffset();
    core.setBytesPerLine(static_cast<int>(LINE_PRODUCER_MAX_BYTES_PER_LINE) + 1);
    EXPECT_EQ(produced(), 10u);
    EXPECT_EQ(manager().bytesPerLine(), 10u);
    EXPECT_EQ(core.scrollOffset(), scrolled);
    EXPECT_DOUBLE_EQ(core.textPaneStart() - core.hexPaneStart(), 3 * kChar * 10 + kChar);
    EXPECT_FALSE(trace.lines().empty()) << "a refused width is traced";

    // Without an array the core keeps the producer's last value, refuses the same values, and hands the
    // value to the next producer.
    core.setByteArray(nullptr);
    EXPECT_EQ(core.bytesPerLine(), 10u);
    EXPECT_EQ(manager().bytesPerLine(), 10u);
    core.setBytesPerLine(static_cast<int>(LINE_PRODUCER_MAX_BYTES_PER_LINE) + 1);
    EXPECT_EQ(core.bytesPerLine(), 10u);
    core.setBytesPerLine(6);
    core.setByteArray(array);
    EXPECT_EQ(produced(), 6u);
    EXPECT_EQ(manager().bytesPerLine(), 6u);
    manager().setCaretPosition(3);
    key(HEX_KEY_DOWN);
    EXPECT_EQ(span(), at(9, 9));
}

// An array the core cannot show (here: an encoding without converter, stored while no producer could check
// it) leaves the width that was asked for, not the new producer's default of 1.
TEST_F(HexCore, BytesPerLineSurvivesAnArrayThatCannotBeShown)
{
    core.setEncoding("no-such-encoding-here");
    core.setBytesPerLine(12);
    show(countingBytes(50), 12);
    EXPECT_EQ(core.lineProducer(), nullptr);
    EXPECT_FALSE(trace.lines().empty());
    EXPECT_EQ(core.bytesPerLine(), 12u);
    EXPECT_EQ(manager().bytesPerLine(), 12u);

    core.setEncoding("UTF-8");
    // The same array is handed over again because the first attempt produced no line producer.
    // With a usable encoding this one succeeds and must take over the stored 12.
    core.setByteArray(array);
    ASSERT_NE(core.lineProducer(), nullptr);
    uint32_t produced = 0;
    ASSERT_EQ(LineProducerQueryBytesPerLine(core.lineProducer(), &produced), RC_SUCCESS);
    EXPECT_EQ(produced, 12u);
}

TEST_F(HexCore, AutomaticBytesPerLineFollowsViewportWidth)
{
    show(countingBytes(1000), 16);
    core.setFixedBytesPerLine(false);
    // margin 4, offset column 5 characters, gap 1: 400 pixels leave 353 for 4 characters per byte.
    core.setViewportWidth(400);
    // A byte needs four characters, three in the hex pane and one in the text pane. The margin,
    // the offset column and two one-character gaps are taken off first, and the cast drops the
    // part of a byte that no longer fits.
    EXPECT_EQ(core.bytesPerLine(),
              static_cast<uint32_t>((400 - 4 - 5 * kChar - kChar - kChar) / (4 * kChar)));
    const uint32_t before = core.bytesPerLine();
    // When not even one byte fits, the previous count is kept rather than dropping to zero, and
    // the minimum width is still computed for that count.
    core.setViewportWidth(60); // less than one byte
    EXPECT_EQ(core.bytesPerLine(), before);
    EXPECT_EQ(core.minimumWidth(), static_cast<int>(4 + core.offsetColumnWidth() + kChar +
                                                    3 * kChar * before + kChar + kChar * before));
}

TEST_F(HexCore, ScrollingStaysInsideContent)
{
    show(countingBytes(1000), 16); // 63 lines
    // 1000 / 16 = 62.5 rounds up to 63 lines. The offset is the top of the view, so its largest
    // value is the content height less one viewport.
    const double maximum = 63 * kLine - FakeHexPlatform::kViewportHeight;
    core.scrollTo(-100, true);
    EXPECT_EQ(core.scrollOffset(), 0u);
    core.scrollTo(1e12, false);
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(maximum));
    core.scrollLines(-3);
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(maximum - 3 * kLine));
    core.scrollTo(-1e12, true);
    EXPECT_EQ(core.scrollOffset(), 0u);
    core.scrollToEnd();
    EXPECT_EQ(core.scrollOffset(), static_cast<uint64_t>(maximum));
    EXPECT_EQ(core.scrollOffsets.back(), static_cast<uint64_t>(maximum));
    core.scrollToTop();
    EXPECT_EQ(core.scrollOffset(), 0u);
    EXPECT_EQ(core.visibleEdgeOfPosition(32), 3 * kLine);
}

TEST_F(HexCore, HitTestFindsByteUnderPoint)
{
    show(countingBytes(100), 16);
    core.scrollTo(kLine, false);
    const struct {
        const char* name;
        HexPoint point;
        bool insert;
        BYTEARRAYRANGE expected;
    } cases[] = {
        {"hex byte", hexPoint(37), false, {37, 1}},
        {"hex right half, insert", hexPoint(37, true), true, {38, 1}},
        {"hex left half, insert", hexPoint(37), true, {37, 1}},
        {"left of hex pane", HexPoint{1, hexPoint(37).y}, false, {32, 1}},
        {"right of text pane", HexPoint{2000, hexPoint(37).y}, false, {47, 1}},
        {"text cell", textPoint(40), false, {40, 1}},
        {"above the top", HexPoint{hexPoint(5).x, -500}, false, {5, 1}},
        {"below the data", HexPoint{hexPoint(5).x, 5000}, false, {99, 1}},
        {"below the data, insert", HexPoint{hexPoint(5).x, 5000}, true, {100, 1}},
    };
    for (const auto& c : cases) {
        const BYTEARRAYRANGE hit = core.hitTest(c.point, c.insert);
        EXPECT_EQ(hit.offset, c.expected.offset) << c.name;
        EXPECT_EQ(hit.length, c.expected.length) << c.name;
    }
}

TEST_F(HexCore, DraggingAboveTheTopSelectsTowardsTheStart)
{
    show(countingBytes(1600), 16);
    core.scrollTo(20 * kLine, false);
    core.mouseDown(hexPoint(20 * 16 + 5), false);
    core.mouseDrag(HexPoint{hexPoint(5).x, -300});
    EXPECT_EQ(span(), at(20 * 16 + 5, 20 * 16 + 5));
    core.scrollTo(0, false);
    core.mouseDrag(HexPoint{hexPoint(3).x, -300});
    EXPECT_EQ(span(), at(3, 20 * 16 + 5));
    // Crossing into the text pane during the drag activates that pane but continues the same
    // selection, from byte 7 to the anchor at 325.
    core.mouseDrag(HexPoint{textPoint(7).x, textPoint(7).y});
    EXPECT_TRUE(core.isTextPaneActive());
    EXPECT_EQ(span(), at(7, 20 * 16 + 5));
}

TEST_F(HexCore, ClickInTextPaneActivatesIt)
{
    show(kABCDEF);
    core.mouseDown(textPoint(2), false);
    EXPECT_TRUE(core.isTextPaneActive());
    EXPECT_EQ(span(), at(2, 2));
    type("z");
    EXPECT_EQ(content(), (Bytes{0x41, 0x42, 0x7A, 0x44, 0x45, 0x46}));
}

// ---------------------------------------------------------------------------------------------------------
// Drawing

TEST_F(HexCore, WithoutArrayPaintsOnlyBackgrounds)
{
    core.paint();
    std::vector<std::string> ops;
    for (const DrawCall& call : core.calls)
        ops.push_back(call.op);
    EXPECT_EQ(ops,
              (std::vector<std::string>{"fontAscent", "translate", "fillRect", "fillRect", "endDrawing"}));
    // Indexes 2 and 3 are the two fillRect calls in the order just checked: the offset column
    // first, then the background.
    EXPECT_TRUE(sameColor(core.calls[2].color, kOffsetColumn));
    EXPECT_TRUE(sameColor(core.calls[3].color, kBackground));
}

std::vector<DrawCall> rowsOf(const FakeHexPlatform& core)
{
    // Each row starts with one run drawn at the left margin.
    std::vector<DrawCall> rows;
    for (const DrawCall& call : core.callsOf("drawText"))
        if (call.x == 4.0)
            rows.push_back(call);
    return rows;
}

TEST_F(HexCore, PaintsRowsOfTheRequestedArea)
{
    show(countingBytes(1600), 16);
    core.paint();
    std::vector<DrawCall> rows = rowsOf(core);
    // The number of rows is the whole lines of the area plus two. The same rule gives 2 + 2 = 4
    // rows for the 28 pixels painted below.
    ASSERT_EQ(rows.size(), 12u); // ten lines in view and two partly visible
    EXPECT_EQ(rows[0].text.substr(0, 9), u"0x000 00 ");
    EXPECT_EQ(rows[0].y, 3.0);

    // A repaint of lines 5 and 6 only, with the view scrolled by half a line.
    core.scrollTo(7, false);
    core.paint(70, 28);
    EXPECT_EQ(core.callsOf("translate")[0].y, 70.0);
    rows = rowsOf(core);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].text.substr(0, 6), u"0x050 ");
    EXPECT_EQ(70 + rows[0].y, 5 * kLine + 3 - 7); // line 5's text in viewport coordinates
    EXPECT_EQ(rows[1].text.substr(0, 6), u"0x060 ");
}

// A file of 64 GiB, read on demand.
class HugeFile {
public:
    explicit HugeFile(const bytes_test::ScratchFolder& folder) : path_(folder.path() + "/huge.bin")
    {
        const int fd = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        // Extends the file to its full length without writing data, so on file systems with sparse
        // files it takes hardly any space. The cast comes before the shift because 64 << 30 does
        // not fit a 32-bit int.
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(64) << 30), 0);
        close(fd);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST_F(HexCore, PaintCostDoesNotGrowWithFileSize)
{
    bytes_test::ScratchFolder folder;
    HugeFile huge(folder);
    array = bytes_test::fileArray(huge.path());
    core.setBytesPerLine(16);
    core.setByteArray(array);
    // With everything selected, the edges of the selection lie far outside the view. At 16 bytes
    // per line there are 2^32 lines of 14 pixels, about 60 billion pixels, so in the middle they
    // are some 30 billion pixels away.
    key(HEX_KEY_A, HEX_MODIFIER_CONTROL);
    core.scrollTo(static_cast<double>(core.contentHeight()) / 2, false);
    core.paint();
    const size_t hugeRows = rowsOf(core).size();
    const size_t hugeOperations = core.calls.size();
    for (const DrawCall& call : core.calls) {
        if (call.op == "moveTo" || call.op == "lineTo") {
            // Path points have to be clipped near the view before they are drawn. Handing on the
            // true selection edges would exceed this bound by more than a thousand times.
            EXPECT_LE(std::abs(call.x), 0xFFFFFE);
            EXPECT_LE(std::abs(call.y), 0xFFFFFE);
        }
    }
    EXPECT_FALSE(pathsOf(core.calls).empty());

    // The core releases the array before it is destroyed, and the pointer is cleared so that
    // show() can store a new one. This also ends the use of the file before the scratch folder
    // goes out of scope.
    core.setByteArray(nullptr);
    ASSERT_EQ(ByteArrayDestroy(array), RC_SUCCESS);
    array = nullptr;
    show(countingBytes(1024), 16);
    key(HEX_KEY_A, HEX_MODIFIER_CONTROL);
    core.paint();
    EXPECT_EQ(hugeRows, 12u);
    EXPECT_EQ(rowsOf(core).size(), hugeRows);
    // The two paints may differ by a few operations but not in proportion to the data, which is 64
    // GiB in one case and 64 lines in the other.
    EXPECT_LE(hugeOperations, core.calls.size() + 8);
}

TEST_F(HexCore, ZeroWidthCharacterDoesNotShiftTheLine)
{
    show(Bytes{0x41, 0xAD, 0x42, 0x43}, 4);
    core.paint();
    std::vector<DrawCall> texts = core.callsOf("drawText");
    // The first run holds the offset and the hex digits. The text pane is split around 0xAD, a
    // soft hyphen, so each run gets its own x and BC starts at cell 2 whatever advance the font
    // gives the hyphen.
    ASSERT_EQ(texts.size(), 4u);
    const double start = core.textPaneStart();
    EXPECT_EQ(texts[1].text, u"A");
    EXPECT_EQ(texts[1].x, start);
    EXPECT_EQ(texts[2].text, u"\u00AD");
    EXPECT_EQ(texts[2].x, start + kChar);
    EXPECT_EQ(texts[3].text, u"BC");
    EXPECT_EQ(texts[3].x, start + 2 * kChar);
}

TEST_F(HexCore, HeaderLabelsEveryColumnWithTwoDigits)
{
    show(countingBytes(100), 16);
    // drawHeader() is called directly here, without paint(), so the record of earlier calls is
    // emptied first.
    core.calls.clear();
    core.drawHeader(HexRect{0, 0, 500, 20}, 20);
    std::vector<DrawCall> texts = core.callsOf("drawText");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, u"     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ");
    EXPECT_EQ(texts[0].x, 4.0);
    EXPECT_DOUBLE_EQ(texts[0].y, (20 - 10) / 1.3);

    core.setBytesPerLine(300);
    core.calls.clear();
    core.drawHeader(HexRect{0, 0, 500, 20}, 20);
    texts = core.callsOf("drawText");
    ASSERT_EQ(texts.size(), 1u);
    const std::u16string& header = texts[0].text;
    // "0x", two digits and a blank over the offset column, then three characters per column.
    ASSERT_EQ(header.size(), 5 + 3 * 300u);
    // Labels keep two digits by dropping the higher ones, so column 256 starts again at 00 and
    // column 299 reads 2B, as 299 - 256 = 43.
    EXPECT_EQ(header.substr(5 + 3 * 255, 3), u"FF ");
    EXPECT_EQ(header.substr(5 + 3 * 256, 3), u"00 ");
    EXPECT_EQ(header.substr(5 + 3 * 299, 3), u"2B ");
}

TEST_F(HexCore, StripesEveryOtherLineOrColumnGroup)
{
    show(countingBytes(1600), 16);
    core.paint();
    std::vector<double> stripes;
    for (const DrawCall& call : core.callsOf("fillRect"))
        if (sameColor(call.color, kStripe))
            stripes.push_back(call.y);
    EXPECT_EQ(stripes, (std::vector<double>{kLine, 3 * kLine, 5 * kLine, 7 * kLine, 9 * kLine, 11 * kLine}));

    core.setBytesPerColumn(4);
    core.paint();
    std::vector<double> columns;
    for (const DrawCall& call : core.callsOf("fillRect"))
        if (sameColor(call.color, kStripe))
            columns.push_back(call.x);
    const double x0 = core.hexPaneStart() - kChar / 2;
    // Sixteen bytes in groups of four make four groups, of which the second and fourth are
    // striped. They start at bytes 4 and 12, so at 12 and 36 characters. Two entries in total also
    // mean that no line stripes are drawn beside them.
    EXPECT_EQ(columns, (std::vector<double>{x0 + 12 * kChar, x0 + 36 * kChar}));
}

TEST_F(HexCore, SelectionColoursFollowActivePaneAndPendingDigit)
{
    show(countingBytes(64), 16);
    manager().setCaretPosition(17);
    core.paint();
    std::vector<Path> paths = pathsOf(core.calls);
    ASSERT_EQ(paths.size(), 4u); // hex fill, text fill, hex outline, text outline
    EXPECT_TRUE(sameColor(paths[0].fill, kMainFill));
    EXPECT_TRUE(sameColor(paths[1].fill, kSecondaryFill));
    EXPECT_TRUE(paths[2].stroked && sameColor(paths[2].stroke, kMainStroke));
    // One byte on line 1, column 1, inset by one pixel.
    const double left = core.hexPaneStart() - kChar / 2 + 3 * kChar + 1;
    EXPECT_EQ(paths[0].points.front(), std::make_pair(left, kLine + 1));
    // The third point is the opposite corner. Since left already contains the one-pixel inset,
    // taking 1 off puts the right edge exactly at the end of the cell, while top and bottom are 15
    // and 26 within a line from 14 to 28.
    EXPECT_EQ(paths[0].points[2], std::make_pair(left + 3 * kChar - 1, 2 * kLine - 2));

    key(HEX_KEY_TAB);
    core.paint();
    paths = pathsOf(core.calls);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_TRUE(sameColor(paths[0].fill, kSecondaryFill));
    EXPECT_TRUE(sameColor(paths[1].fill, kMainFill));
    // The text pane's shape has no inset; it starts exactly at the cell's left edge and the line's
    // top.
    EXPECT_EQ(paths[1].points.front(), std::make_pair(core.textPaneStart() + kChar, kLine));

    // Returns to the hex pane, as a digit can be left pending only there.
    key(HEX_KEY_TAB);
    type("3");
    core.paint();
    paths = pathsOf(core.calls);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_TRUE(sameColor(paths[0].fill, kPending));
    // While a digit is pending the outline path is filled as well, in the same colour as the byte
    // behind it.
    EXPECT_TRUE(paths[2].filled && sameColor(paths[2].fill, kPending));
}

TEST_F(HexCore, SelectionOverSeveralLinesIsOneOutline)
{
    show(countingBytes(64), 16);
    manager().clickAt(BYTEARRAYRANGE{5, 1}, false);
    // The second click extends the selection from byte 5 to byte 38, which is 2 * 16 + 6. The end
    // is inclusive, so the outline runs to the right edge of column 6, X(7).
    manager().clickAt(BYTEARRAYRANGE{38, 1}, true);
    core.paint();
    const std::vector<Path> paths = pathsOf(core.calls);
    ASSERT_EQ(paths.size(), 4u);
    const double base = core.hexPaneStart() - kChar / 2;
    // The left edge of a column, with 16 standing for the end of the line.
    auto X = [&](double c) { return base + 3 * kChar * c; };
    // Start of byte 5 on line 0, line ends, end of byte 38 (column 6) on line 2, back along column 0.
    const std::vector<std::pair<double, double>> expected = {
        {X(5) + 1, 1},          {X(16), 1},
        {X(16), 2 * kLine + 1}, {X(7), 2 * kLine + 1},
        {X(7), 3 * kLine - 2},  {X(0) + 1, 3 * kLine - 2},
        {X(0) + 1, kLine - 1},  {X(5) + 1, kLine - 1},
        {X(5) + 1, 1},
    };
    EXPECT_EQ(paths[2].points, expected);
}

// Results as the results subsystem would report them.
class FakeResults : public HexEditorResults {
public:
    // Finds the last entry that starts at or before the position, even if it ends earlier, so
    // entries must be sorted by start. When none does, found is false and the index is -1.
    RC queryResultAtPosition(BYTEARRAYPOS position, int32_t* index, bool* found) override
    {
        int32_t last = -1;
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].start <= position)
                last = static_cast<int32_t>(i);
        *index = last;
        *found = last >= 0;
        return RC_SUCCESS;
    }
    RC queryResultCount(int32_t* count) override
    {
        *count = static_cast<int32_t>(entries.size());
        return RC_SUCCESS;
    }
    RC queryResult(int32_t index, HexEditorResult* result) override
    {
        // Recorded before the range check, so a request for an index that does not exist would
        // show up in the list too.
        queried.push_back(index);
        if (index < 0 || static_cast<size_t>(index) >= entries.size())
            return RC_OUT_OF_RANGE;
        *result = entries[static_cast<size_t>(index)];
        return RC_SUCCESS;
    }
    std::vector<HexEditorResult> entries;
    std::vector<int32_t> queried;
};

TEST_F(HexCore, ResultsAreOutlinedAndFilledByTheirColours)
{
    show(countingBytes(4096), 16);
    manager().setInsertMode(true);
    manager().setCaretPosition(0); // no selection to draw
    const RGBCOLOR white = {1, 1, 1};
    const RGBCOLOR red = {1, 0, 0};
    const RGBCOLOR blue = {0, 0, 1};
    FakeResults results;
    // After the type come the stroke colour, the fill colour and a flag for each that says whether
    // it applies. Blue and red in the second entry therefore mean a blue outline around a red
    // fill.
    results.entries = {
        {0, 64, HEX_RESULT_STRUCTURE_START, blue, white, true, true}, // before the view, reaching into it
        {40, 2, HEX_RESULT_ELEMENT, blue, red, true, true},
        {44, 2, HEX_RESULT_ELEMENT, blue, red, false, true},          // no stroke colour: filled only
        {48, 2, HEX_RESULT_STRUCTURE_START, blue, red, false, false}, // no colours: nothing
        {64, 8, 4, blue, red, true, true},                            // a mask: not drawn
        {100, 4, HEX_RESULT_STRUCTURE_END, red, blue, true, true},
        {1000, 4, HEX_RESULT_ELEMENT, blue, red, true, true}, // after the view
        {2000, 4, HEX_RESULT_ELEMENT, blue, red, true, true},
    };
    core.setResults(&results);
    core.scrollTo(2 * kLine, false);
    core.paint();
    const std::vector<Path> paths = pathsOf(core.calls);
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_FALSE(paths[0].filled); // white fill is left out
    EXPECT_TRUE(paths[0].stroked && sameColor(paths[0].stroke, blue));
    EXPECT_TRUE(paths[1].filled && sameColor(paths[1].fill, red));
    EXPECT_TRUE(paths[1].stroked && sameColor(paths[1].stroke, blue));
    const double x0 = core.hexPaneStart() - kChar / 2;
    EXPECT_EQ(paths[1].points.front().first, x0 + 3 * kChar * 8 + 1); // elements are inset
    EXPECT_TRUE(paths[2].filled && sameColor(paths[2].fill, red));
    EXPECT_FALSE(paths[2].stroked);
    EXPECT_EQ(paths[2].points.front().first, x0 + 3 * kChar * 12 + 1);
    EXPECT_TRUE(paths[3].filled && sameColor(paths[3].fill, blue));
    EXPECT_TRUE(sameColor(paths[3].stroke, red));
    EXPECT_EQ(paths[3].points.front().first, x0 + 3 * kChar * 4); // structures are not
    // The search begins with the last result starting at or before byte 32, the top of the view,
    // which is entry 0. Entry 6 is read to learn that it lies behind the view, and entry 7 is no
    // longer asked for.
    EXPECT_EQ(results.queried, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    // The results are a local variable and the core keeps a pointer to them, so it must drop the
    // pointer before they go out of scope.
    core.setResults(nullptr);
}

TEST_F(HexCore, SearchHitsAreHighlightedInBothPanes)
{
    show(countingBytes(4096), 16);
    manager().setInsertMode(true);
    manager().setCaretPosition(0);
    core.addSearchHit(BYTEARRAYRANGE{2, 3});
    core.addSearchHit(BYTEARRAYRANGE{20, 4});
    core.addSearchHit(BYTEARRAYRANGE{3000, 4});
    core.scrollTo(kLine, false); // the first hit lies above the view
    core.paint();
    const std::vector<Path> paths = pathsOf(core.calls);
    ASSERT_EQ(paths.size(), 2u);
    for (const Path& path : paths)
        EXPECT_TRUE(path.filled && sameColor(path.fill, kSearch));
    EXPECT_EQ(paths[1].points.front().first, core.textPaneStart() + 4 * kChar);
    core.clearSearchHits();
    core.paint();
    EXPECT_TRUE(pathsOf(core.calls).empty());
}

TEST_F(HexCore, CellStatesAreFilledWhereBytesAreMissingOrUndecodable)
{
    const RGBCOLOR invalid = {1, 0, 1};
    const RGBCOLOR missing = {0, 1, 1};
    core.setInvalidCharacterColor(invalid);
    core.setDiffNotMatchedColor(missing);
    core.setHighlightInvalidBytes(true);
    core.setEncoding("UTF-8");
    // Three bytes on a line of four cells: 0xFF cannot occur in UTF-8, which makes cell 1
    // undecodable, and cell 3 has no byte at all.
    show(Bytes{0x41, 0xFF, 0x42}, 4);
    manager().setInsertMode(true);
    manager().setCaretPosition(0);
    core.paint();
    std::vector<DrawCall> invalidFills;
    std::vector<DrawCall> missingFills;
    for (const DrawCall& call : core.callsOf("fillRect")) {
        if (sameColor(call.color, invalid))
            invalidFills.push_back(call);
        if (sameColor(call.color, missing))
            missingFills.push_back(call);
    }
    ASSERT_EQ(invalidFills.size(), 2u); // hex cell 1 and text cell 1
    const double x0 = core.hexPaneStart() - kChar / 2;
    EXPECT_EQ(invalidFills[0].x, ceil(x0 + 3 * kChar));
    // Both edges are rounded up and the width is their difference, so adjoining cells share a
    // whole-pixel edge. Rounding the width by itself could leave a gap or an overlap.
    EXPECT_EQ(invalidFills[0].width, ceil(x0 + 6 * kChar) - ceil(x0 + 3 * kChar));
    EXPECT_EQ(invalidFills[1].x, ceil(core.textPaneStart() + kChar));
    ASSERT_EQ(missingFills.size(), 2u); // the fourth cell has no byte
    EXPECT_EQ(missingFills[0].x, ceil(x0 + 9 * kChar));
}

TEST_F(HexCore, CaretBarIsDrawnInInsertModeOnly)
{
    show(countingBytes(64), 16);
    core.setCaretVisible(true);
    core.paint();
    // A width of zero means there is no bar: in overwrite mode the selected byte marks the
    // position, even with the caret switched on.
    EXPECT_EQ(core.caretRect().width, 0.0);
    insertMode(18);
    core.setCaretVisible(false);
    core.setCaretVisible(true);
    const HexRect caret = core.caretRect();
    EXPECT_EQ(caret.x, core.hexPaneStart() + 3 * kChar * 2 - 1);
    EXPECT_EQ(caret.y, kLine);
    core.paint();
    // The caret is the last rectangle filled, so backgrounds and stripes cannot cover it.
    const DrawCall last = core.callsOf("fillRect").back();
    EXPECT_TRUE(sameColor(last.color, RGBCOLOR{0, 0, 0}));
    EXPECT_EQ(last.x, caret.x);
    EXPECT_EQ(last.height, kLine);
}

} // namespace
