/*
 * Drives the hex editor widget with keys, mouse, wheel, input method events and preference
 * changes, then checks the bytes in the array, the state of core and selection manager, the scroll
 * bar, and the pixels of grabbed images. Tests that show data build a ViewWindow, attach an array
 * to its view and act on it; the array is declared before the window, so the view is destroyed
 * first. Drawn text is checked without stored pictures: the expected string is drawn with the
 * view's own font and compared by the share of its dark pixels found in the shot. The preference
 * store outlives each test, so the fixture puts it back to known values before and after.
 */
#include "src/HexEditor/hexeditorcoreqt.h"
#include "src/HexEditor/tarnhexeditor.h"
#include "src/Preferences/corvinelpreferences.h"

#include "tests/src/widget_fixture.h"

#include "c/bytearray.h"
#include "c/bytestorage.h"
#include "c/byteview.h"
#include "c/gio.h"
#include "c/results.h"
#include "tests/c/grammar_fixture.h"

#include <QApplication>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QInputMethodEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <memory>
#include <vector>

using namespace app_test;

namespace {

// Reads the whole array through a temporary view and returns a copy. The bytes are copied before
// the view is destroyed because the pointer comes from that view. An empty array returns early, so
// no view is made over a range of length zero.
Bytes arrayBytes(ByteArray* array)
{
    BYTEARRAYLENGTH length = 0;
    EXPECT_EQ(ByteArrayQueryLength(array, &length), RC_SUCCESS);
    if (length == 0)
        return {};
    ByteView* view = nullptr;
    EXPECT_EQ(ByteViewCreate(&view, array), RC_SUCCESS);
    const uint8_t* bytes = nullptr;
    const BYTEARRAYRANGE range = {0, length};
    EXPECT_EQ(ByteViewAccess(view, &range, &bytes), RC_SUCCESS);
    Bytes copy(bytes, bytes + length);
    ByteViewDestroy(view);
    return copy;
}

// The hex view as the main window lays it out: the header above, the view beside its scroll bar.
struct ViewWindow {
    // Owns the three widgets below: the layouts installed on it make them its children, so they
    // are plain pointers here and must not be deleted by a test.
    QWidget window;
    HexViewHeader* header;
    TarnHexEditor* view;
    ProgressScrollBar* bar;

    // Pass visible as false when the first layout has to happen with font and array already in
    // place; the caller then attaches the array and calls show() itself.
    explicit ViewWindow(int width = 760, int height = 340, bool visible = true)
    {
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        // The nested row sets no spacing of its own and inherits this zero from its parent layout.
        // resizeView relies on there being no gaps between header, view and bar.
        column->setSpacing(0);
        header = new HexViewHeader;
        auto* row = new QHBoxLayout;
        view = new TarnHexEditor;
        bar = new ProgressScrollBar(Qt::Vertical);
        row->addWidget(view);
        row->addWidget(bar);
        column->addWidget(header);
        column->addLayout(row);
        // The view drives this bar itself: range, page step and slider position are set by the
        // view, and the scroll tests read them back from the bar.
        view->setVerticalScrollBar(bar);
        // The header draws its labels from the view's core, so both use the same column positions.
        header->setHexEditorCore(view->hexEditorCore());
        QFont font(QStringLiteral("Courier"), 10);
        font.setStyleHint(QFont::TypeWriter);
        // View and header get the same font; with different ones the header labels would not stand
        // above the hex cells.
        view->applyFont(font);
        header->applyFont(font);
        window.resize(width, height);
        if (visible)
            show();
    }
    void show()
    {
        window.show();
        // Lets the pending show and layout events run, so sizes read afterwards are those of the
        // laid out window.
        QCoreApplication::processEvents();
    }
    // Takes the size wanted for the view and adds what its neighbours occupy: the bar's width at
    // the side and the header's height above. Asking for a height of 300 with a header 20 high
    // makes the window 320 high.
    void resizeView(int width, int height)
    {
        window.resize(width + bar->sizeHint().width(), height + header->height());
        QCoreApplication::processEvents();
    }
    HexEditorCoreQT& core() { return *view->hexEditorCore(); }
    SelectionManagerQT& manager() { return *view->selectionManager(); }
    // RGB32 gives each pixel an opaque alpha, so pixel() can be compared directly with a qRgb
    // value.
    QImage grab() { return view->grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // Centre of the hex cell of a byte on the screen.
    QPoint hexCell(uint64_t position)
    {
        const uint64_t perLine = static_cast<uint64_t>(core().bytesPerLine());
        const double w = core().characterWidth();
        const double x = core().hexPaneStart() + 3 * w * static_cast<double>(position % perLine) + w;
        const double y = static_cast<double>(position / perLine) * core().lineHeight() -
                         static_cast<double>(core().scrollOffset()) + core().lineHeight() / 2;
        return QPoint(static_cast<int>(x), static_cast<int>(y));
    }
};

// The preferences the view reads, set to the store's defaults (the store is shared by the whole run).
void resetViewPreferences()
{
    CorvinelPreferences* p = CorvinelPreferences::instance(false);
    p->setDisplayPrefix(true);
    p->setDisplayTextWithResults(true);
    p->setHighlightInvalidBytes(true);
    // Four bytes to a group and sixteen to a line are what the tests assume when they turn a byte
    // position into a row, a column or a stripe.
    p->setBytesPerColumn(4);
    p->setBytesPerLine(16);
    p->setLineNumberFormat(LINE_NUMBER_FORMAT_HEX);
    // The pixel checks repeat several of these colours as literals, so changing one here means
    // changing it there. Examples are the fill of the main selection, the grey of the offset
    // column, the stripes, and the grey for unmatched bytes that also fills cells without a byte.
    p->setMainSelectionFillColor(QColor(0xA6, 0xCA, 0xFE));
    p->setMainSelectionStrokeColor(QColor(0, 0, 0));
    p->setSecondarySelectionFillColor(QColor(0xA6, 0xD8, 0xFF));
    p->setSecondarySelectionStrokeColor(QColor(0x33, 0x33, 0x33));
    p->setTextColor(QColor(0, 0, 0));
    p->setLineColor(QColor(0xCB, 0xCB, 0xCB));
    p->setLineOffsetColor(QColor(0xB1, 0xB1, 0xB1));
    p->setBackgroundColor(QColor(0xFF, 0xFF, 0xFF));
    p->setSearchHighlightColor(QColor(0xFF, 0xFF, 0));
    p->setInvalidCharacterColor(QColor(0xFF, 0, 0));
    p->setDiffEqualColor(QColor(0x66, 0xFF, 0x66));
    p->setDiffDifferentColor(QColor(0xFF, 0x66, 0x66));
    p->setDiffInsertedColor(QColor(0x66, 0xFF, 0xFF));
    p->setDiffDeletedColor(QColor(0xFF, 0xFF, 0x66));
    p->setDiffNotMatchedColor(QColor(0xCC, 0xCC, 0xCC));
}

// Base of the widget tests. The reset in SetUp protects a test from values left by earlier ones,
// and the reset in TearDown keeps a test's own changes from reaching whatever runs next, even when
// an assertion ended the test early.
class HexEditorWidget : public GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        useApplicationNames();
        resetViewPreferences();
    }
    void TearDown() override
    {
        // Done while the base fixture is still set up, mirroring the order in SetUp.
        resetViewPreferences();
        GuiTest::TearDown();
    }
};

