/*
 * Puts the hex core into a widget: input, paint and resize events become calls on the core, and
 * the core's requests come back as repaints, size limits and scroll bar updates. The core holds
 * the scroll offset and the bar mirrors it: an action on the bar scrolls the core, whose new
 * offset then moves the slider. Content too tall for a bar's int range is mapped by one scale,
 * which updateScrollBar sets and both directions use. Preferences are applied at construction and
 * later followed by signals into the same setters. A header widget paints from the same core, and
 * a scroll bar variant paints a progress strip over itself.
 */
#include "src/HexEditor/tarnhexeditor.h"

#include "c/error.h"
#include "c/strutil.h"
#include "c/trace.h"
#include "src/Helpers/QTarnwickString.h"
#include "src/Preferences/corvinelpreferences.h"

#include <QFontMetrics>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>

ENGINE_SOURCE("src/HexEditor/tarnhexeditor");

namespace {

// The largest value a scroll bar counts to; taller content is scaled down onto it.
const double kScrollBarLimit = 2147483647.0;

// Raising the cap past the producer's limit stops the build here, instead of letting
// setBytesPerLine pass on a width that the producer does not take.
static_assert(TarnHexEditor::kWidestPreferredLine <= static_cast<int>(LINE_PRODUCER_MAX_BYTES_PER_LINE),
              "the widget's cap must be a width the line producer takes");

// The alpha is dropped: the core's colour has three channels, and the Qt adapter draws them
// opaque.
RGBCOLOR toRgbColor(const QColor& color)
{
    return RGBCOLOR{static_cast<float>(color.redF()), static_cast<float>(color.greenF()),
                    static_cast<float>(color.blueF())};
}

// A key without a code of its own becomes HEX_KEY_OTHER and still goes to the core, because the
// text typed with it may matter. Shift travels separately in the modifiers, so Tab and Backtab can
// share one code.
HEX_KEY hexKey(int key)
{
    switch (key) {
    case Qt::Key_Left:
        return HEX_KEY_LEFT;
    case Qt::Key_Right:
        return HEX_KEY_RIGHT;
    case Qt::Key_Up:
        return HEX_KEY_UP;
    case Qt::Key_Down:
        return HEX_KEY_DOWN;
    case Qt::Key_PageUp:
        return HEX_KEY_PAGE_UP;
    case Qt::Key_PageDown:
        return HEX_KEY_PAGE_DOWN;
    case Qt::Key_Backspace:
        return HEX_KEY_BACKSPACE;
    case Qt::Key_Delete:
        return HEX_KEY_DELETE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: // Shift+Tab
        return HEX_KEY_TAB;
    case Qt::Key_A:
        return HEX_KEY_A;
    case Qt::Key_K:
        return HEX_KEY_K;
    default:
        return HEX_KEY_OTHER;
    }
}

// Keys such as Return and Escape carry control characters as their text; those are not typed text.
bool isTypedText(const QString& text)
{
    // One character outside the control category is enough, so a mixed text counts as typed, while
    // an empty one does not.
    for (const QChar c : text)
        if (c.category() != QChar::Other_Control)
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// TarnHexEditor

TarnHexEditor::TarnHexEditor(QWidget* parent) : QWidget(parent), core_(this)
{
    // Wider offsets or other columns change the width the view needs.
    connect(&core_, &HexEditorCoreQT::sigLinePropertiesChanged, this, &TarnHexEditor::refreshGeometry);
    // Qt looks up the argument types of a queued signal by the name written in its declaration, so
    // the alias has to be registered under that name.
    qRegisterMetaType<BYTEARRAYPOS>("BYTEARRAYPOS");
    setFocusPolicy(Qt::StrongFocus);
    // Lets Qt merge waiting key presses into one event, so the text of a single event may hold
    // several characters.
    setAttribute(Qt::WA_KeyCompression);
    setAttribute(Qt::WA_InputMethodEnabled);
    QFont font(QStringLiteral("Courier"), 10);
    // Where no font is called Courier, the system's fixed-pitch font stands in.
    font.setStyleHint(QFont::TypeWriter);
    // The font comes before the preferences, because their setters refresh the size hint, which is
    // based on the character width set here.
    applyFont(font);
    connectPreferences();
    applyPreferences();
}

// The body runs while the core and the results adapter still exist. Detaching the results gives
// back the reference that setResults took on them, and the core lets go of the byte array before
// it is destroyed itself.
TarnHexEditor::~TarnHexEditor()
{
    setResults(nullptr);
    core_.setByteArray(nullptr);
}

// Every signal here except the font's leads to a setter that applyPreferences also calls, so a new
// preference needs a line in both methods. Without the line here the view misses later changes;
// without the one there it starts with the core's default.
void TarnHexEditor::connectPreferences()
{
    CorvinelPreferences* p = CorvinelPreferences::instance(false);
    connect(p, &CorvinelPreferences::displayPrefixChanged, this, &TarnHexEditor::setDisplayPrefix);
    connect(p, &CorvinelPreferences::displayTextWithResultsChanged, this,
            &TarnHexEditor::setDisplayTextWithResults);
    connect(p, &CorvinelPreferences::highlightInvalidBytesChanged, this,
            &TarnHexEditor::setHighlightInvalidBytes);
    connect(p, &CorvinelPreferences::bytesPerColumnChanged, this, &TarnHexEditor::setBytesPerColumn);
    connect(p, &CorvinelPreferences::bytesPerLineChanged, this, &TarnHexEditor::setBytesPerLine);
    connect(p, &CorvinelPreferences::mainSelectionFillColorChanged, this,
            &TarnHexEditor::setMainSelectionFillColor);
    connect(p, &CorvinelPreferences::mainSelectionStrokeColorChanged, this,
            &TarnHexEditor::setMainSelectionStrokeColor);
    connect(p, &CorvinelPreferences::secondarySelectionFillColorChanged, this,
            &TarnHexEditor::setSecondarySelectionFillColor);
    connect(p, &CorvinelPreferences::secondarySelectionStrokeColorChanged, this,
            &TarnHexEditor::setSecondarySelectionStrokeColor);
    connect(p, &CorvinelPreferences::textColorChanged, this, &TarnHexEditor::setTextColor);
    connect(p, &CorvinelPreferences::lineColorChanged, this, &TarnHexEditor::setLineColor);
    connect(p, &CorvinelPreferences::lineOffsetColorChanged, this, &TarnHexEditor::setLineOffsetColor);
    connect(p, &CorvinelPreferences::backgroundColorChanged, this, &TarnHexEditor::setBackgroundColor);
    connect(p, &CorvinelPreferences::searchHighlightColorChanged, this,
            &TarnHexEditor::setSearchHighlightColor);
    connect(p, &CorvinelPreferences::invalidCharacterColorChanged, this,
            &TarnHexEditor::setInvalidCharacterColor);
    connect(p, &CorvinelPreferences::diffEqualColorChanged, this, &TarnHexEditor::setDiffEqualColor);
    connect(p, &CorvinelPreferences::diffDifferentColorChanged, this, &TarnHexEditor::setDiffDifferentColor);
    connect(p, &CorvinelPreferences::diffInsertedColorChanged, this, &TarnHexEditor::setDiffInsertedColor);
    connect(p, &CorvinelPreferences::diffDeletedColorChanged, this, &TarnHexEditor::setDiffDeletedColor);
    connect(p, &CorvinelPreferences::diffNotMatchedColorChanged, this,
            &TarnHexEditor::setDiffNotMatchedColor);
    // The font is a preference too; the main window applies it at start, later changes follow here.
    connect(p, &CorvinelPreferences::hexEditorFontChanged, this, &TarnHexEditor::applyFont);
}

// Goes through the setters instead of writing to the core, so stored values pass the same checks
// as later changes: the bytes per line are capped and invalid colours skipped.
void TarnHexEditor::applyPreferences()
{
    CorvinelPreferences* p = CorvinelPreferences::instance(false);
    setDisplayPrefix(p->displayPrefix());
    setDisplayTextWithResults(p->displayTextWithResults());
    setHighlightInvalidBytes(p->highlightInvalidBytes());
    setBytesPerColumn(p->bytesPerColumn());
    setBytesPerLine(p->bytesPerLine());
    setMainSelectionFillColor(p->mainSelectionFillColor());
    setMainSelectionStrokeColor(p->mainSelectionStrokeColor());
    setSecondarySelectionFillColor(p->secondarySelectionFillColor());
    setSecondarySelectionStrokeColor(p->secondarySelectionStrokeColor());
    setTextColor(p->textColor());
    setLineColor(p->lineColor());
    setLineOffsetColor(p->lineOffsetColor());
    setBackgroundColor(p->backgroundColor());
    setSearchHighlightColor(p->searchHighlightColor());
    setInvalidCharacterColor(p->invalidCharacterColor());
    setDiffEqualColor(p->diffEqualColor());
    setDiffDifferentColor(p->diffDifferentColor());
    setDiffInsertedColor(p->diffInsertedColor());
    setDiffDeletedColor(p->diffDeletedColor());
    setDiffNotMatchedColor(p->diffNotMatchedColor());
}

void TarnHexEditor::setVerticalScrollBar(QScrollBar* scrollBar)
{
    // Otherwise the old bar would go on scrolling this view.
    if (verticalScrollBar_ != nullptr)
        disconnect(verticalScrollBar_, nullptr, this, nullptr);
    verticalScrollBar_ = scrollBar;
    if (scrollBar == nullptr)
        return;
    // Qt sends actionTriggered for actions on the bar but not for setValue, so the positions
    // written by syncSlider do not come back as scroll requests.
    connect(scrollBar, &QAbstractSlider::actionTriggered, this,
            &TarnHexEditor::slotVerticalScrollbarActionTriggered);
    // The new bar still has its own range and position; it takes over those of the content at
    // once.
    updateScrollBar();
}

void TarnHexEditor::disableInteraction()
{
    // keyPressEvent passes this flag to the core and inputMethodEvent refuses input because of it.
    // Mouse selection and scrolling do not look at it and keep working.
    interactive_ = false;
}

void TarnHexEditor::setByteArray(ByteArray* array)
{
    core_.setByteArray(array);
    refreshGeometry();
}

void TarnHexEditor::setResults(Results* results)
{
    // The new reference first: attaching the results already attached must not free them on the way.
    Results* retained = nullptr;
    if (results != nullptr) {
        const RC rc = ResultsRetain(&retained, results);
        // Nothing has been changed at this point, so on failure the old results stay attached and
        // shown.
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            return;
        }
    }
    // The adapter is switched before the core is told, so the redraw reads the new results. The
    // old reference is released only after that, when the adapter no longer points to it.
    Results* previous = resultsAdapter_.results();
    resultsAdapter_.setResults(retained);
    // The core redraws; attaching or detaching may show or hide the text pane.
    core_.setResults(retained != nullptr ? &resultsAdapter_ : nullptr);
    RC_RELEASE(ResultsDestroy, previous);
    refreshGeometry();
}

// Layouts cache size hints: they must hear of every change of the width the view needs, which follows the
// font, the offset column, the bytes per line and whether the text pane is shown (only once the view has a
// width).
void TarnHexEditor::refreshGeometry()
{
    const QSize hint = minimumSizeHint();
    // An unchanged hint ends here, so setting the same value again costs no new layout pass.
    if (hint == lastMinimumSizeHint_)
        return;
    // Stored before the layout hears of it: updateGeometry can lead to a resize, and resizeEvent
    // calls this method again, which then finds the hint already known.
    lastMinimumSizeHint_ = hint;
    updateGeometry();
}

void TarnHexEditor::applyFont(const QFont& font)
{
    // Must come first, since fontMetrics() describes the font the widget has at that moment.
    QWidget::setFont(font);
    const QFontMetrics metrics = fontMetrics();
    // Sixteen digits repeated eight times are 128 characters, so the division below yields a
    // fractional average although the sample is measured in whole pixels: 1030 pixels give
    // 8.046875 per character. Rounding to 8 would put the end of a long line several pixels off.
    static const QString sample = QStringLiteral("0123456789ABCDEF").repeated(8);
    core_.setCharWidth(metrics.horizontalAdvance(sample) / 128.0);
    core_.setFontHeight(metrics.height());
    core_.setLineSpacing(metrics.lineSpacing());
    // This also empties the adapter's cache of cell widths, which were measured with the previous
    // font.
    core_.setFontMetrics(metrics);
    refreshGeometry();
    update();
}

QSize TarnHexEditor::minimumSizeHint() const
{
    // Without a fixed number of bytes per line the view needs no particular width. An invalid size
    // is Qt's way of saying that there is no recommendation.
    if (!core_.isFixedBytesPerLine())
        return QSize(-1, -1);
    return QSize(std::min(core_.minimumWidth(), QWIDGETSIZE_MAX), 100);
}

// ---------------------------------------------------------------------------------------------------------
// HexEditorInterface and scrolling

void TarnHexEditor::setContentMinimumWidth(int width)
{
    // Qt warns about minimum sizes below 0 or above QWIDGETSIZE_MAX, hence both bounds.
    setMinimumWidth(std::max(0, std::min(width, QWIDGETSIZE_MAX)));
}

void TarnHexEditor::setContentHeight(uint64_t height)
{
    // The height passed in is not used: updateScrollBar asks the core for it, so the core must
    // have stored the new height before it calls this.
    updateScrollBar();
}

void TarnHexEditor::updateScrollBar()
{
    if (verticalScrollBar_ == nullptr)
        return;
    const double viewport = viewportHeight();
    // The largest offset that still fills the viewport. Content shorter than the viewport gives 0,
    // and with it a bar that cannot move.
    const double maximum = std::max(static_cast<double>(core_.contentHeight()) - viewport, 0.0);
    // Up to the limit one step of the bar is one pixel. Beyond it the range is pinned to INT_MAX
    // and the scale holds the pixels per step: a maximum of 8589934588 gives a scale of 4.0.
    if (maximum < kScrollBarLimit) {
        scale_ = 1.0;
        verticalScrollBar_->setRange(0, static_cast<int>(maximum));
    } else {
        scale_ = maximum / kScrollBarLimit;
        verticalScrollBar_->setRange(0, INT_MAX);
    }
    const double pageStep = std::min(viewport / scale_, kScrollBarLimit);
    verticalScrollBar_->setPageStep(std::max(1, static_cast<int>(pageStep)));
    const double singleStep = std::min(core_.lineHeight() / scale_, kScrollBarLimit);
    // A large scale can push a step below 1, which the cast turns into 0: a line height of 20 at
    // scale 50 gives 0.4. A step of at least 1 keeps the bar's own stepping alive.
    verticalScrollBar_->setSingleStep(std::max(1, static_cast<int>(singleStep)));
    // With another range or scale, the same offset can belong to a different slider position.
    syncSlider(core_.scrollOffset());
}

void TarnHexEditor::syncSlider(uint64_t offset)
{
    // During a drag the slider leads and the view follows; writing back a rounded position would
    // pull the slider away from the pointer.
    if (verticalScrollBar_ == nullptr || followingSlider_)
        return;
    // The end is tested in pixels, before any scaling. Other offsets are divided by the scale, so
    // offset 8000 at scale 4.0 becomes step 2000.
    const double maximum = std::max(static_cast<double>(core_.contentHeight()) - viewportHeight(), 0.0);
    int position;
    if (static_cast<double>(offset) >= maximum)
        position = verticalScrollBar_->maximum(); // the last page, whatever the scale's rounding
    else if (scale_ == 1.0)
        position = static_cast<int>(offset);
    else
        position = static_cast<int>(std::min(static_cast<double>(offset) / scale_, kScrollBarLimit));
    position = std::max(verticalScrollBar_->minimum(), std::min(position, verticalScrollBar_->maximum()));
    // Both are compared because, while the bar reports an action, its slider position has already
    // moved but its value has not. setValue brings the two together again.
    if (verticalScrollBar_->value() != position || verticalScrollBar_->sliderPosition() != position)
        verticalScrollBar_->setValue(position);
}

void TarnHexEditor::setScrollOffset(uint64_t offset)
{
    syncSlider(offset);
    emit positionChanged(offset);
}

double TarnHexEditor::viewportHeight()
{
    return height();
}

void TarnHexEditor::redraw()
{
    update();
}

// Scrolls by the least amount that brings y, measured from the top of the content, into view. With
// offset 100 and a viewport of 400, y 90 scrolls to 90, y 520 scrolls to 120, and y 300 changes
// nothing. The column is not used.
void TarnHexEditor::ensureVisible(int column, double y)
{
    const double offset = static_cast<double>(core_.scrollOffset());
    const double viewport = viewportHeight();
    if (y < offset)
        core_.scrollTo(y, false);
    else if (y > offset + viewport)
        core_.scrollTo(y - viewport, false);
}

void TarnHexEditor::slotSetPosition(BYTEARRAYPOS position)
{
    // The value is a scroll offset as positionChanged sends it, not the index of a byte, whatever
    // its type suggests. The comparison lets two views be linked in both directions: the exchange
    // ends once both stand at the same offset.
    if (position != core_.scrollOffset())
        core_.scrollTo(static_cast<double>(position), false);
}

void TarnHexEditor::slotVerticalScrollbarActionTriggered(int action)
{
    // Steps and pages are scrolled by the core, not read from the bar's value, which is too coarse
    // at a large scale: at 50 pixels per step it could not tell neighbouring lines of 20 pixels
    // apart.
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        core_.scrollLines(1);
        break;
    case QAbstractSlider::SliderSingleStepSub:
        core_.scrollLines(-1);
        break;
    case QAbstractSlider::SliderPageStepAdd:
        core_.scrollPages(1);
        break;
    case QAbstractSlider::SliderPageStepSub:
        core_.scrollPages(-1);
        break;
    case QAbstractSlider::SliderToMinimum:
        core_.scrollToTop();
        break;
    case QAbstractSlider::SliderToMaximum:
        core_.scrollToEnd();
        break;
    case QAbstractSlider::SliderMove: {
        // In a slot call made by a signal this is the bar being dragged; a direct call has no
        // sender and falls back to the attached bar.
        QAbstractSlider* slider = qobject_cast<QAbstractSlider*>(sender());
        if (slider == nullptr)
            slider = verticalScrollBar_;
        if (slider == nullptr)
            return;
        // Scrolling the core comes back through setScrollOffset into syncSlider, which must leave
        // the slider alone until this call is done. For the same reason the case returns instead
        // of reaching the syncSlider below.
        followingSlider_ = true;
        slotVerticalScrollbarValueChanged(slider->sliderPosition());
        followingSlider_ = false;
        return;
    }
    default:
        return;
    }
    // The bar has already moved its slider by its own step; it must show where the view really is.
    syncSlider(core_.scrollOffset());
}

