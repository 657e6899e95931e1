#include "bytepresenceview.h"

#include "c/error.h"
#include "c/twdatastat.h"

#include <QPainter>

#include <string.h>

ENGINE_SOURCE("bytepresenceview");

BytePresenceView::BytePresenceView(QWidget* parent) : DataVisualizationView(parent, true)
{
    setMinimumHeight(300);
    setFixedWidth(256);
}

BYTEARRAYPOS BytePresenceView::filePositionAt(const QPoint& point) const
{
    return startPosition + static_cast<uint64_t>(point.y()) * blockSize;
}

QString BytePresenceView::toolTipText(const QPoint& point) const
{
    const unsigned long long p = filePositionAt(point);
    const unsigned long long q = p + blockSize - 1;
    return QString::asprintf("Byte presence:\n%lld - %lld | 0x%llX - 0x%llX", p, q, p, q);
}

void BytePresenceView::computeImage()
{
    if (byteView == nullptr)
        return;
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteViewQueryLength(byteView, &length);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    const uint64_t available = length > startPosition ? length - startPosition : 0;
    const uint64_t availableRows = available / blockSize;
    const uint64_t rows = std::min<uint64_t>(availableRows, static_cast<uint64_t>(height()));
    if (rows < 1)
        return;
    rc = pixelBuffer.reserve(rows * 256);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    pixelBuffer.count = static_cast<uint32_t>(rows * 256);

    // One read for all rows: the queries of the rows below are then served from the view's cache.
    const BYTEARRAYRANGE all = {startPosition, rows * blockSize};
    const uint8_t* bytes = nullptr;
    rc = ByteViewAccess(byteView, &all, &bytes);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    BYTEARRAYRANGE range = {startPosition, blockSize};
    uint64_t r = 0;
    for (; r < rows && rc == RC_SUCCESS; r++) {
        uint8_t* row = pixelBuffer.data + r * 256;
        rc = DataStatQueryBytePresence(byteView, &range, row);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            break;
        }
        range.offset += blockSize;
    }
    // Rows that could not be read stay black.
    if (r < rows)
        memset(pixelBuffer.data + r * 256, 0, (rows - r) * 256);

    image = QImage(pixelBuffer.data, 256, static_cast<int>(rows), 256, QImage::Format_Indexed8);
    image.setColorTable({qRgb(0, 0, 0), qRgb(0, 255, 0)});
    fitHeightToRows(availableRows);
    repaint();
}

void BytePresenceView::paintEvent(QPaintEvent*)
{
    if (image.format() == QImage::Format_Invalid)
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, image);
}
