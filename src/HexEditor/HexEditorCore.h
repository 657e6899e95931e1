// The platform-independent hex editor: lays a byte array out in an offset column, a hex pane and a text pane,
// scrolls, hit-tests, turns keys and mouse gestures into caret, selection and byte changes, and paints
// through pure drawing operations that a platform adapter implements. No Qt here.
#ifndef PLENWOOD_SRC_HEXEDITOR_HEXEDITORCORE_H
#define PLENWOOD_SRC_HEXEDITOR_HEXEDITORCORE_H

#include "c/array.h"
#include "c/bytearray.h"
#include "c/byteview.h"
#include "c/lineproducer.h"
#include "c/sortedcollection.h"
#include "c/strfactory.h"
#include "c/types.h"
#include "src/HexEditor/HexEditorResults.h"
#include "src/HexEditor/Selection.h"

#include <stdint.h>

#include <vector>

typedef struct _TarnString TarnString;

struct HexPoint {
    double x;
    double y;
};

struct HexRect {
    double x;
    double y;
    double width;
    double height;
};

// Keys the core handles; the widget maps its key codes onto these.
enum HEX_KEY {
    HEX_KEY_OTHER = 0,
    HEX_KEY_LEFT,
    HEX_KEY_RIGHT,
    HEX_KEY_UP,
    HEX_KEY_DOWN,
    HEX_KEY_PAGE_UP,
    HEX_KEY_PAGE_DOWN,
    HEX_KEY_BACKSPACE,
    HEX_KEY_DELETE,
    HEX_KEY_TAB,
    HEX_KEY_A,
    HEX_KEY_K,
};

enum HEX_MODIFIER {
    HEX_MODIFIER_NONE = 0,
    HEX_MODIFIER_SHIFT = 1,
    HEX_MODIFIER_CONTROL = 2,
};

class HexEditorCore : public SelectionObserver {
public:
    // Keeps the manager (not owned; it may not be constructed yet and is not used before the first call).
    explicit HexEditorCore(SelectionManager* selectionManager);
    // Releases the array, view, producer, search hits and string factory without calling the platform.
    ~HexEditorCore() override;
    HexEditorCore(const HexEditorCore&) = delete;
    HexEditorCore& operator=(const HexEditorCore&) = delete;

    // SelectionObserver; ensurePositionVisible is the platform's.
    void positionChanged(BYTEARRAYPOS position) override;
    void insertPositionChanged(BYTEARRAYPOS position) override;
    void refresh() override;
    void selectionAdded() override;
    bool isValidPosition(BYTEARRAYPOS position) override;
    void selectionRangeChanged(Selection* selection) override;
    // The line producer's bytes per line; without an array, the value the next producer gets.
    uint32_t bytesPerLine() const override;

    // Platform operations.
    virtual void notifySelectionChanged(Selection* selection) = 0;
    virtual void notifyLinePropertiesChanged() = 0;
    virtual double viewportHeight() = 0;
    virtual void setContentMinimumWidth(int width) = 0;
    virtual void setContentHeight(uint64_t height) = 0;
    virtual void setScrollOffset(uint64_t offset) = 0;
    virtual double maximumCoordinate() = 0;
    virtual void redraw() = 0;
    virtual void fontAscent() = 0;
    virtual void endDrawing() = 0;
    virtual void translate(const HexPoint& point) = 0;
    virtual void fillRect(const HexRect& rect, const RGBCOLOR& color) = 0;
    virtual void beginPath() = 0;
    virtual void closePath() = 0;
    virtual void strokePath(const RGBCOLOR& color) = 0;
    virtual void fillPath(const RGBCOLOR& color) = 0;
    virtual void moveTo(double x, double y) = 0;
    virtual void lineTo(double x, double y) = 0;
    virtual void setPenColor(const RGBCOLOR& color) = 0;
    // Draws a run of UTF-16 cells with its top left corner at point.
    virtual void drawText(const HexPoint& point, const char16_t* cells, uint32_t count) = 0;
    // Fills widths with one width per cell (count = cells); a failure leaves widths as they were.
    virtual void measureCells(const char16_t* cells, uint32_t count, GrowArray<double>* widths) = 0;
    virtual void controlUpHook() = 0;
    virtual void controlDownHook() = 0;
    virtual void startCaretTimer() = 0;
    virtual void stopCaretTimer() = 0;
    virtual void updateCaretTimer() = 0;
    virtual void beep() = 0;

