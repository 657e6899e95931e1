/*
 * Marks which byte pairs occur after the start position in a 256 by 256 picture. computeImage has
 * the pairs counted into digramCounts and reduces each counter to one of two indices. The base
 * class then scales the picture into a square without losing single marks.
 */
#include "digramview.h"

#include "c/error.h"
#include "c/twdatastat.h"

#include <algorithm>

ENGINE_SOURCE("app/digramview");

// Pairs that occur are marked with index 0.
static const uchar kOccurs = 0;
static const uchar kAbsent = 1;

DigramView::DigramView(QWidget* parent)
    : DataVisualizationView(parent, true), digramCounts(new uint64_t[DATASTAT_DIGRAM_COUNTERS]())
{
    // Switches the base class to square drawing and pointing; index 0 is a valid mark, as only
    // negative values turn this off.
    squareMark = kOccurs;
}

bool DigramView::canNavigateAt(const QPoint&) const
{
    // A pixel stands for a byte pair, not for a place in the file.
    return false;
}

void DigramView::computeImage()
{
    uint64_t available = 0;
    if (!queryAvailableBytes(&available) || available == 0)
        return;
    const BYTEARRAYRANGE range = {startPosition, std::min<uint64_t>(available, maximumRange)};
    const RC rc = DataStatQueryDigram(byteView, &range, digramCounts.get());
    if (rc != RC_SUCCESS) {
        RC_FAIL(rc);
        return;
    }
    QImage picture(256, 256, QImage::Format_Indexed8);
    if (picture.isNull()) {
        RC_FAIL(RC_OUT_OF_MEMORY);
        return;
    }
    for (int first = 0; first < 256; first++) {
        uchar* pixels = picture.scanLine(first);
        // Counter 16706 (65 * 256 + 66) decides pixel 66 of row 65.
        const uint64_t* counts = digramCounts.get() + first * 256;
        for (int second = 0; second < 256; second++)
            pixels[second] = counts[second] == 0 ? kAbsent : kOccurs;
    }
    picture.setColorTable({qRgb(0, 255, 0), qRgb(0, 0, 0)});
    // Replaced only once complete, so a failure above keeps the earlier picture.
    image = picture;
    repaint();
}

QString DigramView::toolTipText(const QPoint& point) const
{
    return QString::asprintf("%c%c 0x%x/0x%x", point.x(), point.y(), point.x(), point.y());
}
