/*
 * Keeps the state of a hex view: the attached byte array, the layout in pixels, the scroll offset,
 * the caret and half-typed bytes, and paints the offset column, hex pane and text pane. Input
 * changes the SelectionManager or edits the array inside an EditBracket; the array's observer
 * callback then rereads the length and lays the view out again. Layout steps build on one another:
 * offset column, widths, bytes per line, content height. Drawing asks the line producer for the
 * rows in the update rectangle. The measured cell widths in widths_ are shared scratch, valid
 * until the next measureText.
 */
#include "src/HexEditor/HexEditorCore.h"

#include "c/error.h"
#include "c/lineproducersimple.h"
#include "c/mem.h"
#include "c/strutil.h"
#include "c/textformat.h"
#include "c/trace.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

ENGINE_SOURCE("src/HexEditor/HexEditorCore");

namespace {

// An edit bracket of the array that is closed on every path, failures included, so observers never see a
// bracket left open.
class EditBracket {
public:
    // Opens nothing yet and takes no reference of its own: the array must outlive the bracket,
    // which holds here because array_ keeps it during an edit.
    explicit EditBracket(ByteArray* array) : array_(array) {}
    ~EditBracket()
    {
        // Reached with open_ still set when an RC_TRY between start and end left the method early.
        // A destructor has no way to return the failure, so it is traced.
        if (open_) {
            const RC rc = ByteArrayEndEditing(array_);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
    }
    EditBracket(const EditBracket&) = delete;
    EditBracket& operator=(const EditBracket&) = delete;

    RC start(BYTEARRAY_CHANGE change, const BYTEARRAYRANGE* range)
    {
        // A refused start may leave the kind stored in the array; the end call resets it.
        open_ = true;
        RC_TRY(ByteArrayStartEditing(array_, change, range));
        return RC_SUCCESS;
    }
    RC end()
    {
        // Cleared before the call, so that a failing end is not tried a second time by the
        // destructor.
        open_ = false;
        RC_TRY(ByteArrayEndEditing(array_));
        return RC_SUCCESS;
    }

private:
    ByteArray* array_;
    bool open_ = false;
};

// A double made a count or an index without undefined conversions: NaN and negatives give 0.
uint64_t toIndex(double value, uint64_t limit)
{
    if (!(value >= 0))
        return 0;
    // The comparison comes before the cast because converting a double that does not fit is
    // undefined. UINT64_MAX as a double rounds up to 2^64, and the next smaller double still fits
    // in 64 bits, so the limit UINT64_MAX works too.
    if (value >= static_cast<double>(limit))
        return limit;
    return static_cast<uint64_t>(value);
}

// An exact comparison: a colour of 0.999 in one channel is not white. drawResults uses it to treat
// a white fill as no fill.
bool isWhite(const RGBCOLOR& color)
{
    return color.red == 1.0f && color.green == 1.0f && color.blue == 1.0f;
}

// Arrow key gestures: rows for no modifier, shift, and shift with control; columns for left, right, up, down.
using ArrowGesture = bool (*)(SelectionManager&);
// The column is computed as key - HEX_KEY_LEFT in keyPress, so the four arrow key values must stay
// consecutive in the order left, right, up, down. Reordering either side sends keys to the wrong
// gesture.
const ArrowGesture kArrowGestures[3][4] = {
    {[](SelectionManager& m) { return m.moveLeft(); }, [](SelectionManager& m) { return m.moveRight(1); },
     [](SelectionManager& m) { return m.moveUp(); }, [](SelectionManager& m) { return m.moveDown(); }},
    {[](SelectionManager& m) { return m.extendLeft(); }, [](SelectionManager& m) { return m.extendRight(); },
     [](SelectionManager& m) { return m.extendUp(); }, [](SelectionManager& m) { return m.extendDown(); }},
    {[](SelectionManager& m) { return m.extendToLineStart(); },
     [](SelectionManager& m) { return m.extendToLineEnd(); },
     [](SelectionManager& m) { return m.extendToStart(); },
     [](SelectionManager& m) { return m.extendToEnd(); }},
};

// Hands a setting to the line producer when there is one; false, traced, when the producer refuses it.
template <typename Value>
bool setOnProducer(LineProducer* producer, RC (*setter)(LineProducer*, Value), Value value)
{
    // Having no producer counts as success, so a caller goes on to store its value or lay out
    // again; attachArray hands the stored settings to the next producer.
    if (producer == nullptr)
        return true;
    const RC rc = setter(producer, value);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return false;
    }
    return true;
}

// Where the outline of a byte range runs: its first and last edge, the edges of the pane's lines, the top
// and bottom of its first line and of its last line.
struct RangeEdges {
    // The horizontal edges already contain the inset, and the vertical ones are relative to the
    // drawing origin, with the scroll position subtracted. When the range lies on one line,
    // outline uses just left, right, top and bottom.
    double left;
    double right;
    double lineStart;
    double lineEnd;
    double top;
    double firstBottom;
    double lastTop;
    double bottom;
};

} // namespace

// A closed outline of up to eight corners, in drawing coordinates; empty (count 0) draws nothing.
struct HexEditorCore::Shape {
    // Eight is the exact maximum: four corners for a range over several lines, plus two for each
    // of the two notches. add does not check the bound, so a new corner in outline needs larger
    // arrays.
    double x[8];
    double y[8];
    int count = 0;
    void add(double px, double py)
    {
        x[count] = px;
        y[count] = py;
        ++count;
    }
    // A rectangle on one line; over several, the full lines with a notch where the range starts after the
    // first line's start (cutFirst) or ends before the last line's end (cutLast).
    void outline(const RangeEdges& e, bool oneLine, bool cutFirst, bool cutLast)
    {
        // Starting over from zero lets a caller reuse one Shape, as drawRange does for the hex
        // pane and then the text pane.
        count = 0;
        add(e.left, e.top);
        if (oneLine) {
            add(e.right, e.top);
            add(e.right, e.bottom);
            add(e.left, e.bottom);
            return;
        }
        // Corners run clockwise from the top left of the first byte. Without cutLast the next
        // corner is right at the bottom, so the edge is vertical only if right equals lineEnd;
        // likewise left must equal lineStart without cutFirst. drawPath adds the closing edge.
        add(e.lineEnd, e.top);
        if (cutLast) {
            add(e.lineEnd, e.lastTop);
            add(e.right, e.lastTop);
        }
        add(e.right, e.bottom);
        add(e.lineStart, e.bottom);
        if (cutFirst) {
            add(e.lineStart, e.firstBottom);
            add(e.left, e.firstBottom);
        }
    }
};

// A selection's outlines in both panes, made by the fill pass and drawn again by the outline pass.
struct HexEditorCore::SelectionShapes {
    Shape hex;
    Shape text; // empty while the text pane is hidden or when its shape could not be made
    // False when an end of the range splits a character; both passes then replace a text fill by
    // the provisional colour through textFillOf.
    bool aligned = true;
};

// The selection manager is borrowed: the destructor does not release it, and most methods use it
// without a null test, so it must be there for the life of the core.
HexEditorCore::HexEditorCore(SelectionManager* selectionManager) : selectionManager_(selectionManager)
{
    strncpy(encoding_, StringEncodingDefault, STRING_ENCODING_NAME_MAX);
    // strncpy writes no terminator when the name fills the whole length, so it is set by hand. The
    // buffer therefore needs STRING_ENCODING_NAME_MAX + 1 characters.
    encoding_[STRING_ENCODING_NAME_MAX] = '\0';
    const RC rc = StringFactoryCreate(&factory_, nullptr, 0);
    if (rc != RC_SUCCESS) {
        factory_ = nullptr;
        RC_FAIL(rc);
    }
}

HexEditorCore::~HexEditorCore()
{
    // The array and its producer go first, since the producer was created with factory_ and must
    // not outlive it.
    detachArray();
    RC_RELEASE(SortedCollectionDestroy, searchHits_);
    RC_RELEASE(StringFactoryDestroy, factory_);
}

// ---------------------------------------------------------------------------------------------------------
// Selection observer

void HexEditorCore::positionChanged(BYTEARRAYPOS position)
{
    // Unlike insertPositionChanged and selectionRangeChanged, this leaves a half-typed byte
    // pending.
    redraw();
}

void HexEditorCore::insertPositionChanged(BYTEARRAYPOS position)
{
    // The caret boundary moved away from a provisional byte: its second digit must not replace it.
    clearPendingNibble();
    redraw();
}

void HexEditorCore::refresh()
{
    redraw();
}

void HexEditorCore::selectionAdded()
{
    updateCaretTimer();
    redraw();
}

bool HexEditorCore::isValidPosition(BYTEARRAYPOS position)
{
    // The position just behind the last byte is not valid here, although the caret in insert mode
    // may stand there. In an empty array no position is valid.
    return position < dataLength_;
}

void HexEditorCore::selectionRangeChanged(Selection* selection)
{
    // Edits call the selection manager while a digit is pending, and this callback drops that
    // digit. The digit methods therefore read the pending state into locals before they edit.
    clearPendingNibble();
    redraw();
}

// ---------------------------------------------------------------------------------------------------------
// Array, layout and scrolling