    // Layout and scrolling.
    // Shows an array (referenced) or none; the caret goes to 0 and the selections are reset.
    void setByteArray(ByteArray* array);
    ByteArray* byteArray() const { return array_; }
    LineProducer* lineProducer() const { return producer_; }
    SelectionManager* selectionManager() const { return selectionManager_; }
    // Values below 1 and the current one only reset the content's minimum width; a value above
    // LINE_PRODUCER_MAX_BYTES_PER_LINE, or one the producer refuses, leaves the layout as it was.
    void setBytesPerLine(int bytesPerLine);
    void setFixedBytesPerLine(bool fixed);
    bool isFixedBytesPerLine() const { return fixedBytesPerLine_; }
    void setViewportWidth(double width);
    void setCharWidth(double width);
    void setFontHeight(double height);
    void setLineSpacing(double spacing);
    void setDisplayPrefix(bool displayPrefix);
    void setLineNumberFormat(int format);
    int lineNumberFormat() const { return lineNumberFormat_; }
    void setDisplayTextWithResults(bool display);
    // The text pane's encoding (and that of text typed into it).
    void setEncoding(const char* encoding);
    uint64_t scrollOffset() const { return scrollOffset_; }
    uint64_t contentHeight() const { return contentHeight_; }
    double lineHeight() const { return lineHeight_; }
    uint64_t dataLength() const { return dataLength_; }
    int minimumWidth() const;
    double characterWidth() const { return charWidth_; }
    double offsetColumnWidth() const { return offsetWidth_; }
    double hexPaneStart() const { return leftMargin_ + offsetWidth_ + gap_; }
    double textPaneStart() const { return hexPaneStart() + hexWidth_ + gapAfterHex_; }
    bool isTextPaneShown() const;
    BYTEARRAYRANGE hitTest(const HexPoint& point, bool insertMode);
    // Moves the scroll offset by (relative) or to the value, kept inside 0 .. content height - viewport
    // height.
    void scrollTo(double value, bool relative);
    void scrollLines(double lines);
    void scrollPages(double pages);
    void scrollToTop();
    void scrollToEnd();
    // The content y that brings a byte's line into view: its top, or its bottom when below the scroll offset.
    double visibleEdgeOfPosition(BYTEARRAYPOS position) const;

    // Results and search hits coloured in the view.
    void setResults(HexEditorResults* results);
    void addSearchHit(const BYTEARRAYRANGE& hit);
    void clearSearchHits();

    // Input. Keys return false when the widget's default handling should see them.
    bool keyPress(HEX_KEY key, uint32_t modifiers, const TarnString* text, bool interactive);
    void enterText(const TarnString* text);
    // An input-method composition; none or an empty text ends it.
    void preEdit(const TarnString* text);
    void mouseDown(const HexPoint& point, bool extend);
    void mouseDrag(const HexPoint& point);
    void mouseUp(const HexPoint& point);
    void deleteBackward();
    void deleteForward();
    void selectAll();
    void toggleInsertMode();
    void switchPane();
    bool isTextPaneActive() const { return textPaneActive_; }
    bool isNibblePending() const { return nibblePending_; }
    bool isPreEditActive() const { return preEditActive_; }
    BYTEARRAYRANGE lastHit() const { return lastHit_; }

    // Drawing.
    void draw(const HexRect& updateRect);
    void drawHeader(const HexRect& rect, double headerHeight);
    void setHighlightInvalidBytes(bool highlight);
    void setBytesPerColumn(int bytesPerColumn);
    void setCaretVisible(bool visible);
    bool isCaretVisible() const { return caretVisible_; }
    // In content coordinates; empty while no caret bar is shown.
    HexRect caretRect() const { return caretRect_; }
    void setLineOffsetColor(const RGBCOLOR& color);
    void setBackgroundColor(const RGBCOLOR& color);
    void setLineColor(const RGBCOLOR& color);
    void setTextColor(const RGBCOLOR& color);
    void setMainSelectionStrokeColor(const RGBCOLOR& color);
    void setMainSelectionFillColor(const RGBCOLOR& color);
    void setSecondarySelectionStrokeColor(const RGBCOLOR& color);
    void setSecondarySelectionFillColor(const RGBCOLOR& color);
    void setSearchHighlightColor(const RGBCOLOR& color);
    void setInvalidCharacterColor(const RGBCOLOR& color);
    void setDiffEqualColor(const RGBCOLOR& color);
    void setDiffDifferentColor(const RGBCOLOR& color);
    void setDiffInsertedColor(const RGBCOLOR& color);
    void setDiffDeletedColor(const RGBCOLOR& color);
    void setDiffNotMatchedColor(const RGBCOLOR& color);

private:
    struct Shape;
    struct SelectionShapes;

    static RC byteArrayChanged(ByteArray* array, void* context, bool begin, BYTEARRAY_CHANGE change,
                               BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE* range);
    RC attachArray(ByteArray* array);
    void detachArray();
    RC followLength();
    RC updateOffsetColumn();
    void updateWidths();
    void updateContentHeight();
    void applyBytesPerLine(uint32_t bytesPerLine);
    void updateAutomaticBytesPerLine();
    // After a change of the offset column or the panes: widths, bytes per line, content height, redraw.
    void relayout();
    uint64_t lineCount() const;

    void afterGesture(bool changed);
    bool isTextSide(double x) const;
    void updateCaretRect();
    void clearPendingNibble() { nibblePending_ = false; }
    RC enterHexDigit(uint8_t digit);
    RC overwriteDigit(uint8_t digit);
    RC insertDigit(uint8_t digit);
    RC enterBytes(const uint8_t* bytes, uint32_t count);
    RC deleteSelectedBytes();
    RC deleteBytes(bool forward);
    void deleteAtCaret(bool forward);

