/*
 * Exercises the analysis views and their windows from single pixels up to a whole main window with
 * an open file. A test typically wraps made-up bytes in an array, hands it to a view or window,
 * and then reads the computed picture, the pixels drawn on screen, the tool tips or the announced
 * positions. Navigation is a round trip: a press, drag or wheel turn over a view only announces a
 * file position, and the view moves when someone sets that position as its start. The windows pass
 * starts on to their views, and the last test closes the loop through the hex caret.
 */
#include "tests/src/widget_fixture.h"

#include "HistogramPanel/HistogramPanel.h"
#include "bytepresenceview.h"
#include "c/byteview.h"
#include "digramview.h"
#include "digramwindow.h"
#include "dotplotview.h"
#include "dotplotwindow.h"
#include "entropyview.h"
#include "imagewindow.h"
#include "mainwindow.h"
#include "src/HexEditor/tarnhexeditor.h"

#include <QAction>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>

#include <math.h>

#include <memory>
#include <vector>

using namespace app_test;

namespace {

// Pure green marks a dot in the pictures tested here. The comparison is exact, so a dot blended
// with its surroundings while scaling no longer counts as one.
const QRgb kGreen = qRgb(0, 255, 0);
const QRgb kBlack = qRgb(0, 0, 0);

bool isGreen(const QImage& image, int x, int y)
{
    // The mask drops the alpha byte, so a view's own picture and a grabbed widget compare alike
    // whatever their formats do with alpha.
    return (image.pixel(x, y) & 0xFFFFFF) == (kGreen & 0xFFFFFF);
}

// The positions a view announces.
std::shared_ptr<std::vector<BYTEARRAYPOS>> record(DataVisualizationView* view)
{
    // The slot holds its own share of the vector, so the list stays valid for as long as the view
    // can still announce, even if the caller has dropped its pointer.
    auto positions = std::make_shared<std::vector<BYTEARRAYPOS>>();
    QObject::connect(view, &DataVisualizationView::signalFilePositionChange,
                     [positions](BYTEARRAYPOS position) { positions->push_back(position); });
    return positions;
}

// Sends one vertical wheel turn straight to the widget. Qt counts 120 units a notch; negative
// angles turn towards the user, positive ones away.
void sendWheel(QWidget* widget, int angle)
{
    const QPointF at(10, 10);
    // Only the angle delta is filled in and the pixel delta stays empty, as with an ordinary mouse
    // wheel.
    QWheelEvent wheel(at, widget->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, angle), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &wheel);
}

// The tool tip a view shows for a point, or an empty text when it shows none.
QString toolTipAt(QWidget* widget, const QPoint& point)
{
    QHelpEvent help(QEvent::ToolTip, point, widget->mapToGlobal(point));
    QApplication::sendEvent(widget, &help);
    // QToolTip holds one text for the whole application, so the event's accepted flag has to be
    // asked first: without it, a tip left by an earlier call could pass for this one's.
    return help.isAccepted() ? QToolTip::text() : QString();
}

