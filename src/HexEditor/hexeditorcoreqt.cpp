/*
 * Carries out the hex core's drawing, measuring and timing requests with Qt, and hands its
 * scrolling, sizing and repaint requests to the owning widget. A paint call lends its painter to
 * the object while the core's draw routine runs; at other times the methods that need a painter do
 * nothing. Shapes gather in one shared path from beginPath to the stroke or fill. Cell widths come
 * from a per-font cache, which must be emptied whenever the metrics change. The offset format goes
 * through the shared preferences, so a choice made in one view reaches the others.
 */
#include "src/HexEditor/hexeditorcoreqt.h"

#include "c/error.h"
#include "src/Preferences/corvinelpreferences.h"

#include <QApplication>
#include <QBrush>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QString>

#include <climits>
#include <cmath>

ENGINE_SOURCE("src/HexEditor/hexeditorcoreqt");

namespace {

// Each timeout flips the caret, so a full blink, shown and hidden, takes 1200 ms.
const int kCaretPeriodMilliseconds = 600;

// A channel from 0 to 1 as 0 to 255, truncated. Colours also come from grammar files, so anything outside
// the range is clamped and NaN taken as 0 instead of reaching an undefined conversion.
int channel(float value)
{
    // Written as a negated test because comparisons with NaN are false: NaN ends here together
    // with zero and the negatives.
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return 255;
    return static_cast<int>(value * 255.0f);
}

} // namespace

SelectionManagerQT::SelectionManagerQT(SelectionObserver* observer)
    : QObject(nullptr), SelectionManager(observer)
{
}

void SelectionManagerQT::selectionCountChanged()
{
    emit selectionCountChangedSignal(selectionCount());
}

void SelectionManagerQT::selectionChanged(Selection* selection)
{
    emit selectionChangedSignal(selection);
}

// The base class is built before the members, so it receives the address of a selection manager
// that does not exist yet. Its constructor may store that pointer but must not call through it.
HexEditorCoreQT::HexEditorCoreQT(HexEditorInterface* owner)
    : QObject(nullptr), HexEditorCore(&selectionManager_), owner_(owner), selectionManager_(this),
      caretTimer_(this), fontMetrics_(QFont(QStringLiteral("Courier")))
{
    // The array has no initial values; without this the first measurement would take an
    // indeterminate number for a width.
    resetAdvanceCache();
    CorvinelPreferences* preferences = CorvinelPreferences::instance(false);
    setLineNumberFormat(static_cast<int>(preferences->lineNumberFormat()));
    // Another view may change the offset format; every view follows it.
    connect(preferences, &CorvinelPreferences::lineNumberFormatChanged, this,
            &HexEditorCoreQT::slotLineNumberFormatChanged);
    connect(&caretTimer_, &QTimer::timeout, this, &HexEditorCoreQT::caretTimerElapsed);
}

HexEditorCoreQT::~HexEditorCoreQT() = default;

QColor HexEditorCoreQT::toQColor(const RGBCOLOR& color)
{
    return QColor(toQRgb(color));
}

QRgb HexEditorCoreQT::toQRgb(const RGBCOLOR& color)
{
    return 0xFF000000u + static_cast<QRgb>(channel(color.red)) * 65536u +
           static_cast<QRgb>(channel(color.green)) * 256u + static_cast<QRgb>(channel(color.blue));
}

void HexEditorCoreQT::paint(const QRect& updateRect, QPainter* painter)
{
    painter_ = painter;
    draw(HexRect{static_cast<double>(updateRect.x()), static_cast<double>(updateRect.y()),
                 static_cast<double>(updateRect.width()), static_cast<double>(updateRect.height())});
    // The caller's painter ends with its paint event. A pointer kept longer would dangle, and the
    // null checks in the drawing methods could no longer stop a late call.
    painter_ = nullptr;
}

