/*
 * Tests a window that counts how often each byte value occurs in an array and shows the counts as
 * a table, a chart and a status bar message. A test puts bytes in memory or in a file and hands
 * the array to a panel with setByteArray(), after which the count runs on the global thread pool.
 * The result is delivered when the GUI thread processes events, so tests that read it go through
 * counted(), which waits and then delivers, or poll. Array holders are declared before the panels
 * that read them, so on leaving scope the panel goes first.
 */
#include "tests/src/pool_fixture.h"
#include "tests/src/widget_fixture.h"

#include "HistogramPanel/HistogramPanel.h"
#include "HistogramPanel/TableWidgetItemNumber.h"

#include <QAction>
#include <QLabel>
#include <QMouseEvent>
#include <QStatusBar>
#include <QTableWidget>
#include <QTest>
#include <QThreadPool>

#include <random>

using namespace app_test;

namespace {

class Histogram : public GuiTest {
protected:
    // Counts the array in a new panel and delivers the result.
    std::unique_ptr<HistogramPanel> counted(ByteArray* array, const QString& name = QStringLiteral("f"))
    {
        // The null parent leaves the unique_ptr as the only owner of the panel.
        auto panel = std::make_unique<HistogramPanel>(name, nullptr);
        panel->setByteArray(array);
        panel->waitForCount();
        // The wait does not run the event loop. Whatever the finished count has queued for the GUI
        // thread is handled here, before the caller looks at the widgets.
        QCoreApplication::processEvents();
        return panel;
    }

    static QTableWidget* table(HistogramPanel& panel)
    {
        // findChild() matches the object name and gives null if there is no such child, so
        // renaming the widget in the panel breaks the tests that read cells.
        return panel.findChild<QTableWidget*>(QStringLiteral("tableWidget"));
    }

    static QStringList row(QTableWidget* table, int r)
    {
        QStringList cells;
        // item() is null for a cell that was never filled, so this relies on the panel setting an
        // item in every column of the row.
        for (int c = 0; c < table->columnCount(); c++)
            cells << table->item(r, c)->text();
        return cells;
    }
};

TEST_F(Histogram, TableListsEachValueThatOccurs)
{
    ArrayHolder array;
    memoryArray({'A', 'A', 'B'}, &array);
    auto panel = counted(array.array, QStringLiteral("/tmp/aab"));
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("/tmp/aab - Histogram"));
    QTableWidget* cells = table(*panel);
    ASSERT_EQ(cells->rowCount(), 2);
    // Two of three bytes are A: 2 / 3 = 66.667%. The value 65 is 41 in hex, without a prefix, and
    // 101 in octal, with a leading 0.
    EXPECT_EQ(row(cells, 0).join('|'), QStringLiteral("41|65|0101|A|2|66.667%"));
    EXPECT_EQ(row(cells, 1).join('|'), QStringLiteral("42|66|0102|B|1|33.333%"));
    QStringList headers;
    for (int c = 0; c < cells->columnCount(); c++)
        headers << cells->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers.join('|'), QStringLiteral("Hex|Decimal|Octal|Char|Count|Percent"));
}

TEST_F(Histogram, EdgeValuesAndOneRepeatedValue)
{
    ArrayHolder array;
    memoryArray({0, 0, 0, 255}, &array);
    auto panel = counted(array.array, QString());
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Histogram"));
    QTableWidget* cells = table(*panel);
    ASSERT_EQ(cells->rowCount(), 2);
    // mid(0, 3) takes Hex, Decimal and Octal, and mid(4) takes Count and Percent, which leaves out
    // the Char cell. Zero has both the octal prefix and its digit: 00.
    EXPECT_EQ(row(cells, 0).mid(0, 3).join('|'), QStringLiteral("0|0|00"));
    EXPECT_EQ(row(cells, 0).mid(4).join('|'), QStringLiteral("3|75.000%"));
    EXPECT_EQ(row(cells, 1).mid(0, 3).join('|'), QStringLiteral("ff|255|0377"));

    ArrayHolder same;
    memoryArray(repeated("z", 1000), &same);
    auto one = counted(same.array);
    ASSERT_EQ(table(*one)->rowCount(), 1);
    EXPECT_EQ(table(*one)->item(0, 5)->text(), QStringLiteral("100.000%"));
}