// A pointer move over the widget with the buttons held.
void moveMouse(QWidget* widget, const QPoint& point, Qt::MouseButtons buttons)
{
    // In a move event the single button is NoButton by Qt's convention; the buttons held during a
    // drag travel in the separate set.
    QMouseEvent move(QEvent::MouseMove, point, widget->mapToGlobal(point), Qt::NoButton, buttons,
                     Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

// A view that counts its computations and draws nothing.
class CountingView : public DataVisualizationView {
public:
    CountingView() : DataVisualizationView(nullptr, true) { resize(300, 300); }
    void computeImage() override
    {
        // Each call counts once, so a test can tell a refused or unchanged setting, which must not
        // recompute, from an accepted one.
        computations++;
        image = QImage(200, 200, QImage::Format_Indexed8);
    }
    // A value that depends on the row alone, so an announced position can be traced back to the
    // point it came from.
    BYTEARRAYPOS filePositionAt(const QPoint& point) const override { return 1000 + point.y(); }
    int computations = 0;
};

using Views = GuiTest;

TEST_F(Views, StartPositionAtOrPastTheEndIsRefused)
{
    // Fifty bytes, so 49 is the last valid start and 50 the first one past the end.
    ArrayHolder array;
    memoryArray(repeated("x", 50), &array);
    CountingView view;
    view.setByteArray(array.array);
    EXPECT_EQ(view.computations, 1);
    view.setStartPosition(49);
    EXPECT_EQ(view.currentStartPosition(), 49u);
    view.setStartPosition(50);
    view.setStartPosition(1000);
    EXPECT_EQ(view.currentStartPosition(), 49u);
    // One computation for the array and one for the move to 49; the two refused starts added none.
    EXPECT_EQ(view.computations, 2);

    // Moves by blocks before the first byte are refused, not wrapped round.
    view.setBlockSize(10);
    // With 50 bytes in blocks of 10, the moves below go from 25: three blocks back would be -5 and
    // is refused, two back give 5, four on give 45, and one more would be 55, past the end, and is
    // refused.
    view.setStartPosition(25);
    const int before = view.computations;
    view.scrollByBlocks(-3);
    EXPECT_EQ(view.currentStartPosition(), 25u);
    view.scrollByBlocks(-2);
    EXPECT_EQ(view.currentStartPosition(), 5u);
    view.scrollByBlocks(4);
    EXPECT_EQ(view.currentStartPosition(), 45u);
    view.scrollByBlocks(1);
    EXPECT_EQ(view.currentStartPosition(), 45u);
    // Four moves were asked for but only the two accepted ones recomputed.
    EXPECT_EQ(view.computations, before + 2);
}

TEST_F(Views, EmptyArrayShowsNothingAndBlockSizeZeroOrUnchangedDoesNotRecompute)
{
    // An array without any storage: the view must cope with length 0 and end up with a null
    // picture.
    ArrayHolder array;
    memoryArray({}, &array);
    EntropyView entropy(nullptr);
    entropy.setByteArray(array.array);
    EXPECT_TRUE(entropy.picture().isNull());

    CountingView view;
    // Zero is refused, and 100 is the size a view starts with, so neither call changes anything.
    // The first real change, to 7, computes even though no array was set.
    view.setBlockSize(0);
    view.setBlockSize(100);
    EXPECT_EQ(view.computations, 0);
    view.setBlockSize(7);
    EXPECT_EQ(view.computations, 1);
    EXPECT_EQ(view.currentBlockSize(), 7u);
}

TEST_F(Views, WheelAnnouncesOneHundredTwentyBlocksPerNotch)
{
    ArrayHolder array;
    memoryArray(repeated("abc", 100000), &array);
    CountingView view;
    view.setByteArray(array.array);
    // With the starting block size of 100, one notch is 120 × 100 = 12,000 bytes, so the first
    // turn announces 1,000 + 12,000 = 13,000.
    view.setStartPosition(1000);
    auto positions = record(&view);

    sendWheel(&view, -120); // towards the user
    sendWheel(&view, 120);  // away: 12,000 blocks back from 1,000 stops at 0
    view.setStartPosition(50000);
    // Half a notch goes half as far: 60 blocks, or 6,000 bytes back from 50,000. The zero angle
    // after it must announce nothing, which the comparison of the whole list proves.
    sendWheel(&view, 60);
    sendWheel(&view, 0);
    EXPECT_EQ(*positions, (std::vector<BYTEARRAYPOS>{13000, 0, 50000 - 6000}));
    // The wheel only announces; the view moves when the position comes back.
    EXPECT_EQ(view.currentStartPosition(), 50000u);

    // A distance past 2^64 stops at the end of the position range instead of wrapping to a small one.
    positions->clear();
    // 120 blocks of 2^63 bytes overflow 64 bits in the multiplication already, before the start is
    // added, so both steps have to saturate.
    view.setBlockSize(uint64_t(1) << 63);
    sendWheel(&view, -120);
    EXPECT_EQ(*positions, (std::vector<BYTEARRAYPOS>{UINT64_MAX}));
}

TEST_F(Views, PressAndDragAnnounceRowPositionsButNotOnColumnOrRowZero)
{
    ArrayHolder array;
    memoryArray(repeated("0123456789", 100000), &array);
    EntropyView view(nullptr);
    view.resize(160, 300);
    view.setByteArray(array.array);
    // Row y of the view stands for the 800 bytes from start + y × 800, so with the start at 1,000
    // row 3 is 3,400 and row 5 is 5,000.
    view.setBlockSize(800);
    view.setStartPosition(1000);
    auto positions = record(&view);
    // A gesture is framed by two signals: one at the press that asks for position updates to be
    // held back, one at the release that lets them through again. Each must come exactly once.
    int suppress = 0, update = 0;
    QObject::connect(&view, &DataVisualizationView::signalSuppressFilePosUpdate, [&] { suppress++; });
    QObject::connect(&view, &DataVisualizationView::signalUpdateFilePos, [&] { update++; });

    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 3));
    EXPECT_EQ(suppress, 1);
    moveMouse(&view, QPoint(20, 5), Qt::LeftButton);
    moveMouse(&view, QPoint(0, 7), Qt::LeftButton);  // column 0 does not navigate
    moveMouse(&view, QPoint(20, 0), Qt::LeftButton); // nor does row 0
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 5));
    EXPECT_EQ(update, 1);
    moveMouse(&view, QPoint(20, 9), Qt::NoButton); // no button held
    // Press and first drag step announce; the two points on the edges, the release and the move
    // without a button add nothing.
    EXPECT_EQ(*positions, (std::vector<BYTEARRAYPOS>{1000 + 3 * 800, 1000 + 5 * 800}));

    // Row 2 covers 1,000 + 2 × 800 = 2,600 up to 3,399, the last byte included. Column 0 gives no
    // tip, just as it does not navigate.
    EXPECT_EQ(view.toolTipText(QPoint(5, 2)), QStringLiteral("Entropy:\n2600 - 3399 | 0xA28 - 0xD47"));
    EXPECT_EQ(toolTipAt(&view, QPoint(0, 2)), QString());
    EXPECT_EQ(toolTipAt(&view, QPoint(5, 2)), QStringLiteral("Entropy:\n2600 - 3399 | 0xA28 - 0xD47"));
}

TEST_F(Views, DotPlotAndDigramNeverNavigate)
{
    ArrayHolder array;
    memoryArray(repeated("ABCD", 500), &array);
    DotPlotView dotPlot(nullptr);
    DigramView digram(nullptr);
    // Both go through the base class, so the same press, drag and release reach each of them as
    // they would a navigating view.
    for (DataVisualizationView* view :
         {static_cast<DataVisualizationView*>(&dotPlot), static_cast<DataVisualizationView*>(&digram)}) {
        view->resize(256, 256);
        view->setByteArray(array.array);
        auto positions = record(view);
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, QPoint(20, 30));
        moveMouse(view, QPoint(40, 50), Qt::LeftButton);
        QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, QPoint(40, 50));
        EXPECT_TRUE(positions->empty());
    }
}

