// A platform for the hex editor core that records what the core asks of it: drawing operations, scrolling,
// timers and notifications. Used by the core's tests, its benchmark and its fuzz target, all without Qt.
#ifndef PLENWOOD_TESTS_SRC_FAKE_HEXPLATFORM_H
#define PLENWOOD_TESTS_SRC_FAKE_HEXPLATFORM_H

#include "src/HexEditor/HexEditorCore.h"
#include "src/HexEditor/Selection.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace hexfake {

// One recorded drawing operation. Path points and rectangles are in the core's drawing coordinates.
struct DrawCall {
    std::string op; // "translate", "fillRect", "beginPath", "moveTo", "lineTo", "closePath", "fillPath",
                    // "strokePath", "setPenColor", "drawText", "fontAscent", "endDrawing"
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    // Operations that carry no colour keep this black, so the field means something only for those
    // that pass one, such as fillRect or strokePath.
    RGBCOLOR color = {0, 0, 0};
    std::u16string text;
};

inline bool sameColor(const RGBCOLOR& a, const RGBCOLOR& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// One outline as drawn: its corners and how it was painted.
struct Path {
    std::vector<std::pair<double, double>> points;
    bool filled = false;
    // Holds black until a fill is seen, so check `filled` before comparing it; a real black fill
    // looks the same. `stroke` depends on `stroked` in the same way.
    RGBCOLOR fill = {0, 0, 0};
    bool stroked = false;
    RGBCOLOR stroke = {0, 0, 0};
};

// Walks the calls in order, with each beginPath opening a new entry that later points and paints
// are added to. closePath adds no point, so the first corner is not repeated at the end:
// beginPath, moveTo(0, 0), lineTo(8, 0), lineTo(8, 14), closePath, fillPath gives one filled path
// with three points.
inline std::vector<Path> pathsOf(const std::vector<DrawCall>& calls)
{
    std::vector<Path> paths;
    for (const DrawCall& call : calls) {
        if (call.op == "beginPath") {
            paths.emplace_back();
        } else if (paths.empty()) {
            // Calls ahead of the first beginPath belong to no outline, and back() on an empty
            // vector would be undefined.
            continue;
        } else if (call.op == "moveTo" || call.op == "lineTo") {
            paths.back().points.emplace_back(call.x, call.y);
        } else if (call.op == "fillPath") {
            paths.back().filled = true;
            // If one path is filled twice, the later colour replaces the earlier one.
            paths.back().fill = call.color;
        } else if (call.op == "strokePath") {
            paths.back().stroked = true;
            paths.back().stroke = call.color;
        }
    }
    return paths;
}

// Overrides both notifications, counting changes of the count and ignoring changes of a single
// selection; the observer passed in receives its own calls.
class FakeSelectionManager : public SelectionManager {
public:
    explicit FakeSelectionManager(SelectionObserver* observer) : SelectionManager(observer) {}
    void selectionCountChanged() override { ++countChanges; }
    void selectionChanged(Selection* selection) override {}
    int countChanges = 0;
};

class FakeHexPlatform : public HexEditorCore {
public:
    static constexpr double kCharWidth = 8.0;
    static constexpr double kLineSpacing = 12.0; // a line height of 14 with the margins
    // Ten lines of height 14 fit in this exactly.
    static constexpr double kViewportHeight = 140.0;

    // With `record` off only counts are kept, for benchmarks.
    explicit FakeHexPlatform(bool record = true) : HexEditorCore(&manager_), manager_(this), record_(record)
    {
        // Fixed metrics stand in for a real font, so expected positions can be worked out by hand:
        // the fifth cell of a run starts 4 * 8 = 32 to the right of the first.
        setCharWidth(kCharWidth);
        setFontHeight(10.0);
        setLineSpacing(kLineSpacing);
        setViewportWidth(1000.0);
    }
    // Detaches the array while manager_ and the recording members still exist. Once this body ends
    // they are destroyed before the base class destructor runs, and virtual calls no longer reach
    // these overrides.
    ~FakeHexPlatform() override { setByteArray(nullptr); }

    FakeSelectionManager& manager() { return manager_; }

    // Selection observer and platform operations.
    void ensurePositionVisible(BYTEARRAYPOS position) override { ensured.push_back(position); }
    void notifySelectionChanged(Selection* selection) override { ++selectionNotifications; }
    void notifyLinePropertiesChanged() override { ++linePropertyNotifications; }
    double viewportHeight() override { return viewport; }
    void setContentMinimumWidth(int width) override { minimumWidths.push_back(width); }
    void setContentHeight(uint64_t height) override { reportedContentHeight = height; }
    void setScrollOffset(uint64_t offset) override { scrollOffsets.push_back(offset); }
    double maximumCoordinate() override { return 0xFFFFFE; }
    void redraw() override { ++redraws; }
    void fontAscent() override { add("fontAscent"); }
    void endDrawing() override { add("endDrawing"); }
    void translate(const HexPoint& point) override { add("translate", point.x, point.y); }
    void fillRect(const HexRect& rect, const RGBCOLOR& color) override
    {
        add("fillRect", rect.x, rect.y, rect.width, rect.height, &color);
    }
    void beginPath() override { add("beginPath"); }
    void closePath() override { add("closePath"); }
    // The zeros fill the geometry parameters of add(), which come before the colour.
    void strokePath(const RGBCOLOR& color) override { add("strokePath", 0, 0, 0, 0, &color); }
    void fillPath(const RGBCOLOR& color) override { add("fillPath", 0, 0, 0, 0, &color); }
    void moveTo(double x, double y) override { add("moveTo", x, y); }
    void lineTo(double x, double y) override { add("lineTo", x, y); }
    void setPenColor(const RGBCOLOR& color) override { add("setPenColor", 0, 0, 0, 0, &color); }
    void drawText(const HexPoint& point, const char16_t* cells, uint32_t count) override
    {
        // Text is counted here and not in `operations`, since this method bypasses add(). One
        // fillRect and two drawText calls leave operations at 1 and textRuns at 2, whether or not
        // recording is on.
        ++textRuns;
        if (!record_)
            return;
        DrawCall call;
        call.op = "drawText";
        call.x = point.x;
        call.y = point.y;
        // Copies exactly `count` code units, so the cells need no terminator and their buffer may
        // be reused after the call.
        call.text.assign(cells, count);
        calls.push_back(call);
    }
    // A fixed-width font, but for characters that take no room (soft hyphen, zero-width space, combining
    // marks).
    void measureCells(const char16_t* cells, uint32_t count, GrowArray<double>* widths) override
    {
        // When the reservation fails, the method returns before touching `count` or any width.
        if (widths->reserve(count) != RC_SUCCESS)
            return;
        for (uint32_t i = 0; i < count; ++i) {
            const char16_t c = cells[i];
            const bool zero = c == 0x00AD || c == 0x200B || (c >= 0x0300 && c <= 0x036F);
            // The cells 'A', U+0301, 'B' measure 8, 0, 8, so 'B' starts where the accent does.
            widths->data[i] = zero ? 0.0 : kCharWidth;
        }
        // Set, not added to: each call replaces the previous measurement.
        widths->count = count;
    }
    void controlUpHook() override { ++controlUps; }
    void controlDownHook() override { ++controlDowns; }
    void startCaretTimer() override { ++caretTimerStarts; }
    void stopCaretTimer() override { ++caretTimerStops; }
    void updateCaretTimer() override { ++caretTimerUpdates; }
    void beep() override { ++beeps; }

    // What was drawn, and helpers to read it.
    std::vector<DrawCall> calls;
    // Returns copies in drawing order, which stay valid after the next paint() clears `calls`.
    // With recording off the result is empty.
    std::vector<DrawCall> callsOf(const std::string& op) const
    {
        std::vector<DrawCall> found;
        for (const DrawCall& call : calls)
            if (call.op == op)
                found.push_back(call);
        return found;
    }
    // The texts of the drawText calls in order.
    std::vector<std::u16string> texts() const
    {
        std::vector<std::u16string> found;
        for (const DrawCall& call : calls)
            if (call.op == "drawText")
                found.push_back(call.text);
        return found;
    }
    void paint(double y = 0, double height = kViewportHeight)
    {
        // Only the recorded calls start afresh. The counters and the other vectors run on across
        // paints, so a test that wants one paint's share must compare before and after.
        calls.clear();
        // The width matches the viewport width set in the constructor; `y` and `height` choose the
        // horizontal strip to draw.
        draw(HexRect{0, y, 1000.0, height});
    }

    // A test may assign this to change what viewportHeight() reports. The default height of
    // paint() stays at kViewportHeight and does not follow it.
    double viewport = kViewportHeight;
    std::vector<BYTEARRAYPOS> ensured;
    std::vector<int> minimumWidths;
    std::vector<uint64_t> scrollOffsets;
    // Keeps just the latest report, unlike the vectors above, which keep the whole sequence.
    uint64_t reportedContentHeight = 0;
    int redraws = 0;
    int beeps = 0;
    int selectionNotifications = 0;
    int linePropertyNotifications = 0;
    int controlUps = 0;
    int controlDowns = 0;
    int caretTimerStarts = 0;
    int caretTimerStops = 0;
    int caretTimerUpdates = 0;
    uint64_t textRuns = 0;
    uint64_t operations = 0;

private:
    // Shared recorder for the operations other than drawText; arguments left out are stored as
    // zero.
    void add(const char* op, double x = 0, double y = 0, double width = 0, double height = 0,
             const RGBCOLOR* color = nullptr)
    {
        // Counted ahead of the recording check, so benchmarks still get totals without the cost of
        // storing calls.
        ++operations;
        if (!record_)
            return;
        DrawCall call;
        call.op = op;
        call.x = x;
        call.y = y;
        call.width = width;
        call.height = height;
        // The colour is copied through the pointer, so the record does not depend on the caller's
        // object living on.
        if (color != nullptr)
            call.color = *color;
        calls.push_back(call);
    }

    // The base class is constructed before this member and so receives only its address; the
    // manager can be used from the constructor's body onwards.
    FakeSelectionManager manager_;
    bool record_;
};

} // namespace hexfake

#endif