TEST_F(Histogram, ColumnsSortByNumberNotText)
{
    ArrayHolder array;
    memoryArray(repeated("aaaaaaaaabbbbbbbbbb", 19), &array); // 9 a and 10 b
    auto panel = counted(array.array);
    QTableWidget* cells = table(*panel);
    // As text, 10 would sort before 9, so these two counts tell a numeric order from a textual
    // one.
    cells->sortItems(4, Qt::AscendingOrder);
    EXPECT_EQ(cells->item(0, 4)->text(), QStringLiteral("9"));
    EXPECT_EQ(cells->item(1, 4)->text(), QStringLiteral("10"));
    cells->sortItems(4, Qt::DescendingOrder);
    EXPECT_EQ(cells->item(0, 4)->text(), QStringLiteral("10"));

    // Counts beyond what a double holds exactly still compare as numbers.
    const qulonglong big = (1ull << 53) + 1;
    // big is 2^53 + 1. As doubles, it and 2^53 would both be 9007199254740992 and compare equal,
    // so the items have to compare the integers themselves. The equal texts keep the label from
    // deciding the order.
    TableWidgetItemNumber smaller(QStringLiteral("x"), QVariant::fromValue<qulonglong>(big - 1));
    TableWidgetItemNumber larger(QStringLiteral("x"), QVariant::fromValue<qulonglong>(big));
    EXPECT_TRUE(smaller < larger);
    EXPECT_FALSE(larger < smaller);
    // Text order would put 10.000% first, because 1 sorts before 9.
    TableWidgetItemNumber percent9(QStringLiteral("9.000%"), 9.0), percent10(QStringLiteral("10.000%"), 10.0);
    EXPECT_TRUE(percent9 < percent10);
}

TEST_F(Histogram, StatusBarNamesTheByteUnderThePointer)
{
    Bytes bytes(10, 5);
    bytes.push_back(7);
    ArrayHolder array;
    memoryArray(bytes, &array);
    auto panel = counted(array.array);
    // The label gets its size from the layout once the panel is shown and events have run, so the
    // bar width is read only after that.
    panel->show();
    QCoreApplication::processEvents();
    QLabel* chart = panel->findChild<QLabel*>(QStringLiteral("labelHistogram"));
    QStatusBar* status = panel->findChild<QStatusBar*>(QStringLiteral("statusbar"));
    const int barWidth = panel->currentBarWidth();
    ASSERT_GE(barWidth, 1);

    auto moveTo = [chart](int x) {
        const QPoint point(x, 40);
        // sendEvent() handles the move before it returns, so the message can be checked right
        // after the call.
        QMouseEvent move(QEvent::MouseMove, point, chart->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(chart, &move);
    };
    // Bars are laid out from x = 30, so the bar of value v begins at 30 + v * barWidth and this is
    // the left edge of bar 5. Ten of eleven bytes are 5: 10 / 11 = 90.909%.
    moveTo(30 + 5 * barWidth);
    EXPECT_EQ(status->currentMessage(), QStringLiteral("Byte 0x05, 10, 90.909%"));
    moveTo(30); // on the axis: unchanged
    // The right margin is 20 pixels wide, so this point lies past the last bar and the old message
    // must stay.
    moveTo(chart->width() - 20);
    EXPECT_EQ(status->currentMessage(), QStringLiteral("Byte 0x05, 10, 90.909%"));
    // The middle of bar 7. At a bar width of 1 the half is 0 and the point is still inside the
    // bar.
    moveTo(30 + 7 * barWidth + barWidth / 2);
    EXPECT_EQ(status->currentMessage(), QStringLiteral("Byte 0x07, 1, 9.091%"));
}

// Whether any pixel of the column between the rows is of the colour.
bool columnHas(const QImage& image, int x, int fromY, int toY, QRgb colour)
{
    // The row toY itself is not looked at. The mask drops the alpha byte, so only red, green and
    // blue have to match.
    for (int y = fromY; y < toY; y++)
        if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF))
            return true;
    return false;
}

TEST_F(Histogram, ChartFitsTheLabelAtEverySize)
{
    ArrayHolder array;
    memoryArray({0xFF, 0xFF, 0x00}, &array);
    auto panel = counted(array.array);
    panel->show();
    QLabel* chart = panel->findChild<QLabel*>(QStringLiteral("labelHistogram"));
    // The first size comes back at the end, so the chart also has to shrink after it has grown.
    for (const QSize size : {QSize(608, 447), QSize(1100, 600), QSize(700, 500), QSize(608, 447)}) {
        panel->resize(size);
        QCoreApplication::processEvents();
        const QImage drawn = panel->chart().toImage();
        ASSERT_EQ(drawn.size(), chart->size()) << size.width();
        const int w = drawn.width();
        const int h = drawn.height();
        // The bars for 256 values start at 30 and must leave 20 pixels free on the right. A bar
        // width of 2, for example, needs a label at least 30 + 512 + 20 = 562 pixels wide.
        const int bar = panel->currentBarWidth();
        // The bar of 0xFF lies inside the frame and is drawn.
        EXPECT_LE(30 + 256 * bar, w - 20) << size.width();
        EXPECT_TRUE(columnHas(drawn, 30 + 255 * bar, 25, h - 21, qRgb(0, 0, 255))) << size.width();
        // What the label shows is the chart.
        EXPECT_EQ(chart->grab().toImage().convertToFormat(QImage::Format_RGB32),
                  drawn.convertToFormat(QImage::Format_RGB32))
            << size.width();
    }
}