TEST_F(Views, DotPlotOfRepeatedFourBytesHasDiagonalsEveryFourBytes)
{
    ArrayHolder array;
    memoryArray(repeated("ABCD", 600), &array);
    DotPlotView view(nullptr);
    view.resize(500, 500);
    view.setByteArray(array.array);
    const QImage first = view.picture();
    ASSERT_EQ(first.size(), QSize(500, 500));
    // A negative multiple of 4 also leaves remainder 0 in C++, so the rule holds below the main
    // diagonal too: column 0, row 4 gives -4 % 4 = 0.
    for (int r = 0; r < 500; r++)
        for (int c = 0; c < 500; c++)
            ASSERT_EQ(isGreen(first, c, r), (c - r) % 4 == 0) << c << "," << r;

    // 100 bytes before the end: 100 x 100, drawn scaled up into the view.
    view.setStartPosition(500);
    EXPECT_EQ(view.picture().size(), QSize(100, 100));
    // Grabbing draws the 100 × 100 picture into 500 × 500, five widget pixels to a dot. Widget
    // pixels 0 to 4 show column 0, pixel 5 shows column 1, and pixel 20 shows column 4, the next
    // diagonal.
    const QImage shown = view.grab().toImage();
    EXPECT_TRUE(isGreen(shown, 0, 0));
    EXPECT_TRUE(isGreen(shown, 4, 4));
    EXPECT_FALSE(isGreen(shown, 5, 0));
    EXPECT_TRUE(isGreen(shown, 20, 0)); // column 4 of the picture
    // The first picture owns its pixels: it is intact after the matrix was filled again.
    EXPECT_TRUE(isGreen(first, 4, 0));
    EXPECT_FALSE(isGreen(first, 1, 0));

    // The tip gives the column in hexadecimal and decimal, 17 = 0x11; row 3 does not appear in it.
    EXPECT_EQ(view.toolTipText(QPoint(17, 3)), QStringLiteral("0x11 17"));
}

TEST_F(Views, DigramOfRepeatedFourBytesHasExactlyFourGreenDots)
{
    ArrayHolder array;
    memoryArray(repeated("ABCD", 500), &array);
    DigramView view(nullptr);
    view.resize(256, 256);
    view.setByteArray(array.array);
    const QImage picture = view.picture();
    ASSERT_EQ(picture.size(), QSize(256, 256));
    std::vector<std::pair<int, int>> green;
    // The scan goes row by row, so the dots are collected in the order of the first byte, which
    // fixes the order of the expected list. Pixels that are not green must be exactly black, alpha
    // included.
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++) {
            if (isGreen(picture, x, y))
                green.emplace_back(x, y);
            else
                ASSERT_EQ(picture.pixel(x, y), kBlack);
        }
    // Column = second byte, row = first byte: AB, BC, CD, DA.
    EXPECT_EQ(green, (std::vector<std::pair<int, int>>{{'B', 'A'}, {'C', 'B'}, {'D', 'C'}, {'A', 'D'}}));
}

TEST_F(Views, DigramToolTipNamesThePairUnderThePointerWhenScaled)
{
    ArrayHolder array;
    memoryArray({'A', 'B', 'A', 'B'}, &array);
    DigramView view(nullptr);
    // The picture is drawn as a square as wide as the view, 512 × 512, which leaves a strip of 188
    // pixels empty below it.
    view.resize(512, 700);
    view.setByteArray(array.array);
    // toolTipText takes picture coordinates, whereas a help event carries widget coordinates that
    // the view must first scale back. The tip names the column's byte first and the row's second.
    EXPECT_EQ(view.toolTipText(QPoint(0x41, 0x42)), QStringLiteral("AB 0x41/0x42"));
    // Drawn at twice the size: widget pixel (2x, 2y) shows picture pixel (x, y).
    EXPECT_EQ(toolTipAt(&view, QPoint(2 * 0x41 + 1, 2 * 0x42)), QStringLiteral("AB 0x41/0x42"));
    // Odd widget pixels must round down: 2 × 0x41 + 1 = 131 still belongs to picture row 65 =
    // 0x41.
    EXPECT_EQ(toolTipAt(&view, QPoint(2 * 0x42, 2 * 0x41 + 1)), QStringLiteral("BA 0x42/0x41"));
    const QImage shown = view.grab().toImage();
    EXPECT_TRUE(isGreen(shown, 2 * 0x42 + 1, 2 * 0x41));
    // Below the square there is no picture and no tool tip.
    EXPECT_EQ(toolTipAt(&view, QPoint(20, 600)), QString());
}

