/*
 * Turns the start of the byte view into a square picture of equal and different byte pairs.
 * computeImage has the engine fill dotPlot, copies its rows into an indexed picture, stores that
 * in image and repaints. dotPlot is kept between computations and released with the view.
 */
#include "dotplotview.h"

#include "c/error.h"

#include <algorithm>

ENGINE_SOURCE("app/dotplotview");

// Equal bytes are marked with index 0.
static const uchar kEqual = 0;
static const uchar kDifferent = 1;

DotPlotView::DotPlotView(QWidget* parent) : DataVisualizationView(parent, false)
{
    squareMark = kEqual;
}

DotPlotView::~DotPlotView()
{
    DataStatReleaseDotPlot(&dotPlot);
}

bool DotPlotView::canNavigateAt(const QPoint&) const
{
    return false;
}

void DotPlotView::computeImage()
{
    uint64_t available = 0;
    if (!queryAvailableBytes(&available) || available == 0)
        return;
    const BYTEARRAYRANGE range = {startPosition, std::min<uint64_t>(available, maximumRange)};
    const RC rc = DataStatQueryDotPlot(byteView, &range, &dotPlot);
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    const int n = dotPlot.rowCount;
    if (n > 0) {
        // The picture owns its pixels: the matrix rows change with the next computation.
        QImage picture(n, n, QImage::Format_Indexed8);
        if (picture.isNull()) {
            RC_FAIL(RC_OUT_OF_MEMORY);
            return;
        }
        for (int r = 0; r < n; r++) {
            const DOTPLOT_ROW& row = dotPlot.rows[r];
            uchar* pixels = picture.scanLine(r);
            // A row may hold fewer than n cells; the limit keeps the writes inside the scan line,
            // and the fill below marks the rest as different.
            const int count = static_cast<int>(std::min<uint64_t>(row.count, static_cast<uint64_t>(n)));
            for (int c = 0; c < count; c++)
                pixels[c] = row.data[c] == 0 ? kDifferent : kEqual;
            std::fill(pixels + count, pixels + n, kDifferent);
        }
        // The order follows the indices: kEqual picks green, kDifferent black.
        picture.setColorTable({qRgb(0, 255, 0), qRgb(0, 0, 0)});
        image = picture;
    }
    repaint();
}

QString DotPlotView::toolTipText(const QPoint& point) const
{
    // The larger coordinate is shown in hex and decimal: point (16, 3) gives "0x10 16".
    const int m = std::max(point.x(), point.y());
    return QString::asprintf("0x%x %d", m, m);
}