// The limit separates black text from the default fills and greys. The offset column's 0xB1 has a
// grey value of 177 and the blue selection fill about 197, so neither counts as ink, while black
// outlines do.
bool isDark(QRgb pixel)
{
    return qGray(pixel) < 100;
}

// Share of the dark pixels of `expected` that are dark in `shot` too: the text is there, whatever else
// (outlines, other cells) the shot holds.
double inkFound(const QImage& shot, const QImage& expected)
{
    // Compares only the area both images share, and only in one direction: extra dark pixels in
    // the shot cost nothing. Swapping the arguments would therefore change the meaning of the
    // result.
    int found = 0;
    int ink = 0;
    for (int y = 0; y < std::min(shot.height(), expected.height()); ++y)
        for (int x = 0; x < std::min(shot.width(), expected.width()); ++x)
            if (isDark(expected.pixel(x, y))) {
                ++ink;
                found += isDark(shot.pixel(x, y));
            }
    // An expected image without any ink scores 0 rather than a perfect match, so a string that
    // drew nothing cannot make a test pass. It also avoids a division by zero.
    return ink == 0 ? 0.0 : static_cast<double>(found) / ink;
}

// How well the text drawn in one row of the view matches `text` drawn with the view's font from x, at the
// best baseline inside the row.
double rowMatch(ViewWindow& w, const QImage& shot, int row, double x, const QString& text)
{
    const int lineHeight = static_cast<int>(w.core().lineHeight());
    // Cuts out just the one row, so text in the neighbouring rows cannot add to the score.
    const QImage band = shot.copy(0, row * lineHeight, shot.width(), lineHeight);
    double best = 0;
    // The row's baseline is not asked from the core. Each whole pixel inside the row is tried and
    // the best score wins, so the test accepts text at any height in its row but is strict about
    // its horizontal place.
    for (int baseline = 1; baseline < lineHeight; ++baseline) {
        // A fresh white image for each baseline; ink left from an earlier attempt would be counted
        // as expected text.
        QImage expected(band.size(), QImage::Format_RGB32);
        expected.fill(Qt::white);
        QPainter painter(&expected);
        painter.setFont(w.view->font());
        painter.setPen(Qt::black);
        painter.drawText(QPointF(std::floor(x), baseline), text);
        // Ends the painting before the image is read.
        painter.end();
        best = std::max(best, inkFound(band, expected));
    }
    return best;
}

// ---------------------------------------------------------------------------------------------------------