TEST_F(Views, ShrunkenPicturesLoseNoSingleDot)
{
    ArrayHolder array;
    memoryArray({'A', 'B'}, &array);
    DigramView view(nullptr);
    // At 100 pixels for 256, one widget pixel covers two or three picture columns. Plain sampling
    // would skip more than half of them and could lose the only dot there is, the one for A
    // followed by B.
    view.resize(100, 100);
    view.setByteArray(array.array);
    const QImage shown = view.grab().toImage();
    std::vector<QPoint> green;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            if (isGreen(shown, x, y))
                green.push_back(QPoint(x, y));
    // Exactly one: the dot must neither vanish nor spread over its neighbours when the picture
    // shrinks.
    ASSERT_EQ(green.size(), 1u);
    // The tool tip at that pixel names the pair drawn there.
    EXPECT_EQ(toolTipAt(&view, green[0]), QStringLiteral("BA 0x42/0x41"));

    // Shrunk to a third, the dot plot of 500 bytes keeps a dot off its diagonal.
    Bytes bytes(500);
    // Bytes 250 apart are equal and no closer ones are, so besides the main diagonal there is just
    // one line of dots on each side of it.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i % 250);
    ArrayHolder pairs;
    memoryArray(bytes, &pairs);
    DotPlotView dotPlot(nullptr);
    dotPlot.resize(166, 166);
    dotPlot.setByteArray(pairs.array);
    const QImage small = dotPlot.grab().toImage();
    // Byte c equals byte c + 250: a line from (250, 0) to (499, 249), a third of it (83, 0) to (166, 83).
    for (int y = 0; y < 80; y++) {
        // For rows below 80 the main diagonal lies left of column 80, so a green pixel found from
        // there on can only belong to the line of byte c and byte c + 250.
        int found = 0;
        for (int x = 80; x < 166; x++)
            found += isGreen(small, x, y);
        EXPECT_GE(found, 1) << y;
    }
}

TEST_F(Views, EntropyDotsAndBytePresenceRows)
{
    // Three blocks of 100 bytes, the starting block size, each become one picture row with an
    // entropy known in advance.
    Bytes bytes(300, 'Q');        // row 0: one value
    for (int i = 0; i < 100; i++) // row 1: 100 different values
        bytes[100 + i] = static_cast<uint8_t>(i);
    // Even offsets hold A and odd ones B, fifty of each, so the block has exactly 1 bit of entropy
    // a byte.
    bytes[200] = 'A'; // row 2: A and B only
    for (int i = 201; i < 300; i++)
        bytes[i] = i % 2 ? 'B' : 'A';
    ArrayHolder array;
    memoryArray(bytes, &array);

    EntropyView entropy(nullptr);
    entropy.resize(160, 300);
    entropy.setByteArray(array.array);
    const QImage dots = entropy.picture();
    ASSERT_EQ(dots.size(), QSize(160, 3));
    auto greenIn = [](const QImage& image, int row) {
        std::vector<int> found;
        for (int x = 0; x < image.width(); x++)
            if (isGreen(image, x, row))
                found.push_back(x);
        return found;
    };
    // The dot's column is width × entropy / 8, cut down to a whole number: 0 bits give column 0.
    EXPECT_EQ(greenIn(dots, 0), std::vector<int>{0});
    // A hundred equally frequent values have log2(100) ≈ 6.64 bits, and 160 × 6.64 / 8 ≈ 132.9
    // becomes column 132.
    EXPECT_EQ(greenIn(dots, 1), std::vector<int>{static_cast<int>(160 * log2(100.0) * 0.125)});
    EXPECT_EQ(greenIn(dots, 2), std::vector<int>{20}); // 1 bit

    BytePresenceView presence(nullptr);
    // In this view a column stands for a byte value, so at a width of 256 the green columns of a
    // row are the values found in that block.
    presence.resize(256, 300);
    presence.setByteArray(array.array);
    const QImage rows = presence.picture();
    ASSERT_EQ(rows.size(), QSize(256, 3));
    EXPECT_EQ(greenIn(rows, 0), std::vector<int>{'Q'});
    EXPECT_EQ(greenIn(rows, 1).size(), 100u);
    EXPECT_EQ(greenIn(rows, 2), (std::vector<int>{'A', 'B'}));
    EXPECT_EQ(presence.toolTipText(QPoint(3, 1)), QStringLiteral("Byte presence:\n100 - 199 | 0x64 - 0xC7"));

    // Fewer bytes than a block after the start: no rows; the presence picture is kept.
    entropy.setStartPosition(250);
    presence.setStartPosition(250);
    EXPECT_EQ(entropy.picture().height(), 0);
    EXPECT_EQ(presence.picture().height(), 3);
}

TEST_F(Views, ImageViewFormatsSizesAndPositions)
{
    ArrayHolder array;
    memoryArray(repeated("0123456789abcdef", 100000), &array);
    ImageView view(nullptr);
    view.resize(400, 300);
    view.setByteArray(array.array);
    // A line is one block of bytes and holds whole pixels only: 100 / 3 = 33, with one byte left
    // over. The view takes on the picture's width.
    EXPECT_EQ(view.picture().width(), 33); // 100 bytes of RGB 24
    EXPECT_EQ(view.width(), 33);
    EXPECT_EQ(view.picture().height(), 300);

    view.setImageFormat(QImage::Format_RGB32);
    // Four bytes a pixel: 100 / 4 = 25.
    EXPECT_EQ(view.picture().width(), 25);

    view.setImageFormat(QImage::Format_RGB888);
    view.setBlockSize(300);
    EXPECT_EQ(view.filePositionAt(QPoint(10, 5)), 1530u);
    auto positions = record(&view);
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 5));
    EXPECT_EQ(*positions, std::vector<BYTEARRAYPOS>{1530});

    view.setImageFormat(QImage::Format_Mono);
    view.setBlockSize(800);
    view.setStartPosition(1000);
    // One bit a pixel, so 800 bytes make 6,400 pixels.
    EXPECT_EQ(view.picture().width(), 6400);
    // Pixel and line are counted from 1 in the tip. The position is 1,000 + 1 × 800 + 16 / 8 =
    // 1,802, since eight pixels share a byte.
    EXPECT_EQ(view.toolTipText(QPoint(16, 1)), QStringLiteral("17/2 | 1802 / 0x70A"));

    // Fewer bytes than a line after the start: no picture.
    view.setStartPosition(100000 - 799);
    EXPECT_TRUE(view.picture().isNull());
}

