// The digram: which byte pairs (a byte followed by the next) occur in a short range, on a 256 x 256 grid,
// green on black; column = second byte, row = first byte.
#ifndef PLENWOOD_DIGRAMVIEW_H
#define PLENWOOD_DIGRAMVIEW_H

#include "datavisualizationview.h"

#include <memory>

class DigramView : public DataVisualizationView {
    Q_OBJECT

public:
    // The most bytes whose pairs are counted.
    static constexpr int maximumRange = 5000;

    explicit DigramView(QWidget* parent);

    bool canNavigateAt(const QPoint& point) const override;
    void computeImage() override;
    QString toolTipText(const QPoint& point) const override;

private:
    std::unique_ptr<uint64_t[]> digramCounts;
};

#endif
