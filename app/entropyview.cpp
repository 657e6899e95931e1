/*
 * Measures the entropy of successive blocks and plots one dot per block in an indexed picture.
 * queryBlockRows sets how many rows to compute, a single read covers them, and the loop then
 * queries block by block. Mapping points to file positions and tool tips is left to the block
 * helpers.
 */
#include "entropyview.h"

#include "c/error.h"
#include "c/twdatastat.h"

ENGINE_SOURCE("app/entropyview");

EntropyView::EntropyView(QWidget* parent) : DataVisualizationView(parent, true)
{
    setMinimumHeight(300);
    setFixedWidth(160);
}

BYTEARRAYPOS EntropyView::filePositionAt(const QPoint& point) const
{
    return blockPositionAt(point);
}

QString EntropyView::toolTipText(const QPoint& point) const
{
    return blockToolTip("Entropy", point);
}

void EntropyView::computeImage()
{
    uint64_t availableRows = 0;
    uint64_t rows = 0;
    if (!queryBlockRows(&availableRows, &rows))
        return;

    QImage picture(width(), static_cast<int>(rows), QImage::Format_Indexed8);
    picture.setColorTable({qRgb(0, 0, 0), qRgb(0, 255, 0)});
    picture.fill(0);
    if (rows > 0) {
        // One read for all rows: the queries of the rows below are then served from the view's cache.
        const uint8_t* bytes = nullptr;
        RC rc = accessFromStart(rows * blockSize, &bytes);
        const int w = width();
        BYTEARRAYRANGE range = {startPosition, blockSize};
        // A failed read or query ends the loop; rows not reached stay black and the picture is
        // still shown.
        for (uint64_t r = 0; r < rows && rc == RC_SUCCESS; r++) {
            double entropy = 0.0;
            rc = DataStatQueryEntropy(byteView, &range, &entropy);
            if (rc != RC_SUCCESS) {
                RC_FAIL(rc);
                break;
            }
            // Entropy runs from 0 to 8 bits per byte, so 4.0 in a width of 160 lands at x = 80.
            const int x = static_cast<int>(w * entropy * 0.125);
            if (x >= 0 && x < w)
                picture.setPixel(x, static_cast<int>(r), 1);
            range.offset += blockSize;
        }
    }
    image = picture;
    fitHeightToRows(availableRows);
    repaint();
}