TEST_F(Views, ImageViewUsesTheBytesInPlaceAndNeverWritesIntoThem)
{
    Bytes bytes(64 * 300);
    // Varied values, cut to a byte, so a misplaced row or column shows up as a wrong grey.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 7);
    QTemporaryDir dir;
    const QString path = writeFile(dir, "bytes", bytes);
    // The same bytes once from memory and once from a file, because the two kinds of storage may
    // hand them out differently.
    ArrayHolder inMemory, onDisk;
    memoryArray(bytes, &inMemory);
    fileArray(path, &onDisk);

    for (ByteArray* array : {inMemory.array, onDisk.array}) {
        ImageView view(nullptr);
        view.resize(100, 300);
        view.setByteArray(array);
        view.setImageFormat(QImage::Format_Grayscale8);
        view.setBlockSize(64);
        ASSERT_EQ(view.picture().size(), QSize(64, 300));

        // No copy: the picture's pixels are the bytes the view's own byte view hands out.
        const BYTEARRAYRANGE range = {0, 64 * 300};
        const uint8_t* bytesSeen = nullptr;
        ASSERT_EQ(ByteViewAccess(view.currentByteView(), &range, &bytesSeen), RC_SUCCESS);
        // Equal addresses, not merely equal contents: this is what makes any in-place change by
        // the view dangerous, and what the rest of the loop guards against.
        EXPECT_EQ(view.picture().constBits(), bytesSeen);

        view.setInverted(true);
        // Inverting has to work on pixels of the picture's own, since until now the picture
        // pointed at the array's bytes.
        EXPECT_EQ(qGray(view.picture().pixel(3, 2)), 255 - bytes[2 * 64 + 3]);
        view.setInverted(true);   // a second pass over the same bytes
        view.setRgbSwapped(true); // no effect on grey pictures
        // With inversion off again the picture must match the source everywhere; had an earlier
        // pass written into the shared bytes, it would differ here.
        view.setInverted(false);
        for (int y = 0; y < 300; y++)
            for (int x = 0; x < 64; x++)
                ASSERT_EQ(qGray(view.picture().pixel(x, y)), bytes[static_cast<size_t>(y) * 64 + x]);
    }
}

TEST_F(Views, ImageViewMirrorsAndSwaps)
{
    Bytes bytes;
    // Each line is 4 pixels of 3 bytes: red tells the column, green the line and blue is constant,
    // so any flip or swap can be read off a single pixel. The array has 400 lines but the view
    // shows 300.
    for (int line = 0; line < 400; line++)
        for (int x = 0; x < 4; x++) {
            bytes.push_back(static_cast<uint8_t>(10 * x)); // red
            bytes.push_back(static_cast<uint8_t>(line % 256));
            bytes.push_back(200); // blue
        }
    ArrayHolder array;
    memoryArray(bytes, &array);
    ImageView view(nullptr);
    view.resize(12, 300);
    view.setByteArray(array.array);
    view.setBlockSize(12);
    ASSERT_EQ(view.picture().size(), QSize(4, 300));
    EXPECT_EQ(view.picture().pixel(1, 5), qRgb(10, 5, 200));
    view.setRgbSwapped(true);
    // Red and blue change places while green, the line number, stays.
    EXPECT_EQ(view.picture().pixel(1, 5), qRgb(200, 5, 10));
    view.setRgbSwapped(false);
    view.setHorizontallyFlipped(true);
    // In a picture 4 pixels wide, column 1 moves to 3 - 1 = 2.
    EXPECT_EQ(view.picture().pixel(2, 5), qRgb(10, 5, 200));
    view.setVerticallyFlipped(true);
    EXPECT_EQ(view.picture().pixel(2, 299 - 5), qRgb(10, 5, 200));
}