void HexEditorCoreQT::paintHeader(const QRect& updateRect, int headerHeight, QPainter* painter)
{
    painter_ = painter;
    drawHeader(HexRect{static_cast<double>(updateRect.x()), static_cast<double>(updateRect.y()),
                       static_cast<double>(updateRect.width()), static_cast<double>(updateRect.height())},
               static_cast<double>(headerHeight));
    painter_ = nullptr;
}

void HexEditorCoreQT::setFontMetrics(const QFontMetrics& metrics)
{
    // The cached advances belong to the old font, so they are dropped with it and measured again
    // when a cell next needs them.
    fontMetrics_ = QFontMetricsF(metrics);
    resetAdvanceCache();
}

void HexEditorCoreQT::resetAdvanceCache()
{
    for (double& advance : latin1Advance_)
        advance = -1.0;
}

void HexEditorCoreQT::ensurePositionVisible(BYTEARRAYPOS position)
{
    owner_->ensureVisible(0, visibleEdgeOfPosition(position));
}

void HexEditorCoreQT::selectionRangeChanged(Selection* selection)
{
    // Listeners hear of the change before the core handles it, and only when there is a selection
    // to report; the core is told in both cases.
    if (selection != nullptr)
        emit sigSelectionContentChanged(selection);
    HexEditorCore::selectionRangeChanged(selection);
}

void HexEditorCoreQT::notifySelectionChanged(Selection* selection)
{
    emit sigSelectionChanged(selection);
}

void HexEditorCoreQT::notifyLinePropertiesChanged()
{
    emit sigLinePropertiesChanged();
}

double HexEditorCoreQT::viewportHeight()
{
    return owner_->viewportHeight();
}

void HexEditorCoreQT::setContentMinimumWidth(int width)
{
    owner_->setContentMinimumWidth(width);
}

void HexEditorCoreQT::setContentHeight(uint64_t height)
{
    owner_->setContentHeight(height);
}

void HexEditorCoreQT::setScrollOffset(uint64_t offset)
{
    owner_->setScrollOffset(offset);
}

double HexEditorCoreQT::maximumCoordinate()
{
    return 0xFFFFFE;
}

void HexEditorCoreQT::redraw()
{
    owner_->redraw();
}

// Keeps the ascent of the painter's font for drawText, which needs it to find the baseline.
// Without a painter the last value stays.
void HexEditorCoreQT::fontAscent()
{
    if (painter_ != nullptr)
        fontAscent_ = painter_->fontMetrics().ascent();
}

void HexEditorCoreQT::endDrawing() {}

void HexEditorCoreQT::translate(const HexPoint& point)
{
    // The shift adds to the painter's current transform and stays in force, since nothing here
    // saves or restores the painter's state.
    if (painter_ != nullptr)
        painter_->translate(QPointF(point.x, point.y));
}

void HexEditorCoreQT::fillRect(const HexRect& rect, const RGBCOLOR& color)
{
    if (painter_ != nullptr)
        painter_->fillRect(QRectF(rect.x, rect.y, rect.width, rect.height), toQColor(color));
}

void HexEditorCoreQT::beginPath()
{
    // Cleared, not replaced, so the path's storage is reused from shape to shape.
    path_.clear();
}

void HexEditorCoreQT::closePath()
{
    path_.closeSubpath();
}

// The path survives a stroke or a fill, so one shape can be filled and then outlined; beginPath is
// what empties it.
void HexEditorCoreQT::strokePath(const RGBCOLOR& color)
{
    if (painter_ != nullptr)
        painter_->strokePath(path_, QPen(toQColor(color)));
}

void HexEditorCoreQT::fillPath(const RGBCOLOR& color)
{
    if (painter_ != nullptr)
        painter_->fillPath(path_, QBrush(toQColor(color), Qt::SolidPattern));
}

void HexEditorCoreQT::moveTo(double x, double y)
{
    path_.moveTo(QPointF(x, y));
}

void HexEditorCoreQT::lineTo(double x, double y)
{
    path_.lineTo(QPointF(x, y));
}

