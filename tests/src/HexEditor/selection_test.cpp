/*
 * Puts a selection manager through caret moves, extensions, clicks and drags and checks the
 * resulting range, direction and observer calls. The recording observer supplies the line width
 * and the validity check and turns notifications into text, so a test can compare whole call
 * sequences. Data length lives in both the observer and the manager, and the two should agree
 * before a caret is placed. In overwrite mode with data the caret sits on a byte and shows as a
 * one-byte selection; in insert mode it may stand after the last byte and selects nothing by
 * itself. Range ends are inclusive.
 */
#include "src/HexEditor/Selection.h"

#include "tests/src/fake_hexplatform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Records every observer call as a short text.
class RecordingObserver : public SelectionObserver {
public:
    void positionChanged(BYTEARRAYPOS position) override { add("position", position); }
    void insertPositionChanged(BYTEARRAYPOS position) override { add("insert", position); }
    void refresh() override { calls.push_back("refresh"); }
    void selectionAdded() override { calls.push_back("added"); }
    void ensurePositionVisible(BYTEARRAYPOS position) override { add("visible", position); }
    // The length itself is not valid here: with length 100 the last valid position is 99, and with
    // length 0 there is none.
    bool isValidPosition(BYTEARRAYPOS position) override { return position < length; }
    void selectionRangeChanged(Selection* selection) override { calls.push_back("range"); }
    // The line width reaches the manager through this call, so up, down and the line gestures
    // follow the value a test puts in perLine.
    uint32_t bytesPerLine() const override { return perLine; }

    void add(const char* what, BYTEARRAYPOS position)
    {
        calls.push_back(what + (" " + std::to_string(position)));
    }

    uint64_t length = 0;
    uint32_t perLine = 1;
    std::vector<std::string> calls;
};

using Manager = hexfake::FakeSelectionManager;

// Keeps one manager on one recording observer. Setting up the length or the caret may itself cause
// notifications, so tests that check the recorded calls clear them first.
class SelectionManagerTest : public testing::Test {
protected:
    void start(uint64_t length, uint32_t bytesPerLine, bool insert)
    {
        observer.length = length;
        manager.setDataLength(length);
        observer.perLine = bytesPerLine;
        manager.setInsertMode(insert);
    }
    // Start and end of the main selection, or the caret position twice when there is none.
    std::pair<BYTEARRAYPOS, BYTEARRAYPOS> span() const
    {
        // Equal ends mean either one selected byte or a bare caret. Where this matters, a test
        // also checks mainSelection().
        const Selection* main = manager.mainSelection();
        if (main == nullptr)
            return {manager.caretPosition(), manager.caretPosition()};
        return {main->start(), main->end()};
    }

    RecordingObserver observer;
    Manager manager{&observer};
};

TEST_F(SelectionManagerTest, EnsureSelectionNeedsData)
{
    start(0, 16, false);
    EXPECT_EQ(manager.ensureSelection(), 0);
    EXPECT_EQ(manager.selectionCount(), 0);
    start(10, 16, false);
    // The result is the number of selections before the call: 0 although one is created here, then
    // 1 on the next call.
    EXPECT_EQ(manager.ensureSelection(), 0);
    EXPECT_EQ(manager.selectionCount(), 1);
    EXPECT_EQ(manager.ensureSelection(), 1);
    EXPECT_EQ(manager.mainSelection()->length(), 1u);
}

TEST_F(SelectionManagerTest, CaretIsClampedByMode)
{
    // Ten bytes are 0 to 9. Overwrite mode needs a byte under the caret, so 25 becomes 9; insert
    // mode also allows the place after the last byte, so 25 becomes 10.
    start(10, 16, false);
    manager.setCaretPosition(25);
    EXPECT_EQ(span(), std::make_pair(BYTEARRAYPOS{9}, BYTEARRAYPOS{9}));
    EXPECT_EQ(manager.caretPosition(), 9u);

    Manager insert(&observer);
    insert.setDataLength(10);
    insert.setInsertMode(true);
    insert.setCaretPosition(25);
    EXPECT_EQ(insert.caretPosition(), 10u);
    EXPECT_EQ(insert.mainSelection(), nullptr);
}