    RC measureText(const char16_t* cells, uint32_t count);
    double cellAdvance(uint32_t index) const;
    void drawPath(const Shape& shape, const RGBCOLOR* fill, const RGBCOLOR* stroke);
    void hexShape(const BYTEARRAYRANGE& range, double inset, double scroll, Shape* shape) const;
    RC textShape(const BYTEARRAYRANGE& range, double scroll, Shape* shape, bool* aligned);
    void drawRange(const BYTEARRAYRANGE& range, double inset, double scroll, const RGBCOLOR* hexFill,
                   const RGBCOLOR* hexStroke, const RGBCOLOR* textFill, const RGBCOLOR* textStroke);
    const RGBCOLOR* textFillOf(const RGBCOLOR* fill, bool aligned) const;
    // Fills the visible selections and keeps their shapes for outlineSelections, which runs after the
    // results and search hits are drawn over the fills.
    void fillSelections(const BYTEARRAYRANGE& visible, double scroll);
    void outlineSelections();
    RC drawResults(const BYTEARRAYRANGE& visible, double scroll);
    RC drawSearchHits(const BYTEARRAYRANGE& visible, double scroll);
    RC drawLines(uint64_t topLine, uint64_t lineCount, double pixelOffset);
    void drawCellStates(const LineProducerLine* line, double top);
    void drawTextColumn(const LineProducerLine* line, double textTop);
    void drawCaret(const HexRect& updateRect);
    const RGBCOLOR* stateColor(uint32_t state) const;
    double clampCoordinate(double value);

    SelectionManager* selectionManager_;
    double viewportWidth_ = 0;
    uint64_t scrollOffset_ = 0;
    uint64_t contentHeight_ = 0;
    // Bytes per line while no array is shown, handed to the next line producer and taken back from it when
    // it goes. While a producer exists it alone holds the value; everything else asks bytesPerLine().
    uint32_t detachedBytesPerLine_ = 8;
    bool fixedBytesPerLine_ = true;
    double fontHeight_ = 10.0;
    double lineHeight_ = 11.0;
    int baselineOffset_ = 0;
    double offsetWidth_ = 0;
    double gap_ = 0;
    double hexWidth_ = 0;
    double gapAfterHex_ = 0;
    double textWidth_ = 0;
    double charWidth_ = 0;
    double lineMargin_ = 1.0;
    double leftMargin_ = 4.0;
    int lineNumberFormat_ = LINE_NUMBER_FORMAT_HEX;
    bool displayPrefix_ = true;
    bool displayTextWithResults_ = true;
    StringFactory* factory_ = nullptr;
    char encoding_[STRING_ENCODING_NAME_MAX + 1];
    ByteArray* array_ = nullptr;
    ByteView* view_ = nullptr;
    LineProducer* producer_ = nullptr;
    bool observing_ = false;
    uint64_t dataLength_ = 0;
    HexEditorResults* results_ = nullptr;

    bool textPaneActive_ = false;
    bool nibblePending_ = false;
    uint8_t pendingValue_ = 0;
    BYTEARRAYRANGE lastHit_ = {0, 0};
    bool preEditActive_ = false;

    RGBCOLOR caretColor_ = {0, 0, 0};
    RGBCOLOR lineOffsetColor_ = {1.0f, 0.5f, 0.8f};
    RGBCOLOR backgroundColor_ = {0.8f, 0.8f, 0.8f};
    RGBCOLOR lineColor_ = {0.7f, 0.7f, 0.7f};
    RGBCOLOR textColor_ = {0, 0, 0};
    RGBCOLOR mainStrokeColor_ = {0, 0, 0.7f};
    RGBCOLOR mainFillColor_ = {0, 0, 0.7f};
    RGBCOLOR secondaryStrokeColor_ = {0, 0, 0.2f};
    RGBCOLOR secondaryFillColor_ = {0, 0, 0.6f};
    RGBCOLOR pendingNibbleColor_ = {1.0f, 0.85f, 0.4f};
    RGBCOLOR searchHighlightColor_ = {1.0f, 1.0f, 0};
    RGBCOLOR invalidCharacterColor_ = {1.0f, 0.6f, 0.6f};
    RGBCOLOR diffEqualColor_ = {0.85f, 1.0f, 0.85f};
    RGBCOLOR diffDifferentColor_ = {1.0f, 0.85f, 0.85f};
    RGBCOLOR diffInsertedColor_ = {0.85f, 0.85f, 1.0f};
    RGBCOLOR diffDeletedColor_ = {1.0f, 0.9f, 0.7f};
    RGBCOLOR diffNotMatchedColor_ = {0.8f, 0.8f, 0.8f};

    bool caretVisible_ = false;
    HexRect caretRect_ = {0, 0, 0, 0};
    HexRect drawnCaretRect_ = {0, 0, 0, 0};
    bool highlightInvalidBytes_ = false;
    int bytesPerColumn_ = 1;
    SortedCollection* searchHits_ = nullptr;
    GrowArray<char16_t> lineBuffer_;
    GrowArray<double> widths_;
    // Reused by every paint; see fillSelections.
    std::vector<SelectionShapes> selectionShapes_;
};

#endif
