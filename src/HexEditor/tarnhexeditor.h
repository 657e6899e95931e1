// The hex editor widget, the column header above it and the scroll bar beside it that also shows progress.
#ifndef PLENWOOD_SRC_HEXEDITOR_TARNHEXEDITOR_H
#define PLENWOOD_SRC_HEXEDITOR_TARNHEXEDITOR_H

#include "c/bytearray.h"
#include "c/results.h"
#include "src/HexEditor/HexEditorInterface.h"
#include "src/HexEditor/HexEditorResultsAdapter.h"
#include "src/HexEditor/hexeditorcoreqt.h"

#include <QColor>
#include <QFont>
#include <QScrollBar>
#include <QSize>
#include <QWidget>

#include <stdint.h>

class QScrollBar;

// Shows a byte array in an offset column, a hex pane and a text pane; edits it through keys, typing and
// the mouse while interaction is on, and follows the preferences live.
class TarnHexEditor : public QWidget, public HexEditorInterface {
    Q_OBJECT
public:
    // The widest line a bytes-per-line preference asks for: a line wider than this is no use on any screen,
    // and a hand-edited setting must not make every paint produce lines of millions of bytes. Larger values
    // are cut to it; the engine's own limit, LINE_PRODUCER_MAX_BYTES_PER_LINE, lies far above.
    static constexpr int kWidestPreferredLine = 4096;

    explicit TarnHexEditor(QWidget* parent = nullptr);
    ~TarnHexEditor() override;

    // The bar this view drives (not owned); its actions scroll the view.
    void setVerticalScrollBar(QScrollBar* scrollBar);
    // From now on the view only shows and scrolls; keys that would edit or select are ignored.
    void disableInteraction();
    bool isInteractive() const { return interactive_; }
    // Shows an array (the core takes its own reference) or none.
    void setByteArray(ByteArray* array);
    // Colours the bytes that mapping results cover: the view keeps its own reference on the container until
    // other results or none replace it, or the view goes. Results carry no lock, so attached ones must not
    // be changed (added to, cut) while attached: detach them first, or attach them only once complete.
    void setResults(Results* results);
    Results* results() const { return resultsAdapter_.results(); }
    void applyFont(const QFont& font);
    HexEditorCoreQT* hexEditorCore() { return &core_; }
    SelectionManagerQT* selectionManager() { return core_.selectionManager(); }
    // Content pixels per scroll-bar step: 1 unless the content is taller than a scroll bar can count.
    double scrollScale() const { return scale_; }

    QSize minimumSizeHint() const override;

    // HexEditorInterface.
    void setContentMinimumWidth(int width) override;
    void setContentHeight(uint64_t height) override;
    void setScrollOffset(uint64_t offset) override;
    double viewportHeight() override;
    void redraw() override;
    void ensureVisible(int column, double y) override;

signals:
    void sizeChanged(QSize size);
    void positionChanged(BYTEARRAYPOS position);

public slots:
    void slotSetPosition(BYTEARRAYPOS position);
    void setDisplayPrefix(bool display);
    void setDisplayTextWithResults(bool display);
    void setHighlightInvalidBytes(bool highlight);
    void setBytesPerColumn(int bytesPerColumn);
    void setBytesPerLine(int bytesPerLine);
    void setMainSelectionFillColor(const QColor& color);
    void setMainSelectionStrokeColor(const QColor& color);
    void setSecondarySelectionFillColor(const QColor& color);
    void setSecondarySelectionStrokeColor(const QColor& color);
    void setTextColor(const QColor& color);
    void setLineColor(const QColor& color);
    void setLineOffsetColor(const QColor& color);
    void setBackgroundColor(const QColor& color);
    void setSearchHighlightColor(const QColor& color);
    void setInvalidCharacterColor(const QColor& color);
    void setDiffEqualColor(const QColor& color);
    void setDiffDifferentColor(const QColor& color);
    void setDiffInsertedColor(const QColor& color);
    void setDiffDeletedColor(const QColor& color);
    void setDiffNotMatchedColor(const QColor& color);

private slots:
    void slotVerticalScrollbarActionTriggered(int action);
    void slotVerticalScrollbarValueChanged(int value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void connectPreferences();
    void applyPreferences();
    void updateScrollBar();
    void syncSlider(uint64_t offset);
    void refreshGeometry();

    bool interactive_ = true;
    QScrollBar* verticalScrollBar_ = nullptr;
    double scale_ = 1.0;
    // True while the bar's own slider move is being followed: the slider is then where the user put it.
    bool followingSlider_ = false;
    QSize lastMinimumSizeHint_;
    // Before the core, which reads through it until the view's destructor detaches it.
    HexEditorResultsAdapter resultsAdapter_;
    HexEditorCoreQT core_;
};

// The column labels above the hex view.
class HexViewHeader : public QWidget {
    Q_OBJECT
public:
    explicit HexViewHeader(QWidget* parent = nullptr);

    // The view whose columns are labelled (not owned).
    void setHexEditorCore(HexEditorCoreQT* core);
    void applyFont(const QFont& font);

public slots:
    void redrawHeader();
    void slotBytesPerLineChanged(int bytesPerLine);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HexEditorCoreQT* core_ = nullptr;
};

// A scroll bar that paints a progress bar over itself, from the top down.
class ProgressScrollBar : public QScrollBar {
    Q_OBJECT
public:
    explicit ProgressScrollBar(QWidget* parent = nullptr);
    ProgressScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    double progress() const { return progress_; }
    QColor progressColor() const { return color_; }

public slots:
    // A fraction from 0 to 1 of the bar's height; values outside are clamped, NaN is 0.
    void setProgress(double progress);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_ = QColor(204, 76, 51, 255);
    double progress_ = 0;
};

#endif