void HexEditorCoreQT::setPenColor(const RGBCOLOR& color)
{
    if (painter_ != nullptr)
        painter_->setPen(QPen(toQColor(color)));
}

void HexEditorCoreQT::drawText(const HexPoint& point, const char16_t* cells, uint32_t count)
{
    // QString counts in int, so a larger count would turn negative in the cast below; such a text
    // is dropped whole.
    if (painter_ == nullptr || cells == nullptr || count == 0 || count > static_cast<uint32_t>(INT_MAX))
        return;
    // The cells outlive the call, so the text need not be copied.
    const QString text = QString::fromRawData(reinterpret_cast<const QChar*>(cells), static_cast<int>(count));
    // QPainter places text by its baseline, so the ascent is added to the top of the line: y 10.6
    // with an ascent of 12 gives 22. The floor also takes negative positions downwards, where a
    // plain cast would move them towards zero.
    painter_->drawText(
        QPoint(static_cast<int>(std::floor(point.x)), static_cast<int>(std::floor(fontAscent_ + point.y))),
        text);
}

void HexEditorCoreQT::measureCells(const char16_t* cells, uint32_t count, GrowArray<double>* widths)
{
    if (widths == nullptr || (cells == nullptr && count > 0))
        return;
    const RC rc = widths->reserve(count);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const char16_t unit = cells[i];
        if (unit < 256) {
            // A reference, so a fresh measurement lands in the cache and the next cell with this
            // code unit skips the font lookup.
            double& advance = latin1Advance_[unit];
            if (advance < 0)
                advance = fontMetrics_.horizontalAdvance(QChar(unit));
            widths->data[i] = advance;
        } else {
            widths->data[i] = fontMetrics_.horizontalAdvance(QChar(unit));
        }
    }
    // Set last, once all the widths are written; the early returns above leave it untouched here.
    widths->count = count;
}

void HexEditorCoreQT::controlUpHook() {}

void HexEditorCoreQT::controlDownHook() {}

void HexEditorCoreQT::startCaretTimer()
{
    // Starting a running QTimer begins a new period, so the caret stays visible for a full 600 ms
    // after this call.
    caretTimer_.start(kCaretPeriodMilliseconds);
    setCaretVisible(true);
}

void HexEditorCoreQT::stopCaretTimer()
{
    caretTimer_.stop();
    setCaretVisible(false);
}

void HexEditorCoreQT::updateCaretTimer()
{
    // Stopping first also hides the caret, so it stays hidden unless the view is in insert mode
    // with nothing selected.
    stopCaretTimer();
    if (selectionManager_.isInsertMode() && selectionManager_.totalSelectedLength() == 0)
        startCaretTimer();
}

void HexEditorCoreQT::beep()
{
    QApplication::beep();
}

void HexEditorCoreQT::caretTimerElapsed()
{
    setCaretVisible(!isCaretVisible());
}

void HexEditorCoreQT::showLineOffset(LINE_NUMBER_FORMAT format)
{
    // Other views follow through the preference's change signal. This view also sets the format
    // directly, so it does not depend on that signal; setting the same format twice does no harm.
    CorvinelPreferences::instance(false)->setLineNumberFormat(format);
    setLineNumberFormat(static_cast<int>(format));
}

void HexEditorCoreQT::showLineOffsetHex()
{
    showLineOffset(LINE_NUMBER_FORMAT_HEX);
}

void HexEditorCoreQT::showLineOffsetDecimal()
{
    showLineOffset(LINE_NUMBER_FORMAT_DECIMAL);
}

void HexEditorCoreQT::showLineOffsetOctal()
{
    showLineOffset(LINE_NUMBER_FORMAT_OCTAL);
}

void HexEditorCoreQT::showLineOffsetLine()
{
    showLineOffset(LINE_NUMBER_FORMAT_LINE);
}

void HexEditorCoreQT::slotLineNumberFormatChanged(LINE_NUMBER_FORMAT format)
{
    setLineNumberFormat(static_cast<int>(format));
}