// Reverses syncSlider: step 2000 at scale 4.0 is offset 8000. Value 0 means the top even when the
// bar's maximum is 0 as well, so content that fits is not treated as scrolled to its end.
void TarnHexEditor::slotVerticalScrollbarValueChanged(int value)
{
    // The bar's last step is the end of the content, which value x scale may miss by rounding.
    if (verticalScrollBar_ != nullptr && value >= verticalScrollBar_->maximum() && value > 0)
        core_.scrollToEnd();
    else
        core_.scrollTo(static_cast<double>(value) * scale_, false);
}

// ---------------------------------------------------------------------------------------------------------
// Preferences

void TarnHexEditor::setDisplayPrefix(bool display)
{
    core_.setDisplayPrefix(display);
    refreshGeometry();
}

void TarnHexEditor::setDisplayTextWithResults(bool display)
{
    core_.setDisplayTextWithResults(display);
    refreshGeometry();
}

void TarnHexEditor::setHighlightInvalidBytes(bool highlight)
{
    core_.setHighlightInvalidBytes(highlight);
}

void TarnHexEditor::setBytesPerColumn(int bytesPerColumn)
{
    core_.setBytesPerColumn(bytesPerColumn);
}

void TarnHexEditor::setBytesPerLine(int bytesPerLine)
{
    if (bytesPerLine < 1) {
        core_.setFixedBytesPerLine(false);
        // Lifts the minimum width that a fixed line had asked for; with it in place the widget
        // could not be made narrower again.
        core_.setContentMinimumWidth(0);
    } else {
        core_.setFixedBytesPerLine(true);
        // A wider preference is cut to the cap, not refused, so the view still changes to the
        // nearest width it takes.
        core_.setBytesPerLine(std::min(bytesPerLine, kWidestPreferredLine));
    }
    refreshGeometry();
}