TEST_F(Views, ImageViewContextMenuOffersFormatsAndOptions)
{
    ArrayHolder array;
    memoryArray(repeated("0123456789", 100000), &array);
    ImageView view(nullptr);
    view.resize(100, 300);
    view.setByteArray(array.array);
    view.setInverted(true);

    // Runs the menu, notes its entries and picks one by its text.
    auto pick = [&](const QString& choice) {
        QStringList seen;
        // Queued before the menu is asked for, because the code after the context menu event runs
        // only once the menu has closed; the timer fires while the menu is open. The assertions
        // sit in these inner functions since they need a function that returns nothing, and pick
        // returns a text.
        QTimer::singleShot(0, [&] {
            QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            QAction* chosen = nullptr;
            for (QAction* action : menu->actions()) {
                QString entry = action->text();
                if (action->menu() != nullptr) {
                    QStringList inner;
                    for (QAction* sub : action->menu()->actions()) {
                        // A star marks a checked entry, so one text describes names, order and
                        // state. The marks show the menu before the choice takes effect.
                        inner << sub->text() + (sub->isChecked() ? "*" : "");
                        if (sub->text() == choice)
                            chosen = sub;
                    }
                    entry += "(" + inner.join(',') + ")";
                } else if (action->text() == choice) {
                    chosen = action;
                }
                seen << entry + (action->isChecked() ? "*" : "");
            }
            ASSERT_NE(chosen, nullptr);
            // Chosen with the keyboard, as a user would; a format through its sub-menu.
            if (menu->actions().contains(chosen)) {
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
            // The formats sit in the first entry's sub-menu; the right arrow key opens it.
            menu->setActiveAction(menu->actions().at(0));
            QTest::keyClick(menu, Qt::Key_Right);
            // A second turn of the event loop lets the sub-menu become the active popup. The
            // chosen action is captured by value because the outer function has returned by then.
            QTimer::singleShot(0, [chosen] {
                QMenu* sub = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                ASSERT_NE(sub, nullptr);
                sub->setActiveAction(chosen);
                QTest::keyClick(sub, Qt::Key_Return);
            });
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), view.mapToGlobal(QPoint(5, 5)));
        // Returns only after an entry was picked, so the list filled by the timer is complete when
        // it is joined below.
        QApplication::sendEvent(&view, &event);
        return seen.join('|');
    };
    EXPECT_EQ(pick(QStringLiteral("RGB 32 bpp")),
              QStringLiteral("Image format(Monochrome,Grayscale 8 bpp,RGB 16 bpp,RGB 24 bpp*,RGB 32 bpp)|"
                             "RGB swapped|Inverted*|Horizontally flipped|Vertically flipped"));
    EXPECT_EQ(view.imageFormat(), QImage::Format_RGB32);
    EXPECT_EQ(view.picture().width(), 25);
    pick(QStringLiteral("Vertically flipped"));
    EXPECT_TRUE(view.isVerticallyFlipped());
    // The entry was checked at the start of the test, so picking it switches inversion off.
    pick(QStringLiteral("Inverted"));
    EXPECT_FALSE(view.isInverted());
}

using Windows = GuiTest;

TEST_F(Windows, TitlesSizesAndToggleActions)
{
    const QString name = QStringLiteral("/tmp/sample.bin");
    DotPlotWindow dotPlot(&name, nullptr);
    DigramWindow digram(&name, nullptr);
    ImageWindow image(&name, nullptr);
    EXPECT_EQ(dotPlot.windowTitle(), QStringLiteral("/tmp/sample.bin - Dot Plot View"));
    EXPECT_EQ(digram.windowTitle(), QStringLiteral("/tmp/sample.bin - Digram View"));
    EXPECT_EQ(image.windowTitle(), QStringLiteral("/tmp/sample.bin - Image View"));
    EXPECT_EQ(dotPlot.size(), QSize(500, 500));
    EXPECT_EQ(digram.size(), QSize(256, 256));

    // Without margins the views are as large as their pictures: nothing is drawn shrunk.
    ArrayHolder array;
    memoryArray(repeated("ABCD", 1000), &array);
    dotPlot.setByteArray(array.array);
    digram.setByteArray(array.array);
    dotPlot.show();
    digram.show();
    // The sizes are read after showing, when the layout has placed the views. 4,000 would be no
    // different from the 1,000 bytes here: 500 are enough to fill the whole dot plot.
    EXPECT_EQ(dotPlot.visualizationViews().at(0)->size(), QSize(500, 500));
    EXPECT_EQ(digram.visualizationViews().at(0)->size(), QSize(256, 256));
    // Both sides are brought to one format first, so the comparison is about pixels and a single
    // scaled or shifted one fails it.
    EXPECT_EQ(dotPlot.visualizationViews().at(0)->grab().toImage().convertToFormat(QImage::Format_RGB32),
              dotPlot.visualizationViews().at(0)->picture().convertToFormat(QImage::Format_RGB32));

    QAction toolBar(nullptr), menu(nullptr);
    toolBar.setCheckable(true);
    menu.setCheckable(true);
    // One window can keep several actions in step; here both follow its showing and closing.
    image.addToggleAction(&toolBar);
    image.addToggleAction(&menu);
    image.show();
    EXPECT_TRUE(toolBar.isChecked());
    EXPECT_TRUE(menu.isChecked());
    image.close();
    EXPECT_FALSE(toolBar.isChecked());
    EXPECT_FALSE(menu.isChecked());
}

// Stands in for the main window: records the positions the views announce.
class Receiver : public QObject {
    Q_OBJECT
public slots:
    void slotFilePositionChange(BYTEARRAYPOS position) { positions.push_back(position); }

public:
    // In order of arrival; tests compare the whole list, so an extra announcement fails as a
    // missing one does.
    std::vector<BYTEARRAYPOS> positions;
};

TEST_F(Windows, IgnoreIncomingPositionsWhileAButtonIsHeldInTheirViews)
{
    ArrayHolder array;
    memoryArray(repeated("0123456789", 2000000), &array);
    const QString name = QStringLiteral("f");
    ImageWindow image(&name, nullptr);
    DigramWindow digram(&name, nullptr);
    image.setByteArray(array.array);
    digram.setByteArray(array.array);
    Receiver receiver;
    image.connectReceiver(&receiver);
    digram.connectReceiver(&receiver);
    image.show();

    DataVisualizationView* entropy = image.visualizationViews().at(1);
    QTest::mousePress(entropy, Qt::LeftButton, Qt::NoModifier, QPoint(20, 4));
    EXPECT_EQ(receiver.positions, std::vector<BYTEARRAYPOS>{4 * 800});
    // Plays the main window's answer to the announced position while the button is still down. If
    // the window took it, 3,200 would become row 0 under the pointer, and the next move over row 4
    // would announce 6,400: the view would run away from the drag.
    image.setStartPosition(4 * 800);
    digram.setStartPosition(4 * 800);
    for (DataVisualizationView* view : image.visualizationViews())
        EXPECT_EQ(view->currentStartPosition(), 0u);
    // The digram window has no button held in its own view, so it follows at once.
    EXPECT_EQ(digram.visualizationViews().at(0)->currentStartPosition(), 4u * 800);

    QTest::mouseRelease(entropy, Qt::LeftButton, Qt::NoModifier, QPoint(20, 4));
    // After the release the same position is accepted by all the views.
    image.setStartPosition(4 * 800);
    for (DataVisualizationView* view : image.visualizationViews())
        EXPECT_EQ(view->currentStartPosition(), 4u * 800);
}

TEST_F(Windows, ImageWindowWidthField)
{
    ArrayHolder array;
    memoryArray(repeated("0123456789", 100000), &array);
    const QString name = QStringLiteral("f");
    ImageWindow window(&name, nullptr);
    QLineEdit* edit = window.findChild<QLineEdit*>(QStringLiteral("widthEdit"));
    QScrollBar* slider = window.findChild<QScrollBar*>(QStringLiteral("widthScrollBar"));
    ASSERT_NE(edit, nullptr);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(edit->text(), QStringLiteral("800"));
    EXPECT_EQ(slider->value(), 800);
    EXPECT_EQ(window.lineWidth(), 800u);
    window.setByteArray(array.array);
    // 800 bytes of three-byte pixels: 266 whole ones, two bytes left over.
    EXPECT_EQ(window.imageDisplay()->picture().width(), 266);

    const struct {
        const char* typed;
        int width;
    } cases[] = {{"0", 1}, {"300", 300}, {"abc", 1}, {"5000", 2048}, {"2048", 2048}, {"17", 17}};
    for (const auto& c : cases) {
        edit->setText(QString::fromLatin1(c.typed));
        // Called directly because setText does not emit editingFinished. The slot also writes the
        // corrected width back into the field.
        window.slotWidthEditFinished();
        EXPECT_EQ(edit->text(), QString::number(c.width)) << c.typed;
        EXPECT_EQ(window.lineWidth(), static_cast<uint64_t>(c.width)) << c.typed;
        for (DataVisualizationView* view : window.visualizationViews())
            EXPECT_EQ(view->currentBlockSize(), static_cast<uint64_t>(c.width)) << c.typed;
    }
}

TEST_F(Windows, ImageWindowScrollBarClampAndSlider)
{
    ArrayHolder array;
    memoryArray(repeated("0123456789", 1000000), &array); // 1,250 lines of 800 bytes
    const QString name = QStringLiteral("f");
    ImageWindow window(&name, nullptr);
    window.setByteArray(array.array);
    window.show();
    QScrollBar* bar = window.findChild<QScrollBar*>(QStringLiteral("verticalScrollBar"));
    ASSERT_NE(bar, nullptr);
    // The height comes from the layout and may differ between systems, so the expectations are
    // worked out from it; the check below makes sure there is something to scroll.
    const int h = window.imageDisplay()->height();
    ASSERT_LT(h, 1250);
    EXPECT_EQ(window.scrollMaximum(), static_cast<uint64_t>(1250 - h));
    EXPECT_EQ(bar->maximum(), 1250 - h);
    EXPECT_EQ(bar->pageStep(), h);
    EXPECT_TRUE(bar->isVisible());

    // Dragging the slider to 100 starts all three views at 80,000, without announcing a position.
    Receiver receiver;
    window.connectReceiver(&receiver);
    bar->setSliderPosition(100);
    // The slot is told only the kind of action and takes the position from the bar, which
    // therefore has to be set first. At 800 bytes a line, 100 means 80,000.
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderMove);
    for (DataVisualizationView* view : window.visualizationViews())
        EXPECT_EQ(view->currentStartPosition(), 80000u);
    EXPECT_TRUE(receiver.positions.empty());

    // A caret past the last screen starts the views at the last screen.
    window.setStartPosition(999999);
    EXPECT_EQ(window.visualizationViews().at(0)->currentStartPosition(),
              static_cast<uint64_t>(1250 - h) * 800);
    EXPECT_EQ(bar->value(), 1250 - h);

    // A file that fits: no scroll bar, every start is 0.
    ArrayHolder small;
    memoryArray(repeated("xy", 8000), &small);
    // 8,000 bytes are 10 lines, fewer than the window shows, so even a start of 4,000 is brought
    // back to 0.
    window.setByteArray(small.array);
    EXPECT_FALSE(bar->isVisible());
    window.setStartPosition(4000);
    EXPECT_EQ(window.visualizationViews().at(0)->currentStartPosition(), 0u);
}

