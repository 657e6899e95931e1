#include "entropyview.h"

#include "c/error.h"
#include "c/twdatastat.h"

#include <QPainter>

ENGINE_SOURCE("entropyview");

EntropyView::EntropyView(QWidget* parent) : DataVisualizationView(parent, true)
{
    setMinimumHeight(300);
    setFixedWidth(160);
}

BYTEARRAYPOS EntropyView::filePositionAt(const QPoint& point) const
{
    return startPosition + static_cast<uint64_t>(point.y()) * blockSize;
}

QString EntropyView::toolTipText(const QPoint& point) const
{
    const unsigned long long p = filePositionAt(point);
    const unsigned long long q = p + blockSize - 1;
    return QString::asprintf("Entropy:\n%lld - %lld | 0x%llX - 0x%llX", p, q, p, q);
}

void EntropyView::computeImage()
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

    QImage picture(width(), static_cast<int>(rows), QImage::Format_Indexed8);
    picture.setColorTable({qRgb(0, 0, 0), qRgb(0, 255, 0)});
    picture.fill(0);
    if (rows > 0) {
        // One read for all rows: the queries of the rows below are then served from the view's cache.
        const BYTEARRAYRANGE all = {startPosition, rows * blockSize};
        const uint8_t* bytes = nullptr;
        rc = ByteViewAccess(byteView, &all, &bytes);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        const int w = width();
        BYTEARRAYRANGE range = {startPosition, blockSize};
        for (uint64_t r = 0; r < rows && rc == RC_SUCCESS; r++) {
            double entropy = 0.0;
            rc = DataStatQueryEntropy(byteView, &range, &entropy);
            if (rc != RC_SUCCESS) {
                RC_FAIL(rc);
                break;
            }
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

void EntropyView::paintEvent(QPaintEvent*)
{
    if (image.format() == QImage::Format_Invalid)
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, image);
}
