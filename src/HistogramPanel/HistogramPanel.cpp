#include "HistogramPanel/HistogramPanel.h"

#include "Helpers/pooltask.h"
#include "HistogramPanel/TableWidgetItemNumber.h"
#include "c/error.h"
#include "c/twdatastat.h"
#include "ui_HistogramPanel.h"

#include <QAction>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>

#include <string.h>

#include <algorithm>

ENGINE_SOURCE("src/HistogramPanel/HistogramPanel");

// The chart's frame: 30 pixels left of the bars, 20 right of them, 20 above and below.
static const int kLeft = 30;
static const int kRight = 20;
static const int kVertical = 20;

HistogramPanel::HistogramPanel(const QString& fileName, QWidget* parent)
    : QDialog(parent), ui(new Ui::HistogramPanel)
{
    ui->setupUi(this);
    setWindowTitle(fileName.isEmpty() ? QStringLiteral("Histogram")
                                      : QStringLiteral("%1 - Histogram").arg(fileName));
    ui->tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    ui->tableWidget->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // By byte value until the user picks another column.
    ui->tableWidget->sortByColumn(0, Qt::AscendingOrder);

    installEventFilter(this);
    ui->labelHistogram->installEventFilter(this);
    connect(this, &HistogramPanel::signalHistogramUpdate, this, &HistogramPanel::slotHistogramUpdate,
            Qt::QueuedConnection);
}

HistogramPanel::~HistogramPanel()
{
    stopCounting();
    RC_RELEASE(ByteViewDestroy, byteView);
    RC_RELEASE(ByteArrayDestroy, byteArray);
    delete ui;
}

// What the counting holds between its shares. The counts are handed over whole, on the main thread, so that
// the panel never sees half a count and only the main thread writes its counters.
struct HistogramPanel::Count {
    uint64_t position = 0;
    uint64_t counts[256] = {};
    std::atomic<bool> finished{false}; // set after the last count, before the signal goes out
};

void HistogramPanel::stopCounting()
{
    // Cancels the task and waits for it.
    task.reset();
    counting.reset();
}

void HistogramPanel::waitForCount()
{
    if (task != nullptr)
        task->wait();
}

void HistogramPanel::setByteArray(ByteArray* newArray)
{
    if (newArray == byteArray)
        return;
    stopCounting();
    RC_RELEASE(ByteViewDestroy, byteView);
    RC_RELEASE(ByteArrayDestroy, byteArray);

    BYTEARRAYLENGTH total = 0;
    if (newArray != nullptr) {
        RC rc = ByteArrayRetain(&byteArray, newArray);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            byteArray = nullptr;
            return;
        }
        rc = ByteViewCreate(&byteView, byteArray);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            byteView = nullptr;
            return;
        }
        rc = ByteArrayQueryLength(byteArray, &total);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            return;
        }
    }
    start = 0;
    length = fileLength = total;
    memset(counters, 0, sizeof(counters));
    counted = false;
    if (byteView == nullptr)
        return;
    counting = std::make_shared<Count>();
    counting->position = start;
    task = std::make_unique<PoolTask>([this, count = counting](const std::atomic<bool>& cancelled) {
        return computeHistogram(*count, cancelled);
    });
}

void HistogramPanel::setToggleAction(QAction* action)
{
    toggleAction = action;
}

void HistogramPanel::showPanel()
{
    raise();
    activateWindow();
    show();
}

bool HistogramPanel::computeHistogram(Count& count, const std::atomic<bool>& cancelled)
{
    const uint64_t end = start + length;
    const BYTEARRAYRANGE share = {count.position, std::min(end - count.position, PoolTask::shareSize)};
    const RC rc = DataStatAddRangeCounts(byteView, &share, pieceSize, count.counts);
    if (rc == RC_SUCCESS) {
        count.position += share.length;
        if (count.position < end)
            return true;
    } else {
        RC_FAIL(rc);
    }
    if (cancelled.load())
        return false;
    // A failed read shows what was counted before it.
    count.finished.store(true);
    emit signalHistogramUpdate();
    return false;
}

// A count's share of the total in percent; 0 of an empty total.
static double percentOf(uint64_t count, uint64_t total)
{
    return total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total) * 100.0;
}

static QString percentText(uint64_t count, uint64_t total)
{
    return QString::number(percentOf(count, total), 'f', 3);
}

static uint64_t largestCount(const uint64_t* counters)
{
    return *std::max_element(counters, counters + 256);
}