RC HexEditorCore::byteArrayChanged(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                                   BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range)
{
    // Changes are followed once they have happened; at the begin call the length would still be
    // the old one.
    if (begin || context == nullptr)
        return RC_SUCCESS;
    // The context is the `this` that attachArray registered. detachArray removes the observer with
    // the same function and pointer, so the two calls must keep matching.
    HexEditorCore* core = static_cast<HexEditorCore*>(context);
    switch (operation) {
    case BYTEARRAY_OPERATION_INSERT:
    case BYTEARRAY_OPERATION_DELETE: {
        // The array's operation has happened; a failure to follow it is traced, not handed back to it.
        const RC rc = core->followLength();
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        break;
    }
    case BYTEARRAY_OPERATION_EDIT:
        break;
    default:
        TraceMessage(nullptr, kEngineSource, __LINE__, "Unknown byte array operation: '%d'",
                     static_cast<int>(operation));
        break;
    }
    return RC_SUCCESS;
}

RC HexEditorCore::followLength()
{
    if (producer_ == nullptr)
        return RC_SUCCESS;
    // The length comes first because the selection manager, the offset column and the content
    // height are brought up to date for it. A failure here leaves the layout as it was.
    RC_TRY(LineProducerQueryLength(producer_, &dataLength_));
    selectionManager_->setDataLength(dataLength_);
    RC_TRY(updateOffsetColumn());
    updateWidths();
    updateContentHeight();
    redraw();
    return RC_SUCCESS;
}

void HexEditorCore::detachArray()
{
    // The producer held bytes per line while it existed; the core keeps it until the next one.
    if (producer_ != nullptr)
        detachedBytesPerLine_ = bytesPerLine();
    // observing_ is set once registration has succeeded, so cleaning up after an attachArray that
    // failed earlier does not remove an observer that was not added. The removal comes while
    // array_ still holds its reference.
    if (observing_) {
        if (ByteArrayRemoveObserver(array_, byteArrayChanged, this) != RC_SUCCESS)
            ErrorReportDestroy(kEngineSource, __LINE__, "array_", "ByteArrayRemoveObserver");
        observing_ = false;
    }
    // The view and the producer were made from the array, so they are released before the
    // reference to it.
    RC_RELEASE(ByteViewDestroy, view_);
    RC_RELEASE(LineProducerDestroy, producer_);
    RC_RELEASE(ByteArrayDestroy, array_);
    dataLength_ = 0;
}

RC HexEditorCore::attachArray(ByteArray* array)
{
    // Takes the core's own reference, released in detachArray. If a later step fails, this method
    // returns with part of the members set; setByteArray then calls detachArray to undo them.
    RC_TRY(ByteArrayRetain(&array_, array));
    RC_TRY(LineProducerSimpleCreate(&producer_, array, factory_));
    // A new producer starts from its own defaults; the view's settings must survive a change of file.
    RC_TRY(LineProducerSetEncoding(producer_, encoding_));
    RC_TRY(LineProducerSetLineNumberFormat(producer_, static_cast<LINE_NUMBER_FORMAT>(lineNumberFormat_)));
    RC_TRY(LineProducerSetDisplayPrefix(producer_, displayPrefix_));
    RC_TRY(LineProducerSetBytesPerLine(producer_, detachedBytesPerLine_));
    // The same condition on the results as in isTextPaneShown. Both must change together, or the
    // producer and the layout disagree about the text pane.
    RC_TRY(LineProducerSetDisplayOption(producer_, results_ == nullptr || displayTextWithResults_));
    RC_TRY(LineProducerSetMarkUndecodable(producer_, highlightInvalidBytes_));
    RC_TRY(LineProducerQueryLength(producer_, &dataLength_));
    // Registered after the producer's own observer, so the producer's widths are current when this one runs.
    RC_TRY(ByteArrayAddObserver(array, byteArrayChanged, this));
    observing_ = true;
    // Created last. draw takes a missing view_ to mean that nothing is attached and paints just
    // the background.
    RC_TRY(ByteViewCreate(&view_, array));
    return RC_SUCCESS;
}

void HexEditorCore::setByteArray(ByteArray* array)
{
    detachArray();
    clearPendingNibble();
    preEditActive_ = false;
    if (array != nullptr) {
        // Remembered now because detachArray, called on failure, overwrites detachedBytesPerLine_
        // with what the half-prepared producer reports.
        const uint32_t wanted = detachedBytesPerLine_;
        const RC rc = attachArray(array);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            detachArray();
            // A producer that failed on the way may never have taken the value: keep the one it was given.
            detachedBytesPerLine_ = wanted;
        }
    }
    // Runs for a null array and after a failure too, with length 0. The manager learns the new
    // length before the selections are cleared and the caret goes to the start, so the old file's
    // positions do not carry over.
    selectionManager_->setDataLength(dataLength_);
    selectionManager_->clearSelections();
    selectionManager_->setCaretPosition(0);
    const RC rc = updateOffsetColumn();
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    updateWidths();
    updateAutomaticBytesPerLine();
    updateContentHeight();
    // Done after the layout, which may already have pulled the offset back. The view is told of
    // the reset when the offset was not 0 before.
    if (scrollOffset_ != 0) {
        scrollOffset_ = 0;
        setScrollOffset(0);
    }
    updateCaretRect();
    redraw();
}

RC HexEditorCore::updateOffsetColumn()
{
    // Stays 0 without a producer, so the offset column then takes no width.
    uint32_t columns = 0;
    if (producer_ != nullptr)
        RC_TRY(LineProducerQueryOffsetColumnWidth(producer_, &columns));
    const double width = static_cast<double>(columns) * charWidth_;
    // The same inputs give the same double, so an exact comparison is enough to notify on real
    // changes alone. The new width is stored before the notification, so a listener that asks for
    // minimumWidth gets the new value.
    if (width != offsetWidth_) {
        offsetWidth_ = width;
        notifyLinePropertiesChanged();
    }
    return RC_SUCCESS;
}

bool HexEditorCore::isTextPaneShown() const
{
    // Results hide the text pane unless the setting asks for both. A viewport without width hides
    // it as well, so setViewportWidth has to update the widths again.
    return (results_ == nullptr || displayTextWithResults_) && viewportWidth_ > 0;
}

void HexEditorCore::updateWidths()
{
    const double perLine = bytesPerLine();
    gap_ = charWidth_;
    // Each byte takes three characters, two digits and a space. With 16 bytes per line and
    // characters 8 wide the hex pane is 384 wide and the text pane, at one character per byte,
    // 128.
    hexWidth_ = 3.0 * perLine * charWidth_;
    const bool shown = isTextPaneShown();
    gapAfterHex_ = shown ? charWidth_ : 0;
    textWidth_ = shown ? perLine * charWidth_ : 0;
}

uint64_t HexEditorCore::lineCount() const
{
    uint64_t count = 0;
    // A failed query counts as no lines, so draw paints no rows instead of asking the producer for
    // them.
    if (producer_ != nullptr && LineProducerQueryLineCount(producer_, &count) != RC_SUCCESS)
        return 0;
    return count;
}

void HexEditorCore::updateContentHeight()
{
    // At least one line, so an empty view still has the height of the line where its caret stands.
    const uint64_t lines = std::max<uint64_t>(lineCount(), 1);
    contentHeight_ = static_cast<uint64_t>(ceil(static_cast<double>(lines) * lineHeight_));
    const double viewport = viewportHeight();
    // Shrinking content may leave the offset past the end. With content 1000, viewport 300 and
    // offset 800, the offset becomes 700. Content shorter than the viewport gives a negative
    // difference, which toIndex turns into 0.
    if (static_cast<double>(scrollOffset_) + viewport > static_cast<double>(contentHeight_)) {
        const uint64_t offset = toIndex(static_cast<double>(contentHeight_) - viewport, contentHeight_);
        if (offset != scrollOffset_) {
            scrollOffset_ = offset;
            setScrollOffset(offset);
            redraw();
        }
    }
    setContentHeight(contentHeight_);
}

uint32_t HexEditorCore::bytesPerLine() const
{
    uint32_t bytesPerLine = detachedBytesPerLine_;
    // The producer's value wins while there is one; the core's own copy serves without a producer
    // or when the query fails. Positions are divided by the result, so it must not be 0.
    if (producer_ != nullptr && LineProducerQueryBytesPerLine(producer_, &bytesPerLine) != RC_SUCCESS)
        return detachedBytesPerLine_;
    return bytesPerLine;
}