TEST_F(HexEditorWidget, ShowsOffsetsHexAndTextOfEachLine)
{
    ArrayHolder array;
    // Forty bytes make two full lines and one of eight, which gives the test both filled cells and
    // cells past the end of the data.
    memoryArray(countingBytes(40), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    ASSERT_EQ(w.core().bytesPerLine(), 16u);
    const QImage shot = w.grab();

    // Where the offset text starts. The offset column is followed by one blank character and then
    // the hex pane, so taking both widths off the pane's start leaves the left margin. The strings
    // below include the offset, the blank and the digits and are drawn from here in one piece.
    const double margin = w.core().hexPaneStart() - w.core().offsetColumnWidth() - w.core().characterWidth();
    const QString rows[] = {
        QStringLiteral("0x00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
        QStringLiteral("0x10 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F"),
        QStringLiteral("0x20 20 21 22 23 24 25 26 27"),
    };
    for (int r = 0; r < 3; ++r) {
        // The first bound asks for nearly all the ink; the second is a control that draws the next
        // row's string over this row and must score clearly lower. Without it, a row with lots of
        // dark pixels could match anything.
        EXPECT_GT(rowMatch(w, shot, r, margin, rows[r]), 0.97) << "row " << r;
        // The check tells rows apart.
        EXPECT_LT(rowMatch(w, shot, r, margin, rows[(r + 1) % 3]), 0.9) << "row " << r;
    }
    // Moves the text pane to the left edge of a white image of full size, so rowMatch can look for
    // its text from x 0 without the hex digits getting in the way. Row 2 holds bytes 0x20 to 0x27,
    // which are the blank and the seven signs after it.
    const QImage textPane =
        shot.copy(static_cast<int>(w.core().textPaneStart()), 0,
                  shot.width() - static_cast<int>(w.core().textPaneStart()), shot.height());
    QImage textShot(shot.size(), QImage::Format_RGB32);
    textShot.fill(Qt::white);
    // The painter is a temporary and ends with this statement, before textShot is read.
    QPainter(&textShot).drawImage(0, 0, textPane);
    EXPECT_GT(rowMatch(w, textShot, 2, 0, QStringLiteral(" !\"#$%&'")), 0.97);

    // Colours: offset column, stripes over every second group of four columns, grey cells without bytes,
    // the caret byte filled as the main selection.
    const int lineHeight = static_cast<int>(w.core().lineHeight());
    EXPECT_EQ(shot.pixel(1, lineHeight / 2), qRgb(0xB1, 0xB1, 0xB1));
    // Byte 20 is column 4, the first of the second group of four. Going 1.4 character widths right
    // of the cell's centre reaches 2.4 of its 3 widths, which is the gap after the digits. Only x
    // is used; the pixel is read at row 6, below the three rows with data.
    const QPoint stripe = w.hexCell(20) + QPoint(static_cast<int>(w.core().characterWidth() * 1.4), 0);
    EXPECT_EQ(shot.pixel(stripe.x(), 6 * lineHeight), qRgb(0xCB, 0xCB, 0xCB));
    // Column 8 opens the third group, which has no stripe, so the same spot there shows the plain
    // background.
    const QPoint plain = w.hexCell(8) + QPoint(static_cast<int>(w.core().characterWidth() * 1.4), 0);
    EXPECT_EQ(shot.pixel(plain.x(), 6 * lineHeight), qRgb(0xFF, 0xFF, 0xFF));
    // The data ends with byte 39, so 40 to 47 are the remaining cells of row 2. They are empty,
    // and the exact centre can be compared.
    for (uint64_t empty = 40; empty < 48; ++empty) {
        const QPoint cell = w.hexCell(empty);
        EXPECT_EQ(shot.pixel(cell), qRgb(0xCC, 0xCC, 0xCC)) << "cell " << empty;
    }
    // Counted over the whole cell, so glyph edges of whatever font "Courier" resolves to don't matter.
    const auto fillShare = [&](uint64_t position) {
        // Scans a box two characters wide and one line high around the centre, which is the area
        // of the two digits without the gap, and returns the share of pixels in the exact
        // selection colour.
        const QPoint centre = w.hexCell(position);
        const int half = static_cast<int>(w.core().characterWidth());
        int filled = 0;
        int all = 0;
        for (int y = centre.y() - lineHeight / 2; y < centre.y() + lineHeight / 2; ++y)
            for (int x = centre.x() - half; x < centre.x() + half; ++x, ++all)
                filled += shot.pixel(x, y) == qRgb(0xA6, 0xCA, 0xFE);
        return static_cast<double>(filled) / all;
    };
    // The digits cover part of the fill, hence a share well below 1. The neighbouring cell must
    // have none at all, which shows that the fill ends with the caret's byte.
    EXPECT_GT(fillShare(0), 0.3);
    EXPECT_EQ(fillShare(1), 0.0);
}

TEST_F(HexEditorWidget, LayoutGivesTheViewTheWidthOfAllItsColumns)
{
    // As the main window does it: font and array before the window is first shown, too narrow a window.
    ArrayHolder array;
    memoryArray(countingBytes(40), &array);
    // 200 pixels are too few for sixteen columns of hex and text, so the view only gets its full
    // width if its minimum size hint makes the layout widen the window.
    ViewWindow w(200, 340, false);
    w.view->setByteArray(array.array);
    w.show();
    ASSERT_TRUE(w.core().isTextPaneShown());
    EXPECT_EQ(w.view->minimumSizeHint().width(), w.core().minimumWidth());
    EXPECT_GE(w.view->width(), w.core().minimumWidth());
    // Checks the core's minimum width against an independent sum: the start of the text pane plus
    // sixteen characters.
    EXPECT_GE(w.view->width(), static_cast<int>(w.core().textPaneStart() + 16 * w.core().characterWidth()));
}

TEST_F(HexEditorWidget, HeaderLabelsEveryColumnAboveItsHexCells)
{
    ArrayHolder array;
    memoryArray(countingBytes(40), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    // The height is one and a half times the font's height, with the fraction dropped.
    EXPECT_EQ(w.header->height(), static_cast<int>(1.5 * QFontMetrics(w.header->font()).height()));
    const QImage header = w.header->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const double margin = w.core().hexPaneStart() - w.core().offsetColumnWidth() - w.core().characterWidth();
    QImage band(header.size(), QImage::Format_RGB32);
    band.fill(Qt::white);
    QPainter(&band).drawImage(0, 0, header);
    // Four blanks stand above an offset such as 0x00 and the fifth above the gap behind it, so the
    // first label falls on the first hex cell. The loop then appends two digits and a blank for
    // each column, for example 0A for column 10.
    QString labels = QString(4 + 1, QLatin1Char(' '));
    for (int c = 0; c < 16; ++c)
        labels += QStringLiteral("%1 ").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    double best = 0;
    // Same search as in rowMatch, written out because the header has its own height and font and
    // is a single row.
    for (int baseline = 1; baseline < header.height(); ++baseline) {
        QImage expected(header.size(), QImage::Format_RGB32);
        expected.fill(Qt::white);
        QPainter painter(&expected);
        painter.setFont(w.header->font());
        painter.drawText(QPointF(std::floor(margin), baseline), labels);
        painter.end();
        best = std::max(best, inkFound(band, expected));
    }
    EXPECT_GT(best, 0.97);
}

TEST_F(HexEditorWidget, MeasuredCellsAddUpToTheTextAsDrawn)
{
    ViewWindow w;
    GrowArray<double> widths;
    // Sixty-four cells make a small error in one cell visible: 0.05 pixels too much in each would
    // add up to 3.2, well over the tolerance of 1.
    const std::u16string cells(64, u'W');
    w.core().measureCells(cells.data(), static_cast<uint32_t>(cells.size()), &widths);
    ASSERT_EQ(widths.count, 64u);
    double sum = 0;
    for (uint32_t i = 0; i < widths.count; ++i)
        sum += widths.data[i];
    // The reference is the width Qt gives the string as a whole, so a column placed by adding up
    // cells ends where the drawn text ends.
    const double drawn = QFontMetricsF(w.view->font()).horizontalAdvance(QString(64, QLatin1Char('W')));
    EXPECT_NEAR(sum, drawn, 1.0);
    // W is the sample here, while the layout uses characterWidth(); the two agree only with a
    // fixed pitch font.
    EXPECT_NEAR(widths.data[0], w.core().characterWidth(), 0.05);
}

TEST_F(HexEditorWidget, CourierResolvesToAFixedPitchFont)
{
    // Made without a ViewWindow and without applyFont, so this is the font the widget picks by
    // itself. QFontInfo reports the font actually in use, not the one requested.
    TarnHexEditor view;
    EXPECT_TRUE(QFontInfo(view.font()).fixedPitch()) << QFontInfo(view.font()).family().toStdString();
    EXPECT_GT(view.hexEditorCore()->characterWidth(), 0);
}

TEST_F(HexEditorWidget, ColourChannelsAreTruncatedAndClamped)
{
    struct Case {
        float channel;
        int expected;
    };
    // Channels are scaled by 255 and the fraction is dropped: 0.5 gives 127.5 and so 127, 0.999
    // gives 254.7 and so 254. Values below 0 and NaN become 0, values above 1 become 255. The last
    // case checks that 166 divided by 255 comes back as 166, not 165.
    const Case cases[] = {{0.0f, 0},   {0.5f, 127}, {0.999f, 254},      {1.0f, 255},
                          {-0.25f, 0}, {1.5f, 255}, {std::nanf(""), 0}, {166.0f / 255.0f, 166}};
    for (const Case& c : cases) {
        const RGBCOLOR color = {c.channel, 0.0f, 1.0f};
        const QColor qcolor = HexEditorCoreQT::toQColor(color);
        EXPECT_EQ(qcolor.red(), c.expected) << c.channel;
        EXPECT_TRUE(qcolor.isValid()) << c.channel;
        EXPECT_EQ(qcolor.alpha(), 255);
        // Spells out the packed value: opaque alpha, red times 65536, no green and full blue. A
        // red of 127 gives 0xFF7F00FF.
        EXPECT_EQ(HexEditorCoreQT::toQRgb(color), 0xFF000000u + static_cast<QRgb>(c.expected) * 65536u + 255u)
            << c.channel;
    }
    // Every 8-bit colour of the preferences survives the trip through the core's float channels.
    for (int v = 0; v < 256; ++v) {
        // One channel rises, one falls and one moves at half speed, so the loop takes red and
        // green through all 256 levels. Because the conversion truncates, a channel landing just
        // below its whole number would lose a level and show up here.
        const QColor stored(v, 255 - v, v / 2);
        const RGBCOLOR color = {static_cast<float>(stored.redF()), static_cast<float>(stored.greenF()),
                                static_cast<float>(stored.blueF())};
        EXPECT_EQ(HexEditorCoreQT::toQColor(color), stored) << v;
    }
}

TEST_F(HexEditorWidget, ScrollBarScalesA64GiBSparseFileAndReachesBothEnds)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("sparse.bin"));
    // At 16 bytes per line this is 4,294,967,296 lines, more than an int can count, so the height
    // in pixels cannot be the range of a Qt scroll bar.
    const uint64_t size = 64ull << 30;
    {
        // ftruncate sets the length without writing data. The descriptor is closed before the
        // decision to skip, so neither path leaks it.
        const int fd = open(path.toUtf8().constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
        close(fd);
        if (!sized)
            GTEST_SKIP() << "the file system holds no 64 GiB sparse file";
    }
    ArrayHolder array;
    fileArray(path, &array);
    ViewWindow w;
    // Taken after the window is built and the file array is open, so only attaching the array and
    // painting count against the limit of 16 MiB.
    const uint64_t readBefore = bytesReadByProcess();
    w.view->setByteArray(array.array);
    w.grab();
    EXPECT_LT(bytesReadByProcess() - readBefore, 16u << 20) << "opening and painting must not read the file";

    const double viewport = w.view->height();
    const uint64_t content = w.core().contentHeight();
    // The core keeps the height in 64 bits, lines times line height rounded up, although the bar
    // works with int.
    EXPECT_EQ(content, static_cast<uint64_t>(std::ceil((size / 16) * w.core().lineHeight())));
    ASSERT_GT(content, static_cast<uint64_t>(INT_MAX));
    const double maximum = static_cast<double>(content) - viewport;
    EXPECT_EQ(w.bar->minimum(), 0);
    EXPECT_EQ(w.bar->maximum(), INT_MAX);
    EXPECT_DOUBLE_EQ(w.view->scrollScale(), maximum / 2147483647.0);
    EXPECT_EQ(w.bar->pageStep(), static_cast<int>(viewport / w.view->scrollScale()));

    // Dragging the slider to its last step shows the last line, not a pixel short of it.
    w.bar->setSliderPosition(INT_MAX);
    w.bar->triggerAction(QAbstractSlider::SliderMove);
    EXPECT_EQ(w.core().scrollOffset(), content - static_cast<uint64_t>(viewport));
    EXPECT_EQ(w.bar->value(), INT_MAX);

    w.bar->setSliderPosition(INT_MAX / 2);
    w.bar->triggerAction(QAbstractSlider::SliderMove);
    // A step covers many pixels, so the middle can only be hit to within one step, plus one pixel
    // for rounding.
    EXPECT_NEAR(static_cast<double>(w.core().scrollOffset()), maximum / 2, w.view->scrollScale() + 1);
    EXPECT_EQ(w.bar->sliderPosition(), INT_MAX / 2);

    w.bar->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(w.core().scrollOffset(), 0u);
    EXPECT_EQ(w.bar->value(), 0);
    // One line down is less than one step of the bar: the slider stays where the view is.
    w.bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // The offset moves by exactly one line although the bar cannot express it: with 15 pixel lines
    // and 30 pixels per step the slider value is 0.5, cut to 0. The core's offset is the true
    // position, and the view must not recompute it from the bar.
    EXPECT_EQ(w.core().scrollOffset(), static_cast<uint64_t>(w.core().lineHeight()));
    EXPECT_EQ(w.bar->value(), static_cast<int>(w.core().lineHeight() / w.view->scrollScale()));
    w.bar->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(w.core().scrollOffset(), content - static_cast<uint64_t>(viewport));
    EXPECT_EQ(w.bar->value(), INT_MAX);

    // A line step up at the end moves the view by one line and the slider to where the view is.
    w.bar->triggerAction(QAbstractSlider::SliderSingleStepSub);
    // Starts from the exact end of the content, so a position derived from the rounded slider
    // value would miss this by several pixels.
    EXPECT_EQ(w.core().scrollOffset(), content - static_cast<uint64_t>(viewport + w.core().lineHeight()));
    EXPECT_EQ(w.bar->value(),
              static_cast<int>(static_cast<double>(w.core().scrollOffset()) / w.view->scrollScale()));

    // The caret on the last byte brings the last line into view, and the last line paints.
    w.manager().setCaretPosition(size - 1);
    EXPECT_EQ(w.core().scrollOffset(), content - static_cast<uint64_t>(viewport));
    const QImage end = w.grab();
    EXPECT_FALSE(end.isNull());
}

TEST_F(HexEditorWidget, ResizingOnlyTheHeightUpdatesTheScrollRange)
{
    ArrayHolder array;
    // A thousand lines are taller than the view but far below INT_MAX pixels, so here one step of
    // the bar is one pixel and its values can be compared with pixel offsets.
    memoryArray(Bytes(16 * 1000), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    const uint64_t content = w.core().contentHeight();
    const int width = w.view->width();

    QSignalSpy sizes(w.view, &TarnHexEditor::sizeChanged);
    // Keeps the width, so only the height can trigger the update of range and page step.
    w.resizeView(width, 300);
    ASSERT_EQ(w.view->width(), width);
    ASSERT_GE(sizes.count(), 1);
    // Layout may report more than one size on the way, so only the last signal is compared.
    EXPECT_EQ(sizes.last().at(0).toSize(), QSize(width, 300));
    ASSERT_EQ(w.view->height(), 300);
    EXPECT_EQ(w.bar->maximum(), static_cast<int>(content - 300));
    EXPECT_EQ(w.bar->pageStep(), 300);

    w.bar->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(w.core().scrollOffset(), content - 300);

    // Taller: less to scroll, and the view at the end stays at the end without showing past it.
    w.resizeView(width, 500);
    ASSERT_EQ(w.view->width(), width);
    EXPECT_EQ(w.bar->maximum(), static_cast<int>(content - 500));
    EXPECT_EQ(w.bar->pageStep(), 500);
    EXPECT_EQ(w.core().scrollOffset(), content - 500);
    EXPECT_EQ(w.bar->value(), w.bar->maximum());
}

// Runs a check on a view over 1,600 counting bytes, once with interaction on and once switched off.
template <typename Check> void withAndWithoutInteraction(Check check)
{
    // Both passes get a fresh array and window because the checks edit the data. Interaction is
    // switched off after the array is attached, so the display only view starts with the same
    // selection as the other.
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive ? "interactive" : "display only");
        ArrayHolder array;
        memoryArray(countingBytes(16 * 100), &array);
        ViewWindow w;
        w.view->setByteArray(array.array);
        if (!interactive)
            w.view->disableInteraction();
        // A failed ASSERT inside the check returns from the lambda only, so the second pass still
        // runs; the trace above tells which pass failed.
        check(interactive, w, array);
    }
}

TEST_F(HexEditorWidget, KeysMoveAndEditOnlyWhileInteractionIsOn)
{
    withAndWithoutInteraction([](bool interactive, ViewWindow& w, ArrayHolder& array) {
        EXPECT_EQ(w.view->isInteractive(), interactive);
        // In overwrite mode the caret is a selection of one byte, which is why a length of 1 means
        // that nothing was extended.
        ASSERT_NE(w.manager().mainSelection(), nullptr);

        QTest::keyClick(w.view, Qt::Key_Right);
        QTest::keyClick(w.view, Qt::Key_Down);
        // Right goes from byte 0 to 1 and Down adds a line of 16, giving 17.
        EXPECT_EQ(w.manager().mainSelection()->caret(), interactive ? 17u : 0u);
        // Without interaction Down scrolls by a line instead.
        EXPECT_EQ(w.core().scrollOffset(), interactive ? 0u : static_cast<uint64_t>(w.core().lineHeight()));

        QTest::keyClick(w.view, Qt::Key_Right, Qt::ShiftModifier);
        EXPECT_EQ(w.manager().totalSelectedLength(), interactive ? 2u : 1u);

        // Two digits overwrite the selected bytes with one byte and move on.
        QTest::keyClicks(w.view, QStringLiteral("7f"));
        const Bytes bytes = arrayBytes(array.array);
        if (interactive) {
            // Bytes 17 and 18 were selected and one byte took their place, so 1,600 became 1,599.
            // What follows moved down by one: position 18 now holds the old byte 19, which is
            // 0x13.
            ASSERT_EQ(bytes.size(), 16u * 100 - 1);
            EXPECT_EQ(bytes[17], 0x7F);
            EXPECT_EQ(bytes[18], 0x13);
            EXPECT_EQ(w.manager().mainSelection()->caret(), 18u);
        } else {
            EXPECT_EQ(bytes, countingBytes(16 * 100));
        }

        QTest::keyClick(w.view, Qt::Key_Backspace);
        QTest::keyClick(w.view, Qt::Key_Delete);
        // Backspace and Delete take one byte each, leaving 1,597. The display only pass must still
        // have all 1,600.
        EXPECT_EQ(arrayBytes(array.array).size(), interactive ? 16u * 100 - 3 : 16u * 100);
        QTest::keyClick(w.view, Qt::Key_A, Qt::ControlModifier);
        // Select All covers the shortened data; without interaction the single selected byte from
        // the start is still the whole selection.
        EXPECT_EQ(w.manager().totalSelectedLength(), interactive ? 16u * 100 - 3 : 1u);

        // A page down scrolls either way.
        const uint64_t before = w.core().scrollOffset();
        QTest::keyClick(w.view, Qt::Key_PageDown);
        EXPECT_GT(w.core().scrollOffset(), before);

        // Tab stays in the view and switches panes only while interactive.
        QTest::keyClick(w.view, Qt::Key_Tab);
        EXPECT_EQ(w.core().isTextPaneActive(), interactive);
        QTest::keyClick(w.view, Qt::Key_K, Qt::ControlModifier);
        EXPECT_EQ(w.manager().isInsertMode(), interactive);

        // Up scrolls back by one line without interaction.
        const uint64_t beforeUp = w.core().scrollOffset();
        QTest::keyClick(w.view, Qt::Key_Up);
        if (!interactive) {
            EXPECT_EQ(w.core().scrollOffset(), beforeUp - static_cast<uint64_t>(w.core().lineHeight()));
        }
    });
}

TEST_F(HexEditorWidget, InsertModeTypesDigitsAndTextAsNewBytes)
{
    ArrayHolder array;
    memoryArray(countingBytes(8), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    QTest::keyClick(w.view, Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(w.manager().isInsertMode());
    // Puts the caret between bytes 0 and 1, so the inserted byte has neighbours on both sides that
    // must stay unchanged.
    QTest::keyClick(w.view, Qt::Key_Right);

    // The first digit inserts a byte at the caret, the second completes it and moves on.
    QTest::keyClicks(w.view, QStringLiteral("4"));
    // The lone digit is stored as the low half, 0x04, and the caret stays on that byte. The second
    // digit pushes it up and fills the low half, giving 0x42, and only then does the caret
    // advance.
    EXPECT_EQ(arrayBytes(array.array), (Bytes{0, 0x04, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(w.manager().caretPosition(), 1u);
    QTest::keyClicks(w.view, QStringLiteral("2"));
    EXPECT_EQ(arrayBytes(array.array), (Bytes{0, 0x42, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(w.manager().caretPosition(), 2u);

    // In the text pane each character is one new byte.
    QTest::keyClick(w.view, Qt::Key_Tab);
    QTest::keyClicks(w.view, QStringLiteral("Hi"));
    EXPECT_EQ(arrayBytes(array.array), (Bytes{0, 0x42, 'H', 'i', 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(w.manager().caretPosition(), 4u);
    // Insert mode keeps a caret between bytes and no selected byte, unlike overwrite mode.
    EXPECT_EQ(w.manager().totalSelectedLength(), 0u);
}

TEST_F(HexEditorWidget, InputMethodTextEditsOnlyWhileInteractionIsOn)
{
    for (const bool interactive : {true, false}) {
        SCOPED_TRACE(interactive ? "interactive" : "display only");
        ArrayHolder array;
        memoryArray(countingBytes(32), &array);
        ViewWindow w;
        w.view->setByteArray(array.array);
        if (!interactive)
            w.view->disableInteraction();
        // Text from an input method arrives as a commit string without key events, so switching
        // off the keys alone would not protect the data.
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("A"));
        QCoreApplication::sendEvent(w.view, &commit);
        const Bytes bytes = arrayBytes(array.array);
        ASSERT_EQ(bytes.size(), 32u);
        // The hex pane is active, so the letter A is taken as a digit, not as a character. As the
        // first digit it overwrites byte 0 with 0x0A, and the length stays 32.
        EXPECT_EQ(bytes[0], interactive ? 0x0A : 0x00);
    }
}

TEST_F(HexEditorWidget, KeysWithControlCharactersAreNotTypedIntoTheData)
{
    ArrayHolder array;
    memoryArray(countingBytes(32), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    // The text pane is the one to test, since typed characters become bytes there. Return, Enter
    // and Escape carry control characters as their event text, which must not be stored.
    QTest::keyClick(w.view, Qt::Key_Tab);
    ASSERT_TRUE(w.core().isTextPaneActive());
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(w.view, key);
    EXPECT_EQ(arrayBytes(array.array), countingBytes(32));
    // A control: the pane does accept typing, so the unchanged data above is not due to lost focus
    // or a disabled view.
    QTest::keyClicks(w.view, QStringLiteral("Z"));
    EXPECT_EQ(arrayBytes(array.array)[0], 'Z');
}

TEST_F(HexEditorWidget, CancelledCompositionLeavesTheProvisionalState)
{
    ArrayHolder array;
    memoryArray(countingBytes(32), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    QTest::keyClick(w.view, Qt::Key_Tab);
    // Has composition text but no commit string, so the letter is provisional and must not reach
    // the array yet.
    QInputMethodEvent composing(QStringLiteral("e"), {});
    QCoreApplication::sendEvent(w.view, &composing);
    EXPECT_TRUE(w.core().isPreEditActive());
    // An event with neither composition nor commit text is how a cancelled composition arrives;
    // the view has to take it as the end of the provisional state.
    QInputMethodEvent cancelled;
    QCoreApplication::sendEvent(w.view, &cancelled);
    EXPECT_FALSE(w.core().isPreEditActive());
    EXPECT_EQ(arrayBytes(array.array), countingBytes(32));
}

TEST_F(HexEditorWidget, InsertModeShowsABlinkingCaretOnlyWithoutASelectedRange)
{
    ArrayHolder array;
    memoryArray(countingBytes(64), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    // In overwrite mode the caret is shown as a selected byte, so no blink timer runs.
    EXPECT_FALSE(w.core().isCaretTimerActive());

    QTest::keyClick(w.view, Qt::Key_K, Qt::ControlModifier);
    QTest::keyClick(w.view, Qt::Key_Right);
    // No main selection, yet a valid caret position: in insert mode callers have to use
    // caretPosition(), as mainSelection() is null.
    ASSERT_EQ(w.manager().mainSelection(), nullptr);
    EXPECT_EQ(w.manager().caretPosition(), 1u);
    EXPECT_TRUE(w.core().isCaretTimerActive());
    ASSERT_TRUE(w.core().isCaretVisible());

    // The bar sits just before the caret's hex cell.
    const HexRect caret = w.core().caretRect();
    const QImage shown = w.grab();
    // Samples the left edge of the caret at half its height. The same pixel is read again once the
    // caret is hidden, so the two shots differ by the caret alone.
    const int x = static_cast<int>(caret.x);
    const int y = static_cast<int>(caret.y + caret.height / 2);
    EXPECT_EQ(shown.pixel(x, y), qRgb(0, 0, 0));
    // Calls the timer's handler directly, which toggles the caret without waiting for the blink
    // interval.
    w.core().caretTimerElapsed();
    EXPECT_FALSE(w.core().isCaretVisible());
    EXPECT_NE(w.grab().pixel(x, y), qRgb(0, 0, 0));

    // Extending the caret to a range replaces it by a selection, and the timer has to stop with
    // it.
    QTest::keyClick(w.view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_GT(w.manager().totalSelectedLength(), 0u);
    EXPECT_FALSE(w.core().isCaretTimerActive());
}

TEST_F(HexEditorWidget, MouseSelectsWithAndWithoutInteraction)
{
    withAndWithoutInteraction([](bool interactive, ViewWindow& w, ArrayHolder& array) {
        QTest::mouseClick(w.view, Qt::LeftButton, Qt::NoModifier, w.hexCell(5));
        ASSERT_NE(w.manager().mainSelection(), nullptr);
        EXPECT_EQ(w.manager().mainSelection()->start(), 5u);
        // The click sets the anchor at 5, and the click with Shift moves the other end to 37, on
        // the third line. end() is the last selected byte, not the one after it.
        QTest::mouseClick(w.view, Qt::LeftButton, Qt::ShiftModifier, w.hexCell(37));
        EXPECT_EQ(w.manager().mainSelection()->start(), 5u);
        EXPECT_EQ(w.manager().mainSelection()->end(), 37u);

        // Dragging below the view selects on and scrolls towards the pointer.
        QTest::mousePress(w.view, Qt::LeftButton, Qt::NoModifier, w.hexCell(3));
        // A move with the button held names no button of its own but lists the left one as
        // pressed. The point lies 40 pixels below the view's lower edge.
        QMouseEvent drag(QEvent::MouseMove, QPointF(w.hexCell(3).x(), w.view->height() + 40), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w.view, &drag);
        // The release comes at the cell where the drag began, and the selection must still keep
        // the end reached by the drag.
        QTest::mouseRelease(w.view, Qt::LeftButton, Qt::NoModifier, w.hexCell(3));
        EXPECT_EQ(w.manager().mainSelection()->start(), 3u);
        // The bound is the number of whole lines in view times 16, less one line. A view 300 high
        // with 15 pixel lines holds 20 lines, so the end must lie beyond byte 304, in the lowest
        // part of the view or further.
        EXPECT_GT(w.manager().mainSelection()->end(),
                  16u * static_cast<uint64_t>(w.view->height() / w.core().lineHeight()) - 16);
        EXPECT_GT(w.core().scrollOffset(), 0u);
    });
}

TEST_F(HexEditorWidget, WheelScrollsAndLeavesSidewaysTurnsToOthers)
{
    ArrayHolder array;
    memoryArray(Bytes(16 * 1000), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    const QPointF at(10, 10);
    // The turn is in the x part of the angle, with no pixel delta. Not accepting the event lets it
    // travel on to a parent widget that scrolls sideways.
    QWheelEvent sideways(at, w.view->mapToGlobal(at.toPoint()), QPoint(), QPoint(120, 0), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w.view, &sideways);
    EXPECT_FALSE(sideways.isAccepted());
    EXPECT_EQ(w.core().scrollOffset(), 0u);

    QSignalSpy positions(w.view, &TarnHexEditor::positionChanged);
    QWheelEvent down(at, w.view->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(w.view, &down);
    EXPECT_TRUE(down.isAccepted());
    // One notch of 120 units scrolls by 120 pixels. The content is small enough for the bar to
    // count in pixels too, so it shows the same number.
    EXPECT_EQ(w.core().scrollOffset(), 120u);
    EXPECT_EQ(w.bar->value(), 120);
    ASSERT_EQ(positions.count(), 1);
    EXPECT_EQ(positions.at(0).at(0).value<BYTEARRAYPOS>(), 120u);

    // A position from elsewhere scrolls the view and its bar; the current one changes nothing.
    w.view->slotSetPosition(500);
    EXPECT_EQ(w.core().scrollOffset(), 500u);
    EXPECT_EQ(w.bar->value(), 500);
    ASSERT_EQ(positions.count(), 2);
    EXPECT_EQ(positions.at(1).at(0).value<BYTEARRAYPOS>(), 500u);
    // Setting the position already shown emits no signal, so views connected to each other in both
    // directions come to rest instead of calling back and forth.
    w.view->slotSetPosition(500);
    EXPECT_EQ(positions.count(), 2);
}

TEST_F(HexEditorWidget, FollowsEveryPreferenceLive)
{
    ArrayHolder array;
    memoryArray(countingBytes(40), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    // Has no array; it is here to show that a choice made in one view reaches the others through
    // the store.
    ViewWindow other;
    CorvinelPreferences* p = CorvinelPreferences::instance(false);
    const int lineHeight = static_cast<int>(w.core().lineHeight());
    // Row 6 is below the three rows with data, and two pixels into the text pane there is only
    // background.
    const QPoint belowText(static_cast<int>(w.core().textPaneStart()) + 2, 6 * lineHeight);

    p->setBackgroundColor(QColor(0x12, 0x34, 0x56));
    EXPECT_EQ(w.grab().pixel(belowText), qRgb(0x12, 0x34, 0x56));
    p->setLineOffsetColor(QColor(0x65, 0x43, 0x21));
    EXPECT_EQ(w.grab().pixel(1, lineHeight / 2), qRgb(0x65, 0x43, 0x21));
    p->setDiffNotMatchedColor(QColor(0x00, 0x80, 0x00));
    // Byte 45 is one of the empty cells on the third line, which are filled with the colour for
    // unmatched bytes.
    EXPECT_EQ(w.grab().pixel(w.hexCell(45)), qRgb(0x00, 0x80, 0x00));

    p->setBytesPerLine(8);
    EXPECT_EQ(w.core().bytesPerLine(), 8u);
    EXPECT_EQ(w.view->minimumSizeHint().width(), w.core().minimumWidth());
    // Zero means as many bytes as fit in the width. The view then has no minimum width to ask for,
    // so the size hint becomes invalid.
    p->setBytesPerLine(0);
    EXPECT_FALSE(w.core().isFixedBytesPerLine());
    EXPECT_FALSE(w.view->minimumSizeHint().isValid());
    EXPECT_GT(w.core().bytesPerLine(), 16u) << "as many as fit in " << w.view->width() << " pixels";
    // Back to a fixed width, because the column positions checked below assume 16 bytes per line.
    p->setBytesPerLine(16);

    const double offsetWidth = w.core().offsetColumnWidth();
    p->setDisplayPrefix(false);
    // The prefix 0x is two characters, and the column shrinks by exactly that.
    EXPECT_DOUBLE_EQ(w.core().offsetColumnWidth(), offsetWidth - 2 * w.core().characterWidth());

    p->setBytesPerColumn(2);
    const QImage striped = w.grab();
    // With groups of two, column 2 is in the second group and striped, while column 4 is in the
    // third and shows the background set at the start of this test.
    EXPECT_EQ(striped.pixel(w.hexCell(2).x(), 6 * lineHeight), qRgb(0xCB, 0xCB, 0xCB));
    EXPECT_EQ(striped.pixel(w.hexCell(4).x(), 6 * lineHeight), qRgb(0x12, 0x34, 0x56));

    // The offset format chosen in one view is stored and followed by every view.
    w.core().showLineOffsetOctal();
    EXPECT_EQ(p->lineNumberFormat(), LINE_NUMBER_FORMAT_OCTAL);
    // The core counts the formats with its own numbers, and octal is 2 there.
    EXPECT_EQ(w.core().lineNumberFormat(), 2);
    EXPECT_EQ(other.core().lineNumberFormat(), 2);

    QFont font(QStringLiteral("DejaVu Sans Mono"), 14);
    p->setHexEditorFont(font);
    EXPECT_EQ(w.view->font().pointSize(), 14);
    EXPECT_EQ(w.header->font().pointSize(), 14);
    // Measured with the font the view really has, so the check holds whichever font the requested
    // family resolves to.
    EXPECT_NEAR(w.core().characterWidth(), QFontMetricsF(w.view->font()).horizontalAdvance(QLatin1Char('0')),
                0.05);
}

TEST_F(HexEditorWidget, HandEditedPreferencesNeitherCrashNorDivideByZero)
{
    ArrayHolder array;
    memoryArray(countingBytes(300), &array);
    ViewWindow w;
    w.view->setByteArray(array.array);
    CorvinelPreferences* p = CorvinelPreferences::instance(false);
    const int lineHeight = static_cast<int>(w.core().lineHeight());
    const QPoint belowText(static_cast<int>(w.core().textPaneStart()) + 2, 15 * lineHeight);

    // A colour text that names no colour reads as an invalid colour; the view keeps the one it shows.
    p->setBackgroundColor(QColor());
    EXPECT_EQ(w.grab().pixel(belowText), qRgb(0xFF, 0xFF, 0xFF));

    // Covers the limits of int and values that would give a zero or negative width, or an
    // overflow, if used as they are. All pairs are tried, since the two settings meet in the
    // layout.
    const int values[] = {0, -1, -4096, INT_MIN, 1, 3, 1 << 20, INT_MAX};
    for (const int perLine : values) {
        for (const int perColumn : values) {
            p->setBytesPerLine(perLine);
            p->setBytesPerColumn(perColumn);
            // The rule to keep is a width from 1 up to the widget's cap for any stored value; a
            // width of 0 would be a divisor in the line calculations.
            EXPECT_GE(w.core().bytesPerLine(), 1u) << perLine << " " << perColumn;
            EXPECT_LE(w.core().bytesPerLine(), static_cast<uint32_t>(TarnHexEditor::kWidestPreferredLine))
                << perLine << " " << perColumn;
            // Core and selection manager each hold the width. If they differed, Down would move
            // the caret by another distance than a drawn line.
            EXPECT_EQ(w.view->selectionManager()->bytesPerLine(), w.core().bytesPerLine());
            EXPECT_FALSE(w.grab().isNull());
            // Moves and extends by a line, so the caret arithmetic runs with each width as well as
            // the painting.
            QTest::keyClick(w.view, Qt::Key_Down);
            QTest::keyClick(w.view, Qt::Key_Down, Qt::ShiftModifier);
        }
    }
    // A width above the widget's cap is cut to it, and the producer and the manager follow.
    p->setBytesPerLine(1 << 20);
    EXPECT_EQ(w.core().bytesPerLine(), static_cast<uint32_t>(TarnHexEditor::kWidestPreferredLine));
    uint32_t produced = 0;
    ASSERT_EQ(LineProducerQueryBytesPerLine(w.core().lineProducer(), &produced), RC_SUCCESS);
    EXPECT_EQ(produced, w.core().bytesPerLine());
    EXPECT_EQ(w.view->selectionManager()->bytesPerLine(), w.core().bytesPerLine());
    p->setLineNumberFormat(static_cast<LINE_NUMBER_FORMAT>(99));
    // A number outside the known formats falls back to format 0.
    EXPECT_EQ(w.core().lineNumberFormat(), 0);
    w.resizeView(1, 1);
    EXPECT_FALSE(w.grab().isNull());
}

// Pixels of exactly one colour in an image.
int pixelsOf(const QImage& image, QRgb colour)
{
    // Matches exact colours, so blended pixels at glyph and outline edges are left out. The colour
    // needs an opaque alpha, as qRgb gives it.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == colour;
    return n;
}

// The view holds its own reference on the results it shows: a creator may let go of them at once, and they
// go when the view detaches them, shows others or goes itself.
TEST_F(HexEditorWidget, AttachedResultsLiveUntilDetachedReplacedOrTheViewGoes)
{
    grammar_test::FreeWatch watch;
    ArrayHolder data;
    memoryArray(countingBytes(64), &data);
    // Held by pointer so that the test can destroy the view partway through and then look at the
    // last container.
    auto w = std::make_unique<ViewWindow>();
    w->view->setByteArray(data.array);
    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    grammar_test::ElementPtr element = grammar_test::newBinary("magenta");
    const RGBCOLOR magenta = {1, 0, 1};
    ASSERT_EQ(StructureElementSetFillColor(element.get(), &magenta), RC_SUCCESS);
    Results* containers[3] = {};
    // One container for each way the view lets go: detaching, replacing, and the view's own end.
    // Each maps the first four bytes to the magenta element; lengths are in bits, hence 4 * 8.
    for (Results*& results : containers) {
        ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
        Result* added = nullptr;
        ASSERT_EQ(ResultsAddStructureElement(results, nullptr, element.get(), 4 * 8, 0, nullptr, &added),
                  RC_SUCCESS);
        watch.watch(results);
    }
    const QRgb shown = qRgb(0xFF, 0, 0xFF);
    // Before anything is attached no pixel is magenta, so later counts can only come from the
    // results.
    EXPECT_EQ(pixelsOf(w->grab(), shown), 0);

    w->view->setResults(containers[0]);
    ASSERT_EQ(ResultsDestroy(containers[0]), RC_SUCCESS); // the creator lets go
    // The view now holds the only reference. Dropping it before taking the new one would free the
    // very container being set.
    w->view->setResults(containers[0]);                   // the same again keeps them
    EXPECT_FALSE(watch.freed(containers[0]));
    EXPECT_EQ(w->view->results(), containers[0]);
    EXPECT_GT(pixelsOf(w->grab(), shown), 0);
    w->view->setResults(nullptr);
    EXPECT_TRUE(watch.freed(containers[0]));
    EXPECT_EQ(pixelsOf(w->grab(), shown), 0);

    w->view->setResults(containers[1]);
    ASSERT_EQ(ResultsDestroy(containers[1]), RC_SUCCESS);
    // Container 1 loses its last reference here, while container 2 has to survive the release by
    // its creator on the next line.
    w->view->setResults(containers[2]);
    ASSERT_EQ(ResultsDestroy(containers[2]), RC_SUCCESS);
    EXPECT_TRUE(watch.freed(containers[1]));
    EXPECT_FALSE(watch.freed(containers[2]));
    EXPECT_GT(pixelsOf(w->grab(), shown), 0);
    w.reset();
    EXPECT_TRUE(watch.freed(containers[2]));
}

// A small mapped file: a header structure whose elements leave its last bytes unused, and a record structure
// whose first element lies four bytes in. Structures are outlined in blue, elements filled in red. With
// PLENWOOD_SHOW_MS set the window stays on screen that long, for a look at it.
TEST_F(HexEditorWidget, ShowsAMappedFileInItsResultColours)
{
    CorvinelPreferences::instance(false)->setHighlightInvalidBytes(false); // its colour is red as well
    ArrayHolder data;
    // Eight header bytes, eight zeros, then letters up to byte 63: four lines of sixteen, with the
    // header filling the first.
    Bytes bytes = {'P', 'W', 'D', 'F', 1, 0, 2, 0};
    for (int i = 8; i < 64; ++i)
        bytes.push_back(static_cast<uint8_t>(i < 16 ? 0 : 'A' + i % 26));
    memoryArray(bytes, &data);
    ViewWindow w;
    w.view->setByteArray(data.array);

    grammar_test::GrammarPtr grammar = grammar_test::newGrammar();
    const RGBCOLOR blue = {0, 0, 1};
    const RGBCOLOR white = {1, 1, 1};
    const RGBCOLOR red = {1, 0, 0};
    grammar_test::StructurePtr header = grammar_test::newStructure(grammar.get(), "header");
    grammar_test::StructurePtr record = grammar_test::newStructure(grammar.get(), "record");
    for (Structure* s : {header.get(), record.get()}) {
        ASSERT_EQ(StructureSetStrokeColor(s, &blue), RC_SUCCESS);
        ASSERT_EQ(StructureSetFillColor(s, &white), RC_SUCCESS);
    }
    grammar_test::ElementPtr field = grammar_test::newBinary("field");
    ASSERT_EQ(StructureElementSetFillColor(field.get(), &red), RC_SUCCESS);
    Results* results = nullptr;
    ASSERT_EQ(ResultsCreate(&results), RC_SUCCESS);
    Result* r = nullptr;
    ASSERT_EQ(ResultsAddStructureStart(results, nullptr, header.get(), 0, 0, nullptr, false, &r), RC_SUCCESS);
    // Elements added without a position follow one another, so the fields cover bytes 0 to 3, 4 to
    // 5 and 6 to 7. The structure ends at 16, which leaves bytes 8 to 15 to the structure alone.
    for (int64_t length : {4, 2, 2})
        ASSERT_EQ(ResultsAddStructureElement(results, nullptr, field.get(), length * 8, 0, nullptr, &r),
                  RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(results, nullptr, 16 * 8, &r), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureStart(results, nullptr, record.get(), 16 * 8, 0, nullptr, false, &r),
              RC_SUCCESS);
    // Placed at byte 20 with a length of 6, so bytes 16 to 19 belong to the record but to no
    // element. The next element takes 26 to 35 and the record ends at 44, leaving the fourth line,
    // bytes 48 to 63, unmapped.
    ASSERT_EQ(ResultsAddStructureElementAt(results, nullptr, field.get(), 20 * 8, 6 * 8, 0, nullptr, &r),
              RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureElement(results, nullptr, field.get(), 10 * 8, 0, nullptr, &r), RC_SUCCESS);
    ASSERT_EQ(ResultsAddStructureEnd(results, nullptr, 44 * 8, &r), RC_SUCCESS);
    w.view->setResults(results);
    // From here on the view's own reference keeps the results alive for painting.
    ASSERT_EQ(ResultsDestroy(results), RC_SUCCESS);

    const QImage shot = w.grab();
    const int line = static_cast<int>(w.core().lineHeight());
    const int hexEnd = static_cast<int>(w.core().textPaneStart());
    // Looks only left of the text pane, between two heights given in pixels, so a colour drawn in
    // the text pane cannot satisfy a check meant for the hex cells.
    auto count = [&](QRgb colour, int top, int bottom) {
        return pixelsOf(shot.copy(0, top, hexEnd, bottom - top), colour);
    };
    EXPECT_GT(count(qRgb(0xFF, 0, 0), 0, line), 0) << "header fields";
    EXPECT_GT(count(qRgb(0, 0, 0xFF), 0, line), 0) << "the header's unused end";
    EXPECT_GT(count(qRgb(0, 0, 0xFF), line, 3 * line), 0) << "the record";
    // Starts one pixel lower than the red check, so an outline drawn on the boundary under the
    // record is not taken for one on the last line.
    EXPECT_EQ(count(qRgb(0, 0, 0xFF), 3 * line + 1, 4 * line), 0) << "nothing maps the last line";
    EXPECT_EQ(count(qRgb(0xFF, 0, 0), 3 * line, 4 * line), 0);
    // An unset or unreadable variable gives 0, so an ordinary run does not wait.
    const int holdMs = qEnvironmentVariableIntValue("PLENWOOD_SHOW_MS");
    if (holdMs > 0)
        QTest::qWait(holdMs);
}

TEST_F(HexEditorWidget, ProgressPaintsOverTheBarFromTheTop)
{
    ProgressScrollBar bar(Qt::Vertical);
    bar.resize(20, 400);
    bar.setProgress(0.5);
    const QImage half = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Half of 400 pixels is 200, so rows 0 to 199 are covered. The checks at 199 and 201 stand on
    // either side of the edge and leave row 200 open.
    EXPECT_EQ(half.pixel(10, 5), qRgb(204, 76, 51));
    EXPECT_EQ(half.pixel(10, 199), qRgb(204, 76, 51));
    EXPECT_NE(half.pixel(10, 201), qRgb(204, 76, 51));
    EXPECT_NE(half.pixel(0, 100), qRgb(204, 76, 51)) << "two pixels of the bar stay free on each side";

    // Values above 1 are cut to 1, and NaN counts as no progress, so the painting below has a
    // usable height in both cases.
    bar.setProgress(7);
    EXPECT_EQ(bar.progress(), 1.0);
    bar.setProgress(std::nan(""));
    EXPECT_EQ(bar.progress(), 0.0);
    const QImage none = bar.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_NE(none.pixel(10, 5), qRgb(204, 76, 51));
}

} // namespace