TEST_F(Windows, ImageWindowReachesTheEndOfA64GiBFileAtWidthOne)
{
    QTemporaryDir dir;
    // At width 1 this makes 2^36 lines, far more than the int range of a scroll bar, so one step
    // of the bar has to stand for many lines.
    const uint64_t size = 64ull << 30;
    ArrayHolder array;
    fileArray(sparseFile(dir, "big", size), &array);
    const QString name = QStringLiteral("big");
    ImageWindow window(&name, nullptr);
    window.show();
    QLineEdit* edit = window.findChild<QLineEdit*>(QStringLiteral("widthEdit"));
    edit->setText(QStringLiteral("1"));
    window.slotWidthEditFinished();
    window.setByteArray(array.array);
    QScrollBar* bar = window.findChild<QScrollBar*>(QStringLiteral("verticalScrollBar"));

    const uint64_t h = static_cast<uint64_t>(window.imageDisplay()->height());
    const uint64_t lastStart = size - h;
    // With 4,096 lines a step, 2^36 lines come to about 2^24 steps, which an int holds easily.
    EXPECT_EQ(window.linesPerStep(), 4096u);
    EXPECT_EQ(window.lastStartPosition(), lastStart);

    // Following the caret to the last byte shows the last screen.
    window.setStartPosition(size - 1);
    for (DataVisualizationView* view : window.visualizationViews())
        EXPECT_EQ(view->currentStartPosition(), lastStart);
    EXPECT_EQ(bar->value(), bar->maximum());

    // The slider in the middle: far beyond 2^31 bytes.
    window.setStartPosition(0);
    bar->setSliderPosition(1000000);
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderMove);
    // 4,096,000,000 is past 2^31, so the product must be formed in 64 bits.
    EXPECT_EQ(window.visualizationViews().at(0)->currentStartPosition(), 1000000ull * 4096);

    // The slider's last step and "to maximum" reach the end.
    bar->setSliderPosition(bar->maximum());
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderMove);
    // The last start need not be a multiple of 4,096, so the bar's maximum has to mean the end
    // itself and not its value times the step.
    EXPECT_EQ(window.visualizationViews().at(0)->currentStartPosition(), lastStart);
    window.setStartPosition(0);
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(window.visualizationViews().at(2)->currentStartPosition(), lastStart);

    // Steps move rowScale lines; a step back from 0 is refused.
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderToMinimum);
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(window.visualizationViews().at(1)->currentStartPosition(), 4096u);
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderSingleStepSub);
    // The first step back returns from 4,096 to 0; the second would go below the first byte and
    // must leave the views where they are.
    window.slotScrollBarActionTriggered(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(window.visualizationViews().at(1)->currentStartPosition(), 0u);
}