// An empty array has no byte to select and only position 0 for the caret; no gesture may touch a selection or
// compute a last byte of 2^64 - 1.
TEST_F(SelectionManagerTest, GesturesOnEmptyDataChangeNothing)
{
    for (bool insert : {false, true}) {
        start(0, 16, insert);
        observer.calls.clear();
        const std::vector<std::pair<const char*, std::function<bool()>>> gestures = {
            {"moveLeft", [&] { return manager.moveLeft(); }},
            {"moveRight", [&] { return manager.moveRight(1); }},
            {"moveUp", [&] { return manager.moveUp(); }},
            {"moveDown", [&] { return manager.moveDown(); }},
            {"extendLeft", [&] { return manager.extendLeft(); }},
            {"extendRight", [&] { return manager.extendRight(); }},
            {"extendUp", [&] { return manager.extendUp(); }},
            {"extendDown", [&] { return manager.extendDown(); }},
            {"extendToStart", [&] { return manager.extendToStart(); }},
            {"extendToEnd", [&] { return manager.extendToEnd(); }},
            {"extendToLineStart", [&] { return manager.extendToLineStart(); }},
            {"extendToLineEnd", [&] { return manager.extendToLineEnd(); }},
            {"selectAll", [&] { return manager.selectAll(); }},
            {"extendTo", [&] { return manager.extendTo(3); }},
            {"clickAt",
             [&] {
                 return manager.clickAt(BYTEARRAYRANGE{0, 1}, false);
             }},
            {"clickAt extend",
             [&] {
                 return manager.clickAt(BYTEARRAYRANGE{4, 1}, true);
             }},
            {"dragTo",
             [&] {
                 return manager.dragTo(BYTEARRAYRANGE{4, 1});
             }},
        };
        for (const auto& gesture : gestures) {
            // The state is checked after each gesture, not once at the end, since a later gesture
            // could undo what an earlier one changed.
            EXPECT_FALSE(gesture.second()) << gesture.first << (insert ? " insert" : " overwrite");
            EXPECT_EQ(manager.selectionCount(), 0) << gesture.first;
            EXPECT_EQ(manager.caretPosition(), 0u) << gesture.first;
        }
        EXPECT_TRUE(observer.calls.empty()) << observer.calls.front();
    }
}

// Without data there is no last byte to clamp to: overwrite mode keeps the position, insert mode clamps it to
// the length; neither creates a selection.
TEST_F(SelectionManagerTest, CaretOnEmptyDataIsReportedWithoutSelection)
{
    for (bool insert : {false, true}) {
        // The data length of a new manager is 0 without setDataLength(), which is the empty state
        // this test needs.
        Manager fresh(&observer);
        fresh.setInsertMode(insert);
        observer.calls.clear();
        EXPECT_TRUE(fresh.setCaretPosition(5));
        const BYTEARRAYPOS expected = insert ? 0 : 5;
        EXPECT_EQ(fresh.caretPosition(), expected);
        EXPECT_EQ(fresh.selectionCount(), 0);
        ASSERT_FALSE(observer.calls.empty());
        EXPECT_EQ(observer.calls.back(), "position " + std::to_string(expected));
    }
}

TEST_F(SelectionManagerTest, MovesStopAtTheEdges)
{
    // Two full lines, 0 to 15 and 16 to 31. Byte 31 has nothing to its right or below, so both
    // moves return false; down from byte 90 of 100 in the table below still moves, to byte 99.
    start(32, 16, false);
    manager.setCaretPosition(0);
    EXPECT_FALSE(manager.moveLeft());
    EXPECT_FALSE(manager.moveUp());
    manager.setCaretPosition(31);
    EXPECT_FALSE(manager.moveRight(1));
    EXPECT_FALSE(manager.moveDown());
    EXPECT_EQ(span(), std::make_pair(BYTEARRAYPOS{31}, BYTEARRAYPOS{31}));
}

