// One row per block of bytes from the start position: a green dot whose distance from the left edge grows
// with the block's entropy (one eighth of the width per bit).
#ifndef PLENWOOD_ENTROPYVIEW_H
#define PLENWOOD_ENTROPYVIEW_H

#include "datavisualizationview.h"

class EntropyView : public DataVisualizationView {
    Q_OBJECT

public:
    explicit EntropyView(QWidget* parent);

    void computeImage() override;
    QString toolTipText(const QPoint& point) const override;
    BYTEARRAYPOS filePositionAt(const QPoint& point) const override;
};

#endif