// Both callers pass at least 1, on which the divisions by the line length rely.
void HexEditorCore::applyBytesPerLine(uint32_t bytesPerLine)
{
    // The first byte of the top line stays in view.
    const uint32_t previous = this->bytesPerLine();
    const uint64_t topLine = toIndex(floor(static_cast<double>(scrollOffset_) / lineHeight_), UINT64_MAX);
    const uint64_t topByte = topLine * static_cast<uint64_t>(previous);
    if (producer_ == nullptr) {
        detachedBytesPerLine_ = bytesPerLine;
    } else {
        // A refusal leaves the producer's value, and so the whole view, as it was; a listener's failure
        // after the producer took the value still needs the layout below.
        const RC rc = LineProducerSetBytesPerLine(producer_, bytesPerLine);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Read back instead of taken from the argument, since the producer may have kept its old
    // value. Nothing needs laying out when the number is the same.
    const uint32_t applied = this->bytesPerLine();
    if (applied == previous)
        return;
    if (updateOffsetColumn() != RC_SUCCESS)
        return;
    updateWidths();
    // Must come before scrollTo, which limits its target by the content height. The other way
    // round, the old height could cut off the wanted line.
    updateContentHeight();
    scrollTo(static_cast<double>(topByte / applied) * lineHeight_, false);
    updateCaretRect();
    redraw();
}

void HexEditorCore::updateAutomaticBytesPerLine()
{
    if (fixedBytesPerLine_ || charWidth_ <= 0)
        return;
    // With a viewport of 800, margin 10, offset column 64 and characters 8 wide, 718 remain. The
    // gap after the hex pane takes 8 and each byte four characters, so 710 / 32 gives 22 bytes per
    // line.
    const double available = viewportWidth_ - leftMargin_ - offsetWidth_ - gap_;
    const double perByte = isTextPaneShown() ? 4.0 * charWidth_ : 3.0 * charWidth_;
    const double gapAfterHex = isTextPaneShown() ? charWidth_ : 0;
    const uint64_t n = toIndex(floor((available - gapAfterHex) / perByte), LINE_PRODUCER_MAX_BYTES_PER_LINE);
    // A window too narrow for one byte gives 0, through toIndex even for negative space, and keeps
    // the current number instead of making lines without bytes.
    if (n < 1 || n == bytesPerLine())
        return;
    applyBytesPerLine(static_cast<uint32_t>(n));
}

void HexEditorCore::setBytesPerLine(int bytesPerLine)
{
    // While the number is automatic the argument is ignored and the fit to the viewport is
    // computed again.
    if (!fixedBytesPerLine_) {
        updateAutomaticBytesPerLine();
        return;
    }
    // Checked here too, since without a producer the core holds the value itself.
    if (bytesPerLine > static_cast<int64_t>(LINE_PRODUCER_MAX_BYTES_PER_LINE)) {
        RC_FAIL(RC_INVALID_PARAMETER);
        return;
    }
    // Zero, a negative number or the current one changes no layout. The test for at least 1 must
    // come first, since the cast would turn a negative value into a large one.
    if (bytesPerLine >= 1 && static_cast<uint32_t>(bytesPerLine) != this->bytesPerLine())
        applyBytesPerLine(static_cast<uint32_t>(bytesPerLine));
    else
        setContentMinimumWidth(0);
}

void HexEditorCore::setFixedBytesPerLine(bool fixed)
{
    // Switching to fixed keeps the current number, because the automatic update then returns at
    // once. Switching back fits the viewport immediately.
    fixedBytesPerLine_ = fixed;
    updateAutomaticBytesPerLine();
}

void HexEditorCore::setViewportWidth(double width)
{
    viewportWidth_ = width;
    // The widths come first because the automatic number reads gap_, and the viewport width
    // decides whether the text pane is shown at all.
    updateWidths();
    updateAutomaticBytesPerLine();
}

void HexEditorCore::setCharWidth(double width)
{
    charWidth_ = width;
    relayout();
}

void HexEditorCore::setFontHeight(double height)
{
    fontHeight_ = height;
    baselineOffset_ = static_cast<int>(lineHeight_ - height + lineMargin_);
}

void HexEditorCore::setLineSpacing(double spacing)
{
    // Every line-to-pixel conversion divides by the line height.
    lineHeight_ = std::max(2.0 * lineMargin_ + spacing, 1.0);
    baselineOffset_ = static_cast<int>(spacing - fontHeight_ + lineMargin_);
    updateContentHeight();
}

void HexEditorCore::relayout()
{
    // The order matters: the automatic bytes per line need the offset column's width, and the
    // content height depends on the bytes per line that result.
    updateOffsetColumn();
    updateWidths();
    updateAutomaticBytesPerLine();
    updateContentHeight();
    redraw();
}

void HexEditorCore::setDisplayPrefix(bool displayPrefix)
{
    // Stored before the producer is asked, so the setting also reaches a producer that attachArray
    // creates later.
    displayPrefix_ = displayPrefix;
    if (setOnProducer(producer_, LineProducerSetDisplayPrefix, displayPrefix))
        relayout();
}

void HexEditorCore::setLineNumberFormat(int format)
{
    if (format == lineNumberFormat_)
        return;
    // Checked before it is stored, because attachArray casts the stored number to the enum without
    // a check of its own.
    if (format < static_cast<int>(LINE_NUMBER_FORMAT_HEX) ||
        format > static_cast<int>(LINE_NUMBER_FORMAT_LINE)) {
        RC_FAIL(RC_INVALID_PARAMETER);
        return;
    }
    lineNumberFormat_ = format;
    if (setOnProducer(producer_, LineProducerSetLineNumberFormat, static_cast<LINE_NUMBER_FORMAT>(format)))
        relayout();
}

void HexEditorCore::setDisplayTextWithResults(bool display)
{
    displayTextWithResults_ = display;
    setOnProducer(producer_, LineProducerSetDisplayOption, results_ == nullptr || display);
    relayout();
}

void HexEditorCore::setEncoding(const char* encoding)
{
    if (encoding == nullptr) {
        RC_FAIL(RC_INVALID_PARAMETER);
        return;
    }
    // The producer goes first and the name is kept only if it accepts. enterText converts typed
    // text with encoding_, so typing and display stay in the same encoding.
    if (!setOnProducer(producer_, LineProducerSetEncoding, encoding))
        return;
    strncpy(encoding_, encoding, STRING_ENCODING_NAME_MAX);
    encoding_[STRING_ENCODING_NAME_MAX] = '\0';
    redraw();
}

int HexEditorCore::minimumWidth() const
{
    // The same parts that updateAutomaticBytesPerLine divides up. The hidden text pane adds
    // nothing, and a fraction of a pixel is dropped.
    double width = leftMargin_ + offsetWidth_ + gap_ + hexWidth_;
    if (isTextPaneShown())
        width += gapAfterHex_ + textWidth_;
    return static_cast<int>(width);
}

void HexEditorCore::scrollTo(double value, bool relative)
{
    if (relative && value == 0)
        return;
    double target = relative ? static_cast<double>(scrollOffset_) + value : value;
    if (!relative && target == static_cast<double>(scrollOffset_))
        return;
    // Content that fits into the viewport has a maximum of 0, so it cannot scroll.
    const double maximum = std::max(static_cast<double>(contentHeight_) - viewportHeight(), 0.0);
    // Kept signed until here, so a step above the top stops at 0 instead of wrapping to the end.
    if (!(target > 0))
        target = 0;
    if (target > maximum)
        target = maximum;
    // The offset is a whole number, so a fraction is cut off: from offset 10, a relative step of
    // 0.4 gives 10 again and returns below without a redraw.
    const uint64_t offset = toIndex(target, contentHeight_);
    if (offset == scrollOffset_)
        return;
    scrollOffset_ = offset;
    setScrollOffset(offset);
    redraw();
}

void HexEditorCore::scrollLines(double lines)
{
    scrollTo(lines * lineHeight_, true);
}

void HexEditorCore::scrollPages(double pages)
{
    scrollTo(pages * (viewportHeight() - lineHeight_), true);
}

void HexEditorCore::scrollToTop()
{
    if (scrollOffset_ != 0)
        scrollTo(0, false);
}

void HexEditorCore::scrollToEnd()
{
    // Negative when the content is shorter than the viewport; scrollTo then stops at 0.
    scrollTo(static_cast<double>(contentHeight_) - viewportHeight(), false);
}

double HexEditorCore::visibleEdgeOfPosition(BYTEARRAYPOS position) const
{
    const uint64_t line = position / bytesPerLine();
    double y = static_cast<double>(line) * lineHeight_;
    if (y > static_cast<double>(scrollOffset_))
        y += lineHeight_;
    return y;
}

BYTEARRAYRANGE HexEditorCore::hitTest(const HexPoint& point, bool insertMode)
{
    // With no data the answer is still a range of one byte at 0. The mouse handlers return before
    // they get here, so they do not select that byte.
    if (producer_ == nullptr || dataLength_ == 0)
        return BYTEARRAYRANGE{0, 1};
    const uint64_t lines = lineCount();
    // A point below the last line gives the line number `lines`, one past the end. The text pane
    // branch excludes it, and the cut at the end of the method moves the offset back into the
    // data.
    const uint64_t line = toIndex(floor((static_cast<double>(scrollOffset_) + point.y) / lineHeight_), lines);
    const uint64_t perLine = bytesPerLine();
    const double x0 = leftMargin_ + offsetWidth_ + gap_ / 2;
    const double textStart = textPaneStart();
    // Stays when no branch below finds a column: right of the hex pane with no text cell hit, or
    // when the line could not be read.
    uint64_t column = perLine - 1;
    if (point.x < x0) {
        column = 0;
    } else if (point.x < x0 + hexWidth_) {
        // In insert mode a click picks the nearest boundary between bytes, so half a cell is
        // added. With characters 8 wide a cell is 24: a click 40 right of x0 is column 1, but 64
        // and so column 2 in insert mode; here (40 + 12) / 24 is cut to 2.
        const double shift = insertMode ? 1.5 * charWidth_ : 0;
        column = charWidth_ > 0 ? toIndex(floor((point.x + shift - x0) / (3 * charWidth_)), perLine - 1) : 0;
    } else if (isTextPaneShown() && point.x >= textStart && point.x < textStart + textWidth_ &&
               line < lines) {
        LineProducerLine* record = nullptr;
        LineProducerTextSlice slice;
        const RC rc = LineProducerQueryLine(producer_, line, &record, &slice);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
        } else if (measureText(slice.characters, slice.count) == RC_SUCCESS) {
            // The cell under the point gives its own bytes; blank cells and the space past them give the last
            // cell that has bytes.
            const double x = point.x - (insertMode ? charWidth_ / 2 : 0);
            double right = textStart;
            int64_t lastWithBytes = -1;
            for (uint32_t k = 0; k < slice.count; ++k) {
                // Blank cells move the edge on as well, before they are skipped, so later cells
                // keep their places. The widths come from the measureText call above, and no other
                // measuring may come in between.
                right += cellAdvance(k);
                const BYTEARRAYRANGE& range = record->characterRanges.data[k];
                if (range.length == 0)
                    continue;
                lastWithBytes = k;
                if (x < right)
                    return range;
            }
            if (lastWithBytes >= 0)
                return record->characterRanges.data[lastWithBytes];
        }
    }
    column = std::min(column, perLine - 1);
    BYTEARRAYPOS offset = line * perLine + column;
    // Insert mode allows the place behind the last byte for the caret, while overwrite mode needs
    // a byte. The subtraction cannot wrap because length 0 returned at the top.
    offset = std::min<BYTEARRAYPOS>(offset, insertMode ? dataLength_ : dataLength_ - 1);
    return BYTEARRAYRANGE{offset, 1};
}