void HistogramPanel::slotHistogramUpdate()
{
    // A signal of a count that was replaced since finds the new one unfinished; that one signals itself.
    if (counting == nullptr || !counting->finished.load())
        return;
    memcpy(counters, counting->counts, sizeof(counters));
    maxPercent = fileLength == 0 ? 1.0 : percentOf(largestCount(counters), fileLength);
    counted = true;
    drawHistogram(maxPercent);

    QTableWidget* table = ui->tableWidget;
    // Rows are sorted once they are complete, not cell by cell while they are filled.
    table->setSortingEnabled(false);
    table->setRowCount(0);
    for (int b = 0; b < 256; b++) {
        if (counters[b] == 0)
            continue;
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, 0, new TableWidgetItemNumber(QString::number(b, 16), b));
        table->setItem(row, 1, new TableWidgetItemNumber(QString::number(b), b));
        table->setItem(row, 2, new TableWidgetItemNumber(QStringLiteral("0%1").arg(b, 0, 8), b));
        table->setItem(row, 3, new TableWidgetItemNumber(QString(QChar(b)), b));
        table->setItem(row, 4,
                       new TableWidgetItemNumber(QString::number(counters[b]),
                                                 QVariant::fromValue<qulonglong>(counters[b])));
        table->setItem(
            row, 5,
            new TableWidgetItemNumber(QStringLiteral("%1%").arg(percentText(counters[b], fileLength)),
                                      percentOf(counters[b], fileLength)));
    }
    table->setSortingEnabled(true);
}

void HistogramPanel::drawHistogram(double maxPercentValue)
{
    // Drawn at the label's present size, and again whenever it changes, so that the chart always fits.
    const QSize size = ui->labelHistogram->size().expandedTo(ui->labelHistogram->minimumSize());
    const int w = size.width();
    const int h = size.height();
    // Whole pixels per bar, rounded down so that the 256 bars stay inside the frame.
    barWidth = std::max(1, (w - kLeft - kRight) / 256);

    pixmap = QPixmap(size);
    QPainter painter(&pixmap);
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    painter.setPen(Qt::blue);
    painter.drawLine(kLeft, kVertical, kLeft, h - kVertical);
    painter.drawLine(kLeft, h - kVertical, w - kRight, h - kVertical);
    painter.setPen(Qt::black);
    painter.drawText(2, 18, QStringLiteral("%1%").arg(maxPercentValue, 0, 'g', 3));
    painter.drawText(2, h - kVertical, QStringLiteral("0%"));
    painter.drawText(20, h - 2, QStringLiteral("0x00"));
    painter.drawText(w - 30, h - 2, QStringLiteral("0xFF"));

    // Without a byte counted (an empty file) the chart stays empty.
    const uint64_t max = counted ? largestCount(counters) : 0;
    if (max > 0) {
        painter.setPen(Qt::blue);
        for (int b = 0; b < 256; b++) {
            int barHeight = static_cast<int>(static_cast<double>(counters[b]) / static_cast<double>(max) *
                                             (h - 2 * kVertical));
            if (barHeight == 0)
                barHeight = 1;
            painter.fillRect(kLeft + b * barWidth, h - kVertical - barHeight, barWidth, barHeight, Qt::blue);
        }
    }
    painter.end();
    ui->labelHistogram->update();
}

void HistogramPanel::slotHeaderSectionClicked(int secNo)
{
    QHeaderView* header = ui->tableWidget->horizontalHeader();
    const Qt::SortOrder order =
        header->sortIndicatorSection() == secNo && header->sortIndicatorOrder() == Qt::AscendingOrder
            ? Qt::DescendingOrder
            : Qt::AscendingOrder;
    ui->tableWidget->sortByColumn(secNo, order);
}

bool HistogramPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == this && event->type() == QEvent::Close) {
        if (toggleAction != nullptr)
            toggleAction->setChecked(false);
    } else if (watched == ui->labelHistogram) {
        switch (event->type()) {
        case QEvent::MouseMove: {
            const int x = static_cast<QMouseEvent*>(event)->pos().x();
            const int w = ui->labelHistogram->width();
            if (barWidth >= 1 && x > kLeft && x < w - kRight) {
                const int b = (x - kLeft) / barWidth;
                if (b < 256)
                    ui->statusbar->showMessage(QStringLiteral("Byte 0x%1, %2, %3%")
                                                   .arg(b, 2, 16, QLatin1Char('0'))
                                                   .arg(counters[b])
                                                   .arg(percentText(counters[b], fileLength)));
            }
            break;
        }
        case QEvent::Resize:
            if (counted)
                drawHistogram(maxPercent);
            break;
        case QEvent::Paint:
            // The chart is painted here rather than set as the label's pixmap, which would make the label
            // ask for the chart's size and so grow with every redraw.
            if (!pixmap.isNull()) {
                QPainter painter(ui->labelHistogram);
                painter.drawPixmap(0, 0, pixmap);
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}