// One row of the table. Rows are filled by position, so a new field in the middle shifts the
// values after it.
struct GestureCase {
    const char* name;
    bool insert;
    BYTEARRAYPOS caret; // where the gesture starts
    std::vector<std::function<bool(SelectionManager&)>> steps;
    BYTEARRAYPOS start; // the main selection afterwards, or the caret twice without one
    BYTEARRAYPOS end;
    // Tells a one-byte selection from a bare caret with the same span. In insert mode from 20,
    // extending left, left, right ends at 19 without a selection, while a single extension to the
    // left selects byte 19.
    bool selected;
    uint32_t direction;
};

std::function<bool(SelectionManager&)> step(bool (SelectionManager::*gesture)())
{
    return [gesture](SelectionManager& m) { return (m.*gesture)(); };
}

std::function<bool(SelectionManager&)> right()
{
    return [](SelectionManager& m) { return m.moveRight(1); };
}

// Captures by value, because the parameters are gone when the step runs. The length is the number
// of bytes under the click: offset 40 with length 3 selects 40 to 42.
std::function<bool(SelectionManager&)> click(BYTEARRAYPOS offset, bool extend, uint64_t length = 1)
{
    return [=](SelectionManager& m) { return m.clickAt(BYTEARRAYRANGE{offset, length}, extend); };
}

// Mode decides whether the target byte is included. From 20 in overwrite mode a drag to 25 selects
// 20 to 25; in insert mode a drag to 24 selects 20 to 23. The starting point stays fixed over
// several drags: 24 and then 17 gives 17 to 19, and 24 then 20 leaves a bare caret at 20.
std::function<bool(SelectionManager&)> drag(BYTEARRAYPOS offset)
{
    return [=](SelectionManager& m) { return m.dragTo(BYTEARRAYRANGE{offset, 1}); };
}

class Gestures : public SelectionManagerTest, public testing::WithParamInterface<GestureCase> {};

// 100 bytes, 16 per line.
TEST_P(Gestures, MoveAndExtendByTheNavigationRules)
{
    const GestureCase& c = GetParam();
    start(100, 16, c.insert);
    manager.setCaretPosition(c.caret);
    // Return values are ignored, as some rows hold a gesture that has nothing to do, such as
    // extendRight at byte 99, and check that the state stays as it was.
    for (const auto& s : c.steps)
        s(manager);
    EXPECT_EQ(span(), std::make_pair(c.start, c.end));
    EXPECT_EQ(manager.mainSelection() != nullptr, c.selected);
    EXPECT_EQ(manager.extendDirection(), c.direction);
}

const uint32_t kNone = SELECTION_DIRECTION_NONE;
const uint32_t kBack = SELECTION_DIRECTION_BACKWARD;
const uint32_t kForward = SELECTION_DIRECTION_FORWARD;