// ---------------------------------------------------------------------------------------------------------
// Input

void HexEditorCore::afterGesture(bool changed)
{
    if (!changed)
        return;
    // The caret is shown only in insert mode without a selection, so its rectangle and timer need
    // updating just there. Listeners get a null selection in that state.
    if (selectionManager_->isInsertMode() && selectionManager_->mainSelection() == nullptr) {
        updateCaretRect();
        updateCaretTimer();
    }
    redraw();
    notifySelectionChanged(selectionManager_->mainSelection());
}

// Returns whether the key was used. A view that is not interactive still claims the editing keys
// without acting on them, and scrolls by one line for a plain up or down.
bool HexEditorCore::keyPress(HEX_KEY key, uint32_t modifiers, const TarnString* text, bool interactive)
{
    const bool shift = (modifiers & HEX_MODIFIER_SHIFT) != 0;
    const bool control = (modifiers & HEX_MODIFIER_CONTROL) != 0;
    SelectionManager& manager = *selectionManager_;
    switch (key) {
    case HEX_KEY_LEFT:
    case HEX_KEY_RIGHT:
    case HEX_KEY_UP:
    case HEX_KEY_DOWN: {
        const bool vertical = key == HEX_KEY_UP || key == HEX_KEY_DOWN;
        if (!interactive) {
            if (vertical && !shift && !control)
                scrollLines(key == HEX_KEY_UP ? -1 : 1);
            return true;
        }
        // Control with up or down goes to the hooks; control with left or right is claimed and
        // does nothing. Shift with control passes on to the third row of the gesture table.
        if (control && !shift) {
            if (key == HEX_KEY_UP)
                controlUpHook();
            else if (key == HEX_KEY_DOWN)
                controlDownHook();
            return true;
        }
        // Nothing to move over in an empty file.
        if (array_ == nullptr || dataLength_ == 0)
            return true;
        // Moving away leaves the half-typed byte as it stands, so the next digit starts a new one.
        clearPendingNibble();
        const int row = shift ? (control ? 2 : 1) : 0;
        afterGesture(kArrowGestures[row][key - HEX_KEY_LEFT](manager));
        return true;
    }
    case HEX_KEY_PAGE_UP:
        scrollPages(-1);
        return true;
    case HEX_KEY_PAGE_DOWN:
        scrollPages(1);
        return true;
    case HEX_KEY_BACKSPACE:
        if (interactive)
            deleteBackward();
        return true;
    case HEX_KEY_DELETE:
        if (interactive)
            deleteForward();
        return true;
    case HEX_KEY_TAB:
        if (interactive)
            switchPane();
        return true;
    case HEX_KEY_A:
        if (control) {
            if (interactive)
                selectAll();
            return true;
        }
        // A plain letter goes on to the text input below: in the hex pane A is also a digit.
        break;
    case HEX_KEY_K:
        if (control) {
            if (interactive)
                toggleInsertMode();
            return true;
        }
        break;
    default:
        break;
    }
    // Control combinations not handled above, and keys without text, are reported as unused so the
    // caller can act on them.
    if (control || StringIsEmpty(text))
        return false;
    if (interactive)
        enterText(text);
    return true;
}

void HexEditorCore::enterText(const TarnString* text)
{
    if (array_ == nullptr || text == nullptr)
        return;
    if (!textPaneActive_) {
        const char16_t* units = nullptr;
        uint32_t count = 0;
        // The order of the tests counts: units is filled by the query, and the digit table is
        // indexed only after the unit is known to be at most 0xFF. A negative table entry means no
        // digit. Only the first character is used, even when the text is longer.
        if (StringIsEmpty(text) || !StringIsHex(text) ||
            StringQueryUTF16String(text, &units, &count) != RC_SUCCESS || count == 0 || units[0] > 0xFF ||
            kHexDigitValues[units[0]] < 0) {
            beep();
            return;
        }
        const RC rc = enterHexDigit(static_cast<uint8_t>(kHexDigitValues[units[0]]));
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        return;
    }
    const char* bytes = nullptr;
    uint32_t count = 0;
    // One typed character may give several bytes: é in UTF-8 becomes C3 A9. Text that converts to
    // no bytes gets a beep below.
    RC rc = StringConvertToCodepage(text, encoding_, &bytes, &count);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    if (count == 0) {
        beep();
        return;
    }
    rc = enterBytes(reinterpret_cast<const uint8_t*>(bytes), count);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // The bytes have arrived, so the composition shown by preEdit is over.
    if (preEditActive_) {
        preEditActive_ = false;
        redraw();
    }
}

void HexEditorCore::preEdit(const TarnString* text)
{
    if (!textPaneActive_) {
        beep();
        return;
    }
    // The composition is shown as a state of the view only; the bytes change when it is committed, so an
    // abandoned composition leaves the data as it was.
    if (StringIsEmpty(text)) {
        preEditActive_ = false;
        clearPendingNibble();
    } else {
        preEditActive_ = true;
    }
    redraw();
}

RC HexEditorCore::enterHexDigit(uint8_t digit)
{
    // Insert mode with something selected overwrites too: the digit replaces the selection instead
    // of going in beside it.
    if (selectionManager_->isInsertMode() && selectionManager_->selectionCount() == 0)
        RC_TRY(insertDigit(digit));
    else
        RC_TRY(overwriteDigit(digit));
    return RC_SUCCESS;
}

// The selections' bytes, last selection first. The list is cleared before the bytes go, so the caret keeps
// the first selection's start even when shortening the data moves the selections.
RC HexEditorCore::deleteSelectedBytes()
{
    // Copies are taken because clearing the list ends the selections. Deleting from the back keeps
    // the earlier offsets right: with {2,1} and {10,4}, removing the bytes at 10 first leaves
    // offset 2 as it was. This relies on selectionAt giving ascending positions.
    std::vector<BYTEARRAYRANGE> ranges;
    for (int i = 0; i < selectionManager_->selectionCount(); ++i) {
        const Selection* selection = selectionManager_->selectionAt(i);
        ranges.push_back(BYTEARRAYRANGE{selection->start(), selection->length()});
    }
    selectionManager_->clearSelections();
    for (auto range = ranges.rbegin(); range != ranges.rend(); ++range)
        RC_TRY(ByteArrayDeleteRange(array_, &*range));
    return RC_SUCCESS;
}

static BYTEARRAYRANGE selectedSpan(const SelectionManager& manager)
{
    const Selection* first = manager.firstSelection();
    const Selection* last = manager.lastSelection();
    if (first == nullptr || last == nullptr) {
        // Without a selection the span is empty, at the caret or at the end of the data if the
        // caret lies beyond it.
        const BYTEARRAYPOS caret = std::min<BYTEARRAYPOS>(manager.caretPosition(), manager.dataLength());
        return BYTEARRAYRANGE{caret, 0};
    }
    // end() is the last selected byte, so 1 is added: from 4 to 9 gives {4,6}. Gaps between
    // several selections are inside this span, though deleteSelectedBytes leaves their bytes
    // alone.
    return BYTEARRAYRANGE{first->start(), last->end() + 1 - first->start()};
}

RC HexEditorCore::overwriteDigit(uint8_t digit)
{
    SelectionManager& manager = *selectionManager_;
    if (manager.selectionCount() == 0)
        manager.ensureSelection();
    const BYTEARRAYRANGE range = selectedSpan(manager);
    // Read before the edit: clearing the selections can call back into selectionRangeChanged,
    // which resets nibblePending_. Typing 4 and then 1 first writes 04, then replaces it by 4 * 16
    // + 1, which is 41 in hex.
    const bool pending = nibblePending_;
    const uint8_t byte = pending ? static_cast<uint8_t>(pendingValue_ * 16 + digit) : digit;
    {
        EditBracket bracket(array_);
        RC_TRY(bracket.start(BYTEARRAY_CHANGE_TYPING_OVER_SELECTION, &range));
        RC_TRY(deleteSelectedBytes());
        // The new byte goes where the first selection began. That offset still holds, because
        // deleteSelectedBytes removes bytes from there onwards and none before it.
        RC_TRY(ByteArrayInsertBytes(array_, range.offset, &byte, 1));
        if (!pending) {
            // The provisional byte stays selected under the caret until the second digit.
            manager.keepFirstSelection();
            nibblePending_ = true;
            pendingValue_ = digit;
        } else {
            clearPendingNibble();
            manager.moveRight(1);
            clearPendingNibble();
        }
        // Ends the bracket inside the block, before afterGesture tells listeners about the
        // selection. An earlier failure closes it through the destructor.
        RC_TRY(bracket.end());
    }
    afterGesture(true);
    return RC_SUCCESS;
}