// Defines one colour slot per use. The name serves for the widget's method and for the core's
// setter alike, so the two must be called the same.
#define TARN_COLOR_SLOT(name)                                                                                \
    void TarnHexEditor::name(const QColor& color)                                                            \
    {                                                                                                        \
        /* A stored text that names no colour reads as an invalid one: the colour shown stays. */            \
        if (color.isValid())                                                                                 \
            core_.name(toRgbColor(color));                                                                   \
    }

TARN_COLOR_SLOT(setMainSelectionFillColor)
TARN_COLOR_SLOT(setMainSelectionStrokeColor)
TARN_COLOR_SLOT(setSecondarySelectionFillColor)
TARN_COLOR_SLOT(setSecondarySelectionStrokeColor)
TARN_COLOR_SLOT(setTextColor)
TARN_COLOR_SLOT(setLineColor)
TARN_COLOR_SLOT(setLineOffsetColor)
TARN_COLOR_SLOT(setBackgroundColor)
TARN_COLOR_SLOT(setSearchHighlightColor)
TARN_COLOR_SLOT(setInvalidCharacterColor)
TARN_COLOR_SLOT(setDiffEqualColor)
TARN_COLOR_SLOT(setDiffDifferentColor)
TARN_COLOR_SLOT(setDiffInsertedColor)
TARN_COLOR_SLOT(setDiffDeletedColor)
TARN_COLOR_SLOT(setDiffNotMatchedColor)