INSTANTIATE_TEST_SUITE_P(
    Navigation, Gestures,
    testing::Values(
        GestureCase{"Left", false, 20, {step(&SelectionManager::moveLeft)}, 19, 19, true, kNone},
        GestureCase{"Right", false, 20, {right()}, 21, 21, true, kNone},
        GestureCase{"Down", false, 20, {step(&SelectionManager::moveDown)}, 36, 36, true, kNone},
        GestureCase{"DownOnLastLineStopsAtLastByte",
                    false,
                    90,
                    {step(&SelectionManager::moveDown)},
                    99,
                    99,
                    true,
                    kNone},
        GestureCase{"Up", false, 20, {step(&SelectionManager::moveUp)}, 4, 4, true, kNone},
        GestureCase{"ShiftDown", false, 20, {step(&SelectionManager::extendDown)}, 20, 36, true, kForward},
        GestureCase{"ShiftDownThenUpCollapses",
                    false,
                    20,
                    {step(&SelectionManager::extendDown), step(&SelectionManager::extendUp)},
                    20,
                    20,
                    true,
                    kNone},
        GestureCase{"ShiftUp", false, 20, {step(&SelectionManager::extendUp)}, 4, 20, true, kBack},
        GestureCase{"ShiftUpOnFirstLineStopsAtZero",
                    false,
                    5,
                    {step(&SelectionManager::extendUp)},
                    0,
                    5,
                    true,
                    kBack},
        GestureCase{"ShiftLeftTwice",
                    false,
                    20,
                    {step(&SelectionManager::extendLeft), step(&SelectionManager::extendLeft)},
                    18,
                    20,
                    true,
                    kBack},
        GestureCase{"ShiftRightThenLeftCollapses",
                    false,
                    20,
                    {step(&SelectionManager::extendRight), step(&SelectionManager::extendLeft)},
                    20,
                    20,
                    true,
                    kNone},
        GestureCase{
            "ShiftRightAtLastByte", false, 99, {step(&SelectionManager::extendRight)}, 99, 99, true, kNone},
        GestureCase{"RightCollapsesRangeToItsEnd",
                    false,
                    20,
                    {step(&SelectionManager::extendRight), step(&SelectionManager::extendRight), right()},
                    22,
                    22,
                    true,
                    kNone},
        GestureCase{
            "ToLineStart", false, 20, {step(&SelectionManager::extendToLineStart)}, 16, 20, true, kNone},
        GestureCase{"ToLineEnd", false, 20, {step(&SelectionManager::extendToLineEnd)}, 20, 31, true, kNone},
        GestureCase{"ToLineEndOnShortLastLine",
                    false,
                    97,
                    {step(&SelectionManager::extendToLineEnd)},
                    97,
                    99,
                    true,
                    kNone},
        GestureCase{"ToStart", false, 20, {step(&SelectionManager::extendToStart)}, 0, 20, true, kBack},
        GestureCase{"ToEnd", false, 20, {step(&SelectionManager::extendToEnd)}, 20, 99, true, kForward},
        GestureCase{"SelectAll", false, 20, {step(&SelectionManager::selectAll)}, 0, 99, true, kNone},
        GestureCase{"ClickSingleByte", false, 20, {click(40, false)}, 40, 40, true, kNone},
        GestureCase{"ClickCharacterOfThreeBytes", false, 20, {click(40, false, 3)}, 40, 42, true, kNone},
        GestureCase{"ShiftClickAfter", false, 20, {click(40, true)}, 20, 40, true, kForward},
        GestureCase{"ShiftClickBefore", false, 20, {click(3, true)}, 3, 20, true, kBack},
        GestureCase{"DragForward", false, 20, {drag(25)}, 20, 25, true, kNone},
        GestureCase{"InsertLeft", true, 20, {step(&SelectionManager::moveLeft)}, 19, 19, false, kNone},
        GestureCase{"InsertRightAtEnd", true, 100, {right()}, 100, 100, false, kNone},
        GestureCase{"InsertDownToEnd", true, 90, {step(&SelectionManager::moveDown)}, 100, 100, false, kNone},
        GestureCase{"InsertShiftLeftSelectsByteBefore",
                    true,
                    20,
                    {step(&SelectionManager::extendLeft)},
                    19,
                    19,
                    true,
                    kNone},
        GestureCase{
            "InsertShiftLeftAtStart", true, 0, {step(&SelectionManager::extendLeft)}, 0, 0, false, kNone},
        GestureCase{"InsertShiftRightAtEnd",
                    true,
                    100,
                    {step(&SelectionManager::extendRight)},
                    100,
                    100,
                    false,
                    kNone},
        GestureCase{"InsertShiftRightShrinkingToOneByteLeavesCaret",
                    true,
                    20,
                    {step(&SelectionManager::extendLeft), step(&SelectionManager::extendLeft),
                     step(&SelectionManager::extendRight)},
                    19,
                    19,
                    false,
                    kNone},
        GestureCase{"InsertShiftClickAtEnd", true, 20, {click(100, true)}, 20, 99, true, kNone},
        GestureCase{"InsertShiftClickBefore", true, 20, {click(10, true)}, 10, 19, true, kNone},
        GestureCase{"InsertDragForwardSelectsBytesBetween", true, 20, {drag(24)}, 20, 23, true, kForward},
        GestureCase{"InsertDragBackward", true, 20, {drag(17)}, 17, 19, true, kBack},
        GestureCase{
            "InsertDragForwardThenBackPastStart", true, 20, {drag(24), drag(17)}, 17, 19, true, kBack},
        GestureCase{
            "InsertDragBackToStartLeavesCaret", true, 20, {drag(24), drag(20)}, 20, 20, false, kNone}),
    [](const testing::TestParamInfo<GestureCase>& info) { return info.param.name; });