// With the caret at 10, typing 4 inserts 04 there and leaves the caret in front of it. Typing 1
// then deletes byte 10, inserts 41 in hex at the same place and moves the caret to 11.
RC HexEditorCore::insertDigit(uint8_t digit)
{
    SelectionManager& manager = *selectionManager_;
    const BYTEARRAYPOS caret = std::min<BYTEARRAYPOS>(manager.caretPosition(), dataLength_);
    const BYTEARRAYRANGE range = {caret, 0};
    // The provisional byte of a pending digit lies under the caret; without it there is nothing to combine.
    const bool pending = nibblePending_ && caret < dataLength_;
    uint8_t byte = digit;
    {
        EditBracket bracket(array_);
        RC_TRY(bracket.start(BYTEARRAY_CHANGE_TYPING, &range));
        if (pending) {
            byte = static_cast<uint8_t>(pendingValue_ * 16 + digit);
            // Cleared ahead of the edit, and tested again after the insert: no pending digit there
            // means the byte is complete and the caret may move on.
            clearPendingNibble();
            const BYTEARRAYRANGE provisional = {caret, 1};
            RC_TRY(ByteArrayDeleteRange(array_, &provisional));
        } else {
            nibblePending_ = true;
            pendingValue_ = digit;
        }
        RC_TRY(ByteArrayInsertBytes(array_, caret, &byte, 1));
        if (!nibblePending_)
            manager.moveRight(1);
        RC_TRY(bracket.end());
    }
    afterGesture(true);
    return RC_SUCCESS;
}

RC HexEditorCore::enterBytes(const uint8_t* bytes, uint32_t count)
{
    SelectionManager& manager = *selectionManager_;
    // Text does not combine with a half-typed hex byte, which stays in the data with its
    // provisional value.
    clearPendingNibble();
    {
        EditBracket bracket(array_);
        BYTEARRAYPOS at = 0;
        if (manager.isInsertMode() && manager.selectionCount() == 0) {
            at = std::min<BYTEARRAYPOS>(manager.caretPosition(), dataLength_);
            const BYTEARRAYRANGE range = {at, 0};
            RC_TRY(bracket.start(BYTEARRAY_CHANGE_TYPING, &range));
        } else {
            if (manager.selectionCount() == 0)
                manager.ensureSelection();
            const BYTEARRAYRANGE range = selectedSpan(manager);
            // Several selections are all deleted, but the text goes in once, at the start of the
            // first.
            at = range.offset;
            RC_TRY(bracket.start(BYTEARRAY_CHANGE_TYPING_OVER_SELECTION, &range));
            RC_TRY(deleteSelectedBytes());
        }
        RC_TRY(ByteArrayInsertBytes(array_, at, bytes, count));
        // Behind the whole text, however many bytes it had and however many it replaced.
        manager.setCaretPosition(at + count);
        RC_TRY(bracket.end());
    }
    afterGesture(true);
    return RC_SUCCESS;
}

RC HexEditorCore::deleteBytes(bool forward)
{
    SelectionManager& manager = *selectionManager_;
    clearPendingNibble();
    const BYTEARRAYPOS caret = manager.caretPosition();
    BYTEARRAYRANGE range;
    BYTEARRAYPOS target;
    const bool selected = manager.selectionCount() > 0;
    if (!selected) {
        // A caret kept past the data (an empty array keeps the position it was given) has no byte before it.
        if (forward ? caret >= dataLength_ : caret == 0 || caret > dataLength_) {
            beep();
            return RC_SUCCESS;
        }
        range = forward ? BYTEARRAYRANGE{caret, 1} : BYTEARRAYRANGE{caret - 1, 1};
        target = range.offset;
    } else {
        range = selectedSpan(manager);
        // After a single selected byte is deleted the caret steps back by one, in both directions
        // of deletion: {5,1} leads to 4 and {5,3} to 5. At offset 0 it stays, since a step back
        // would wrap around.
        target = range.offset - (range.length == 1 && range.offset > 0 ? 1 : 0);
    }
    {
        EditBracket bracket(array_);
        RC_TRY(bracket.start(BYTEARRAY_CHANGE_DELETE, &range));
        if (!selected)
            RC_TRY(ByteArrayDeleteRange(array_, &range));
        else
            RC_TRY(deleteSelectedBytes());
        // Set after the deletion, when the data has its new length, and still inside the bracket.
        manager.setCaretPosition(target);
        RC_TRY(bracket.end());
    }
    updateCaretRect();
    updateCaretTimer();
    notifySelectionChanged(manager.mainSelection());
    return RC_SUCCESS;
}

void HexEditorCore::deleteAtCaret(bool forward)
{
    // Guards both delete keys, since deleteBytes uses the array without a test of its own.
    if (array_ == nullptr)
        return;
    const RC rc = deleteBytes(forward);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
}

void HexEditorCore::deleteBackward()
{
    deleteAtCaret(false);
}

void HexEditorCore::deleteForward()
{
    deleteAtCaret(true);
}

void HexEditorCore::selectAll()
{
    afterGesture(selectionManager_->selectAll());
}

void HexEditorCore::toggleInsertMode()
{
    SelectionManager& manager = *selectionManager_;
    clearPendingNibble();
    // The mode changes first, so that ensureSelection and the caret update below see the new one.
    manager.setInsertMode(!manager.isInsertMode());
    // Overwrite mode acts on the byte under the caret, so one must be selected.
    if (!manager.isInsertMode())
        manager.ensureSelection();
    updateCaretRect();
    updateCaretTimer();
    redraw();
    notifySelectionChanged(manager.mainSelection());
}

void HexEditorCore::switchPane()
{
    clearPendingNibble();
    textPaneActive_ = !textPaneActive_;
    updateCaretRect();
    updateCaretTimer();
    // Called directly for its redraw. It does not look at its argument, so a null main selection
    // is fine.
    selectionRangeChanged(selectionManager_->mainSelection());
}

bool HexEditorCore::isTextSide(double x) const
{
    // Everything from the end of the hex pane on counts as text side, including the gap before the
    // first character. A hidden text pane has no side, so typing stays with the hex digits.
    return isTextPaneShown() && x >= leftMargin_ + offsetWidth_ + gap_ + hexWidth_;
}

void HexEditorCore::mouseDown(const HexPoint& point, bool extend)
{
    if (array_ == nullptr || dataLength_ == 0)
        return;
    clearPendingNibble();
    // Typing goes to the pane that was clicked.
    const bool textSide = isTextSide(point.x);
    if (textSide != textPaneActive_) {
        textPaneActive_ = textSide;
        updateCaretTimer();
    }
    // The hit follows the switch of pane, and the selection manager decides from `extend` whether
    // to start anew or stretch the selection.
    const BYTEARRAYRANGE range = hitTest(point, selectionManager_->isInsertMode());
    lastHit_ = range;
    selectionManager_->clickAt(range, extend);
    afterGesture(true);
}

void HexEditorCore::mouseDrag(const HexPoint& point)
{
    if (array_ == nullptr || dataLength_ == 0)
        return;
    SelectionManager& manager = *selectionManager_;
    HexPoint at = point;
    const double viewport = viewportHeight();
    // A pointer dragged outside the viewport counts as on its nearest edge, so the hit stays
    // within the rows in view. The form !(y >= 0) sends NaN to 0 as well.
    if (!(at.y >= 0))
        at.y = 0;
    else if (at.y >= viewport)
        at.y = viewport - 1;
    const bool textSide = isTextSide(at.x);
    if (textSide != textPaneActive_) {
        textPaneActive_ = textSide;
        clearPendingNibble();
        updateCaretTimer();
        selectionRangeChanged(manager.mainSelection());
    }
    const BYTEARRAYRANGE range = hitTest(at, manager.isInsertMode());
    lastHit_ = range;
    const Selection* main = manager.mainSelection();
    // Pointer moves within one cell must not notify again. In insert mode without a selection the
    // caret is compared with the start of the hit, otherwise with its last byte: the hit {8,2}
    // ends at 9.
    bool moved;
    if (manager.isInsertMode() && main == nullptr)
        moved = range.offset != manager.caretPosition();
    else
        moved = main == nullptr || main->caret() != range.offset + (range.length > 0 ? range.length - 1 : 0);
    if (!moved)
        return;
    manager.dragTo(range);
    afterGesture(true);
}

void HexEditorCore::mouseUp(const HexPoint& point)
{
    if (array_ == nullptr || dataLength_ == 0)
        return;
    // Just records the hit; the selection was already settled by mouseDown and mouseDrag.
    lastHit_ = hitTest(point, selectionManager_->isInsertMode());
}

void HexEditorCore::setResults(HexEditorResults* results)
{
    // The results are borrowed: the core does not release them, so they must stay valid until they
    // are replaced here. Their presence may hide the text pane, hence the new widths and bytes per
    // line.
    results_ = results;
    setOnProducer(producer_, LineProducerSetDisplayOption, results == nullptr || displayTextWithResults_);
    updateWidths();
    updateAutomaticBytesPerLine();
    redraw();
}

void HexEditorCore::addSearchHit(const BYTEARRAYRANGE& hit)
{
    if (searchHits_ == nullptr) {
        // The collection is made at the first hit. It gets MemFreeElement because the hits are
        // heap copies that it is to free.
        const RC rc =
            SortedCollectionCreate(&searchHits_, SortedCollectionCompareUInt64, nullptr, MemFreeElement);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            return;
        }
    }
    BYTEARRAYRANGE* stored = MemAllocRecord<BYTEARRAYRANGE>();
    if (stored == nullptr) {
        RC_FAIL(RC_OUT_OF_MEMORY);
        return;
    }
    *stored = hit;
    // The key points into the stored record itself, so it lives as long as its value and needs no
    // memory of its own. Sorting by offset is what drawSearchHits relies on to stop early.
    const RC rc = SortedCollectionInsert(searchHits_, &stored->offset, stored, nullptr);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    redraw();
}