TEST_F(Histogram, EmptyFileShowsAnEmptyChart)
{
    ArrayHolder array;
    memoryArray({}, &array);
    auto panel = counted(array.array);
    panel->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(table(*panel)->rowCount(), 0);
    const QImage drawn = panel->chart().toImage();
    ASSERT_FALSE(drawn.isNull());
    // The frame's axes are there, the room for the bars is white.
    EXPECT_EQ(drawn.pixel(30, drawn.height() / 2) & 0xFFFFFF, 0x0000FFu);
    // Axis and bars are the same blue, so the search starts one pixel to the right of the axis.
    for (int x = 31; x < drawn.width() - 20; x++)
        ASSERT_FALSE(columnHas(drawn, x, 21, drawn.height() - 21, qRgb(0, 0, 255))) << x;
}

TEST_F(Histogram, CountsAFileInPiecesOnThePool)
{
    // Two and a half pieces, each value with its own count.
    const size_t size = HistogramPanel::pieceSize * 5 / 2;
    Bytes bytes(size);
    // The fixed seed gives the same bytes on each run. Values stay within 0 to 199, so the counts
    // from 200 up must remain zero and the table ends with 200 rows.
    std::mt19937 random(7);
    uint64_t expected[256] = {};
    for (size_t i = 0; i < size; i++) {
        bytes[i] = static_cast<uint8_t>(random() % 200);
        expected[bytes[i]]++;
    }
    QTemporaryDir dir;
    ArrayHolder array;
    fileArray(writeFile(dir, "pieces", bytes), &array);
    auto panel = counted(array.array);
    for (int b = 0; b < 256; b++)
        ASSERT_EQ(panel->byteCounts()[b], expected[b]) << b;
    EXPECT_EQ(table(*panel)->rowCount(), 200);
}

TEST_F(Histogram, PanelGoesAwayWhileCounting)
{
    QTemporaryDir dir;
    ArrayHolder array;
    // 8 GiB, so that the count is still running when the panel is destroyed right after the start.
    const uint64_t size = 8ull << 30;
    fileArray(sparseFile(dir, "big", size), &array);
    const uint64_t readBefore = bytesReadByProcess();
    auto panel = std::make_unique<HistogramPanel>(QStringLiteral("big"), nullptr);
    panel->setByteArray(array.array);
    panel.reset();
    // The count ended with the panel (the wait only guards against a hang) and stopped long before the end of
    // the file.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    EXPECT_LT(bytesReadByProcess() - readBefore, size / 2);
}

TEST_F(Histogram, SmallFileIsCountedWhileTwoHugeFilesAreCounted)
{
    // Two pool threads, both huge counts queued first: the small one must not wait until either is through.
    PoolLimit limit(2);
    QTemporaryDir dir;
    ArrayHolder hugeA, hugeB, small;
    fileArray(sparseFile(dir, "hugeA", 4ull << 30), &hugeA);
    fileArray(sparseFile(dir, "hugeB", 4ull << 30), &hugeB);
    memoryArray({'a', 'b', 'b'}, &small);
    auto panelA = std::make_unique<HistogramPanel>(QStringLiteral("hugeA"), nullptr);
    auto panelB = std::make_unique<HistogramPanel>(QStringLiteral("hugeB"), nullptr);
    auto panelSmall = std::make_unique<HistogramPanel>(QStringLiteral("small"), nullptr);
    panelA->setByteArray(hugeA.array);
    panelB->setByteArray(hugeB.array);
    panelSmall->setByteArray(small.array);

    // qWaitFor() handles events while it polls, so the small count can be delivered. The two rows
    // are those of a and b.
    ASSERT_TRUE(QTest::qWaitFor([&] { return table(*panelSmall)->rowCount() == 2; }, 30000));
    EXPECT_EQ(panelSmall->byteCounts()['b'], 2u);
    // A finished count would have put at least one row in the table, so zero rows means that no
    // result has come in yet.
    EXPECT_EQ(table(*panelA)->rowCount(), 0) << "still counting";
    EXPECT_EQ(table(*panelB)->rowCount(), 0) << "still counting";
    // Going away cancels the huge counts; nothing of theirs is left in the pool.
    panelA.reset();
    panelB.reset();
    // The array holders are destroyed when the test ends, so no job may still be reading from them
    // by then.
    QThreadPool::globalInstance()->waitForDone();
}

TEST_F(Histogram, ClosingUnchecksTheToggleAction)
{
    HistogramPanel panel(QStringLiteral("f"), nullptr);
    QAction action(nullptr);
    action.setCheckable(true);
    action.setChecked(true);
    panel.setToggleAction(&action);
    panel.showPanel();
    EXPECT_TRUE(panel.isVisible());
    // Nothing here triggers the action, so the check mark can only be cleared by the panel as it
    // closes.
    panel.close();
    EXPECT_FALSE(action.isChecked());
}

} // namespace