TEST_F(SelectionManagerTest, SelectAllOfOneSelectedByteChangesNothing)
{
    start(1, 16, false);
    // In overwrite mode this already selects byte 0, the whole array, so selectAll() has nothing
    // to change and returns false.
    manager.setCaretPosition(0);
    EXPECT_FALSE(manager.selectAll());
}

TEST_F(SelectionManagerTest, ShorterDataPullsCaretAndSelectionBack)
{
    start(50, 16, true);
    manager.setCaretPosition(40);
    observer.calls.clear();
    // Only the manager is told the shorter length. The caret at 40 moves to 30, the place after
    // the last byte, and with no selection there is just one call.
    manager.setDataLength(30);
    EXPECT_EQ(manager.caretPosition(), 30u);
    EXPECT_EQ(observer.calls, std::vector<std::string>{"position 30"});

    start(50, 16, false);
    manager.setCaretPosition(45);
    // In overwrite mode the pull goes to the last byte, 29, and the one-byte selection moves
    // along; at length 0 no byte is left to select and the selection is removed.
    manager.setDataLength(30);
    EXPECT_EQ(span(), std::make_pair(BYTEARRAYPOS{29}, BYTEARRAYPOS{29}));
    manager.setDataLength(0);
    EXPECT_EQ(manager.selectionCount(), 0);
}

TEST_F(SelectionManagerTest, SetCaretReportsAndRequestsVisibility)
{
    start(100, 16, false);
    manager.setCaretPosition(0);
    observer.calls.clear();
    EXPECT_TRUE(manager.setCaretPosition(40));
    // Order and repeats both count in this comparison: the view is asked to show 40 before the
    // range call and again before the last position call.
    EXPECT_EQ(observer.calls,
              (std::vector<std::string>{"visible 40", "range", "position 40", "visible 40", "position 40"}));
}

TEST(Selection, SetNotifiesTheMovedEnd)
{
    RecordingObserver observer;
    observer.length = 100;
    Selection selection(&observer);
    EXPECT_TRUE(selection.set(10, 10, true, true));
    EXPECT_FALSE(selection.set(10, 10, true, true));
    observer.calls.clear();
    EXPECT_TRUE(selection.set(10, 20, true, false));
    // Only the end moved, from 10 to 20, so only it is made visible. With the last argument false
    // no range call follows, unlike setStart() below.
    EXPECT_EQ(observer.calls, std::vector<std::string>{"visible 20"});
    observer.calls.clear();
    selection.setStart(5);
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"visible 5", "range"}));
    EXPECT_EQ(selection.start(), 5u);
    // The cast gives 2^64 - 1, which the observer rejects, so the start stays 5. The end of 100
    // below is refused too, being one past the last valid position.
    selection.setStart(static_cast<BYTEARRAYPOS>(-1));
    EXPECT_EQ(selection.start(), 5u);
    selection.setEnd(100);
    EXPECT_EQ(selection.end(), 20u);
    // Halfway between 5 and 20 is 12.5, rounded down; the length counts both ends, 20 - 5 + 1 =
    // 16.
    EXPECT_EQ(selection.middle(), 12u);
    EXPECT_EQ(selection.length(), 16u);
}

} // namespace