void HexEditorCore::clearSearchHits()
{
    if (searchHits_ == nullptr)
        return;
    const RC rc = SortedCollectionClear(searchHits_);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    redraw();
}

// ---------------------------------------------------------------------------------------------------------
// Drawing

RC HexEditorCore::measureText(const char16_t* cells, uint32_t count)
{
    // Overwrites the widths of the previous call. A caller must finish summing one line before it
    // measures another, as textShape does with its first and last lines.
    widths_.clear();
    measureCells(cells, count, &widths_);
    // Cells the platform could not measure count as one character width.
    if (widths_.count < count) {
        const uint32_t measured = widths_.count;
        if (widths_.reserve(count) != RC_SUCCESS)
            return RC_FAIL(RC_OUT_OF_MEMORY);
        for (uint32_t k = measured; k < count; ++k)
            widths_.data[k] = charWidth_;
        widths_.count = count;
    }
    return RC_SUCCESS;
}

// A cell of zero width (a soft hyphen, a combining mark) still takes one character width, so the cells after
// it keep their places.
double HexEditorCore::cellAdvance(uint32_t index) const
{
    // An index past the measured cells also gives one character width, so callers need not check
    // it against the count.
    if (index < widths_.count && widths_.data[index] > 0)
        return widths_.data[index];
    return charWidth_;
}

double HexEditorCore::clampCoordinate(double value)
{
    // A selection over a huge file has corners far outside the window. The outlines' edges run
    // parallel to the axes, so limiting a far corner moves an edge but does not tilt it.
    const double limit = maximumCoordinate();
    if (value > limit)
        return limit;
    if (value < -limit)
        return -limit;
    return value;
}

void HexEditorCore::drawPath(const Shape& shape, const RGBCOLOR* fill, const RGBCOLOR* stroke)
{
    if (shape.count == 0 || (fill == nullptr && stroke == nullptr))
        return;
    beginPath();
    moveTo(clampCoordinate(shape.x[0]), clampCoordinate(shape.y[0]));
    for (int i = 1; i < shape.count; ++i)
        lineTo(clampCoordinate(shape.x[i]), clampCoordinate(shape.y[i]));
    lineTo(clampCoordinate(shape.x[0]), clampCoordinate(shape.y[0]));
    closePath();
    // Filled before it is stroked, so the line lies on top of the fill.
    if (fill != nullptr)
        fillPath(*fill);
    if (stroke != nullptr)
        strokePath(*stroke);
}

// The outline of a byte range over the hex pane; `scroll` is the content y of the drawing origin.
void HexEditorCore::hexShape(const BYTEARRAYRANGE& range, double inset, double scroll, Shape* shape) const
{
    const uint64_t perLine = bytesPerLine();
    const double w = charWidth_;
    const double d = floor(inset);
    const BYTEARRAYPOS last = range.offset + range.length - 1;
    const double a = static_cast<double>(range.offset / perLine);
    const uint64_t c1 = range.offset % perLine;
    const double b = static_cast<double>(last / perLine);
    const uint64_t c2 = last % perLine;
    // Half a character left of the first digit, so that a cell of three characters has its two
    // digits in the middle.
    const double base = leftMargin_ + offsetWidth_ + gap_ - w / 2;
    auto X = [&](uint64_t c) { return base + 3 * w * static_cast<double>(c); };
    auto L = [&](uint64_t c) { return X(c) + d; };
    // One is added so that an inset of 1 ends exactly on the cell's edge, while the left side
    // moves in by one.
    auto R = [&](uint64_t c) { return X(c + 1) - d + 1; };
    const RangeEdges edges = {L(c1),
                              R(c2),
                              L(0),
                              X(perLine) - d + 1,
                              a * lineHeight_ + d - scroll,
                              (a + 1) * lineHeight_ - d - scroll,
                              b * lineHeight_ + d - scroll,
                              (b + 1) * lineHeight_ - d - 1 - scroll};
    shape->outline(edges, a == b, c1 != 0, c2 != perLine - 1);
}

// The outline of a byte range over the text pane: the same shape as in the hex pane, its ends taken from the
// measured cells of the first and last lines. `aligned` tells whether both ends fall on character edges.
RC HexEditorCore::textShape(const BYTEARRAYRANGE& range, double scroll, Shape* shape, bool* aligned)
{
    const LineProducerTextSegment* segments = nullptr;
    uint32_t count = 0;
    RC_TRY(LineProducerQueryTextRange(producer_, &range, &segments, &count));
    const LineProducerTextSegment& first = segments[0];
    const LineProducerTextSegment& last = segments[count - 1];
    *aligned = true;
    // One split character in a segment is enough to mark the whole range as not aligned.
    for (uint32_t i = 0; i < count; ++i)
        *aligned = *aligned && segments[i].aligned;

    const double textStart = textPaneStart();
    // The first line is measured and summed before the second measureText replaces the widths.
    // Summing the cells before the first character gives the left edge; the right edge below
    // includes the last character itself.
    RC_TRY(measureText(first.firstLineCharacters, first.characterCount));
    double left = textStart;
    for (uint32_t k = 0; k < first.firstCharacter; ++k)
        left += cellAdvance(k);
    RC_TRY(measureText(last.lastLineCharacters, last.characterCount));
    double right = textStart;
    for (uint32_t k = 0; k <= last.lastCharacter && k < last.characterCount; ++k)
        right += cellAdvance(k);

    const double a = static_cast<double>(first.firstLine);
    const double b = static_cast<double>(last.lastLine);
    const RangeEdges edges = {left,
                              right,
                              textStart,
                              textStart + bytesPerLine() * charWidth_ + 1,
                              a * lineHeight_ - scroll,
                              (a + 1) * lineHeight_ - scroll,
                              b * lineHeight_ - scroll,
                              (b + 1) * lineHeight_ - 1 - scroll};
    // The last line always gets its notch, since a measured right edge need not meet lineEnd even
    // in the last column.
    shape->outline(edges, a == b, first.firstCharacter != 0, true);
    return RC_SUCCESS;
}

// A range that splits a character is shown as provisional.
const RGBCOLOR* HexEditorCore::textFillOf(const RGBCOLOR* fill, bool aligned) const
{
    // A null fill stays null, so a pass that only strokes does not gain a fill from a split
    // character.
    return fill != nullptr && !aligned ? &pendingNibbleColor_ : fill;
}

void HexEditorCore::drawRange(const BYTEARRAYRANGE& range, double inset, double scroll,
                              const RGBCOLOR* hexFill, const RGBCOLOR* hexStroke, const RGBCOLOR* textFill,
                              const RGBCOLOR* textStroke)
{
    if (range.length == 0)
        return;
    Shape shape;
    // The hex outline is drawn first; if the text shape fails afterwards, the hex part stays on
    // screen and the failure is traced.
    if (hexFill != nullptr || hexStroke != nullptr) {
        hexShape(range, inset, scroll, &shape);
        drawPath(shape, hexFill, hexStroke);
    }
    if ((textFill != nullptr || textStroke != nullptr) && isTextPaneShown()) {
        bool aligned = true;
        const RC rc = textShape(range, scroll, &shape, &aligned);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            return;
        }
        drawPath(shape, textFillOf(textFill, aligned), textStroke);
    }
}

// Cuts a range to the data; false when nothing of it is left in the visible range.
static bool clipToVisible(BYTEARRAYRANGE* range, uint64_t dataLength, const BYTEARRAYRANGE& visible)
{
    if (range->offset >= dataLength)
        return false;
    // Written as a subtraction so that offset + length cannot overflow. With 100 bytes of data
    // {90,20} becomes {90,10}. The range is not cut to the visible part, so its outline keeps its
    // true corners beyond the window.
    range->length = std::min<uint64_t>(range->length, dataLength - range->offset);
    if (range->length == 0 || visible.length == 0)
        return false;
    return range->offset < visible.offset + visible.length && range->offset + range->length > visible.offset;
}

void HexEditorCore::fillSelections(const BYTEARRAYRANGE& visible, double scroll)
{
    selectionShapes_.clear();
    const bool hexActive = !textPaneActive_;
    // A pending digit takes precedence over the colour of the active pane.
    const RGBCOLOR* hexFill =
        nibblePending_ ? &pendingNibbleColor_ : (hexActive ? &mainFillColor_ : &secondaryFillColor_);
    const RGBCOLOR* textFill =
        preEditActive_ ? &secondaryFillColor_ : (hexActive ? &secondaryFillColor_ : &mainFillColor_);
    const SelectionManager& manager = *selectionManager_;
    for (int i = 0; i < manager.selectionCount(); ++i) {
        const Selection* selection = manager.selectionAt(i);
        BYTEARRAYRANGE range = {selection->start(), selection->length()};
        if (!clipToVisible(&range, dataLength_, visible))
            continue;
        // The shapes are kept for outlineSelections later in the same draw. The list may be
        // shorter than that of the selections, since those out of view add no entry.
        selectionShapes_.emplace_back();
        SelectionShapes& shapes = selectionShapes_.back();
        hexShape(range, 1, scroll, &shapes.hex);
        drawPath(shapes.hex, hexFill, nullptr);
        if (isTextPaneShown()) {
            // A failed text shape stays empty, so neither pass draws it.
            const RC rc = textShape(range, scroll, &shapes.text, &shapes.aligned);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            else
                drawPath(shapes.text, textFillOf(textFill, shapes.aligned), nullptr);
        }
    }
}

