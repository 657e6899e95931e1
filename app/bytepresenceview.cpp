/*
 * Draws one 256-pixel row for each whole block that fits the widget's height. computeImage gets
 * the row count from the base class, has the statistics call write each row straight into
 * pixelBuffer, and wraps that buffer in the picture without copying. The buffer must therefore
 * stay valid for as long as the picture is drawn.
 */
#include "bytepresenceview.h"

#include "c/error.h"
#include "c/twdatastat.h"

#include <string.h>

ENGINE_SOURCE("app/bytepresenceview");

BytePresenceView::BytePresenceView(QWidget* parent) : DataVisualizationView(parent, true)
{
    setMinimumHeight(300);
    setFixedWidth(256);
}

BYTEARRAYPOS BytePresenceView::filePositionAt(const QPoint& point) const
{
    return blockPositionAt(point);
}

QString BytePresenceView::toolTipText(const QPoint& point) const
{
    return blockToolTip("Byte presence", point);
}

void BytePresenceView::computeImage()
{
    uint64_t availableRows = 0;
    uint64_t rows = 0;
    if (!queryBlockRows(&availableRows, &rows))
        return;
    // With less than one whole block left, the earlier picture stays.
    if (rows < 1)
        return;
    RC rc = pixelBuffer.reserve(rows * 256);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    pixelBuffer.count = static_cast<uint32_t>(rows * 256);

    // One read for all rows: the queries of the rows below are then served from the view's cache.
    const uint8_t* bytes = nullptr;
    rc = accessFromStart(rows * blockSize, &bytes);
    BYTEARRAYRANGE range = {startPosition, blockSize};
    uint64_t r = 0;
    for (; r < rows && rc == RC_SUCCESS; r++) {
        uint8_t* row = pixelBuffer.data + r * 256;
        rc = DataStatQueryBytePresence(byteView, &range, row);
        if (rc != RC_SUCCESS) {
            RC_FAIL(rc);
            break;
        }
        // With start 1000 and blocks of 100, row 2 covers bytes 1200 to 1299.
        range.offset += blockSize;
    }
    // Rows that could not be read stay black.
    if (r < rows)
        memset(pixelBuffer.data + r * 256, 0, (rows - r) * 256);

    image = QImage(pixelBuffer.data, 256, static_cast<int>(rows), 256, QImage::Format_Indexed8);
    // The bytes of a row are used as colour indices: 0 draws black, 1 green.
    image.setColorTable({qRgb(0, 0, 0), qRgb(0, 255, 0)});
    fitHeightToRows(availableRows);
    repaint();
}