TEST_F(Windows, MainWindowOpensThemAndTheyFollowAndMoveTheHexCaret)
{
    QTemporaryDir dir;
    const QString path = writeFile(dir, "bytes", repeated("0123456789", 2000000));
    std::unique_ptr<MainWindow> window(new MainWindow(nullptr));
    ASSERT_TRUE(window->openFile(path));
    window->show();
    auto action = [&](const char* name) { return window->findChild<QAction*>(QString::fromLatin1(name)); };
    for (const char* name : {"actionImageView_Menu", "actionDotPlot_Menu", "actionDigram_Menu"})
        action(name)->trigger();
    action("actionHistogram")->trigger();
    ImageWindow* image = window->findChild<ImageWindow*>();
    DotPlotWindow* dotPlot = window->findChild<DotPlotWindow*>();
    DigramWindow* digram = window->findChild<DigramWindow*>();
    HistogramPanel* histogram = window->findChild<HistogramPanel*>();
    ASSERT_TRUE(image != nullptr && dotPlot != nullptr && digram != nullptr && histogram != nullptr);
    for (QWidget* shown : std::initializer_list<QWidget*>{image, dotPlot, digram, histogram})
        EXPECT_TRUE(shown->isVisible()) << shown->metaObject()->className();
    // The menu's actions were triggered, yet their counterparts of another name are checked: they
    // follow the window, whichever action opened it.
    EXPECT_TRUE(action("actionImageView")->isChecked());
    EXPECT_TRUE(action("actionDotPlot")->isChecked());

    // Moving the hex caret moves the start of every open analysis window.
    TarnHexEditor* hex = window->findChild<TarnHexEditor*>(QStringLiteral("hexView"));
    ASSERT_NE(hex, nullptr);
    // As after a gesture in the hex view: the core reports the caret's selection.
    auto moveHexCaret = [hex](BYTEARRAYPOS position) {
        // The caret is set first, so the selection reported next already belongs to the new
        // position.
        hex->selectionManager()->setCaretPosition(position);
        emit hex->hexEditorCore()->sigSelectionChanged(hex->selectionManager()->mainSelection());
    };
    moveHexCaret(80000);
    for (DataVisualizationWindow* shown :
         std::initializer_list<DataVisualizationWindow*>{image, dotPlot, digram})
        for (DataVisualizationView* view : shown->visualizationViews())
            EXPECT_EQ(view->currentStartPosition(), 80000u) << shown->metaObject()->className();

    // A wheel notch towards the user over the entropy view moves the hex caret 120 lines of 800 bytes on,
    // and the windows with it.
    DataVisualizationView* entropy = image->visualizationViews().at(1);
    sendWheel(entropy, -120);
    // 80,000 + 96,000 = 176,000. The new position reaches the views by way of the hex editor and
    // the main window.
    EXPECT_EQ(hex->selectionManager()->caretPosition(), 80000u + 120 * 800);
    EXPECT_EQ(digram->visualizationViews().at(0)->currentStartPosition(), 80000u + 120 * 800);
    EXPECT_EQ(entropy->currentStartPosition(), 80000u + 120 * 800);

    // Near the end the caret stops at the last byte and the image window at its last screen.
    moveHexCaret(image->lastStartPosition());
    // The outcome depends on the window's height h in lines. The file has 2,500 lines, so this
    // holds when h is above 240 and two notches would still land inside the file; three notches
    // pass the end as long as h is at most 360.
    ASSERT_LT(image->lastStartPosition() + 240 * 800, 2000000u);
    sendWheel(entropy, -360); // three notches: 360 lines on
    EXPECT_EQ(hex->selectionManager()->caretPosition(), 1999999u);
    // The caret at the last byte lies beyond the last screen's start, so the views stay at that
    // start while the caret moves on.
    EXPECT_EQ(entropy->currentStartPosition(), image->lastStartPosition());
}

} // namespace

#include "visualization_test.moc"