// Runs after results and search hits, so outlines lie above them. A pending digit or a composition
// is filled a second time here, as the fills in between may have covered it.
void HexEditorCore::outlineSelections()
{
    const bool hexActive = !textPaneActive_;
    const RGBCOLOR* hexFill = nibblePending_ ? &pendingNibbleColor_ : nullptr;
    const RGBCOLOR* hexStroke = nibblePending_ || hexActive ? &mainStrokeColor_ : &secondaryStrokeColor_;
    const RGBCOLOR* textFill = preEditActive_ ? &pendingNibbleColor_ : nullptr;
    const RGBCOLOR* textStroke = preEditActive_ || !hexActive ? &mainStrokeColor_ : &secondaryStrokeColor_;
    for (const SelectionShapes& shapes : selectionShapes_) {
        drawPath(shapes.hex, hexFill, hexStroke);
        drawPath(shapes.text, textFillOf(textFill, shapes.aligned), textStroke);
    }
}

RC HexEditorCore::drawResults(const BYTEARRAYRANGE& visible, double scroll)
{
    int32_t index = 0;
    bool found = false;
    RC_TRY(results_->queryResultAtPosition(visible.offset, &index, &found));
    // Without a result at the first visible byte the walk starts from the beginning; clipToVisible
    // drops the results that end too early.
    if (!found || index < 0)
        index = 0;
    int32_t count = 0;
    RC_TRY(results_->queryResultCount(&count));
    const BYTEARRAYPOS visibleEnd = visible.offset + visible.length;
    for (int32_t i = index; i < count; ++i) {
        HexEditorResult result;
        RC_TRY(results_->queryResult(i, &result));
        // The first result that starts behind the visible range ends the walk, so the results must
        // come in order of their start.
        if (result.start >= visibleEnd)
            break;
        double inset;
        // Structures use the whole cell and elements are drawn one pixel inside, so an element's
        // outline does not cover that of its structure. Other types are skipped.
        if (result.type == HEX_RESULT_STRUCTURE_START || result.type == HEX_RESULT_STRUCTURE_END)
            inset = 0;
        else if (result.type == HEX_RESULT_ELEMENT)
            inset = 1;
        else
            continue;
        const RGBCOLOR* fill = result.hasFill && !isWhite(result.fill) ? &result.fill : nullptr;
        const RGBCOLOR* stroke = result.hasStroke ? &result.stroke : nullptr;
        if (fill == nullptr && stroke == nullptr)
            continue;
        BYTEARRAYRANGE range = {result.start, result.length};
        if (!clipToVisible(&range, dataLength_, visible))
            continue;
        Shape shape;
        hexShape(range, inset, scroll, &shape);
        drawPath(shape, fill, stroke);
    }
    return RC_SUCCESS;
}

RC HexEditorCore::drawSearchHits(const BYTEARRAYRANGE& visible, double scroll)
{
    int32_t index = 0;
    bool found = false;
    const BYTEARRAYPOS key = visible.offset;
    RC_TRY(SortedCollectionFind(searchHits_, &key, nullptr, &index, &found));
    // A hit that starts before the visible range can reach into it, so the walk begins one entry
    // earlier when no hit starts exactly there.
    if (!found && index > 0)
        --index;
    int32_t count = 0;
    RC_TRY(SortedCollectionQueryCount(searchHits_, &count));
    const BYTEARRAYPOS visibleEnd = visible.offset + visible.length;
    const RGBCOLOR* textFill = isTextPaneShown() ? &searchHighlightColor_ : nullptr;
    for (int32_t i = index; i < count; ++i) {
        void* value = nullptr;
        RC_TRY(SortedCollectionQueryValueAtIndex(searchHits_, i, &value));
        // A copy, because clipToVisible shortens the range and the stored hit must keep its
        // length.
        BYTEARRAYRANGE hit = *static_cast<const BYTEARRAYRANGE*>(value);
        if (hit.offset >= visibleEnd)
            break;
        if (clipToVisible(&hit, dataLength_, visible))
            drawRange(hit, 1, scroll, &searchHighlightColor_, nullptr, textFill, nullptr);
    }
    return RC_SUCCESS;
}

const RGBCOLOR* HexEditorCore::stateColor(uint32_t state) const
{
    switch (state) {
    case LINE_CELL_NOT_MATCHED:
    case LINE_CELL_NO_BYTE:
        return &diffNotMatchedColor_;
    case LINE_CELL_UNDECODABLE:
        return &invalidCharacterColor_;
    case LINE_CELL_DIFF_EQUAL:
        return &diffEqualColor_;
    case LINE_CELL_DIFF_DIFFERENT:
        return &diffDifferentColor_;
    case LINE_CELL_DIFF_INSERTED:
        return &diffInsertedColor_;
    case LINE_CELL_DIFF_DELETED:
        return &diffDeletedColor_;
    default:
        // States without a colour give null, and drawCellStates leaves their cells as painted so
        // far.
        return nullptr;
    }
}

void HexEditorCore::drawCellStates(const LineProducerLine* line, double top)
{
    const double x0 = leftMargin_ + offsetWidth_ + gap_ / 2;
    const double y = ceil(top);
    const double height = ceil(top + lineHeight_) - y;
    auto fillRun = [&](double left, double right, uint32_t state) {
        const RGBCOLOR* color = stateColor(state);
        if (color == nullptr)
            return;
        const double x = ceil(left);
        fillRect(HexRect{x, y, ceil(right) - x, height}, *color);
    };
    const uint32_t cells = line->bytesPerLine;
    const uint32_t* hex = line->hexCellStates.data;
    for (uint32_t i = 0; i < cells;) {
        uint32_t j = i;
        // Neighbouring cells of the same state are joined into one rectangle, which saves calls
        // and avoids seams.
        while (j < cells && hex[j] == hex[i])
            ++j;
        fillRun(x0 + 3 * charWidth_ * i, x0 + 3 * charWidth_ * j, hex[i]);
        i = j;
    }
    if (!isTextPaneShown())
        return;
    const uint32_t* text = line->textCellStates.data;
    double left = textPaneStart();
    for (uint32_t i = 0; i < cells;) {
        uint32_t j = i;
        double right = left;
        // The widths must be those of this very line; drawLines measures it just before the call.
        while (j < cells && text[j] == text[i])
            right += cellAdvance(j++);
        fillRun(left, right, text[i]);
        left = right;
        i = j;
    }
}

// Runs of cells are drawn at once; a cell of zero width is drawn alone at its own place, so that the text
// after it does not move left.
void HexEditorCore::drawTextColumn(const LineProducerLine* line, double textTop)
{
    // The line's characters start with the offset and hex columns, which drawLines draws in one
    // piece; the text cells follow from textColumnStart on.
    const char16_t* cells = line->characters.data + line->textColumnStart;
    const uint32_t count = line->bytesPerLine;
    double x = textPaneStart();
    double runX = x;
    uint32_t runStart = 0;
    for (uint32_t k = 0; k < count; ++k) {
        const double advance = cellAdvance(k);
        // Tested on the raw width, since cellAdvance has already replaced a zero. For a, b, soft
        // hyphen, c, the run "ab" is drawn at x, the hyphen alone two characters on, and "c" three
        // characters on.
        const bool zeroWidth = k < widths_.count && !(widths_.data[k] > 0);
        if (zeroWidth) {
            if (k > runStart)
                drawText(HexPoint{runX, textTop}, cells + runStart, k - runStart);
            drawText(HexPoint{x, textTop}, cells + k, 1);
            runStart = k + 1;
            runX = x + advance;
        }
        x += advance;
    }
    if (count > runStart)
        drawText(HexPoint{runX, textTop}, cells + runStart, count - runStart);
}

RC HexEditorCore::drawLines(uint64_t topLine, uint64_t lineCount, double pixelOffset)
{
    const bool textShown = isTextPaneShown();
    for (uint64_t r = 0; r < lineCount; ++r) {
        LineProducerLine* line = nullptr;
        LineProducerTextSlice slice;
        RC_TRY(LineProducerQueryLine(producer_, topLine + r, &line, &slice));
        // Must come before drawCellStates and drawTextColumn, which both read the widths. A
        // failure here or in the query ends the method, so the rows below are not drawn.
        if (textShown)
            RC_TRY(measureText(slice.characters, slice.count));
        const double rowTop = static_cast<double>(r) * lineHeight_ - pixelOffset;
        drawCellStates(line, rowTop);
        const double textTop = rowTop + baselineOffset_;
        drawText(HexPoint{leftMargin_, textTop}, line->characters.data, line->textColumnStart);
        if (textShown)
            drawTextColumn(line, textTop);
    }
    return RC_SUCCESS;
}