// ---------------------------------------------------------------------------------------------------------
// Events

void TarnHexEditor::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    core_.paint(event->rect(), &painter);
}

void TarnHexEditor::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The core gets the new width before the heights are compared, as the content height read
    // below can depend on how many bytes fit on a line.
    core_.setViewportWidth(event->size().width());
    refreshGeometry();
    if (event->size().height() != event->oldSize().height()) {
        // A taller viewport may show past the end, and the bar's range and page depend on the height.
        const double maximum = std::max(static_cast<double>(core_.contentHeight()) - viewportHeight(), 0.0);
        // With content of 1000 and a viewport growing from 300 to 500, an offset of 700 exceeds
        // the new maximum of 500 and is pulled back to it, so no empty space opens below the last
        // line.
        if (static_cast<double>(core_.scrollOffset()) > maximum)
            core_.scrollTo(maximum, false);
        updateScrollBar();
    }
    emit sizeChanged(event->size());
}

void TarnHexEditor::keyPressEvent(QKeyEvent* event)
{
    uint32_t modifiers = HEX_MODIFIER_NONE;
    if (event->modifiers() & Qt::ShiftModifier)
        modifiers |= HEX_MODIFIER_SHIFT;
    if (event->modifiers() & Qt::ControlModifier)
        modifiers |= HEX_MODIFIER_CONTROL;
    // Control characters are replaced by an empty text, so keys such as Escape reach the core by
    // their code alone.
    QTarnwickString text(isTypedText(event->text()) ? event->text() : QString());
    TarnString* tarnText = nullptr;
    if (!text.isEmpty()) {
        // A failed conversion is only traced: the text stays null and the key itself is still
        // delivered.
        tarnText = text.toTarnString();
        if (tarnText == nullptr)
            TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating string from event string");
    }
    // A key the core does not take goes to the base class, which ignores the event so that the
    // parent widget can have it.
    if (!core_.keyPress(hexKey(event->key()), modifiers, tarnText, interactive_))
        QWidget::keyPressEvent(event);
}

