// Binds the platform-independent hex editor core to Qt: drawing with QPainter, the caret timer, the beep,
// and the core's notifications as Qt signals. Scrolling, sizing and repainting go to the owning widget.
#ifndef PLENWOOD_SRC_HEXEDITOR_HEXEDITORCOREQT_H
#define PLENWOOD_SRC_HEXEDITOR_HEXEDITORCOREQT_H

#include "c/types.h"
#include "src/HexEditor/HexEditorCore.h"
#include "src/HexEditor/HexEditorInterface.h"
#include "src/HexEditor/Selection.h"

#include <QColor>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QObject>
#include <QPainterPath>
#include <QRect>
#include <QTimer>

class QPainter;

// The view's selection manager, its two notifications turned into signals.
class SelectionManagerQT : public QObject, public SelectionManager {
    Q_OBJECT
public:
    explicit SelectionManagerQT(SelectionObserver* observer);

    void selectionCountChanged() override;
    void selectionChanged(Selection* selection) override;

signals:
    void selectionCountChangedSignal(int count);
    void selectionChangedSignal(Selection* selection);
    void selectionContentChangedSignal(Selection* selection);
};

class HexEditorCoreQT : public QObject, public HexEditorCore {
    Q_OBJECT
public:
    // owner: the widget that scrolls, sizes and repaints; not owned, it must outlive the adapter.
    explicit HexEditorCoreQT(HexEditorInterface* owner);
    ~HexEditorCoreQT() override;

    // Paint requests of the widget and of its header; the painter is used only during the call.
    void paint(const QRect& updateRect, QPainter* painter);
    void paintHeader(const QRect& updateRect, int headerHeight, QPainter* painter);
    SelectionManagerQT* selectionManager() { return &selectionManager_; }
    // The metrics cells are measured with; the widget passes those of its font.
    void setFontMetrics(const QFontMetrics& metrics);

    // Colour conversion: each channel times 255, truncated; channels outside 0 .. 1 (or NaN) are clamped.
    static QColor toQColor(const RGBCOLOR& color);
    static QRgb toQRgb(const RGBCOLOR& color);

    // Selection observer and platform operations of the core.
    void ensurePositionVisible(BYTEARRAYPOS position) override;
    void selectionRangeChanged(Selection* selection) override;
    void notifySelectionChanged(Selection* selection) override;
    void notifyLinePropertiesChanged() override;
    double viewportHeight() override;
    void setContentMinimumWidth(int width) override;
    void setContentHeight(uint64_t height) override;
    void setScrollOffset(uint64_t offset) override;
    double maximumCoordinate() override;
    void redraw() override;
    void fontAscent() override;
    void endDrawing() override;
    void translate(const HexPoint& point) override;
    void fillRect(const HexRect& rect, const RGBCOLOR& color) override;
    void beginPath() override;
    void closePath() override;
    void strokePath(const RGBCOLOR& color) override;
    void fillPath(const RGBCOLOR& color) override;
    void moveTo(double x, double y) override;
    void lineTo(double x, double y) override;
    void setPenColor(const RGBCOLOR& color) override;
    void drawText(const HexPoint& point, const char16_t* cells, uint32_t count) override;
    void measureCells(const char16_t* cells, uint32_t count, GrowArray<double>* widths) override;
    void controlUpHook() override;
    void controlDownHook() override;
    void startCaretTimer() override;
    void stopCaretTimer() override;
    void updateCaretTimer() override;
    void beep() override;

    bool isCaretTimerActive() const { return caretTimer_.isActive(); }

signals:
    void sigSelectionChanged(Selection* selection);
    void sigSelectionContentChanged(Selection* selection);
    void sigLinePropertiesChanged();

public slots:
    void caretTimerElapsed();
    void showLineOffsetHex();
    void showLineOffsetDecimal();
    void showLineOffsetOctal();
    void showLineOffsetLine();

private slots:
    void slotLineNumberFormatChanged(LINE_NUMBER_FORMAT format);

private:
    void showLineOffset(LINE_NUMBER_FORMAT format);
    void resetAdvanceCache();

    HexEditorInterface* owner_;
    SelectionManagerQT selectionManager_;
    QPainter* painter_ = nullptr;
    QPainterPath path_;
    QTimer caretTimer_;
    int fontAscent_ = 0;
    // Fractional advances: the drawn text advances by them, and whole-pixel widths would drift from it by a
    // pixel every few characters.
    QFontMetricsF fontMetrics_;
    // Advances of the Latin-1 code units, measured once per font; a negative entry is not measured yet.
    double latin1Advance_[256];
};

#endif
