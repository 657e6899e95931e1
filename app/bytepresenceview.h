// One row per block of bytes from the start position: 256 pixels, one per byte value, green where the value
// occurs in the block.
#ifndef PLENWOOD_BYTEPRESENCEVIEW_H
#define PLENWOOD_BYTEPRESENCEVIEW_H

#include "c/array.h"
#include "datavisualizationview.h"

class BytePresenceView : public DataVisualizationView {
    Q_OBJECT

public:
    explicit BytePresenceView(QWidget* parent);

    void computeImage() override;
    QString toolTipText(const QPoint& point) const override;
    BYTEARRAYPOS filePositionAt(const QPoint& point) const override;

private:
    // The picture's pixels, reused and only grown; the picture refers to them without a copy.
    GrowArray<uint8_t> pixelBuffer;
};

#endif