void TarnHexEditor::inputMethodEvent(QInputMethodEvent* event)
{
    // A view that only shows must not be edited through an input method either.
    if (!interactive_) {
        event->ignore();
        return;
    }
    event->accept();
    const QString& preedit = event->preeditString();
    const QString& commit = event->commitString();
    if (preedit.isEmpty() && commit.isEmpty()) {
        // A cancelled composition: the view leaves its provisional state.
        if (core_.isPreEditActive())
            core_.preEdit(nullptr);
        return;
    }
    QTarnwickString text(preedit.isEmpty() ? commit : preedit);
    TarnString* tarnText = text.toTarnString();
    if (tarnText == nullptr) {
        TraceMessage(nullptr, kEngineSource, __LINE__, "Error creating string from event string");
        return;
    }
    if (!preedit.isEmpty())
        core_.preEdit(tarnText);
    else
        core_.enterText(tarnText);
}

void TarnHexEditor::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const QPointF at = event->localPos();
    core_.mouseDown(HexPoint{at.x(), at.y()}, (event->modifiers() & Qt::ShiftModifier) != 0);
}

void TarnHexEditor::mouseMoveEvent(QMouseEvent* event)
{
    // A move event names no single button in button(), so the held ones are read from buttons().
    if (!(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPointF at = event->localPos();
    core_.mouseDrag(HexPoint{at.x(), at.y()});
    // The pointer's y counts from the top of the viewport, so the offset is added to get a place
    // in the content. Dragging to y -20 at offset 300 gives 280 and scrolls up by 20; inside the
    // viewport nothing moves.
    ensureVisible(0, static_cast<double>(core_.scrollOffset()) + at.y());
}

void TarnHexEditor::mouseReleaseEvent(QMouseEvent* event)
{
    const QPointF at = event->localPos();
    core_.mouseUp(HexPoint{at.x(), at.y()});
}

void TarnHexEditor::wheelEvent(QWheelEvent* event)
{
    // Qt reports a turn away from the user as positive, while moving towards the top makes the
    // offset smaller, hence the sign: an angle delta of 120 scrolls by -120.
    const int delta = -event->angleDelta().y();
    if (delta == 0) {
        // A purely horizontal turn is left to the parent widget.
        event->ignore();
        return;
    }
    {
        // The slider still follows the view, but whoever is connected to the bar hears nothing of
        // it. QSignalBlocker accepts a null pointer, so a view without a bar scrolls too.
        const QSignalBlocker blocker(verticalScrollBar_);
        core_.scrollTo(delta, true);
    }
    event->accept();
}

bool TarnHexEditor::focusNextPrevChild(bool next)
{
    // Refusing to move the focus makes Qt deliver Tab and Shift+Tab to keyPressEvent, where hexKey
    // has a code for them.
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// HexViewHeader

HexViewHeader::HexViewHeader(QWidget* parent) : QWidget(parent)
{
    CorvinelPreferences* preferences = CorvinelPreferences::instance(false);
    connect(preferences, &CorvinelPreferences::bytesPerLineChanged, this,
            &HexViewHeader::slotBytesPerLineChanged);
    connect(preferences, &CorvinelPreferences::hexEditorFontChanged, this, &HexViewHeader::applyFont);
}

void HexViewHeader::setHexEditorCore(HexEditorCoreQT* core)
{
    // The old core must not go on triggering repaints of a header that no longer shows it.
    if (core_ != nullptr)
        disconnect(core_, nullptr, this, nullptr);
    core_ = core;
    if (core != nullptr)
        connect(core, &HexEditorCoreQT::sigLinePropertiesChanged, this, &HexViewHeader::redrawHeader);
    update();
}

void HexViewHeader::applyFont(const QFont& font)
{
    QWidget::setFont(font);
    // One and a half font heights, cut to whole pixels: a font height of 15 gives 22. Equal
    // minimum and maximum heights keep layouts from stretching the header.
    const int height = static_cast<int>(1.5 * fontMetrics().height());
    setMinimumHeight(height);
    setMaximumHeight(height);
    update();
}

void HexViewHeader::redrawHeader()
{
    update();
}

void HexViewHeader::slotBytesPerLineChanged(int bytesPerLine)
{
    // The number is not needed, as the header paints from the core. update() only schedules the
    // painting, so it does not matter whether the editor's slot for the same signal runs before or
    // after this one.
    update();
}

void HexViewHeader::paintEvent(QPaintEvent* event)
{
    if (core_ == nullptr)
        return;
    QPainter painter(this);
    // The full height is passed along because the event's rectangle may cover only an exposed part
    // of the header.
    core_->paintHeader(event->rect(), height(), &painter);
}

// ---------------------------------------------------------------------------------------------------------
// ProgressScrollBar

ProgressScrollBar::ProgressScrollBar(QWidget* parent) : QScrollBar(parent) {}

ProgressScrollBar::ProgressScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent)
{
}

void ProgressScrollBar::setProgress(double progress)
{
    // The negated test also turns NaN into 0. NaN never equals itself, so if stored it would
    // defeat the comparison below and repaint on every call.
    if (!(progress > 0))
        progress = 0;
    else if (progress > 1)
        progress = 1;
    if (progress == progress_)
        return;
    progress_ = progress;
    update();
}

void ProgressScrollBar::paintEvent(QPaintEvent* event)
{
    // The ordinary bar is painted first, so that the strip lies on top of it.
    QScrollBar::paintEvent(event);
    if (progress_ <= 0)
        return;
    QPainter painter(this);
    // The strip grows from the top and leaves 2 pixels free on either side: progress 0.25 on a bar
    // 400 pixels high fills the upper 100.
    painter.fillRect(QRectF(2, 0, width() - 4, height() * progress_), color_);
}