void HexEditorCore::drawCaret(const HexRect& updateRect)
{
    if (!(caretRect_.width > 0 && caretRect_.height > 0)) {
        drawnCaretRect_ = HexRect{0, 0, 0, 0};
        return;
    }
    // caretRect_ is in content coordinates, so the scroll offset comes off here and the caret need
    // not be recomputed after scrolling.
    const double top = caretRect_.y - static_cast<double>(scrollOffset_);
    const double left = std::max(caretRect_.x, updateRect.x);
    const double right = std::min(caretRect_.x + caretRect_.width, updateRect.x + updateRect.width);
    const double upper = std::max(top, updateRect.y);
    const double lower = std::min(top + caretRect_.height, updateRect.y + updateRect.height);
    if (!(right > left && lower > upper))
        return;
    // The origin was moved down by updateRect.y in draw, so it is subtracted again. With the caret
    // at 400, scroll offset 300 and an update from 80, the caret is at 100 in the viewport and
    // drawn at 20.
    fillRect(HexRect{left, upper - updateRect.y, right - left, lower - upper}, caretColor_);
    drawnCaretRect_ = HexRect{left, upper, right - left, lower - upper};
}

void HexEditorCore::draw(const HexRect& updateRect)
{
    const double lineHeight = lineHeight_;
    // Content y of the request's top edge: its lines, not the viewport's first ones, are drawn.
    const double origin = static_cast<double>(scrollOffset_) + updateRect.y;
    const uint64_t topLine = toIndex(floor(origin / lineHeight), UINT64_MAX);
    const double pixelOffset = origin - static_cast<double>(topLine) * lineHeight;
    fontAscent();
    translate(HexPoint{0, updateRect.y});

    const double x0 = leftMargin_ + offsetWidth_ + gap_ / 2;
    fillRect(HexRect{0, 0, x0, updateRect.height}, lineOffsetColor_);
    fillRect(HexRect{x0, 0, gap_ / 2 + hexWidth_ + gapAfterHex_ + textWidth_ + gapAfterHex_ / 2,
                     updateRect.height},
             backgroundColor_);
    if (view_ == nullptr) {
        endDrawing();
        return;
    }
    if (dataLength_ > 0 && producer_ != nullptr) {
        const uint64_t lines = lineCount();
        uint64_t toDraw = toIndex(floor(updateRect.height / lineHeight + 2), UINT64_MAX);
        // The comparison comes first because lines - topLine would wrap around when the request
        // lies below the last line.
        toDraw = topLine < lines ? std::min(toDraw, lines - topLine) : 0;

        if (bytesPerColumn_ < 2) {
            for (uint64_t r = 0; r < toDraw; ++r)
                if ((topLine + r) % 2 == 1)
                    fillRect(
                        HexRect{x0, static_cast<double>(r) * lineHeight - pixelOffset, hexWidth_, lineHeight},
                        lineColor_);
        } else if (static_cast<uint32_t>(bytesPerColumn_) < bytesPerLine()) {
            const int64_t perLine = bytesPerLine();
            const double groupWidth = 3 * charWidth_ * bytesPerColumn_;
            // Every second group is shaded, beginning with the second. With 16 bytes per line in
            // groups of 4 these are groups 1 and 3; a last group that is not full is cut at the
            // end of the pane.
            for (int64_t group = 1; group * bytesPerColumn_ < perLine; group += 2) {
                const double x = x0 + groupWidth * static_cast<double>(group);
                const double width = std::min(groupWidth, x0 + hexWidth_ - x);
                fillRect(HexRect{x, 0, width, updateRect.height}, lineColor_);
            }
        }

        const uint64_t perLine = bytesPerLine();
        BYTEARRAYRANGE visible = {0, 0};
        if (toDraw > 0 && topLine <= (dataLength_ - 1) / perLine) {
            visible.offset = topLine * perLine;
            visible.length = std::min<uint64_t>(toDraw * perLine, dataLength_ - visible.offset);
        }
        if (visible.length > 0) {
            // Order makes the layers: fills of the selections, results, search hits, outlines, and
            // the text last. A failure in one layer is traced and the others are still drawn.
            fillSelections(visible, origin);
            const RC resultsDrawn = results_ != nullptr ? drawResults(visible, origin) : RC_SUCCESS;
            if (resultsDrawn != RC_SUCCESS)
                RC_FAIL(resultsDrawn);
            const RC hitsDrawn = searchHits_ != nullptr ? drawSearchHits(visible, origin) : RC_SUCCESS;
            if (hitsDrawn != RC_SUCCESS)
                RC_FAIL(hitsDrawn);
            outlineSelections();
        }

        setPenColor(textColor_);
        const RC rc = drawLines(topLine, toDraw, pixelOffset);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Outside the test for data, so an empty file shows its caret too.
    drawCaret(updateRect);
    endDrawing();
}

void HexEditorCore::drawHeader(const HexRect& rect, double headerHeight)
{
    const double y = (headerHeight - fontHeight_) / 1.3;
    fontAscent();
    fillRect(rect, backgroundColor_);
    const uint64_t columns = bytesPerLine();
    uint32_t offsetColumn = 0;
    if (producer_ != nullptr && LineProducerQueryOffsetColumnWidth(producer_, &offsetColumn) != RC_SUCCESS)
        offsetColumn = 0;
    // Blanks for the offset column and the one character gap, then three characters per byte,
    // which puts each label above its hex digits. One more is reserved for the terminator.
    const uint64_t count = offsetColumn + 1 + 3 * columns;
    if (lineBuffer_.reserve(count + 1) != RC_SUCCESS) {
        RC_FAIL(RC_OUT_OF_MEMORY);
        endDrawing();
        return;
    }
    char16_t* text = lineBuffer_.data;
    uint64_t n = 0;
    for (uint32_t i = 0; i < offsetColumn + 1; ++i)
        text[n++] = u' ';
    for (uint64_t c = 0; c < columns; ++c) {
        // Each label has two digits: beyond 256 columns they count on from 00 again.
        const uint64_t label = c & 0xFF;
        text[n++] = kHexDigits[label >> 4];
        text[n++] = kHexDigits[label & 0x0F];
        text[n++] = u' ';
    }
    text[n] = 0;
    lineBuffer_.count = static_cast<uint32_t>(n);
    drawText(HexPoint{leftMargin_, y}, text, static_cast<uint32_t>(n));
    endDrawing();
}

void HexEditorCore::updateCaretRect()
{
    const HexRect previous = caretRect_;
    const SelectionManager& manager = *selectionManager_;
    if (!caretVisible_ || !manager.isInsertMode() || manager.mainSelection() != nullptr) {
        caretRect_ = HexRect{0, 0, 0, 0};
    } else {
        const uint64_t perLine = bytesPerLine();
        const BYTEARRAYPOS caret = std::min<BYTEARRAYPOS>(manager.caretPosition(), dataLength_);
        const double column = static_cast<double>(caret % perLine);
        const double line = static_cast<double>(caret / perLine);
        const double x = textPaneActive_ ? textPaneStart() + charWidth_ * column
                                         : hexPaneStart() + 3 * charWidth_ * column - 1;
        caretRect_ = HexRect{x, line * lineHeight_, 1.0, lineHeight_};
    }
    // Redraws only if the rectangle changed, so callers may call this after a step that did not
    // move the caret.
    if (memcmp(&previous, &caretRect_, sizeof(HexRect)) != 0)
        redraw();
}

void HexEditorCore::setCaretVisible(bool visible)
{
    // Emptied ahead of the update, so updateCaretRect finds no difference when hiding and does not
    // redraw; the redraw at the end of this method is needed for that case.
    if (!visible)
        caretRect_ = HexRect{0, 0, 0, 0};
    if (visible == caretVisible_)
        return;
    caretVisible_ = visible;
    updateCaretRect();
    redraw();
}

void HexEditorCore::setHighlightInvalidBytes(bool highlight)
{
    // Kept here as well, so attachArray can pass it to the next producer.
    highlightInvalidBytes_ = highlight;
    setOnProducer(producer_, LineProducerSetMarkUndecodable, highlight);
    redraw();
}

void HexEditorCore::setBytesPerColumn(int bytesPerColumn)
{
    // Values below 2 make draw shade alternate lines instead of groups of columns, and values of
    // at least the bytes per line shade nothing.
    bytesPerColumn_ = bytesPerColumn;
    redraw();
}

// Defines one setter for a colour field. Drawing reads the fields each time and stateColor returns
// their addresses, so a redraw is enough and the layout stays as it is.
#define HEX_COLOR_SETTER(name, field)                                                                        \
    void HexEditorCore::name(const RGBCOLOR& color)                                                          \
    {                                                                                                        \
        field = color;                                                                                       \
        redraw();                                                                                            \
    }

HEX_COLOR_SETTER(setLineOffsetColor, lineOffsetColor_)
HEX_COLOR_SETTER(setBackgroundColor, backgroundColor_)
HEX_COLOR_SETTER(setLineColor, lineColor_)
HEX_COLOR_SETTER(setTextColor, textColor_)
HEX_COLOR_SETTER(setMainSelectionStrokeColor, mainStrokeColor_)
HEX_COLOR_SETTER(setMainSelectionFillColor, mainFillColor_)
HEX_COLOR_SETTER(setSecondarySelectionStrokeColor, secondaryStrokeColor_)
HEX_COLOR_SETTER(setSecondarySelectionFillColor, secondaryFillColor_)
HEX_COLOR_SETTER(setSearchHighlightColor, searchHighlightColor_)
HEX_COLOR_SETTER(setInvalidCharacterColor, invalidCharacterColor_)
HEX_COLOR_SETTER(setDiffEqualColor, diffEqualColor_)
HEX_COLOR_SETTER(setDiffDifferentColor, diffDifferentColor_)
HEX_COLOR_SETTER(setDiffInsertedColor, diffInsertedColor_)
HEX_COLOR_SETTER(setDiffDeletedColor, diffDeletedColor_)
HEX_COLOR_SETTER(setDiffNotMatchedColor, diffNotMatchedColor_)
